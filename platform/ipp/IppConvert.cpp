//
// Conversions between integer samples and 32-bit floats.
//
// Integer to float: the integer becomes the nearest float (exact up to 24 significant bits) and
// is then multiplied by 2^-scaleFactor, which is exact.
// Float to integer: x * 2^-scaleFactor is clamped to the destination's range and rounded as
// asked, so values beyond the range (infinities included) saturate and a NaN becomes 0. While
// 2^-scaleFactor is a normal float (every scale factor the callers use) the kernels of the code
// path in use do the work in single precision, where the product is exact wherever it matters.
// Any other scale factor takes the plain loop below, which forms the product in double
// precision; both give the same results.
//
#include "ipp/IppKernels.h"

#include <cmath>
#include <cstring>

namespace {

template <class T>
inline IppStatus CheckPair(const T* src, const void* dst, int len)
{
    if (src == nullptr || dst == nullptr) {
        return ippStsNullPtrErr;
    }
    return (len < 1) ? ippStsSizeErr : ippStsNoErr;
}

// 2^-scaleFactor is a normal float.
inline bool IsNormalScale(int scaleFactor)
{
    return scaleFactor >= -127 && scaleFactor <= 126;
}

// 2^-scaleFactor as a float, built from its bits: a normal power of two, a denormal one, 0
// below the denormals and infinity above the normals (as std::ldexp(1.0f, -scaleFactor) gives
// them, without a call).
inline Ipp32f ScaleOf(int scaleFactor)
{
    Ipp32u bits;
    if (IsNormalScale(scaleFactor)) {
        bits = static_cast<Ipp32u>(127 - scaleFactor) << 23;
    } else if (scaleFactor > 0) {
        bits = (scaleFactor <= 149) ? (1u << (149 - scaleFactor)) : 0u;
    } else {
        bits = 0x7F800000u;
    }
    Ipp32f scale;
    memcpy(&scale, &bits, sizeof(scale));
    return scale;
}

inline bool IsRoundMode(IppRoundMode rndMode)
{
    return rndMode == ippRndZero || rndMode == ippRndNear || rndMode == ippRndFinancial;
}

//
// The generic path, for scale factors whose power of two is not a normal float.
//

// Scales a float into double precision and clamps it to an integer range [lo, hi]; a NaN
// becomes 0. Clamping before rounding gives the same result as rounding before saturating,
// because both bounds are integers.
inline double ScaleAndClamp(Ipp32f x, double scale, double lo, double hi)
{
    double v = static_cast<double>(x) * scale;
    v = (v < lo) ? lo : v;
    v = (v > hi) ? hi : v;
    return (v == v) ? v : 0.0;
}

inline Ipp32s RoundClampedWide(double v, IppRoundMode mode)
{
    const Ipp32s t = static_cast<Ipp32s>(v);               // toward zero
    if (mode == ippRndZero) {
        return t;
    }
    const double twice = 2.0 * (v - static_cast<double>(t));  // exact, in (-2, 2)
    const Ipp32s away = static_cast<Ipp32s>(twice);
    if (mode == ippRndNear && static_cast<double>(away) == twice && (t & 1) == 0) {
        return t;                                           // a tie at an even value
    }
    return t + away;
}

// Out of line: the callers' common path stays a check and a call.
template <class TInt>
__attribute__((noinline, cold)) void FloatToIntWide(const Ipp32f* pSrc, TInt* pDst, int len, IppRoundMode mode, int scaleFactor, double lo,
                    double hi)
{
    const double scale = std::ldexp(1.0, -scaleFactor);
    for (int i = 0; i < len; i++) {
        pDst[i] = static_cast<TInt>(RoundClampedWide(ScaleAndClamp(pSrc[i], scale, lo, hi), mode));
    }
}

// Packs 32-bit integers within the 24-bit range into three bytes each.
void Pack24Bytes(const Ipp32s* pSrc, Ipp8u* pDst, int len)
{
    for (int i = 0; i < len; i++) {
        const Ipp32u raw = static_cast<Ipp32u>(pSrc[i]);
        pDst[3 * i] = static_cast<Ipp8u>(raw);
        pDst[3 * i + 1] = static_cast<Ipp8u>(raw >> 8);
        pDst[3 * i + 2] = static_cast<Ipp8u>(raw >> 16);
    }
}

// The conversions to 16-bit and 32-bit integers, through the kernel of the rounding mode asked.
template <class TInt>
IppStatus FloatToInt(const Ipp32f* pSrc, TInt* pDst, int len, IppRoundMode rndMode, int scaleFactor,
                     void (*const kernels[3])(const Ipp32f*, TInt*, int, Ipp32f), double lo, double hi)
{
    IppStatus status = CheckPair(pSrc, pDst, len);
    if (status == ippStsNoErr && !IsRoundMode(rndMode)) {
        status = ippStsBadArgErr;
    }
    if (status == ippStsNoErr) {
        if (IsNormalScale(scaleFactor)) {
            kernels[rndMode](pSrc, pDst, len, ScaleOf(scaleFactor));
        } else {
            FloatToIntWide(pSrc, pDst, len, rndMode, scaleFactor, lo, hi);
        }
    }
    return status;
}

} // namespace

