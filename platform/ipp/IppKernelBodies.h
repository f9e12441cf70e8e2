//
// IppKernelBodies.h: the kernels of one code path (see IppKernels.h). Each path's source file
// includes this inside its own anonymous namespace after <immintrin.h>, compiled with that
// path's instruction set; nothing here has external linkage, so no code of a wider path can
// stand in for the baseline's.
//
// Plain loops are left to the vectoriser. Where it cannot do the work (packed 24-bit samples,
// the eight-channel transpose) intrinsics do it: 128-bit SSE in the baseline path, 256-bit AVX2
// where __AVX2__ is defined. Where AVX-512 (with its byte/word and vector-length extensions) is
// there, the conversions and the two-channel (de)interleaving run sixteen floats (or thirty-two
// 16-bit frames) a step, and the tail of a vector that would pass the end of a buffer is read and
// written under a mask: masked-off elements are neither read nor written. Where VBMI is there
// too, one byte permute packs and unpacks 24-bit samples. (On the processors measured, the
// eight-channel transpose gains nothing from 512-bit permutes: it stays the AVX2 one.)
//
// Float to integer: x * scale is exact (scale is a normal power of two; a product too small to
// be normal rounds to 0 anyway). It is clamped to the destination's range in float, where both
// bounds of the 16-bit and 24-bit ranges are exact; the 32-bit top 2^31 - 1 is not a float, so
// a product at or above 2^31 saturates by itself. A NaN becomes 0. Rounding then works on the
// integer part and the fraction, both exact, so it does not depend on the processor's rounding
// mode.
//

// Rounds a clamped value (|v| <= 2^31, and below 2^31 when positive): toward zero, to nearest
// with ties to even, or to nearest with ties away from zero.
template <IppRoundMode Mode>
inline Ipp32s RoundClamped(Ipp32f v)
{
    const Ipp32s t = static_cast<Ipp32s>(v);                      // toward zero
    if (Mode == ippRndZero) {
        return t;
    }
    const Ipp32f fraction = v - static_cast<Ipp32f>(t);           // exact, in (-1, 1)
    const Ipp32f twice = fraction + fraction;                     // exact, in (-2, 2)
    // Truncated, twice the fraction is the step away from zero of rounding half away (-1, 0, 1).
    const Ipp32s away = static_cast<Ipp32s>(twice);
    if (Mode == ippRndNear) {
        // A tie steps away only from an odd value: the step is kept unless it is a tie at an
        // even value.
        const Ipp32s tie = static_cast<Ipp32s>(static_cast<Ipp32f>(away) == twice);
        const Ipp32s stay = away & tie & ~t & 1;
        return t + (away & (stay - 1));
    }
    return t + away;
}

template <IppRoundMode Mode, class TInt>
inline void FloatToNarrow(const Ipp32f* pSrc, TInt* pDst, int len, Ipp32f scale, Ipp32f lo, Ipp32f hi)
{
    for (int i = 0; i < len; i++) {
        Ipp32f v = pSrc[i] * scale;
        v = (v < lo) ? lo : v;
        v = (v > hi) ? hi : v;
        v = (v == v) ? v : 0.0f;
        pDst[i] = static_cast<TInt>(RoundClamped<Mode>(v));
    }
}

#ifdef __AVX512BW__
// The mask of the first n (0 < n <= 16) of sixteen elements.
inline __mmask16 FirstOf16(int n)
{
    return (n >= 16) ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << n) - 1);
}

// The mask of the first n (0 <= n <= 64) of sixty-four bytes.
inline __mmask64 FirstBytes(int n)
{
    return (n >= 64) ? ~static_cast<__mmask64>(0) : ((static_cast<__mmask64>(1) << n) - 1);
}

// The first step of a loop over len elements of Size bytes sixteen at a time: as many elements
// as bring p to a multiple of Boundary bytes (so that the whole vectors after it are stored
// without splitting cache lines), or sixteen when p is there already or cannot get there.
inline int FirstStep(const void* p, size_t size, size_t boundary)
{
    const size_t offset = reinterpret_cast<uintptr_t>(p) & (boundary - 1);
    if (offset == 0 || offset % size != 0) {
        return 16;
    }
    return static_cast<int>((boundary - offset) / size);
}

// A loop over len elements sixteen at a time, in three parts: the first elements (under a
// mask), whole vectors while at least Reach elements are left, and what is left (under masks).
// Whole(i) handles elements i to i + 15 and may touch those up to i + Reach - 1; Part(i, count)
// handles count (1 to 16) elements from i and touches no other. The whole vectors get a plain
// loop of their own: one loop that works out a count and its masks at every step runs at less
// than half the speed.
template <int Reach, class Whole, class Part>
__attribute__((always_inline)) inline void BySixteen(int len, int first, Whole whole, Part part)
{
    int i = 0;
    if (first < 16) {
        i = (first < len) ? first : len;
        part(0, i);
    }
    for (; len - i >= Reach; i += 16) {
        whole(i);
    }
    for (; i < len; i += 16) {
        part(i, (len - i < 16) ? (len - i) : 16);
    }
}

// The same for a Step(i, count) whose whole vectors touch nothing beyond them: count is the
// constant 16 in the loop of whole vectors, where its loads and stores need no mask.
template <class Step>
__attribute__((always_inline)) inline void BySixteen(int len, int first, Step step)
{
    BySixteen<16>(len, first, [&](int at) __attribute__((always_inline)) { step(at, 16); }, step);
}

// Whether two byte ranges share memory: a kernel that writes some elements twice (re-reading
// their source) must then go strictly in order instead.
inline bool Overlap(const void* a, size_t aBytes, const void* b, size_t bBytes)
{
    const uintptr_t p = reinterpret_cast<uintptr_t>(a);
    const uintptr_t q = reinterpret_cast<uintptr_t>(b);
    return p < q + bBytes && q < p + aBytes;
}

// The first n of sixteen elements: whole vectors by plain loads and stores, a shorter tail under
// a mask.
inline __m512 LoadFirst(const Ipp32f* p, int n)
{
    return (n >= 16) ? _mm512_loadu_ps(p) : _mm512_maskz_loadu_ps(FirstOf16(n), p);
}

inline __m512i LoadFirst(const Ipp32s* p, int n)
{
    return (n >= 16) ? _mm512_loadu_si512(p) : _mm512_maskz_loadu_epi32(FirstOf16(n), p);
}

inline void StoreFirst(Ipp32f* p, int n, __m512 v)
{
    if (n >= 16) {
        _mm512_storeu_ps(p, v);
    } else {
        _mm512_mask_storeu_ps(p, FirstOf16(n), v);
    }
}

inline void StoreFirst(Ipp32s* p, int n, __m512i v)
{
    if (n >= 16) {
        _mm512_storeu_si512(p, v);
    } else {
        _mm512_mask_storeu_epi32(p, FirstOf16(n), v);
    }
}

