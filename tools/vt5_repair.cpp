// vt5-repair: recovers the frames of a VT5 file whose writer died (killed,
// crashed, out of power) before it closed the file, for hosts in any language.
//
// Such a file has all the chunks written before the end but no chunk map, so
// Qor_FileOpenForRead refuses it. The command rebuilds the map in place
// (CKzFileChunker::CreateMissingChunkMap), then opens the file and lists what
// it holds. The same repair mends a map that is there but wrong (a frame that
// reads with -9).
//
// Usage: vt5-repair FILE [OUT.vt5]
//   FILE is repaired in place. A writer that was replacing an existing file
//   wrote to a temporary beside it (".NAME.PID-N.tmp"); the format is chosen
//   by the extension, so such a file is renamed to OUT.vt5 (default: FILE
//   with ".vt5" appended) once repaired.
//   Exit code 0 when the file holds a chunk map (rebuilt or already there)
//   and every frame of it reads; 1 when it cannot be repaired or a frame
//   does not read; 2 for a wrong command line.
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

// Rebuilds the chunk map when it is missing or does not agree with the
// chunks. 0 on success (also when the file was whole already).
int RebuildMap(const std::string& path)
{
    CKzFileChunker container;
    CKzStringA version;
    // Read-only: the repair below is the only write, and only for a file
    // whose map is missing or wrong.
    const int opened = container.Initialize_File(Widen(path).c_str(), true, false, version);
    const bool mapMissing = opened == KZ_ERR_NOT_FOUND && container.IsMapMissing();
    int r = opened;
    if (opened != 0 && !mapMissing)
        std::fprintf(stderr, "%s cannot be repaired: not a readable VT5 file (%d)\n", path.c_str(), opened);
    else
        // No callbacks: the chunks found are filed as they are, nothing is
        // added. A file that has a map is checked against its chunks first:
        // -9 and nothing written when they agree.
        r = container.CreateMissingChunkMap(nullptr, nullptr, nullptr);
    // Closes the file in every case (the destructor does not).
    const int closed = container.Finalize();
    if (opened == 0 && r == KZ_ERR_FAILED) {
        std::printf("%s has its chunk map: nothing to repair\n", path.c_str());
        return 0;
    }
    if (opened == 0 || mapMissing) {
        if (r == 0)
            r = closed;
        std::printf("%s: chunk map rebuilt (%d)\n", path.c_str(), r);
    }
    return r;
}

// Opens the repaired file and lists its frames; 0 when every frame reads.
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
    int bad = 0;
    for (uint32_t f = 0; f < a.uiSequenceCount; ++f) {
        QORPICTURE p{};
        if (Qor_InitPicture(&p, a.uiWidth, a.uiHeight, a.uiBpcInMemory, a.uiComp) == 0)
            return 1;
        double info[4] = {};
        const int r = Qor_FileGetImageData(h, f, &p, info);
        CKzAlloc::Free(p.pData);
        if (r != 0)
            ++bad;
        // -1 is a time the writer never knew.
        if (f < 3 || f + 1 == a.uiSequenceCount || r != 0)
            std::printf("  frame %u: %s, time %.0f ms\n", f, r == 0 ? "read" : "unreadable", info[0]);
    }
    Qor_FileClose(h);
    return bad == 0 ? 0 : 1;
}

int Repair(const std::string& file, const std::string& out)
{
    if (RebuildMap(file) != 0)
        return 1;
    std::string path = file;
    if (!EndsWith(file, ".vt5")) {
        path = out.empty() ? file + ".vt5" : out;
        if (std::rename(file.c_str(), path.c_str()) != 0) {
            std::fprintf(stderr, "cannot rename %s to %s\n", file.c_str(), path.c_str());
            return 1;
        }
        std::printf("renamed to %s\n", path.c_str());
    }
    return List(path);
}


void Usage(std::FILE* to, const char* self)
{
    std::fprintf(to,
                 "usage: %s FILE [OUT.vt5]\n"
                 "Rebuilds the chunk map of a VT5 file whose writer ended before closing it,\n"
                 "in place, and lists the frames it holds. A file whose name does not end in\n"
                 ".vt5 (a writer's temporary) is renamed to OUT.vt5, by default FILE.vt5.\n"
                 "Exit code: 0 repaired (or nothing to repair) and every frame reads;\n"
                 "1 not repaired or a frame does not read; 2 wrong arguments.\n",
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
