//
// Conversions between integer samples and 32-bit floats.
//
// Integer to float: the integer becomes the nearest float (exact up to 24 significant bits) and
// is then multiplied by 2^-scaleFactor, which is exact.
// Float to integer: the product x * 2^-scaleFactor is formed in double precision (exact for any
// float and any scale factor the callers use), clamped to the destination's range and rounded as
// asked, so values beyond the range (infinities included) saturate and a NaN becomes 0.
//
#include <ipps.h>

#include <cmath>

namespace {

template <class T>
inline IppStatus CheckPair(const T* src, const void* dst, int len)
{
    if (src == nullptr || dst == nullptr) {
        return ippStsNullPtrErr;
    }
    return (len < 1) ? ippStsSizeErr : ippStsNoErr;
}

// Scales a float into double precision (exact for any float and any scale factor the callers
// use) and clamps it to an integer range [lo, hi]; a NaN becomes 0. Clamping before rounding
// gives the same result as rounding before saturating, because both bounds are integers, and it
// keeps every value within a 32-bit integer.
inline double ScaleAndClamp(Ipp32f x, double scale, double lo, double hi)
{
    double v = static_cast<double>(x) * scale;
    v = (v < lo) ? lo : v;
    v = (v > hi) ? hi : v;
    return (v == v) ? v : 0.0;
}

// Rounds a clamped value to an integer: toward zero, to nearest with ties to even, or to nearest
// with ties away from zero (financial). Integer arithmetic only, so the result does not depend on
// the processor's rounding mode, and the loops around it vectorise.
template <IppRoundMode Mode>
inline Ipp32s RoundClamped(double v)
{
    const Ipp32s t = static_cast<Ipp32s>(v);              // toward zero
    if (Mode == ippRndZero) {
        return t;
    }
    const double fraction = v - static_cast<double>(t);   // exact, in (-1, 1)
    // Twice the fraction is exact and lies in (-2, 2): truncated, it is the step away from zero
    // that rounding half away from zero takes (-1, 0 or 1).
    const Ipp32s away = static_cast<Ipp32s>(fraction + fraction);
    if (Mode == ippRndNear) {
        // A tie (|fraction| == 0.5) steps away only from an odd value.
        const Ipp32s tie = static_cast<Ipp32s>(static_cast<double>(away) == fraction + fraction);
        return t + away - (away & tie & ~t & 1) * away;
    }
    return t + away;
}

inline Ipp32s ReadPacked24(const Ipp8u* p)
{
    const Ipp32u raw = static_cast<Ipp32u>(p[0]) | (static_cast<Ipp32u>(p[1]) << 8) |
                       (static_cast<Ipp32u>(p[2]) << 16);
    return static_cast<Ipp32s>(raw << 8) >> 8;
}

inline void WritePacked24(Ipp8u* p, Ipp32s v)
{
    const Ipp32u raw = static_cast<Ipp32u>(v);
    p[0] = static_cast<Ipp8u>(raw);
    p[1] = static_cast<Ipp8u>(raw >> 8);
    p[2] = static_cast<Ipp8u>(raw >> 16);
}

template <class TInt>
IppStatus IntToFloat(const TInt* pSrc, Ipp32f* pDst, int len, int scaleFactor)
{
    IppStatus status = CheckPair(pSrc, pDst, len);
    if (status == ippStsNoErr) {
        const Ipp32f scale = std::ldexp(1.0f, -scaleFactor);
        for (int i = 0; i < len; i++) {
            pDst[i] = static_cast<Ipp32f>(pSrc[i]) * scale;
        }
    }
    return status;
}

template <IppRoundMode Mode, class TInt>
void FloatToIntLoop(const Ipp32f* pSrc, TInt* pDst, int len, double scale, double lo, double hi)
{
    for (int i = 0; i < len; i++) {
        pDst[i] = static_cast<TInt>(RoundClamped<Mode>(ScaleAndClamp(pSrc[i], scale, lo, hi)));
    }
}

template <class TInt>
IppStatus FloatToInt(const Ipp32f* pSrc, TInt* pDst, int len, IppRoundMode rndMode, int scaleFactor,
                     double lo, double hi)
{
    IppStatus status = CheckPair(pSrc, pDst, len);
    if (status != ippStsNoErr) {
        return status;
    }
    const double scale = std::ldexp(1.0, -scaleFactor);
    switch (rndMode) {
    case ippRndZero:
        FloatToIntLoop<ippRndZero>(pSrc, pDst, len, scale, lo, hi);
        return ippStsNoErr;
    case ippRndNear:
        FloatToIntLoop<ippRndNear>(pSrc, pDst, len, scale, lo, hi);
        return ippStsNoErr;
    case ippRndFinancial:
        FloatToIntLoop<ippRndFinancial>(pSrc, pDst, len, scale, lo, hi);
        return ippStsNoErr;
    default:
        return ippStsBadArgErr;
    }
}

} // namespace

extern "C" {

IppStatus ippsConvert_16s32f(const Ipp16s* pSrc, Ipp32f* pDst, int len)
{
    return IntToFloat(pSrc, pDst, len, 0);
}

IppStatus ippsConvert_16s32f_Sfs(const Ipp16s* pSrc, Ipp32f* pDst, int len, int scaleFactor)
{
    return IntToFloat(pSrc, pDst, len, scaleFactor);
}

IppStatus ippsConvert_32s32f(const Ipp32s* pSrc, Ipp32f* pDst, int len)
{
    return IntToFloat(pSrc, pDst, len, 0);
}

IppStatus ippsConvert_32s32f_Sfs(const Ipp32s* pSrc, Ipp32f* pDst, int len, int scaleFactor)
{
    return IntToFloat(pSrc, pDst, len, scaleFactor);
}

IppStatus ippsConvert_24s32f(const Ipp8u* pSrc, Ipp32f* pDst, int len)
{
    IppStatus status = CheckPair(pSrc, pDst, len);
    if (status == ippStsNoErr) {
        for (int i = 0; i < len; i++) {
            pDst[i] = static_cast<Ipp32f>(ReadPacked24(pSrc + 3 * i));
        }
    }
    return status;
}

IppStatus ippsConvert_32f16s_Sfs(const Ipp32f* pSrc, Ipp16s* pDst, int len, IppRoundMode rndMode,
                                 int scaleFactor)
{
    return FloatToInt(pSrc, pDst, len, rndMode, scaleFactor, -32768.0, 32767.0);
}

IppStatus ippsConvert_32f32s_Sfs(const Ipp32f* pSrc, Ipp32s* pDst, int len, IppRoundMode rndMode,
                                 int scaleFactor)
{
    return FloatToInt(pSrc, pDst, len, rndMode, scaleFactor, -2147483648.0, 2147483647.0);
}

IppStatus ippsConvert_32f24s_Sfs(const Ipp32f* pSrc, Ipp8u* pDst, int len, int scaleFactor)
{
    IppStatus status = CheckPair(pSrc, pDst, len);
    if (status != ippStsNoErr) {
        return status;
    }
    // Rounded in blocks into 32-bit integers (a loop that vectorises), then packed.
    const double scale = std::ldexp(1.0, -scaleFactor);
    Ipp32s block[256];
    for (int done = 0; done < len; done += 256) {
        const int count = (len - done < 256) ? (len - done) : 256;
        FloatToIntLoop<ippRndNear>(pSrc + done, block, count, scale, -8388608.0, 8388607.0);
        Ipp8u* out = pDst + 3 * done;
        for (int i = 0; i < count; i++) {
            WritePacked24(out + 3 * i, block[i]);
        }
    }
    return ippStsNoErr;
}

} // extern "C"
