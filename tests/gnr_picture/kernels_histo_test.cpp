// Histograms and their repair against a plain counting reference: every
// counting member, component counts 1, 3, 4, 5, steps, masks, intensities,
// both counter widths (counters start non-zero so that growth and wrapping
// are checked), every instruction-set path; counter arrays of exactly their
// stated size.
#include "gnr_picture/KzKernelsC.h"
#include "kernels_k1_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace kernels_histo_test {

using kzt::ForEachIsa;
using kzt::RandomPicture;
using kzt::TestPicture;

namespace {

// One counter array of n counters of width cw (4 or 8), exactly sized.
struct Counters {
    // Counter width in bytes: get and set take the 4-byte path only when cw is 4 and treat any
    // other width as 8 bytes.
    uint32_t cw;
    std::vector<uint8_t> bytes;
    // Seeds each counter so growth and wrapping are both checked: about one in three draws lands
    // within 2 of the all-ones value, the rest lie in 0..99. For 4-byte counters, set keeps the
    // low 32 bits, so the near-top values stay within 2 of 0xFFFFFFFF.
    Counters(size_t n, uint32_t width, uint32_t seed) : cw(width), bytes(n * width)
    {
        std::mt19937_64 rng(seed);
        for (size_t i = 0; i < n; ++i)
            set(i, rng() % 3 == 0 ? ~uint64_t(0) - rng() % 3 : rng() % 100);
    }
    // Counter count, derived from the byte length, so it always agrees with the array the kernels
    // receive.
    size_t size() const { return bytes.size() / cw; }
    // Copies through memcpy so counters are read in host byte order from a plain byte vector, with
    // no alignment or aliasing demands on it.
    uint64_t get(size_t i) const
    {
        if (cw == 4) {
            uint32_t v;
            std::memcpy(&v, &bytes[i * 4], 4);
            return v;
        }
        uint64_t v;
        std::memcpy(&v, &bytes[i * 8], 8);
        return v;
    }
    void set(size_t i, uint64_t v)
    {
        if (cw == 4) {
            // Truncation keeps the low 32 bits, so a 4-byte counter wraps at 2^32 just as a
            // kernel's would; 0xFFFFFFFF + 1 is stored as 0.
            const uint32_t w = uint32_t(v);
            std::memcpy(&bytes[i * 4], &w, 4);
        } else {
            std::memcpy(&bytes[i * 8], &v, 8);
        }
    }
    // One more count at the counter's own width: a 64-bit ~0 wraps to 0 through unsigned
    // arithmetic, a 32-bit one through the truncation in set.
    void add(size_t i) { set(i, get(i) + 1); }
    void* data() { return bytes.data(); }
};

// Selects both the argument list Call passes and the reference rule. Div keeps only the top
// histBits of the depth. Int, and the Bin families with more than one component, also fill an
// intensity array. The Bin families skip pixels whose u8 or u16 mask entry is zero.
enum class Fam { Plain, Int, Div, Bin, Bin16 };

// Describes one counting kernel: its exported name, its family, its bytes per sample, and its
// fixed component count, or 0 for the N members that take nComp.
struct Member {
    const char* name;
    Fam fam;
    uint32_t srcBytes;  // 1, 2, 4
    uint32_t comps;     // 0: any
};

// Holds every argument any counting kernel takes. Call passes each member only the fields its
// signature lists. set and inten are left null until the caller points them at the arrays under
// test.
struct Args {
    void** set;
    void* inten;
    uint32_t cw;
    const void* src;
    uint32_t nComp, rowBytes;
    const void* mask;
    uint32_t maskRowBytes, ps, rs, bits, histBits, width, count;
};

// Dispatches by exact name and returns the kernel's own code. One-component members get the single
// array set[0], not the whole set. An unknown name records a failure and returns -100, which
// matches none of the codes the tests expect.
int Call(const Member& m, const Args& a)
{
    const std::string n = m.name;
// Stringises the kernel name for the comparison, so each entry both names and calls the same
// symbol.
#define K1_IF(name, ...)                                                                                     \
    if (n == #name)                                                                                          \
        return name(__VA_ARGS__);
    K1_IF(gethistogram_1x8, a.set[0], a.cw, a.src, a.rowBytes, a.ps, a.rs, a.width, a.count)
    K1_IF(gethistogram_3x8, a.set, a.cw, a.src, a.rowBytes, a.ps, a.rs, a.width, a.count)
    K1_IF(gethistogram_4x8, a.set, a.cw, a.src, a.rowBytes, a.ps, a.rs, a.width, a.count)
    K1_IF(gethistogram_Nx8, a.set, a.cw, a.src, a.nComp, a.rowBytes, a.ps, a.rs, a.width, a.count)
    K1_IF(gethistogram_1x16, a.set[0], a.cw, a.src, a.rowBytes, a.ps, a.rs, a.bits, a.width, a.count)
    K1_IF(gethistogram_3x16, a.set, a.cw, a.src, a.rowBytes, a.ps, a.rs, a.bits, a.width, a.count)
    K1_IF(gethistogram_4x16, a.set, a.cw, a.src, a.rowBytes, a.ps, a.rs, a.bits, a.width, a.count)
    K1_IF(gethistogram_Nx16, a.set, a.cw, a.src, a.nComp, a.rowBytes, a.ps, a.rs, a.bits, a.width, a.count)
    K1_IF(gethistogramint_3x8, a.set, a.inten, a.cw, a.src, a.rowBytes, a.ps, a.rs, a.width, a.count)
    K1_IF(gethistogramint_4x8, a.set, a.inten, a.cw, a.src, a.rowBytes, a.ps, a.rs, a.width, a.count)
    K1_IF(gethistogramint_Nx8, a.set, a.inten, a.cw, a.src, a.nComp, a.rowBytes, a.ps, a.rs, a.width, a.count)
    K1_IF(gethistogramint_3x16, a.set, a.inten, a.cw, a.src, a.rowBytes, a.ps, a.rs, a.bits, a.width, a.count)
    K1_IF(gethistogramint_4x16, a.set, a.inten, a.cw, a.src, a.rowBytes, a.ps, a.rs, a.bits, a.width, a.count)
    K1_IF(gethistogramint_Nx16, a.set, a.inten, a.cw, a.src, a.nComp, a.rowBytes, a.ps, a.rs, a.bits, a.width, a.count)
    K1_IF(gethistogramdiv_1x16, a.set[0], a.cw, a.histBits, a.src, a.rowBytes, a.ps, a.rs, a.bits, a.width, a.count)
    K1_IF(gethistogramdiv_3x16, a.set, a.cw, a.histBits, a.src, a.rowBytes, a.ps, a.rs, a.bits, a.width, a.count)
    K1_IF(gethistogramdiv_Nx16, a.set, a.cw, a.histBits, a.src, a.nComp, a.rowBytes, a.ps, a.rs, a.bits, a.width, a.count)
    K1_IF(gethistogramdiv_1x32, a.set[0], a.cw, a.histBits, a.src, a.rowBytes, a.ps, a.rs, a.bits, a.width, a.count)
    K1_IF(gethistogramdiv_3x32, a.set, a.cw, a.histBits, a.src, a.rowBytes, a.ps, a.rs, a.bits, a.width, a.count)
    K1_IF(gethistogramdiv_Nx32, a.set, a.cw, a.histBits, a.src, a.nComp, a.rowBytes, a.ps, a.rs, a.bits, a.width, a.count)
#define K1_BIN(bin, TM)                                                                                      \
    K1_IF(bin##_1x8, a.set[0], a.cw, a.src, a.rowBytes, (const TM*)a.mask, a.maskRowBytes, a.ps, a.rs, a.width, a.count) \
    K1_IF(bin##_3x8, a.set, a.inten, a.cw, a.src, a.rowBytes, (const TM*)a.mask, a.maskRowBytes, a.ps, a.rs, a.width, a.count) \
    K1_IF(bin##_4x8, a.set, a.inten, a.cw, a.src, a.rowBytes, (const TM*)a.mask, a.maskRowBytes, a.ps, a.rs, a.width, a.count) \
    K1_IF(bin##_Nx8, a.set, a.inten, a.cw, a.src, a.nComp, a.rowBytes, (const TM*)a.mask, a.maskRowBytes, a.ps, a.rs, a.width, a.count) \
    K1_IF(bin##_1x16, a.set[0], a.cw, a.src, a.rowBytes, (const TM*)a.mask, a.maskRowBytes, a.ps, a.rs, a.bits, a.width, a.count) \
    K1_IF(bin##_3x16, a.set, a.inten, a.cw, a.src, a.rowBytes, (const TM*)a.mask, a.maskRowBytes, a.ps, a.rs, a.bits, a.width, a.count) \
    K1_IF(bin##_4x16, a.set, a.inten, a.cw, a.src, a.rowBytes, (const TM*)a.mask, a.maskRowBytes, a.ps, a.rs, a.bits, a.width, a.count) \
    K1_IF(bin##_Nx16, a.set, a.inten, a.cw, a.src, a.nComp, a.rowBytes, (const TM*)a.mask, a.maskRowBytes, a.ps, a.rs, a.bits, a.width, a.count)
    K1_BIN(gethistogrambin, u8)
    K1_BIN(gethistogrambin16, u16)
#undef K1_BIN
#undef K1_IF
    ADD_FAILURE() << "unknown member " << n;
    // Reached only when no name matched.
    return -100;
}

// Lists every counting member with the properties the reference and the rule test need. The Bin
// names are appended from a generated table.
std::vector<Member> Members()
{
    std::vector<Member> out = {
        {"gethistogram_1x8", Fam::Plain, 1, 1},     {"gethistogram_3x8", Fam::Plain, 1, 3},
        {"gethistogram_4x8", Fam::Plain, 1, 4},     {"gethistogram_Nx8", Fam::Plain, 1, 0},
        {"gethistogram_1x16", Fam::Plain, 2, 1},    {"gethistogram_3x16", Fam::Plain, 2, 3},
        {"gethistogram_4x16", Fam::Plain, 2, 4},    {"gethistogram_Nx16", Fam::Plain, 2, 0},
        {"gethistogramint_3x8", Fam::Int, 1, 3},    {"gethistogramint_4x8", Fam::Int, 1, 4},
        {"gethistogramint_Nx8", Fam::Int, 1, 0},    {"gethistogramint_3x16", Fam::Int, 2, 3},
        {"gethistogramint_4x16", Fam::Int, 2, 4},   {"gethistogramint_Nx16", Fam::Int, 2, 0},
        {"gethistogramdiv_1x16", Fam::Div, 2, 1},   {"gethistogramdiv_3x16", Fam::Div, 2, 3},
        {"gethistogramdiv_Nx16", Fam::Div, 2, 0},   {"gethistogramdiv_1x32", Fam::Div, 4, 1},
        {"gethistogramdiv_3x32", Fam::Div, 4, 3},   {"gethistogramdiv_Nx32", Fam::Div, 4, 0},
    };
    // The names live in a function-level static vector of strings. This keeps the c_str pointers
    // stored in Member valid after Members returns, and across later calls.
    static const std::vector<std::string> binNames = [] {
        std::vector<std::string> v;
        for (const char* bin : {"gethistogrambin", "gethistogrambin16"})
            for (const char* suffix : {"_1x8", "_3x8", "_4x8", "_Nx8", "_1x16", "_3x16", "_4x16", "_Nx16"})
                v.push_back(std::string(bin) + suffix);
        return v;
    }();
    // Builds the 16 Bin entries. For i below 8 the family is Bin, otherwise Bin16. An index i % 8
    // below 4 is an x8 suffix with 1-byte samples, otherwise 2-byte. comps follows the 1, 3, 4, N
    // suffix order. Example: i = 13 is gethistogrambin16_3x16, family Bin16, 2 bytes, comps[1] =
    // 3.
    for (size_t i = 0; i < binNames.size(); ++i) {
        const uint32_t comps[] = {1, 3, 4, 0};
        out.push_back({binNames[i].c_str(), i < 8 ? Fam::Bin : Fam::Bin16, uint32_t((i % 8) < 4 ? 1 : 2),
                       comps[i % 4]});
    }
    return out;
}

// Holds one counting configuration. cw is the counter width, bits the sample depth, histBits the
// histogram depth used by Div members, and ps and rs the pixel and row steps; the reference treats
// a step of 0 as 1.
struct CountSetup {
    uint32_t cw, bits, histBits, ps, rs;
};

// Counts with the member on every instruction-set path, each time from the
// start counters into fresh copies (the arrays of `a` are set here), and
// compares every component row and the intensity row with the expected ones.
void ExpectCountsOnEveryIsa(const Member& m, Args a, const std::vector<Counters>& start, const Counters& startInt,
                            const std::vector<Counters>& want, const Counters& wantInt)
{
    // Each run starts from copies of the start counters, so counts from one instruction-set path
    // never carry into the next path's comparison.
    ForEachIsa([&] {
        std::vector<Counters> got = start;
        Counters gotInt = startInt;
        std::vector<void*> set;
        for (auto& c : got)
            set.push_back(c.data());
        // a is a by-value copy, so pointing it at this run's arrays touches nothing outside. The
        // set vector outlives the call.
        a.set = set.data();
        a.inten = gotInt.data();
        EXPECT_EQ(Call(m, a), 0);
        for (size_t k = 0; k < want.size(); ++k)
            EXPECT_EQ(got[k].bytes, want[k].bytes) << "component " << k;
        // For members without intensity, wantInt is the start array, so this checks that the
        // intensity array was left untouched.
        EXPECT_EQ(gotInt.bytes, wantInt.bytes) << "intensity";
    });
}

} // namespace

// Counts every member against a plain loop over the same pixels, over all setups and the component
// counts each member accepts.
TEST(KzHistogram, EveryCountingMemberMatchesReference)
{
    // Covers both counter widths, depths 8 to 16 (with the 32-bit Div shift added below), steps of
    // 1 to 4 pixels and 1 to 10 rows, zero steps, and histBits 0, which leaves a Div member a
    // single counter.
    const CountSetup setups[] = {
        {4, 8, 8, 1, 1}, {8, 12, 8, 1, 1}, {4, 9, 9, 3, 2}, {8, 16, 12, 4, 3}, {4, 12, 5, 0, 0}, {4, 11, 0, 2, 10},
    };
    uint32_t seed = 8000;
    for (const Member& m : Members())
        for (const CountSetup& su : setups)
            for (uint32_t comps : kzt::TestComponentCounts()) {
                // Fixed-count members run only at their own count; N members (comps 0) run at
                // every test count.
                if (m.comps && comps != m.comps)
                    continue;
                // Depth of the counted samples and length of the arrays.
                uint32_t bits = su.bits, histBits = su.histBits;
                // Example: setup {8, 16, 12, ...} becomes depth 28 with 16 histogram bits; setup
                // {4, 11, 0, ...} becomes depth 23 with 4 bits.
                if (m.fam == Fam::Div && m.srcBytes == 4) {
                    bits += 12;  // 20..28-bit sources
                    histBits += 4;
                }
                // Non-Div 16-bit members mask samples to min(bits, 16) and index them unshifted.
                const bool word = m.srcBytes == 2 && m.fam != Fam::Div;
                // Gives the array length in bits: histBits for Div, 8 for byte members, and the
                // clipped depth for word members. Example: a word member at depth 9 gets 512
                // counters, exactly as many as its indices need.
                const uint32_t arrayBits = m.fam == Fam::Div ? histBits : m.srcBytes == 1 ? 8 : std::min(bits, 16u);
                const size_t n = size_t(1) << arrayBits;
                // One-component Bin members take only set[0], so they have no intensity array.
                const bool hasInt = m.fam == Fam::Int || ((m.fam == Fam::Bin || m.fam == Fam::Bin16) && m.comps != 1);
                const bool hasMask = m.fam == Fam::Bin || m.fam == Fam::Bin16;
                // Cycles through the shared geometries because seed rises with every case.
                const auto& g = k1t::Geometries()[seed % k1t::Geometries().size()];
                const uint32_t height = g.height + 5;
                // Reduced-depth sources may hold bits above the depth (masked away).
                const TestPicture src = RandomPicture(g.width, height, comps, m.srcBytes, ~0ull, seed++);
                const TestPicture mask = RandomPicture(g.width, height, 1, m.fam == Fam::Bin16 ? 2 : 1, 0, seed++);
                // The random mask only provides the picture's size and row layout; every entry is
                // rewritten below.
                TestPicture maskPic = mask;
                std::mt19937 rng(seed);
                for (uint32_t r = 0; r < height; ++r)
                    for (uint32_t x = 0; x < g.width; ++x)
                        maskPic.put(r, x, rng() % 3 ? 0 : (m.fam == Fam::Bin16 ? 0x100 : 1) * (1 + rng() % 200));
                // count adds g.extra to width × height, while the reference walks exactly height
                // rows of width pixels.
                const uint32_t count = g.width * height + g.extra;
                SCOPED_TRACE(std::string(m.name) + " comps " + std::to_string(comps) + " cw " + std::to_string(su.cw) +
                             " bits " + std::to_string(bits) + " steps " + std::to_string(su.ps) + "/" +
                             std::to_string(su.rs));
                // Reference counts.
                const uint32_t nc = comps;
                // Each component array gets its own seed, so swapping components in the kernel
                // changes the result.
                std::vector<Counters> want, start;
                for (uint32_t k = 0; k < nc; ++k)
                    want.emplace_back(n, su.cw, seed + k);
                Counters wantInt(n, su.cw, seed + 99);
                start = want;
                const Counters startInt = wantInt;
                // Example: a word member at depth 12 keeps 0xFFF, and at depth 16 or more it keeps
                // 0xFFFF. A Div member at depth 28 keeps 0xFFFFFFF. Byte members keep the whole
                // byte.
                const uint64_t vmask = word ? (bits >= 16 ? 0xFFFF : (1u << bits) - 1)
                                            : m.fam == Fam::Div ? ((uint64_t(1) << bits) - 1) : 0xFF;
                // Div keeps the top histBits of the depth. Example: depth 12 with 8 bits shifts by
                // 4, so 0xABC counts in bin 0xAB.
                const unsigned shift = m.fam == Fam::Div ? bits - histBits : 0;
                // A zero step would never advance the loops below, so it counts as step 1.
                const size_t ps = su.ps ? su.ps : 1, rs = su.rs ? su.rs : 1;
                for (size_t r = 0; r < height; r += rs)
                    for (size_t x = 0; x < g.width; x += ps) {
                        // Only the Bin families read the mask; other members count every stepped
                        // pixel.
                        if (hasMask && maskPic.get(r, x) == 0)
                            continue;
                        uint64_t sum = 0;
                        for (uint32_t k = 0; k < nc; ++k) {
                            // Rows hold nc interleaved samples per pixel, so sample k of pixel x
                            // is at column x * nc + k.
                            const uint64_t v = (src.get(r, x * nc + k) & vmask) >> shift;
                            want[k].add(v);
                            sum += v;
                        }
                        // The intensity bin is the truncated mean of the masked and shifted
                        // samples. Example: 10, 11, 13 sum to 34, and 34 / 3 puts the count in bin
                        // 11.
                        if (hasInt)
                            wantInt.add(sum / nc);
                    }
                // Fields follow the Args order; set and inten stay null because
                // ExpectCountsOnEveryIsa fills them for each run.
                ExpectCountsOnEveryIsa(m,
                                       Args{nullptr, nullptr, su.cw, src.data(), comps, src.rowBytes, maskPic.data(),
                                            maskPic.rowBytes, su.ps, su.rs, bits, histBits, g.width, count},
                                       start, startInt, want, hasInt ? wantInt : startInt);
            }
}

// The byte members with 1, 3 or 4 components keep private counters narrower
// than the caller's: pictures of more than 65535 counted pixels whose
// samples repeat (one value, or every value in turn) must still give exact
// counts, with a row longer than 65535 pixels, odd widths, padded rows and
// steps; counters start near their wrap so the sums are checked at width.
TEST(KzHistogram, BytePathsCountPastSixteenBits)
{
    // One gives every pixel the same value per component, EveryValue walks through all byte
    // values, and Random keeps the drawn samples.
    enum class Fill { One, EveryValue, Random };
    struct Case {
        const char* what;
        uint32_t width, height, ps, rs;
        Fill fill;
    } cases[] = {
        {"one row of 70001 pixels, one value", 70001, 1, 1, 1, Fill::One},
        {"one row of 140001 pixels, pixel step 2", 140001, 1, 2, 1, Fill::One},
        {"300 rows of 257, one value", 257, 300, 1, 1, Fill::One},
        {"2100 rows of 33, every value", 33, 2100, 1, 1, Fill::EveryValue},
        {"260 rows of 511, row step 2, pixel step 3", 511, 260, 3, 2, Fill::EveryValue},
        {"400 rows of 255, random", 255, 400, 1, 1, Fill::Random},
    };
    // Only the fixed-count byte members are listed, the ones described above.
    const Member members[] = {
        {"gethistogram_1x8", Fam::Plain, 1, 1},  {"gethistogram_3x8", Fam::Plain, 1, 3},
        {"gethistogram_4x8", Fam::Plain, 1, 4},  {"gethistogramint_3x8", Fam::Int, 1, 3},
        {"gethistogramint_4x8", Fam::Int, 1, 4},
    };
    uint32_t seed = 12000;
    for (const Case& c : cases)
        for (const Member& m : members)
            for (uint32_t cw : {4u, 8u}) {
                SCOPED_TRACE(std::string(c.what) + ", " + m.name + " cw " + std::to_string(cw));
                const uint32_t nc = m.comps;
                TestPicture src = RandomPicture(c.width, c.height, nc, 1, 0xFF, seed++);
                for (uint32_t r = 0; r < c.height; ++r)
                    for (uint32_t x = 0; x < c.width; ++x)
                        for (uint32_t k = 0; k < nc; ++k) {
                            // One puts 200, 217, 234 and 251 in components 0 to 3. Each of those
                            // counters then takes every counted pixel, over 65535 in the cases
                            // with about 70000 or more.
                            if (c.fill == Fill::One)
                                src.put(r, x * nc + k, 200 + 17 * k);
                            else if (c.fill == Fill::EveryValue)
                                src.put(r, x * nc + k, (x + 7 * r + 61 * k) & 0xFF);
                        }
                std::vector<Counters> want;
                for (uint32_t k = 0; k < nc; ++k)
                    want.emplace_back(256, cw, seed + k);
                Counters wantInt(256, cw, seed + 50);
                const auto start = want;
                const Counters startInt = wantInt;
                const bool hasInt = m.fam == Fam::Int;
                for (size_t r = 0; r < c.height; r += c.rs)
                    for (size_t x = 0; x < c.width; x += c.ps) {
                        // The sum fits easily: at most 4 × 255.
                        uint32_t sum = 0;
                        for (uint32_t k = 0; k < nc; ++k) {
                            const uint64_t v = src.get(r, x * nc + k);
                            want[k].add(v);
                            sum += uint32_t(v);
                        }
                        if (hasInt)
                            wantInt.add(sum / nc);
                    }
                // No mask is passed, and count is exactly width × height.
                ExpectCountsOnEveryIsa(m,
                                       Args{nullptr, nullptr, cw, src.data(), nc, src.rowBytes, nullptr, 0, c.ps, c.rs,
                                            8, 8, c.width, c.width * c.height},
                                       start, startInt, want, hasInt ? wantInt : startInt);
            }
}

// Checks, for every member, the return codes for bad counter widths, depths, counts and component
// counts, and that a failing or empty call leaves every array as it was.
TEST(KzHistogram, CounterWidthDepthAndRowRules)
{
    // Five pixels by three rows with five components, so the N members can take nComp 5 while the
    // fixed members read a prefix of each pixel.
    const TestPicture src8 = RandomPicture(5, 3, 5, 1, ~0ull, 1);
    const TestPicture src16 = RandomPicture(5, 3, 5, 2, ~0ull, 2);
    const TestPicture src32 = RandomPicture(5, 3, 5, 4, ~0ull, 3);
    const TestPicture mask = RandomPicture(5, 3, 1, 2, ~0ull, 4);
    for (const Member& m : Members()) {
        SCOPED_TRACE(m.name);
        const TestPicture& src = m.srcBytes == 1 ? src8 : m.srcBytes == 2 ? src16 : src32;
        // 65536 eight-byte counters per array cover the largest index any member can reach with
        // these depths, and there are five arrays for up to five components.
        std::vector<Counters> arrays(5, Counters(65536, 8, 5));
        Counters inten(65536, 8, 6);
        const auto before = arrays;
        const auto beforeInt = inten;
        std::vector<void*> set;
        for (auto& c : arrays)
            set.push_back(c.data());
        const uint32_t bits = m.srcBytes == 4 ? 20 : 12;
        // The base call uses counter width 8, five components, histogram bits 8, a width of 5 and
        // count 15, which is all three rows.
        const Args base{set.data(), inten.data(), 8, src.data(), 5, src.rowBytes, mask.data(), mask.rowBytes,
                        1, 1, bits, 8, 5, 15};
        struct Case {
            const char* what;
            uint32_t cw, count, histBits, nComp;
            int want;
        } cases[] = {
            {"counter width 5 with rows", 5, 15, 8, 5, -2},
            {"counter width 5, count below width", 5, 4, 8, 5, 0},
            {"count 0", 2, 0, 8, 5, 0},
            {"histogram bits above source bits", 8, 15, bits + 1, 5, m.fam == Fam::Div ? -4 : 0},
            {"no components with intensity", 8, 15, 8, 0,
             (m.comps == 0 && (m.fam == Fam::Int || m.fam == Fam::Bin || m.fam == Fam::Bin16)) ? -4 : 0},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            Args a = base;
            a.cw = c.cw;
            a.count = c.count;
            a.histBits = c.histBits;
            a.nComp = c.nComp;
            const int rc = Call(m, a);
            EXPECT_EQ(rc, c.want);
            // A failing call and a count below one row (5 pixels) must both leave every counter as
            // it was.
            if (rc != 0 || c.count < 5) {
                for (size_t k = 0; k < arrays.size(); ++k)
                    EXPECT_EQ(arrays[k].bytes, before[k].bytes);
                EXPECT_EQ(inten.bytes, beforeInt.bytes);
            }
            // Restores the arrays so each case starts from the same counters.
            arrays = before;
            inten = beforeInt;
        }
        if (m.fam == Fam::Div) {
            Args a = base;
            // Example: a 16-bit Div member gets depth 17 and a 32-bit one depth 33, each one bit
            // past the sample size.
            a.bits = m.srcBytes * 8 + 1;  // source depth above the container
            EXPECT_EQ(Call(m, a), -4);
        }
    }
}

TEST(KzHistogram, EdgeCases)
{
    // Row step 3 on 7 rows counts rows 0, 3, 6; row step 10 only row 0; pixel
    // step 4 on 10 pixels counts 0, 4, 8.
    std::vector<uint8_t> pic(7 * 10);
    // Each byte holds r * 10 + x, so a counted value names the pixel it came from.
    for (size_t r = 0; r < 7; ++r)
        for (size_t x = 0; x < 10; ++x)
            pic[r * 10 + x] = uint8_t(r * 10 + x);
    auto counted = [&](uint32_t ps, uint32_t rs) {
        std::vector<uint32_t> h(256, 0);
        // The call passes counter width 4, row bytes 10, width 10 and count 70, which is all seven
        // rows.
        EXPECT_EQ(gethistogram_1x8(h.data(), 4, pic.data(), 10, ps, rs, 10, 70), 0);
        std::vector<int> v;
        for (int i = 0; i < 256; ++i)
            if (h[i])
                v.push_back(i);
        return v;
    };
    EXPECT_EQ(counted(10, 3), (std::vector<int>{0, 30, 60}));
    EXPECT_EQ(counted(10, 10), (std::vector<int>{0}));
    EXPECT_EQ(counted(4, 10), (std::vector<int>{0, 4, 8}));

    std::vector<uint32_t> h(65536, 0);
    const uint16_t s3ff = 0x3FF;
    // Depth 9 masks 0x3FF to 0x1FF; depth 16 then counts the same sample whole in 0x3FF.
    gethistogram_1x16(h.data(), 4, &s3ff, 2, 1, 1, 9, 1, 1);
    EXPECT_EQ(h[0x1FF], 1u);
    gethistogram_1x16(h.data(), 4, &s3ff, 2, 1, 1, 16, 1, 1);
    EXPECT_EQ(h[0x3FF], 1u);

    std::vector<uint32_t> a0(256), a1(256), a2(256), in(256);
    void* set[3] = {a0.data(), a1.data(), a2.data()};
    // Two three-component pixels. The first gives 10, 11, 13 and intensity 34 / 3 = 11, so the
    // four counters sum to 4. The second gives 764 / 3 = 254, so the mean truncates rather than
    // rounds.
    const uint8_t px[6] = {10, 11, 13, 255, 255, 254};
    EXPECT_EQ(gethistogramint_3x8(set, in.data(), 4, px, 6, 1, 1, 1, 1), 0);
    EXPECT_EQ(a0[10] + a1[11] + a2[13] + in[11], 4u);
    EXPECT_EQ(gethistogramint_3x8(set, in.data(), 4, px + 3, 6, 1, 1, 1, 1), 0);
    EXPECT_EQ(in[254], 1u);

    std::vector<uint64_t> b[4], bi(4096);
    void* set4[4];
    for (int k = 0; k < 4; ++k) {
        b[k].assign(4096, 0);
        set4[k] = b[k].data();
    }
    // The 0x1FFF sample is masked to 12 bits before it counts, so every component and the
    // intensity land in 0xFFF. An unmasked mean would be 0x13FF, past the 4096-counter array.
    const uint16_t px4[4] = {0x1FFF, 0x0FFF, 0x0FFF, 0x0FFF};
    EXPECT_EQ(gethistogramint_4x16(set4, bi.data(), 8, px4, 8, 1, 1, 12, 1, 1), 0);
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(b[k][0xFFF], 1u);
    EXPECT_EQ(bi[0xFFF], 1u);

    std::vector<uint32_t> d(256, 0);
    const uint16_t abc = 0xABC;
    // Counter width 4, histogram bits 8, depth 12: 0xABC shifts right by 4 into bin 0xAB.
    EXPECT_EQ(gethistogramdiv_1x16(d.data(), 4, 8, &abc, 2, 1, 1, 12, 1, 1), 0);
    EXPECT_EQ(d[0xAB], 1u);
    // Bits above the source depth are masked before the shift.
    const uint16_t hostile = 0xFABC;
    EXPECT_EQ(gethistogramdiv_1x16(d.data(), 4, 8, &hostile, 2, 1, 1, 12, 1, 1), 0);
    EXPECT_EQ(d[0xAB], 2u);
    // A one-counter histogram of 32-bit samples: every sample lands in counter 0.
    const uint32_t big[3] = {0xFFFFFFFFu, 0, 0x80000000u};
    uint64_t one = 0;
    // Histogram bits 0 at depth 32 shift each sample by its whole depth. The call passes row bytes
    // 12 and three pixels in one row.
    EXPECT_EQ(gethistogramdiv_1x32(&one, 8, 0, big, 12, 1, 1, 32, 3, 3), 0);
    EXPECT_EQ(one, 3u);
}

// Checks the two-component histograms against a reference for byte and word samples, masked and
// unmasked, at both counter widths and several depths.
TEST(KzHistogram, JointMatchesReference)
{
    uint32_t seed = 9000;
    for (int word = 0; word < 2; ++word)
        for (int masked = 0; masked < 2; ++masked)
            for (uint32_t cw : {4u, 8u})
                for (uint32_t bits : word ? std::vector<uint32_t>{8, 12, 16} : std::vector<uint32_t>{3, 8, 12})
                    for (uint32_t comps : kzt::TestComponentCounts()) {
                        // Pairs the last component with the middle one; a single component pairs
                        // with itself.
                        const uint32_t a = comps - 1, b = comps / 2;
                        const auto& g = k1t::Geometries()[seed % k1t::Geometries().size()];
                        const TestPicture src = RandomPicture(g.width, g.height, comps, word ? 2 : 1, ~0ull, seed++);
                        TestPicture mask = RandomPicture(g.width, g.height, 1, 1, ~0ull, seed++);
                        // Word members index with the top 8 bits of each sample, giving 256 × 256
                        // counters. Byte members use whole bytes, with depth only spacing the
                        // first sample, so the largest index is 255 · 2^bits + 255. Example: depth
                        // 3 needs 2296 counters.
                        const size_t n = word ? 65536 : 255 * (size_t(1) << bits) + 256;
                        Counters want(n, cw, seed), got = want;
                        const uint64_t vmask = bits >= 16 ? 0xFFFF : (1u << bits) - 1;
                        for (size_t r = 0; r < g.height; ++r)
                            for (size_t x = 0; x < g.width; ++x) {
                                if (masked && mask.get(r, x) == 0)
                                    continue;
                                uint64_t va = src.get(r, x * comps + a), vb = src.get(r, x * comps + b);
                                if (word) {
                                    // Example: depth 12 shifts by 4, so 0xABC and 0x123 count at
                                    // 0xAB * 256 + 0x12.
                                    va = (va & vmask) >> (bits - 8);
                                    vb = (vb & vmask) >> (bits - 8);
                                    want.add(va * 256 + vb);
                                } else {
                                    want.add((va << bits) + vb);
                                }
                            }
                        // count adds g.extra, while the reference walks exactly the picture's
                        // rows.
                        const uint32_t count = g.width * g.height + g.extra;
                        int rc;
                        if (word)
                            rc = masked ? gethistogram2d_16_under_mask(got.data(), cw, src.data(), src.rowBytes, comps, bits, a, b, mask.data(), mask.rowBytes, nullptr, nullptr, g.width, count)
                                        : gethistogram2d_16(got.data(), cw, src.data(), src.rowBytes, comps, bits, a, b, nullptr, nullptr, g.width, count);
                        else
                            rc = masked ? gethistogram2d_8_under_mask(got.data(), cw, src.data(), src.rowBytes, comps, bits, a, b, mask.data(), mask.rowBytes, nullptr, nullptr, g.width, count)
                                        : gethistogram2d_8(got.data(), cw, src.data(), src.rowBytes, comps, bits, a, b, nullptr, nullptr, g.width, count);
                        EXPECT_EQ(rc, 0);
                        EXPECT_EQ(got.bytes, want.bytes) << "word " << word << " bits " << bits << " comps " << comps;
                    }
}

// Checks the joint members on a one-pixel picture, then feeds them bad arguments.
TEST(KzHistogram, JointEdgeCasesAndHostileArguments)
{
    std::vector<uint32_t> h(65536, 0);
    const uint8_t p8[2] = {3, 200};
    // The call passes row bytes 2, two components, depth 8 and components 0 and 1: 3 << 8 plus 200
    // gives index 968.
    EXPECT_EQ(gethistogram2d_8(h.data(), 4, p8, 2, 2, 8, 0, 1, nullptr, nullptr, 1, 1), 0);
    EXPECT_EQ(h[968], 1u);
    const uint16_t p16[2] = {0x0ABC, 0x0123};
    // Depth 12 keeps the top 8 bits: 0xABC gives 0xAB and 0x123 gives 0x12.
    EXPECT_EQ(gethistogram2d_16(h.data(), 4, p16, 4, 2, 12, 0, 1, nullptr, nullptr, 1, 1), 0);
    EXPECT_EQ(h[0xAB * 256 + 0x12], 1u);
    // None of the cases below may change any counter.
    const std::vector<uint32_t> before = h;
    // A component index past the two components, a byte depth over 16, and a word depth under 8 or
    // over 16 all fail with -4. Counter width 3 returns 0 without counting, and count 0 returns 0
    // even with bad indices.
    struct Case {
        const char* what;
        int word;
        uint32_t cw, bits, a, b, count;
        int want;
    } cases[] = {
        {"index a past the count", 0, 4, 8, 2, 0, 1, -4},
        {"index b past the count", 1, 4, 12, 0, 7, 1, -4},
        {"byte depth above 16", 0, 4, 17, 0, 1, 1, -4},
        {"word depth below 8", 1, 4, 7, 0, 1, 1, -4},
        {"word depth above 16", 1, 4, 17, 0, 1, 1, -4},
        {"counter width 3 counts nothing", 0, 3, 8, 0, 1, 1, 0},
        {"no row, bad index", 1, 4, 12, 9, 9, 0, 0},
    };
    for (const Case& c : cases) {
        const int rc = c.word ? gethistogram2d_16(h.data(), c.cw, p16, 4, 2, c.bits, c.a, c.b, nullptr, nullptr, 1, c.count)
                              : gethistogram2d_8(h.data(), c.cw, p8, 2, 2, c.bits, c.a, c.b, nullptr, nullptr, 1, c.count);
        EXPECT_EQ(rc, c.want) << c.what;
        EXPECT_EQ(h, before) << c.what;
    }
}

// Adds source histograms into destination histograms for both counter widths, several depths and
// component counts, and compares with a counter-by-counter sum.
TEST(KzHistogram, AddMatchesReference)
{
    for (uint32_t cw : {4u, 8u})
        for (uint32_t bits : {0u, 8u, 12u})
            for (int32_t comps : {-1, 0, 1, 3, 5}) {
                // Depth 0 gives a single counter.
                const size_t n = size_t(1) << bits;
                const size_t nc = comps > 0 ? size_t(comps) : 0;
                std::vector<Counters> src, dst;
                // Five arrays are built regardless of comps. wantD starts as a copy of dst, so
                // arrays beyond comps must stay unchanged.
                for (size_t k = 0; k < 5; ++k) {
                    src.emplace_back(n, cw, 10 + k);
                    dst.emplace_back(n, cw, 20 + k);
                }
                Counters srcI(n, cw, 30), dstI(n, cw, 31);
                std::vector<const void*> sset;
                std::vector<void*> dset;
                for (size_t k = 0; k < 5; ++k) {
                    sset.push_back(src[k].data());
                    dset.push_back(dst[k].data());
                }
                auto wantD = dst;
                auto wantI = dstI;
                for (size_t i = 0; i < n; ++i) {
                    // set truncates for width 4, so the expected sum wraps at 32 bits, as the
                    // counters started near the top do.
                    wantI.set(i, dstI.get(i) + srcI.get(i));
                    for (size_t k = 0; k < nc; ++k)
                        wantD[k].set(i, dst[k].get(i) + src[k].get(i));
                }
                // Arguments in order: source intensity, source set, destination intensity,
                // destination set, depth, component count and counter width.
                EXPECT_EQ(histo_add(srcI.data(), sset.data(), dstI.data(), dset.data(), bits, comps, cw), 0);
                EXPECT_EQ(dstI.bytes, wantI.bytes);
                for (size_t k = 0; k < 5; ++k)
                    EXPECT_EQ(dst[k].bytes, wantD[k].bytes) << "cw " << cw << " bits " << bits << " comps " << comps;
            }
    // A one-component histogram whose set entry 0 is its intensity array adds
    // the intensity once and leaves the destination set alone.
    Counters one(256, 4, 1), dstI(256, 4, 2), dstC(256, 4, 3);
    // Kept to show that the destination component array is left alone.
    const Counters dstC0 = dstC;
    const void* sset[1] = {one.data()};
    void* dset[1] = {dstC.data()};
    Counters want = dstI;
    for (size_t i = 0; i < 256; ++i)
        want.set(i, dstI.get(i) + one.get(i));
    EXPECT_EQ(histo_add(one.data(), sset, dstI.data(), dset, 8, 1, 4), 0);
    EXPECT_EQ(dstI.bytes, want.bytes);
    EXPECT_EQ(dstC.bytes, dstC0.bytes);
    // Counter width 2 and bits above 32 change nothing.
    const Counters keep = dstI;
    EXPECT_EQ(histo_add(one.data(), sset, dstI.data(), dset, 8, 1, 2), 0);
    EXPECT_EQ(histo_add(one.data(), nullptr, dstI.data(), dset, 40, 1, 4), 0);
    EXPECT_EQ(dstI.bytes, keep.bytes);
}

// ---------------------------------------------------------------------------
// Repair
// ---------------------------------------------------------------------------

TEST(KzHistogramRepair, CombTest)
{
    // Checks when the repair test raises its flag. From the cases: 128 spaced-out bins at 8 bits
    // stay clear; 1024 at 12 bits raise it; one adjacent pair clears it; 192 spaced-out bins raise
    // it while 191 do not; an empty histogram stays clear; and near-maximum counters count as
    // filled.
    struct Case {
        const char* what;
        uint32_t bits;
        std::function<uint64_t(size_t)> fill;
        uint8_t want;
    } cases[] = {
        {"8-bit, every other bin", 8, [](size_t i) { return i % 2 ? 0 : 5; }, 0},
        {"12-bit, every fourth bin", 12, [](size_t i) { return i % 4 ? 0 : 1; }, 1},
        {"12-bit, every fourth bin and one adjacent pair", 12, [](size_t i) { return (i % 4 == 0 || i == 801) ? 1 : 0; }, 0},
        {"192 isolated bins", 12, [](size_t i) { return (i % 2 == 0 && i < 384) ? 3 : 0; }, 1},
        {"191 isolated bins", 12, [](size_t i) { return (i % 2 == 0 && i < 382) ? 3 : 0; }, 0},
        {"empty", 12, [](size_t) { return 0; }, 0},
        {"huge counters count as filled", 10, [](size_t i) { return i % 3 ? 0 : ~uint64_t(0); }, 1},
    };
    for (uint32_t cw : {4u, 8u})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " cw " + std::to_string(cw));
            const size_t n = size_t(1) << c.bits;
            Counters h(n, cw, 0);
            for (size_t i = 0; i < n; ++i)
                h.set(i, c.fill(i));
            // 9 is neither result, so a member that writes nothing is caught.
            uint8_t flag = 9;
            EXPECT_EQ(needtorepairhistogram_1(&flag, h.data(), int(cw), c.bits), 0);
            EXPECT_EQ(flag, c.want);
            // The multi-array members test each array on its own.
            Counters flat(n, cw, 0);
            for (size_t i = 0; i < n; ++i)
                flat.set(i, i < 300 ? 1 : 0);
            // Arrays alternate comb, flat, comb, flat, comb, so the expected flags alternate
            // c.want, 0, c.want, 0, c.want.
            const void* set[5] = {h.data(), flat.data(), h.data(), flat.data(), h.data()};
            uint8_t flags[6] = {9, 9, 9, 9, 9, 9};
            // The 3-array member writes flags 0 to 2 only; flags[3] must still be 9.
            EXPECT_EQ(needtorepairhistogramint_3(flags, set, nullptr, int(cw), c.bits), 0);
            EXPECT_EQ(flags[0], c.want);
            EXPECT_EQ(flags[1], 0);
            EXPECT_EQ(flags[2], c.want);
            EXPECT_EQ(flags[3], 9);
            EXPECT_EQ(needtorepairhistogramint_4(flags, set, nullptr, int(cw), c.bits), 0);
            EXPECT_EQ(flags[3], 0);
            EXPECT_EQ(flags[4], 9);
            // The N member with five arrays writes flags 0 to 4 and leaves flags[5] alone.
            EXPECT_EQ(needtorepairhistogramint_N(flags, set, nullptr, int(cw), 5, c.bits), 0);
            EXPECT_EQ(flags[4], c.want);
            EXPECT_EQ(flags[5], 9);
        }
    uint8_t flags[2] = {7, 7};
    const void* none[1] = {nullptr};
    // Zero arrays return 0, while counter width 5 or depth 33 returns -9. flags[0] must stay 7
    // through all three calls.
    EXPECT_EQ(needtorepairhistogramint_N(flags, none, nullptr, 4, 0, 12), 0);
    EXPECT_EQ(needtorepairhistogramint_N(flags, none, nullptr, 5, 3, 12), -9);
    EXPECT_EQ(needtorepairhistogram_1(flags, nullptr, 8, 33), -9);
    EXPECT_EQ(flags[0], 7);
}

// Checks that the repair fills the empty bins strictly between two filled bins by linear
// interpolation, rounded half up, and leaves everything else alone.
TEST(KzHistogramRepair, GapFilling)
{
    struct Case {
        const char* what;
        std::vector<std::pair<size_t, uint64_t>> set;
        // Example, round half up: between 10 at bin 2 and 20 at bin 5, bin 3 is 13.33, stored as
        // 13, and bin 4 is 16.67, stored as 17. In the extremes case the midpoint of 0xFFFFFFFF
        // and 1 is exactly 2^31, reached only if the sum does not wrap at 32 bits.
        std::vector<std::pair<size_t, uint64_t>> want;  // every other bin keeps its value
    } cases[] = {
        {"rising", {{4, 100}, {8, 200}}, {{5, 125}, {6, 150}, {7, 175}}},
        {"round half up", {{2, 10}, {5, 20}}, {{3, 13}, {4, 17}}},
        {"falling", {{2, 20}, {5, 10}}, {{3, 17}, {4, 13}}},
        {"single bin", {{7, 5}}, {}},
        {"empty", {}, {}},
        {"adjacent bins and edges untouched", {{0, 1}, {1, 9}, {3, 5}, {9, 5}}, {{2, 7}, {4, 5}, {5, 5}, {6, 5}, {7, 5}, {8, 5}}},
        {"32-bit extremes do not wrap", {{1, 0xFFFFFFFFu}, {3, 1}}, {{2, 2147483648u}}},
    };
    for (uint32_t cw : {4u, 8u})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " cw " + std::to_string(cw));
            Counters h(256, cw, 0);
            for (size_t i = 0; i < 256; ++i)
                h.set(i, 0);
            for (auto [i, v] : c.set)
                h.set(i, v);
            Counters want = h;
            for (auto [i, v] : c.want)
                want.set(i, v);
            EXPECT_EQ(repairhistocomp_1(h.data(), int(cw), 8), 0);
            EXPECT_EQ(h.bytes, want.bytes);
        }
    // 64-bit counters near the top saturate instead of wrapping.
    Counters big(16, 8, 0);
    for (size_t i = 0; i < 16; ++i)
        big.set(i, 0);
    // The half-up midpoint of the top value and one below it is the top value itself, while their
    // plain sum would overflow 64 bits.
    big.set(0, ~uint64_t(0));
    big.set(2, ~uint64_t(0) - 1);
    EXPECT_EQ(repairhistocomp_1(big.data(), 8, 4), 0);
    EXPECT_EQ(big.get(1), ~uint64_t(0));
    // The set member repairs only the array at the index; width 5 writes nothing.
    Counters a(16, 4, 0), b(16, 4, 0);
    for (size_t i = 0; i < 16; ++i) {
        // Bins 0, 4, 8 and 12 hold 40, so a repair fills each gap between them with 40.
        a.set(i, i % 4 ? 0 : 40);
        b.set(i, i % 4 ? 0 : 40);
    }
    const Counters a0 = a, b0 = b;
    void* set[2] = {a.data(), b.data()};
    // The arguments are the set, no intensity, index 1, counter width 5 and depth 4; the bad width
    // returns -9 before b is touched.
    EXPECT_EQ(repairhistocomp_N(set, nullptr, 1, 5, 4), -9);
    EXPECT_EQ(b.bytes, b0.bytes);
    // With width 4 only b, at index 1, is filled, and a keeps its gaps.
    EXPECT_EQ(repairhistocomp_N(set, nullptr, 1, 4, 4), 0);
    EXPECT_EQ(a.bytes, a0.bytes);
    EXPECT_EQ(b.get(1), 40u);
    // Depth 40 returns -9 and leaves the array as it was.
    EXPECT_EQ(repairhistocomp_1(a.data(), 4, 40), -9);
    EXPECT_EQ(a.bytes, a0.bytes);
}

}  // namespace kernels_histo_test
