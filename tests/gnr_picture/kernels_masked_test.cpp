// Masked copies, fills and single-component operations against plain scalar
// references on random pictures with odd widths and padded rows.
#include "gnr_picture/KzKernelsB.h"
#include "gnr_picture/KzKernelsBCommon.h"
#include "kernel_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace kernels_masked_test {

using kzt::ExpectSamples;
using kzt::RandomPicture;
using kzt::TestPicture;

namespace {

// Returns the all-ones value of a sample container: 1 byte gives 0xFF, 2 bytes 0xFFFF and 4 bytes
// 0xFFFFFFFF. It is used as the value bound for random pictures and to wrap reference results to
// the container.
uint64_t FullMask(uint32_t sampleBytes)
{
    return sampleBytes == 4 ? 0xFFFFFFFFull : (1ull << (8 * sampleBytes)) - 1;
}

// A label mask of one sample a pixel holding labels 0..3 and, at a few
// places, a large value.
TestPicture LabelMask(uint32_t width, uint32_t height, uint32_t sampleBytes, uint32_t seed)
{
    // The value bound 3 keeps every label in 0..3. Pixel (0,0) is then set to the container's
    // largest value, so keys 255 and 65535 each match exactly one pixel, and only in a mask of the
    // matching width.
    TestPicture m = RandomPicture(width, height, 1, sampleBytes, 3, seed, 1);
    m.put(0, 0, sampleBytes == 1 ? 255 : 65535);
    return m;
}

using CopyMaskFn = int (*)(KZ_COPYMASK_ARGS);
using CopyMask3Fn = int (*)(KZ_COPYMASK3_ARGS);

} // namespace

// For every instruction set, member, component count, depth, width and key, runs the kernel and
// expects each destination sample to come from the source where the pixel's mask label selects it,
// and to keep its old value elsewhere.
TEST(KzCopyMask, EveryMemberMatchesScalarReference)
{
    // Exactly one of fn and fn3 is set per row. The fn3 members take no component count or depth.
    // in true means copy where the label equals the key; false means copy where it differs.
    struct Member {
        const char* name;
        CopyMaskFn fn;
        CopyMask3Fn fn3;
        uint32_t maskBytes;
        bool in;
    } members[] = {
        {"copymask_8_in", copymask_8_in, nullptr, 1, true},
        {"copymask_8_out", copymask_8_out, nullptr, 1, false},
        {"copymask_16_in", copymask_16_in, nullptr, 2, true},
        {"copymask_16_out", copymask_16_out, nullptr, 2, false},
        {"copymask_16_3x8_in", nullptr, copymask_16_3x8_in, 2, true},
        {"copymask_16_3x8_out", nullptr, copymask_16_3x8_out, 2, false},
    };
    // bits -> (container bytes of the test picture, samples per component).
    struct Depth {
        // samples = comps * perComp. The 24-bit entry therefore runs as three 1-byte samples per
        // component, so the kernel must treat them as one unit per pixel.
        uint32_t bits, sampleBytes, perComp;
    } depths[] = {{8, 1, 1}, {6, 1, 1}, {12, 2, 1}, {16, 2, 1}, {24, 1, 3}, {32, 4, 1}};
    kzt::ForEachIsa([&] {
        for (const Member& m : members) {
            for (uint32_t comps : kzt::TestComponentCounts()) {
                for (const Depth& dp : depths) {
                    // The 3x8 members have a fixed shape, so only the three-component, 8-bit
                    // combination applies to them.
                    if (m.fn3 && (comps != 3 || dp.bits != 8))
                        continue;
                    // Widths around the 64-pixel blocks of the vector path.
                    for (uint32_t width : {29u, 63u, 64u, 65u, 127u, 130u, 192u})
                    for (int32_t key : {0, 2, 255, 65535, 300, -1}) {
                        const uint32_t height = 4;
                        const uint32_t samples = comps * dp.perComp;
                        // The seed depends on comps, so the label layout changes with the
                        // component count.
                        const TestPicture mask = LabelMask(width, height, m.maskBytes, 3 + comps);
                        const TestPicture src = RandomPicture(width, height, samples, dp.sampleBytes,
                                                              FullMask(dp.sampleBytes), 5);
                        const TestPicture d0 = RandomPicture(width, height, samples, dp.sampleBytes,
                                                             FullMask(dp.sampleBytes), 6, 2);
                        TestPicture d = d0;
                        // The two signatures differ: the fixed 3x8 form drops comps and bits, and
                        // everything else is passed in the same order.
                        const int rc = m.fn ? m.fn(d.data(), d.rowBytes, src.data(), src.rowBytes, comps, dp.bits,
                                                   mask.data(), mask.rowBytes, width, d.count(), key)
                                            : m.fn3(d.data(), d.rowBytes, src.data(), src.rowBytes, mask.data(),
                                                    mask.rowBytes, width, d.count(), key);
                        EXPECT_EQ(rc, 0);
                        // The label names the failing combination in ExpectSamples' messages,
                        // because one test body covers hundreds of cases.
                        const std::string what = std::string(m.name) + " comps " + std::to_string(comps) +
                                                 " bits " + std::to_string(dp.bits) + " key " + std::to_string(key) +
                                                 " width " + std::to_string(width);
                        ExpectSamples(
                            d0, d,
                            [&](size_t r, size_t i, uint64_t old) {
                                // Each pixel holds samples values, so i / samples is the pixel
                                // index. For example, with 3 components at 24 bits samples is 9,
                                // and sample 10 belongs to pixel 1. The comparison is done in
                                // int64_t so that key -1 stays negative instead of wrapping.
                                const bool eq = int64_t(mask.get(r, i / samples)) == int64_t(key);
                                // An in member copies on a match and an out member copies on a
                                // mismatch; every other sample must keep its old value.
                                return eq == m.in ? src.get(r, i) : old;
                            },
                            what.c_str());
                    }
                }
            }
        }
    });
}

