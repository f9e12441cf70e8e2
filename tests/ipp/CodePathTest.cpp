//
// Every code path of the library the processor can run (the baseline always) against plain scalar
// references, bit for bit: seeded random data mixed with every saturation and rounding boundary,
// NaNs, infinities, zeros and denormals, at lengths that cover the vector bodies and their tails,
// at offsets that misalign them, with guard elements behind every destination.
//
#include <ipps.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

// The lowest feature set the tests select. Every path list starts with it, and ippSetCpuFeatures
// refuses any set below it.
constexpr Ipp64u kBaseline = ippCPUID_MMX | ippCPUID_SSE | ippCPUID_SSE2;
// Number of guard elements after each destination; every byte of them holds kGuardByte.
constexpr int kGuard = 16;
constexpr Ipp8u kGuardByte = 0xA5;

// The sets include the OS-enabled flags as well as the instruction bits, so a path is chosen only
// where the processor reports both.
constexpr Ipp64u kAvx2 = kBaseline | ippCPUID_AVX | ippAVX_ENABLEDBYOS | ippCPUID_AVX2;
constexpr Ipp64u kAvx512 = kAvx2 | ippCPUID_AVX512F | ippCPUID_AVX512CD | ippCPUID_AVX512BW | ippCPUID_AVX512DQ |
                           ippCPUID_AVX512VL | ippAVX512_ENABLEDBYOS;

// The feature sets of the paths this processor runs: the baseline, AVX2 where it has that,
// AVX-512 without VBMI where it has both, and everything it has.
std::vector<Ipp64u> PathsToTest()
{
    Ipp64u all = 0;
    EXPECT_EQ(ippGetCpuFeatures(&all, nullptr), ippStsNoErr);
    std::vector<Ipp64u> paths = {kBaseline};
    // Added only when the processor has AVX2 and more. A processor whose features are exactly
    // kAvx2 already gets that set as the final all entry, so adding it here would test it twice.
    if ((all & kAvx2) == kAvx2 && all != kAvx2) {
        paths.push_back(kAvx2);
    }
    // All features minus VBMI, a set that keeps AVX-512 but lacks VBMI. It is added only when VBMI
    // is present, so it always differs from the all entry.
    if ((all & kAvx512) == kAvx512 && (all & ippCPUID_AVX512VBMI) != 0) {
        paths.push_back(all & ~static_cast<Ipp64u>(ippCPUID_AVX512VBMI));
    }
    // Skipped when the processor has exactly the baseline, which the first entry covers. A
    // processor reporting exactly kAvx2 gets {kBaseline, kAvx2}.
    if (all != kBaseline) {
        paths.push_back(all);
    }
    return paths;
}

// Lengths around every vector width and unroll, the chain's blocks, and a long one.
const int kLengths[] = {1, 2, 3, 7, 8, 9, 10, 11, 15, 16, 17, 23, 31, 32, 33, 63, 65, 127, 960, 3840, 5000};

//
// References: the stated arithmetic, one element at a time, in double precision.
//
int64_t RoundReference(double v, IppRoundMode mode)
{
    // f and d split v into its floor and its fraction; d is in [0, 1) for finite v.
    const double f = std::floor(v);
    const double d = v - f;
    switch (mode) {
    case ippRndZero:
        return static_cast<int64_t>(std::trunc(v));
    case ippRndNear:
        // Fractions other than one half go to the nearer integer; a half goes to whichever of f
        // and f + 1 is even. For -2.5, f is -3 and fmod gives -1, so the result is -2.
        if (d != 0.5) {
            return static_cast<int64_t>(d < 0.5 ? f : f + 1);
        }
        return static_cast<int64_t>(std::fmod(f, 2.0) == 0 ? f : f + 1);
    // Any other mode, ippRndFinancial in these tests, rounds halves away from zero: -2.5 gives
    // -floor(3.0) = -3, and 2.49 gives floor(2.99) = 2.
    default:
        return static_cast<int64_t>(v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5));
    }
}

