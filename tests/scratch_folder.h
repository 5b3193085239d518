// Where the tests (and the fuzz targets' replays) write their files: under
// the temporary folder the host names in TMPDIR, or /tmp when it names none,
// and nowhere else. A host that gives the tests a small folder of their own
// keeps them off every other disk (the README says how much room they need).
#pragma once

#include <stdlib.h>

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

}  // namespace scratch
