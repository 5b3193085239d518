// The repair command (vt5-repair) run in a child process, and the chunks
// of a file walked header to header, for the tests that run the command on
// files they damaged and look at what it wrote.
#pragma once

#include "handle_test_support.h"

#include "w32_qorfilesdk/QorFile.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace repair_cmd {

using ht::Bytes;
using ht::ReadAll;
using ht::TempName;
using ht::W;

// What the command did: its exit code (-1 when it did not exit) and what
// it wrote to its output and its errors.
struct Outcome {
    int exitCode = -1;
    std::string out, err;
};

// What a process read: bytes (rchar) and read calls (syscr), as the system
// counts them for it; `counted` false where it keeps no such count.
struct Reads {
    uint64_t bytes = 0, calls = 0;
    bool counted = false;
};

// The counts of process `pid` ("self": this one).
inline Reads ReadsOf(const std::string& pid)
{
    Reads r;
    std::ifstream io("/proc/" + pid + "/io");
    std::string key;
    uint64_t value = 0;
    int found = 0;
    while (io >> key >> value) {
        if (key == "rchar:") r.bytes = value, ++found;
        else if (key == "syscr:") r.calls = value, ++found;
    }
    r.counted = found == 2;
    return r;
}

// Run in the child before the command: as root, the command then runs as
// nobody, who may not write the file.
inline void DropWriteRights()
{
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(125);
}

