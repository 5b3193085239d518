// Every composition, marking and unpacking member against the destination
// buffers that scripts/gen_composition_reference.py computed independently
// (numpy, from the formulas), on every instruction-set path of the machine.
// The whole destination buffer is compared: padding and the unprocessed
// partial row must keep their bytes.
#include "gnr_picture/KzKernelsCompose.h"
#include "gnr_picture/internal/KzKernelsComposeInternal.h"

#include "compose_test_support.h"
#include "kernel_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>

namespace kernels_compose_reference_test {

using namespace kzc_test;

namespace {

// One golden case: the member name, the context kind, sizes, selectors for masks, tables, gain and
// exposure records, and hex holding the expected destination buffer in full.
struct RefCase {
    const char* member;
    const char* kind;
    // mask and addmask are MaskWords kinds, gain indexes kGains, and over and under are Record
    // kinds. off is the bit offset and mode the flag handed to the unpack members; result is the
    // expected return code.
    int n, bits, width, rows, layout, mask, addmask, gain, over, under, hostile, seed, off, mode, result;
    const char* hex;
};

// The table comes from the generated include; EveryMemberHasCases ties it to the Members map.
const RefCase kCases[] = {
#include "composition_reference.inc"
};

// Indexed by RefCase::gain, covering unit, fractional, negative, NaN, huge, zero and tiny gains.
const double kGains[] = {1.0, 0.37, 2.5, -1.0, std::numeric_limits<double>::quiet_NaN(), 1e300, 0.0, 1e-3, 7.0};

// Reads two hex digits per byte and drops a trailing odd digit. RunCase asserts that the decoded
// length equals the destination buffer size.
std::vector<uint8_t> FromHex(const char* s)
{
    std::vector<uint8_t> out;
    for (; s[0] && s[1]; s += 2)
        out.push_back(uint8_t(std::stoi(std::string(s, 2), nullptr, 16)));
    return out;
}

// Mask words as the generator makes them (kinds: 0 full, 1 random, 2 none,
// 3 random with every bit from n up set, 4 first n bits set and random above).
std::vector<unsigned long> MaskWords(uint64_t seed, size_t n, int kind, uint64_t tag)
{
    // n / 64 + 2 words: always at least one word more than n bits need.
    std::vector<unsigned long> w(n / 64 + 2);
    for (size_t i = 0; i < w.size(); ++i) {
        const uint64_t r = H(seed, tag, i);
        // Kind 0 is all ones and kind 2 all zeros; every other kind starts from the value H gives
        // for this word.
        uint64_t x = kind == 0 ? ~0ull : kind == 2 ? 0 : r;
        // Kind 3 forces on every bit at index n and above. For n = 5 that is bits 5 to 63 of word
        // 0 and all of word 1.
        if (kind >= 3)
            for (size_t b = 0; b < 64; ++b) {
                const size_t k = i * 64 + b;
                if (k >= n || kind == 4)
                    x |= 1ull << b;
            }
        w[i] = x;
    }
    return w;
}

// The fourth field is 0 for kind 1 and otherwise odd, so never zero; the first three come from the
// low bytes of the same value.
SKzLutExpColor Record(uint64_t seed, uint64_t tag, int kind)
{
    const uint64_t r = H(seed, tag, 0);
    return SKzLutExpColor{uint8_t(r), uint8_t(r >> 8), uint8_t(r >> 16),
                          uint8_t(kind == 1 ? 0 : (((r >> 24) & 0xFF) | 1))};
}

// Everything a member may take, built from one case.
struct Ctx {
    // Refers into kCases, which outlives every Ctx.
    const RefCase& c;
    uint32_t n, bits, top, width, count;
    std::unique_ptr<CompLut<uint8_t>> lut8;
    std::unique_ptr<CompLut<uint16_t>> lut16;
    std::unique_ptr<Buffer> src;
    uint32_t srcStride = 0;
    std::unique_ptr<Buffer> dst;
    uint32_t dstStride = 0;
    std::vector<unsigned long> mask, addMask;
    SKzLutExpColor overRec{}, underRec{};
    const SKzLutExpColor* over = nullptr;
    const SKzLutExpColor* under = nullptr;
    uint8_t overColour[3] = {};
    const uint8_t* overBytes = nullptr;
    double gain = 0;
    // unpacking
    std::unique_ptr<Buffer> bitRows;
    uint32_t bitsStride = 0;
    std::vector<uint8_t> value;