// With a 1-byte mask, key 300 cannot equal any label. The in member must therefore leave every
// byte alone, and the out member must copy every sample.
TEST(KzCopyMask, KeyOutsideTheMaskRange)
{
    const TestPicture mask = LabelMask(7, 3, 1, 1);
    const TestPicture src = RandomPicture(7, 3, 1, 1, 0xFF, 2);
    const TestPicture d0 = RandomPicture(7, 3, 1, 1, 0xFF, 3);
    TestPicture d = d0;
    EXPECT_EQ(copymask_8_in(d.data(), d.rowBytes, src.data(), src.rowBytes, 1, 8, mask.data(), mask.rowBytes, 7,
                            d.count(), 300),
              0);
    // The whole buffer is compared, padding included, so a stray write anywhere is caught.
    EXPECT_EQ(std::memcmp(d.data(), d0.data(), d.totalBytes()), 0) << "key 300 selects nothing";
    EXPECT_EQ(copymask_8_out(d.data(), d.rowBytes, src.data(), src.rowBytes, 1, 8, mask.data(), mask.rowBytes, 7,
                             d.count(), 300),
              0);
    // The first call left d equal to d0, so d0 still describes the state before the out copy.
    ExpectSamples(d0, d, [&](size_t r, size_t i, uint64_t) { return src.get(r, i); }, "key 300 out copies all");
}

// ---------------------------------------------------------------------------
// Fills
// ---------------------------------------------------------------------------

