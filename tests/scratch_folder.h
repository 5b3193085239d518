// Where the tests (and the fuzz targets' replays) write their files: under
// the temporary folder the host names in TMPDIR, or /tmp when it names none,
// and nowhere else. A host that gives the tests a small folder of their own
// keeps them off every other disk (the README says how much room they need).
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace scratch {

// The folder the files go under, without a trailing '/'.
inline std::string Root()
{
    const char* named = std::getenv("TMPDIR");
    std::string root = named && *named ? named : "/tmp";
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

// A fresh folder under Root() whose name starts with `stem`; empty when none
// could be made.
inline std::string NewFolder(const char* stem)
{
    std::string tmpl = Root() + "/" + stem + "XXXXXX";
    return ::mkdtemp(tmpl.data()) ? tmpl : std::string();
}

// A file open for reading and writing in Root(), without a name (as
// std::tmpfile, which makes its file in /tmp), gone when it is closed; null
// when none could be made.
inline FILE* NamelessFile()
{
    std::string name = Root() + "/nameless-XXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return nullptr;
    ::unlink(name.c_str());
    FILE* f = ::fdopen(fd, "w+b");
    if (!f) ::close(fd);
    return f;
}

namespace detail {
struct Capture {
    int saved = -1, file = -1;
};
inline Capture& StdoutCapture()
{
    static Capture c;
    return c;
}
}  // namespace detail

// What the process writes to its standard output from CaptureStdout() to
// GetCapturedStdout(), held meanwhile in a nameless file in Root(): as
// GoogleTest's own capture, which makes its file in /tmp whatever TMPDIR
// names. One capture at a time.
inline void CaptureStdout()
{
    detail::Capture& c = detail::StdoutCapture();
    std::fflush(stdout);
    std::string name = Root() + "/stdout-XXXXXX";
    c.file = ::mkstemp(name.data());
    if (c.file < 0) {
        std::fprintf(stderr, "no file in %s to capture the standard output in\n", Root().c_str());
        std::abort();
    }
    ::unlink(name.c_str());
    c.saved = ::dup(STDOUT_FILENO);
    ::dup2(c.file, STDOUT_FILENO);
}

inline std::string GetCapturedStdout()
{
    detail::Capture& c = detail::StdoutCapture();
    std::fflush(stdout);
    ::dup2(c.saved, STDOUT_FILENO);
    ::close(c.saved);
    std::string text;
    char buf[4096];
    off_t at = 0;
    for (ssize_t n; (n = ::pread(c.file, buf, sizeof buf, at)) > 0; at += n) text.append(buf, (size_t)n);
    ::close(c.file);
    c = detail::Capture{};
    return text;
}

}  // namespace scratch
