//
// FpMode.h
//
// CDspFpMode: the floating-point mode of the signal code, set for a scope.
//
// The constructor saves the SIMD control and status register (MXCSR) of the thread and sets
// flush-to-zero, round-to-nearest and, when asked, denormals-are-zero; every other bit
// (exception masks, sticky flags) stays as it was. The destructor puts the saved register back
// exactly. Kernel code of x64 Windows may use the SSE unit at any IRQL without saving its state,
// but must leave MXCSR as it found it.
//
#pragma once

#include <wdm.h>

class CDspFpMode
{
public:
    explicit CDspFpMode(_In_ BOOLEAN DenormalsAreZero);
    ~CDspFpMode();

    CDspFpMode(const CDspFpMode &) = delete;
    CDspFpMode &operator=(const CDspFpMode &) = delete;

private:
    ULONG m_SavedCsr;
};
