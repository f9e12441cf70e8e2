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
IPPAPI(IppStatus, ippsInterleave_16s, (const Ipp16s* const* pSrc, int ch, int len, Ipp16s* pDst))
IPPAPI(IppStatus, ippsDeinterleave_16s, (const Ipp16s* pSrc, int ch, int len, Ipp16s** pDst))

//
// Conversions from integers to floats. Exact, except that a 32-bit integer with more than 24
// significant bits is rounded to the nearest float (ties to even). Packed 24-bit samples convert
// to integral floats, or with a scale factor to floats scaled exactly.
//
IPPAPI(IppStatus, ippsConvert_16s32f, (const Ipp16s* pSrc, Ipp32f* pDst, int len))
IPPAPI(IppStatus, ippsConvert_16s32f_Sfs, (const Ipp16s* pSrc, Ipp32f* pDst, int len, int scaleFactor))
IPPAPI(IppStatus, ippsConvert_24s32f, (const Ipp8u* pSrc, Ipp32f* pDst, int len))
IPPAPI(IppStatus, ippsConvert_24s32f_Sfs, (const Ipp8u* pSrc, Ipp32f* pDst, int len, int scaleFactor))
IPPAPI(IppStatus, ippsConvert_32s32f, (const Ipp32s* pSrc, Ipp32f* pDst, int len))
IPPAPI(IppStatus, ippsConvert_32s32f_Sfs, (const Ipp32s* pSrc, Ipp32f* pDst, int len, int scaleFactor))

//
// Conversions from floats to integers, saturating. The packed 24-bit conversion always rounds
// to nearest (ties to even).
//
IPPAPI(IppStatus, ippsConvert_32f16s_Sfs, (const Ipp32f* pSrc, Ipp16s* pDst, int len, IppRoundMode rndMode, int scaleFactor))
IPPAPI(IppStatus, ippsConvert_32f24s_Sfs, (const Ipp32f* pSrc, Ipp8u* pDst, int len, int scaleFactor))
IPPAPI(IppStatus, ippsConvert_32f32s_Sfs, (const Ipp32f* pSrc, Ipp32s* pDst, int len, IppRoundMode rndMode, int scaleFactor))

//
// Real FFT of N = 2^order points (order 1 to 24). The spec structure is created through the
// memory hooks of ippcore.h and holds everything a transform needs, its work buffer included, so
// a transform allocates nothing; pass NULL as pBuffer. A spec structure serves one transform at a
// time. hint is accepted and ignored.
//   Scaling (flag): IPP_FFT_DIV_FWD_BY_N divides the forward result by N, IPP_FFT_DIV_INV_BY_N
//   the inverse one, IPP_FFT_DIV_BY_SQRTN both by sqrt(N), IPP_FFT_NODIV_BY_ANY neither.
//   Forward: X[k] = sum over n of x[n] e^(-2 pi i k n / N).
//   Perm layout of a spectrum in N floats: [0] = Re X[0], [1] = Re X[N/2], then
//   [2k], [2k + 1] = Re X[k], Im X[k] for k = 1 .. N/2 - 1. The inverse reads the imaginary
//   parts of X[0] and X[N/2] as zero.
//
#define IPP_FFT_DIV_FWD_BY_N 1
#define IPP_FFT_DIV_INV_BY_N 2
#define IPP_FFT_DIV_BY_SQRTN 4
#define IPP_FFT_NODIV_BY_ANY 8

typedef struct FFTSpec_R_32f IppsFFTSpec_R_32f;

IPPAPI(IppStatus, ippsFFTInitAlloc_R_32f, (IppsFFTSpec_R_32f** ppFFTSpec, int order, int flag, IppHintAlgorithm hint))
IPPAPI(IppStatus, ippsFFTFree_R_32f, (IppsFFTSpec_R_32f* pFFTSpec))
IPPAPI(IppStatus, ippsFFTFwd_RToPerm_32f_I, (Ipp32f* pSrcDst, const IppsFFTSpec_R_32f* pFFTSpec, Ipp8u* pBuffer))
IPPAPI(IppStatus, ippsFFTInv_PermToR_32f_I, (Ipp32f* pSrcDst, const IppsFFTSpec_R_32f* pFFTSpec, Ipp8u* pBuffer))

