//
// Event and semaphore objects of simulated user processes: the handle's access and type decide
// what a driver may do with it, waits run in virtual time, and a driver's reference keeps the
// object alive past the process.
//
#include "support/KernelTest.h"

#include <host/Io.h>

namespace {

using host::io::UserProcess;

// ReferenceAsDriver attaches to the process because handle values belong to one process's table.
// UserMode makes the reference check the handle's granted access as well as the object type. The
// previous attachment is restored whatever the status.
class UserSync : public KernelTest {
protected:
    // What a driver does with a handle a process passed in: a user-mode reference in the
    // requesting process's context.
    static NTSTATUS ReferenceAsDriver(UserProcess &process, HANDLE handle, ACCESS_MASK access, POBJECT_TYPE type,
                                      PVOID *object)
    {
        PEPROCESS previous = host::ob::AttachProcess(process.Process());
        NTSTATUS status = ObReferenceObjectByHandle(handle, access, type, UserMode, object, NULL);
        host::ob::AttachProcess(previous);
        return status;
    }
};

TEST_F(UserSync, DriverSignalsAProcessEventAndTheWaitEndsInVirtualTime)
{
    UserProcess process("host", false);
    // An auto-reset event that starts non-signalled.
    HANDLE event = process.CreateEvent(false, false);
    ASSERT_NE(nullptr, event);
    PVOID object;
    ASSERT_EQ(STATUS_SUCCESS, ReferenceAsDriver(process, event, EVENT_MODIFY_STATE, *ExEventObjectType, &object));

    // The signaller sleeps 10 ms of virtual time and then sets the event, ending the wait that
    // follows.
    PKTHREAD signaller = host::threads::Create("signaller", [object] {
        LARGE_INTEGER delay = RelativeTime(host::Milliseconds(10));
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        KeSetEvent(static_cast<PKEVENT>(object), 8, FALSE);
    });
    host::Ticks start = Now();
    EXPECT_EQ(STATUS_WAIT_0, process.WaitForSingleObject(event, host::Seconds(1)));
    // The wait ends exactly when the event is set, 10 ms in, well before its one-second time-out.
    EXPECT_EQ(host::Milliseconds(10), Now() - start);
    host::threads::Join(signaller);

    // An auto-reset event was consumed by the wait: the next one runs to its time-out.
    start = Now();
    EXPECT_EQ(STATUS_TIMEOUT, process.WaitForSingleObject(event, host::Milliseconds(50)));
    EXPECT_EQ(host::Milliseconds(50), Now() - start);

    // A manual-reset event stays signalled until reset.
    HANDLE manual = process.CreateEvent(true, false);
    EXPECT_EQ(STATUS_SUCCESS, process.SetEvent(manual));
    // A wait with a zero time-out only polls, and a manual-reset event passes every such poll
    // until it is reset.
    EXPECT_EQ(STATUS_WAIT_0, process.WaitForSingleObject(manual, 0));
    EXPECT_EQ(STATUS_WAIT_0, process.WaitForSingleObject(manual, 0));
    EXPECT_EQ(STATUS_SUCCESS, process.ResetEvent(manual));
    EXPECT_EQ(STATUS_TIMEOUT, process.WaitForSingleObject(manual, 0));

    ObDereferenceObject(object);
    EXPECT_EQ(STATUS_SUCCESS, process.CloseHandle(event));
}

TEST_F(UserSync, HandleAccessTypeAndProcessDecideWhatADriverAndTheProcessMayDo)
{
    UserProcess process("host", false);
    UserProcess other("other", true);
    HANDLE full = process.CreateEvent(false, false);
    // These two handles are granted one right each, so each can pass only the check for that
    // right.
    HANDLE waitOnly = process.CreateEvent(false, false, SYNCHRONIZE);
    HANDLE modifyOnly = process.CreateEvent(false, false, EVENT_MODIFY_STATE);
    HANDLE semaphore = process.CreateSemaphore(0, 1);
    // The other process's handle has a value this process never handed out.
    for (int i = 0; i < 8; i++) {
        other.CreateEvent(false, false);
    }
    HANDLE foreign = other.CreateEvent(false, false);

    struct Case {
        const char *what;
        HANDLE handle;
        ACCESS_MASK access;
        POBJECT_TYPE type;
        NTSTATUS expected;
    } cases[] = {
        {"full access", full, EVENT_MODIFY_STATE, *ExEventObjectType, STATUS_SUCCESS},
        {"wait-only handle", waitOnly, EVENT_MODIFY_STATE, *ExEventObjectType, STATUS_ACCESS_DENIED},
        {"modify-only handle", modifyOnly, EVENT_MODIFY_STATE, *ExEventObjectType, STATUS_SUCCESS},
        {"semaphore as event", semaphore, EVENT_MODIFY_STATE, *ExEventObjectType, STATUS_OBJECT_TYPE_MISMATCH},
        {"semaphore", semaphore, SEMAPHORE_MODIFY_STATE, *ExSemaphoreObjectType, STATUS_SUCCESS},
        {"event as semaphore", full, SEMAPHORE_MODIFY_STATE, *ExSemaphoreObjectType, STATUS_OBJECT_TYPE_MISMATCH},
        {"another process's handle", foreign, EVENT_MODIFY_STATE, *ExEventObjectType, STATUS_INVALID_HANDLE},
    };
    for (const Case &c : cases) {
        PVOID object = nullptr;
        // object starts as null on every pass and is set only on success, so only references that
        // were actually taken are released.
        EXPECT_EQ(c.expected, ReferenceAsDriver(process, c.handle, c.access, c.type, &object)) << c.what;
        if (object) {
            ObDereferenceObject(object);
        }
    }

    // The process's own services check the same way.
    EXPECT_EQ(STATUS_ACCESS_DENIED, process.SetEvent(waitOnly));
    // Waiting needs SYNCHRONIZE, which the modify-only handle lacks.
    EXPECT_EQ(STATUS_ACCESS_DENIED, process.WaitForSingleObject(modifyOnly, 0));
    EXPECT_EQ(STATUS_OBJECT_TYPE_MISMATCH, process.SetEvent(semaphore));
    EXPECT_EQ(STATUS_INVALID_HANDLE, process.SetEvent(foreign));
    // The same handle value is valid in the process that created it.
    EXPECT_EQ(STATUS_SUCCESS, other.SetEvent(foreign));
    EXPECT_EQ(STATUS_WAIT_0, other.WaitForSingleObject(foreign, 0));
}

TEST_F(UserSync, SemaphoreCountsToItsLimitAndRefusesToPassIt)
{
    UserProcess process("host", true);
    // The arguments are taken as initial count then limit. An initial count above the limit fails,
    // and so does a limit of zero.
    EXPECT_EQ(nullptr, process.CreateSemaphore(3, 2));
    EXPECT_EQ(nullptr, process.CreateSemaphore(0, 0));
    HANDLE semaphore = process.CreateSemaphore(0, 2);
    ASSERT_NE(nullptr, semaphore);

    LONG previous = -1;
    EXPECT_EQ(STATUS_SUCCESS, process.ReleaseSemaphore(semaphore, 1, &previous));
    EXPECT_EQ(0, previous);
    // Releasing 2 onto a count of 1 would pass the limit of 2. The call fails, still reports the
    // previous count, and leaves the count at 1, as the waits below show.
    EXPECT_EQ(STATUS_SEMAPHORE_LIMIT_EXCEEDED, process.ReleaseSemaphore(semaphore, 2, &previous));
    EXPECT_EQ(1, previous);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, process.ReleaseSemaphore(semaphore, 0));