//
// Sixteen floats (those of Load) scaled, clamped to [lo, hi] (no upper bound without hi), rounded
// in the mode asked by the instruction's own rounding control and converted; a NaN becomes 0.
//
template <IppRoundMode Mode>
inline __m512i RoundVector16(const Ipp32f* p, __mmask16 load, __m512 scale, __m512 lo, const __m512* hi,
                             __mmask16* atOrAbove2p31)
{
    const __m512 x = (load == 0xFFFF) ? _mm512_loadu_ps(p) : _mm512_maskz_loadu_ps(load, p);
    __m512 v = _mm512_mul_ps(x, scale);
    const __mmask16 ordered = _mm512_cmp_ps_mask(v, v, _CMP_ORD_Q);
    if (atOrAbove2p31 != nullptr) {
        *atOrAbove2p31 = _mm512_cmp_ps_mask(v, _mm512_set1_ps(2147483648.0f), _CMP_GE_OQ);
    }
    v = _mm512_max_ps(v, lo);
    if (hi != nullptr) {
        v = _mm512_min_ps(v, *hi);
    }
    if (Mode == ippRndNear) {
        return _mm512_maskz_cvt_roundps_epi32(ordered, v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    }
    if (Mode == ippRndFinancial) {
        const __m512 sign = _mm512_set1_ps(-0.0f);
        const __m512 t = _mm512_roundscale_ps(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        const __m512 magnitude = _mm512_andnot_ps(sign, _mm512_sub_ps(v, t));           // exact
        const __mmask16 half = _mm512_cmp_ps_mask(magnitude, _mm512_set1_ps(0.5f), _CMP_GE_OQ);
        const __m512 step = _mm512_or_ps(_mm512_set1_ps(1.0f), _mm512_and_ps(v, sign));
        v = _mm512_mask_add_ps(t, half, t, step);                                        // exact
    }
    return _mm512_maskz_cvttps_epi32(ordered, v);
}
#elif defined(__AVX2__)
//
// Eight floats a step: scaled, a NaN made 0, clamped, rounded to an integral float in the mode
// asked (by the instruction's own rounding control, whatever the processor's mode), then
// converted. Without an upper bound, a value at or above 2^31 converts to 0x80000000, which the
// caller turns into its top. With KeepNaN a NaN passes the clamps (the second operand of a
// maximum or minimum is its result when the two are unordered) and converts to 0x80000000 as
// well: for a caller that keeps only the low 24 bits, that is 0.
//
template <IppRoundMode Mode, bool KeepNaN = false>
inline __m256i RoundVector(const Ipp32f* p, __m256 scale, __m256 lo, const __m256* hi)
{
    __m256 v = _mm256_mul_ps(_mm256_loadu_ps(p), scale);
    if (!KeepNaN) {
        v = _mm256_and_ps(v, _mm256_cmp_ps(v, v, _CMP_ORD_Q));
    }
    v = _mm256_max_ps(lo, v);
    if (hi != nullptr) {
        v = _mm256_min_ps(*hi, v);
    }
    if (Mode == ippRndNear) {
        v = _mm256_round_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    } else if (Mode == ippRndFinancial) {
        const __m256 sign = _mm256_set1_ps(-0.0f);
        const __m256 t = _mm256_round_ps(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        const __m256 magnitude = _mm256_andnot_ps(sign, _mm256_sub_ps(v, t));        // exact
        const __m256 half = _mm256_cmp_ps(magnitude, _mm256_set1_ps(0.5f), _CMP_GE_OQ);
        const __m256 step = _mm256_or_ps(_mm256_set1_ps(1.0f), _mm256_and_ps(v, sign));
        v = _mm256_add_ps(t, _mm256_and_ps(half, step));                             // exact
    }
    return _mm256_cvttps_epi32(v);
}
#endif

#ifdef __AVX512BW__
//
// Thirty-two floats to 16-bit integers, truncated or rounded to nearest (ties to even) by the
// conversion itself, the result saturated by the pack: the same values as clamping first. Below
// the range, and at or below -2^31 (where the conversion gives 0x80000000), the pack saturates to
// the bottom; only the top needs clamping, since at or above 2^31 the conversion would give
// 0x80000000 too. A NaN passes the clamp (the second operand of a minimum is its result when
// the two are unordered) and is converted to 0 under the mask.
//
template <IppRoundMode Mode>
inline __m512i NarrowTo16s(const Ipp32f* p, __m512 scale, __m512 hi)
{
    __m512i r[2];
    for (int k = 0; k < 2; k++) {
        const __m512 v = _mm512_min_ps(hi, _mm512_mul_ps(_mm512_loadu_ps(p + 16 * k), scale));
        const __mmask16 ordered = _mm512_cmp_ps_mask(v, v, _CMP_ORD_Q);
        r[k] = (Mode == ippRndNear)
                   ? _mm512_maskz_cvt_roundps_epi32(ordered, v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)
                   : _mm512_maskz_cvttps_epi32(ordered, v);
    }
    // The pack works per 128-bit lane; the permute puts the eight quarters back in order.
    const __m512i order = _mm512_set_epi64(7, 5, 3, 1, 6, 4, 2, 0);
    return _mm512_permutexvar_epi64(order, _mm512_packs_epi32(r[0], r[1]));
}
#endif

template <IppRoundMode Mode>
void Convert32f16s(const Ipp32f* pSrc, Ipp16s* pDst, int len, Ipp32f scale)
{
    int i = 0;
#ifdef __AVX512BW__
    const __m512 vscale = _mm512_set1_ps(scale);
    const __m512 lo = _mm512_set1_ps(-32768.0f);
    const __m512 hi = _mm512_set1_ps(32767.0f);
    // Short arrays, and arrays that share memory, go in order, the last part under a mask.
    if (len < 16 || Overlap(pSrc, sizeof(Ipp32f) * len, pDst, sizeof(Ipp16s) * len)) {
        for (; i < len; i += 16) {
            const __mmask16 m = FirstOf16(len - i);
            _mm512_mask_cvtsepi32_storeu_epi16(pDst + i, m, RoundVector16<Mode>(pSrc + i, m, vscale, lo, &hi, nullptr));
        }
        return;
    }
    // A whole vector first, then whole vectors from where the stores fill whole 32-byte lines,
    // and the last whole vector of the array: the three may write some elements twice, with the
    // same values.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(pDst),
                        _mm512_cvtsepi32_epi16(RoundVector16<Mode>(pSrc, 0xFFFF, vscale, lo, &hi, nullptr)));
    i = FirstStep(pDst, sizeof(Ipp16s), 32);
    for (; len - i >= 32; i += 32) {
        if (Mode == ippRndFinancial) {
            const __m512i a = RoundVector16<Mode>(pSrc + i, 0xFFFF, vscale, lo, &hi, nullptr);
            const __m512i b = RoundVector16<Mode>(pSrc + i + 16, 0xFFFF, vscale, lo, &hi, nullptr);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(pDst + i), _mm512_cvtsepi32_epi16(a));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(pDst + i + 16), _mm512_cvtsepi32_epi16(b));
        } else {
            _mm512_storeu_si512(pDst + i, NarrowTo16s<Mode>(pSrc + i, vscale, hi));
        }
    }
    for (; i < len; i += 16) {
        const int at = (len - i >= 16) ? i : len - 16;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pDst + at),
                            _mm512_cvtsepi32_epi16(RoundVector16<Mode>(pSrc + at, 0xFFFF, vscale, lo, &hi, nullptr)));
    }
    return;