//
// Product of two spectra in Perm layout (len even): dst[0] = a[0] b[0], dst[1] = a[1] b[1], and
// each following pair is the complex product (re = ar br - ai bi, im = ar bi + ai br).
//
IPPAPI(IppStatus, ippsMulPerm_32f, (const Ipp32f* pSrc1, const Ipp32f* pSrc2, Ipp32f* pDst, int len))

//
// IIR filter of order 3 (the only order this library carries; others give ippStsIIROrderErr).
// pTaps holds b0..b3 then a0..a3 and is normalised by a0 (0 gives ippStsDivByZeroErr):
//   y[n] = (b0 x[n] + b1 x[n-1] + b2 x[n-2] + b3 x[n-3] - a1 y[n-1] - a2 y[n-2] - a3 y[n-3]) / a0
// pDlyLine is NULL (the state starts at zero) or the 3 values of the transposed direct form's
// delay line. The state is created through the memory hooks and carries over from call to call.
//
typedef struct IIRState_32f IppsIIRState_32f;

IPPAPI(IppStatus, ippsIIRInitAlloc_32f, (IppsIIRState_32f** ppState, const Ipp32f* pTaps, int order, const Ipp32f* pDlyLine))
IPPAPI(IppStatus, ippsIIRFree_32f, (IppsIIRState_32f* pState))
IPPAPI(IppStatus, ippsIIR_32f, (const Ipp32f* pSrc, Ipp32f* pDst, int len, IppsIIRState_32f* pState))

//
// FIR filter states, single-rate and multi-rate, built in place in a buffer the caller provides.
// The state holds the taps and the delay line; only their sizing, initialisation and reset are
// carried here (no filtering function).
//   GetStateSize: the bytes a state of tapsLen taps (and the factors) needs; on invalid
//                 arguments an error and *pStateSize = 0.
//   Init:         copies tapsLen taps and the delay line (NULL: zeros) into pBuffer, which
//                 must hold GetStateSize bytes, and sets *ppState to the state inside it.
//   Delay line:   tapsLen values (single-rate) or (tapsLen + upFactor - 1) / upFactor values
//                 (multi-rate). SetDlyLine rewrites it (NULL: zeros).
// tapsLen >= 1; factors >= 1; 0 <= phase < factor.
//
typedef struct FIRState_32f IppsFIRState_32f;

IPPAPI(IppStatus, ippsFIRGetStateSize_32f, (int tapsLen, int* pStateSize))
IPPAPI(IppStatus, ippsFIRMRGetStateSize_32f, (int tapsLen, int upFactor, int downFactor, int* pStateSize))
IPPAPI(IppStatus, ippsFIRInit_32f, (IppsFIRState_32f** ppState, const Ipp32f* pTaps, int tapsLen, const Ipp32f* pDlyLine, Ipp8u* pBuffer))
IPPAPI(IppStatus, ippsFIRMRInit_32f, (IppsFIRState_32f** ppState, const Ipp32f* pTaps, int tapsLen, int upFactor, int upPhase, int downFactor, int downPhase, const Ipp32f* pDlyLine, Ipp8u* pBuffer))
IPPAPI(IppStatus, ippsFIRSetDlyLine_32f, (IppsFIRState_32f* pState, const Ipp32f* pDlyLine))
IPPAPI(IppStatus, ippsFIRGetDlyLine_32f, (const IppsFIRState_32f* pState, Ipp32f* pDlyLine))

//
// Sampling by an integer factor (factor >= 1, 0 <= phase < factor).
//   SampleUp:   dst holds srcLen x factor floats, zero but dst[phase + factor k] = src[k];
//               *pDstLen = srcLen x factor; the phase is unchanged.
//   SampleDown: dst[k] = src[phase + factor k] while that index is below srcLen;
//               *pDstLen = the count written; *pPhase = phase + factor x count - srcLen.
//
IPPAPI(IppStatus, ippsSampleUp_32f, (const Ipp32f* pSrc, int srcLen, Ipp32f* pDst, int* pDstLen, int factor, int* pPhase))
IPPAPI(IppStatus, ippsSampleDown_32f, (const Ipp32f* pSrc, int srcLen, Ipp32f* pDst, int* pDstLen, int factor, int* pPhase))