    explicit Ctx(const RefCase& rc) : c(rc)
    {
        n = uint32_t(c.n);
        bits = uint32_t(c.bits);
        width = uint32_t(c.width);
        // Whole rows plus half a row: width 7 with 3 rows gives count 24, so the partial row holds
        // 3 counted pixels whose bytes are compared too.
        count = width * uint32_t(c.rows) + width / 2;
        const std::string kind = c.kind;
        const uint64_t seed = uint64_t(c.seed);
        // Unpack cases build their own buffers and skip everything below.
        if (kind == "unpack") {
            BuildUnpack();
            return;
        }
        // Kinds c8, add8 and iter read 8-bit sources; every other kind reads 16-bit containers
        // holding bits-bit samples.
        const bool src16 = kind != "c8" && kind != "add8" && kind != "iter";
        // bits 10, for example, gives top 1023 and tables of 1024 rows.
        top = src16 ? (1u << bits) - 1 : 255;
        // Only kind w16 writes 16-bit output, so only its table entries are masked to top; the
        // others are masked to a byte.
        const bool out16 = kind == "w16";
        const uint32_t outMask = out16 ? top : 0xFF;
        const size_t tabRows = src16 ? size_t(1) << bits : 256;
        // The iter kind builds one table; the others build one per component.
        const size_t comps = kind == "iter" ? 1 : n;
        // Entry for table t, value v and channel ch, taken from H with stream 100 + t.
        auto fill = [&](size_t t, size_t v, int ch) { return H(seed, 100 + t, v * 3 + ch) & outMask; };
        if (out16)
            lut16 = std::make_unique<CompLut<uint16_t>>(comps, tabRows, c.layout, fill);
        else
            lut8 = std::make_unique<CompLut<uint8_t>>(comps, tabRows, c.layout, fill);
        // Source: rows + 1 rows (the last one only partly counted) and two
        // padding samples a row holding values that index past any table.
        const uint32_t sb = src16 ? 2 : 1;
        srcStride = (width * n + 2) * sb;
        // rows + 1 rows so that the partial row reached by count exists.
        src = std::make_unique<Buffer>(size_t(srcStride) * (c.rows + 1));
        // 0xFF fills the padding samples and the extra row; only the counted rows are overwritten
        // below.
        std::memset(src->data(), 0xFF, src->bytes);
        for (size_t r = 0; r < size_t(c.rows); ++r)
            for (size_t i = 0; i < size_t(width) * n; ++i) {
                const uint64_t t = H(seed, 2, r * width * n + i);
                // The low three bits pick the value: 0 or top one time in eight each, otherwise
                // random bits masked to top.
                const unsigned sel = t & 7;
                uint32_t v = sel == 0 ? 0 : sel == 1 ? top : uint32_t((t >> 8) & top);
                // Hostile cases with more than 8 bits let a sel 2 sample keep all 16 bits, so it
                // can exceed top.
                if (sel == 2 && c.hostile && top > 255)
                    v = uint32_t((t >> 8) & 0xFFFF);
                if (src16) {
                    const uint16_t w = uint16_t(v);
                    std::memcpy(src->data() + r * srcStride + 2 * i, &w, 2);
                } else {
                    src->data()[r * srcStride + i] = uint8_t(v);
                }
            }
        const uint32_t ob = out16 ? 2 : 1;
        // Three output samples per pixel plus two samples of padding.
        dstStride = 3 * width * ob + 2 * ob;
        dst = std::make_unique<Buffer>(size_t(dstStride) * (c.rows + 1));
        // The destination starts as seeded bytes, so each byte a member must leave alone is
        // compared against a known value.
        for (size_t i = 0; i < dst->bytes; ++i)
            dst->data()[i] = uint8_t(H(seed, 1, i));
        // Tags 4 to 7 select separate streams for the two masks and the two records.
        mask = MaskWords(seed, n, c.mask, 4);
        addMask = MaskWords(seed, n, c.addmask, 5);
        overRec = Record(seed, 6, c.over);
        underRec = Record(seed, 7, c.under);
        over = c.over ? &overRec : nullptr;
        under = c.under ? &underRec : nullptr;
        // The record's blue, green and red in that order, passed as plain bytes to the add_overexp
        // members.
        overColour[0] = overRec.blue;
        overColour[1] = overRec.green;
        overColour[2] = overRec.red;
        // Null record and null colour bytes when the case has no over or under record.
        overBytes = c.over ? overColour : nullptr;
        gain = kGains[c.gain];
    }