TEST(KzFill, SetAndChangeMatchScalarReference)
{
    // set_Nx8 and set_Nx16 take a pointer to one value per component in the sample type. The same
    // picture is then reused to check change_Nx8 and change_Nx16.
    for (uint32_t sampleBytes : {1u, 2u}) {
        for (uint32_t comps : kzt::TestComponentCounts()) {
            for (uint32_t width : {1u, 2u, 3u, 37u}) {
                const uint32_t height = 4;
                const std::string what =
                    "bytes " + std::to_string(sampleBytes) + " comps " + std::to_string(comps) + " width " + std::to_string(width);
                std::vector<uint16_t> v16(comps);
                std::vector<uint8_t> v8(comps);
                for (uint32_t k = 0; k < comps; ++k) {
                    // Each component gets its own value (7, 1007, 2007, ... or 7, 17, 27, ...), so
                    // writing components in the wrong order is visible.
                    v16[k] = uint16_t(1000 * k + 7);
                    v8[k] = uint8_t(10 * k + 7);
                }
                // Sample i is component i % comps of its pixel, and this lambda returns that
                // component's expected fill value.
                auto val = [&](size_t k) -> uint64_t { return sampleBytes == 1 ? v8[k] : v16[k]; };
                const void* value = sampleBytes == 1 ? (const void*)v8.data() : (const void*)v16.data();

                const TestPicture d0 = RandomPicture(width, height, comps, sampleBytes, FullMask(sampleBytes), 3);
                TestPicture d = d0;
                const int rc = sampleBytes == 1 ? set_Nx8(d.data(), comps, d.rowBytes, value, width, d.count())
                                                : set_Nx16(d.data(), comps, d.rowBytes, value, width, d.count());
                EXPECT_EQ(rc, 0);
                // Every sample of every row becomes its component's value, whatever it held
                // before.
                ExpectSamples(d0, d, [&](size_t, size_t i, uint64_t) { return val(i % comps); }, ("set " + what).c_str());

                // change: a picture where about half of the pixels equal the old value.
                TestPicture c0 = RandomPicture(width, height, comps, sampleBytes, 1, 4);
                // The old value is 1 in every component. The new values differ per component and
                // lie outside the old picture's value range, so changed samples are easy to tell
                // apart.
                std::vector<uint16_t> old16(comps, 1), new16(comps);
                std::vector<uint8_t> old8(comps, 1), new8(comps);
                for (uint32_t k = 0; k < comps; ++k) {
                    new16[k] = uint16_t(50000 + k);
                    new8[k] = uint8_t(200 + k);
                }
                TestPicture c = c0;
                const int rc2 = sampleBytes == 1
                                    ? change_Nx8(c.data(), comps, c.rowBytes, new8.data(), old8.data(), width, c.count())
                                    : change_Nx16(c.data(), comps, c.rowBytes, new16.data(), old16.data(), width,
                                                  c.count());
                EXPECT_EQ(rc2, 0);
                ExpectSamples(
                    c0, c,
                    [&](size_t r, size_t i, uint64_t old) {
                        // A pixel is replaced only when all of its components equal the old value.
                        // For example, with 3 components the pixel {1,1,0} stays as it was, even
                        // though two of its components match.
                        const size_t px = i / comps;
                        bool all = true;
                        for (uint32_t k = 0; k < comps; ++k)
                            all &= c0.get(r, px * comps + k) == 1;
                        // Each replaced sample takes the new value of its own component.
                        return all ? (sampleBytes == 1 ? uint64_t(new8[i % comps]) : uint64_t(new16[i % comps])) : old;
                    },
                    ("change " + what).c_str());
            }
        }
    }
}

// Three-byte pixels: the vector path compares 64 pixels (192 bytes) at a
// time, and the pixels at bytes 63 and 126 of each block span two vectors.
// Rows around those boundaries, with most bytes equal to the old value so that
// full and partial matches (two bytes of three) fall on every position.
TEST(KzFill, Change3x8AcrossVectorBoundaries)
{
    // Every byte of newV differs from the matching byte of oldV, so any byte the kernel writes is
    // visible in the result.
    const uint8_t oldV[3] = {9, 200, 9}, newV[3] = {1, 2, 3};
    kzt::ForEachIsa([&] {
        // Width 21 ends at byte 63 and width 42 at byte 126. 64 and 128 are whole blocks, and the
        // widths beside each of these put the row end on either side of the split pixels.
        for (uint32_t width : {20u, 21u, 22u, 42u, 43u, 63u, 64u, 65u, 85u, 127u, 128u, 129u, 200u}) {
            TestPicture c0 = RandomPicture(width, 3, 3, 1, 0xFF, 40 + width, 5);
            // The generator is seeded by width, so the layout can be reproduced. About seven
            // samples in eight are set to the old value for their position, which leaves scattered
            // partial matches.
            std::mt19937 rng(width);
            for (uint32_t r = 0; r < 3; ++r)
                for (size_t i = 0; i < c0.samplesPerRow(); ++i)
                    if (rng() % 8 != 0)
                        c0.put(r, i, oldV[i % 3]);
            TestPicture c = c0;
            // Three components at one byte each, so this call reaches the three-byte vector path
            // covered by the comment above.
            EXPECT_EQ(change_Nx8(c.data(), 3, c.rowBytes, newV, oldV, width, c.count()), 0);
            ExpectSamples(
                c0, c,
                [&](size_t r, size_t i, uint64_t old) {
                    const size_t px = i / 3;
                    bool all = true;
                    for (uint32_t k = 0; k < 3; ++k)
                        all &= c0.get(r, px * 3 + k) == oldV[k];
                    return all ? uint64_t(newV[i % 3]) : old;
                },
                ("change 3x8 width " + std::to_string(width)).c_str());
        }
    });
}

