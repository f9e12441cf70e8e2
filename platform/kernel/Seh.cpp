//
// Seh.cpp: the per-thread chain of exception frames behind __try / __except (excpt.h), and
// ExRaiseStatus. An exception resumes the innermost frame; none left is a bug check.
//
#include "Internal.h"

#include <excpt.h>
#include <host/Threads.h>

namespace {

// Keeps a per-thread stack of exception frames. SehPushFrame links a frame in, SehPopFrame unlinks
// it on normal exit in strict last-in, first-out order, and Unwind pops the innermost frame,
// stores the status in it and longjmps to its Resume buffer.
thread_local PSEH_FRAME t_innermost;
// Clears the chain whenever a thread's state is reset, so the next work on that thread starts with
// no frames.
[[maybe_unused]] const bool g_frameReset =
    host::threads::RegisterThreadStateReset([] { t_innermost = nullptr; });

[[noreturn]] void Unwind(NTSTATUS status, const void *caller)
{
    PSEH_FRAME frame = t_innermost;
    if (!frame) {
        kern::BugCheck("KMODE_EXCEPTION_NOT_HANDLED",
                       kern::Format("exception 0x%08X raised with no __try / __except to take it", (unsigned)status),
                       caller);
    }
    // The frame is unlinked before the jump, so a raise from its handler reaches the next outer
    // frame.
    t_innermost = frame->Previous;
    frame->Linked = FALSE;
    frame->Code = status;
    longjmp(frame->Resume, 1);
}

} // namespace

VOID SehPushFrame(PSEH_FRAME Frame)
{
    Frame->Previous = t_innermost;
    Frame->Linked = TRUE;
    t_innermost = Frame;
}

VOID SehPopFrame(PSEH_FRAME Frame)
{
    if (t_innermost != Frame) {
        kern::BugCheck("KMODE_EXCEPTION_NOT_HANDLED", "a __try frame left out of order", KERNEL_CALLER);
    }
    t_innermost = Frame->Previous;
    Frame->Linked = FALSE;
}

VOID SehContinueSearch(PSEH_FRAME Frame, LONG Disposition)
{
    if (Disposition != EXCEPTION_CONTINUE_SEARCH) {
        kern::BugCheck("KMODE_EXCEPTION_NOT_HANDLED",
                       kern::Format("an __except filter answered %ld for exception 0x%08X: only "
                                    "EXCEPTION_EXECUTE_HANDLER and EXCEPTION_CONTINUE_SEARCH are modelled",
                                    (long)Disposition, (unsigned)Frame->Code),
                       KERNEL_CALLER);
    }
    // This frame was already unlinked by Unwind, so the same code goes on to the next outer frame.
    Unwind(Frame->Code, KERNEL_CALLER);
}

VOID ExRaiseStatus(NTSTATUS Status) { Unwind(Status, KERNEL_CALLER); }
