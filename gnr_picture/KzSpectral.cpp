#pragma GCC optimize("O3", "fp-contract=off")
// Spectral rendering and statistics.
//
// Sums are single precision in a fixed order, so every processor and every
// band split gives the same bytes: the integer members add the products of
// eight run channels as ((p0 + p1) + (p2 + p3)) + ((p4 + p5) + (p6 + p7)) and
// then add that step into the running sum; the float statistics do the same
// with four channels, (p0 + p1) + (p2 + p3). Channels that are not visible,
// and the padding of the run, add nothing. Only the samples of the run's real
// channels are read, so no read passes the end of a pixel or of the picture.
#include "gnr_picture/KzSpectral.h"

#include "gnr_picture/KzProcessorCount.h"
#include "gnr_picture/KzProcessorCountInternal.h"
#include "gnr_picture/KzWorkerThreads.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Four floats in 16 bytes; arithmetic on it works lane by lane. Viewed over a colour array, lane 0
// is red, lane 1 green, lane 2 blue and lane 3 the fourth byte, because that is the order
// ColourVector writes.
typedef float v4 __attribute__((vector_size(16)));

// One over 255 as a float; it turns a byte into the unit range and, in the float render's blend, a
// 0..255 product back into that scale.
constexpr float kByteToUnit = 0.003921569f;

// Zero counts are rounded up to one element, so a null result means only that malloc failed, never
// that nothing was asked for; callers test for null to report KZ_ERR_OUT_OF_MEMORY.
template <class T>
T* Alloc(size_t count)
{
    return static_cast<T*>(std::malloc(std::max<size_t>(1, count) * sizeof(T)));
}

// Colour vector of a 0x00BBGGRR value: red, green, blue, fourth byte, each x 1/255.
void ColourVector(float* out, uint32_t colour)
{
    // Byte i of the value lands in out[i]: for 0x0000FF80, out[0] = 128/255 (about 0.502), out[1]
    // = 1.0 and out[2] = out[3] = 0.
    for (int i = 0; i < 4; ++i)
        out[i] = float((colour >> (8 * i)) & 0xFF) * kByteToUnit;
}

// Returns the table of the lut's predefined palette, or null when the index is negative, past the
// end of vecPredefLuts or names a null entry; null makes Store write the computed bytes unmapped.
const unsigned char* Palette(const SKzLut* lut)
{
    const int index = lut->iPredefLut;
    if (index < 0 || size_t(index) >= SKzLut::vecPredefLuts.size())
        return nullptr;
    const SKzLut::SKzPredefLut* entry = SKzLut::vecPredefLuts[size_t(index)];
    return entry != nullptr ? entry->pTable : nullptr;
}

// Byte of a rendered value: at most 255 (not a number: 255), at least 0,
// truncated toward zero.
inline unsigned char ToByte(float w)
{
    // The negated test catches NaN as well as values above 255. For example 300 and NaN give 255,
    // -3 gives 0 and 12.9 gives 12.
    if (!(w <= 255.0f))
        w = 255.0f;
    if (w < 0.0f)
        w = 0.0f;
    return static_cast<unsigned char>(static_cast<int>(w));
}

// Writes blue, green, red into out[0..2]. With a palette, each clamped byte indexes a table of 256
// triples stored red, green, blue: blue 10 reads palette[32], the blue column of entry 10, and red
// 10 reads palette[30].
inline void Store(unsigned char* out, float red, float green, float blue, const unsigned char* palette)
{
    unsigned char b = ToByte(blue), g = ToByte(green), r = ToByte(red);
    if (palette != nullptr) {
        b = palette[3 * b + 2];
        g = palette[3 * g + 1];
        r = palette[3 * r];
    }
    out[0] = b;
    out[1] = g;
    out[2] = r;
}

// A NaN gamma counts as 1, so the renderers skip powf for it rather than turning every pixel into
// NaN.
inline bool IsNotOne(float gamma)
{
    return !std::isnan(gamma) && gamma != 1.0f;
}

// Sum of the run channels of one pixel in steps of B channels; value(j)
// gives channel j's value (0 for channels that add nothing).
template <int B, class Value>
inline v4 StepSum(const v4* colours, unsigned padded, Value&& value)
{
    // padded must be a multiple of B and colours must hold padded vectors. value is called for
    // every index below padded, so it has to return 0 itself for the channels that must not be
    // read.
    v4 acc = {0, 0, 0, 0};
    // Within each step of B channels the products are added pairwise in a fixed tree, and only
    // then is the step added to acc. The result therefore depends on the channel order alone,
    // never on the band that holds the pixel.
    for (unsigned step = 0; step < padded; step += B) {
        v4 p[B];
        for (int l = 0; l < B; ++l)
            p[l] = colours[step + l] * value(step + l);
        if constexpr (B == 8)
            acc += ((p[0] + p[1]) + (p[2] + p[3])) + ((p[4] + p[5]) + (p[6] + p[7]));
        else
            acc += (p[0] + p[1]) + (p[2] + p[3]);
    }
    return acc;
}

// Row split: T = min(processors, rows) bands, band j of rows
// floor(j rows / T) .. floor((j + 1) rows / T) - 1; band 0 runs on the calling
// thread, the others on threads started here (or on the calling thread when
// one cannot start), so every row is always covered. The processors are
// those of the team limit (the host's OpenMP settings cap them).
unsigned BandCount(unsigned rows)
{
    // TeamProcessors is read once here. With 8 processors and 3 rows the split is 3 bands; with 4
    // processors and 100 rows it is 4 bands.
    const int p = kzthreads::TeamProcessors();
    // Zero rows, or a count below 1, still gives one band, so the callers' divisions by the band
    // count never see 0.
    return (p >= 1 && rows >= 1) ? std::min(unsigned(p), rows) : 1u;
}

// The processor count is read once per call (BandCount), so the band split,
// the band records and the result slots always agree.
template <class Band>
int SplitRows(unsigned rows, unsigned T, Band&& band)
{
    // The product is formed in 64 bits so j x rows cannot wrap. For rows = 10 and T = 3 the first
    // rows are 0, 3 and 6, so the bands cover rows 0..2, 3..5 and 6..9.
    auto firstRow = [&](unsigned j) { return unsigned(uint64_t(j) * rows / T); };
    // Each task gets its band index and an inclusive row range. The last band ends at rows - 1
    // rather than at firstRow(T) - 1, so no row is lost to rounding.
    kzthreads::RunTasks(T, [&](unsigned j) { band(j, firstRow(j), (j + 1 == T ? rows : firstRow(j + 1)) - 1); });
    // Returns KZ_OK on every path, so the callers' checks of the result always take the merge
    // branch.
    return KZ_OK;
}

// A zero width gives zero rows, so no kernel divides by it. For count = 1000 and width = 300 the
// result is 3 rows, and the last 100 pixels are not read.
unsigned RowCount(uint64_t count, unsigned width)
{
    if (width == 0)
        return 0;
    const uint64_t rows = count / width;
    // Row counts above the unsigned range are held at 0xFFFFFFFF instead of wrapping to a small
    // value.
    return rows > 0xFFFFFFFFull ? 0xFFFFFFFFu : unsigned(rows);
}

template <class S>
inline const S* Row(const S* src, unsigned stride, unsigned r)
{
    // The stride is in bytes and the offset is formed in size_t, so r x stride cannot wrap in 32
    // bits on large pictures.
    return reinterpret_cast<const S*>(reinterpret_cast<const unsigned char*>(src) + size_t(r) * stride);
}

// Float range of a float picture: both 0 means 0..1; a range that is not
// above 0 or not finite counts as 1.
float FloatRange(float min, float max)
{
    // NaN bounds count as 0 only for the both-zero test. For example min = 0 and max = 0 give 1,
    // min = -2 and max = 3 give 5, min = 2 and max = 6 give 6 because a minimum above 0 counts as
    // 0, and min = 5 with max = 1 gives 1.
    const float mn = std::isnan(min) ? 0.0f : min;
    const float mx = std::isnan(max) ? 0.0f : max;
    if (mn == 0.0f && mx == 0.0f)
        max = 1.0f;
    const float range = max - std::min(min, 0.0f);
    return (range > 0.0f && std::isfinite(range)) ? range : 1.0f;
}

bool LutUsable(const SKzLut* lut, unsigned nComps)
{
    // Rejects a null lut, a lut without parametric records, and a picture with more channels than
    // the lut describes, since prepare_arrays reads the parametric record of every channel in the
    // run.
    return lut != nullptr && lut->pParametric != nullptr && nComps <= lut->uiInComp;
}

// The arrays of one call, released on every path.
template <class T>
struct Arrays {
    // Owns the arrays that prepare_arrays fills. Every pointer starts null, so the destructor is
    // harmless when preparation failed, because prepare_arrays frees and nulls its own arrays on
    // failure.
    T* mask = nullptr;
    unsigned first = 0, padded = 0;
    float* colours = nullptr;
    float* offsets = nullptr;
    float* gains = nullptr;
    float* gammas = nullptr;
    unsigned char* over = nullptr;
    unsigned char* under = nullptr;
    // Chooses which finish_arrays overload the destructor calls, and must match the prepare_arrays
    // overload that was used: true for the gamma form, false for the over/under form.
    bool withGammas = false;
    ~Arrays()
    {
        if (withGammas)
            finish_arrays<T>(mask, colours, offsets, gains, gammas);
        else
            finish_arrays<T>(mask, colours, offsets, gains, over, under);
    }
};

