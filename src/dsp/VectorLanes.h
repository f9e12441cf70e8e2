//
// VectorLanes.h
//
// The vector registers of the signal code as lanes of floats, for code written once for every
// register width: SseLanes (four lanes; any x64 code may use them) and, in a file built for AVX,
// AvxLanes (eight; only inside a save of the AVX state). Plain multiplies and adds, never fused.
//
#pragma once

#include <wdm.h>
#include <intrin.h>

// Four float lanes of an XMM register. Each operation is one SSE instruction, and Mul and Add stay
// separate, so every product and every sum is rounded on its own, as in AvxLanes.
struct SseLanes {
    typedef __m128 Reg;
    static const int kLanes = 4;

    static FORCEINLINE Reg Set1(FLOAT X) { return _mm_set1_ps(X); }
    static FORCEINLINE Reg LoadU(const FLOAT* P) { return _mm_loadu_ps(P); }
    static FORCEINLINE void StoreU(FLOAT* P, Reg X) { _mm_storeu_ps(P, X); }
    static FORCEINLINE Reg Mul(Reg A, Reg B) { return _mm_mul_ps(A, B); }
    static FORCEINLINE Reg Add(Reg A, Reg B) { return _mm_add_ps(A, B); }
    static FORCEINLINE Reg Sub(Reg A, Reg B) { return _mm_sub_ps(A, B); }
    // _MM_TRANSPOSE4_PS swaps rows and columns in place: afterwards lane i of R[j] holds what lane
    // j of R[i] held.
    static FORCEINLINE void Transpose(Reg (&R)[4]) { _MM_TRANSPOSE4_PS(R[0], R[1], R[2], R[3]); }
    // Lanes 0 and 2.
    static FORCEINLINE void StoreEven(FLOAT* P, Reg X)
    {
        // The shuffle moves lanes 0 and 2 into lanes 0 and 1, and _mm_storel_pi writes just those
        // two floats (8 bytes, unaligned). For X = (a, b, c, d), P[0] = a and P[1] = c.
        _mm_storel_pi(reinterpret_cast<__m64*>(P), _mm_shuffle_ps(X, X, _MM_SHUFFLE(2, 0, 2, 0)));
    }
};

#ifdef __AVX__
// Eight float lanes of a YMM register, defined only where the file is compiled with AVX enabled.
struct AvxLanes {
    typedef __m256 Reg;
    static const int kLanes = 8;

    static FORCEINLINE Reg Set1(FLOAT X) { return _mm256_set1_ps(X); }
    static FORCEINLINE Reg LoadU(const FLOAT* P) { return _mm256_loadu_ps(P); }
    static FORCEINLINE void StoreU(FLOAT* P, Reg X) { _mm256_storeu_ps(P, X); }
    static FORCEINLINE Reg Mul(Reg A, Reg B) { return _mm256_mul_ps(A, B); }
    static FORCEINLINE Reg Add(Reg A, Reg B) { return _mm256_add_ps(A, B); }
    static FORCEINLINE Reg Sub(Reg A, Reg B) { return _mm256_sub_ps(A, B); }

    static FORCEINLINE void Transpose(Reg (&R)[8])
    {
        // The unpacks and shuffles work only inside each 128-bit half, so they build 4 by 4 blocks
        // within the halves. The permutes then move halves across registers, leaving lane i of
        // R[j] with what lane j of R[i] held.
        const __m256 t0 = _mm256_unpacklo_ps(R[0], R[1]);
        const __m256 t1 = _mm256_unpackhi_ps(R[0], R[1]);
        const __m256 t2 = _mm256_unpacklo_ps(R[2], R[3]);
        const __m256 t3 = _mm256_unpackhi_ps(R[2], R[3]);
        const __m256 t4 = _mm256_unpacklo_ps(R[4], R[5]);
        const __m256 t5 = _mm256_unpackhi_ps(R[4], R[5]);
        const __m256 t6 = _mm256_unpacklo_ps(R[6], R[7]);
        const __m256 t7 = _mm256_unpackhi_ps(R[6], R[7]);
        const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
        // u0 holds column 0 of rows 0..3 in its low half and column 4 in its high half, and u4
        // holds the same for rows 4..7. So 0x20, which joins the low halves, gives R[0] column 0,
        // and 0x31, which joins the high halves, gives R[4] column 4.
        R[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
        R[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
        R[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
        R[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
        R[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
        R[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
        R[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
        R[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
    }

    // Lanes 0, 2, 4 and 6.
    static FORCEINLINE void StoreEven(FLOAT* P, Reg X)
    {
        // Within each half the shuffle gives (x0, x2, x0, x2) and (x4, x6, x4, x6). _mm_movelh_ps
        // joins the first two of each into (x0, x2, x4, x6), which is stored as four floats.
        const __m256 even = _mm256_shuffle_ps(X, X, _MM_SHUFFLE(2, 0, 2, 0));
        _mm_storeu_ps(P, _mm_movelh_ps(_mm256_castps256_ps128(even), _mm256_extractf128_ps(even, 1)));
    }
};
#endif
