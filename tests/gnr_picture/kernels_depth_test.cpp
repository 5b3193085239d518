// Bit-depth conversion against scalar references on random pictures with odd
// widths, padded rows and guard rows, on every instruction-set path.
#include "gnr_picture/KzKernelsC.h"
#include "gnr_picture/internal/KzKernelsInternalK1.h"
#include "kernels_k1_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

namespace kernels_depth_test {

using k1t::Geometries;
using k1t::RandomFlat;
using k1t::Rows;
using kzt::ExpectSamples;
using kzt::ForEachIsa;
using kzt::RandomPicture;
using kzt::TestPicture;

namespace {

// v shifted right by n (left by -n), 0 for a count of 16 or more, cut to the
// destination's low bits.
uint64_t RefShift(uint64_t v, int64_t n, uint64_t dstMask)
{
    // Counts of 16 or more either way give 0 before any shift is done, so a count such as INT_MIN
    // never reaches the shift operator, where a count of 64 or more would be undefined. For
    // example, n = -32 from 8 to 40 bits returns 0.
    if (n >= 16 || n <= -16)
        return 0;
    // A positive n narrows and a negative n widens. For example, v = 0xFFF with n = 4 gives 0xFF,
    // and v = 0x00FF with n = -8 gives 0xFF00, which stays whole under a 0xFFFF mask.
    return (n >= 0 ? v >> n : v << -n) & dstMask;
}

// Builds the trace prefix shared by the tests, for example "shift comps 3 width 17", so a failing
// sample names its kernel, component count and geometry.
std::string Where(const char* name, uint32_t comps, const k1t::Geometry& g)
{
    return std::string(name) + " comps " + std::to_string(comps) + " width " + std::to_string(g.width);
}

} // namespace

// Runs each of the four shift kernels over every case, every component count and every geometry,
// and checks every sample against RefShift on each instruction-set path.
TEST(KzDepthShift, EveryMemberMatchesReference)
{
    // To8 writes bytes from 16-bit samples, To16From8 widens bytes, Sixteen converts 16 to 16
    // bits, and InPlace shifts a 16-bit buffer by a signed count.
    enum Kind { To8, To16From8, Sixteen, InPlace };
    // srcBits and dstBits feed the derived shift, and shift is read only for InPlace. The table
    // includes out-of-range depths (30, 40, 0) and the extreme counts INT_MIN and INT_MAX.
    struct Case {
        Kind kind;
        uint32_t srcBits, dstBits;
        int32_t shift;
    } cases[] = {
        {To8, 12, 8, 0},       {To8, 16, 8, 0},       {To8, 8, 8, 0},        {To8, 5, 8, 0},
        {To8, 30, 8, 0},       {To16From8, 8, 16, 0}, {To16From8, 8, 12, 0}, {To16From8, 8, 3, 0},
        {To16From8, 8, 40, 0}, {Sixteen, 10, 12, 0},  {Sixteen, 12, 10, 0},  {Sixteen, 12, 12, 0},
        {Sixteen, 0, 16, 0},   {Sixteen, 16, 0, 0},   {InPlace, 16, 16, 4},  {InPlace, 16, 16, -4},
        {InPlace, 16, 16, 15}, {InPlace, 16, 16, -16}, {InPlace, 16, 16, INT_MIN}, {InPlace, 16, 16, INT_MAX},
    };
    // Each picture takes the next seed, so every picture differs from the others and a failure can
    // be replayed from the trace.
    uint32_t seed = 1;
    for (const Case& c : cases)
        for (uint32_t comps : kzt::TestComponentCounts())
            for (const auto& g : Geometries()) {
                // sb and db are container widths in bytes: only To16From8 reads bytes and only To8
                // writes them.
                const uint32_t sb = c.kind == To16From8 ? 1 : 2, db = c.kind == To8 ? 1 : 2;
                // Each iteration adds two to the seed from 1, so seed % 4 alternates between 1 and
                // 3, and every other picture is built without row padding.
                const uint32_t pad = seed % 4 == 1 ? 0 : 3;  // some pictures without row gaps
                // The full-container mask fills bits above srcBits too, so the reference must cut
                // the result to the destination, as the 4096 edge case below shows.
                const TestPicture src = RandomPicture(g.width, g.height, comps, sb, ~0ull, seed++, pad);
                const TestPicture dst0 = RandomPicture(g.width, g.height, comps, db, ~0ull, seed++, pad);
                // The kernels take a total sample count: full rows plus g.extra.
                const uint32_t count = g.width * g.height + g.extra;
                // n is the right shift the reference applies. For example, 12 to 8 gives 4, 8 to
                // 16 gives -8, 10 to 12 gives -2, and InPlace takes the case's count unchanged.
                int64_t n = 0;
                switch (c.kind) {
                case To8: n = int64_t(c.srcBits) - 8; break;
                case To16From8: n = 8 - int64_t(c.dstBits); break;
                case Sixteen: n = int64_t(c.srcBits) - int64_t(c.dstBits); break;
                case InPlace: n = c.shift; break;
                }
                // The destination container's mask. For example, a 5-bit source read To8 gives n =
                // -3, and v << 3 is cut to 0xFF.
                const uint64_t dm = db == 1 ? 0xFF : 0xFFFF;
                SCOPED_TRACE(Where("shift", comps, g) + " n " + std::to_string(n));
                // The body runs once per instruction-set path, and every run starts from the same
                // untouched pictures.
                ForEachIsa([&] {
                    // Each run takes a new copy, so one path's output cannot carry over into the
                    // next. InPlace copies the source because its kernel rewrites that buffer.
                    TestPicture dst = c.kind == InPlace ? src : dst0;
                    int rc = 0;
                    switch (c.kind) {
                    case To8:
                        rc = convert_Nx16_to_Nx8(dst.data(), dst.rowBytes, src.data(), c.srcBits, src.rowBytes, comps,
                                                 g.width, count);
                        break;
                    case To16From8:
                        rc = convert_Nx8_to_Nx16(dst.data(), c.dstBits, dst.rowBytes, src.data(), src.rowBytes, comps,
                                                 g.width, count);
                        break;
                    case Sixteen:
                        rc = convert_Nx16_to_Nx16(dst.data(), c.dstBits, dst.rowBytes, src.data(), c.srcBits,
                                                  src.rowBytes, comps, g.width, count);
                        break;
                    case InPlace:
                        rc = _shift_Nx16_to_Nx16(dst.data(), comps, dst.rowBytes, c.shift, g.width, count);
                        break;
                    }
                    // Every case here is expected to succeed, including the out-of-range depths
                    // and counts.
                    EXPECT_EQ(rc, 0);
                    // The first argument is the picture as it was before the call. The callback
                    // returns the expected value of sample i in row r, computed from the source
                    // picture, which InPlace has left unchanged.
                    ExpectSamples(c.kind == InPlace ? src : dst0, dst, [&](size_t r, size_t i, uint64_t) {
                        return RefShift(src.get(r, i), n, dm);
                    });
                });
            }
}

// Single-sample calls with hand-worked results: 4095 >> 4 = 255, 2048 >> 4 = 128, 4096 >> 4 = 256
// keeps its low byte 0, 255 << 8 = 65280, 1023 << 2 = 4092, and 4095 >> 2 = 1023.
TEST(KzDepthShift, EdgeCases)
{
    struct Case {
        const char* what;
        // Each kind selects one of the four kernels in the switch below.
        int kind;  // 0: 16 to 8, 1: 8 to 16, 2: 16 to 16, 3: in place
        uint32_t srcBits, dstBits;
        int32_t shift;
        // in is narrowed to the kernel's source width, and want is the expected output sample.
        uint32_t in, want;
    } cases[] = {
        {"12 to 8, top", 0, 12, 8, 0, 4095, 255},
        {"12 to 8, middle", 0, 12, 8, 0, 2048, 128},
        {"12 to 8, out of range keeps the low byte", 0, 12, 8, 0, 4096, 0},
        {"8 to 16 is not 65535", 1, 8, 16, 0, 255, 65280},
        {"10 to 12", 2, 10, 12, 0, 1023, 4092},
        {"12 to 10", 2, 12, 10, 0, 4095, 1023},
        {"equal depths copy", 2, 12, 12, 0, 4095, 4095},
        {"shift -4", 3, 16, 16, -4, 15, 240},
        {"shift 4", 3, 16, 16, 4, 240, 15},
        {"shift 0 leaves the buffer", 3, 16, 16, 0, 1234, 1234},
        {"shift INT_MIN", 3, 16, 16, INT_MIN, 0xFFFF, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both widths are made from the same value, so each kernel reads its own source type.
        uint16_t in16 = uint16_t(c.in);
        uint8_t in8 = uint8_t(c.in);
        // The outputs start at a fill pattern, so a kernel that writes nothing fails every case
        // whose expected value differs from 0xAA or 0xAAAA.
        uint8_t out8 = 0xAA;
        uint16_t out16 = 0xAAAA;
        switch (c.kind) {
        case 0:
            // Arguments are destination row bytes 1, source row bytes 2, one component, width 1
            // and count 1, so exactly one sample is converted.
            convert_Nx16_to_Nx8(&out8, 1, &in16, c.srcBits, 2, 1, 1, 1);
            EXPECT_EQ(out8, c.want);
            break;
        case 1:
            convert_Nx8_to_Nx16(&out16, c.dstBits, 2, &in8, 1, 1, 1, 1);
            EXPECT_EQ(out16, c.want);
            break;
        case 2:
            convert_Nx16_to_Nx16(&out16, c.dstBits, 2, &in16, c.srcBits, 2, 1, 1, 1);
            EXPECT_EQ(out16, c.want);
            break;
        default:
            // The in-place kernel rewrites in16 itself. For example, 15 shifted by -4 becomes 240,
            // and INT_MIN clears 0xFFFF to 0.
            EXPECT_EQ(_shift_Nx16_to_Nx16(&in16, 1, 2, c.shift, 1, 1), 0);
            EXPECT_EQ(in16, c.want);
            break;
        }
    }
}

// The container-change members copy each source sample, cut to the destination container's width,
// with no scaling. Source widths above 32 bits must leave the destination untouched while still
// returning 0.
TEST(KzDepthContainer, EveryMemberMatchesReference)
{
    using Fn = int (*)(void*, uint32_t, const void*, uint32_t, uint32_t, uint32_t, uint32_t);
    using FnN = int (*)(void*, uint32_t, const void*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
    // fixed and n are mutually exclusive: fixed-count members take no component count, N members
    // do. comps 0 marks a member that accepts any count.
    struct Member {
        const char* name;
        Fn fixed;
        FnN n;
        uint32_t comps, dstBytes;
    } members[] = {
        {"1x08", changebitdepth_1xN_to_1x08, nullptr, 1, 1},  {"3x08", changebitdepth_3xN_to_3x08, nullptr, 3, 1},
        {"Nx08", nullptr, changebitdepth_NxM_to_Nx08, 0, 1},  {"1x16", changebitdepth_1xN_to_1x16, nullptr, 1, 2},
        {"3x16", changebitdepth_3xN_to_3x16, nullptr, 3, 2},  {"Nx16", nullptr, changebitdepth_NxM_to_Nx16, 0, 2},
        {"1x32", changebitdepth_1xN_to_1x32, nullptr, 1, 4},  {"3x32", changebitdepth_3xN_to_3x32, nullptr, 3, 4},
        {"Nx32", nullptr, changebitdepth_NxM_to_Nx32, 0, 4},
    };
    uint32_t seed = 100;
    for (const Member& m : members)
        for (uint32_t srcBits : {0u, 5u, 8u, 12u, 16u, 20u, 32u, 40u})
            for (uint32_t comps : kzt::TestComponentCounts()) {
                // Fixed-count members run only with their own component count.
                if (m.comps && comps != m.comps)
                    continue;
                // The geometry rotates with the seed instead of nesting a loop, which keeps the
                // run short while still covering every shape.
                const auto& g = Geometries()[seed % Geometries().size()];
                // Source container bytes follow srcBits: 0, 5 and 8 use 1 byte, 12 and 16 use 2,
                // and 20, 32 and 40 use 4.
                const uint32_t sb = srcBits <= 8 ? 1 : srcBits <= 16 ? 2 : 4;
                // Odd seeds: rows without padding (walked as one block).
                const uint32_t pad = seed % 2 ? 0 : 3;
                const TestPicture src = RandomPicture(g.width, g.height, comps, sb, ~0ull, seed++, pad);
                const TestPicture dst0 = RandomPicture(g.width, g.height, comps, m.dstBytes, ~0ull, seed++, pad);
                const uint32_t count = g.width * g.height + g.extra;
                SCOPED_TRACE(Where(m.name, comps, g) + " srcBits " + std::to_string(srcBits) + " pad " +
                             std::to_string(pad));
                ForEachIsa([&] {
                    TestPicture dst = dst0;
                    // The fixed-count pointer takes precedence; an N member receives comps between
                    // srcBits and the width.
                    const int rc = m.fixed ? m.fixed(dst.data(), dst.rowBytes, src.data(), src.rowBytes, srcBits,
                                                     g.width, count)
                                           : m.n(dst.data(), dst.rowBytes, src.data(), src.rowBytes, srcBits, comps,
                                                 g.width, count);
                    EXPECT_EQ(rc, 0);
                    // 1 byte gives 0xFF, 2 give 0xFFFF and 4 give 0xFFFFFFFF.
                    const uint64_t dm = m.dstBytes == 4 ? 0xFFFFFFFFull : (1ull << (8 * m.dstBytes)) - 1;
                    ExpectSamples(dst0, dst, [&](size_t r, size_t i, uint64_t before) {
                        // For example, a 12-bit sample 0x0ABC written to an 8-bit container is
                        // expected as 0xBC, not 0xAB.
                        return srcBits > 32 ? before : src.get(r, i) & dm;
                    });
                });
            }
}

namespace {

// Output of the LUT members for one sample: flat or row-pointer entry.
struct LutMember {
    // Member name as written by the macros, shown in the trace.
    const char* name;
    uint32_t srcBytes, dstBytes, comps;  // comps 0: any count (nComp argument)
    // true when one table is shared by every component and indexed by value, false when the table
    // is a set of row pointers indexed by value with one entry per component.
    bool flat;
    // Calls the exported member (depth = 0) or the depth-taking entry.
    std::function<int(void*, uint32_t, const void*, uint32_t, const void*, uint32_t, uint32_t, uint32_t, uint32_t)>
        call;
};

// Wraps a fixed-count member: the component-count argument n is ignored, and a nonzero depth
// routes the call to the member's _depth variant, which takes the depth as its last argument.
#define K1_L(name, SB, DB, C, FLAT, TAB)                                                                     \
    LutMember{#name, SB, DB, C, FLAT,                                                                        \
              [](void* d, uint32_t drb, const void* s, uint32_t srb, const void* t, uint32_t n, uint32_t w,  \
                 uint32_t c, uint32_t depth) {                                                               \
                  (void)n;                                                                                   \
                  return depth ? name##_depth(d, drb, s, srb, (TAB)t, w, c, depth)                           \
                               : name(d, drb, s, srb, (TAB)t, w, c);                                         \
              }}
// Wraps an any-count member: n is passed on as the component count, both to the member and to its
// _depth variant.
#define K1_LN(name, SB, DB, FLAT, TAB)                                                                       \
    LutMember{#name, SB, DB, 0, FLAT,                                                                        \
              [](void* d, uint32_t drb, const void* s, uint32_t srb, const void* t, uint32_t n, uint32_t w,  \
                 uint32_t c, uint32_t depth) {                                                               \
                  return depth ? name##_depth(d, drb, s, srb, (TAB)t, n, w, c, depth)                        \
                               : name(d, drb, s, srb, (TAB)t, n, w, c);                                      \
              }}
// Wraps the 3x16 to 3x8 members, which take one extra argument between the source pointer and the
// source row bytes. The wrapper fills it with a constant, so source and destination widths and the
// count of 3 are fixed here.
#define K1_LB(name, FLAT, TAB)                                                                               \
    LutMember{#name, 2, 1, 3, FLAT,                                                                          \
              [](void* d, uint32_t drb, const void* s, uint32_t srb, const void* t, uint32_t, uint32_t w,    \
                 uint32_t c, uint32_t depth) {                                                               \
                  return depth ? name##_depth(d, drb, s, 99, srb, (TAB)t, w, c, depth)                       \
                               : name(d, drb, s, 99, srb, (TAB)t, w, c);                                     \
              }}

// Lists every LUT member with its container widths, component count and table layout. R8 and R16
// are row-pointer tables, F8 and F16 flat ones.
std::vector<LutMember> LutMembers()
{
    using R8 = const u8* const*;
    using R16 = const u16* const*;
    using F8 = const u8*;
    using F16 = const u16*;
    return {
        K1_L(convertbitdepthvialuts_1x16_to_1x8, 2, 1, 1, true, F8),
        K1_LB(convertbitdepthvialuts_3x16_to_3x8, false, R8),
        K1_LB(convertbitdepthvialuts_3x16_to_3x8_lut1, true, F8),
        K1_L(convertbitdepthvialuts_4x16_to_4x8, 2, 1, 4, false, R8),
        K1_L(convertbitdepthvialuts_4x16_to_4x8_lut1, 2, 1, 4, true, F8),
        K1_LN(convertbitdepthvialuts_Nx16_to_Nx8, 2, 1, false, R8),
        K1_LN(convertbitdepthvialuts_Nx16_to_Nx8_lut1, 2, 1, true, F8),
        K1_L(convertbitdepthvialuts_1x8_to_1x16, 1, 2, 1, true, F16),
        K1_L(convertbitdepthvialuts_3x8_to_3x16, 1, 2, 3, false, R16),
        K1_L(convertbitdepthvialuts_3x8_to_3x16_lut1, 1, 2, 3, true, F16),
        K1_L(convertbitdepthvialuts_4x8_to_4x16, 1, 2, 4, false, R16),
        K1_L(convertbitdepthvialuts_4x8_to_4x16_lut1, 1, 2, 4, true, F16),
        K1_LN(convertbitdepthvialuts_Nx8_to_Nx16, 1, 2, false, R16),
        K1_LN(convertbitdepthvialuts_Nx8_to_Nx16_lut1, 1, 2, true, F16),
        K1_L(convertbitdepthvialuts_1x16_to_1x16, 2, 2, 1, true, F16),
        K1_L(convertbitdepthvialuts_3x16_to_3x16, 2, 2, 3, false, R16),
        K1_L(convertbitdepthvialuts_3x16_to_3x16_lut1, 2, 2, 3, true, F16),
        K1_L(convertbitdepthvialuts_4x16_to_4x16, 2, 2, 4, false, R16),
        K1_L(convertbitdepthvialuts_4x16_to_4x16_lut1, 2, 2, 4, true, F16),
        K1_LN(convertbitdepthvialuts_Nx16_to_Nx16, 2, 2, false, R16),
        K1_LN(convertbitdepthvialuts_Nx16_to_Nx16_lut1, 2, 2, true, F16),
    };
}

} // namespace

// Exported members with tables covering the container, and the depth-taking
// entries with tables of exactly 2^depth entries on frames whose samples run
// up to the container's maximum (0xFFFF in 12-bit frames): no lookup leaves
// the table (the sanitizer build checks), and the result is the masked
// sample's entry.
TEST(KzDepthLut, EveryMemberAndDepthEntryMatchesReference)
{
    // The seed keeps rising across members and depths, so the pictures and geometries vary from
    // call to call.
    uint32_t seed = 300;
    for (const LutMember& m : LutMembers())
        for (uint32_t depth : {0u, 3u, 8u, 9u, 12u, 15u, 16u}) {
            // Depths wider than the source container are skipped. For 16-bit sources only 0, 3 and
            // 9 to 16 run, and for byte sources 0, 3 and 8.
            if (depth > m.srcBytes * 8 || (m.srcBytes == 2 && depth != 0 && depth < 9 && depth != 3))
                continue;
            // Depth 0 means the exported member, whose table covers the whole container: 256 or
            // 65536 entries. Otherwise the table has 2^depth entries, for example 4096 at depth
            // 12.
            const size_t entries = size_t(1) << (depth ? depth : m.srcBytes * 8);
            for (uint32_t comps : kzt::TestComponentCounts()) {
                if (m.comps && comps != m.comps)
                    continue;
                const auto& g = Geometries()[seed % Geometries().size()];
                // Full-range samples set bits above the depth, so lookups rely on the kernel
                // masking them off.
                TestPicture src = RandomPicture(g.width, g.height, comps, m.srcBytes, ~0ull, seed++);
                // Samples at the container's maximum in every row.
                for (uint32_t r = 0; r < g.height; ++r)
                    src.put(r, r % src.samplesPerRow(), ~0ull);
                const TestPicture dst0 = RandomPicture(g.width, g.height, comps, m.dstBytes, ~0ull, seed++);
                const uint32_t count = g.width * g.height + g.extra;
                // For example, at depth 12 the mask is 0xFFF, and 0xFFFF looks up entry 4095.
                const uint64_t mask = entries - 1;
                SCOPED_TRACE(Where(m.name, comps, g) + " depth " + std::to_string(depth));
                // Runs the member on every path with the given table. entry maps a masked value
                // and a component index to the expected byte or word.
                auto check = [&](const void* table, const std::function<uint64_t(size_t, size_t)>& entry) {
                    ForEachIsa([&] {
                        TestPicture dst = dst0;
                        // comps goes into the n slot, which only the any-count wrappers pass on.
                        EXPECT_EQ(m.call(dst.data(), dst.rowBytes, src.data(), src.rowBytes, table, comps, g.width,
                                         count, depth),
                                  0);
                        ExpectSamples(dst0, dst, [&](size_t r, size_t i, uint64_t) {
                            // The component index is i % comps, because samples of one pixel are
                            // stored side by side.
                            return entry(src.get(r, i) & mask, i % comps);
                        });
                    });
                };
                // Table element type follows the destination width, and the layout follows flat.
                // Both tables are built from the same seed as the next picture.
                if (m.dstBytes == 1) {
                    if (m.flat) {
                        const auto t = RandomFlat<u8>(entries, seed);
                        check(t.data(), [&](size_t v, size_t) { return uint64_t(t[v]); });
                    } else {
                        // The kernel gets the row pointers from ptr(), and the reference reads the
                        // same cells through at(value, component).
                        const Rows<u8> t(entries, comps, seed);
                        check(t.ptr(), [&](size_t v, size_t k) { return uint64_t(t.at(v, k)); });
                    }
                } else {
                    if (m.flat) {
                        const auto t = RandomFlat<u16>(entries, seed);
                        check(t.data(), [&](size_t v, size_t) { return uint64_t(t[v]); });
                    } else {
                        const Rows<u16> t(entries, comps, seed);
                        check(t.ptr(), [&](size_t v, size_t k) { return uint64_t(t.at(v, k)); });
                    }
                }
            }
        }
}

namespace {

// Reference of the marking members: tests 2, 1, 0, under before over.
void RefMark(const uint16_t* s, uint32_t srcBits, uint16_t mask, const Rows<u8>& t, const SKzLutExpColor* over,
             const SKzLutExpColor* under, uint8_t* out)
{
    // M is the all-ones value at srcBits. For example, 12 gives 4095, and 16 or more gives 0xFFFF.
    const uint32_t M = srcBits >= 16 ? 0xFFFF : (1u << srcBits) - 1;
    // Components are checked from 2 down to 0, and the first marked one decides the whole pixel.
    // Within a component, a zero value with an under colour is checked before M with an over
    // colour.
    for (int k = 2; k >= 0; --k) {
        const SKzLutExpColor* c = nullptr;
        if (under && s[k] == 0)
            c = under;
        else if (over && s[k] == M)
            c = over;
        // A nonzero flag paints white with only the marked component cleared; otherwise the
        // colour's blue, green and red go to outputs 0, 1 and 2.
        if (c) {
            if (c->flag) {
                out[0] = out[1] = out[2] = 255;
                out[k] = 0;
            } else {
                out[0] = c->blue;
                out[1] = c->green;
                out[2] = c->red;
            }
            return;
        }
    }
    // An unmarked pixel reads each component's own column of the table at its masked value.
    for (int k = 0; k < 3; ++k)
        out[k] = t.at(s[k] & mask, k);
}

} // namespace

// Runs the four marking members over depths, colour pairs and sample values that hit 0, M and
// values above M, and checks every byte against RefMark on each path.
TEST(KzDepthLut, MarkingMembersMatchReference)
{
    // Each colour exists with and without its flag. underC carries flag 7, so any nonzero flag is
    // treated as complementary.
    const SKzLutExpColor overN{10, 20, 30, 0}, overC{10, 20, 30, 1}, underN{40, 50, 60, 0}, underC{40, 50, 60, 7};
    struct Colours {
        const SKzLutExpColor *over, *under;
    } colours[] = {{&overN, &underN}, {&overC, &underC}, {&overN, nullptr}, {nullptr, &underC}, {nullptr, nullptr}};
    uint32_t seed = 900;
    for (uint32_t srcBits : {9u, 12u, 16u})
        for (const Colours& col : colours)
            for (int member = 0; member < 4; ++member) {
                // 0 overexp, 1 underexp, 2 both, 3 underexp depth entry
                const SKzLutExpColor* over = (member == 0 || member == 2) ? col.over : nullptr;
                const SKzLutExpColor* under = member != 0 ? col.under : nullptr;
                // For example, 12 bits give M = 4095, and 16 bits make M equal the container's
                // 0xFFFF.
                const uint16_t M = uint16_t(srcBits >= 16 ? 0xFFFF : (1u << srcBits) - 1);
                const auto& g = Geometries()[seed % Geometries().size()];
                // Random samples stay at or below M before the sprinkling.
                TestPicture src = RandomPicture(g.width, g.height, 3, 2, M, seed++);
                // Sprinkle 0, M and values above M.
                std::mt19937 rng(seed);
                for (uint32_t r = 0; r < g.height; ++r)
                    for (size_t i = 0; i < src.samplesPerRow(); ++i) {
                        // Each sample has a one-in-eight chance each of becoming 0, M or 0xFFFF;
                        // the rest keep their random value.
                        const uint32_t pick = rng() % 8;
                        if (pick == 0)
                            src.put(r, i, 0);
                        else if (pick == 1)
                            src.put(r, i, M);
                        else if (pick == 2)
                            src.put(r, i, 0xFFFF);
                    }
                // Exported members other than underexp index by the masked sample;
                // underexp's table covers the container unless its depth entry is used.
                const bool container = member == 1;
                // Table rows match the index range: 65536 for member 1, whose lookups span the
                // container, and M + 1 otherwise.
                const Rows<u8> t(container ? 65536 : size_t(M) + 1, 3, seed);
                const uint16_t mask = container ? 0xFFFF : M;
                // The destination is prefilled with random bytes, so unwritten samples show up as
                // mismatches.
                const TestPicture dst0 = RandomPicture(g.width, g.height, 3, 1, ~0ull, seed++);
                const uint32_t count = g.width * g.height + g.extra;
                SCOPED_TRACE("member " + std::to_string(member) + " bits " + std::to_string(srcBits));
                ForEachIsa([&] {
                    TestPicture dst = dst0;
                    int rc = 0;
                    switch (member) {
                    case 0:
                        rc = convertbitdepthvialuts_3x16_to_3x8_overexp(dst.data(), dst.rowBytes, src.data(), srcBits,
                                                                        src.rowBytes, t.ptr(), over, g.width, count);
                        break;
                    case 1:
                        // The srcBits slot gets 0 here.
                        rc = convertbitdepthvialuts_3x16_to_3x8_underexp(dst.data(), dst.rowBytes, src.data(), 0,
                                                                         src.rowBytes, t.ptr(), under, g.width, count);
                        // srcBits is not read: M for the reference is the container's.
                        break;
                    case 2:
                        rc = convertbitdepthvialuts_3x16_to_3x8_overexp_underexp(dst.data(), dst.rowBytes, src.data(),
                                                                                 srcBits, src.rowBytes, t.ptr(), over,
                                                                                 under, g.width, count);
                        break;
                    default:
                        // This entry takes srcBits as its trailing depth, while its srcBits slot
                        // gets 0 as for member 1.
                        rc = convertbitdepthvialuts_3x16_to_3x8_underexp_depth(dst.data(), dst.rowBytes, src.data(), 0,
                                                                               src.rowBytes, t.ptr(), under, g.width,
                                                                               count, srcBits);
                        break;
                    }
                    EXPECT_EQ(rc, 0);
                    ExpectSamples(dst0, dst, [&](size_t r, size_t i, uint64_t) {
                        // Gathers the whole pixel that holds sample i, because marking decides
                        // from all three components together.
                        uint16_t px[3];
                        for (int k = 0; k < 3; ++k)
                            px[k] = uint16_t(src.get(r, (i / 3) * 3 + k));
                        uint8_t out[3];
                        // Member 1 passes 0 bits, making the reference's M zero; with member 1 no
                        // over colour is set, so M is never compared.
                        RefMark(px, member == 1 ? 0 : srcBits, mask, t, over, under, out);
                        // Returns the component of the marked or looked-up pixel that sample i
                        // holds.
                        return uint64_t(out[i % 3]);
                    });
                });
            }
}

// Single-pixel checks of the combined marking member at 12 bits, with a table whose bytes can be
// worked out by hand.
TEST(KzDepthLut, MarkingEdgeCases)
{
    // Row v of the table holds (v / 16, v / 16 + 1, v / 16 + 2) as bytes.
    std::vector<u8> block(4096 * 3);
    // The member takes one pointer per table value, each aimed at three bytes in block.
    std::vector<const u8*> rows(4096);
    for (size_t v = 0; v < 4096; ++v) {
        for (size_t k = 0; k < 3; ++k)
            block[v * 3 + k] = u8(v / 16 + k);
        rows[v] = block.data() + v * 3;
    }
    // over and under carry no flag and paint their stored bytes; overC carries a flag and paints
    // complementary white.
    const SKzLutExpColor over{1, 2, 3, 0}, under{4, 5, 6, 0}, overC{1, 2, 3, 1};
    struct Case {
        const char* what;
        uint16_t px[3];
        const SKzLutExpColor *over, *under;
        uint8_t want[3];
    } cases[] = {
        {"component 1 at M is tested before component 0 at 0", {0, 4095, 7}, &over, &under, {1, 2, 3}},
        {"component 2 at 0", {4095, 5, 0}, &over, &under, {4, 5, 6}},
        {"no sample at 0 or M goes through the table", {4094, 5, 7}, &over, &under, {255, 1, 2}},
        {"complementary over-exposure, component 2", {5, 5, 4095}, &overC, &under, {255, 255, 0}},
        {"complementary over-exposure, component 0", {4095, 5, 5}, &overC, &under, {0, 255, 255}},
        {"above M is not marked", {4096 + 7, 16, 32}, &over, nullptr, {0, 2, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t out[3] = {9, 9, 9};
        // Destination row bytes 3 and source row bytes 6 hold exactly one pixel, at 12 bits with
        // width and count 1.
        EXPECT_EQ(convertbitdepthvialuts_3x16_to_3x8_overexp_underexp(out, 3, c.px, 12, 6, rows.data(), c.over,
                                                                      c.under, 1, 1),
                  0);
        EXPECT_EQ(out[0], c.want[0]);
        EXPECT_EQ(out[1], c.want[1]);
        EXPECT_EQ(out[2], c.want[2]);
    }
}

// At 12 bits the flat over-exposure member paints the stored colour bytes 7, 8 and 9, even though
// the colour's flag is set. It marks any component at M and also one above M, 0xFFFF.
TEST(KzDepthLut, FlatMarkingPaintsStoredBytesAtOrAboveM)
{
    const auto table = RandomFlat<u8>(4096, 5);
    const SKzLutExpColor flagged{7, 8, 9, 1};
    struct Case {
        uint16_t px[3];
        bool marked;
    } cases[] = {{{3, 4095, 3}, true}, {{0xFFFF, 0, 0}, true}, {{4094, 4094, 0}, false}, {{0, 1, 2}, false}};
    for (const Case& c : cases) {
        uint8_t out[3];
        EXPECT_EQ(convertbitdepthvialuts_3x16_to_3x8_lut1_overexp(out, 3, c.px, 12, 6, table.data(), &flagged, 1, 1),
                  0);
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(out[k], c.marked ? (k == 0 ? 7 : k == 1 ? 8 : 9) : table[c.px[k]]);
    }
    // A null colour hands the call to the plain flat member (masked by M).
    const uint16_t px[3] = {0xFFFF, 1, 4095};
    uint8_t out[3];
    EXPECT_EQ(convertbitdepthvialuts_3x16_to_3x8_lut1_overexp(out, 3, px, 12, 6, table.data(), nullptr, 1, 1), 0);
    // 0xFFFF masked by 4095 gives entry 4095.
    EXPECT_EQ(out[0], table[4095]);
    EXPECT_EQ(out[1], table[1]);
    EXPECT_EQ(out[2], table[4095]);
}

// Long runs of 16-bit samples through byte tables of 2^depth entries, the
// sizes that the register lookup takes (7 to 12 bits) and one each side of
// them: every value below 2^depth appears, scattered so that the samples of one
// step fall into different table blocks, and a third of the samples carry
// random bits above the depth (0xFFFF among them), which must be masked off.
// Gapless pictures run as one block across rows; padded ones row by row,
// with row lengths around the 256-sample step (the rest of a row goes through
// the plain loop). The table ends where its allocation ends, and is read once
// at a 64-byte aligned address and once one byte past one (a table that the
// kernel copies first).
TEST(KzDepthLut, LongRunsThroughByteTablesMatchReference)
{
    // width, height and extra make up the picture and count; comps chooses between the 1x16 member
    // and the any-count lut1 member; pad is the row gap.
    struct Shape {
        uint32_t width, height, extra, comps, pad;
    } shapes[] = {
        {4096 + 77, 2, 0, 1, 0},  // gapless: one run of 8346 samples
        {4096 + 77, 2, 5, 1, 3},  // padded rows, trailing partial row untouched
        {256, 3, 0, 1, 4},        // rows of exactly one step
        {257, 3, 0, 1, 1},
        {255, 17, 0, 1, 0},       // gapless, rows shorter than a step
        {85, 40, 0, 3, 2},        // 255 samples a row, three components
        {1, 600, 0, 1, 0},        // one-column gapless picture
    };
    uint32_t seed = 1200;
    // 6 and 13 sit one step outside the 7-to-12-bit range named above.
    for (uint32_t depth = 6; depth <= 13; ++depth) {
        const size_t entries = size_t(1) << depth;
        const auto values = RandomFlat<u8>(entries, seed++);
        // Every size here, 64 or more, is a multiple of 64, as aligned_alloc requires. The table's
        // last byte is the allocation's last byte, so any read past it falls outside the block.
        std::unique_ptr<u8, decltype(&std::free)> alignedTable(static_cast<u8*>(std::aligned_alloc(64, entries)),
                                                               &std::free);
        ASSERT_NE(alignedTable, nullptr);
        // One byte larger, so the copy at offset 1 starts one byte past an address from the
        // allocator.
        std::vector<u8> oddBlock(entries + 1);
        std::copy(values.begin(), values.end(), alignedTable.get());
        std::copy(values.begin(), values.end(), oddBlock.begin() + 1);
        const u8* tables[] = {alignedTable.get(), oddBlock.data() + 1};
        for (const u8* table : tables)
            for (const Shape& sh : shapes) {
                // The mask 0 leaves samples that the loop below overwrites anyway.
                TestPicture src = RandomPicture(sh.width, sh.height, sh.comps, 2, 0, seed++, sh.pad);
                std::mt19937 rng(seed);
                size_t g = 0;
                for (uint32_t r = 0; r < sh.height; ++r)
                    for (size_t i = 0; i < src.samplesPerRow(); ++i, ++g) {
                        // An odd multiplier permutes the values below 2^depth.
                        uint32_t v = uint32_t((g * 0x9E37u + 11) & (entries - 1));
                        // Roughly a third of the samples gain random bits above the depth, kept
                        // within 16 bits.
                        if (rng() % 3 == 0)
                            v |= (rng() << depth) & 0xFFFF;
                        // Every 97th sample, starting at index 5, is forced to all ones.
                        if (g % 97 == 5)
                            v = 0xFFFF;
                        src.put(r, i, v);
                    }
                const TestPicture dst0 = RandomPicture(sh.width, sh.height, sh.comps, 1, ~0ull, seed++, sh.pad);
                const uint32_t count = sh.width * sh.height + sh.extra;
                SCOPED_TRACE("depth " + std::to_string(depth) + " width " + std::to_string(sh.width) + " comps " +
                             std::to_string(sh.comps) + " pad " + std::to_string(sh.pad) +
                             (table == tables[0] ? " aligned table" : " unaligned table"));
                ForEachIsa([&] {
                    TestPicture dst = dst0;
                    const int rc =
                        sh.comps == 1
                            ? convertbitdepthvialuts_1x16_to_1x8_depth(dst.data(), dst.rowBytes, src.data(),
                                                                       src.rowBytes, table, sh.width, count, depth)
                            : convertbitdepthvialuts_Nx16_to_Nx8_lut1_depth(dst.data(), dst.rowBytes, src.data(),
                                                                            src.rowBytes, table, sh.comps, sh.width,
                                                                            count, depth);
                    EXPECT_EQ(rc, 0);
                    ExpectSamples(dst0, dst, [&](size_t r, size_t i, uint64_t) {
                        // The reference masks each sample to the depth before the lookup, so the
                        // bits added above the depth must not change the byte.
                        return uint64_t(values[src.get(r, i) & (entries - 1)]);
                    });
                });
            }
    }
}

// Runs each linear-function member on the current path only and checks every sample against an
// unsigned 64-bit reference.
TEST(KzDepthLinFunc, EveryMemberMatchesReference)
{
    uint32_t seed = 1300;
    for (int member = 0; member < 6; ++member)
        for (uint32_t comps : kzt::TestComponentCounts()) {
            // Members 0 to 2 write 16-bit samples and 3 to 5 write bytes. Within each group, the
            // fixed counts are 1 and 3, and 0 means any count.
            const bool to16 = member < 3;
            const uint32_t fixed = member % 3 == 0 ? 1 : member % 3 == 1 ? 3 : 0;
            if (fixed && comps != fixed)
                continue;
            for (uint32_t dstBits : {8u, 12u, 16u, 20u}) {
                // The byte members take no depth, so they run once, with 8.
                if (!to16 && dstBits != 8)
                    continue;
                const auto& g = Geometries()[seed % Geometries().size()];
                const TestPicture src = RandomPicture(g.width, g.height, comps, 4, ~0ull, seed++);
                const TestPicture dst0 = RandomPicture(g.width, g.height, comps, to16 ? 2 : 1, ~0ull, seed++);
                std::mt19937_64 rng(seed);
                // One record per component, chosen by i % comps in the reference.
                std::vector<SKzLinFunc> f(comps);
                for (auto& e : f)
                    e = SKzLinFunc{rng() % 70000, rng() % 3 ? rng() % 1000 : rng(), rng() % 5000 + 1, rng() % 100000};
                const uint32_t count = g.width * g.height + g.extra;
                SCOPED_TRACE("linfunc member " + std::to_string(member) + " comps " + std::to_string(comps));
                TestPicture dst = dst0;
                int rc = 0;
                switch (member) {
                case 0: rc = convertbitdepthvialinfunc_1x32_to_1x16(dst.data(), dst.rowBytes, dstBits, src.data(), src.rowBytes, f.data(), g.width, count); break;
                case 1: rc = convertbitdepthvialinfunc_3x32_to_3x16(dst.data(), dst.rowBytes, dstBits, src.data(), src.rowBytes, f.data(), g.width, count); break;
                case 2: rc = convertbitdepthvialinfunc_Mx32_to_Mx16(dst.data(), dst.rowBytes, dstBits, src.data(), src.rowBytes, f.data(), comps, g.width, count); break;
                case 3: rc = convertbitdepthvialinfunc_1x32_to_1x8(dst.data(), dst.rowBytes, src.data(), src.rowBytes, f.data(), g.width, count); break;
                case 4: rc = convertbitdepthvialinfunc_3x32_to_3x8(dst.data(), dst.rowBytes, src.data(), src.rowBytes, f.data(), g.width, count); break;
                default: rc = convertbitdepthvialinfunc_Mx32_to_Mx8(dst.data(), dst.rowBytes, src.data(), src.rowBytes, f.data(), comps, g.width, count); break;
                }
                EXPECT_EQ(rc, 0);
                const uint64_t M = dstBits >= 16 ? 65535 : (1u << dstBits) - 1;
                ExpectSamples(dst0, dst, [&](size_t r, size_t i, uint64_t) {
                    const SKzLinFunc& e = f[i % comps];
                    // Unsigned 64-bit arithmetic: a subtraction past zero wraps instead of going
                    // negative.
                    const uint64_t q = (src.get(r, i) * e.multiplier - e.offset) / e.divisor + e.addend;
                    if (!to16)
                        return q & 0xFF;
                    // The 16-bit result is cut to its low 16 bits and then clamped to the depth's
                    // maximum. For example, q = 70000 gives 4464, which 12 bits clamp to 4095.
                    return std::min<uint64_t>(q & 0xFFFF, M);
                });
            }
        }
}

// Hand-worked cases: 65535 / 16 = 4095, and 1048575 / 16 = 65535 clamps to 4095, while 1048576 /
// 16 = 65536 keeps its low 16 bits, 0, and 300 keeps its low byte, 44.
TEST(KzDepthLinFunc, EdgeCasesAndZeroDivisor)
{
    struct Case {
        uint32_t in, dstBits;
        SKzLinFunc f;
        uint32_t want;
    } cases[] = {
        {65535, 12, {1, 0, 16, 0}, 4095},
        {1048575, 12, {1, 0, 16, 0}, 4095},
        {1048576, 12, {1, 0, 16, 0}, 0},
        {300, 8, {1, 0, 1, 0}, 44},
    };
    for (const Case& c : cases) {
        // Only the 8-bit case uses the byte member; the others use the 16-bit member with their
        // dstBits.
        if (c.dstBits == 8) {
            uint8_t out = 0;
            EXPECT_EQ(convertbitdepthvialinfunc_1x32_to_1x8(&out, 1, &c.in, 4, &c.f, 1, 1), 0);
            EXPECT_EQ(out, c.want);
        } else {
            uint16_t out = 0;
            EXPECT_EQ(convertbitdepthvialinfunc_1x32_to_1x16(&out, 2, c.dstBits, &c.in, 4, &c.f, 1, 1), 0);
            EXPECT_EQ(out, c.want) << c.in;
        }
    }
    // A zero divisor in any record used is refused before anything is written.
    const uint32_t src[40] = {7, 7, 7, 7, 7};
    uint16_t out[40];
    std::fill(std::begin(out), std::end(out), 0xABCD);
    // Every record is an identity with divisor 1 except record 34.
    SKzLinFunc f[40];
    for (auto& e : f)
        e = SKzLinFunc{1, 0, 1, 0};
    f[34].divisor = 0;
    // 35 components put record 34 in use, so both members return -4. Row bytes 80 and 160 hold one
    // 40-sample row of each width.
    EXPECT_EQ(convertbitdepthvialinfunc_Mx32_to_Mx16(out, 80, 16, src, 160, f, 35, 1, 1), -4);
    EXPECT_EQ(convertbitdepthvialinfunc_Mx32_to_Mx8(out, 80, src, 160, f, 35, 1, 1), -4);
    for (uint16_t v : out)
        EXPECT_EQ(v, 0xABCD);
    // More than 32 components are served: record k for component k.
    EXPECT_EQ(convertbitdepthvialinfunc_Mx32_to_Mx16(out, 80, 16, src, 160, f, 34, 1, 1), 0);
    // With 34 components, record 34 is never read: component 0 maps 7 to 7, component 33 maps its
    // 0 to 0, and sample 34 keeps its fill.
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(out[33], 0);
    EXPECT_EQ(out[34], 0xABCD);
}

}  // namespace kernels_depth_test
#undef K1_L
#undef K1_LN
#undef K1_LB