// --------------------------------------------------------------------------
// Vector render members
// --------------------------------------------------------------------------

template <class S, class T>
void RenderBand(unsigned firstRow, unsigned lastRow, unsigned width, unsigned char* dst, unsigned dstStride,
                const S* src, unsigned srcStride, unsigned nComps, const T* mask, unsigned first, unsigned padded,
                const float* colours, const float* offsets, const float* gains, float gamma, float scale,
                const unsigned char* palette, const unsigned char* over, const unsigned char* under, unsigned top)
{
    // Each channel's colour is one v4, read at index j of the run.
    const v4* col = reinterpret_cast<const v4*>(colours);
    const bool powered = IsNotOne(gamma);
    // Channels past the last visible one are padding (mask 0): never read.
    unsigned real = padded;
    // Trims trailing hidden channels. For padded = 8 and mask {FF, 0, FF, 0, 0, 0, 0, 0}, real
    // ends at 3, so channels 3..7 are never read from the source.
    while (real > 0 && mask[real - 1] == 0)
        --real;
    for (unsigned r = firstRow; r <= lastRow; ++r) {
        const S* row = Row(src, srcStride, r);
        unsigned char* out = dst + size_t(r) * dstStride;
        for (unsigned x = 0; x < width; ++x, out += 3) {
            const S* s = row + size_t(x) * nComps + first;
            // The over and under tests run only when the lut has at least one such colour.
            // Otherwise every pixel goes straight to the weighted sum.
            if (over != nullptr || under != nullptr) {
                const unsigned char* paint = nullptr;
                // The loop walks the visible channels in run order and stops at the first hit.
                // Within one channel a 0 sample is tested for under before the top value is tested
                // for over. If channel 2 reads 0 and channel 5 reads M, channel 2's under colour
                // wins.
                for (unsigned j = 0; j < real && paint == nullptr; ++j) {
                    if (mask[j] == 0)
                        continue;
                    if (under != nullptr && s[j] == 0)
                        paint = under + 3 * j;
                    else if (over != nullptr && unsigned(s[j]) == top)
                        paint = over + 3 * j;
                }
                // A painted pixel copies that channel's triple unchanged; the triple is already in
                // blue, green, red order, and neither gamma nor palette applies to it.
                if (paint != nullptr) {
                    out[0] = paint[0];
                    out[1] = paint[1];
                    out[2] = paint[2];
                    continue;
                }
            }
            // Each visible channel adds (sample + offset) x gain x colour; hidden channels inside
            // the run and the padding add 0.
            const v4 sum = StepSum<8>(col, padded, [&](unsigned j) {
                return j < real && mask[j] != 0 ? (float(s[j]) + offsets[j]) * gains[j] : 0.0f;
            });
            float v[3];
            for (int c = 0; c < 3; ++c) {
                // scale is 1 / M. With M = 255, a single channel at 255 with offset 0, gain 1 and
                // red colour 1.0 gives v[0] = 1, which Store receives as 255.
                v[c] = sum[c] * scale;
                // Only positive values are raised. A negative base with a fractional exponent
                // would give NaN, which ToByte would turn into 255; unraised negatives clamp to 0
                // instead.
                if (powered && v[c] > 0.0f)
                    v[c] = powf(v[c], gamma);
            }
            Store(out, v[0] * 255.0f, v[1] * 255.0f, v[2] * 255.0f, palette);
        }
    }
}

template <class S, class T>
int RenderVector(unsigned char* dst, unsigned dstStride, S* src, unsigned bits, unsigned srcStride, unsigned nComps,
                 SKzLut* lut, unsigned width, unsigned count, unsigned loBits, unsigned hiBits,
                 void* (*threadproc)(SKzSpectBand*))
{
    // loBits and hiBits give the depth range of the sample type: 1..8 for bytes and 9..16 for
    // 16-bit samples. A bad depth or lut is rejected before anything is allocated.
    if (!LutUsable(lut, nComps) || bits < loBits || bits > hiBits)
        return KZ_ERR_INVALID_ARG;
    const unsigned rows = RowCount(count, width);
    if (rows == 0)
        return KZ_OK;
    const unsigned char* palette = Palette(lut);
    Arrays<T> a;
    if (prepare_arrays<T>(a.mask, a.first, a.padded, a.colours, a.offsets, a.gains, lut, nComps, a.over, a.under) !=
        0)
        return KZ_ERR_OUT_OF_MEMORY;
    // The top value of a sample at this depth; for 12 bits M = 4095 and scale = 1/4095.
    const unsigned M = (1u << bits) - 1;
    const float scale = 1.0f / float(M);
    const float gamma = float(lut->pParametric[0].dGamma);
    // top repeats M in every 8-bit or 16-bit lane, and TopOf reads lane 0 back on the band side.
    // ones has all bits set; both live in this frame and the band records point to them.
    __m128iEx top, ones;
    top.v = sizeof(S) == 1 ? _mm_set1_epi8(char(M)) : _mm_set1_epi16(short(M));
    ones.v = _mm_set1_epi32(-1);
    // Without room for the band records every row is drawn on the calling thread.
    unsigned team = BandCount(rows);
    SKzSpectBand* bands = nullptr;
    // Records are allocated for all team entries, although entry 0 is never filled, because band 0
    // calls RenderBand directly.
    if (team > 1) {
        bands = static_cast<SKzSpectBand*>(std::malloc(sizeof(SKzSpectBand) * team));
        if (bands == nullptr)
            team = 1;
    }
    // Frees the records on every return path, and only after SplitRows has returned, so no band's
    // record is released while its thread entry may still read it.
    struct FreeBands {
        SKzSpectBand* p;
        ~FreeBands() { std::free(p); }
    } freeBands{bands};
    return SplitRows(rows, team, [&](unsigned j, unsigned r0, unsigned r1) {
        if (j == 0) {
            RenderBand<S, T>(r0, r1, width, dst, dstStride, src, srcStride, nComps, a.mask, a.first, a.padded,
                             a.colours, a.offsets, a.gains, gamma, scale, palette, a.over, a.under, M);
            return;
        }
        // Each band has its own record, so bands share only read-only inputs and write disjoint
        // rows of dst.
        SKzSpectBand& b = bands[j];
        // Zeroing first leaves the fields this render does not use, pMaxSlot and pHisto, null.
        b = SKzSpectBand{};
        b.pDst = dst;
        b.uiDstStride = dstStride;
        b.pSrc = src;
        b.uiSrcStride = srcStride;
        b.uiComps = nComps;
        b.pMask = a.mask;
        b.uiFirst = a.first;
        b.uiPadded = a.padded;
        b.pColors = a.colours;
        b.pOffsets = a.offsets;
        b.pGains = a.gains;
        b.fGamma = gamma;
        b.fScale = scale;
        // The record field is not const; the thread entries only read the palette through it.
        b.pPalette = const_cast<unsigned char*>(palette);
        // The record points into this frame and into a's arrays, which stay alive until SplitRows
        // has returned.
        b.pTop = &top;
        b.pOnes = &ones;
        b.pOver = a.over;
        b.pUnder = a.under;
        b.uiWidth = width;
        b.uiFirstRow = r0;
        b.uiLastRow = r1;
        threadproc(&b);
    });
}

// Top value M of a band: lane 0 of its top-value vector.
template <class S>
unsigned TopOf(const __m128iEx* top)
{
    // The lane array is 16 or 8 entries wide to match the vector; memcpy reads lane 0 without
    // type-punning the vector. For 16-bit samples at 12 bits it yields 4095.
    S lanes[16 / sizeof(S)];
    std::memcpy(lanes, &top->v, sizeof lanes);
    return lanes[0];
}

// --------------------------------------------------------------------------
// Portable render members
// --------------------------------------------------------------------------