#elif defined(__AVX2__)
    const __m256 vscale = _mm256_set1_ps(scale);
    const __m256 lo = _mm256_set1_ps(-32768.0f);
    const __m256 hi = _mm256_set1_ps(32767.0f);
    for (; len - i >= 16; i += 16) {
        const __m256i a = RoundVector<Mode>(pSrc + i, vscale, lo, &hi);
        const __m256i b = RoundVector<Mode>(pSrc + i + 8, vscale, lo, &hi);
        // The pack works per 128-bit lane; the permute puts the four quarters back in order.
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pDst + i), packed);
    }
#endif
    FloatToNarrow<Mode>(pSrc + i, pDst + i, len - i, scale, -32768.0f, 32767.0f);
}

template <IppRoundMode Mode>
void Convert32f32s(const Ipp32f* pSrc, Ipp32s* pDst, int len, Ipp32f scale)
{
    int i = 0;
#ifdef __AVX512BW__
    // At or above 2^31 the conversion gave 0x80000000; those elements take the top instead.
    const __m512 vscale = _mm512_set1_ps(scale);
    const __m512 lo = _mm512_set1_ps(-2147483648.0f);
    const __m512i vtop = _mm512_set1_epi32(0x7FFFFFFF);
    BySixteen(len, FirstStep(pDst, sizeof(Ipp32s), 64), [&](int at, int count) __attribute__((always_inline)) {
        __mmask16 saturated;
        const __m512i r = RoundVector16<Mode>(pSrc + at, FirstOf16(count), vscale, lo, nullptr, &saturated);
        StoreFirst(pDst + at, count, _mm512_mask_mov_epi32(r, saturated, vtop));
    });
    return;
#elif defined(__AVX2__)
    const __m256 vscale = _mm256_set1_ps(scale);
    const __m256 lo = _mm256_set1_ps(-2147483648.0f);
    const __m256 vtop = _mm256_set1_ps(2147483648.0f);
    for (; len - i >= 8; i += 8) {
        const __m256i r = RoundVector<Mode>(pSrc + i, vscale, lo, nullptr);
        // At or above 2^31 the conversion gave 0x80000000: inverted, that is the top.
        const __m256 scaled = _mm256_mul_ps(_mm256_loadu_ps(pSrc + i), vscale);
        const __m256i saturated = _mm256_castps_si256(_mm256_cmp_ps(scaled, vtop, _CMP_GE_OQ));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pDst + i), _mm256_xor_si256(r, saturated));
    }
#endif
    const Ipp32f top = 2147483648.0f;
    const Ipp32f belowTop = 2147483520.0f;   // the largest float below 2^31
    for (; i < len; i++) {
        Ipp32f v = pSrc[i] * scale;
        v = (v == v) ? v : 0.0f;
        Ipp32f w = (v < -top) ? -top : v;
        w = (w > belowTop) ? belowTop : w;
        // Saturated, w is 2^31 - 128 and rounds to itself: 127 more is the top.
        const Ipp32s saturated = static_cast<Ipp32s>(v >= top);
        pDst[i] = RoundClamped<Mode>(w) + (saturated & 1) * 127;
    }
}

template <class TInt>
void IntToFloat(const TInt* pSrc, Ipp32f* pDst, int len, Ipp32f scale)
{
    for (int i = 0; i < len; i++) {
        pDst[i] = static_cast<Ipp32f>(pSrc[i]) * scale;
    }
}

#ifdef __AVX512BW__
// Sixteen 16-bit integers (the first Count of them under a mask, unless all sixteen) to floats.
inline void Widen16s(const Ipp16s* pSrc, Ipp32f* pDst, int count, __m512 scale)
{
    if (count >= 16) {
        const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pSrc));
        _mm512_storeu_ps(pDst, _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepi16_epi32(raw)), scale));
    } else {
        const __m256i raw = _mm256_maskz_loadu_epi16(FirstOf16(count), pSrc);
        _mm512_mask_storeu_ps(pDst, FirstOf16(count), _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepi16_epi32(raw)), scale));
    }
}
#endif

void Convert16s32f(const Ipp16s* pSrc, Ipp32f* pDst, int len, Ipp32f scale)
{
#ifdef __AVX512BW__
    // A whole vector first, then whole vectors from where the stores fill whole cache lines, and
    // the last whole vector of the array: the three may write some elements twice, with the same
    // values. Shorter arrays, and arrays that share memory, go in order, the last part under a mask.
    const __m512 vscale = _mm512_set1_ps(scale);
    if (len < 16 || Overlap(pSrc, sizeof(Ipp16s) * len, pDst, sizeof(Ipp32f) * len)) {
        for (int i = 0; i < len; i += 16) {
            Widen16s(pSrc + i, pDst + i, len - i, vscale);
        }
        return;
    }
    Widen16s(pSrc, pDst, 16, vscale);
    int i = FirstStep(pDst, sizeof(Ipp32f), 64);
    for (; len - i >= 32; i += 32) {
        Widen16s(pSrc + i, pDst + i, 16, vscale);
        Widen16s(pSrc + i + 16, pDst + i + 16, 16, vscale);
    }
    for (; i < len; i += 16) {
        const int at = (len - i >= 16) ? i : len - 16;
        Widen16s(pSrc + at, pDst + at, 16, vscale);
    }
#else
    IntToFloat(pSrc, pDst, len, scale);
#endif
}

void Convert32s32f(const Ipp32s* pSrc, Ipp32f* pDst, int len, Ipp32f scale)
{
#ifdef __AVX512BW__
    const __m512 vscale = _mm512_set1_ps(scale);
    BySixteen(len, FirstStep(pDst, sizeof(Ipp32f), 64), [&](int at, int count) __attribute__((always_inline)) {
        const __m512i value = LoadFirst(pSrc + at, count);
        StoreFirst(pDst + at, count, _mm512_mul_ps(_mm512_cvtepi32_ps(value), vscale));
    });
#else
    IntToFloat(pSrc, pDst, len, scale);
#endif
}