// Small hand-built buffers whose expected bytes are written out in full.
TEST(KzFill, ChangeEdgeCases)
{
    uint8_t px[6] = {1, 2, 3, 1, 2, 4};
    const uint8_t oldV[3] = {1, 2, 3}, newV[3] = {9, 9, 9};
    // rowBytes 6 with width 2 and count 2 gives one row of two pixels. {1,2,3} matches the old
    // value and becomes {9,9,9}. {1,2,4} differs in its last byte and stays.
    EXPECT_EQ(change_Nx8(px, 3, 6, newV, oldV, 2, 2), 0);
    const uint8_t want[6] = {9, 9, 9, 1, 2, 4};
    EXPECT_EQ(std::memcmp(px, want, 6), 0);
    // nComp 0 changes nothing.
    EXPECT_EQ(change_Nx8(px, 0, 6, newV, oldV, 2, 2), 0);
    // The buffer must still hold the result of the first call.
    EXPECT_EQ(std::memcmp(px, want, 6), 0);
    // Width 5, count 12: two rows of five pixels, the last two untouched.
    uint8_t buf[15];
    // 0xEE marks the bytes that must stay untouched.
    std::memset(buf, 0xEE, sizeof buf);
    const uint8_t v = 3;
    // rowBytes 5, width 5 and count 12 give two whole rows (bytes 0..9). The two leftover pixels
    // do not form a row, so bytes 10..14 keep 0xEE.
    EXPECT_EQ(set_Nx8(buf, 1, 5, &v, 5, 12), 0);
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(buf[i], i < 10 ? 3 : 0xEE) << i;
}

// ---------------------------------------------------------------------------
// Single-component operations
// ---------------------------------------------------------------------------

namespace {

// By their use below, dc and sc are passed as the component counts of the destination and source
// pictures, and di and si as the index of the component read or written in each.
struct CompCase {
    uint32_t dc, di, sc, si;
};
// The shapes cover equal layouts, one component into three, three into one, last-index positions,
// and different counts of up to five components on either side.
const CompCase kCompCases[] = {
    {1, 0, 1, 0}, {3, 2, 1, 0}, {1, 0, 3, 1}, {3, 0, 3, 2}, {4, 3, 4, 0}, {4, 1, 3, 2}, {5, 4, 3, 0}, {3, 1, 5, 3}, {5, 2, 5, 2},
};

} // namespace