template <class S, class T>
int RenderPortable(unsigned char* dst, unsigned dstStride, const S* src, unsigned bits, unsigned srcStride,
                   unsigned nComps, SKzLut* lut, unsigned width, unsigned count, unsigned loBits, unsigned hiBits,
                   bool markOver)
{
    // Renders every row on the calling thread. Channels are added one at a time in run order, not
    // in StepSum's tree.
    if (!LutUsable(lut, nComps) || bits < loBits || bits > hiBits)
        return KZ_ERR_INVALID_ARG;
    const unsigned rows = RowCount(count, width);
    if (rows == 0)
        return KZ_OK;
    const unsigned char* palette = Palette(lut);
    Arrays<T> a;
    a.withGammas = true;
    if (prepare_arrays<T>(a.mask, a.first, a.padded, a.colours, a.offsets, a.gains, a.gammas, lut, nComps) != 0)
        return KZ_ERR_OUT_OF_MEMORY;
    const unsigned M = (1u << bits) - 1;
    // Folds 1/M and the byte scale into one factor: for 8 bits k is about 1.0, and for 10 bits it
    // is 255/1023, about 0.249.
    const float k = (1.0f / float(M)) * 255.0f;
    // Only the overexp kernels pass markOver. They paint the lut's single over colour, taken from
    // its blue, green and red fields, whatever its flag says.
    const SKzLutExpColor* overColour = markOver ? lut->pOverExpColor : nullptr;
    const v4* col = reinterpret_cast<const v4*>(a.colours);
    unsigned real = a.padded;
    while (real > 0 && a.mask[real - 1] == 0)
        --real;
    for (unsigned r = 0; r < rows; ++r) {
        const S* row = Row(src, srcStride, r);
        unsigned char* out = dst + size_t(r) * dstStride;
        for (unsigned x = 0; x < width; ++x, out += 3) {
            const S* s = row + size_t(x) * nComps + a.first;
            v4 sum = {0, 0, 0, 0};
            bool painted = false;
            // A pixel whose visible channel reads M is painted as soon as that channel is reached;
            // whatever the earlier channels added to sum is dropped.
            for (unsigned j = 0; j < real; ++j) {
                if (a.mask[j] == 0)
                    continue;
                if (overColour != nullptr && unsigned(s[j]) == M) {
                    out[0] = overColour->blue;
                    out[1] = overColour->green;
                    out[2] = overColour->red;
                    painted = true;
                    break;
                }
                const float t = (float(s[j]) + a.offsets[j]) * a.gains[j];
                sum += t * col[j];
            }
            if (!painted)
                Store(out, sum[0] * k, sum[1] * k, sum[2] * k, palette);
        }
    }
    return KZ_OK;
}

// --------------------------------------------------------------------------
// Statistics
// --------------------------------------------------------------------------

// Channel value of a plain member: the sample ANDed with its flag.
template <class S, class F>
inline float FlaggedValue(S sample, F flag)
{
    // Float samples are masked on their bit pattern: flag 0xFFFFFFFF keeps the value and flag 0
    // gives +0.0.
    if constexpr (std::is_same_v<S, float>) {
        uint32_t bits;
        std::memcpy(&bits, &sample, 4);
        bits &= flag;
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    } else {
        // Integer samples are masked as integers: flag 0xF0 on sample 0x37 gives 0x30, that is 48.
        return float(unsigned(sample) & unsigned(flag));
    }
}

// A NaN in v never replaces the slot value, because the comparison is false.
inline void KeepMax(v4& slot, v4 v)
{
    for (int c = 0; c < 4; ++c)
        if (v[c] > slot[c])
            slot[c] = v[c];
}

// Runs a band walk whose per-pixel values raise the band's maximum slot.
template <class Walk>
void MaxIntoSlot(__m128Ex* slot, Walk&& walk)
{
    // Works on a local copy and writes the slot back once. It starts from the slot's current
    // value, so the zeroing in MaxOverBands puts a floor of 0 under every maximum.
    v4 m = reinterpret_cast<v4&>(slot->v);
    walk([&](v4 v) { KeepMax(m, v); });
    reinterpret_cast<v4&>(slot->v) = m;
}

inline void Count(unsigned* blue, unsigned* green, unsigned* red, v4 v)
{
    // Rounds to the nearest bin by adding 0.5 and truncating: 12.4 goes to bin 12, 12.5 to bin 13,
    // -3 to bin 0, and 300 or NaN to bin 255.
    auto bin = [](float x) {
        x += 0.5f;
        if (!(x <= 255.0f))
            x = 255.0f;
        if (x < 0.0f)
            x = 0.0f;
        return unsigned(int(x));
    };
    // Lane 0 is red, lane 1 green and lane 2 blue, so each lane is counted into the histogram of
    // its own colour.
    ++red[bin(v[0])];
    ++green[bin(v[1])];
    ++blue[bin(v[2])];
}

// Plain members: channels 0 .. padded - 1 of each pixel, value = sample AND flag.
template <int B, class S, class F, class Sink>
void PlainBand(unsigned r0, unsigned r1, unsigned width, const S* src, unsigned srcStride, unsigned nComps,
               const F* flags, unsigned padded, const float* colours, float scale, Sink&& sink)
{
    const v4* col = reinterpret_cast<const v4*>(colours);
    // Build pads to 8 ceil(N / 8), so real equals nComps here; padding channels add 0 without
    // being read.
    const unsigned real = std::min(nComps, padded);
    for (unsigned r = r0; r <= r1; ++r) {
        const S* row = Row(src, srcStride, r);
        for (unsigned x = 0; x < width; ++x) {
            const S* s = row + size_t(x) * nComps;
            const v4 sum = StepSum<B>(col, padded, [&](unsigned j) {
                return j < real ? FlaggedValue<S, F>(s[j], flags[j]) : 0.0f;
            });
            // The sink receives the scaled colour of one pixel; the maximum and histogram members
            // differ only in their sink.
            sink(sum * scale);
        }
    }
}

// ex members: visible channels of the run from `first`, value = (s + offset) x gain.
template <int B, class S, class T, class Sink>
void ExBand(unsigned r0, unsigned r1, unsigned width, const S* src, unsigned srcStride, unsigned nComps,
            const T* mask, unsigned first, unsigned padded, const float* colours, const float* offsets,
            const float* gains, float scale, Sink&& sink)
{
    const v4* col = reinterpret_cast<const v4*>(colours);
    // The same trim as RenderBand: trailing hidden channels are never read from the source.
    unsigned real = padded;
    while (real > 0 && mask[real - 1] == 0)
        --real;
    for (unsigned r = r0; r <= r1; ++r) {
        const S* row = Row(src, srcStride, r);
        for (unsigned x = 0; x < width; ++x) {
            // s starts at the first visible channel, so index j of the run is component first + j
            // of the pixel.
            const S* s = row + size_t(x) * nComps + first;
            const v4 sum = StepSum<B>(col, padded, [&](unsigned j) {
                return j < real && mask[j] != 0 ? (float(s[j]) + offsets[j]) * gains[j] : 0.0f;
            });
            sink(sum * scale);
        }
    }
}

// Plain channel arrays: n = 8 ceil(N / 8) channels from component 0.
template <class S>
struct PlainArrays {
    // One flag per channel from component 0. The block has 8 extra zeroed entries past padded, and
    // the padding entries stay 0.
    S* mask = nullptr;
    float* colours = nullptr;
    unsigned padded = 0;
    ~PlainArrays()
    {
        std::free(mask);
        std::free(colours);
    }
    bool Build(unsigned nComps, const unsigned* colourValues, const S* flags)
    {
        // For nComps = 10, padded = 16, which also divides into steps of four for the float
        // members.
        padded = 8 * ((nComps + 7) / 8);
        mask = Alloc<S>(size_t(padded) + 8);
        colours = Alloc<float>(size_t(padded) * 4);
        if (mask == nullptr || colours == nullptr)
            return false;
        std::memset(mask, 0, (size_t(padded) + 8) * sizeof(S));
        std::memset(colours, 0, size_t(padded) * 4 * sizeof(float));
        for (unsigned j = 0; j < nComps; ++j) {
            // Without flags every mask is 0, so every value, and with it every maximum and
            // histogram bin, comes out as 0.
            mask[j] = flags != nullptr ? flags[j] : S(0);
            // Without colour values the colours stay zero, so every sum is 0.
            if (colourValues != nullptr)
                ColourVector(colours + 4 * size_t(j), colourValues[j]);
        }
        return true;
    }
};

// Maximum members: one slot per band, merged after the joins.
template <class Fn>
int MaxOverBands(double* maxOut, unsigned rows, Fn&& band)
{
    // Without room for a slot per band one band on the calling thread
    // measures every row into a slot of its own.
    __m128Ex single;
    // Reads the team limit once; the slot count, the split and the merge all use this one value.
    unsigned slots = BandCount(rows);
    // Each slot is 16 bytes and 16-aligned, so the requested size is a multiple of the alignment,
    // as aligned_alloc requires.
    __m128Ex* slot = slots > 1 ? static_cast<__m128Ex*>(std::aligned_alloc(16, sizeof(__m128Ex) * slots)) : nullptr;
    if (slot == nullptr)
        slots = 1;
    struct FreeSlots {
        __m128Ex* p;
        ~FreeSlots() { std::free(p); }
    } freeSlots{slot};
    // With one band the stack slot is used and nothing is allocated, so FreeSlots frees null.
    if (slot == nullptr)
        slot = &single;
    for (unsigned i = 0; i < slots; ++i)
        slot[i].v = _mm_setzero_ps();
    // Band j raises only slot j, so bands never write a shared location.
    const int r = SplitRows(rows, slots, [&](unsigned j, unsigned r0, unsigned r1) { band(j, r0, r1, &slot[j]); });
    if (r == KZ_OK) {
        // Starting at 0 matches the zeroed slots. Taking a maximum does not depend on band order,
        // so the result is the same for any split.
        float best[4] = {0, 0, 0, 0};
        for (unsigned i = 0; i < slots; ++i) {
            float lanes[4];
            std::memcpy(lanes, &slot[i].v, sizeof lanes);
            for (int c = 0; c < 4; ++c)
                best[c] = std::max(best[c], lanes[c]);
        }
        // Lanes are red, green, blue, while maxOut is ordered blue, green, red, so lane 2 goes
        // first.
        maxOut[0] = best[2];
        maxOut[1] = best[1];
        maxOut[2] = best[0];
    }
    return r;
}

