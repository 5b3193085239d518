// vt5-repair: recovers the frames of a VT5 file whose writer died (killed,
// crashed, out of power) before it closed the file, for hosts in any language.
//
// Such a file has all the chunks written before the end but no chunk map, so
// Qor_FileOpenForRead refuses it. The command rebuilds the map in place
// (CKzFileChunker::CreateMissingChunkMap), then opens the file and tells
// which frames read. The same repair mends a map that is there but wrong (a
// frame that reads with -9).
//
// Usage: vt5-repair FILE [OUT.vt5]
//   FILE is repaired in place. A writer that was replacing an existing file
//   wrote to a temporary beside it (".NAME.PID-N.tmp"); the format is chosen
//   by the extension, so such a file is renamed to OUT.vt5 (default: FILE
//   with ".vt5" appended) once repaired.
//   Exit code 0 when the file holds a chunk map (rebuilt or already there)
//   that leaves no complete chunk out, and every frame the file holds reads
//   (a frame its writer skipped, or that is lost, is told, not a failure);
//   1 when it cannot be repaired, when complete chunks were left out, or
//   when a frame does not read; 2 for a wrong command line.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "gnr_system/CKzAlloc.h"
#include "gnr_system/CKzString.h"
#include "vt5file/CKzFileChunker.h"
#include "w32_qorfilesdk/QorFile.h"