// Checks plain single-component copies, and masked ones for every mix of mask width and sample
// width, against per-sample references.
TEST(KzComponent, CopyAndMaskedCopyMatchScalarReference)
{
    using CopyFn = int (*)(KZ_COPYCOMP_ARGS);
    using MaskFn = int (*)(KZ_COPYCOMPMASK_ARGS);
    // bytes is the sample size shared by source and destination.
    struct Copy {
        const char* name;
        CopyFn fn;
        uint32_t bytes;
    } copies[] = {{"copycomponent_Nx8_to_Nx8", copycomponent_Nx8_to_Nx8, 1},
                  {"copycomponent_Nx16_to_Nx16", copycomponent_Nx16_to_Nx16, 2}};
    // maskBytes is the label width and bytes the sample width; in has the same meaning as in the
    // masked copies above.
    struct Masked {
        const char* name;
        MaskFn fn;
        uint32_t maskBytes, bytes;
        bool in;
    } masked[] = {
        {"copycomponentmask_8_Nx8_in", copycomponentmask_8_Nx8_in, 1, 1, true},
        {"copycomponentmask_8_Nx8_out", copycomponentmask_8_Nx8_out, 1, 1, false},
        {"copycomponentmask_8_Nx16_in", copycomponentmask_8_Nx16_in, 1, 2, true},
        {"copycomponentmask_8_Nx16_out", copycomponentmask_8_Nx16_out, 1, 2, false},
        {"copycomponentmask_16_Nx8_in", copycomponentmask_16_Nx8_in, 2, 1, true},
        {"copycomponentmask_16_Nx8_out", copycomponentmask_16_Nx8_out, 2, 1, false},
        {"copycomponentmask_16_Nx16_in", copycomponentmask_16_Nx16_in, 2, 2, true},
        {"copycomponentmask_16_Nx16_out", copycomponentmask_16_Nx16_out, 2, 2, false},
    };
    kzt::ForEachIsa([&] {
        // An odd width of 31 leaves a remainder after any block of pixels.
        const uint32_t width = 31, height = 3;
        for (const CompCase& c : kCompCases) {
            const std::string shape = " dst " + std::to_string(c.dc) + "/" + std::to_string(c.di) + " src " +
                                      std::to_string(c.sc) + "/" + std::to_string(c.si);
            for (const Copy& m : copies) {
                const TestPicture src = RandomPicture(width, height, c.sc, m.bytes, FullMask(m.bytes), 1);
                const TestPicture d0 = RandomPicture(width, height, c.dc, m.bytes, FullMask(m.bytes), 2, 1);
                TestPicture d = d0;
                // Argument order is destination (pointer, component count, rowBytes, index), then
                // the same four for the source, then width and pixel count.
                EXPECT_EQ(m.fn(d.data(), c.dc, d.rowBytes, c.di, src.data(), c.sc, src.rowBytes, c.si, width, d.count()), 0);
                ExpectSamples(
                    d0, d,
                    [&](size_t r, size_t i, uint64_t old) {
                        // Only component di of each destination pixel changes, taking component si
                        // of the same source pixel. For example, with dc 3, di 2, sc 1 and si 0,
                        // sample 5 is pixel 1, component 2, and it takes source sample 1.
                        return i % c.dc == c.di ? src.get(r, (i / c.dc) * c.sc + c.si) : old;
                    },
                    (m.name + shape).c_str());
            }
            for (const Masked& m : masked) {
                // Key 1 matches ordinary labels, 65535 matches only pixel (0,0) of a 16-bit mask,
                // and 70000 fits neither mask width, so it never matches.
                for (int32_t key : {1, 65535, 70000}) {
                    // The mask seed is fixed, so all masked members see the same label layout.
                    const TestPicture mask = LabelMask(width, height, m.maskBytes, 9);
                    const TestPicture src = RandomPicture(width, height, c.sc, m.bytes, FullMask(m.bytes), 1);
                    const TestPicture d0 = RandomPicture(width, height, c.dc, m.bytes, FullMask(m.bytes), 2, 1);
                    TestPicture d = d0;
                    EXPECT_EQ(m.fn(d.data(), c.dc, d.rowBytes, c.di, src.data(), c.sc, src.rowBytes, c.si, mask.data(),
                                   mask.rowBytes, width, d.count(), key),
                              0);
                    ExpectSamples(
                        d0, d,
                        [&](size_t r, size_t i, uint64_t old) {
                            const size_t px = i / c.dc;
                            // The selection is computed per pixel, but only the chosen component
                            // of a selected pixel is written.
                            const bool sel = (int64_t(mask.get(r, px)) == key) == m.in;
                            return (i % c.dc == c.di && sel) ? src.get(r, px * c.sc + c.si) : old;
                        },
                        (m.name + shape + " key " + std::to_string(key)).c_str());
                }
            }
        }
    });
}