// Histogram members: band 0 counts into the caller's arrays, band j into a
// private block; blocks are added in band order after the joins.
template <class Fn>
int HistOverBands(unsigned* blue, unsigned* green, unsigned* red, unsigned rows, Fn&& band)
{
    // Without room for the private blocks one band on the calling thread
    // counts every row straight into the caller's histograms.
    unsigned T = BandCount(rows);
    unsigned* blocks = nullptr;
    if (T > 1) {
        // Bands 1..T-1 each get 768 counters, three histograms of 256, zeroed by calloc so the
        // merge can add them as they stand.
        blocks = static_cast<unsigned*>(std::calloc(size_t(T - 1) * 768, sizeof(unsigned)));
        if (blocks == nullptr)
            T = 1;
    }
    const int r = SplitRows(rows, T, [&](unsigned j, unsigned r0, unsigned r1) {
        // Band 0 adds to the caller's arrays without clearing them, so the histograms accumulate
        // on top of whatever counts they held.
        if (j == 0)
            band(r0, r1, blue, green, red);
        else {
            unsigned* b = blocks + size_t(j - 1) * 768;
            band(r0, r1, b, b + 256, b + 512);
        }
    });
    // Private blocks are added only after every band has finished, in band order.
    if (r == KZ_OK)
        for (unsigned j = 1; j < T; ++j) {
            const unsigned* b = blocks + size_t(j - 1) * 768;
            for (int i = 0; i < 256; ++i) {
                blue[i] += b[i];
                green[i] += b[256 + i];
                red[i] += b[512 + i];
            }
        }
    std::free(blocks);
    return r;
}

void ZeroMax(double* maxOut)
{
    maxOut[0] = maxOut[1] = maxOut[2] = 0.0;
}

template <class S, class F>
int GetMaxPlain(double* maxOut, const S* src, unsigned srcStride, unsigned nComps, unsigned width, uint64_t count,
                const unsigned* colours, const F* flags, float scale,
                void (*calc)(unsigned, unsigned, unsigned, S*, unsigned, unsigned, F*, unsigned, float*, float,
                             __m128Ex*))
{
    // An empty picture yields zero maxima and KZ_OK without allocating.
    const unsigned rows = RowCount(count, width);
    if (rows == 0) {
        ZeroMax(maxOut);
        return KZ_OK;
    }
    PlainArrays<F> a;
    if (!a.Build(nComps, colours, flags))
        return KZ_ERR_OUT_OF_MEMORY;
    // The band index is not needed: MaxOverBands already hands each band its own slot.
    return MaxOverBands(maxOut, rows, [&](unsigned, unsigned r0, unsigned r1, __m128Ex* slot) {
        // The band functions take non-const pointers and only read the source; the const is cast
        // away to fit their signature.
        calc(r0, r1, width, const_cast<S*>(src), srcStride, nComps, a.mask, a.padded, a.colours, scale, slot);
    });
}

template <class S, class T>
int GetMaxEx(double* maxOut, const S* src, unsigned srcStride, unsigned nComps, unsigned width, uint64_t count,
             SKzLut* lut, float scaleBase,
             void (*calc)(unsigned, unsigned, unsigned, S*, unsigned, unsigned, T*, unsigned, unsigned, float*, float*,
                          float*, float, __m128Ex*))
{
    const unsigned rows = RowCount(count, width);
    // V is the lut mask's count from GetCount(-1). Callers have already checked the lut, since
    // this reads through it.
    const unsigned V = lut->maskComp.GetCount(-1);
    // No rows or no count gives zero maxima, which also keeps the division by V below from seeing
    // 0.
    if (rows == 0 || V == 0) {
        ZeroMax(maxOut);
        return KZ_OK;
    }
    Arrays<T> a;
    if (prepare_arrays<T>(a.mask, a.first, a.padded, a.colours, a.offsets, a.gains, lut, nComps, a.over, a.under) !=
        0)
        return KZ_ERR_OUT_OF_MEMORY;
    // For 8 bits and V = 2, scale = 255 / (2 x 255) = 0.5. Two visible channels at 255 with offset
    // 0, gain 1 and red colour 1.0 then give red 510 x 0.5 = 255.
    const float scale = 255.0f / (float(V) * scaleBase);
    return MaxOverBands(maxOut, rows, [&](unsigned, unsigned r0, unsigned r1, __m128Ex* slot) {
        calc(r0, r1, width, const_cast<S*>(src), srcStride, nComps, a.mask, a.first, a.padded, a.colours, a.offsets,
             a.gains, scale, slot);
    });
}
}  // namespace

// --------------------------------------------------------------------------
// Channel preparation
// --------------------------------------------------------------------------

namespace {
template <class T>
int PrepareCommon(T*& mask, unsigned& first, unsigned& padded, float*& colours, float*& offsets, float*& gains,
                  float** gammas, const SKzLut* lut, unsigned nComps, unsigned& runLength)
{
    // f is the first visible channel, or nComps when none is visible.
    unsigned f = nComps;
    for (unsigned k = 0; k < nComps; ++k)
        if (lut->maskComp.Get(k)) {
            f = k;
            break;
        }
    unsigned L = 0;
    if (f < nComps) {
        unsigned last = f;
        for (unsigned k = nComps; k-- > 0;)
            if (lut->maskComp.Get(k)) {
                last = k;
                break;
            }
        // The run spans hidden channels too. With nComps = 12 and channels 3, 5 and 9 visible, f =
        // 3 and L = 7, so n = 8.
        L = last - f + 1;
    }
    const unsigned n = 8 * ((L + 7) / 8);
    // The mask has extra zeroed entries past n: 9 for bytes, 5 for 16-bit and 3 for 32-bit masks.
    // With no visible channel n is 0 and Alloc still returns one element.
    mask = Alloc<T>(size_t(n) + 8 / sizeof(T) + 1);
    colours = Alloc<float>(size_t(n) * 4);
    offsets = Alloc<float>(n);
    gains = Alloc<float>(n);
    if (gammas != nullptr)
        *gammas = Alloc<float>(n);
    // On any failure every array is freed and nulled, so an owner's destructor frees nothing
    // twice.
    if (mask == nullptr || colours == nullptr || offsets == nullptr || gains == nullptr ||
        (gammas != nullptr && *gammas == nullptr)) {
        std::free(mask);
        std::free(colours);
        std::free(offsets);
        std::free(gains);
        if (gammas != nullptr) {
            std::free(*gammas);
            *gammas = nullptr;
        }
        mask = nullptr;
        colours = offsets = gains = nullptr;
        return KZ_ERR_OUT_OF_MEMORY;
    }
    // Zeroing covers the extra entries too, so padding and tail entries are always hidden.
    std::memset(mask, 0, (size_t(n) + 8 / sizeof(T) + 1) * sizeof(T));
    for (unsigned j = 0; j < n; ++j) {
        if (j < L) {
            // Reads the lut's parametric records f .. f + L - 1; LutUsable in the callers keeps
            // these within uiInComp.
            const SKzLutParametric& p = lut->pParametric[f + j];
            ColourVector(colours + 4 * size_t(j), p.uiColor);
            offsets[j] = float(p.dOffset);
            gains[j] = float(p.dGain);
            if (gammas != nullptr)
                (*gammas)[j] = float(p.dGamma);
            // A visible channel gets all bits set, which FlaggedValue-style masks and the tests
            // against 0 both read as on.
            mask[j] = lut->maskComp.Get(f + j) ? T(~T(0)) : T(0);
        } else {
            // Padding gets a zero colour, offset 0, gain 1 and gamma 1, so any product formed for
            // it adds 0.
            std::memset(colours + 4 * size_t(j), 0, 4 * sizeof(float));
            offsets[j] = 0.0f;
            gains[j] = 1.0f;
            if (gammas != nullptr)
                (*gammas)[j] = 1.0f;
        }
    }
    // The out-parameters are set only on success.
    first = f;
    padded = n;
    runLength = L;
    return KZ_OK;
}

unsigned char* Triples(const SKzLutExpColor* record, const SKzLut* lut, unsigned first, unsigned L, unsigned n)
{
    // Holds one triple per padded channel, at least one. Entries past the run stay zero from
    // calloc.
    unsigned char* t = static_cast<unsigned char*>(std::calloc(std::max(1u, n) * 3, 1));
    if (t == nullptr)
        return nullptr;
    for (unsigned j = 0; j < L; ++j) {
        unsigned char* e = t + 3 * size_t(j);
        // Flag 0 paints the record's fixed colour for every channel. Otherwise each channel's own
        // colour is inverted per byte: uiColor 0x00102030 gives blue 239, green 223 and red 207.
        if (record->flag == 0) {
            e[0] = record->blue;
            e[1] = record->green;
            e[2] = record->red;
        } else {
            const uint32_t c = lut->pParametric[first + j].uiColor;  // 0x00BBGGRR
            e[0] = static_cast<unsigned char>(255 - ((c >> 16) & 0xFF));
            e[1] = static_cast<unsigned char>(255 - ((c >> 8) & 0xFF));
            e[2] = static_cast<unsigned char>(255 - (c & 0xFF));
        }
    }
    return t;
}
}  // namespace