namespace {

std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

bool EndsWith(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

enum class Rebuilt {
    kDone,       // a new map names every complete chunk
    kWhole,      // the map was right: nothing written
    kLeftOut,    // a new map was written, complete chunks left out of it
    kLeftAlone,  // the repair could not tell what to file: nothing written
    kFailed,
};

// What the repair left out, for the user.
void Tell(const std::string& path, const CKzFileChunker::SRepairReport& report)
{
    if (report.uiLeftOut) {
        std::printf("%s: %llu complete chunks left out of the map, on the disk as they were:\n", path.c_str(),
                    (unsigned long long)report.uiLeftOut);
        for (const CKzFileChunker::SRepairLeftOut& l : report.aLeftOut)
            std::printf("  %llu inside \"%s\" at offset %llu (%s)\n", (unsigned long long)l.uiChunks, l.sName.c_str(),
                        (unsigned long long)l.uiOffset,
                        l.bUnfinished && l.bPastEnd ? "marked not complete, and reaching past the end of the file"
                        : l.bUnfinished             ? "marked not complete"
                                                    : "reaching past the end of the file");
    }
    if (!report.aUndecided.empty()) {
        std::printf("%s: left as it is: its map reads %zu chunks from where the repair may file nothing:",
                    path.c_str(), report.aUndecided.size());
        const size_t shown = report.aUndecided.size() < 8 ? report.aUndecided.size() : 8;
        for (size_t i = 0; i < shown; ++i)
            std::printf(" \"%s\"", report.aUndecided[i].c_str());
        std::printf("%s\n", shown < report.aUndecided.size() ? " ..." : "");
    }
}

// Rebuilds the chunk map when it is missing or does not agree with the chunks.
Rebuilt RebuildMap(const std::string& path)
{
    CKzFileChunker container;
    CKzStringA version;
    // Read-only: the repair below is the only write, and only for a file
    // whose map is missing or wrong.
    const int opened = container.Initialize_File(Widen(path).c_str(), true, false, version);
    const bool mapMissing = opened == KZ_ERR_NOT_FOUND && container.IsMapMissing();
    CKzFileChunker::SRepairReport report;
    int r = opened;
    if (opened != 0 && !mapMissing)
        std::fprintf(stderr, "%s cannot be repaired: not a readable VT5 file (%d)\n", path.c_str(), opened);
    else
        // No callbacks: the chunks found are filed as they are, nothing is
        // added. A file that has a map is checked against its chunks first:
        // -9 and nothing written when they agree.
        r = container.CreateMissingChunkMap(nullptr, nullptr, nullptr, &report);
    // Closes the file in every case (the destructor does not).
    const int closed = container.Finalize();
    if (opened != 0 && !mapMissing)
        return Rebuilt::kFailed;
    Tell(path, report);
    if (r == KZ_ERR_AMBIGUOUS) {
        if (!report.bWritten)
            return Rebuilt::kLeftAlone;
        std::printf("%s: chunk map rebuilt without them (%d)\n", path.c_str(), r);
        return Rebuilt::kLeftOut;
    }
    if (opened == 0 && r == KZ_ERR_FAILED) {
        std::printf("%s has its chunk map: nothing to repair\n", path.c_str());
        return Rebuilt::kWhole;
    }
    if (r == 0)
        r = closed;
    std::printf("%s: chunk map rebuilt (%d)\n", path.c_str(), r);
    return r == 0 ? Rebuilt::kDone : Rebuilt::kFailed;
}

// Frame numbers as ranges ("0-1, 3, 5-57"), the first kShown ranges of them.
std::string Ranges(const std::vector<uint32_t>& frames)
{
    constexpr size_t kShown = 8;
    std::string out;
    size_t ranges = 0, more = 0;
    for (size_t i = 0; i < frames.size();) {
        size_t j = i;
        while (j + 1 < frames.size() && frames[j + 1] == frames[j] + 1)
            ++j;
        if (ranges < kShown) {
            char buf[64];
            if (j == i)
                std::snprintf(buf, sizeof buf, "%s%u", ranges ? ", " : "", frames[i]);
            else
                std::snprintf(buf, sizeof buf, "%s%u-%u", ranges ? ", " : "", frames[i], frames[j]);
            out += buf;
        } else {
            ++more;
        }
        ++ranges;
        i = j + 1;
    }
    if (more)
        out += ", and " + std::to_string(more) + " ranges more";
    return out;
}

void Line(const char* what, const std::vector<uint32_t>& frames)
{
    if (frames.empty())
        std::printf("  %s: none\n", what);
    else
        std::printf("  %s: %zu (%s)\n", what, frames.size(), Ranges(frames).c_str());
}

// Opens the repaired file and tells which frames read; 0 when every frame
// the file holds reads.
int List(const std::string& path)
{
    const QORFILEHANDLE h = Qor_FileOpenForRead(Widen(path).c_str());
    if (!h) {
        std::fprintf(stderr, "%s does not open after the repair\n", path.c_str());
        return 1;
    }
    QORATTRIBUTES a{};
    Qor_FileGetAttributes(h, &a);
    std::printf("%s: %u frames of %u x %u, %u components of %u bits\n", path.c_str(), a.uiSequenceCount, a.uiWidth,
                a.uiHeight, a.uiComp, a.uiBpcInMemory);
    QORMETADATA_DESC* md = new QORMETADATA_DESC();
    if (Qor_FileGetMetadata(h, md) == 0 && md->uiPlaneCount > 0)
        std::printf("  channel 0: %ls, objective %ls\n", md->sPlanes[0].wsName, md->wsObjectiveName);
    delete md;
    std::vector<uint32_t> read, absent, failed;
    QORPICTURE p{};
    if (a.uiSequenceCount && Qor_InitPicture(&p, a.uiWidth, a.uiHeight, a.uiBpcInMemory, a.uiComp) == 0) {
        Qor_FileClose(h);
        return 1;
    }
    for (uint32_t f = 0; f < a.uiSequenceCount; ++f) {
        double info[4] = {};
        const int r = Qor_FileGetImageData(h, f, &p, info);
        // -13: a frame the file does not hold (its writer skipped it, or it
        // is lost); no failure of the repair.
        (r == 0 ? read : r == QOR_ERR_NOT_FOUND ? absent : failed).push_back(f);
    }
    CKzAlloc::Free(p.pData);
    Qor_FileClose(h);
    Line("frames that read", read);
    Line("frames the file does not hold", absent);
    Line("frames that do not read", failed);
    return failed.empty() ? 0 : 1;
}

// Waits until the folder's entries (a rename) are on the disk.
bool SyncFolder(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        ::sync();  // a folder it may not read: everything
        return true;
    }
    int r;
    do
        r = ::fsync(fd);
    while (r != 0 && errno == EINTR);
    const bool synced = r == 0 || errno == EINVAL;
    ::close(fd);
    return synced;
}

int Repair(const std::string& file, const std::string& out)
{
    const Rebuilt rebuilt = RebuildMap(file);
    if (rebuilt == Rebuilt::kFailed || rebuilt == Rebuilt::kLeftAlone)
        return 1;
    std::string path = file;
    if (!EndsWith(file, ".vt5")) {
        path = out.empty() ? file + ".vt5" : out;
        if (std::rename(file.c_str(), path.c_str()) != 0) {
            std::fprintf(stderr, "cannot rename %s to %s\n", file.c_str(), path.c_str());
            return 1;
        }
        if (!SyncFolder(path)) {
            std::fprintf(stderr, "renamed %s to %s, but the folder could not be synced\n", file.c_str(),
                         path.c_str());
            return 1;
        }
        std::printf("renamed to %s\n", path.c_str());
    }
    const int listed = List(path);
    return rebuilt == Rebuilt::kLeftOut ? 1 : listed;
}

void Usage(std::FILE* to, const char* self)
{
    std::fprintf(to,
                 "usage: %s FILE [OUT.vt5]\n"
                 "Rebuilds the chunk map of a VT5 file whose writer ended before closing it,\n"
                 "in place, and tells which frames read, which the file does not hold and\n"
                 "which do not read. A file whose name does not end in .vt5 (a writer's\n"
                 "temporary) is renamed to OUT.vt5, by default FILE.vt5.\n"
                 "Exit code: 0 repaired (or nothing to repair) and every frame the file holds\n"
                 "reads; 1 not repaired, complete chunks left out, or a frame does not read;\n"
                 "2 wrong arguments.\n",
                 self);
}

}  // namespace

int main(int argc, char** argv)
{
    const char* self = argc > 0 ? argv[0] : "vt5-repair";
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        Usage(stdout, self);
        return 0;
    }
    // A name starting with '-' is taken for an option: write ./-name.
    if (argc > 3 || (argc > 1 && (argv[1][0] == '-' || argv[1][0] == 0))) {
        Usage(stderr, self);
        return 2;
    }
    if (argc > 1)
        return Repair(argv[1], argc > 2 ? argv[2] : "");
    Usage(stderr, self);
    return 2;
}