inline Ipp32s ReadPacked24(const Ipp8u* p)
{
    const Ipp32u raw = static_cast<Ipp32u>(p[0]) | (static_cast<Ipp32u>(p[1]) << 8) |
                       (static_cast<Ipp32u>(p[2]) << 16);
    return static_cast<Ipp32s>(raw << 8) >> 8;
}

// A sample followed by at least one more byte of the source: read as one 32-bit word.
inline Ipp32s ReadPacked24Word(const Ipp8u* p)
{
    Ipp32u raw;
    memcpy(&raw, p, sizeof(raw));
    return static_cast<Ipp32s>(raw << 8) >> 8;
}

void Convert24s32f(const Ipp8u* pSrc, Ipp32f* pDst, int len, Ipp32f scale)
{
    int i = 0;
#ifdef __AVX512BW__
    // Sixteen samples (48 bytes) a step; their bytes go to the top three bytes of the 32-bit
    // elements and an arithmetic shift extends the sign. With VBMI one byte permute does it;
    // without, each 128-bit lane first gets the twelve bytes of its four samples. A whole step
    // loads 64 bytes, so it runs while the 16 past its 48 are still samples of the source.
#ifdef __AVX512VBMI__
    alignas(64) static const Ipp8u kSpread[64] = {
        0,  0,  1,  2,  0,  3,  4,  5,  0,  6,  7,  8,  0,  9,  10, 11, 0,  12, 13, 14, 0,  15,
        16, 17, 0,  18, 19, 20, 0,  21, 22, 23, 0,  24, 25, 26, 0,  27, 28, 29, 0,  30, 31, 32,
        0,  33, 34, 35, 0,  36, 37, 38, 0,  39, 40, 41, 0,  42, 43, 44, 0,  45, 46, 47};
    const __m512i spread = _mm512_load_si512(kSpread);
    const auto toTop = [&](__m512i raw) __attribute__((always_inline)) { return _mm512_permutexvar_epi8(spread, raw); };
#else
    const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 0, 3, 4, 5, 0, 6, 7, 8, 0, 9, 10, 11, 0);
    const __m512i spread = _mm512_broadcast_i32x4(_mm_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11));
    const auto toTop = [&](__m512i raw) __attribute__((always_inline)) {
        return _mm512_shuffle_epi8(_mm512_permutexvar_epi32(lanes, raw), spread);
    };
#endif
    const __m512 vscale = _mm512_set1_ps(scale);
    const auto widen = [&](__m512i raw) __attribute__((always_inline)) {
        return _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_srai_epi32(toTop(raw), 8)), vscale);
    };
    BySixteen<22>(
        len, FirstStep(pDst, sizeof(Ipp32f), 64),
        [&](int at) __attribute__((always_inline)) {
            _mm512_storeu_ps(pDst + at, widen(_mm512_loadu_si512(pSrc + 3 * static_cast<size_t>(at))));
        },
        [&](int at, int count) __attribute__((always_inline)) {
            const __m512i raw = _mm512_maskz_loadu_epi8(FirstBytes(3 * count), pSrc + 3 * static_cast<size_t>(at));
            StoreFirst(pDst + at, count, widen(raw));
        });
    return;
#elif defined(__AVX2__)
    // Eight samples (24 bytes) a step, as two 16-byte loads 12 bytes apart; each lane's bytes go
    // to the top three bytes of its 32-bit elements and an arithmetic shift extends the sign.
    // The second load reads 4 bytes past the eighth sample, so the loop stops while those bytes
    // are still samples of the source.
    const __m256i spread = _mm256_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11,
                                            -1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
    const __m256 vscale = _mm256_set1_ps(scale);
    for (; len - i >= 10; i += 8) {
        const Ipp8u* p = pSrc + 3 * static_cast<size_t>(i);
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12));
        const __m256i raw = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
        const __m256i value = _mm256_srai_epi32(_mm256_shuffle_epi8(raw, spread), 8);
        _mm256_storeu_ps(pDst + i, _mm256_mul_ps(_mm256_cvtepi32_ps(value), vscale));
    }
#endif
    for (; i < len - 1; i++) {
        pDst[i] = static_cast<Ipp32f>(ReadPacked24Word(pSrc + 3 * static_cast<size_t>(i))) * scale;
    }
    pDst[len - 1] = static_cast<Ipp32f>(ReadPacked24(pSrc + 3 * static_cast<size_t>(len - 1))) * scale;
}

// Packs 32-bit integers within the 24-bit range into three bytes each.
void Pack24(const Ipp32s* pSrc, Ipp8u* pDst, int len)
{
    // A 32-bit store whose fourth byte the next sample overwrites.
    for (int i = 0; i < len - 1; i++) {
        const Ipp32u raw = static_cast<Ipp32u>(pSrc[i]);
        memcpy(pDst + 3 * static_cast<size_t>(i), &raw, sizeof(raw));
    }
    const Ipp32u last = static_cast<Ipp32u>(pSrc[len - 1]);
    Ipp8u* p = pDst + 3 * static_cast<size_t>(len - 1);
    p[0] = static_cast<Ipp8u>(last);
    p[1] = static_cast<Ipp8u>(last >> 8);
    p[2] = static_cast<Ipp8u>(last >> 16);
}

void Convert32f24s(const Ipp32f* pSrc, Ipp8u* pDst, int len, Ipp32f scale)
{
    int i = 0;
#ifdef __AVX512BW__
    // Sixteen samples a step, rounded to nearest; the low three bytes of each go together (one
    // byte permute with VBMI; without, each lane's four samples become twelve bytes and the four
    // twelves are moved together). A whole step stores 64 bytes, the 16 past its 48 written again
    // by the next step, so it runs while those are still samples of the destination; the last
    // steps store under a byte mask. A NaN passes the clamps (the second operand of a maximum or
    // minimum is its result when the two are unordered) and converts to 0x80000000, whose low
    // three bytes are 0.
    const __m512 vscale = _mm512_set1_ps(scale);
    const __m512 lo = _mm512_set1_ps(-8388608.0f);
    const __m512 hi = _mm512_set1_ps(8388607.0f);
#ifdef __AVX512VBMI__
    alignas(64) static const Ipp8u kGather[64] = {
        0,  1,  2,  4,  5,  6,  8,  9,  10, 12, 13, 14, 16, 17, 18, 20, 21, 22, 24, 25, 26, 28,
        29, 30, 32, 33, 34, 36, 37, 38, 40, 41, 42, 44, 45, 46, 48, 49, 50, 52, 53, 54, 56, 57,
        58, 60, 61, 62, 3,  7,  11, 15, 19, 23, 27, 31, 35, 39, 43, 47, 51, 55, 59, 63};
    const __m512i gather = _mm512_load_si512(kGather);
    const auto together = [&](__m512i r) __attribute__((always_inline)) { return _mm512_permutexvar_epi8(gather, r); };
#else
    const __m512i gather = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
    const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 3, 7, 11, 15);
    const auto together = [&](__m512i r) __attribute__((always_inline)) {
        return _mm512_permutexvar_epi32(lanes, _mm512_shuffle_epi8(r, gather));
    };
