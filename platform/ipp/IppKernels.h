//
// IppKernels.h: the code paths of the primitive library.
//
// The loops behind the conversions, the (de)interleaving and the float vector operations are
// compiled once per code path: PX for the baseline x86-64 instruction set (SSE2), L9 for
// processors with AVX2, K0 for processors with AVX-512 (foundation, byte/word, doubleword/
// quadword and vector-length extensions) and K1 for those that also have the byte permutes of
// VBMI. Every path computes the same values bit for bit; only the width of the vectors and the
// instructions differ. The path is chosen once from the processor's features (ippInit, or the first
// call that needs it) and can be narrowed with ippSetCpuFeatures.
//
// The kernels take arguments their callers have checked: valid pointers, len >= 1, ch >= 1.
// A float-to-integer kernel takes a scale that is a normal power of two, so that the product
// x * scale is exact wherever it can round to a non-zero integer.
//
#pragma once

#include <ipps.h>

#include <atomic>

// The extended register state a path uses (the XSTATE_MASK_ bits): none for the baseline (SSE
// needs no save), the AVX state for AVX2, and the AVX-512 state as well for AVX-512.
constexpr Ipp64u kIppStateAvx = Ipp64u(1) << 2;
constexpr Ipp64u kIppStateAvx512 = kIppStateAvx | (Ipp64u(7) << 5);

struct IppKernels {
    const char* name;
    Ipp64u state;
    void (*Convert16s32f)(const Ipp16s* pSrc, Ipp32f* pDst, int len, Ipp32f scale);
    void (*Convert32s32f)(const Ipp32s* pSrc, Ipp32f* pDst, int len, Ipp32f scale);
    void (*Convert24s32f)(const Ipp8u* pSrc, Ipp32f* pDst, int len, Ipp32f scale);
    // Indexed by IppRoundMode.
    void (*Convert32f16s[3])(const Ipp32f* pSrc, Ipp16s* pDst, int len, Ipp32f scale);
    void (*Convert32f32s[3])(const Ipp32f* pSrc, Ipp32s* pDst, int len, Ipp32f scale);
    // Rounds to nearest, ties to even.
    void (*Convert32f24s)(const Ipp32f* pSrc, Ipp8u* pDst, int len, Ipp32f scale);
    void (*Interleave)(const Ipp32f* const* pSrc, int ch, int len, Ipp32f* pDst);
    void (*Deinterleave)(const Ipp32f* pSrc, int ch, int len, Ipp32f** pDst);
    void (*Interleave16s)(const Ipp16s* const* pSrc, int ch, int len, Ipp16s* pDst);
    void (*Deinterleave16s)(const Ipp16s* pSrc, int ch, int len, Ipp16s** pDst);
    void (*Set)(Ipp32f val, Ipp32f* pDst, int len);
    void (*MulC)(const Ipp32f* pSrc, Ipp32f val, Ipp32f* pDst, int len);
    void (*Mul)(const Ipp32f* pSrc1, const Ipp32f* pSrc2, Ipp32f* pDst, int len);
    void (*MinMax)(const Ipp32f* pSrc, int len, Ipp32f* pMin, Ipp32f* pMax);
};

extern const IppKernels g_IppKernelsPx;
extern const IppKernels g_IppKernelsL9;
extern const IppKernels g_IppKernelsK0;
extern const IppKernels g_IppKernelsK1;

// The path in use. Until the first choice it is a table whose entries make that choice
// (IppChooseKernels) and then run the chosen path's: every primitive calls through it without
// a check of its own, one load and one call.
extern std::atomic<const IppKernels*> g_IppActiveKernels;
const IppKernels& IppChooseKernels();
// The next primitive chooses the path again (the system's processor features changed).
void IppForgetCodePath();

// The path in use for the primitive named Routine, chosen if none is yet. A path on the wide
// registers first checks that the calling thread holds a save of the state it uses (kernel code
// may use them only inside KeSaveExtendedProcessorState); without one the system bug-checks.
const IppKernels& IppKernelsFor(const char* Routine);