extern "C" {

IppStatus ippsConvert_16s32f(const Ipp16s* pSrc, Ipp32f* pDst, int len)
{
    return ippsConvert_16s32f_Sfs(pSrc, pDst, len, 0);
}

IppStatus ippsConvert_16s32f_Sfs(const Ipp16s* pSrc, Ipp32f* pDst, int len, int scaleFactor)
{
    IppStatus status = CheckPair(pSrc, pDst, len);
    if (status == ippStsNoErr) {
        IppKernelsFor("ippsConvert_16s32f_Sfs").Convert16s32f(pSrc, pDst, len, ScaleOf(scaleFactor));
    }
    return status;
}

IppStatus ippsConvert_32s32f(const Ipp32s* pSrc, Ipp32f* pDst, int len)
{
    return ippsConvert_32s32f_Sfs(pSrc, pDst, len, 0);
}

IppStatus ippsConvert_32s32f_Sfs(const Ipp32s* pSrc, Ipp32f* pDst, int len, int scaleFactor)
{
    IppStatus status = CheckPair(pSrc, pDst, len);
    if (status == ippStsNoErr) {
        IppKernelsFor("ippsConvert_32s32f_Sfs").Convert32s32f(pSrc, pDst, len, ScaleOf(scaleFactor));
    }
    return status;
}

IppStatus ippsConvert_24s32f(const Ipp8u* pSrc, Ipp32f* pDst, int len)
{
    return ippsConvert_24s32f_Sfs(pSrc, pDst, len, 0);
}

IppStatus ippsConvert_24s32f_Sfs(const Ipp8u* pSrc, Ipp32f* pDst, int len, int scaleFactor)
{
    IppStatus status = CheckPair(pSrc, pDst, len);
    if (status == ippStsNoErr) {
        IppKernelsFor("ippsConvert_24s32f_Sfs").Convert24s32f(pSrc, pDst, len, ScaleOf(scaleFactor));
    }
    return status;
}

IppStatus ippsConvert_32f16s_Sfs(const Ipp32f* pSrc, Ipp16s* pDst, int len, IppRoundMode rndMode,
                                 int scaleFactor)
{
    return FloatToInt(pSrc, pDst, len, rndMode, scaleFactor, IppKernelsFor("ippsConvert_32f16s_Sfs").Convert32f16s, -32768.0,
                      32767.0);
}

IppStatus ippsConvert_32f32s_Sfs(const Ipp32f* pSrc, Ipp32s* pDst, int len, IppRoundMode rndMode,
                                 int scaleFactor)
{
    return FloatToInt(pSrc, pDst, len, rndMode, scaleFactor, IppKernelsFor("ippsConvert_32f32s_Sfs").Convert32f32s,
                      -2147483648.0, 2147483647.0);
}

IppStatus ippsConvert_32f24s_Sfs(const Ipp32f* pSrc, Ipp8u* pDst, int len, int scaleFactor)
{
    IppStatus status = CheckPair(pSrc, pDst, len);
    if (status != ippStsNoErr) {
        return status;
    }
    if (IsNormalScale(scaleFactor)) {
        IppKernelsFor("ippsConvert_32f24s_Sfs").Convert32f24s(pSrc, pDst, len, ScaleOf(scaleFactor));
        return ippStsNoErr;
    }
    Ipp32s block[256];
    for (int done = 0; done < len; done += 256) {
        const int count = (len - done < 256) ? (len - done) : 256;
        FloatToIntWide(pSrc + done, block, count, ippRndNear, scaleFactor, -8388608.0, 8388607.0);
        Pack24Bytes(block, pDst + 3 * static_cast<size_t>(done), count);
    }
    return ippStsNoErr;
}

} // extern "C"