#endif
    const auto round = [&](__m512 x) __attribute__((always_inline)) {
        const __m512 v = _mm512_min_ps(hi, _mm512_max_ps(lo, _mm512_mul_ps(x, vscale)));
        return together(_mm512_cvt_roundps_epi32(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    };
    BySixteen<22>(
        len, 16,
        [&](int at) __attribute__((always_inline)) {
            _mm512_storeu_si512(pDst + 3 * static_cast<size_t>(at), round(_mm512_loadu_ps(pSrc + at)));
        },
        [&](int at, int count) __attribute__((always_inline)) {
            _mm512_mask_storeu_epi8(pDst + 3 * static_cast<size_t>(at), FirstBytes(3 * count),
                                    round(_mm512_maskz_loadu_ps(FirstOf16(count), pSrc + at)));
        });
    return;
#elif defined(__AVX2__)
    // Rounded and packed eight samples a step: each lane's four samples become twelve bytes,
    // the two twelves are moved together, and one 32-byte store writes them. It writes 8 bytes
    // past the eighth sample, which the next step or the tail writes again, so the loop stops
    // while they are still samples of the destination.
    const __m256 vscale = _mm256_set1_ps(scale);
    const __m256 lo = _mm256_set1_ps(-8388608.0f);
    const __m256 hi = _mm256_set1_ps(8388607.0f);
    const __m256i gather = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,
                                            0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m256i together = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    for (; len - i >= 11; i += 8) {
        const __m256i packed =
            _mm256_shuffle_epi8(RoundVector<ippRndNear, true>(pSrc + i, vscale, lo, &hi), gather);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pDst + 3 * static_cast<size_t>(i)),
                            _mm256_permutevar8x32_epi32(packed, together));
    }
#endif
    // Rounded in blocks that stay in the first-level cache, then packed.
    const int kBlock = 512;
    Ipp32s block[kBlock];
    for (int done = i; done < len; done += kBlock) {
        const int count = (len - done < kBlock) ? (len - done) : kBlock;
        FloatToNarrow<ippRndNear>(pSrc + done, block, count, scale, -8388608.0f, 8388607.0f);
        Pack24(block, pDst + 3 * static_cast<size_t>(done), count);
    }
}


//
// The eight-channel transpose: eight planes of eight frames become eight frames of eight
// channels, and the same transpose takes them back. Row(r) points at row r; Out(r) receives row r
// of the transposed block. (Pointers made by functions rather than kept in arrays, which the
// compiler would build in memory for every block.)
//
#ifdef __AVX2__
template <class Row, class Out>
__attribute__((always_inline)) inline void Transpose8x8(Row rows, Out out)
{
    // Whole rows are loaded (loading half rows into the halves of a register costs more than
    // the lane-crossing permutes at the end). In-lane unpacks and shuffles transpose each 128-bit
    // half as a 4x4 block; the last step swaps the off-diagonal 4x4 blocks.
    __m256 r[8];
#pragma GCC unroll 8
    for (int k = 0; k < 8; k++) {
        r[k] = _mm256_loadu_ps(rows(k));
    }
    __m256 t[8];
#pragma GCC unroll 4
    for (int k = 0; k < 8; k += 2) {
        t[k] = _mm256_unpacklo_ps(r[k], r[k + 1]);
        t[k + 1] = _mm256_unpackhi_ps(r[k], r[k + 1]);
    }
    // u[4g + m]: column m (of each half) of rows 4g .. 4g + 3.
    __m256 u[8];
#pragma GCC unroll 2
    for (int g = 0; g < 2; g++) {
        u[4 * g] = _mm256_shuffle_ps(t[4 * g], t[4 * g + 2], _MM_SHUFFLE(1, 0, 1, 0));
        u[4 * g + 1] = _mm256_shuffle_ps(t[4 * g], t[4 * g + 2], _MM_SHUFFLE(3, 2, 3, 2));
        u[4 * g + 2] = _mm256_shuffle_ps(t[4 * g + 1], t[4 * g + 3], _MM_SHUFFLE(1, 0, 1, 0));
        u[4 * g + 3] = _mm256_shuffle_ps(t[4 * g + 1], t[4 * g + 3], _MM_SHUFFLE(3, 2, 3, 2));
    }
    // Output row m takes the low halves of u[m] and u[4 + m]; row m + 4 their high halves.
#pragma GCC unroll 4
    for (int m = 0; m < 4; m++) {
        _mm256_storeu_ps(out(m), _mm256_permute2f128_ps(u[m], u[4 + m], 0x20));
        _mm256_storeu_ps(out(m + 4), _mm256_permute2f128_ps(u[m], u[4 + m], 0x31));
    }
}
#else
template <class Row, class Out>
__attribute__((always_inline)) inline void Transpose8x8(Row rows, Out out)
{
    // Four 4x4 transposes: the block at (row group, column group) goes to (column group, row
    // group).
    for (int rg = 0; rg < 8; rg += 4) {
        for (int cg = 0; cg < 8; cg += 4) {
            __m128 a = _mm_loadu_ps(rows(rg) + cg);
            __m128 b = _mm_loadu_ps(rows(rg + 1) + cg);
            __m128 c = _mm_loadu_ps(rows(rg + 2) + cg);
            __m128 d = _mm_loadu_ps(rows(rg + 3) + cg);
            _MM_TRANSPOSE4_PS(a, b, c, d);
            _mm_storeu_ps(out(cg) + rg, a);
            _mm_storeu_ps(out(cg + 1) + rg, b);
            _mm_storeu_ps(out(cg + 2) + rg, c);
            _mm_storeu_ps(out(cg + 3) + rg, d);
        }
    }
}
#endif

void Interleave(const Ipp32f* const* pSrc, int ch, int len, Ipp32f* pDst)
{
    if (ch == 2) {
        const Ipp32f* a = pSrc[0];
        const Ipp32f* b = pSrc[1];
#ifdef __AVX512BW__
        // Sixteen frames a step: two two-source permutes pair the planes' elements.
        const __m512i low = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
        const __m512i high = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
        BySixteen(len, FirstStep(pDst, 2 * sizeof(Ipp32f), 64), [&](int i, int count) __attribute__((always_inline)) {
            const __m512 x = LoadFirst(a + i, count);
            const __m512 y = LoadFirst(b + i, count);
            StoreFirst(pDst + 2 * i, 2 * count, _mm512_permutex2var_ps(x, low, y));
            if (count > 8) {
                StoreFirst(pDst + 2 * i + 16, 2 * count - 16, _mm512_permutex2var_ps(x, high, y));
            }
        });
        return;
#endif
        for (int i = 0; i < len; i++) {
            pDst[2 * i] = a[i];
            pDst[2 * i + 1] = b[i];
        }
        return;
    }
    int done = 0;
    if (ch == 8) {
        for (; done + 8 <= len; done += 8) {
            Ipp32f* block = pDst + 8 * done;
            Transpose8x8([=](int k) { return pSrc[k] + done; }, [=](int k) { return block + 8 * k; });
        }
    }
    for (int c = 0; c < ch; c++) {
        const Ipp32f* plane = pSrc[c];
        for (int i = done; i < len; i++) {
            pDst[i * ch + c] = plane[i];
        }
    }
}