// Runs every member with source and destination depths that can differ and can even exceed the
// sample container. The expected result is a plain bit shift, masked to the destination container.
TEST(KzComponent, ConvertMatchesScalarReference)
{
    using ConvFn = int (*)(KZ_CONVCOMP_ARGS);
    struct Member {
        const char* name;
        ConvFn fn;
        uint32_t srcBytes, dstBytes;
    } members[] = {
        {"convertcomponent_8_to_8", convertcomponent_8_to_8, 1, 1},
        {"convertcomponent_8_to_16", convertcomponent_8_to_16, 1, 2},
        {"convertcomponent_16_to_8", convertcomponent_16_to_8, 2, 1},
        {"convertcomponent_16_to_16", convertcomponent_16_to_16, 2, 2},
    };
    // The pairs shift up, shift down and stay equal. The 4/40 pairs shift by 36 bits, which pushes
    // every bit out of any container.
    const std::pair<uint32_t, uint32_t> depths[] = {{8, 8}, {8, 6}, {6, 8}, {12, 8}, {8, 12}, {16, 10}, {10, 16}, {4, 40}, {40, 4}};
    kzt::ForEachIsa([&] {
        for (const Member& m : members) {
            for (const CompCase& c : kCompCases) {
                for (auto [srcBits, dstBits] : depths) {
                    const uint32_t width = 27, height = 3;
                    const TestPicture src = RandomPicture(width, height, c.sc, m.srcBytes, FullMask(m.srcBytes), 4);
                    const TestPicture d0 = RandomPicture(width, height, c.dc, m.dstBytes, FullMask(m.dstBytes), 5);
                    TestPicture d = d0;
                    EXPECT_EQ(m.fn(d.data(), c.dc, d.rowBytes, c.di, dstBits, src.data(), c.sc, src.rowBytes, c.si,
                                   srcBits, width, d.count()),
                              0);
                    ExpectSamples(
                        d0, d,
                        [&](size_t r, size_t i, uint64_t old) {
                            if (i % c.dc != c.di)
                                return old;
                            const uint64_t v = src.get(r, (i / c.dc) * c.sc + c.si);
                            // The value moves left by dstBits - srcBits or right by srcBits -
                            // dstBits. Counts of 64 or more give 0 instead of an undefined C++
                            // shift. For example, 12 to 8 bits turns 4095 into 255, and 4 to 40
                            // bits in a 1-byte destination masks to 0.
                            const uint64_t shifted = dstBits > srcBits ? (dstBits - srcBits >= 64 ? 0 : v << (dstBits - srcBits))
                                                                       : (srcBits - dstBits >= 64 ? 0 : v >> (srcBits - dstBits));
                            // Only the low bits that fit the destination container survive, so
                            // 8_to_8 with a deeper destination can drop bits.
                            return shifted & FullMask(m.dstBytes);
                        },
                        (std::string(m.name) + " bits " + std::to_string(srcBits) + "->" + std::to_string(dstBits)).c_str());
                }
            }
        }
    });
}

// Checks that a single component is written with a value too wide for either container.
TEST(KzComponent, SetMatchesScalarReference)
{
    kzt::ForEachIsa([&] {
        for (uint32_t bytes : {1u, 2u}) {
            for (uint32_t comps : kzt::TestComponentCounts()) {
                // Widths around the vector path's 64-pixel blocks of three-byte pixels.
                for (uint32_t width : {33u, 64u, 65u, 86u, 129u})
                for (uint32_t idx = 0; idx < comps; idx += (comps == 3 ? 1 : 2)) {
                    // 70000 exceeds 16 bits. The reference keeps its low bits: 4464 in a 2-byte
                    // sample and 112 in a 1-byte sample.
                    const int32_t value = 70000;
                    const TestPicture d0 = RandomPicture(width, 3, comps, bytes, FullMask(bytes), 6);
                    TestPicture d = d0;
                    const int rc = bytes == 1 ? setcomponent_Nx8(d.data(), comps, d.rowBytes, idx, value, width, d.count())
                                              : setcomponent_Nx16(d.data(), comps, d.rowBytes, idx, value, width, d.count());
                    EXPECT_EQ(rc, 0);
                    ExpectSamples(
                        d0, d,
                        [&](size_t, size_t i, uint64_t old) { return i % comps == idx ? (value & FullMask(bytes)) : old; },
                        ("setcomponent bytes " + std::to_string(bytes) + " comps " + std::to_string(comps) + " width " + std::to_string(width) + " idx " + std::to_string(idx)).c_str());
                }
            }
        }
    });
}

