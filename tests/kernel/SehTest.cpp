//
// Structured exception handling of kernel code (excpt.h): an exception resumes the innermost
// __try whose filter takes it, a filter may pass it outwards, a guarded block left early leaves
// no frame behind, and an exception nobody takes is a bug check.
//
#include "support/KernelTest.h"

#include <excpt.h>

namespace {

class Seh : public KernelTest {};
class SehDeathTest : public KernelTest {};

// Kept out of line: the raise happens in a frame of its own, as in a system routine.
__attribute__((noinline)) ULONG RaiseIf(NTSTATUS status)
{
    if (status != STATUS_SUCCESS) {
        ExRaiseStatus(status);
    }
    return 7;
}

NTSTATUS Guarded(NTSTATUS raise, ULONG *value)
{
    volatile NTSTATUS status = STATUS_SUCCESS;     // set after the jump back
    __try {
        *value = RaiseIf(raise);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    }
    return status;
}

NTSTATUS InnerTakesOnly(NTSTATUS taken, NTSTATUS raise, int *handledBy)
{
    volatile NTSTATUS status = STATUS_SUCCESS;     // set after the jump back
    __try {
        __try {
            RaiseIf(raise);
        } __except (GetExceptionCode() == taken ? EXCEPTION_EXECUTE_HANDLER : EXCEPTION_CONTINUE_SEARCH) {
            *handledBy = 1;
            status = GetExceptionCode();
        }
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        *handledBy = 2;
        status = GetExceptionCode();
    }
    return status;
}

NTSTATUS ReturnsFromInside()
{
    __try {
        return STATUS_PENDING;
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

TEST_F(Seh, AnExceptionResumesTheInnermostFrameWhoseFilterTakesIt)
{
    ULONG value = 0;
    EXPECT_EQ(STATUS_SUCCESS, Guarded(STATUS_SUCCESS, &value));
    EXPECT_EQ(7u, value);
    value = 0;
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, Guarded(STATUS_INSUFFICIENT_RESOURCES, &value));
    EXPECT_EQ(0u, value);

    struct Case {
        NTSTATUS raised;
        int handledBy;
    } cases[] = {{STATUS_ACCESS_VIOLATION, 1}, {STATUS_INSUFFICIENT_RESOURCES, 2}};
    for (const Case &c : cases) {
        int handledBy = 0;
        EXPECT_EQ(c.raised, InnerTakesOnly(STATUS_ACCESS_VIOLATION, c.raised, &handledBy));
        EXPECT_EQ(c.handledBy, handledBy);
    }

    // A guarded block left by return takes its frame along: the next exception finds the frame
    // outside it.
    EXPECT_EQ(STATUS_PENDING, ReturnsFromInside());
    EXPECT_EQ(STATUS_NO_MEMORY, Guarded(STATUS_NO_MEMORY, &value));
}

TEST_F(SehDeathTest, AnExceptionNoFrameTakesIsABugCheck)
{
    EXPECT_DEATH(RaiseIf(STATUS_INSUFFICIENT_RESOURCES), "KMODE_EXCEPTION_NOT_HANDLED");
    auto passedOut = [] {
        int handledBy = 0;
        __try {
            RaiseIf(STATUS_NO_MEMORY);
        } __except (EXCEPTION_CONTINUE_SEARCH) {
            handledBy = 1;
        }
        (void)handledBy;
    };
    EXPECT_DEATH(passedOut(), "KMODE_EXCEPTION_NOT_HANDLED");
}

} // namespace