template <class T>
int prepare_arrays(T*& mask, unsigned int& first, unsigned int& padded, float*& colours, float*& offsets,
                   float*& gains, SKzLut* lut, unsigned int nComps, unsigned char*& over, unsigned char*& under)
{
    unsigned L = 0;
    if (PrepareCommon<T>(mask, first, padded, colours, offsets, gains, nullptr, lut, nComps, L) != KZ_OK)
        return KZ_ERR_OUT_OF_MEMORY;
    bool failed = false;
    // over and under are assigned only when the lut has the matching record, so callers pass them
    // in as null, as Arrays does.
    if (lut->pOverExpColor != nullptr) {
        over = Triples(lut->pOverExpColor, lut, first, L, padded);
        failed |= over == nullptr;
    }
    if (lut->pUnderExpColor != nullptr) {
        under = Triples(lut->pUnderExpColor, lut, first, L, padded);
        failed |= under == nullptr;
    }
    // If either triple array failed, both are freed with the channel arrays, and every output is
    // nulled.
    if (failed) {
        finish_arrays<T>(mask, colours, offsets, gains, over, under);
        mask = nullptr;
        colours = offsets = gains = nullptr;
        over = under = nullptr;
        return KZ_ERR_OUT_OF_MEMORY;
    }
    return KZ_OK;
}

template <class T>
int prepare_arrays(T*& mask, unsigned int& first, unsigned int& padded, float*& colours, float*& offsets,
                   float*& gains, float*& gammas, SKzLut* lut, unsigned int nComps)
{
    unsigned L = 0;
    // Nulled first, so a failed preparation leaves it null and a later finish_arrays frees nothing
    // through it.
    gammas = nullptr;
    return PrepareCommon<T>(mask, first, padded, colours, offsets, gains, &gammas, lut, nComps, L);
}

template <class T>
void finish_arrays(T* mask, float* colours, float* offsets, float* gains, unsigned char* over, unsigned char* under)
{
    // free ignores null pointers, so a partly filled or failed set is released without checks.
    std::free(mask);
    std::free(colours);
    std::free(offsets);
    std::free(gains);
    std::free(over);
    std::free(under);
}

template <class T>
void finish_arrays(T* mask, float* colours, float* offsets, float* gains, float* gammas)
{
    std::free(mask);
    std::free(colours);
    std::free(offsets);
    std::free(gains);
    std::free(gammas);
}

// Exported instantiations: byte, 16-bit and 32-bit masks for the over/under form, and byte and
// 16-bit masks for the gamma form, each paired with its finish_arrays below.
template KZ_EXPORT int prepare_arrays<unsigned char>(unsigned char*&, unsigned&, unsigned&, float*&, float*&, float*&,
                                                     SKzLut*, unsigned, unsigned char*&, unsigned char*&);
template KZ_EXPORT int prepare_arrays<unsigned short>(unsigned short*&, unsigned&, unsigned&, float*&, float*&,
                                                      float*&, SKzLut*, unsigned, unsigned char*&, unsigned char*&);
template KZ_EXPORT int prepare_arrays<unsigned int>(unsigned int*&, unsigned&, unsigned&, float*&, float*&, float*&,
                                                    SKzLut*, unsigned, unsigned char*&, unsigned char*&);
template KZ_EXPORT int prepare_arrays<unsigned char>(unsigned char*&, unsigned&, unsigned&, float*&, float*&, float*&,
                                                     float*&, SKzLut*, unsigned);
template KZ_EXPORT int prepare_arrays<unsigned short>(unsigned short*&, unsigned&, unsigned&, float*&, float*&,
                                                      float*&, float*&, SKzLut*, unsigned);
template KZ_EXPORT void finish_arrays<unsigned char>(unsigned char*, float*, float*, float*, unsigned char*,
                                                     unsigned char*);
template KZ_EXPORT void finish_arrays<unsigned short>(unsigned short*, float*, float*, float*, unsigned char*,
                                                      unsigned char*);
template KZ_EXPORT void finish_arrays<unsigned int>(unsigned int*, float*, float*, float*, unsigned char*,
                                                    unsigned char*);
template KZ_EXPORT void finish_arrays<unsigned char>(unsigned char*, float*, float*, float*, float*);
template KZ_EXPORT void finish_arrays<unsigned short>(unsigned short*, float*, float*, float*, float*);

// --------------------------------------------------------------------------
// Render: band functions, thread entries, kernels
// --------------------------------------------------------------------------

void spect_render_Nx8_3x8_sse_overexp_underexp_calc(unsigned int firstRow, unsigned int lastRow, unsigned int width,
                                                    unsigned char* dst, unsigned int dstStride, unsigned char* src,
                                                    unsigned int srcStride, unsigned int nComps, unsigned char* mask,
                                                    unsigned int first, unsigned int padded, float* colours,
                                                    float* offsets, float* gains, float gamma, float scale,
                                                    unsigned char* palette, unsigned char* over,
                                                    unsigned char* under, __m128iEx* top, __m128iEx* ones)
{
    // The top value travels in the vector and is read back as M; ones is not passed on.
    RenderBand<unsigned char, unsigned char>(firstRow, lastRow, width, dst, dstStride, src, srcStride, nComps, mask,
                                             first, padded, colours, offsets, gains, gamma, scale, palette, over,
                                             under, TopOf<unsigned char>(top));
}

void spect_render_Nx16_3x8_sse_overexp_underexp_calc(unsigned int firstRow, unsigned int lastRow,
                                                     unsigned int width, unsigned char* dst, unsigned int dstStride,
                                                     unsigned short* src, unsigned int srcStride,
                                                     unsigned int nComps, unsigned short* mask, unsigned int first,
                                                     unsigned int padded, float* colours, float* offsets,
                                                     float* gains, float gamma, float scale, unsigned char* palette,
                                                     unsigned char* over, unsigned char* under, __m128iEx* top,
                                                     __m128iEx* ones)
{
    RenderBand<unsigned short, unsigned short>(firstRow, lastRow, width, dst, dstStride, src, srcStride, nComps,
                                               mask, first, padded, colours, offsets, gains, gamma, scale, palette,
                                               over, under, TopOf<unsigned short>(top));
}

// Thread entry of a render band: unpacks the record into the byte-sample band function and returns
// null.
void* spect_render_Nx8_3x8_sse_overexp_underexp_threadproc(SKzSpectBand* b)
{
    spect_render_Nx8_3x8_sse_overexp_underexp_calc(
        b->uiFirstRow, b->uiLastRow, b->uiWidth, b->pDst, b->uiDstStride, static_cast<unsigned char*>(b->pSrc),
        b->uiSrcStride, b->uiComps, static_cast<unsigned char*>(b->pMask), b->uiFirst, b->uiPadded, b->pColors,
        b->pOffsets, b->pGains, b->fGamma, b->fScale, b->pPalette, b->pOver, b->pUnder, b->pTop, b->pOnes);
    return nullptr;
}

// The same for 16-bit samples and masks.
void* spect_render_Nx16_3x8_sse_overexp_underexp_threadproc(SKzSpectBand* b)
{
    spect_render_Nx16_3x8_sse_overexp_underexp_calc(
        b->uiFirstRow, b->uiLastRow, b->uiWidth, b->pDst, b->uiDstStride, static_cast<unsigned short*>(b->pSrc),
        b->uiSrcStride, b->uiComps, static_cast<unsigned short*>(b->pMask), b->uiFirst, b->uiPadded, b->pColors,
        b->pOffsets, b->pGains, b->fGamma, b->fScale, b->pPalette, b->pOver, b->pUnder, b->pTop, b->pOnes);
    return nullptr;
}

int spect_render_Nx8_3x8_sse_overexp_underexp(unsigned char* dst, unsigned int dstStride, unsigned char* src,
                                              unsigned int bits, unsigned int srcStride, unsigned int nComps,
                                              SKzLut* lut, unsigned int width, unsigned int count)
{
    // Byte samples take depths 1..8.
    return RenderVector<unsigned char, unsigned char>(dst, dstStride, src, bits, srcStride, nComps, lut, width, count,
                                                      1, 8, spect_render_Nx8_3x8_sse_overexp_underexp_threadproc);
}

int spect_render_Nx16_3x8_sse_overexp_underexp(unsigned char* dst, unsigned int dstStride, unsigned short* src,
                                               unsigned int bits, unsigned int srcStride, unsigned int nComps,
                                               SKzLut* lut, unsigned int width, unsigned int count)
{
    // 16-bit samples take depths 9..16.
    return RenderVector<unsigned short, unsigned short>(dst, dstStride, src, bits, srcStride, nComps, lut, width,
                                                        count, 9, 16,
                                                        spect_render_Nx16_3x8_sse_overexp_underexp_threadproc);
}

int spect_render_Nx8_3x8_float_overexp(unsigned char* dst, unsigned int dstStride, unsigned char* src,
                                       unsigned int bits, unsigned int srcStride, unsigned int nComps, SKzLut* lut,
                                       unsigned int width, unsigned int count)
{
    // Renders with the lut's over colour painted on samples at M.
    return RenderPortable<unsigned char, unsigned char>(dst, dstStride, src, bits, srcStride, nComps, lut, width,
                                                        count, 1, 8, true);
}