// Single-pixel calls whose results are worked out by hand.
TEST(KzComponent, EdgeCases)
{
    // Depth shifts.
    uint8_t s8 = 255, d8 = 0;
    // From 8 to 6 bits: 255 >> 2 = 63.
    EXPECT_EQ(convertcomponent_8_to_8(&d8, 1, 1, 0, 6, &s8, 1, 1, 0, 8, 1, 1), 0);
    EXPECT_EQ(d8, 63);
    s8 = 63;
    // From 6 to 8 bits: 63 << 2 = 252.
    EXPECT_EQ(convertcomponent_8_to_8(&d8, 1, 1, 0, 8, &s8, 1, 1, 0, 6, 1, 1), 0);
    EXPECT_EQ(d8, 252);
    s8 = 77;
    // Equal depths copy the value unchanged.
    EXPECT_EQ(convertcomponent_8_to_8(&d8, 1, 1, 0, 8, &s8, 1, 1, 0, 8, 1, 1), 0);
    EXPECT_EQ(d8, 77);
    uint16_t s16 = 4095;
    // From 12 to 8 bits: 4095 >> 4 = 255.
    EXPECT_EQ(convertcomponent_16_to_8(&d8, 1, 1, 0, 8, &s16, 1, 2, 0, 12, 1, 1), 0);
    EXPECT_EQ(d8, 255);
    // A destination shallower than the source in 8_to_16 shifts right, never by
    // a negative count.
    uint16_t d16 = 1;
    s8 = 200;
    // 200 >> 2 = 50, because the 6-bit destination is two bits shallower than the 8-bit source.
    EXPECT_EQ(convertcomponent_8_to_16(&d16, 1, 2, 0, 6, &s8, 1, 1, 0, 8, 1, 1), 0);
    EXPECT_EQ(d16, 50);

    // Setters keep the low bits.
    uint8_t p8[3] = {1, 2, 3};
    // 511 keeps its low 8 bits, which is 255. Only component 1 is written.
    EXPECT_EQ(setcomponent_Nx8(p8, 3, 3, 1, 511, 1, 1), 0);
    EXPECT_EQ(p8[1], 255);
    uint16_t p16[1] = {0};
    // 70000 keeps its low 16 bits: 70000 - 65536 = 4464.
    EXPECT_EQ(setcomponent_Nx16(p16, 1, 2, 0, 70000, 1, 1), 0);
    EXPECT_EQ(p16[0], 4464);

    // Component comparison: the first difference in row order.
    const uint8_t a[6] = {1, 10, 5, 1, 99, 5}, b[6] = {1, 12, 5, 1, 0, 5};
    // Component 1 first differs at pixel 0 (10 against 12), and the result is a minus b, here -2.
    // Equal components give 0, and swapping the pictures flips the sign.
    EXPECT_EQ(comparecomponent_Nx8_to_Nx8(a, 3, 3, 1, b, 3, 3, 1, 1, 2), -2);
    EXPECT_EQ(comparecomponent_Nx8_to_Nx8(a, 3, 3, 0, b, 3, 3, 0, 1, 2), 0);
    EXPECT_EQ(comparecomponent_Nx8_to_Nx8(b, 3, 3, 1, a, 3, 3, 1, 1, 2), 2);
    const uint16_t a16[4] = {7, 65535, 7, 1}, b16[2] = {7, 0};
    // With rowBytes 4 and width 1, each row holds one two-component pixel. Component 1 of row 0 is
    // 65535 against 7, giving 65528. That is returned as a plain int, not wrapped to 16 bits.
    EXPECT_EQ(comparecomponent_Nx16_to_Nx16(a16, 2, 4, 1, b16, 1, 2, 0, 1, 2), 65528);
    // Component 0 is 7 against 7 in row 0, so the first difference is row 1: 7 - 0 = 7.
    EXPECT_EQ(comparecomponent_Nx16_to_Nx16(a16, 2, 4, 0, b16, 1, 2, 0, 1, 2), 7); // second row

    // A component index at or past the count is refused and writes nothing.
    uint8_t guard[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint8_t before[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Each call names an index equal to its component count, or a component count of 0. All must
    // return KZ_ERR_INVALID_ARG before writing anything.
    EXPECT_EQ(setcomponent_Nx8(guard, 3, 8, 3, 0, 2, 2), KZ_ERR_INVALID_ARG);
    EXPECT_EQ(copycomponent_Nx8_to_Nx8(guard, 3, 8, 3, a, 3, 3, 0, 2, 2), KZ_ERR_INVALID_ARG);
    EXPECT_EQ(copycomponent_Nx8_to_Nx8(guard, 3, 8, 0, a, 3, 3, 3, 2, 2), KZ_ERR_INVALID_ARG);
    EXPECT_EQ(copycomponentmask_8_Nx8_in(guard, 0, 8, 0, a, 3, 3, 0, a, 3, 2, 2, 1), KZ_ERR_INVALID_ARG);
    EXPECT_EQ(convertcomponent_16_to_16(guard, 2, 8, 2, 16, a16, 2, 4, 0, 16, 1, 1), KZ_ERR_INVALID_ARG);
    EXPECT_EQ(comparecomponent_Nx8_to_Nx8(a, 3, 3, 3, b, 3, 3, 0, 1, 2), KZ_ERR_INVALID_ARG);
    // guard must hold its starting bytes after every refused call.
    EXPECT_EQ(std::memcmp(guard, before, 8), 0);

    // Width 5 and count 12: two rows of five pixels; the rest is untouched.
    uint8_t src[15], dst[15];
    for (int i = 0; i < 15; ++i) {
        src[i] = uint8_t(i + 100);
        dst[i] = 0xEE;
    }
    // Two whole rows of five are copied, and the partial third row is skipped.
    EXPECT_EQ(copycomponent_Nx8_to_Nx8(dst, 1, 5, 0, src, 1, 5, 0, 5, 12), 0);
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(dst[i], i < 10 ? src[i] : 0xEE) << i;
    // Width 0 touches nothing.
    EXPECT_EQ(setcomponent_Nx8(dst, 1, 5, 0, 1, 0, 12), 0);
    EXPECT_EQ(dst[0], src[0]);
}

// Builds b so that the compared component equals a's everywhere, then plants differences at chosen
// pixels and checks that the first one in row order decides the result.
TEST(KzComponent, CompareFindsTheFirstDifference)
{
    using CmpFn = int (*)(KZ_CMPCOMP_ARGS);
    struct Member {
        const char* name;
        CmpFn fn;
        uint32_t bytes;
    } members[] = {{"comparecomponent_Nx8_to_Nx8", comparecomponent_Nx8_to_Nx8, 1},
                   {"comparecomponent_Nx16_to_Nx16", comparecomponent_Nx16_to_Nx16, 2}};
    kzt::ForEachIsa([&] {
        const uint32_t width = 150, height = 3;
        for (const Member& m : members) {
            for (const CompCase& c : kCompCases) {
                // b's component equals a's everywhere, except where a test puts differences.
                const TestPicture a = RandomPicture(width, height, c.dc, m.bytes, FullMask(m.bytes), 7);
                TestPicture b0 = RandomPicture(width, height, c.sc, m.bytes, FullMask(m.bytes), 8, 2);
                // Before any difference is planted, b0's component si equals a's component di at
                // every pixel.
                for (size_t r = 0; r < height; ++r)
                    for (size_t x = 0; x < width; ++x)
                        b0.put(r, x * c.sc + c.si, a.get(r, x * c.dc + c.di));
                const std::string what = std::string(m.name) + " a " + std::to_string(c.dc) + "/" +
                                         std::to_string(c.di) + " b " + std::to_string(c.sc) + "/" + std::to_string(c.si);
                // With no planted difference, the compare must return 0 even though the other
                // components and the padding differ.
                EXPECT_EQ(m.fn(a.data(), c.dc, a.rowBytes, c.di, b0.data(), c.sc, b0.rowBytes, c.si, width, a.count()), 0)
                    << what;
                // Other components and padding may differ freely; a difference in
                // the compared component is found first in row order.
                for (auto [r, x] : {std::pair<size_t, size_t>{0, 0}, {0, 63}, {0, 64}, {1, 65}, {1, 127}, {2, 149}}) {
                    TestPicture b = b0;
                    const uint64_t av = a.get(r, x * c.dc + c.di);
                    // The planted value is a's value plus 5, wrapped to the container. For
                    // example, 253 in 8 bits becomes 2, so the expected result is 253 - 2 = 251.
                    // Without a wrap it is -5.
                    const uint64_t bv = (av + 5) & FullMask(m.bytes);
                    b.put(r, x * c.sc + c.si, bv);
                    // The next pixel also gets a different value, so a kernel that reported a
                    // later difference instead of the first would return a different number.
                    if (x + 1 < width) // a later difference must not win
                        b.put(r, (x + 1) * c.sc + c.si, (a.get(r, (x + 1) * c.dc + c.di) + 1) & FullMask(m.bytes));
                    EXPECT_EQ(m.fn(a.data(), c.dc, a.rowBytes, c.di, b.data(), c.sc, b.rowBytes, c.si, width, a.count()),
                              int(av) - int(bv))
                        << what << " at row " << r << " pixel " << x;
                }
            }
        }
    });
}

}  // namespace kernels_masked_test