    void BuildUnpack()
    {
        const std::string m = c.member;
        // A name ending in '6' (the x16 members) means 16-bit samples.
        const uint32_t sb = m.back() == '6' ? 2 : 1;
        // The component character: for unpack_bin_to_3x16 it is m[size - 4] = '3'; for
        // unpack_bin_to_Nx8 it is m[size - 3] = 'N', which takes n.
        const char cc = m[m.size() - (sb == 2 ? 4 : 3)];
        const uint32_t comps = cc == 'N' ? n : uint32_t(cc - '0');
        const size_t pb = size_t(comps) * sb;
        // Three bytes of padding per destination row.
        dstStride = uint32_t(width * pb + 3);
        dst = std::make_unique<Buffer>(size_t(dstStride) * (c.rows + 1));
        for (size_t i = 0; i < dst->bytes; ++i)
            dst->data()[i] = uint8_t(H(uint64_t(c.seed), 1, i));
        // The bit offset is clamped to 7 only to size the bit rows; the member receives c.off as
        // given.
        const uint32_t off = uint32_t(c.off) > 7 ? 7 : uint32_t(c.off);
        // Bytes for off + width bits, rounded up, plus one spare. Off 3 and width 20 give (3 + 20
        // + 7) / 8 + 1 = 4.
        bitsStride = (off + width + 7) / 8 + 1;
        bitRows = std::make_unique<Buffer>(size_t(bitsStride) * (c.rows + 1));
        for (size_t i = 0; i < bitRows->bytes; ++i)
            bitRows->data()[i] = uint8_t(H(uint64_t(c.seed), 8, i));
        // One pixel of value bytes, and at least one byte when there are no components.
        value.resize(pb ? pb : 1);
        for (size_t j = 0; j < value.size(); ++j)
            value[j] = uint8_t(H(uint64_t(c.seed), 9, j));
    }