int spect_render_Nx16_3x8_float_overexp(unsigned char* dst, unsigned int dstStride, unsigned short* src,
                                        unsigned int bits, unsigned int srcStride, unsigned int nComps, SKzLut* lut,
                                        unsigned int width, unsigned int count)
{
    return RenderPortable<unsigned short, unsigned short>(dst, dstStride, src, bits, srcStride, nComps, lut, width,
                                                          count, 9, 16, true);
}

int spect_render_Nx8_3x8_float(unsigned char* dst, unsigned int dstStride, unsigned char* src, unsigned int bits,
                               unsigned int srcStride, unsigned int nComps, SKzLut* lut, unsigned int width,
                               unsigned int count)
{
    // The same render without any over colour.
    return RenderPortable<unsigned char, unsigned char>(dst, dstStride, src, bits, srcStride, nComps, lut, width,
                                                        count, 1, 8, false);
}

int spect_render_Nx16_3x8_float(unsigned char* dst, unsigned int dstStride, unsigned short* src, unsigned int bits,
                                unsigned int srcStride, unsigned int nComps, SKzLut* lut, unsigned int width,
                                unsigned int count)
{
    return RenderPortable<unsigned short, unsigned short>(dst, dstStride, src, bits, srcStride, nComps, lut, width,
                                                          count, 9, 16, false);
}

int spect_render_NxFloat_3x8_float(unsigned char* dst, unsigned int dstStride, float* src, unsigned int srcStride,
                                   unsigned int nComps, SKzLut* lut, unsigned int width, unsigned long long count,
                                   float min, float max)
{
    // Renders every row on the calling thread; the float range replaces the integer depth.
    if (!LutUsable(lut, nComps))
        return KZ_ERR_INVALID_ARG;
    const uint64_t rows64 = width == 0 ? 0 : count / width;
    if (rows64 == 0)
        return KZ_OK;
    // Rows are held at 0x7FFFFFFF.
    const unsigned rows = rows64 > 0x7FFFFFFFull ? 0x7FFFFFFFu : unsigned(rows64);
    const unsigned char* palette = Palette(lut);
    Arrays<unsigned char> a;
    a.withGammas = true;
    if (prepare_arrays<unsigned char>(a.mask, a.first, a.padded, a.colours, a.offsets, a.gains, a.gammas, lut,
                                      nComps) != 0)
        return KZ_ERR_OUT_OF_MEMORY;
    // For min = -2 and max = 3 the range is 5, so t = 2.5 maps to half of 255 before gamma.
    const float range = FloatRange(min, max);
    const float inv = 1.0f / range;
    const float k = 255.0f * inv;
    const v4* col = reinterpret_cast<const v4*>(a.colours);
    unsigned real = a.padded;
    while (real > 0 && a.mask[real - 1] == 0)
        --real;
    for (unsigned r = 0; r < rows; ++r) {
        // srcStride is in bytes; the offset is formed in 64 bits and then divided into floats, so
        // a stride that is not a multiple of 4 is truncated to whole floats.
        const float* row = src + (uint64_t(r) * srcStride) / 4;
        unsigned char* out = dst + size_t(r) * dstStride;
        for (unsigned x = 0; x < width; ++x, out += 3) {
            const float* s = row + size_t(x) * nComps + a.first;
            v4 acc = {0, 0, 0, 0};
            for (unsigned j = 0; j < real; ++j) {
                if (a.mask[j] == 0)
                    continue;
                const float t = (s[j] + a.offsets[j]) * a.gains[j];
                // Gamma is applied per channel here, before mixing; the integer renderers apply
                // one gamma to the mixed sum.
                const float g = a.gammas[j];
                float y;
                // A non-positive base is left unpowered, as the integer kernels treat their sums.
                if (IsNotOne(g) && t * inv > 0.0f)
                    y = powf(t * inv, g) * 255.0f;
                else
                    y = t * k;
                const v4 p = col[j] * y;
                // Blends on the 0..255 scale as acc + p - acc x p / 255: acc = 128 and p = 128
                // give about 191.75. Inputs within 0..255 keep acc within 0..255.
                acc = (acc + p) - (acc * kByteToUnit) * p;
            }
            Store(out, acc[0], acc[1], acc[2], palette);
        }
    }
    return KZ_OK;
}

// --------------------------------------------------------------------------
// Statistics: band functions, thread entries, kernels
// --------------------------------------------------------------------------

void spect_getmaxrgb_Nx8_sse_calc(unsigned int firstRow, unsigned int lastRow, unsigned int width, unsigned char* src,
                                  unsigned int srcStride, unsigned int nComps, unsigned char* mask,
                                  unsigned int padded, float* colours, float scale, __m128Ex* slot)
{
    // Byte samples, summed in steps of eight channels.
    MaxIntoSlot(slot, [&](auto keep) { PlainBand<8>(firstRow, lastRow, width, src, srcStride, nComps, mask, padded, colours, scale, keep); });
}

void spect_getmaxrgb_Nx16_sse_calc(unsigned int firstRow, unsigned int lastRow, unsigned int width,
                                   unsigned short* src, unsigned int srcStride, unsigned int nComps,
                                   unsigned short* mask, unsigned int padded, float* colours, float scale,
                                   __m128Ex* slot)
{
    // 16-bit samples, also in steps of eight.
    MaxIntoSlot(slot, [&](auto keep) { PlainBand<8>(firstRow, lastRow, width, src, srcStride, nComps, mask, padded, colours, scale, keep); });
}

void spect_getmaxrgb_NxFloat_sse_calc(unsigned int firstRow, unsigned int lastRow, unsigned int width, float* src,
                                      unsigned int srcStride, unsigned int nComps, unsigned int* mask,
                                      unsigned int padded, float* colours, float scale, __m128Ex* slot)
{
    // Float samples, in steps of four channels.
    MaxIntoSlot(slot, [&](auto keep) { PlainBand<4>(firstRow, lastRow, width, src, srcStride, nComps, mask, padded, colours, scale, keep); });
}

void spect_getmaxrgbex_Nx8_sse_calc(unsigned int firstRow, unsigned int lastRow, unsigned int width,
                                    unsigned char* src, unsigned int srcStride, unsigned int nComps,
                                    unsigned char* mask, unsigned int first, unsigned int padded, float* colours,
                                    float* offsets, float* gains, float scale, __m128Ex* slot)
{
    // Byte samples, visible run only, in steps of eight.
    MaxIntoSlot(slot, [&](auto keep) { ExBand<8>(firstRow, lastRow, width, src, srcStride, nComps, mask, first, padded, colours, offsets, gains, scale, keep); });
}

void spect_getmaxrgbex_Nx16_sse_calc(unsigned int firstRow, unsigned int lastRow, unsigned int width,
                                     unsigned short* src, unsigned int srcStride, unsigned int nComps,
                                     unsigned short* mask, unsigned int first, unsigned int padded, float* colours,
                                     float* offsets, float* gains, float scale, __m128Ex* slot)
{
    // 16-bit samples, visible run only, in steps of eight.
    MaxIntoSlot(slot, [&](auto keep) { ExBand<8>(firstRow, lastRow, width, src, srcStride, nComps, mask, first, padded, colours, offsets, gains, scale, keep); });
}

void spect_getmaxrgbex_NxFloat_sse_calc(unsigned int firstRow, unsigned int lastRow, unsigned int width, float* src,
                                        unsigned int srcStride, unsigned int nComps, unsigned int* mask,
                                        unsigned int first, unsigned int padded, float* colours, float* offsets,
                                        float* gains, float scale, __m128Ex* slot)
{
    // Float samples, visible run only, in steps of four.
    MaxIntoSlot(slot, [&](auto keep) { ExBand<4>(firstRow, lastRow, width, src, srcStride, nComps, mask, first, padded, colours, offsets, gains, scale, keep); });
}

void spect_gethistorgb_NxFloat_sse_calc(unsigned int firstRow, unsigned int lastRow, unsigned int width, float* src,
                                        unsigned int srcStride, unsigned int nComps, unsigned int* mask,
                                        unsigned int padded, float* colours, float scale, unsigned int* histBlue,
                                        unsigned int* histGreen, unsigned int* histRed)
{
    // Counts each pixel's scaled colour into the three histograms passed in, which are either the
    // caller's or a private block.
    PlainBand<4>(firstRow, lastRow, width, src, srcStride, nComps, mask, padded, colours, scale,
                 [&](v4 v) { Count(histBlue, histGreen, histRed, v); });
}

void spect_gethistorgbex_NxFloat_sse_calc(unsigned int firstRow, unsigned int lastRow, unsigned int width,
                                          float* src, unsigned int srcStride, unsigned int nComps, unsigned int* mask,
                                          unsigned int first, unsigned int padded, float* colours, float* offsets,
                                          float* gains, float scale, unsigned int* histBlue, unsigned int* histGreen,
                                          unsigned int* histRed)
{
    // The same counting over the visible run with offsets and gains.
    ExBand<4>(firstRow, lastRow, width, src, srcStride, nComps, mask, first, padded, colours, offsets, gains, scale,
              [&](v4 v) { Count(histBlue, histGreen, histRed, v); });
}