int64_t FloatToIntReference(float x, int scaleFactor, IppRoundMode mode, int64_t lo, int64_t hi)
{
    // NaN converts to 0 in every width and mode.
    if (std::isnan(x)) {
        return 0;
    }
    // The conversion multiplies by 2^-scaleFactor. For the scale factors used here, a float times
    // that power stays inside a double's range, so the product is exact; at sf -15, 1.0 becomes
    // 32768.
    double v = static_cast<double>(x) * std::ldexp(1.0, -scaleFactor);
    // Clamping before rounding gives the same result as clamping after, because lo and hi are
    // integers. fmin and fmax also send infinities to hi and lo; at sf -15, 32768 is clamped to
    // 32767 for 16s.
    v = std::fmax(static_cast<double>(lo), std::fmin(static_cast<double>(hi), v));
    return RoundReference(v, mode);
}

// Random floats of every magnitude around the destination's scale, and the boundaries of its
// range and of its rounding.
std::vector<float> FloatInputs(size_t n, unsigned seed, int scaleFactor, double top)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> uniform(-1.25, 1.25);
    std::uniform_int_distribution<int> pick(0, 9);
    const double unit = std::ldexp(1.0, scaleFactor);   // one integer step, in input terms
    const float specials[] = {0.0f, -0.0f, std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), std::nanf(""), -std::nanf(""),
                              std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::denorm_min(),
                              std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                              std::numeric_limits<float>::min()};
    std::vector<float> v(n);
    for (size_t i = 0; i < n; i++) {
        // One draw in ten is a special value and three are half-step boundaries. The other six are
        // uniform up to 1.25 times top steps either way, so some of them saturate.
        const int kind = pick(rng);
        if (kind == 0) {
            v[i] = specials[rng() % (sizeof(specials) / sizeof(specials[0]))];
        } else if (kind <= 3) {
            // Halves and their neighbours, small and at the top and bottom of the range.
            const double base = (kind == 1) ? std::floor(uniform(rng) * 8) : ((rng() & 1) ? top : -top - 1);
            // base is either a small integer in [-10, 9] or an end of the range (top, or -top -
            // 1); halves steps by 0.5 from base - 1 to base + 1. With top 32767 at sf -15 this can
            // give 32767.5 / 32768.
            const double halves = base + 0.5 * static_cast<double>(rng() % 5) - 1.0;
            const float at = static_cast<float>(halves * unit);
            const int nudge = static_cast<int>(rng() % 3) - 1;
            // nextafter towards plus or minus infinity moves one representable float, so values
            // just either side of each boundary are covered too.
            v[i] = (nudge == 0) ? at : std::nextafter(at, nudge * std::numeric_limits<float>::infinity());
        } else {
            v[i] = static_cast<float>(uniform(rng) * top * unit);
        }
    }
    return v;
}

template <class T>
std::vector<T> WithGuard(size_t n)
{
    // All n + kGuard elements are filled with the guard byte, the first n included; the call under
    // test overwrites those.
    std::vector<T> v(n + kGuard);
    std::memset(v.data(), kGuardByte, v.size() * sizeof(T));
    return v;
}

template <class T>
bool GuardIntact(const std::vector<T>& v, size_t n)
{
    // Checks the kGuard * sizeof(T) bytes after element n byte by byte, so it serves every T,
    // packed 24-bit bytes included.
    const Ipp8u* bytes = reinterpret_cast<const Ipp8u*>(v.data() + n);
    for (size_t i = 0; i < kGuard * sizeof(T); i++) {
        if (bytes[i] != kGuardByte) {
            return false;
        }
    }
    return true;
}