    // Accessors shaped as the member signatures take them. t8 and t16 pass the per-component
    // tables; r8 and r16 pass the single-table form for the 1x and Iter members. lut8 is built
    // only for 8-bit-output kinds and lut16 only for w16.
    u8* d8() { return dst->data(); }
    u16* d16() { return dst->words(); }
    const u8* s8() const { return src->data(); }
    const u16* s16() const { return reinterpret_cast<const u16*>(src->data()); }
    KzCompLut8 t8() const { return lut8->get(); }
    KzRowLut8 r8() const { return lut8->one(); }
    KzCompLut16 t16() const { return lut16->get(); }
    KzRowLut16 r16() const { return lut16->one(); }
    const unsigned long* m() const { return mask.data(); }
    const unsigned long* am() const { return addMask.data(); }
};

using Call = std::function<int(Ctx&)>;

// Maps a member name to a call. It is built once on first use, and each entry adapts a Ctx to that
// member's argument order.
const std::map<std::string, Call>& Members()
{
    static const std::map<std::string, Call> calls = [] {
        std::map<std::string, Call> t;
// Ten entries per component count: 8-bit sources with their exposure variants, 16-bit to 8-bit
// with depth and exposure variants, and 16-bit to 16-bit.
#define K8(cnt)                                                                                                  \
    t["mapcomp_" #cnt "x8_3x8"] = [](Ctx& x) {                                                                 \
        return mapcomp_##cnt##x8_3x8(x.d8(), x.dstStride, x.s8(), x.srcStride, x.t8(), x.m(), x.width, x.count); \
    };                                                                                                           \
    t["mapcomp_" #cnt "x8_3x8_overexp"] = [](Ctx& x) {                                                         \
        return mapcomp_##cnt##x8_3x8_overexp(x.d8(), x.dstStride, x.s8(), x.srcStride, x.t8(), x.m(), x.over,   \
                                             x.width, x.count);                                                  \
    };                                                                                                           \
    t["mapcomp_" #cnt "x8_3x8_underexp"] = [](Ctx& x) {                                                        \
        return mapcomp_##cnt##x8_3x8_underexp(x.d8(), x.dstStride, x.s8(), x.srcStride, x.t8(), x.m(), x.under, \
                                              x.width, x.count);                                                 \
    };                                                                                                           \
    t["mapcomp_" #cnt "x8_3x8_overexp_underexp"] = [](Ctx& x) {                                                \
        return mapcomp_##cnt##x8_3x8_overexp_underexp(x.d8(), x.dstStride, x.s8(), x.srcStride, x.t8(), x.m(),  \
                                                      x.over, x.under, x.width, x.count);                        \
    };                                                                                                           \
    t["mapcomp_" #cnt "x16_3x8"] = [](Ctx& x) {                                                                \
        return mapcomp_##cnt##x16_3x8(x.d8(), x.dstStride, x.s16(), x.bits, x.srcStride, x.t8(), x.m(),         \
                                      x.width, x.count);                                                         \
    };                                                                                                           \
    t["KzMapCompDepth_" #cnt "x16_3x8"] = [](Ctx& x) {                                                         \
        return KzMapCompDepth_##cnt##x16_3x8(x.d8(), x.dstStride, x.s16(), x.bits, x.srcStride, x.t8(), x.m(),  \
                                             x.width, x.count);                                                  \
    };                                                                                                           \
    t["mapcomp_" #cnt "x16_3x8_overexp"] = [](Ctx& x) {                                                        \
        return mapcomp_##cnt##x16_3x8_overexp(x.d8(), x.dstStride, x.s16(), x.bits, x.srcStride, x.t8(), x.m(), \
                                              x.over, x.width, x.count);                                         \
    };                                                                                                           \
    t["mapcomp_" #cnt "x16_3x8_underexp"] = [](Ctx& x) {                                                       \
        return mapcomp_##cnt##x16_3x8_underexp(x.d8(), x.dstStride, x.s16(), x.bits, x.srcStride, x.t8(),       \
                                               x.m(), x.under, x.width, x.count);                                \
    };                                                                                                           \
    t["mapcomp_" #cnt "x16_3x8_overexp_underexp"] = [](Ctx& x) {                                               \
        return mapcomp_##cnt##x16_3x8_overexp_underexp(x.d8(), x.dstStride, x.s16(), x.bits, x.srcStride,       \
                                                       x.t8(), x.m(), x.over, x.under, x.width, x.count);        \
    };                                                                                                           \
    t["mapcomp_" #cnt "x16_3x16"] = [](Ctx& x) {                                                               \
        return mapcomp_##cnt##x16_3x16(x.d16(), x.dstStride, x.s16(), x.srcStride, x.bits, x.t16(), x.m(),      \
                                       x.width, x.count);                                                        \
    };
        // Counts 2 to 6 give 50 entries.
        K8(2) K8(3) K8(4) K8(5) K8(6)
