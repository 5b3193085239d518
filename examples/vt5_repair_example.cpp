// A host of libvt5 that recovers the frames of a VT5 file whose writer died
// (killed, crashed, out of power) before it closed the file: the repair calls
// as a C++ host makes them.
//
// A child process writes frames and is killed before it closes the file.
// Such a file has its chunks but no chunk map, so Qor_FileOpenForRead
// refuses it. This program rebuilds the map in place
// (CKzFileChunker::CreateMissingChunkMap), then opens the file and counts the
// frames that read. With a file name it repairs that file instead.
//
// Hosts in any language run the installed command vt5-repair, which does the
// same with more care for what it reports.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "gnr_system/CKzAlloc.h"
#include "gnr_system/CKzString.h"
#include "vt5file/CKzFileChunker.h"
#include "w32_qorfilesdk/QorFile.h"

namespace {

std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// A child writes `frames` frames of 64 x 48 pixels with one named channel,
// and is killed before it closes the file.
bool WriteAndDie(const std::string& path, unsigned frames)
{
    const pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0) {
        const QORFILEHANDLE w = Qor_FileOpenForWrite(Widen(path).c_str());
        if (!w)
            _exit(2);
        QORMETADATA_DESC* md = new QORMETADATA_DESC();
        std::memset(md, 0, sizeof(*md));
        md->dCalibration = 0.65;
        md->dAspect = 1.0;
        std::wcscpy(md->wsObjectiveName, L"Plan 20x");
        md->uiPlaneCount = 1;
        md->uiCompCount = 1;
        md->sPlanes[0].uiCompCount = 1;
        md->sPlanes[0].uiColor = 0xFF0000;
        std::wcscpy(md->sPlanes[0].wsName, L"DAPI");
        md->sPlanes[0].dEmissionWavelength = 461.0;
        FileSetMetadataDesc(w, md);
        delete md;
        for (unsigned n = 0; n < frames; ++n) {
            QORPICTURE p{};
            Qor_InitPicture(&p, 64, 48, 8, 1);
            std::memset(p.pData, (int)n, p.uiSize);
            if (Qor_FileAppendImageData(w, &p, nullptr) != 0)
                _exit(2);
            CKzAlloc::Free(p.pData);
        }
        raise(SIGKILL);  // no Qor_FileClose: the map is never written
        _exit(2);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// The repair: a container opened read-only on the file; a file without a
// map opens with -13 and the map-missing flag. CreateMissingChunkMap gives
// 0 once the new map, the file and its folder are on the disk; a file whose
// map is right gives -9 and is left as it is. -100: complete chunks lie
// inside what a damaged or unfinished chunk claims; they are left out of the
// map (and on the disk), and the report says where. When the file's map
// reads chunks from such a place, nothing at all is written.
int RebuildMap(const std::string& path)
{
    CKzFileChunker container;
    CKzStringA version;
    CKzFileChunker::SRepairReport report;
    const int opened = container.Initialize_File(Widen(path).c_str(), true, false, version);
    int r = opened;
    if (opened == 0 || (opened == KZ_ERR_NOT_FOUND && container.IsMapMissing()))
        r = container.CreateMissingChunkMap(nullptr, nullptr, nullptr, &report);
    // Finalize closes the file in every case (the destructor does not).
    const int closed = container.Finalize();
    for (const CKzFileChunker::SRepairLeftOut& l : report.aLeftOut)
        std::printf("%s: %llu chunks left out, inside \"%s\" at offset %llu\n", path.c_str(),
                    (unsigned long long)l.uiChunks, l.sName.c_str(), (unsigned long long)l.uiOffset);
    // Another writer or repair holds the file, or it changed while the
    // repair looked at it (another file renamed over the path, bytes
    // appended): the library does not tell which.
    if (report.bHeld)
        std::printf("%s: left as it is: another writer or repair holds it, or it changed meanwhile (repair it"
                    " again once that has ended)\n",
                    path.c_str());
    if (!report.aUndecided.empty())
        std::printf("%s: left as it is (%zu chunks its map reads cannot be filed)\n", path.c_str(),
                    report.aUndecided.size());
    std::printf("%s: repair gave %d%s\n", path.c_str(), r == 0 ? closed : r, report.bWritten ? ", map written" : "");
    return r == 0 ? closed : r;
}

// The frames that read after the repair; -1 when the file does not open.
int CountFrames(const std::string& path)
{
    const QORFILEHANDLE h = Qor_FileOpenForRead(Widen(path).c_str());
    if (!h)
        return -1;
    QORATTRIBUTES a{};
    Qor_FileGetAttributes(h, &a);
    int good = 0;
    for (uint32_t f = 0; f < a.uiSequenceCount; ++f) {
        QORPICTURE p{};
        if (Qor_InitPicture(&p, a.uiWidth, a.uiHeight, a.uiBpcInMemory, a.uiComp) == 0)
            break;
        double info[4] = {};
        if (Qor_FileGetImageData(h, f, &p, info) == 0)
            ++good;
        CKzAlloc::Free(p.pData);
    }
    std::printf("%s: %d of %u frames read\n", path.c_str(), good, a.uiSequenceCount);
    Qor_FileClose(h);
    return good;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1) {
        RebuildMap(argv[1]);
        return CountFrames(argv[1]) < 0 ? 1 : 0;
    }
    // A folder of its own in the temporary folder (TMPDIR, else /tmp).
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/vt5_repair_XXXXXX";
    if (!mkdtemp(dir.data()))
        return 1;
    const std::string file = dir + "/killed.vt5";
    const unsigned written = 25;
    int good = -1;
    if (WriteAndDie(file, written)) {
        const QORFILEHANDLE before = Qor_FileOpenForRead(Widen(file).c_str());
        std::printf("before the repair the file %s\n", before ? "opens" : "does not open");
        if (before)
            Qor_FileClose(before);
        RebuildMap(file);
        good = CountFrames(file);
    } else {
        std::printf("the writer was not killed as planned\n");
    }
    std::remove(file.c_str());
    rmdir(dir.c_str());
    return good == (int)written ? 0 : 1;
}
