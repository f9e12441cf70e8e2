//
// excpt.h: structured exception handling as kernel code writes it,
//
//     __try {
//         address = MmMapLockedPagesSpecifyCache(Mdl, UserMode, ...);
//     } __except (EXCEPTION_EXECUTE_HANDLER) {
//         ntStatus = GetExceptionCode();
//     }
//
// for code built without C++ exceptions. Each __try pushes a frame on the calling thread's chain
// and records where to resume (setjmp); ExRaiseStatus (nt/kernel.h), or a system routine that raises, takes
// the innermost frame off the chain and resumes there (longjmp), where the filter decides:
// EXCEPTION_EXECUTE_HANDLER runs the __except block, EXCEPTION_CONTINUE_SEARCH passes the
// exception on to the next frame out. An exception no frame takes is a bug check
// (KMODE_EXCEPTION_NOT_HANDLED), as on Windows.
//
// Rules of this form: the guarded block holds no object with a destructor (the jump skips it);
// a local changed inside the guarded block and read after an exception must be volatile; leaving
// the guarded block by return, break or goto takes its frame off the chain. Filters may call
// GetExceptionCode(); EXCEPTION_CONTINUE_EXECUTION is not supported (a bug check).
//
// The kit's compiler keywords are macros here. Include this header after any C++ library header
// of the same source file: those name an unrelated macro __try of their own.
//
#pragma once

#include <ntdef.h>
#include <nt/kernel.h>
#include <setjmp.h>

#define EXCEPTION_EXECUTE_HANDLER       1
#define EXCEPTION_CONTINUE_SEARCH       0
#define EXCEPTION_CONTINUE_EXECUTION    (-1)

typedef struct _SEH_FRAME
{
    jmp_buf             Resume;
    struct _SEH_FRAME  *Previous;
    NTSTATUS            Code;       // the exception, once raised
    BOOLEAN             Linked;     // on the thread's chain
} SEH_FRAME, *PSEH_FRAME;

EXTERN_C_START

// Puts the frame on the calling thread's chain / takes it off (it must be the innermost).
VOID SehPushFrame(PSEH_FRAME Frame);
VOID SehPopFrame(PSEH_FRAME Frame);
// What the frame's filter answered other than EXCEPTION_EXECUTE_HANDLER: for
// EXCEPTION_CONTINUE_SEARCH the exception goes on to the next frame out; does not return.
__attribute__((noreturn)) VOID SehContinueSearch(PSEH_FRAME Frame, LONG Disposition);

EXTERN_C_END

#ifdef __cplusplus

// One __try: the loop runs its guarded block once; the frame leaves the chain on every way out.
class SEH_SCOPE
{
public:
    SEH_SCOPE() : m_Passes(0) { Frame.Linked = FALSE; Frame.Code = 0; }
    ~SEH_SCOPE() { if (Frame.Linked) SehPopFrame(&Frame); }
    SEH_SCOPE(const SEH_SCOPE &) = delete;
    SEH_SCOPE &operator=(const SEH_SCOPE &) = delete;

    // TRUE once, with the frame on the chain; then FALSE, with the frame off it.
    BOOLEAN Pass()
    {
        if (m_Passes++ == 0)
        {
            SehPushFrame(&Frame);
            return TRUE;
        }
        if (Frame.Linked)
        {
            SehPopFrame(&Frame);
        }
        return FALSE;
    }

    // After an exception reached this frame: TRUE to run the handler.
    BOOLEAN Filter(LONG Disposition)
    {
        if (Disposition == EXCEPTION_EXECUTE_HANDLER)
        {
            return TRUE;
        }
        SehContinueSearch(&Frame, Disposition);
    }

    SEH_FRAME Frame;

private:
    ULONG m_Passes;
};

#undef __try
#undef __except
#define __try \
    for (SEH_SCOPE _SehScope; _SehScope.Pass();) \
        if (setjmp(_SehScope.Frame.Resume) == 0)
#define __except(FilterExpression) \
        else if (_SehScope.Filter(LONG(FilterExpression)))
#define GetExceptionCode() (_SehScope.Frame.Code)

#endif
