//
// ipps.h: the signal-processing domain of the primitive library: vector operations on 32-bit
// floats and conversions between floats and integer samples.
//
// Conventions of every function below:
// - len is the number of elements; len < 1 gives ippStsSizeErr and writes nothing.
// - A NULL pointer gives ippStsNullPtrErr and writes nothing.
// - "_I" functions work in place on pSrcDst. Other source and destination ranges must not
//   overlap unless a function says so.
// - Integer conversions with a scale factor ("_Sfs") scale by 2^-scaleFactor: a conversion to
//   float multiplies the integer by 2^-scaleFactor; a conversion from float multiplies the float
//   by 2^-scaleFactor, rounds as rndMode says and saturates to the destination's range. A NaN
//   converts to 0.
// - Packed 24-bit samples ("24s") are three bytes each, little-endian, two's complement.
//
#pragma once

#include <ippdefs.h>
#include <ippcore.h>

//
// Fill and copy.
//
IPPAPI(IppStatus, ippsZero_32f, (Ipp32f* pDst, int len))
IPPAPI(IppStatus, ippsSet_32f, (Ipp32f val, Ipp32f* pDst, int len))
IPPAPI(IppStatus, ippsCopy_32f, (const Ipp32f* pSrc, Ipp32f* pDst, int len))

//
// Arithmetic. Each element is computed with single IEEE operations in the order written:
//   Add:         dst = src1 + src2 (Add_I: srcDst = srcDst + src)
//   Mul:         dst = src1 * src2
//   AddC:        dst = src + val
//   MulC:        dst = src * val
//   DivC:        dst = src / val (val 0 gives ippStsDivByZeroErr and writes nothing)
//   AddProductC: srcDst = srcDst + (src * val), the product rounded before the sum
//
IPPAPI(IppStatus, ippsAdd_32f, (const Ipp32f* pSrc1, const Ipp32f* pSrc2, Ipp32f* pDst, int len))
IPPAPI(IppStatus, ippsAdd_32f_I, (const Ipp32f* pSrc, Ipp32f* pSrcDst, int len))
IPPAPI(IppStatus, ippsMul_32f, (const Ipp32f* pSrc1, const Ipp32f* pSrc2, Ipp32f* pDst, int len))
IPPAPI(IppStatus, ippsAddC_32f, (const Ipp32f* pSrc, Ipp32f val, Ipp32f* pDst, int len))
IPPAPI(IppStatus, ippsAddC_32f_I, (Ipp32f val, Ipp32f* pSrcDst, int len))
IPPAPI(IppStatus, ippsMulC_32f, (const Ipp32f* pSrc, Ipp32f val, Ipp32f* pDst, int len))
IPPAPI(IppStatus, ippsMulC_32f_I, (Ipp32f val, Ipp32f* pSrcDst, int len))
IPPAPI(IppStatus, ippsDivC_32f, (const Ipp32f* pSrc, Ipp32f val, Ipp32f* pDst, int len))
IPPAPI(IppStatus, ippsDivC_32f_I, (Ipp32f val, Ipp32f* pSrcDst, int len))
IPPAPI(IppStatus, ippsAddProductC_32f, (const Ipp32f* pSrc, const Ipp32f val, Ipp32f* pSrcDst, int len))

//
// Absolute value, reversal and power.
//   Abs:  dst = |src|
//   Flip: dst[i] = src[len - 1 - i] (Flip_I reverses in place)
//   Pow:  dst = src1 ^ src2; Powx: dst = src1 ^ val (within one unit in the last place)
//
IPPAPI(IppStatus, ippsAbs_32f, (const Ipp32f* pSrc, Ipp32f* pDst, int len))
IPPAPI(IppStatus, ippsAbs_32f_I, (Ipp32f* pSrcDst, int len))
IPPAPI(IppStatus, ippsFlip_32f, (const Ipp32f* pSrc, Ipp32f* pDst, int len))
IPPAPI(IppStatus, ippsFlip_32f_I, (Ipp32f* pSrcDst, int len))
IPPAPI(IppStatus, ippsPow_32f_A24, (const Ipp32f* pSrc1, const Ipp32f* pSrc2, Ipp32f* pDst, Ipp32s len))
IPPAPI(IppStatus, ippsPowx_32f_A24, (const Ipp32f* pSrc1, const Ipp32f ConstValue, Ipp32f* pDst, Ipp32s len))

//
// Reductions: the largest and the smallest element.
//
IPPAPI(IppStatus, ippsMax_32f, (const Ipp32f* pSrc, int len, Ipp32f* pMax))
IPPAPI(IppStatus, ippsMin_32f, (const Ipp32f* pSrc, int len, Ipp32f* pMin))
IPPAPI(IppStatus, ippsMinMax_32f, (const Ipp32f* pSrc, int len, Ipp32f* pMin, Ipp32f* pMax))

//
// Interleaving of ch planes (ch >= 1) of len elements: pDst[i * ch + c] = pSrc[c][i], and the
// inverse.
//
IPPAPI(IppStatus, ippsInterleave_32f, (const Ipp32f* const* pSrc, int ch, int len, Ipp32f* pDst))
IPPAPI(IppStatus, ippsDeinterleave_32f, (const Ipp32f* pSrc, int ch, int len, Ipp32f** pDst))

//
// Conversions from integers to floats. Exact, except that a 32-bit integer with more than 24
// significant bits is rounded to the nearest float (ties to even). Packed 24-bit samples convert
// to integral floats; ippsMulC_32f_I(1.0f / 8388608, ...) then scales them exactly.
//
IPPAPI(IppStatus, ippsConvert_16s32f, (const Ipp16s* pSrc, Ipp32f* pDst, int len))
IPPAPI(IppStatus, ippsConvert_16s32f_Sfs, (const Ipp16s* pSrc, Ipp32f* pDst, int len, int scaleFactor))
IPPAPI(IppStatus, ippsConvert_24s32f, (const Ipp8u* pSrc, Ipp32f* pDst, int len))
IPPAPI(IppStatus, ippsConvert_32s32f, (const Ipp32s* pSrc, Ipp32f* pDst, int len))
IPPAPI(IppStatus, ippsConvert_32s32f_Sfs, (const Ipp32s* pSrc, Ipp32f* pDst, int len, int scaleFactor))

//
// Conversions from floats to integers, saturating. The packed 24-bit conversion always rounds
// to nearest (ties to even).
//
IPPAPI(IppStatus, ippsConvert_32f16s_Sfs, (const Ipp32f* pSrc, Ipp16s* pDst, int len, IppRoundMode rndMode, int scaleFactor))
IPPAPI(IppStatus, ippsConvert_32f24s_Sfs, (const Ipp32f* pSrc, Ipp8u* pDst, int len, int scaleFactor))
IPPAPI(IppStatus, ippsConvert_32f32s_Sfs, (const Ipp32f* pSrc, Ipp32s* pDst, int len, IppRoundMode rndMode, int scaleFactor))