void Deinterleave(const Ipp32f* pSrc, int ch, int len, Ipp32f** pDst)
{
    if (ch == 2) {
        Ipp32f* a = pDst[0];
        Ipp32f* b = pDst[1];
#ifdef __AVX512BW__
        // Sixteen frames a step: two two-source permutes take the even and the odd elements.
        const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
        const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
        BySixteen(len, FirstStep(a, sizeof(Ipp32f), 64), [&](int i, int count) __attribute__((always_inline)) {
            const __m512 x = LoadFirst(pSrc + 2 * i, 2 * count);
            const __m512 y = (count > 8) ? LoadFirst(pSrc + 2 * i + 16, 2 * count - 16) : _mm512_setzero_ps();
            StoreFirst(a + i, count, _mm512_permutex2var_ps(x, even, y));
            StoreFirst(b + i, count, _mm512_permutex2var_ps(x, odd, y));
        });
        return;
#endif
        for (int i = 0; i < len; i++) {
            a[i] = pSrc[2 * i];
            b[i] = pSrc[2 * i + 1];
        }
        return;
    }
    int done = 0;
    if (ch == 8) {
        for (; done + 8 <= len; done += 8) {
            const Ipp32f* block = pSrc + 8 * done;
            Transpose8x8([=](int k) { return block + 8 * k; }, [=](int k) { return pDst[k] + done; });
        }
    }
    for (int c = 0; c < ch; c++) {
        Ipp32f* plane = pDst[c];
        for (int i = done; i < len; i++) {
            plane[i] = pSrc[i * ch + c];
        }
    }
}

//
// 16-bit samples: the two-channel loops are left to the vectoriser; eight channels go through an
// 8x8 transpose of 16-bit elements (two word permutes on the AVX-512 paths, three rounds of
// unpacks elsewhere); any other count is moved a frame at a time.
//
template <class Row, class Out>
__attribute__((always_inline)) inline void Transpose8x8Words(Row rows, Out out)
{
    __m128i a[8];
#pragma GCC unroll 8
    for (int k = 0; k < 8; k++) {
        a[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows(k)));
    }
    // t: pairs of rows, u: quads, then the columns.
    __m128i t[8], u[8];
#pragma GCC unroll 4
    for (int k = 0; k < 4; k++) {
        t[2 * k] = _mm_unpacklo_epi16(a[2 * k], a[2 * k + 1]);
        t[2 * k + 1] = _mm_unpackhi_epi16(a[2 * k], a[2 * k + 1]);
    }
#pragma GCC unroll 2
    for (int g = 0; g < 2; g++) {
        u[4 * g] = _mm_unpacklo_epi32(t[4 * g], t[4 * g + 2]);
        u[4 * g + 1] = _mm_unpackhi_epi32(t[4 * g], t[4 * g + 2]);
        u[4 * g + 2] = _mm_unpacklo_epi32(t[4 * g + 1], t[4 * g + 3]);
        u[4 * g + 3] = _mm_unpackhi_epi32(t[4 * g + 1], t[4 * g + 3]);
    }
    // u[m] holds columns 2m and 2m + 1 of rows 0-3, u[4 + m] the same of rows 4-7.
#pragma GCC unroll 4
    for (int m = 0; m < 4; m++) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out(2 * m)), _mm_unpacklo_epi64(u[m], u[4 + m]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out(2 * m + 1)), _mm_unpackhi_epi64(u[m], u[4 + m]));
    }
}

#ifdef __AVX512BW__
// The mask of the first n (0 <= n <= 32) of thirty-two 16-bit elements.
inline __mmask32 FirstOf32(int n)
{
    return (n >= 32) ? ~static_cast<__mmask32>(0) : ((static_cast<__mmask32>(1) << n) - 1);
}

inline __m512i LoadFirstWords(const Ipp16s* p, int n)
{
    return (n >= 32) ? _mm512_loadu_si512(p) : _mm512_maskz_loadu_epi16(FirstOf32(n), p);
}

inline void StoreFirstWords(Ipp16s* p, int n, __m512i v)
{
    if (n >= 32) {
        _mm512_storeu_si512(p, v);
    } else {
        _mm512_mask_storeu_epi16(p, FirstOf32(n), v);
    }
}

// Word permutes of two sources: the first and the second half of 32 frames paired from two
// planes.
alignas(64) const Ipp16s kPairLow16[32] = {0, 32, 1, 33, 2, 34, 3, 35, 4, 36, 5, 37, 6, 38, 7, 39,
                                           8, 40, 9, 41, 10, 42, 11, 43, 12, 44, 13, 45, 14, 46, 15, 47};
alignas(64) const Ipp16s kPairHigh16[32] = {16, 48, 17, 49, 18, 50, 19, 51, 20, 52, 21, 53, 22, 54, 23, 55,
                                            24, 56, 25, 57, 26, 58, 27, 59, 28, 60, 29, 61, 30, 62, 31, 63};

// The word indexes 0..31.
alignas(64) const Ipp16s kWords16[32] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                         16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

// Word permutes that transpose eight frames of eight channels (64 words in two registers): the
// low half of the result is rows 0-3 of the transpose, the high half rows 4-7. An 8 x 8 transpose
// is its own inverse, so the same pair splits frames into channels and joins channels into frames.
// Sixteen frames go through them a half at a time, regrouped by 64-bit permutes.
alignas(64) const Ipp16s kTransposeLow16[32] = {0, 8, 16, 24, 32, 40, 48, 56, 1, 9, 17, 25, 33, 41, 49, 57,
    2, 10, 18, 26, 34, 42, 50, 58, 3, 11, 19, 27, 35, 43, 51, 59};
alignas(64) const Ipp16s kTransposeHigh16[32] = {4, 12, 20, 28, 36, 44, 52, 60, 5, 13, 21, 29, 37, 45, 53, 61,
    6, 14, 22, 30, 38, 46, 54, 62, 7, 15, 23, 31, 39, 47, 55, 63};