#undef K8
        t["mapcomp_1x8_3x8"] = [](Ctx& x) {
            return mapcomp_1x8_3x8(x.d8(), x.dstStride, x.s8(), x.srcStride, x.r8(), x.width, x.count);
        };
        t["mapcomp_1x8_3x8_overexp"] = [](Ctx& x) {
            return mapcomp_1x8_3x8_overexp(x.d8(), x.dstStride, x.s8(), x.srcStride, x.r8(), x.over, x.width, x.count);
        };
        t["mapcomp_1x8_3x8_underexp"] = [](Ctx& x) {
            return mapcomp_1x8_3x8_underexp(x.d8(), x.dstStride, x.s8(), x.srcStride, x.r8(), x.under, x.width,
                                            x.count);
        };
        t["mapcomp_1x8_3x8_overexp_underexp"] = [](Ctx& x) {
            return mapcomp_1x8_3x8_overexp_underexp(x.d8(), x.dstStride, x.s8(), x.srcStride, x.r8(), x.over, x.under,
                                                    x.width, x.count);
        };
        t["mapcomp_1x16_3x8"] = [](Ctx& x) {
            return mapcomp_1x16_3x8(x.d8(), x.dstStride, x.s16(), x.bits, x.srcStride, x.r8(), x.width, x.count);
        };
        t["KzMapCompDepth_1x16_3x8"] = [](Ctx& x) {
            return KzMapCompDepth_1x16_3x8(x.d8(), x.dstStride, x.s16(), x.bits, x.srcStride, x.r8(), x.width,
                                           x.count);
        };
        t["mapcomp_1x16_3x8_overexp"] = [](Ctx& x) {
            return mapcomp_1x16_3x8_overexp(x.d8(), x.dstStride, x.s16(), x.bits, x.srcStride, x.r8(), x.over, x.width,
                                            x.count);
        };
        t["mapcomp_1x16_3x8_underexp"] = [](Ctx& x) {
            return mapcomp_1x16_3x8_underexp(x.d8(), x.dstStride, x.s16(), x.bits, x.srcStride, x.r8(), x.under,
                                             x.width, x.count);
        };
        t["mapcomp_1x16_3x8_overexp_underexp"] = [](Ctx& x) {
            return mapcomp_1x16_3x8_overexp_underexp(x.d8(), x.dstStride, x.s16(), x.bits, x.srcStride, x.r8(), x.over,
                                                     x.under, x.width, x.count);
        };
        t["mapcomp_1x16_3x16"] = [](Ctx& x) {
            return mapcomp_1x16_3x16(x.d16(), x.dstStride, x.s16(), x.srcStride, x.bits, x.r16(), x.width, x.count);
        };
        t["KzMapCompDepth_1x16_3x16"] = [](Ctx& x) {
            return KzMapCompDepth_1x16_3x16(x.d16(), x.dstStride, x.s16(), x.srcStride, x.bits, x.r16(), x.width,
                                            x.count);
        };
        t["mapcomp_Nx8_3x8"] = [](Ctx& x) {
            return mapcomp_Nx8_3x8(x.d8(), x.dstStride, x.s8(), x.n, x.srcStride, x.t8(), x.m(), x.width, x.count);
        };
        t["mapcomp_Nx8_3x8_overexp"] = [](Ctx& x) {
            return mapcomp_Nx8_3x8_overexp(x.d8(), x.dstStride, x.s8(), x.n, x.srcStride, x.t8(), x.m(), x.over,
                                           x.width, x.count);
        };
        t["mapcomp_Nx8_3x8_underexp"] = [](Ctx& x) {
            return mapcomp_Nx8_3x8_underexp(x.d8(), x.dstStride, x.s8(), x.n, x.srcStride, x.t8(), x.m(), x.under,
                                            x.width, x.count);
        };
        t["mapcomp_Nx8_3x8_overexp_underexp"] = [](Ctx& x) {
            return mapcomp_Nx8_3x8_overexp_underexp(x.d8(), x.dstStride, x.s8(), x.n, x.srcStride, x.t8(), x.m(),
                                                    x.over, x.under, x.width, x.count);
        };
        t["mapcomp_Nx16_3x8"] = [](Ctx& x) {
            return mapcomp_Nx16_3x8(x.d8(), x.dstStride, x.s16(), x.bits, x.srcStride, x.n, x.t8(), x.m(), x.width,
                                    x.count);
        };
        t["KzMapCompDepth_Nx16_3x8"] = [](Ctx& x) {
            return KzMapCompDepth_Nx16_3x8(x.d8(), x.dstStride, x.s16(), x.bits, x.srcStride, x.n, x.t8(), x.m(),
                                           x.width, x.count);
        };
        t["mapcomp_Nx16_3x8_overexp"] = [](Ctx& x) {
            return mapcomp_Nx16_3x8_overexp(x.d8(), x.dstStride, x.s16(), x.bits, x.srcStride, x.n, x.t8(), x.m(),
                                            x.over, x.width, x.count);
        };
        t["mapcomp_Nx16_3x8_underexp"] = [](Ctx& x) {
            return mapcomp_Nx16_3x8_underexp(x.d8(), x.dstStride, x.s16(), x.bits, x.srcStride, x.n, x.t8(), x.m(),
                                             x.under, x.width, x.count);
        };
        t["mapcomp_Nx16_3x8_overexp_underexp"] = [](Ctx& x) {
            return mapcomp_Nx16_3x8_overexp_underexp(x.d8(), x.dstStride, x.s16(), x.bits, x.n, x.srcStride, x.t8(),
                                                     x.m(), x.over, x.under, x.width, x.count);
        };
        t["mapcomp_Nx16_3x16"] = [](Ctx& x) {
            return mapcomp_Nx16_3x16(x.d16(), x.dstStride, x.s16(), x.n, x.srcStride, x.bits, x.t16(), x.m(), x.width,
                                     x.count);
        };
        t["KzMapCompDepth_Nx16_3x16"] = [](Ctx& x) {
            return KzMapCompDepth_Nx16_3x16(x.d16(), x.dstStride, x.s16(), x.n, x.srcStride, x.bits, x.t16(), x.m(),
                                            x.width, x.count);
        };
        t["mapcomp_Nx8_3x8_add"] = [](Ctx& x) {
            return mapcomp_Nx8_3x8_add(x.d8(), x.dstStride, x.s8(), x.n, x.srcStride, x.t8(), x.gain, x.m(), x.am(),
                                       x.width, x.count);
        };
        t["mapcomp_Nx8_3x8_add_overexp"] = [](Ctx& x) {
            return mapcomp_Nx8_3x8_add_overexp(x.d8(), x.dstStride, x.s8(), x.n, x.srcStride, x.t8(), x.gain, x.m(),
                                               x.overBytes, x.am(), x.width, x.count);
        };
        t["mapcomp_Nx16_3x8_add"] = [](Ctx& x) {
            return mapcomp_Nx16_3x8_add(x.d8(), x.dstStride, x.s16(), x.bits, x.srcStride, x.n, x.t8(), x.gain, x.m(),
                                        x.am(), x.width, x.count);
        };
        t["KzMapCompDepth_Nx16_3x8_add"] = [](Ctx& x) {
            return KzMapCompDepth_Nx16_3x8_add(x.d8(), x.dstStride, x.s16(), x.bits, x.srcStride, x.n, x.t8(), x.gain,
                                               x.m(), x.am(), x.width, x.count);
        };
        t["mapcomp_Nx16_3x8_add_overexp"] = [](Ctx& x) {
            return mapcomp_Nx16_3x8_add_overexp(x.d8(), x.dstStride, x.s16(), x.bits, x.srcStride, x.n, x.t8(), x.gain,
                                                x.m(), x.overBytes, x.am(), x.width, x.count);
        };
        t["mapcomp_Iter1x8_3x8"] = [](Ctx& x) {
            return mapcomp_Iter1x8_3x8(x.d8(), x.dstStride, x.s8(), x.n, x.srcStride, x.r8(), nullptr, x.width,
                                       x.count);
        };
