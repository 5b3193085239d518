// What the repair tests share: the chain of a whole file's headers, the
// mark of a map, the file of five frames whose tag Note was written back
// twice, the tags an open reads, and one run of the repair in place.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "chunker_test_support.h"
#include "gnr_system/CKzString.h"
#include "vt5file/CKzFileChunker.h"
#include "w32_qorfilesdk/capi_read_support.h"

namespace rt {

using namespace ct;

inline uint64_t roundUp(uint64_t v) { return (v + 4095) / 4096 * 4096; }

inline const Bytes kFirst = {'v', '1', '-', 'f', 'i', 'r', 's', 't'};
inline const std::string kSecondText = "v2-second-write-back";
inline const Bytes kSecond(kSecondText.begin(), kSecondText.end());

// A chunk on the chain of headers of a whole file.
struct Link {
    uint64_t at, end;  // header; end of its data
    std::string name;
};

inline std::vector<Link> chainOf(const Bytes& f)
{
    std::vector<Link> links;
    uint64_t pos = 0;
    while (pos + 16 <= f.size()) {
        const uint64_t nameLength = le32(f, pos + 4);
        const uint64_t end = pos + 16 + nameLength + le64(f, pos + 8);
        std::string name = text(f, pos + 16, static_cast<size_t>(nameLength));
        name = name.substr(0, name.find('\0'));
        links.push_back(Link{pos, end, name});
        pos = roundUp(end);
    }
    return links;
}

// Where the mark that ends the entries of the map at `map` starts (the map
// signature and the map's offset), or 0.
inline uint64_t markOf(const Bytes& f, const Link& map)
{
    for (uint64_t pos = map.at + 48; pos + 40 <= f.size() - 40; ++pos)
        if (text(f, pos, 32) == kMapSig && le64(f, pos + 32) == map.at)
            return pos;
    return 0;
}

// Tags set through a read handle and written back at its close: the
// first refused set's code, else the close's.
inline int setTags(const std::string& p, const std::vector<std::pair<std::wstring, Bytes>>& tags)
{
    const int h = Qor_FileOpenForRead(widen(p).c_str());
    if (h == 0)
        return -1;
    int set = 0;
    for (const auto& [name, value] : tags)
        if (set == 0)
            set = Qor_FileSetCustomDataTag(h, name.c_str(), value.data(), static_cast<int>(value.size()));
    const int closed = Qor_FileClose(h);
    return set != 0 ? set : closed;
}

inline int writeBack(const std::string& path, const Bytes& value)
{
    const int h = Qor_FileOpenForRead(widen(path).c_str());
    if (h == 0)
        return -1;
    const int set = Qor_FileSetCustomDataTag(h, L"Note", value.data(), static_cast<int>(value.size()));
    const int closed = Qor_FileClose(h);
    return set != 0 ? set : closed;
}

// The file of five frames whose tag Note was written back twice: its chain
// ends in the list of tags, Note (first), a map, the list, Note (second), a
// map. Without the write-backs: the five frames and the one map their
// writer left.
inline Bytes fixture(const std::string& path, bool writeBacks = true)
{
    {
        capitest::TempPath file("five.vt5");
        capitest::FileSpec spec;
        spec.attrs = capitest::Attrs(8, 4, 1, 16, 5, 2);
        capitest::WriteFile(file, spec);
        writeAll(path, readAll(file.a()));
    }
    if (writeBacks) {
        EXPECT_EQ(writeBack(path, kFirst), 0);
        EXPECT_EQ(writeBack(path, kSecond), 0);
    }
    return readAll(path);
}

// The file's tags as an open reads them; `opens` false when it does not open.
inline capitest::Tags tagsOf(const std::string& path, bool& opens)
{
    const int h = Qor_FileOpenForRead(widen(path).c_str());
    opens = h != 0;
    if (!opens)
        return {};
    capitest::Tags tags = capitest::HandleTags(h);
    Qor_FileClose(h);
    return tags;
}

// One run of the repair in place, on a container of its own.
inline int repair(const std::string& path, CKzFileChunker::SRepairReport& report)
{
    CKzFileChunker c;
    CKzStringA v;
    c.Initialize_File(widen(path).c_str(), true, true, v);
    const int r = c.CreateMissingChunkMap(nullptr, nullptr, nullptr, &report);
    c.Finalize();
    return r;
}

// The file's bytes with the magic of each header the repair marked not
// complete (report.aMarked) put back: a copy cut inside a chunk, or a
// length past the end, takes the mark so that the map after its claim makes
// no chunk of the zeros between. Only that byte of each may differ.
inline Bytes unmarked(Bytes f, const CKzFileChunker::SRepairReport& report)
{
    for (const auto& m : report.aMarked)
        if (m.uiOffset + 4 <= f.size() && f[m.uiOffset + 3] == 0xF5)
            f[m.uiOffset + 3] = 0x0A;
    return f;
}

} // namespace rt
