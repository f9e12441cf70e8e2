//
// FpMode.cpp
//
// The signal code's floating-point mode, through the compiler's MXCSR intrinsics and the
// published mode controls.
//
#include "dsp/FpMode.h"

#include <intrin.h>

CDspFpMode::CDspFpMode(_In_ BOOLEAN DenormalsAreZero)
    : m_SavedCsr(_mm_getcsr())
{
    _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
    _MM_SET_ROUNDING_MODE(_MM_ROUND_NEAREST);
    if (DenormalsAreZero)
    {
        _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
    }
}

CDspFpMode::~CDspFpMode()
{
    _mm_setcsr(m_SavedCsr);
}
