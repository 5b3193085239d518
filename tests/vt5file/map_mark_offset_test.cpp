// A file whose last map's end mark has its offset field damaged (one bit):
// the mark names another chunk's place, or a place where no chunk starts,
// and the file is whole or cut a few bytes after the mark. Every entry of
// that map still reads. The open, a tag write-back, the repair and the
// salvage agree on the file's state: the open refuses it or shows the
// newest tags, the write-back does the same (refused without a byte
// written, or on top of those tags), the repair files the newest state
// without writing over or cutting a byte of that map, a second repair
// writes nothing, and the salvaged copy shows the newest tags. Where the
// flip clears the offset's last byte that is not zero and the file ends
// inside the map, the mark reads as a torn write's, byte for byte: the open
// shows the map before it, the write-back is refused, and the repair files
// that older state but keeps every byte of the torn map (its new map after
// them) and tells them, not 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "repair_test_support.h"
#include "vt5file/CKzFileChunker.h"
#include "w32_qorfilesdk/QorFile.h"

namespace map_mark_offset_test {

using namespace ct;

namespace {

const Bytes kNoteV1 = {'v', '1'};
const Bytes kNoteV2 = {'v', '2', '-', 'n', 'e', 'w', 'e', 'r'};
const Bytes kCode = {'c', '0', 'd', 'e'};

// What a read handle shows: whether it opens, and its tags.
struct Shown {
    bool open = false;
    capitest::Tags tags;
};

Shown show(const std::string& p)
{
    Shown s;
    const int h = Qor_FileOpenForRead(widen(p).c_str());
    if (h == 0)
        return s;
    s.open = true;
    s.tags = capitest::HandleTags(h);
    Qor_FileClose(h);
    return s;
}

std::string describe(const Shown& s)
{
    if (!s.open)
        return "refused";
    std::string out = "tags:";
    for (const auto& [n, b] : s.tags)
        out += " " + std::string(n.begin(), n.end()) + "=" + std::string(b.begin(), b.end());
    return out;
}

class MapMarkOffsetTest : public TempDirTest {
protected:
    // Ten frames, Note written back as v1, then as v2 with a second tag.
    Bytes build(const std::string& name)
    {
        {
            capitest::TempPath file("ten.vt5");
            capitest::FileSpec spec;
            spec.attrs = capitest::Attrs(8, 4, 1, 16, 10, 2);
            capitest::WriteFile(file, spec);
            writeAll(path(name), readAll(file.a()));
        }
        EXPECT_EQ(rt::setTags(path(name), {{L"Note", kNoteV1}}), 0);
        EXPECT_EQ(rt::setTags(path(name), {{L"Note", kNoteV2}, {L"code", kCode}}), 0);
        return readAll(path(name));
    }
};

// The bits of the map's offset whose flip in its mark names the place the
// case wants: each other chunk's header one flip can reach, or a place
// where no chunk starts (inside the map itself, the block after it, far
// past the end of the file).
std::vector<std::pair<std::string, int>> bitsToFlip(const std::vector<rt::Link>& links, uint64_t mapAt)
{
    std::vector<std::pair<std::string, int>> bits;
    for (int b = 0; b < 64; ++b)
        for (const rt::Link& l : links)
            if (l.at == (mapAt ^ (uint64_t(1) << b)))
                bits.emplace_back("the place of " + l.name, b);
    bits.emplace_back("a place inside the map", 0);
    bits.emplace_back("the block after the map", 12);
    bits.emplace_back("a place far past the end", 40);
    return bits;
}

// Ten frames; Note written back as v1, then as v2 with a second tag; one
// bit of the last map's mark flipped so that it names another place, the
// file whole or cut 8 or 0 bytes after the mark. Each operation on a copy
// of its own.
TEST_F(MapMarkOffsetTest, OpenWriteBackRepairAndSalvageAgree)
{
    const Bytes whole = build("whole.vt5");
    ASSERT_FALSE(HasFailure());
    const std::vector<rt::Link> links = rt::chainOf(whole);
    ASSERT_GE(links.size(), 3u);
    const rt::Link map = links.back();
    ASSERT_EQ(map.name, kMapName);
    ASSERT_EQ(map.end, whole.size());
    const uint64_t mark = rt::markOf(whole, map);
    ASSERT_NE(mark, 0u);
    const Shown newest = show(path("whole.vt5"));
    ASSERT_EQ(describe(newest), "tags: Note=v2-newer code=c0de");
    const std::vector<std::pair<std::string, int>> bits = bitsToFlip(links, map.at);
    // Frames, tags, lists and the map before: the offset names chunks of
    // several kinds.
    ASSERT_GE(bits.size(), 6u);

    for (const auto& [names, bit] : bits) {
        for (const int cut : {8, 0, -1}) {
            SCOPED_TRACE(names + " (bit " + std::to_string(bit) + "), " +
                         (cut < 0 ? std::string("the file whole") : "cut " + std::to_string(cut) + " B after the mark"));
            Bytes f = whole;
            f[mark + 32 + bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
            if (cut >= 0)
                f.resize(mark + 40 + cut);
            writeAll(path("d.vt5"), f);

            // A flip that clears the offset's last byte that is not zero
            // leaves the mark's first bytes and then zeros, which, in a file
            // that ends inside the map, is what a torn write of that map
            // leaves, byte for byte: the map before it is the state shown.
            const bool looksTorn = cut >= 0 && std::all_of(f.begin() + static_cast<std::ptrdiff_t>(mark + 32 + bit / 8),
                                                           f.begin() + static_cast<std::ptrdiff_t>(mark + 40),
                                                           [](unsigned char c) { return c == 0; });
            const Shown older{true, {{L"Note", kNoteV1}}};

            // The open: refused, or the newest state (the older one only
            // where the map looks torn).
            const Shown opened = show(path("d.vt5"));
            if (opened.open)
                EXPECT_EQ(describe(opened), describe(looksTorn ? older : newest)) << "an older state shown";

            // The write-back: on top of what the open showed, or refused
            // without a byte written. A torn map that the file ends in is no
            // append's to cut: refused.
            writeAll(path("w.vt5"), f);
            const int wrote = rt::setTags(path("w.vt5"), {{L"Later", Bytes{4, 2}}});
            if (opened.open && !looksTorn) {
                EXPECT_EQ(wrote, 0);
                capitest::Tags want = opened.tags;
                want[L"Later"] = Bytes{4, 2};
                EXPECT_EQ(describe(show(path("w.vt5"))), describe(Shown{true, want}));
            } else {
                EXPECT_NE(wrote, 0);
                EXPECT_TRUE(readAll(path("w.vt5")) == f) << "a refused write-back wrote";
            }

            // The repair: the newest state filed, or the map's bytes kept,
            // the new map after them, and told (not 0); not a byte of the
            // file written over or cut, and a second run writes nothing.
            CKzFileChunker::SRepairReport report;
            const int code = rt::repair(path("d.vt5"), report);
            const Bytes repaired = readAll(path("d.vt5"));
            EXPECT_TRUE(report.bWritten);
            EXPECT_TRUE(repaired.size() > f.size() && std::equal(f.begin(), f.end(), repaired.begin()))
                << "the repair wrote over or cut the damaged map";
            const bool told = std::any_of(report.aLater.begin(), report.aLater.end(), [&](const auto& l) {
                return l.uiOffset <= map.at && map.at < l.uiOffset + l.uiSize;
            });
            if (looksTorn) {
                EXPECT_EQ(code, KZ_ERR_AMBIGUOUS);
                EXPECT_TRUE(told) << "the map's bytes not told";
                EXPECT_EQ(describe(show(path("d.vt5"))), describe(older));
            } else {
                EXPECT_EQ(code, 0);
                EXPECT_TRUE(report.aLater.empty());
                EXPECT_EQ(report.uiLeftOut, 0u);
                EXPECT_EQ(describe(show(path("d.vt5"))), describe(newest));
            }
            CKzFileChunker::SRepairReport again;
            rt::repair(path("d.vt5"), again);
            EXPECT_FALSE(again.bWritten);
            EXPECT_TRUE(readAll(path("d.vt5")) == repaired) << "a second repair wrote";

            // The salvage: a copy of the newest state (the later chunks of a
            // torn map's write are taken as the newer copies), the file not
            // written.
            writeAll(path("d.vt5"), f);
            std::remove(path("s.vt5").c_str());
            CKzFileChunker::SRepairReport salvage;
            salvage.wsSalvageTo = wpath("s.vt5");
            EXPECT_EQ(rt::repair(path("d.vt5"), salvage), 0);
            EXPECT_TRUE(readAll(path("d.vt5")) == f) << "the salvage wrote the file";
            EXPECT_EQ(describe(show(path("s.vt5"))), describe(newest));
        }
    }
}

}  // namespace

}  // namespace map_mark_offset_test