bool SameFloatBits(float a, float b)
{
    // Compares representations rather than values, so -0 and +0 differ and NaNs match only bit for
    // bit. With ==, mixed zeros would pass and every NaN would fail.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Interleaves ch random planes of len elements and splits them again: every element is moved
// bit for bit, and nothing is written past an end.
template <class T, class Random>
void CheckInterleaving(int ch, int len, Random random, IppStatus (*interleave)(const T* const*, int, int, T*),
                       IppStatus (*deinterleave)(const T*, int, int, T**))
{
    // Fixed arrays of eight, so ch must be between 1 and 8.
    std::vector<T> planes[8];
    std::vector<T> back[8];
    const T* in[8];
    T* out[8];
    for (int c = 0; c < ch; c++) {
        planes[c].resize(len);
        for (T& x : planes[c]) {
            x = random();
        }
        back[c] = WithGuard<T>(len);
        in[c] = planes[c].data();
        out[c] = back[c].data();
    }
    // Frame f, channel c sits at f * ch + c; this buffer carries a guard too.
    auto interleaved = WithGuard<T>(static_cast<size_t>(len) * ch);
    ASSERT_EQ(interleave(in, ch, len, interleaved.data()), ippStsNoErr);
    ASSERT_TRUE(GuardIntact(interleaved, static_cast<size_t>(len) * ch));
    for (int f = 0; f < len; f++) {
        for (int c = 0; c < ch; c++) {
            ASSERT_EQ(0, std::memcmp(&interleaved[f * ch + c], &planes[c][f], sizeof(T)))
                << sizeof(T) << "-byte interleave ch " << ch << " len " << len << " frame " << f;
        }
    }
    // Splits the interleaved data back into guarded planes, which must equal the originals bit for
    // bit.
    ASSERT_EQ(deinterleave(interleaved.data(), ch, len, out), ippStsNoErr);
    for (int c = 0; c < ch; c++) {
        ASSERT_TRUE(GuardIntact(back[c], len));
        ASSERT_EQ(0, std::memcmp(back[c].data(), planes[c].data(), len * sizeof(T)))
            << sizeof(T) << "-byte deinterleave ch " << ch << " len " << len;
    }
}

class CodePath : public ::testing::Test
{
protected:
    // ippInit re-enables every feature the processor has, as the first test checks, so a path
    // chosen by one test does not carry into the next.
    void TearDown() override { ippInit(); }
};

TEST_F(CodePath, PathsAreChosenFromTheProcessorsFeatures)
{
    Ipp64u all = 0;
    ASSERT_EQ(ippGetCpuFeatures(&all, nullptr), ippStsNoErr);
    EXPECT_EQ(all & kBaseline, kBaseline);
    ASSERT_EQ(ippInit(), ippStsNoErr);
    EXPECT_EQ(ippGetEnabledCpuFeatures(), all);

    ASSERT_EQ(ippSetCpuFeatures(kBaseline), ippStsNoErr);
    EXPECT_EQ(ippGetEnabledCpuFeatures(), kBaseline);
    // Below the baseline, or beyond what the processor has: refused, and the path stays.
    EXPECT_EQ(ippSetCpuFeatures(ippCPUID_SSE2), ippStsCpuNotSupportedErr);
    EXPECT_EQ(ippSetCpuFeatures(all | (Ipp64u(1) << 62)), ippStsCpuNotSupportedErr);
    EXPECT_EQ(ippGetEnabledCpuFeatures(), kBaseline);
}

TEST_F(CodePath, FloatToIntegerMatchesTheReference)
{
    struct Width {
        const char* name;
        int64_t lo, hi;
    };
    // lo and hi give each destination's range; the loops below also use lo to pick which
    // conversion to call.
    const Width widths[] = {{"16s", -32768, 32767}, {"24s", -8388608, 8388607}, {"32s", INT32_MIN, INT32_MAX}};
    const IppRoundMode modes[] = {ippRndZero, ippRndNear, ippRndFinancial};
    // The chain's scale factors, none, odd ones, and ones beyond a float's normal powers of two.
    const int scaleFactors[] = {-15, -23, -31, 0, 3, -40, 127, -130};

    for (Ipp64u path : PathsToTest()) {
        ASSERT_EQ(ippSetCpuFeatures(path), ippStsNoErr);
        // The seed restarts at 1 for every path and advances once per width, scale factor, length
        // and offset, so every path converts identical inputs.
        unsigned seed = 1;
        for (const Width& w : widths) {
            for (int sf : scaleFactors) {
                for (int len : kLengths) {
                    // Offset 1 shifts both source and destination by one element, misaligning them
                    // against the vector widths.
                    for (int offset = 0; offset < 2; offset++) {
                        const std::vector<float> in = FloatInputs(len + offset, seed++, sf, static_cast<double>(w.hi));
                        const float* src = in.data() + offset;
                        for (IppRoundMode mode : modes) {
                            if (w.lo == -8388608 && mode != ippRndNear) {
                                continue;   // packed 24-bit always rounds to nearest
                            }
                            std::vector<int64_t> got(len);
                            bool guard = true;
                            if (w.lo == -32768) {
                                auto out = WithGuard<Ipp16s>(len + offset);
                                ASSERT_EQ(ippsConvert_32f16s_Sfs(src, out.data() + offset, len, mode, sf), ippStsNoErr);
                                for (int i = 0; i < len; i++) {
                                    got[i] = out[offset + i];
                                }
                                guard = GuardIntact(out, len + offset);
                            } else if (w.lo == -8388608) {
                                // Packed 24-bit output takes three bytes per element, so its
                                // offset and guard are counted in bytes.
                                auto out = WithGuard<Ipp8u>(3 * (len + offset));
                                ASSERT_EQ(ippsConvert_32f24s_Sfs(src, out.data() + 3 * offset, len, sf), ippStsNoErr);
                                for (int i = 0; i < len; i++) {
                                    const Ipp8u* p = out.data() + 3 * (offset + i);
                                    // The three little-endian bytes fill bits 0 to 23; shifting
                                    // them to the top and back arithmetically copies bit 23 into
                                    // the sign. Bytes 00 00 80 give 0x80000000, then -8388608.
                                    got[i] = static_cast<int32_t>((uint32_t(p[0]) | uint32_t(p[1]) << 8 |
                                                                   uint32_t(p[2]) << 16) << 8) >> 8;
                                }
                                guard = GuardIntact(out, 3 * (len + offset));
                            } else {
                                auto out = WithGuard<Ipp32s>(len + offset);
                                ASSERT_EQ(ippsConvert_32f32s_Sfs(src, out.data() + offset, len, mode, sf), ippStsNoErr);
                                for (int i = 0; i < len; i++) {
                                    got[i] = out[offset + i];
                                }
                                guard = GuardIntact(out, len + offset);
                            }
                            // The guard is checked before the values, so an overrun is reported as
                            // an overrun.
                            ASSERT_TRUE(guard) << w.name << " wrote past its end, length " << len;
                            for (int i = 0; i < len; i++) {
                                ASSERT_EQ(got[i], FloatToIntReference(src[i], sf, mode, w.lo, w.hi))
                                    << w.name << " path " << std::hex << path << std::dec << " mode " << mode
                                    << " scale factor " << sf << " length " << len << " offset " << offset
                                    << " element " << i << " input " << src[i];
                            }
                        }
                    }
                }
            }
        }
    }
}

TEST_F(CodePath, IntegerToFloatMatchesTheReference)
{
    // Positive factors divide and negative ones multiply: sf 15 maps 32767 to 32767 / 32768, and
    // -4 multiplies by 16.
    const int scaleFactors[] = {15, 23, 31, 0, -4, 200};
    for (Ipp64u path : PathsToTest()) {
        ASSERT_EQ(ippSetCpuFeatures(path), ippStsNoErr);
        // Reseeded for every path, so every path converts the same integers.
        std::mt19937 rng(7);
        for (int sf : scaleFactors) {
            // For sf 200, 2^-200 is below the smallest float and scale is 0. The reference is then
            // +0 or -0 by the input's sign, which SameFloatBits tells apart.
            const float scale = std::ldexp(1.0f, -sf);
            for (int len : kLengths) {
                for (int offset = 0; offset < 2; offset++) {
                    const int n = len + offset;
                    std::vector<Ipp16s> s16(n);
                    std::vector<Ipp32s> s32(n);
                    std::vector<Ipp8u> s24(3 * n);
                    for (int i = 0; i < n; i++) {
                        const Ipp32u r = rng();
                        // Extremes now and then, random bits otherwise.
                        const int kind = static_cast<int>(r % 8);
                        s16[i] = kind == 0 ? INT16_MIN : kind == 1 ? INT16_MAX : static_cast<Ipp16s>(rng());
                        s32[i] = kind == 0 ? INT32_MIN : kind == 1 ? INT32_MAX : static_cast<Ipp32s>(rng());
                        // 0x800000 and 0x7FFFFF are the 24-bit minimum and maximum; only the low
                        // 24 bits of a random draw are stored.
                        const Ipp32u b24 = kind == 0 ? 0x800000u : kind == 1 ? 0x7FFFFFu : rng();
                        s24[3 * i] = static_cast<Ipp8u>(b24);
                        s24[3 * i + 1] = static_cast<Ipp8u>(b24 >> 8);
                        s24[3 * i + 2] = static_cast<Ipp8u>(b24 >> 16);
                    }
                    auto f16 = WithGuard<float>(n), f32 = WithGuard<float>(n), f24 = WithGuard<float>(n);
                    ASSERT_EQ(ippsConvert_16s32f_Sfs(s16.data() + offset, f16.data() + offset, len, sf), ippStsNoErr);
                    ASSERT_EQ(ippsConvert_32s32f_Sfs(s32.data() + offset, f32.data() + offset, len, sf), ippStsNoErr);
                    ASSERT_EQ(ippsConvert_24s32f_Sfs(s24.data() + 3 * offset, f24.data() + offset, len, sf), ippStsNoErr);
                    ASSERT_TRUE(GuardIntact(f16, n) && GuardIntact(f32, n) && GuardIntact(f24, n)) << "length " << len;
                    // Only the elements from offset on were written.
                    for (int i = offset; i < n; i++) {
                        const Ipp8u* p = s24.data() + 3 * i;
                        const Ipp32s v24 = static_cast<Ipp32s>((Ipp32u(p[0]) | Ipp32u(p[1]) << 8 | Ipp32u(p[2]) << 16) << 8) >> 8;
                        // The reference converts to float first and then scales by a power of two,
                        // so the library must round each integer to a float the same way; 32-bit
                        // inputs lose bits there.
                        ASSERT_TRUE(SameFloatBits(f16[i], static_cast<float>(s16[i]) * scale)) << "16s sf " << sf << " len " << len;
                        ASSERT_TRUE(SameFloatBits(f32[i], static_cast<float>(s32[i]) * scale)) << "32s sf " << sf << " len " << len;
                        ASSERT_TRUE(SameFloatBits(f24[i], static_cast<float>(v24) * scale)) << "24s sf " << sf << " len " << len;
                    }
                }
            }
        }
    }
}

//
// A narrowing conversion into the start of its own source runs in order, as a plain loop would:
// no element is read after a store has overwritten it.
//
TEST_F(CodePath, NarrowingIntoItsOwnSourceGoesInOrder)
{
    for (Ipp64u path : PathsToTest()) {
        ASSERT_EQ(ippSetCpuFeatures(path), ippStsNoErr);
        for (int len : {16, 17, 20, 40, 100, 960}) {
            std::vector<float> buffer = FloatInputs(len, 300 + len, -15, 32767.0);
            const std::vector<float> in = buffer;
            // out aliases the floats: 16-bit element i occupies bytes 2i and 2i + 1, inside float
            // i / 2, which an in-order loop has already read. Element 5, for instance, overwrites
            // half of float 2. in keeps the original floats for the reference.
            Ipp16s* out = reinterpret_cast<Ipp16s*>(buffer.data());
            ASSERT_EQ(ippsConvert_32f16s_Sfs(buffer.data(), out, len, ippRndZero, -15), ippStsNoErr);
            for (int i = 0; i < len; i++) {
                ASSERT_EQ(out[i], FloatToIntReference(in[i], -15, ippRndZero, -32768, 32767))
                    << "path " << std::hex << path << std::dec << " length " << len << " element " << i;
            }
        }
    }
}

//
// Eight 16-bit planes that start anywhere in a cache line, each its own distance into one: the
// split writes every plane's frames bit for bit and nothing in front of a plane or behind it.
//
TEST_F(CodePath, DeinterleavingIntoPlanesAtEveryOffsetOfALine)
{
    // 32 words of 16 bits make one 64-byte line.
    constexpr int kLine = 32;           // words
    constexpr Ipp16s kFill = 0x5A5A;
    for (Ipp64u path : PathsToTest()) {
        ASSERT_EQ(ippSetCpuFeatures(path), ippStsNoErr);
        std::mt19937 rng(29);
        for (int len : {31, 32, 33, 64, 95, 480, 481}) {
            // first takes 0, 3, ..., 30.
            for (int first = 0; first < kLine; first += 3) {
                std::vector<Ipp16s> interleaved(static_cast<size_t>(len) * 8);
                for (Ipp16s& x : interleaved) {
                    x = static_cast<Ipp16s>(rng());
                }
                // One aligned arena per plane: a line of room in front, the plane, a line behind.
                std::vector<std::vector<Ipp16s>> arenas(8, std::vector<Ipp16s>(len + 4 * kLine, kFill));
                Ipp16s* planes[8];
                for (int c = 0; c < 8; c++) {
                    Ipp16s* base = arenas[c].data();
                    // (address % 64) / 2 is how many words base sits past a line start. Advancing
                    // kLine minus that, modulo kLine, reaches the next line start, or stays put if
                    // base is already on one.
                    base += (kLine - (reinterpret_cast<uintptr_t>(base) % 64) / 2) % kLine;    // a line start
                    // After one line of room comes an offset of (first + 5c) mod 32 words, so the
                    // eight planes start at different points of their lines; first 3 and c 2 give
                    // 13. Slack, room and offset use at most 94 words, leaving at least 34 behind
                    // each plane.
                    planes[c] = base + kLine + (first + 5 * c) % kLine;
                }
                ASSERT_EQ(ippsDeinterleave_16s(interleaved.data(), 8, len, planes), ippStsNoErr);
                for (int c = 0; c < 8; c++) {
                    for (int f = 0; f < len; f++) {
                        ASSERT_EQ(planes[c][f], interleaved[8 * f + c])
                            << "path " << std::hex << path << std::dec << " length " << len << " plane " << c
                            << " offset " << (first + 5 * c) % kLine << " frame " << f;
                    }
                    const Ipp16s* arenaEnd = arenas[c].data() + arenas[c].size();
                    // Every word from the arena start up to the plane, alignment slack included,
                    // must still hold kFill.
                    for (const Ipp16s* p = arenas[c].data(); p < planes[c]; p++) {
                        ASSERT_EQ(*p, kFill) << "in front of plane " << c << ", length " << len;
                    }
                    for (const Ipp16s* p = planes[c] + len; p < arenaEnd; p++) {
                        ASSERT_EQ(*p, kFill) << "behind plane " << c << ", length " << len;
                    }
                }
            }
        }
    }
}

TEST_F(CodePath, InterleavingAndVectorOperationsMatchTheReference)
{
    for (Ipp64u path : PathsToTest()) {
        ASSERT_EQ(ippSetCpuFeatures(path), ippStsNoErr);
        // Reseeded per path and shared by the interleave data, b and c, so every path sees the
        // same sequence.
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> dist(-3.0f, 3.0f);
        for (int len : kLengths) {
            for (int ch = 1; ch <= 8; ch++) {
                const auto randomFloat = [&] { return dist(rng); };
                const auto randomWord = [&] { return static_cast<Ipp16s>(rng()); };
                CheckInterleaving<float>(ch, len, randomFloat, ippsInterleave_32f, ippsDeinterleave_32f);
                CheckInterleaving<Ipp16s>(ch, len, randomWord, ippsInterleave_16s, ippsDeinterleave_16s);
            }

            // Products, fill and extremes, on inputs with infinities, zeros and denormals.
            std::vector<float> a = FloatInputs(len, 100 + len, 0, 4.0), b(len);
            // a comes from FloatInputs at scale 0 with top 4: mostly values within 5 of zero,
            // mixed with infinities, zeros, denormals and the float extremes.
            for (float& x : a) {
                x = std::isnan(x) ? 0.5f : x;   // the extremes of a set with a NaN are not defined
            }
            for (float& x : b) {
                x = dist(rng);
            }
            const float c = dist(rng);
            auto mulc = WithGuard<float>(len), mul = WithGuard<float>(len), set = WithGuard<float>(len);
            ASSERT_EQ(ippsMulC_32f(a.data(), c, mulc.data(), len), ippStsNoErr);
            ASSERT_EQ(ippsMul_32f(a.data(), b.data(), mul.data(), len), ippStsNoErr);
            ASSERT_EQ(ippsSet_32f(c, set.data(), len), ippStsNoErr);
            ASSERT_TRUE(GuardIntact(mulc, len) && GuardIntact(mul, len) && GuardIntact(set, len));
            // Running extremes start at a[0]; -0 and +0 compare equal here.
            float lo = a[0], hi = a[0];
            for (int i = 0; i < len; i++) {
                // Each reference is one float operation, so the library's result must be the same
                // correctly rounded value, bit for bit.
                ASSERT_TRUE(SameFloatBits(mulc[i], a[i] * c));
                ASSERT_TRUE(SameFloatBits(mul[i], a[i] * b[i]));
                ASSERT_TRUE(SameFloatBits(set[i], c));
                lo = (a[i] < lo) ? a[i] : lo;
                hi = (a[i] > hi) ? a[i] : hi;
            }
            float mn = 0, mx = 0;
            ASSERT_EQ(ippsMinMax_32f(a.data(), len, &mn, &mx), ippStsNoErr);
            // EXPECT_EQ compares with ==, so either zero satisfies a zero extreme.
            EXPECT_EQ(mn, lo) << "length " << len;
            EXPECT_EQ(mx, hi) << "length " << len;
        }
    }
}

} // namespace