    // A driver releases through the handle as well; each wait takes one count.
    PVOID object;
    PEPROCESS attached = host::ob::AttachProcess(process.Process());
    ASSERT_EQ(STATUS_SUCCESS,
              ObReferenceObjectByHandle(semaphore, SEMAPHORE_MODIFY_STATE, *ExSemaphoreObjectType, UserMode, &object,
                                        NULL));
    host::ob::AttachProcess(attached);
    // KeReleaseSemaphore returns the previous count of 1 and raises it to 2. Two waits then
    // succeed, and the third times out after 1 ms.
    EXPECT_EQ(1, KeReleaseSemaphore(static_cast<PKSEMAPHORE>(object), IO_NO_INCREMENT, 1, FALSE));
    ObDereferenceObject(object);
    EXPECT_EQ(STATUS_WAIT_0, process.WaitForSingleObject(semaphore, 0));
    EXPECT_EQ(STATUS_WAIT_0, process.WaitForSingleObject(semaphore, 0));
    EXPECT_EQ(STATUS_TIMEOUT, process.WaitForSingleObject(semaphore, host::Milliseconds(1)));
}

TEST_F(UserSync, ADriverReferenceKeepsTheObjectPastTheProcessAndTheLastOneFreesIt)
{
    PVOID object;
    {
        UserProcess process("host", false);
        HANDLE event = process.CreateEvent(true, false);
        PEPROCESS attached = host::ob::AttachProcess(process.Process());
        // The reference is taken attached to the process because the handle belongs to that
        // process's table.
        ASSERT_EQ(STATUS_SUCCESS,
                  ObReferenceObjectByHandle(event, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object, NULL));
        host::ob::AttachProcess(attached);
    }  // the process exits with its handle open
    ASSERT_TRUE(host::ob::IsObject(object));
    // The handle closed with the process, so the driver's reference is the only one left, and the
    // event can still be set through it.
    EXPECT_EQ(1, host::ob::ReferenceCount(object));
    KeSetEvent(static_cast<PKEVENT>(object), IO_NO_INCREMENT, FALSE);
    ObDereferenceObject(object);
    // Dropping the last reference frees the object.
    EXPECT_FALSE(host::ob::IsObject(object));
}

} // namespace
