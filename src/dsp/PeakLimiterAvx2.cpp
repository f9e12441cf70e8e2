//
// PeakLimiterAvx2.cpp
//
// The limiter's per-channel pass, eight samples at a time. Built for AVX2 alone (never FMA);
// it runs only where the processor has AVX2, inside a save of the AVX state.
//
#include "dsp/PeakLimiterPass.h"

#include <intrin.h>

VOID PeakLimiterPassAvx2(const PEAK_LIMITER_CHANNEL *Channels, ULONG Count, ULONG Frames)
{
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i tail = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(Frames % 8)), lane);
    const ULONG whole = Frames - Frames % 8;

    for (ULONG c = 0; c < Count; c++) {
        const PEAK_LIMITER_CHANNEL &channel = Channels[c];
        PFLOAT plane = channel.Plane;
        PFLOAT fill = channel.Fill;
        const FLOAT *read = channel.Read;
        const FLOAT *gains = channel.Gains;
        __m256 peak = _mm256_zextps128_ps256(_mm_loadu_ps(channel.PeakLanes));

        ULONG i = 0;
        for (; i + 16 <= whole; i += 16) {
            const __m256 x0 = _mm256_loadu_ps(plane + i);
            const __m256 x1 = _mm256_loadu_ps(plane + i + 8);
            _mm256_storeu_ps(fill + i, x0);
            _mm256_storeu_ps(fill + i + 8, x1);
            peak = _mm256_max_ps(_mm256_and_ps(x0, magnitude), peak);
            peak = _mm256_max_ps(_mm256_and_ps(x1, magnitude), peak);
            _mm256_storeu_ps(plane + i, _mm256_mul_ps(_mm256_loadu_ps(gains + i), _mm256_loadu_ps(read + i)));
            _mm256_storeu_ps(plane + i + 8,
                             _mm256_mul_ps(_mm256_loadu_ps(gains + i + 8), _mm256_loadu_ps(read + i + 8)));
        }
        if (i < whole) {
            const __m256 x = _mm256_loadu_ps(plane + i);
            _mm256_storeu_ps(fill + i, x);
            peak = _mm256_max_ps(_mm256_and_ps(x, magnitude), peak);
            _mm256_storeu_ps(plane + i, _mm256_mul_ps(_mm256_loadu_ps(gains + i), _mm256_loadu_ps(read + i)));
            i += 8;
        }
        if (i < Frames) {
            // The lanes past the end read as zero, which never raises a peak, and are not written.
            const __m256 x = _mm256_maskload_ps(plane + i, tail);
            _mm256_maskstore_ps(fill + i, tail, x);
            peak = _mm256_max_ps(_mm256_and_ps(x, magnitude), peak);
            _mm256_maskstore_ps(plane + i, tail,
                                _mm256_mul_ps(_mm256_maskload_ps(gains + i, tail), _mm256_maskload_ps(read + i, tail)));
        }
        _mm_storeu_ps(channel.PeakLanes, _mm_max_ps(_mm256_extractf128_ps(peak, 1), _mm256_castps256_ps128(peak)));
    }
}