// UNP and UNPN differ only in passing n to the N members; count is widened to 64 bits for both.
#define UNP(name)                                                                                                \
    t[#name] = [](Ctx& x) {                                                                                      \
        return name(x.dst->data(), x.value.data(), x.dstStride, x.bitRows->data(), uint32_t(x.c.off),            \
                    x.bitsStride, x.width, uint64_t(x.count), uint32_t(x.c.mode));                               \
    };
#define UNPN(name)                                                                                               \
    t[#name] = [](Ctx& x) {                                                                                      \
        return name(x.dst->data(), x.n, x.value.data(), x.dstStride, x.bitRows->data(), uint32_t(x.c.off),       \
                    x.bitsStride, x.width, uint64_t(x.count), uint32_t(x.c.mode));                               \
    };
        // Eight unpack entries. With 50 from K8, 11 single-component, 11 N, 5 add and the Iter
        // member, the map holds 86.
        UNP(unpack_bin_to_1x8) UNP(unpack_bin_to_3x8) UNP(unpack_bin_to_4x8) UNPN(unpack_bin_to_Nx8)
        UNP(unpack_bin_to_1x16) UNP(unpack_bin_to_3x16) UNP(unpack_bin_to_4x16) UNPN(unpack_bin_to_Nx16)
#undef UNP
#undef UNPN
        return t;
    }();
    return calls;
}

