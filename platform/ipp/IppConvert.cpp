//
// Conversions between integer samples and 32-bit floats.
//
// Integer to float: the integer becomes the nearest float (exact up to 24 significant bits) and
// is then multiplied by 2^-scaleFactor, which is exact.
// Float to integer: the product x * 2^-scaleFactor is formed in double precision (exact for any
// float and any scale factor the callers use), rounded as asked, then clamped to the
// destination's range before it is converted, so values beyond the range (infinities included)
// saturate and a NaN becomes 0.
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

// Rounds a double to an integral value: toward zero, to nearest with ties to even, or to
// nearest with ties away from zero (financial). Does not depend on the processor's rounding
// mode.
inline double RoundIntegral(double v, IppRoundMode mode)
{
    const double t = std::trunc(v);
    if (mode == ippRndZero) {
        return t;
    }
    const double fraction = std::fabs(v - t);
    const bool up = (mode == ippRndFinancial) ? (fraction >= 0.5)
                                              : (fraction > 0.5 || (fraction == 0.5 && std::fmod(t, 2.0) != 0.0));
    return up ? t + std::copysign(1.0, v) : t;
}

inline double Saturate(double v, double lo, double hi)
{
    if (std::isnan(v)) {
        return 0.0;
    }
    return (v < lo) ? lo : ((v > hi) ? hi : v);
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

template <class TInt>
IppStatus FloatToInt(const Ipp32f* pSrc, TInt* pDst, int len, IppRoundMode rndMode, int scaleFactor,
                     double lo, double hi)
{
    IppStatus status = CheckPair(pSrc, pDst, len);
    if (status == ippStsNoErr && rndMode != ippRndZero && rndMode != ippRndNear &&
        rndMode != ippRndFinancial) {
        status = ippStsBadArgErr;
    }
    if (status == ippStsNoErr) {
        const double scale = std::ldexp(1.0, -scaleFactor);
        for (int i = 0; i < len; i++) {
            const double v = RoundIntegral(static_cast<double>(pSrc[i]) * scale, rndMode);
            pDst[i] = static_cast<TInt>(Saturate(v, lo, hi));
        }
    }
    return status;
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
    if (status == ippStsNoErr) {
        const double scale = std::ldexp(1.0, -scaleFactor);
        for (int i = 0; i < len; i++) {
            const double v = RoundIntegral(static_cast<double>(pSrc[i]) * scale, ippRndNear);
            WritePacked24(pDst + 3 * i, static_cast<Ipp32s>(Saturate(v, -8388608.0, 8388607.0)));
        }
    }
    return status;
}

} // extern "C"