// Defines a thread entry that unpacks a record into the named band function and raises the slot
// pMaxSlot points to.
#define KZ_MAX_THREADPROC(name, S, T)                                                                             \
    void* name##_threadproc(SKzSpectBand* b)                                                                       \
    {                                                                                                              \
        name##_calc(b->uiFirstRow, b->uiLastRow, b->uiWidth, static_cast<S*>(b->pSrc), b->uiSrcStride, b->uiComps, \
                    static_cast<T*>(b->pMask), b->uiPadded, b->pColors, b->fScale, b->pMaxSlot);                   \
        return nullptr;                                                                                            \
    }
// One entry per plain maximum member: byte, 16-bit and float samples with matching mask types.
KZ_MAX_THREADPROC(spect_getmaxrgb_Nx8_sse, unsigned char, unsigned char)
KZ_MAX_THREADPROC(spect_getmaxrgb_Nx16_sse, unsigned short, unsigned short)
KZ_MAX_THREADPROC(spect_getmaxrgb_NxFloat_sse, float, unsigned int)
#undef KZ_MAX_THREADPROC

#define KZ_MAXEX_THREADPROC(name, S, T)                                                                            \
    void* name##_threadproc(SKzSpectBand* b)                                                                       \
    {                                                                                                              \
        name##_calc(b->uiFirstRow, b->uiLastRow, b->uiWidth, static_cast<S*>(b->pSrc), b->uiSrcStride, b->uiComps, \
                    static_cast<T*>(b->pMask), b->uiFirst, b->uiPadded, b->pColors, b->pOffsets, b->pGains,        \
                    b->fScale, b->pMaxSlot);                                                                       \
        return nullptr;                                                                                            \
    }
KZ_MAXEX_THREADPROC(spect_getmaxrgbex_Nx8_sse, unsigned char, unsigned char)
KZ_MAXEX_THREADPROC(spect_getmaxrgbex_Nx16_sse, unsigned short, unsigned short)
KZ_MAXEX_THREADPROC(spect_getmaxrgbex_NxFloat_sse, float, unsigned int)
#undef KZ_MAXEX_THREADPROC

void* spect_gethistorgb_NxFloat_sse_threadproc(SKzSpectBand* b)
{
    // The record's pHisto holds three consecutive 256-counter histograms in blue, green, red
    // order.
    spect_gethistorgb_NxFloat_sse_calc(b->uiFirstRow, b->uiLastRow, b->uiWidth, static_cast<float*>(b->pSrc),
                                       b->uiSrcStride, b->uiComps, static_cast<unsigned int*>(b->pMask), b->uiPadded,
                                       b->pColors, b->fScale, b->pHisto, b->pHisto + 256, b->pHisto + 512);
    return nullptr;
}

void* spect_gethistorgbex_NxFloat_sse_threadproc(SKzSpectBand* b)
{
    // The same for the visible-run histogram.
    spect_gethistorgbex_NxFloat_sse_calc(b->uiFirstRow, b->uiLastRow, b->uiWidth, static_cast<float*>(b->pSrc),
                                         b->uiSrcStride, b->uiComps, static_cast<unsigned int*>(b->pMask), b->uiFirst,
                                         b->uiPadded, b->pColors, b->pOffsets, b->pGains, b->fScale, b->pHisto,
                                         b->pHisto + 256, b->pHisto + 512);
    return nullptr;
}

namespace {
// Runs a statistics band: band 0 through its band function, the others
// through the thread entry with a band record (the record of band j lives in
// the calling frame until the joins).
SKzSpectBand BandRecord(void* src, unsigned srcStride, unsigned nComps, void* mask, unsigned first, unsigned padded,
                        float* colours, float* offsets, float* gains, float scale, unsigned width, unsigned r0,
                        unsigned r1)
{
    // Value-initialised, so the fields not set here, such as pDst, pMaxSlot and pHisto, are null
    // or 0; the histogram callers set pHisto afterwards.
    SKzSpectBand b{};
    b.pSrc = src;
    b.uiSrcStride = srcStride;
    b.uiComps = nComps;
    b.pMask = mask;
    b.uiFirst = first;
    b.uiPadded = padded;
    b.pColors = colours;
    b.pOffsets = offsets;
    b.pGains = gains;
    b.fScale = scale;
    b.uiWidth = width;
    b.uiFirstRow = r0;
    b.uiLastRow = r1;
    return b;
}
}  // namespace

int spect_getmaxrgb_Nx8_sse(double* maxOut, unsigned char* src, unsigned int srcStride, unsigned int bits,
                            unsigned int nComps, unsigned int width, unsigned int count, unsigned int* colours,
                            unsigned char* flags, double factor)
{
    // Byte samples take depths 1..8; the check comes before anything is read or written.
    if (bits < 1 || bits > 8)
        return KZ_ERR_INVALID_ARG;
    // Computed in double and rounded once: 8 bits and factor 1 give 1.0, and 4 bits give 17.
    const float scale = float((255.0 / double((1u << bits) - 1)) * factor);
    return GetMaxPlain<unsigned char, unsigned char>(maxOut, src, srcStride, nComps, width, count, colours, flags, scale,
                                         spect_getmaxrgb_Nx8_sse_calc);
}

int spect_getmaxrgb_Nx16_sse(double* maxOut, unsigned short* src, unsigned int srcStride, unsigned int bits,
                             unsigned int nComps, unsigned int width, unsigned int count, unsigned int* colours,
                             unsigned short* flags, double factor)
{
    if (bits < 9 || bits > 16)
        return KZ_ERR_INVALID_ARG;
    // For 16 bits and factor 1, scale = 255/65535, so a full sample maps to 255.
    const float scale = float((255.0 / double((1u << bits) - 1)) * factor);
    return GetMaxPlain<unsigned short, unsigned short>(maxOut, src, srcStride, nComps, width, count, colours, flags, scale,
                                          spect_getmaxrgb_Nx16_sse_calc);
}

int spect_getmaxrgb_NxFloat_sse(double* maxOut, float* src, unsigned int srcStride, float min, float max,
                                unsigned int nComps, unsigned int width, unsigned long long count,
                                unsigned int* colours, unsigned int* flags, double factor)
{
    // No depth applies here; the range maps to 255. Both bounds 0 give 255 x factor.
    const float scale = float(factor * (255.0 / double(FloatRange(min, max))));
    return GetMaxPlain<float, unsigned int>(maxOut, src, srcStride, nComps, width, count, colours, flags, scale,
                                            spect_getmaxrgb_NxFloat_sse_calc);
}

int spect_getmaxrgbex_Nx8_sse(double* maxOut, unsigned char* src, unsigned int srcStride, unsigned int bits,
                              unsigned int nComps, unsigned int width, unsigned int count, SKzLut* lut)
{
    // The lut is checked before GetMaxEx reads its mask.
    if (!LutUsable(lut, nComps) || bits < 1 || bits > 8)
        return KZ_ERR_INVALID_ARG;
    // The base is M, so the scale becomes 255 / (V x M).
    return GetMaxEx<unsigned char, unsigned char>(maxOut, src, srcStride, nComps, width, count, lut,
                                                  float((1u << bits) - 1), spect_getmaxrgbex_Nx8_sse_calc);
}

int spect_getmaxrgbex_Nx16_sse(double* maxOut, unsigned short* src, unsigned int srcStride, unsigned int bits,
                               unsigned int nComps, unsigned int width, unsigned int count, SKzLut* lut)
{
    if (!LutUsable(lut, nComps) || bits < 9 || bits > 16)
        return KZ_ERR_INVALID_ARG;
    return GetMaxEx<unsigned short, unsigned short>(maxOut, src, srcStride, nComps, width, count, lut,
                                                    float((1u << bits) - 1), spect_getmaxrgbex_Nx16_sse_calc);
}

int spect_getmaxrgbex_NxFloat_sse(double* maxOut, float* src, unsigned int srcStride, float min, float max,
                                  unsigned int nComps, unsigned int width, unsigned long long count, SKzLut* lut)
{
    if (!LutUsable(lut, nComps))
        return KZ_ERR_INVALID_ARG;
    // The float range takes M's place in the scale.
    return GetMaxEx<float, unsigned int>(maxOut, src, srcStride, nComps, width, count, lut, FloatRange(min, max),
                                         spect_getmaxrgbex_NxFloat_sse_calc);
}

int spect_gethistorgb_NxFloat_sse(unsigned int* histBlue, unsigned int* histGreen, unsigned int* histRed,
                                  float* src, unsigned int srcStride, float min, float max, unsigned int nComps,
                                  unsigned int width, unsigned long long count, unsigned int* colours,
                                  unsigned int* flags, double factor)
{
    // An empty picture leaves the caller's histograms untouched.
    const unsigned rows = RowCount(count, width);
    if (rows == 0)
        return KZ_OK;
    const float scale = float(factor * (255.0 / double(FloatRange(min, max))));
    PlainArrays<unsigned int> a;
    if (!a.Build(nComps, colours, flags))
        return KZ_ERR_OUT_OF_MEMORY;
    return HistOverBands(histBlue, histGreen, histRed, rows,
                         [&](unsigned r0, unsigned r1, unsigned* b, unsigned* g, unsigned* r) {
                             // Only band 0 receives the caller's blue array, so this test picks
                             // the direct call. The other bands build a record on their own stack
                             // and go through the thread entry.
                             if (b == histBlue) {
                                 spect_gethistorgb_NxFloat_sse_calc(r0, r1, width, src, srcStride, nComps, a.mask,
                                                                    a.padded, a.colours, scale, b, g, r);
                                 return;
                             }
                             // The plain member has no run offset and no offsets or gains, hence 0
                             // and nulls.
                             SKzSpectBand rec = BandRecord(src, srcStride, nComps, a.mask, 0, a.padded,
                                                                 a.colours, nullptr, nullptr, scale, width, r0, r1);
                             rec.pHisto = b;
                             spect_gethistorgb_NxFloat_sse_threadproc(&rec);
                         });
}

