// What the benchmark programs share: the brief run CI makes of each of them,
// and the scratch folder of those that write files.
#pragma once

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace vt5bench {

// VT5_BENCH_BRIEF=1 (scripts/run-benches.sh): every benchmark runs once, at
// its least, only to show that it still runs to its end and cleans up after
// itself; its figures mean nothing then. The pass counts a benchmark fixes
// for itself drop to one.
inline bool brief()
{
    static const bool on = [] {
        const char* e = std::getenv("VT5_BENCH_BRIEF");
        return e && *e && std::strcmp(e, "0") != 0;
    }();
    return on;
}
inline int passes(int n) { return brief() ? 1 : n; }

// The folder a benchmark writes its files into: VT5_BENCH_DIR when set, else
// /dev/shm when it exists (so the disk's write-back does not drown the
// comparison), else /tmp. Its files are large (hundreds of MB in tmpfs, which
// is memory), so they must not outlive the program whatever way it ends:
//  - a normal end removes the folder (the destructor);
//  - an abort, a crash or an interrupt (a failed check of the benchmark, a
//    fault in the library, ^C) removes it in the signal handler, with
//    system calls only (the heap may be what failed), then ends the process
//    as the signal would have;
//  - a process killed outright leaves it; the folder's name holds the
//    program's name and process id, and the next run of the same program
//    removes the folders of its runs whose process is gone.
// The folder holds files only (no subfolders), which is what the handler
// can remove.
class Scratch {
public:
    explicit Scratch(const char* program)
    {
        std::string base = "/tmp";
        if (const char* env = std::getenv("VT5_BENCH_DIR"))
            base = env;
        else if (std::filesystem::is_directory("/dev/shm"))
            base = "/dev/shm";
        const std::string prefix = std::string("vt5_") + program + "_";
        removeLeftovers(base, prefix);
        std::string tmpl = base + "/" + prefix + std::to_string(::getpid()) + "_XXXXXX";
        if (tmpl.size() >= sizeof s_dir || !mkdtemp(tmpl.data()))
            std::abort();
        m_dir = tmpl;
        std::memcpy(s_dir, tmpl.c_str(), tmpl.size() + 1);
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = &onSignal;
        sa.sa_flags = SA_RESETHAND;
        sigemptyset(&sa.sa_mask);
        for (int sig : kSignals)
            sigaction(sig, &sa, nullptr);
    }
    ~Scratch()
    {
        s_dir[0] = 0;
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const std::string& dir() const { return m_dir; }
    std::string file(const char* name) const { return m_dir + "/" + name; }
    std::wstring wfile(const char* name) const
    {
        const std::string s = file(name);
        return std::wstring(s.begin(), s.end());
    }

private:
    static constexpr int kSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGINT, SIGTERM, SIGHUP};
    // The live folder, for the handler (empty once the destructor runs).
    static inline char s_dir[4096] = {};

    // Folders "<prefix><pid>_XXXXXX" in base whose process no longer runs.
    static void removeLeftovers(const std::string& base, const std::string& prefix)
    {
        std::error_code ec;
        for (std::filesystem::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.compare(0, prefix.size(), prefix) != 0)
                continue;
            char* stop = nullptr;
            const long pid = std::strtol(name.c_str() + prefix.size(), &stop, 10);
            if (pid <= 0 || *stop != '_' || pid == ::getpid() || ::kill(pid_t(pid), 0) == 0 || errno != ESRCH)
                continue;
            std::error_code ignored;
            std::filesystem::remove_all(it->path(), ignored);
        }
    }

    static void onSignal(int sig)
    {
        const int saved = errno;
        if (s_dir[0]) {
            const int fd = ::open(s_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd >= 0) {
                // Read the entries from the start again after each batch
                // unlinked, until a read finds nothing more to unlink.
                alignas(8) static char buf[8192];
                for (bool more = true; more;) {
                    more = false;
                    ::lseek(fd, 0, SEEK_SET);
                    for (long n; (n = ::syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0;) {
                        for (long at = 0; at < n;) {
                            // struct linux_dirent64: ino, off, reclen, type, name
                            unsigned short reclen;
                            std::memcpy(&reclen, buf + at + 16, sizeof reclen);
                            const char* name = buf + at + 19;
                            if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 &&
                                ::unlinkat(fd, name, 0) == 0)
                                more = true;
                            at += reclen;
                        }
                    }
                }
                ::close(fd);
            }
            ::rmdir(s_dir);
            s_dir[0] = 0;
        }
        errno = saved;
        // SA_RESETHAND put back the default action: end as the signal would.
        ::raise(sig);
    }

    std::string m_dir;
};

}  // namespace vt5bench