// Eight channels' frames of one half (sixteen frames) of the interleaved block, by channel pair:
// Pairs[g] holds channels 2g and 2g + 1... as the transpose leaves them; see Deinterleave32Frames.
__attribute__((always_inline)) inline void DeinterleaveHalves(const Ipp16s* Block, __m512i Low, __m512i High,
                                                              __m512i (&ByChannel)[2][2])
{
    #pragma GCC unroll 8
    for (int h = 0; h < 2; h++) {
        const __m512i first = _mm512_loadu_si512(Block + 64 * h);
        const __m512i second = _mm512_loadu_si512(Block + 64 * h + 32);
        ByChannel[h][0] = _mm512_permutex2var_epi16(first, Low, second);
        ByChannel[h][1] = _mm512_permutex2var_epi16(first, High, second);
    }
}

// Thirty-two frames of eight channels from the interleaved block: each sixteen frames by
// channel, regrouped so that Planes[c] holds channel c's thirty-two frames.
__attribute__((always_inline)) inline void Deinterleave32Frames(const Ipp16s* Block, __m512i Low, __m512i High,
                                                                __m512i (&Planes)[8])
{
    const __m512i pairLow = _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11);
    const __m512i pairHigh = _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15);
    // For each sixteen frames q and channel group g: channels 4g, 4g + 1 (low) and 4g + 2, 4g + 3
    // (high), sixteen frames each.
    __m512i low[2][2], high[2][2];
    #pragma GCC unroll 8
    for (int q = 0; q < 2; q++) {
        __m512i byChannel[2][2];
        DeinterleaveHalves(Block + 128 * q, Low, High, byChannel);
        #pragma GCC unroll 8
        for (int g = 0; g < 2; g++) {
            low[q][g] = _mm512_permutex2var_epi64(byChannel[0][g], pairLow, byChannel[1][g]);
            high[q][g] = _mm512_permutex2var_epi64(byChannel[0][g], pairHigh, byChannel[1][g]);
        }
    }
    #pragma GCC unroll 8
    for (int g = 0; g < 2; g++) {
        Planes[4 * g] = _mm512_shuffle_i64x2(low[0][g], low[1][g], _MM_SHUFFLE(1, 0, 1, 0));
        Planes[4 * g + 1] = _mm512_shuffle_i64x2(low[0][g], low[1][g], _MM_SHUFFLE(3, 2, 3, 2));
        Planes[4 * g + 2] = _mm512_shuffle_i64x2(high[0][g], high[1][g], _MM_SHUFFLE(1, 0, 1, 0));
        Planes[4 * g + 3] = _mm512_shuffle_i64x2(high[0][g], high[1][g], _MM_SHUFFLE(3, 2, 3, 2));
    }
}

//
// The eight planes' frames [0, Count) (Count a multiple of 32, at least 32) from the interleaved
// samples, every store a whole aligned 64-byte line: a plane that starts Shift words into a line
// gets, per line, the last Shift words of the previous thirty-two frames and the first 32 - Shift
// of the next (one word permute), its first and last lines under masks. The planes must be
// 2-byte aligned.
//
inline void DeinterleaveLines16s(const Ipp16s* pSrc, Ipp16s* const* pDst, int Count, __m512i Low, __m512i High)
{
    const __m512i iota = _mm512_load_si512(kWords16);
    Ipp16s* line[8];
    __m512i index[8], carry[8];
    __mmask32 head[8];
    #pragma GCC unroll 8
    for (int c = 0; c < 8; c++) {
        const int shift = static_cast<int>(reinterpret_cast<uintptr_t>(pDst[c]) % 64) / 2;
        line[c] = pDst[c] - shift;
        // Word i of a line: word 32 - Shift + i of the previous frames (below 32) or of the next.
        index[c] = _mm512_add_epi16(iota, _mm512_set1_epi16(static_cast<short>(32 - shift)));
        head[c] = ~static_cast<__mmask32>(0) << shift;
        carry[c] = _mm512_setzero_si512();
    }
    __m512i planes[8];
    Deinterleave32Frames(pSrc, Low, High, planes);
    #pragma GCC unroll 8
    for (int c = 0; c < 8; c++) {
        _mm512_mask_storeu_epi16(line[c], head[c], _mm512_permutex2var_epi16(carry[c], index[c], planes[c]));
        carry[c] = planes[c];
    }
    for (int done = 32; done < Count; done += 32) {
        Deinterleave32Frames(pSrc + 8 * done, Low, High, planes);
        #pragma GCC unroll 8
        for (int c = 0; c < 8; c++) {
            _mm512_store_si512(line[c] + done, _mm512_permutex2var_epi16(carry[c], index[c], planes[c]));
            carry[c] = planes[c];
        }
    }
    #pragma GCC unroll 8
    for (int c = 0; c < 8; c++) {
        _mm512_mask_storeu_epi16(line[c] + Count, ~head[c], _mm512_permutex2var_epi16(carry[c], index[c], carry[c]));
    }
}

// Sixteen frames of eight channels from the interleaved block to the planes at Done: each half's
// eight frames by channel, then each channel's two halves side by side in one 32-byte store.
__attribute__((always_inline)) inline void Deinterleave16Frames(const Ipp16s* Block, Ipp16s* const* Planes, int Done,
                                                                __m512i Low, __m512i High)
{
    __m512i byChannel[2][2];
    DeinterleaveHalves(Block, Low, High, byChannel);
    const __m512i pairLow = _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11);
    const __m512i pairHigh = _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15);
    for (int g = 0; g < 2; g++) {
        const __m512i low = _mm512_permutex2var_epi64(byChannel[0][g], pairLow, byChannel[1][g]);
        const __m512i high = _mm512_permutex2var_epi64(byChannel[0][g], pairHigh, byChannel[1][g]);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(Planes[4 * g] + Done), _mm512_castsi512_si256(low));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(Planes[4 * g + 1] + Done), _mm512_extracti64x4_epi64(low, 1));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(Planes[4 * g + 2] + Done), _mm512_castsi512_si256(high));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(Planes[4 * g + 3] + Done), _mm512_extracti64x4_epi64(high, 1));
    }
}

// Sixteen frames of the eight planes at Done into the interleaved block: each channel's sixteen
// frames in one 32-byte load, regrouped by half, then each half's eight frames interleaved.
__attribute__((always_inline)) inline void Interleave16Frames(const Ipp16s* const* Planes, int Done, Ipp16s* Block,
                                                              __m512i Low, __m512i High)
{
    const auto plane = [&](int c) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(Planes[c] + Done));
    };
    const __m512i halfLow = _mm512_setr_epi64(0, 1, 4, 5, 8, 9, 12, 13);
    const __m512i halfHigh = _mm512_setr_epi64(2, 3, 6, 7, 10, 11, 14, 15);
    __m512i byHalf[2][2];
    for (int g = 0; g < 2; g++) {
        const __m512i first = _mm512_inserti64x4(_mm512_castsi256_si512(plane(4 * g)), plane(4 * g + 1), 1);
        const __m512i second = _mm512_inserti64x4(_mm512_castsi256_si512(plane(4 * g + 2)), plane(4 * g + 3), 1);
        byHalf[0][g] = _mm512_permutex2var_epi64(first, halfLow, second);
        byHalf[1][g] = _mm512_permutex2var_epi64(first, halfHigh, second);
    }
    for (int h = 0; h < 2; h++) {
        _mm512_storeu_si512(Block + 64 * h, _mm512_permutex2var_epi16(byHalf[h][0], Low, byHalf[h][1]));
        _mm512_storeu_si512(Block + 64 * h + 32, _mm512_permutex2var_epi16(byHalf[h][0], High, byHalf[h][1]));
    }
}
#endif