// Whether nobody may reach `path` (search every folder above it), asked of a
// child that takes nobody's rights.
inline bool NobodyReaches(const std::string& path, int mode)
{
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        _exit(access(path.c_str(), mode) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The command a child that dropped root's rights runs. The build's own
// command serves where nobody may reach it; in a build under a folder closed
// to others (a clone in root's home) a copy of it, and of the library it
// loads, goes into a folder of its own under the scratch root, open to
// everyone. Empty, with `why` saying why, where nobody reaches even that
// copy (the scratch root itself lies in a closed folder): such a case is
// skipped, since the file it runs on would be out of that user's reach too.
struct CommandAsNobody {
    std::string path, libraryFolder, why;
};

inline const CommandAsNobody& CommandForNobody()
{
    static const CommandAsNobody c = [] {
        CommandAsNobody r;
        if (geteuid() != 0 || NobodyReaches(VT5_REPAIR_COMMAND_PATH, X_OK)) {
            r.path = VT5_REPAIR_COMMAND_PATH;
            return r;
        }
        const std::string folder = scratch::NewFolder("repair_command_");
        if (folder.empty() || chmod(folder.c_str(), 0755) != 0) {
            r.why = "no folder for a copy of the command could be made under " + scratch::Root();
            return r;
        }
        const std::string library = VT5_REPAIR_LIBRARY_PATH;
        const std::string copies[][2] = {
            {VT5_REPAIR_COMMAND_PATH, folder + "/vt5-repair"},
            {library, folder + library.substr(library.rfind('/'))},
        };
        static std::vector<std::string> made;
        for (const auto& copy : copies) {
            ht::WriteAll(copy[1], ReadAll(copy[0]));
            made.push_back(copy[1]);
            if (chmod(copy[1].c_str(), 0755) != 0 || ReadAll(copy[1]).empty()) {
                r.why = "the command could not be copied into " + folder;
                return r;
            }
        }
        made.push_back(folder);
        std::atexit([] {
            for (const std::string& m : made) std::remove(m.c_str());
        });
        if (!NobodyReaches(folder + "/vt5-repair", X_OK)) {
            r.why = "an unprivileged user cannot reach " + scratch::Root() +
                    " (a folder closed to others lies above it), where the command and its file would be";
            return r;
        }
        r.path = folder + "/vt5-repair";
        r.libraryFolder = folder;
        return r;
    }();
    return c;
}

// Whether a case whose child runs `inChild` cannot run here: one that runs
// the command as nobody where nobody reaches no copy of it. It says why.
inline bool CannotRunHere(void (*inChild)())
{
    if (inChild != &DropWriteRights || !CommandForNobody().path.empty()) return false;
    std::fprintf(stderr, "case skipped: %s\n", CommandForNobody().why.c_str());
    return true;
}

// Runs the command with the arguments; its exit code (-1 when it did not
// exit) and what it wrote. Its outputs go to files (removed once read), so
// that neither can block it while the other is read. `inChild` runs in the
// child before the command starts; `meanwhile`, in this process while the
// command runs.
// `usage` (may be null) receives what the command used (ru_maxrss: its
// peak of resident memory); `reads` (may be null) what it read, counted
// once it has ended and before it is reaped.
inline Outcome RunRepair(const std::vector<std::string>& args, void (*inChild)() = nullptr,
                         const std::function<void()>& meanwhile = nullptr, struct rusage* usage = nullptr,
                         Reads* reads = nullptr)
{
    Outcome r;
    const std::string out = TempName("repair_out", ".txt"), err = TempName("repair_err", ".txt");
    const bool asNobody = inChild == &DropWriteRights;
    const std::string command = asNobody ? CommandForNobody().path : std::string(VT5_REPAIR_COMMAND_PATH);
    if (command.empty()) return r;
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) return r;
    if (child == 0) {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(command.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(126);
        if (asNobody && !CommandForNobody().libraryFolder.empty())
            setenv("LD_LIBRARY_PATH", CommandForNobody().libraryFolder.c_str(), 1);
        if (inChild) inChild();
        execv(command.c_str(), argv.data());
        _exit(127);
    }
    if (meanwhile) meanwhile();
    if (reads) {
        siginfo_t info {};
        *reads = waitid(P_PID, (id_t)child, &info, WEXITED | WNOWAIT) == 0 ? ReadsOf(std::to_string(child)) : Reads();
    }
    int status = 0;
    struct rusage used {};
    wait4(child, &status, 0, &used);
    if (usage) *usage = used;
    if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    const Bytes o = ReadAll(out), e = ReadAll(err);
    r.out.assign(o.begin(), o.end());
    r.err.assign(e.begin(), e.end());
    std::remove(out.c_str());
    std::remove(err.c_str());
    return r;
}

// A chunk on the chain of headers: where its header starts, where its data
// ends, and its name.
struct Link {
    uint64_t at = 0, end = 0;
    std::string name;
};

// The chunks of a file, header to header from the signature, as far as the
// chain goes; with `overMarked`, the chain also goes on over chunks under the
// unfinished mark (they are not listed).
inline std::vector<Link> Chain(const Bytes& f, bool overMarked = false)
{
    std::vector<Link> out;
    for (uint64_t at = 0; at + 16 <= f.size();) {
        uint32_t magic = 0, field = 0;
        uint64_t length = 0;
        std::memcpy(&magic, f.data() + at, 4);
        std::memcpy(&field, f.data() + at + 4, 4);
        std::memcpy(&length, f.data() + at + 8, 8);
        const uint64_t end = at + 16 + field + length;
        const bool marked = overMarked && magic == 0xF5BECEDAu;
        if ((magic != 0x0ABECEDAu && !marked) || end > f.size()) break;
        if (marked) {
            at = (end + 4095) / 4096 * 4096;
            continue;
        }
        out.push_back({at, end,
                       std::string(reinterpret_cast<const char*>(f.data() + at + 16),
                                   strnlen(reinterpret_cast<const char*>(f.data() + at + 16), field))});
        at = (end + 4095) / 4096 * 4096;
    }
    return out;
}

// The first chunk of that name on the chain (at 0 when there is none).
inline Link Named(const Bytes& f, const std::string& name)
{
    for (const Link& c : Chain(f))
        if (c.name == name) return c;
    return {};
}

// The last chunk of that name on the chain (at 0 when there is none).
inline Link LastNamed(const Bytes& f, const std::string& name)
{
    Link last;
    for (const Link& c : Chain(f))
        if (c.name == name) last = c;
    return last;
}

// A read handle's write-back of one tag.
inline void WriteBackTag(const std::string& path, const wchar_t* tag, const std::string& value)
{
    const QORFILEHANDLE h = Qor_FileOpenForRead(W(path).c_str());
    ASSERT_NE(h, 0);
    ASSERT_EQ(Qor_FileSetCustomDataTag(h, tag, value.data(), (int)value.size()), 0);
    ASSERT_EQ(Qor_FileClose(h), 0);
}

// The bytes tag `name` reads with ("(no open)" when the file does not open).
inline std::string TagOf(const std::string& path, const wchar_t* name)
{
    const QORFILEHANDLE h = Qor_FileOpenForRead(W(path).c_str());
    if (h == 0) return "(no open)";
    std::string got(Qor_FileGetCustomDataTag(h, name, nullptr), '\0');
    Qor_FileGetCustomDataTag(h, name, got.data());
    Qor_FileClose(h);
    return got;
}

}  // namespace repair_cmd