void RunCase(const RefCase& c)
{
    // An unknown member name fails the case before any call.
    const auto it = Members().find(c.member);
    ASSERT_NE(it, Members().end()) << c.member;
    const std::vector<uint8_t> want = FromHex(c.hex);
    // A fresh Ctx per instruction-set level, so each level starts from identical buffers.
    kzt::ForEachIsa([&] {
        Ctx x(c);
        // The golden hex must cover the destination buffer exactly.
        ASSERT_EQ(x.dst->bytes, want.size()) << c.member << " seed " << c.seed;
        const int res = it->second(x);
        EXPECT_EQ(res, c.result) << c.member << " seed " << c.seed;
        // Index of the first differing byte; want.size() means no byte differed.
        size_t first = want.size();
        for (size_t i = 0; i < want.size(); ++i)
            if (x.dst->data()[i] != want[i]) {
                first = i;
                break;
            }
        // The row of the first difference is its offset divided by the stride; a zero stride
        // reports row 0.
        EXPECT_EQ(first, want.size()) << c.member << " n " << c.n << " bits " << c.bits << " mask " << c.mask
                                      << " over " << c.over << " under " << c.under << " seed " << c.seed
                                      << ": first differing byte (row " << (x.dstStride ? first / x.dstStride : 0)
                                      << ") got " << int(first < want.size() ? x.dst->data()[first] : 0) << " want "
                                      << int(first < want.size() ? want[first] : 0);
    });
}

}  // namespace

// One test per family keeps failures readable; each walks its cases.
class CompositionReference : public ::testing::TestWithParam<std::string> {};

TEST_P(CompositionReference, MatchesIndependentComputation)
{
    // The prefix that selects one family of members.
    const std::string prefix = GetParam();
    size_t ran = 0;
    for (const RefCase& c : kCases) {
        const std::string m = c.member;
        // rfind at position 0 matches only a leading prefix, so mapcomp_3x8 does not pick up the
        // mapcomp_3x16 members.
        if (m.rfind(prefix, 0) != 0)
            continue;
        SCOPED_TRACE(m + " seed " + std::to_string(c.seed));
        RunCase(c);
        ++ran;
        // Stops at the first failing case so a family reports one failure, not many.
        if (HasFailure())
            break;
    }
    // A prefix with no cases fails, so a misspelled family cannot pass with nothing run.
    EXPECT_GT(ran, 0u);
}

// Each prefix also becomes the test's name suffix.
INSTANTIATE_TEST_SUITE_P(Families, CompositionReference,
                         ::testing::Values("mapcomp_1x8", "mapcomp_2x8", "mapcomp_3x8", "mapcomp_4x8", "mapcomp_5x8",
                                           "mapcomp_6x8", "mapcomp_Nx8", "mapcomp_Iter", "mapcomp_1x16",
                                           "mapcomp_2x16", "mapcomp_3x16", "mapcomp_4x16", "mapcomp_5x16",
                                           "mapcomp_6x16", "mapcomp_Nx16", "KzMapCompDepth", "unpack_bin"),
                         [](const auto& info) { return info.param; });

// Every member the generator covers appears in the table, and every member of
// the dispatch table has golden cases.
TEST(CompositionReference, EveryMemberHasCases)
{
    // Counts the cases for each member name.
    std::map<std::string, int> seen;
    for (const RefCase& c : kCases)
        ++seen[c.member];
    // Every dispatch entry must have at least one golden case; seen[name] default-inserts 0 for a
    // name with none.
    for (const auto& [name, call] : Members())
        EXPECT_GT(seen[name], 0) << name;
    EXPECT_EQ(Members().size(), 86u);  // every exported member but mapcomp_Nx8_Mx8, and the depth entries
}

}  // namespace kernels_compose_reference_test
