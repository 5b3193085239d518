// A tag write-back cut short: killed (or the power lost) after any of its
// writes, or inside one of them. Every write of a real write-back is
// recorded; the file a kill at each point leaves is then built from the
// file before and the writes that had reached it, and opened as a host
// would, without a repair: it opens with every frame, with the tags as they
// were or as they became, and takes a later write-back.
#include "capi_read_support.h"

#include <gtest/gtest.h>
#include <sys/uio.h>

#include <cstdio>

#include "vt5file/CKzFileMemoWrapper.h"

using namespace capitest;

namespace {

constexpr u32 kW = 16, kH = 8, kFrames = 3;
const SKzImageAttributes kAttrs = Attrs(kW, kH, 1, 16, kFrames, 2);  // of every file the test writes

struct Write {
    u64 offset;
    Bytes bytes;
};
std::vector<Write> g_writes;

ssize_t RecordWrite(int fd, const struct iovec* pieces, int count, off_t offset)
{
    const ssize_t r = ::pwritev(fd, pieces, count, offset);
    Write w{(u64)offset, {}};
    for (int i = 0; i < count; ++i) {
        const unsigned char* p = static_cast<const unsigned char*>(pieces[i].iov_base);
        w.bytes.insert(w.bytes.end(), p, p + pieces[i].iov_len);
    }
    if (r > 0) {
        w.bytes.resize((size_t)r);
        g_writes.push_back(std::move(w));
    }
    return r;
}

struct Recording {
    Recording()
    {
        g_writes.clear();
        vt5_wrapper_detail::g_pfnWriteAt = &RecordWrite;
    }
    ~Recording() { vt5_wrapper_detail::g_pfnWriteAt = &::pwritev; }
};

// Sets the tags on a read handle of path and closes it: the write-back.
int WriteBack(const TempPath& path, const Tags& set)
{
    const int h = Qor_FileOpenForRead(path.w());
    if (!h) return -12345;
    for (const auto& [name, bytes] : set)
        if (Qor_FileSetCustomDataTag(h, name.c_str(), bytes.data(), (int)bytes.size()) != 0) {
            Qor_FileClose(h);
            return -12346;
        }
    return Qor_FileClose(h);
}

Bytes Filled(size_t n, unsigned char seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = (unsigned char)(i * 31 + seed + (i >> 12));
    return b;
}

TEST(WriteBackCutShort, KilledAtEveryWriteLeavesAFileThatOpensAsBeforeOrAfter)
{
    const Bytes big = Filled(2u << 20, 7), big2 = Filled((2u << 20) + 1000, 99);
    struct Case {
        const char* what;
        Tags before;  // the file's tags
        Tags set;     // what the write-back sets
    } cases[] = {
        {"a 2 MiB tag, a replaced tag and an emptied tag",
         {{L"Tag1", Bytes{1, 2, 3, 4, 5}}, {L"Gone", Bytes{9, 9}}},
         {{L"Big", big}, {L"Tag1", Bytes{7, 7, 7}}, {L"Gone", Bytes{}}}},
        {"a 2 MiB tag replaced by a larger one",
         {{L"Tag1", Bytes{1, 2, 3, 4, 5}}, {L"Big", big}},
         {{L"Big", big2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempPath path("cut.vt5");
        FileSpec spec;
        spec.attrs = kAttrs;
        spec.tags = c.before;
        WriteFile(path, spec);
        const Bytes base = ct::readAll(path.a());
        Tags after = c.before;
        for (const auto& [name, bytes] : c.set) after[name] = bytes;

        // The whole write-back, every write recorded.
        {
            Recording rec;
            ASSERT_EQ(WriteBack(path, c.set), 0);
        }
        const std::vector<Write> writes = g_writes;
        ASSERT_GE(writes.size(), 3u);
        {
            const int h = Qor_FileOpenForRead(path.w());
            ASSERT_NE(h, 0);
            EXPECT_EQ(HandleTags(h), after);
            Qor_FileClose(h);
        }

        // Cut after the first n writes and `part` bytes of the next: at every
        // write, at its first block and half way through a larger one.
        int before = 0, became = 0;
        for (size_t n = 0; n < writes.size(); ++n) {
            const size_t size = writes[n].bytes.size();
            std::vector<size_t> parts{0};
            if (size > 4096) parts.push_back(4096);
            if (size > 1) parts.push_back(size / 2 + (size > 4096 ? 5 : 0));
            for (size_t part : parts) {
                SCOPED_TRACE(testing::Message() << "after write " << n << " and " << part << " bytes of the next");
                Bytes file = base;
                auto apply = [&file](const Write& w, size_t length) {
                    if (file.size() < w.offset + length) file.resize(w.offset + length, 0);
                    std::memcpy(file.data() + w.offset, w.bytes.data(), length);
                };
                for (size_t i = 0; i < n; ++i) apply(writes[i], writes[i].bytes.size());
                if (part) apply(writes[n], part);
                TempPath cut("cut.vt5");
                ct::writeAll(cut.a(), file);

                const int h = Qor_FileOpenForRead(cut.w());
                ASSERT_NE(h, 0);
                EXPECT_TRUE(FramesWhole(h, kAttrs));
                const Tags seen = HandleTags(h);
                EXPECT_TRUE(seen == c.before || seen == after);
                before += seen == c.before;
                became += seen == after;
                Qor_FileClose(h);

                // A later write-back appends to such a file and is seen.
                const Tags more{{L"Later", Bytes{4, 2}}};
                ASSERT_EQ(WriteBack(cut, more), 0);
                const int h2 = Qor_FileOpenForRead(cut.w());
                ASSERT_NE(h2, 0);
                EXPECT_TRUE(FramesWhole(h2, kAttrs));
                Tags want = seen;
                want[L"Later"] = Bytes{4, 2};
                EXPECT_EQ(HandleTags(h2), want);
                Qor_FileClose(h2);
            }
        }
        // Only a write-back whose every write arrived shows the new tags.
        EXPECT_GT(before, 0);
        EXPECT_EQ(became, 0);
    }
}

}  // namespace
