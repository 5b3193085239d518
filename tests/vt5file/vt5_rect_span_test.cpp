// Rectangle reads of raw frames over a table of positions, sizes, edges and
// scales, against the same rectangle cut from the whole-frame read; and the
// amount of file a rectangle read reads (bytes and read calls, as the
// process's I/O counters show them).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "vt5file/vt5io_test_support.h"

namespace vt5_rect_span_test {

namespace {

using ct::Bytes;

// A rectangle of the view, given as a function of the frame's size.
struct Rect {
    u32 vW, vH, x, y, w, h;
};
struct RectCase {
    const char* what;
    Rect (*make)(u32 W, u32 H);
};

const RectCase kCases[] = {
    {"whole frame", [](u32 W, u32 H) { return Rect{W, H, 0, 0, W, H}; }},
    {"top-left pixel", [](u32 W, u32 H) { return Rect{W, H, 0, 0, 1, 1}; }},
    {"top-right pixel", [](u32 W, u32 H) { return Rect{W, H, W - 1, 0, 1, 1}; }},
    {"bottom-left pixel", [](u32 W, u32 H) { return Rect{W, H, 0, H - 1, 1, 1}; }},
    {"bottom-right pixel", [](u32 W, u32 H) { return Rect{W, H, W - 1, H - 1, 1, 1}; }},
    {"inside", [](u32 W, u32 H) { return Rect{W, H, W / 4, H / 3, W / 2, H / 3}; }},
    {"touching the left", [](u32 W, u32 H) { return Rect{W, H, 0, 2, 5, H - 4}; }},
    {"touching the right", [](u32 W, u32 H) { return Rect{W, H, W - 6, 1, 6, H - 3}; }},
    {"touching the top", [](u32 W, u32 H) { return Rect{W, H, 3, 0, W - 7, 4}; }},
    {"touching the bottom", [](u32 W, u32 H) { return Rect{W, H, 2, H - 3, W - 5, 3}; }},
    {"full-width band", [](u32 W, u32 H) { return Rect{W, H, 0, 2, W, H - 5}; }},
    {"one full row", [](u32 W, u32 H) { return Rect{W, H, 0, H / 2, W, 1}; }},
    {"one full column", [](u32 W, u32 H) { return Rect{W, H, W / 2, 0, 1, H}; }},
    {"reduced to half", [](u32 W, u32 H) { return Rect{W / 2, H / 2, 0, 0, W / 2, H / 2}; }},
    {"reduced to a third, window", [](u32 W, u32 H) { return Rect{W / 3, H / 3, 1, 1, W / 3 - 2, H / 3 - 1}; }},
    {"reduced to one pixel", [](u32, u32) { return Rect{1, 1, 0, 0, 1, 1}; }},
    {"reduced in width only", [](u32 W, u32 H) { return Rect{W / 4, H, 0, 0, W / 4, H}; }},
    {"enlarged twice", [](u32 W, u32 H) { return Rect{2 * W, 2 * H, 0, 0, 2 * W, 2 * H}; }},
    {"enlarged, bottom-right window", [](u32 W, u32 H) { return Rect{3 * W, 3 * H, 3 * W - 7, 3 * H - 5, 7, 5}; }},
    {"enlarged in height, full width", [](u32 W, u32 H) { return Rect{W, 3 * H, 0, 4, W, 2 * H}; }},
    {"enlarged in width, full rows", [](u32 W, u32 H) { return Rect{2 * W + 1, H, 0, 1, 2 * W + 1, H - 2}; }},
    {"reduced in width, stretched tall",
     [](u32 W, u32 H) { return Rect{W / 2, 20 * H, 0, 3, W / 2, std::min(20 * H - 3, 600u)}; }},
    {"odd ratio", [](u32 W, u32 H) { return Rect{W + W / 3, H - H / 4, 2, 1, W, H - H / 4 - 2}; }},
    {"beyond the view", [](u32 W, u32 H) { return Rect{W, H, W - 3, H - 2, 8, 6}; }},
    {"far beyond", [](u32 W, u32 H) { return Rect{W / 2, H / 2, W, H, 4, 3}; }},
};

// Source index of view index v: the source pixel whose span holds the
// centre of view pixel v, clamped to the last, in integers.
u64 sourceOf(u64 v, u32 size, u32 viewSize)
{
    const u64 s = (2 * v + 1) * size / (2 * (u64)viewSize);
    return s < size ? s : size - 1;
}

// The rectangle cut from a whole frame by nearest neighbour at pixel centres.
Bytes cut(const Bytes& frame, u32 W, u32 H, u32 stride, u32 pixel, const Rect& r, u32 rowBytes, u8 fill)
{
    Bytes out((size_t)rowBytes * r.h, fill);
    for (u32 j = 0; j < r.h; ++j) {
        const u64 sy = sourceOf((u64)r.y + j, H, r.vH);
        for (u32 i = 0; i < r.w; ++i) {
            const u64 sx = sourceOf((u64)r.x + i, W, r.vW);
            std::memcpy(&out[(size_t)j * rowBytes + (size_t)i * pixel], &frame[sy * stride + sx * pixel], pixel);
        }
    }
    return out;
}

bool neverStop(double, void* user)
{
    ++*static_cast<u32*>(user);
    return false;
}

class VT5RectSpan : public ct::TempDirTest {
protected:
    // A file of three raw frames (1 is the one read) of the given shape.
    void writeFile(const std::string& name, int version, const SKzImageAttributes& a)
    {
        IKzOutputImageFile* w = vt::openWriter(wpath(name), version);
        ASSERT_NE(w, nullptr);
        ASSERT_EQ(w->SetImageAttributes(a), KZ_OK);
        for (u32 k = 0; k < 3; ++k) {
            const Bytes f = vt::frame(a, 10 + k);
            ASSERT_EQ(w->FlushData(k, const_cast<u8*>(f.data()), nullptr, nullptr), KZ_OK);
        }
        ASSERT_EQ(w->Release(), 0);
    }
};

TEST_F(VT5RectSpan, RectanglesMatchTheWholeFrameCut)
{
    struct Shape {
        u32 W, H, comp;
        u8 bits;
        i32 pixelType;
        u32 rowPad;  // bytes after each stored row
    };
    // 32-bit samples are read so only as floats, a pixel type that
    // version-2 attributes do not keep: that shape is read from version 3.
    const Shape shapes[] = {
        {37, 23, 1, 8, 1, 0},  {40, 17, 3, 16, 1, 10}, {33, 9, 2, 32, 2, 4},
        {64, 32, 1, 16, 1, 0}, {29, 14, 3, 8, 1, 3},
        // Rows wide enough, and frames high enough, that a rectangle is read
        // in several passes of rows.
        {1500, 300, 1, 16, 1, 2},
    };
    int n = 0;
    for (int version : {2, 3})
        for (const Shape& s : shapes) {
            if (s.bits == 32 && version == 2)
                continue;
            const u32 sample = s.bits / 8, pixel = s.comp * sample;
            const u32 stride = s.W * pixel + s.rowPad;
            SKzImageAttributes a = vt::attrs(s.W, s.H, s.comp, s.bits, 2, 1.0, stride);
            a.ePixelType = s.pixelType;
            const std::string name = "f" + std::to_string(n++) + ".vt5";
            writeFile(name, version, a);
            IKzInputImageFile* r = vt::openReader(wpath(name));
            ASSERT_NE(r, nullptr);
            Bytes frame((size_t)stride * s.H);
            ASSERT_EQ(r->GetData(1, frame.data(), nullptr, nullptr), KZ_OK);
            for (const RectCase& c : kCases) {
                const Rect q = c.make(s.W, s.H);
                for (u32 destPad : {0u, 5u})
                    for (bool withProgress : {false, true}) {
                        SCOPED_TRACE(testing::Message() << c.what << ", version " << version << ", " << s.W << "x"
                                                        << s.H << "x" << s.comp << " of " << (int)s.bits
                                                        << " bits, row padding " << destPad
                                                        << (withProgress ? ", with progress" : ""));
                        const u32 rowBytes = q.w * pixel + destPad;
                        Bytes got((size_t)rowBytes * q.h, 0xAB);
                        u32 calls = 0;
                        ASSERT_EQ(r->GetRectData(1, q.vW, q.vH, q.x, q.y, q.w, q.h, got.data(), rowBytes, 0,
                                                 withProgress ? neverStop : nullptr, &calls),
                                  KZ_OK);
                        EXPECT_EQ(got, cut(frame, s.W, s.H, stride, pixel, q, rowBytes, 0xAB));
                        EXPECT_EQ(calls, withProgress ? q.h : 0u);
                    }
            }
            r->Release();
        }
}

// The process's counters of bytes read and of read calls.
struct IoCounters {
    u64 bytes = 0, calls = 0;
};
IoCounters ioNow()
{
    IoCounters c;
    std::ifstream in("/proc/self/io");
    std::string key;
    u64 value = 0;
    while (in >> key >> value) {
        if (key == "rchar:")
            c.bytes = value;
        else if (key == "syscr:")
            c.calls = value;
    }
    return c;
}

TEST_F(VT5RectSpan, ReadsOnlyWhatItShows)
{
    if (!std::ifstream("/proc/self/io"))
        GTEST_SKIP() << "no I/O counters";
    // 2048 x 96 frames of 16-bit samples: rows of 4096 bytes.
    const u32 W = 2048, H = 96, pixel = 2, stride = W * pixel;
    writeFile("io.vt5", 3, vt::attrs(W, H, 1, 16, 2));
    IKzInputImageFile* r = vt::openReader(wpath("io.vt5"));
    ASSERT_NE(r, nullptr);
    Bytes frame((size_t)stride * H);
    ASSERT_EQ(r->GetData(1, frame.data(), nullptr, nullptr), KZ_OK);
    Bytes got((size_t)stride * 2 * H);
    // What one call may read beyond the rectangle's bytes: the chunk header.
    const u64 slack = 2 * CKzFileChunker::eBlock;

    struct Case {
        const char* what;
        Rect q;
        u64 maxBytes;  // beside the slack
        u64 maxCalls;
    };
    const Case cases[] = {
        // Own size, a narrow window: each row's 32 bytes, one read a row.
        {"window at own size", {W, H, 1000, 20, 16, 10}, 10 * 16 * pixel, 10 + 2},
        // Reduced: every fourth row, read once each.
        {"whole view at a quarter", {W / 4, H / 4, 0, 0, W / 4, H / 4}, (H / 4) * stride, H / 4 + 2},
        // Full width at own size: adjacent rows come in one read.
        {"full-width band", {W, H, 0, 30, W, 40}, 40 * stride, 3},
        // Enlarged in height, full width: each source row once, together.
        {"full-width band enlarged", {W, 2 * H, 0, 10, W, 60}, 30 * stride, 3},
        // A column: one sample a row.
        {"one column", {W, H, 7, 0, 1, H}, H * pixel, H + 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const u32 rowBytes = c.q.w * pixel;
        // Reading the counters reads too: that is taken off.
        const IoCounters idle0 = ioNow(), idle1 = ioNow();
        const IoCounters before = ioNow();
        ASSERT_EQ(r->GetRectData(1, c.q.vW, c.q.vH, c.q.x, c.q.y, c.q.w, c.q.h, got.data(), rowBytes, 0, nullptr,
                                 nullptr),
                  KZ_OK);
        const IoCounters after = ioNow();
        const u64 bytes = (after.bytes - before.bytes) - (idle1.bytes - idle0.bytes);
        const u64 calls = (after.calls - before.calls) - (idle1.calls - idle0.calls);
        EXPECT_LE(bytes, c.maxBytes + slack);
        EXPECT_LE(calls, c.maxCalls);
        EXPECT_EQ(Bytes(got.begin(), got.begin() + (size_t)rowBytes * c.q.h),
                  cut(frame, W, H, stride, pixel, c.q, rowBytes, 0));
    }
    r->Release();
}

}  // namespace

}  // namespace vt5_rect_span_test
