// Two builds of the library side by side in one process: each is loaded with
// dlopen (its own copy of every symbol) and driven through the exported C
// interface only, so a build of any age can stand beside this one.
//   appends     1,000 frames of 64 x 64 x 8 bits through Qor_FileOpenForWrite
//               and Qor_FileAppendImageData, the close (which syncs) included
//   write-back  a 100-byte tag set on a read handle of a file of 10 frames
//               and written back by its close (open, set, close); each run
//               on a fresh copy of the file, the copy not timed
// Each folder given gets its own round; in every pass the two builds run in
// turns, the first of them changing from pass to pass. Printed: each build's
// median wall-clock time and the ratio of the medians (A / B: below 1 is
// A faster).
//   qorfile_ab <libvt5.so A> <libvt5.so B> <folder>...
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "w32_qorfilesdk/QorFile.h"

namespace {

struct Build {
    const char* path = nullptr;
    void* lib = nullptr;
    QORFILEHANDLE (*openForWrite)(const wchar_t*) = nullptr;  // of C++ linkage
    QORFILEHANDLE (*openForRead)(const wchar_t*) = nullptr;
    QORRESULT (*append)(QORFILEHANDLE, const QORPICTURE*, const QORPICTURE*) = nullptr;
    QORRESULT (*setTag)(QORFILEHANDLE, const wchar_t*, const void*, int) = nullptr;
    QORRESULT (*close)(QORFILEHANDLE) = nullptr;
};

template <class F>
bool Find(void* lib, const char* name, F& fn)
{
    fn = reinterpret_cast<F>(::dlsym(lib, name));
    if (!fn)
        std::fprintf(stderr, "%s: %s\n", name, ::dlerror());
    return fn != nullptr;
}

bool Load(Build& b)
{
    // Local and deep: each build's calls among its own symbols stay its own.
    b.lib = ::dlopen(b.path, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (!b.lib) {
        std::fprintf(stderr, "%s\n", ::dlerror());
        return false;
    }
    return Find(b.lib, "_Z20Qor_FileOpenForWritePKw", b.openForWrite) &&
           Find(b.lib, "Qor_FileOpenForRead", b.openForRead) && Find(b.lib, "Qor_FileAppendImageData", b.append) &&
           Find(b.lib, "Qor_FileSetCustomDataTag", b.setTag) && Find(b.lib, "Qor_FileClose", b.close);
}

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Frames {
    std::vector<std::vector<unsigned char>> data;
    std::vector<QORPICTURE> pictures;
    explicit Frames(unsigned count)
    {
        data.resize(count);
        pictures.resize(count);
        for (unsigned f = 0; f < count; ++f) {
            data[f].resize(64 * 64);
            for (size_t i = 0; i < data[f].size(); ++i)
                data[f][i] = (unsigned char)(i * 7 + f);
            QORPICTURE& p = pictures[f];
            std::memset(&p, 0, sizeof p);
            p.uiWidth = 64;
            p.uiHeight = 64;
            p.uiBpc = 8;
            p.uiComp = 1;
            p.uiWidthBytes = 64;
            p.uiSize = 64 * 64;
            p.pData = data[f].data();
        }
    }
};

// Seconds for one acquisition of the frames into a new file at path; < 0 on failure.
double Appends(const Build& b, const std::string& path, const Frames& frames)
{
    std::filesystem::remove(path);
    const std::wstring w = Wide(path);
    const double t0 = Now();
    const QORFILEHANDLE h = b.openForWrite(w.c_str());
    if (h == 0)
        return -1;
    for (const QORPICTURE& p : frames.pictures)
        if (b.append(h, &p, nullptr) != 0)
            return -1;
    if (b.close(h) != 0)
        return -1;
    return Now() - t0;
}

bool Copy(const std::string& from, const std::string& to)
{
    std::error_code ec;
    std::filesystem::remove(to, ec);
    return std::filesystem::copy_file(from, to, ec);
}

// Seconds for one write-back of a 100-byte tag into a fresh copy of base.
double WriteBack(const Build& b, const std::string& base, const std::string& path)
{
    if (!Copy(base, path))
        return -1;
    static const std::vector<unsigned char> tag(100, 0x5A);
    const std::wstring w = Wide(path);
    const double t0 = Now();
    const QORFILEHANDLE h = b.openForRead(w.c_str());
    if (h == 0)
        return -1;
    if (b.setTag(h, L"Note", tag.data(), (int)tag.size()) != 0)
        return -1;
    if (b.close(h) != 0)
        return -1;
    return Now() - t0;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <class Run>
bool Round(const char* what, const std::string& folder, Build (&builds)[2], int passes, Run run)
{
    std::vector<double> times[2];
    for (int pass = 0; pass < passes; ++pass) {
        for (int k = 0; k < 2; ++k) {
            const int i = (pass + k) % 2;
            const double t = run(builds[i], i);
            if (t < 0) {
                std::fprintf(stderr, "%s failed with %s in %s\n", what, builds[i].path, folder.c_str());
                return false;
            }
            times[i].push_back(t);
        }
    }
    const double a = Median(times[0]), b = Median(times[1]);
    std::printf("%-11s %-10s  A %9.3f ms  B %9.3f ms  A/B %.3f  (%d passes)\n", what, folder.c_str(), a * 1e3,
                b * 1e3, a / b, passes);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <libvt5.so A> <libvt5.so B> <folder>...\n", argv[0]);
        return 2;
    }
    Build builds[2];
    builds[0].path = argv[1];
    builds[1].path = argv[2];
    if (!Load(builds[0]) || !Load(builds[1]))
        return 1;
    std::printf("A = %s\nB = %s\n", builds[0].path, builds[1].path);
    const Frames thousand(1000), ten(10);
    const int appendPasses = std::getenv("AB_PASSES") ? std::atoi(std::getenv("AB_PASSES")) : 21;
    for (int i = 3; i < argc; ++i) {
        char made[4096];
        std::snprintf(made, sizeof made, "%s/qorfile_ab_XXXXXX", argv[i]);
        if (!::mkdtemp(made)) {
            std::perror(argv[i]);
            return 1;
        }
        const std::string dir = made;
        const std::string folder = argv[i];
        const std::string base = dir + "/base.vt5";
        bool ok = Appends(builds[1], base, ten) >= 0;
        ok = ok && Round("appends", folder, builds, appendPasses, [&](const Build& b, int k) {
            return Appends(b, dir + "/a" + std::to_string(k) + ".vt5", thousand);
        });
        ok = ok && Round("write-back", folder, builds, appendPasses * 3, [&](const Build& b, int k) {
            return WriteBack(b, base, dir + "/w" + std::to_string(k) + ".vt5");
        });
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        if (!ok)
            return 1;
    }
    return 0;
}