void Interleave16s(const Ipp16s* const* pSrc, int ch, int len, Ipp16s* pDst)
{
    if (ch == 2) {
        const Ipp16s* a = pSrc[0];
        const Ipp16s* b = pSrc[1];
#ifdef __AVX512BW__
        // Thirty-two frames a step, from where the stores fill whole cache lines (the frames
        // before it under masks), the last step's shorter part under masks.
        const __m512i low = _mm512_load_si512(kPairLow16);
        const __m512i high = _mm512_load_si512(kPairHigh16);
        const auto step = [&](int i, int count) __attribute__((always_inline)) {
            const __m512i x = LoadFirstWords(a + i, count);
            const __m512i y = LoadFirstWords(b + i, count);
            StoreFirstWords(pDst + 2 * i, 2 * count, _mm512_permutex2var_epi16(x, low, y));
            if (count > 16) {
                StoreFirstWords(pDst + 2 * i + 32, 2 * count - 32, _mm512_permutex2var_epi16(x, high, y));
            }
        };
        int i = FirstStep(pDst, 2 * sizeof(Ipp16s), 64) & 15;
        i = (i < len) ? i : len;
        if (i != 0) {
            step(0, i);
        }
        for (; len - i >= 32; i += 32) {
            step(i, 32);
        }
        if (i < len) {
            step(i, len - i);
        }
        return;
#endif
        for (int i = 0; i < len; i++) {
            pDst[2 * i] = a[i];
            pDst[2 * i + 1] = b[i];
        }
        return;
    }
    int done = 0;
#ifdef __AVX512BW__
    if (ch == 8) {
        const __m512i low = _mm512_load_si512(kTransposeLow16);
        const __m512i high = _mm512_load_si512(kTransposeHigh16);
        for (; done + 16 <= len; done += 16) {
            Interleave16Frames(pSrc, done, pDst + 8 * done, low, high);
        }
    }
#endif
    if (ch == 8) {
        for (; done + 8 <= len; done += 8) {
            Ipp16s* block = pDst + 8 * done;
            Transpose8x8Words([=](int k) { return pSrc[k] + done; }, [=](int k) { return block + 8 * k; });
        }
    }
    for (int i = done; i < len; i++) {
        for (int c = 0; c < ch; c++) {
            pDst[i * ch + c] = pSrc[c][i];
        }
    }
}

void Deinterleave16s(const Ipp16s* pSrc, int ch, int len, Ipp16s** pDst)
{
    if (ch == 2) {
        Ipp16s* a = pDst[0];
        Ipp16s* b = pDst[1];
        for (int i = 0; i < len; i++) {
            a[i] = pSrc[2 * i];
            b[i] = pSrc[2 * i + 1];
        }
        return;
    }
    int done = 0;
#ifdef __AVX512BW__
    if (ch == 8) {
        const __m512i low = _mm512_load_si512(kTransposeLow16);
        const __m512i high = _mm512_load_si512(kTransposeHigh16);
        bool even = true;
        for (int c = 0; c < 8; c++) {
            even = even && (reinterpret_cast<uintptr_t>(pDst[c]) % 2) == 0;
        }
        if (even && len >= 32) {
            done = len - len % 32;
            DeinterleaveLines16s(pSrc, pDst, done, low, high);
        }
        for (; done + 16 <= len; done += 16) {
            Deinterleave16Frames(pSrc + 8 * done, pDst, done, low, high);
        }
    }
#endif
    if (ch == 8) {
        for (; done + 8 <= len; done += 8) {
            const Ipp16s* block = pSrc + 8 * done;
            Transpose8x8Words([=](int k) { return block + 8 * k; }, [=](int k) { return pDst[k] + done; });
        }
    }
    for (int i = done; i < len; i++) {
        for (int c = 0; c < ch; c++) {
            pDst[c][i] = pSrc[i * ch + c];
        }
    }
}

void Set(Ipp32f val, Ipp32f* pDst, int len)
{
    for (int i = 0; i < len; i++) {
        pDst[i] = val;
    }
}

void MulC(const Ipp32f* pSrc, Ipp32f val, Ipp32f* pDst, int len)
{
    for (int i = 0; i < len; i++) {
        pDst[i] = pSrc[i] * val;
    }
}

void Mul(const Ipp32f* pSrc1, const Ipp32f* pSrc2, Ipp32f* pDst, int len)
{
    for (int i = 0; i < len; i++) {
        pDst[i] = pSrc1[i] * pSrc2[i];
    }
}

//
// Eight running extremes, which the vectoriser maps to vector lanes; the extreme of a set does
// not depend on the order it is visited in.
//
void MinMax(const Ipp32f* pSrc, int len, Ipp32f* pMin, Ipp32f* pMax)
{
    Ipp32f lo[8], hi[8];
    for (int k = 0; k < 8; k++) {
        lo[k] = pSrc[0];
        hi[k] = pSrc[0];
    }
    int i = 0;
    for (; i + 8 <= len; i += 8) {
        for (int k = 0; k < 8; k++) {
            const Ipp32f x = pSrc[i + k];
            lo[k] = (x < lo[k]) ? x : lo[k];
            hi[k] = (x > hi[k]) ? x : hi[k];
        }
    }
    for (; i < len; i++) {
        const Ipp32f x = pSrc[i];
        lo[0] = (x < lo[0]) ? x : lo[0];
        hi[0] = (x > hi[0]) ? x : hi[0];
    }
    Ipp32f mn = lo[0], mx = hi[0];
    for (int k = 1; k < 8; k++) {
        mn = (lo[k] < mn) ? lo[k] : mn;
        mx = (hi[k] > mx) ? hi[k] : mx;
    }
    *pMin = mn;
    *pMax = mx;
}

#define IPP_KERNEL_TABLE(path, state)                                                              \
    {                                                                                              \
        path, state, Convert16s32f, Convert32s32f, Convert24s32f,                                         \
            {Convert32f16s<ippRndZero>, Convert32f16s<ippRndNear>, Convert32f16s<ippRndFinancial>}, \
            {Convert32f32s<ippRndZero>, Convert32f32s<ippRndNear>, Convert32f32s<ippRndFinancial>}, \
            Convert32f24s, Interleave, Deinterleave, Interleave16s, Deinterleave16s, Set, MulC, Mul, MinMax \
    }
