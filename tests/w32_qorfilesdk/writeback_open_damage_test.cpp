// Files whose end was damaged after their tags were written back, through
// the C interface: the last 40 bytes damaged show the newest tags (or no
// file), a write-back after a damaged map and a write-back that died keeps
// every byte, and a write-back whose cut of what an earlier one left is
// refused by the system says so with the file code.
#include "capi_read_support.h"

#include <gtest/gtest.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "vt5file/CKzFileChunker.h"
#include "vt5file/CKzFileMemoWrapper.h"
#include "vt5file/KzVT5Names.h"

using namespace capitest;

namespace {

constexpr u32 kW = 16, kH = 8, kFrames = 3;
const SKzImageAttributes kAttrs = Attrs(kW, kH, 1, 16, kFrames, 2);

Bytes TagAt(int version) { return Bytes(50 + 13 * (size_t)version, (unsigned char)(0x30 + version)); }

// What WriteBack gives when no read handle opens the file.
constexpr int kNotOpened = -12345;

// Sets the tags on a read handle of path and closes it: the write-back.
int WriteBack(const TempPath& path, const Tags& set)
{
    const int h = Qor_FileOpenForRead(path.w());
    if (!h) return kNotOpened;
    for (const auto& [name, bytes] : set)
        if (Qor_FileSetCustomDataTag(h, name.c_str(), bytes.data(), (int)bytes.size()) != 0) {
            Qor_FileClose(h);
            return -12346;
        }
    return Qor_FileClose(h);
}

// A file with the tag at version 0, then `writeBacks` write-backs of its
// next versions.
void History(const TempPath& path, int writeBacks)
{
    FileSpec spec;
    spec.attrs = kAttrs;
    spec.tags = {{L"Tag", TagAt(0)}};
    WriteFile(path, spec);
    for (int k = 1; k <= writeBacks; ++k) ASSERT_EQ(WriteBack(path, {{L"Tag", TagAt(k)}}), 0);
}

void Set64(Bytes& b, size_t at, u64 v)
{
    for (int i = 0; i < 8; ++i) b.at(at + i) = (unsigned char)(v >> (8 * i));
}

// A write-back that dies once its tag is in the file, before its map: the
// chunk written, then every write refused, nothing taken back.
ssize_t RefuseWrites(int, const struct iovec*, int, off_t)
{
    errno = EIO;
    return -1;
}

void DieBeforeItsMap(const TempPath& path, int version)
{
    CKzFileChunker c;
    CKzStringA v;
    ASSERT_EQ(c.Initialize_File(path.w(), false, true, v), 0);
    const Bytes t = TagAt(version);
    ASSERT_EQ(c.SetChunk(t.data(), (unsigned)t.size(), vt5names::Custom(vt5names::kCustomData, L"Tag").c_str()), 0);
    vt5_wrapper_detail::g_pfnWriteAt = &RefuseWrites;
    EXPECT_NE(c.Finalize(), 0);
    vt5_wrapper_detail::g_pfnWriteAt = &::pwritev;
}

int RefuseTruncate(int, off_t)
{
    errno = EIO;
    return -1;
}

// The file's last 40 bytes, its trailer, damaged after no, one or two
// write-backs: the file opens with every frame and the newest tag, and
// takes a later write-back, which is then seen.
TEST(WriteBackOpenDamage, DamagedTrailerShowsTheNewestTags)
{
    struct Damage {
        std::string what;
        std::function<void(Bytes&)> apply;
    };
    std::vector<Damage> damages = {
        {"the offset a block further", [](Bytes& b) { Set64(b, b.size() - 8, ct::le64(b, b.size() - 8) + 4096); }},
        {"the offset zero", [](Bytes& b) { Set64(b, b.size() - 8, 0); }},
    };
    for (size_t i : {0u, 7u, 31u})
        damages.push_back({"signature byte " + std::to_string(i), [i](Bytes& b) { b[b.size() - 40 + i] ^= 0xFF; }});
    for (const int writeBacks : {0, 1, 2}) {
        for (const Damage& d : damages) {
            SCOPED_TRACE(std::to_string(writeBacks) + " write-backs, " + d.what);
            TempPath path("t.vt5");
            History(path, writeBacks);
            if (HasFatalFailure()) return;
            Bytes b = ct::readAll(path.a());
            d.apply(b);
            ct::writeAll(path.a(), b);
            const Opened o = OpenAndRead(path.w(), kAttrs);
            ASSERT_TRUE(o.open);
            EXPECT_TRUE(o.frames);
            EXPECT_EQ(o.tags, (Tags{{L"Tag", TagAt(writeBacks)}}));
            ASSERT_EQ(WriteBack(path, {{L"Later", Bytes{4, 2}}}), 0);
            const Opened later = OpenAndRead(path.w(), kAttrs);
            EXPECT_TRUE(later.frames);
            EXPECT_EQ(later.tags, (Tags{{L"Tag", TagAt(writeBacks)}, {L"Later", Bytes{4, 2}}}));
            const Bytes after = ct::readAll(path.a());
            EXPECT_TRUE(after.size() > b.size() && std::equal(b.begin(), b.end(), after.begin())) << "every byte kept";
        }
    }
}

// After two write-backs one field of the last map's frame-0 entry is
// damaged, and a write-back dies before its map. The newest map on the
// chain is whole but its entries do not check out: the open cannot tell
// what the file holds, so it shows no older state and no write-back takes
// what follows that older map (the second write-back's chunks and map) for
// leftovers: the file is refused and keeps every byte. Without the damage
// the leftovers are taken away and the write-back seen.
TEST(WriteBackOpenDamage, LeftoversHoldingAWrittenMapAreKept)
{
    struct Damage {
        const char* what;
        std::function<void(Bytes&, size_t field)> apply;  // field: the entry's offset field
        int writeBack;
    } damages[] = {
        {"none", [](Bytes&, size_t) {}, 0},
        {"the frame-0 entry's offset", [](Bytes& b, size_t f) { Set64(b, f, ct::le64(b, f) + 4096); }, kNotOpened},
        {"the frame-0 entry's size", [](Bytes& b, size_t f) { Set64(b, f + 8, ct::le64(b, f + 8) + 1); },
         kNotOpened},
    };
    for (const auto& d : damages) {
        SCOPED_TRACE(d.what);
        TempPath path("l.vt5");
        History(path, 2);
        if (HasFatalFailure()) return;
        Bytes b = ct::readAll(path.a());
        const u64 mapAt = ct::le64(b, b.size() - 8);
        const std::string entry = "ImageDataSeq|0!";
        const auto it = std::search(b.begin() + (std::ptrdiff_t)mapAt, b.end(), entry.begin(), entry.end());
        ASSERT_NE(it, b.end());
        d.apply(b, (size_t)(it - b.begin()) + entry.size());
        ct::writeAll(path.a(), b);
        DieBeforeItsMap(path, 3);
        if (HasFatalFailure()) return;
        const Bytes left = ct::readAll(path.a());
        ASSERT_GT(left.size(), b.size());

        EXPECT_EQ(WriteBack(path, {{L"Later", Bytes{4, 2}}}), d.writeBack);
        if (d.writeBack != 0) {
            EXPECT_TRUE(ct::readAll(path.a()) == left) << "no byte changed";
            continue;
        }
        const Opened o = OpenAndRead(path.w(), kAttrs);
        EXPECT_TRUE(o.frames);
        EXPECT_EQ(o.tags, (Tags{{L"Tag", TagAt(2)}, {L"Later", Bytes{4, 2}}}));
    }
}

// A write-back after one that died: its open must cut what that one left,
// and the system refuses the cut. The close gives the file code for an end
// that could not be set, the file keeps every byte, and the next
// write-back, the system willing, is seen.
TEST(WriteBackOpenDamage, RefusedCutOfLeftoversGivesTheFileCode)
{
    TempPath path("c.vt5");
    History(path, 1);
    if (HasFatalFailure()) return;
    DieBeforeItsMap(path, 2);
    if (HasFatalFailure()) return;
    const Bytes left = ct::readAll(path.a());
    const int h = Qor_FileOpenForRead(path.w());
    ASSERT_NE(h, 0);
    const Bytes later{4, 2};
    ASSERT_EQ(Qor_FileSetCustomDataTag(h, L"Later", later.data(), (int)later.size()), 0);
    vt5_wrapper_detail::g_pfnTruncate = &RefuseTruncate;
    const int closed = Qor_FileClose(h);
    vt5_wrapper_detail::g_pfnTruncate = &::ftruncate;
    EXPECT_EQ(closed, -1009);
    EXPECT_TRUE(ct::readAll(path.a()) == left) << "no byte changed";
    ASSERT_EQ(WriteBack(path, {{L"Later", later}}), 0);
    const Opened o = OpenAndRead(path.w(), kAttrs);
    EXPECT_TRUE(o.frames);
    EXPECT_EQ(o.tags, (Tags{{L"Tag", TagAt(1)}, {L"Later", later}}));
}

}  // namespace