int spect_gethistorgbex_NxFloat_sse(unsigned int* histBlue, unsigned int* histGreen, unsigned int* histRed,
                                    float* src, unsigned int srcStride, float min, float max, unsigned int nComps,
                                    unsigned int width, unsigned long long count, SKzLut* lut)
{
    if (!LutUsable(lut, nComps))
        return KZ_ERR_INVALID_ARG;
    const unsigned rows = RowCount(count, width);
    if (rows == 0)
        return KZ_OK;
    // GetCount(-1) gives the count that scales the sums; zero takes the shortcut below.
    const unsigned V = lut->maskComp.GetCount(-1);
    if (V == 0) {
        // Nothing to measure: every pixel counts in bin 0.
        const uint64_t pixels = uint64_t(rows) * width;
        // The pixel total is cut to unsigned when it is added.
        histBlue[0] += unsigned(pixels);
        histGreen[0] += unsigned(pixels);
        histRed[0] += unsigned(pixels);
        return KZ_OK;
    }
    Arrays<unsigned int> a;
    if (prepare_arrays<unsigned int>(a.mask, a.first, a.padded, a.colours, a.offsets, a.gains, lut, nComps, a.over,
                                     a.under) != 0)
        return KZ_ERR_OUT_OF_MEMORY;
    // For range 1 and V = 4 the scale is 255/4, so four full channels of white add up to 255.
    const float scale = 255.0f / (float(V) * FloatRange(min, max));
    return HistOverBands(histBlue, histGreen, histRed, rows,
                         [&](unsigned r0, unsigned r1, unsigned* b, unsigned* g, unsigned* r) {
                             if (b == histBlue) {
                                 spect_gethistorgbex_NxFloat_sse_calc(r0, r1, width, src, srcStride, nComps, a.mask,
                                                                      a.first, a.padded, a.colours, a.offsets,
                                                                      a.gains, scale, b, g, r);
                                 return;
                             }
                             SKzSpectBand rec =
                                 BandRecord(src, srcStride, nComps, a.mask, a.first, a.padded, a.colours,
                                                  a.offsets, a.gains, scale, width, r0, r1);
                             rec.pHisto = b;
                             spect_gethistorgbex_NxFloat_sse_threadproc(&rec);
                         });
}

int spect_getminmaxmean_Nx16_float(double* mins, double* maxs, double* sums, unsigned char* maxColour,
                                   unsigned short* src, unsigned int srcStride, unsigned int reserved,
                                   unsigned int nComps, unsigned int width, unsigned int count,
                                   unsigned int* colours, unsigned short* flags, double scale)
{
    (void)reserved;
    // Channels are padded to a multiple of eight only for the colour table; the statistics use the
    // nComps real ones.
    const unsigned n = 8 * ((nComps + 7) / 8);
    std::vector<float> col, rowMin, rowMax, rowSum;
    // The vectors throw on allocation failure, which is reported as out of memory.
    try {
        col.assign(size_t(n) * 4, 0.0f);
        rowMin.resize(n);
        rowMax.resize(n);
        rowSum.resize(n);
    } catch (...) {
        return KZ_ERR_OUT_OF_MEMORY;
    }
    if (colours != nullptr)
        for (unsigned j = 0; j < nComps; ++j)
            ColourVector(col.data() + 4 * size_t(j), colours[j]);
    for (unsigned j = 0; j < nComps; ++j) {
        // Each output starts at the largest float, 0 and 0, even when there are no rows, so a
        // channel that is never flagged keeps these values.
        if (mins)
            mins[j] = 3.4028234663852886e38;
        if (maxs)
            maxs[j] = 0.0;
        if (sums)
            sums[j] = 0.0;
    }
    const unsigned rows = width == 0 ? 0 : count / width;
    // Zero rows, or a count too large for int, ends here with a black maximum colour.
    if (int(rows) <= 0) {
        if (maxColour)
            maxColour[0] = maxColour[1] = maxColour[2] = 0;
        return KZ_OK;
    }
    // For scale = 1/65535, a full sample under a red colour of 1.0 contributes 255 to red.
    const float k = float(scale * 255.0);
    float P[3] = {0, 0, 0};  // red, green, blue
    for (unsigned r = 0; r < rows; ++r) {
        // Each row is gathered in float and merged into the double outputs once per row, so a
        // float sum covers at most one row of samples.
        std::fill(rowMin.begin(), rowMin.end(), 3.4028235e38f);
        std::fill(rowMax.begin(), rowMax.end(), 0.0f);
        std::fill(rowSum.begin(), rowSum.end(), 0.0f);
        const unsigned short* row = Row(src, srcStride, r);
        for (unsigned x = 0; x < width; ++x) {
            const unsigned short* s = row + size_t(x) * nComps;
            float C[3] = {0, 0, 0};
            for (unsigned j = 0; j < nComps; ++j) {
                // Channels without a flag add neither to the statistics nor to the colour.
                if (flags == nullptr || flags[j] == 0)
                    continue;
                const float v = float(s[j]);
                rowMin[j] = std::min(rowMin[j], v);
                rowMax[j] = std::max(rowMax[j], v);
                rowSum[j] += v;
                if (colours != nullptr)
                    for (int c = 0; c < 3; ++c)
                        C[c] += col[4 * size_t(j) + c] * v;
            }
            // Each pixel's colour is clamped to 0..255 before it can raise the maximum.
            for (int c = 0; c < 3; ++c) {
                float w = C[c] * k;
                w = std::min(w, 255.0f);
                w = std::max(w, 0.0f);
                P[c] = std::max(P[c], w);
            }
        }
        for (unsigned j = 0; j < nComps; ++j) {
            if (flags == nullptr || flags[j] == 0)
                continue;
            if (mins)
                mins[j] = std::min(mins[j], double(rowMin[j]));
            if (maxs)
                maxs[j] = std::max(maxs[j], double(rowMax[j]));
            if (sums)
                sums[j] += double(rowSum[j]);
        }
    }
    if (maxColour) {
        // P is red, green, blue; maxColour is written blue, green, red, truncated to bytes.
        maxColour[0] = static_cast<unsigned char>(int(P[2]));
        maxColour[1] = static_cast<unsigned char>(int(P[1]));
        maxColour[2] = static_cast<unsigned char>(int(P[0]));
    }
    return KZ_OK;
}

// The band record is handed to host-visible thread entries: its layout is fixed.
static_assert(sizeof(__m128iEx) == 16 && alignof(__m128iEx) == 16);
static_assert(sizeof(__m128Ex) == 16 && alignof(__m128Ex) == 16);
// The offsets match 8-byte pointers and 4-byte unsigned and float fields, with 4 bytes of padding
// after uiDstStride and after uiLastRow.
static_assert(offsetof(SKzSpectBand, pDst) == 0);
static_assert(offsetof(SKzSpectBand, uiDstStride) == 8);
static_assert(offsetof(SKzSpectBand, pSrc) == 16);
static_assert(offsetof(SKzSpectBand, uiSrcStride) == 24);
static_assert(offsetof(SKzSpectBand, uiComps) == 28);
static_assert(offsetof(SKzSpectBand, pMask) == 32);
static_assert(offsetof(SKzSpectBand, uiFirst) == 40);
static_assert(offsetof(SKzSpectBand, uiPadded) == 44);
static_assert(offsetof(SKzSpectBand, pColors) == 48);
static_assert(offsetof(SKzSpectBand, pOffsets) == 56);
static_assert(offsetof(SKzSpectBand, pGains) == 64);
static_assert(offsetof(SKzSpectBand, fGamma) == 72);
static_assert(offsetof(SKzSpectBand, fScale) == 76);
static_assert(offsetof(SKzSpectBand, pPalette) == 80);
static_assert(offsetof(SKzSpectBand, pTop) == 88);
static_assert(offsetof(SKzSpectBand, pOnes) == 96);
static_assert(offsetof(SKzSpectBand, pOver) == 104);
static_assert(offsetof(SKzSpectBand, pUnder) == 112);
static_assert(offsetof(SKzSpectBand, uiWidth) == 120);
static_assert(offsetof(SKzSpectBand, uiFirstRow) == 124);
static_assert(offsetof(SKzSpectBand, uiLastRow) == 128);
static_assert(offsetof(SKzSpectBand, pMaxSlot) == 136);
static_assert(offsetof(SKzSpectBand, pHisto) == 144);
static_assert(sizeof(SKzSpectBand) == 152);
