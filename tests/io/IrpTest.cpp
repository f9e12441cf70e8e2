//
// IRPs: ownership checks, completion routines, reuse, and requests built for drivers.
//
#include "TestDevice.h"

namespace {

// Fixture for the IRP tests that are expected to complete normally.
class Irp : public KernelTest {};
// The DeathTest suffix makes gtest run this suite before the others, which is what it expects of
// suites that fork.
class IrpDeathTest : public KernelTest {};

// Sends an IRP of the test's own to the device.
PIRP NewControlIrp(PDEVICE_OBJECT device)
{
    // Allocates exactly the device's StackSize locations and no location of the caller's own, so
    // the next location becomes the device's current one once the IRP is sent. The IRP is not sent
    // here, and the caller must free it or let completion take it.
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    return irp;
}

// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion at this routine, so the IRP goes back
// to whoever allocated it and must be freed by them.
NTSTATUS KeepIrp(PDEVICE_OBJECT, PIRP irp, PVOID)
{
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(IrpDeathTest, OwnershipViolationsAreBugChecks)
{
    // The scenario must bug-check, and expected is a regex that EXPECT_DEATH matches against the
    // death output.
    struct Case {
        const char *name;
        std::function<void()> scenario;
        const char *expected;
    };
    const Case cases[] = {
        {"completed twice",
         [] {
             TestDevice device;
             device.OnRequest([](PDEVICE_OBJECT, PIRP irp) {
                 TestDevice::Complete(irp, STATUS_SUCCESS);
                 return TestDevice::Complete(irp, STATUS_SUCCESS);
             });
             IO_STATUS_BLOCK iosb;
             KEVENT event;
             KeInitializeEvent(&event, NotificationEvent, FALSE);
             // An IRP from IoBuildDeviceIoControlRequest is freed on its first completion, so the
             // second Complete in the handler above reaches freed memory.
             PIRP irp = IoBuildDeviceIoControlRequest(1, device.Device(), nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
             IoCallDriver(device.Device(), irp);
         },
         "MULTIPLE_IRP_COMPLETE_REQUESTS: IoCompleteRequest of IRP .*, which is freed"},
        // The pattern of every synchronous request a driver allocates: its completion routine
        // keeps the IRP, and a second completion finds it back with its allocator.
        {"completed again after its completion routine kept it",
         [] {
             TestDevice device;
             device.OnRequest([](PDEVICE_OBJECT, PIRP irp) {
                 TestDevice::Complete(irp, STATUS_SUCCESS);
                 return TestDevice::Complete(irp, STATUS_SUCCESS);
             });
             PIRP irp = NewControlIrp(device.Device());
             // KeepIrp stops the first completion, so the second Complete finds the IRP back with
             // its allocator instead of freed.
             IoSetCompletionRoutine(irp, KeepIrp, nullptr, TRUE, TRUE, TRUE);
             IoCallDriver(device.Device(), irp);
         },
         "MULTIPLE_IRP_COMPLETE_REQUESTS: IoCompleteRequest of IRP .*, which is owned by its allocator"},
        {"pending returned without IoMarkIrpPending",
         [] {
             TestDevice device;
             // Returns STATUS_PENDING without IoMarkIrpPending, which the host catches when the
             // dispatch routine returns.
             device.OnRequest([](PDEVICE_OBJECT, PIRP) { return STATUS_PENDING; });
             PIRP irp = NewControlIrp(device.Device());
             IoSetCompletionRoutine(irp, KeepIrp, nullptr, TRUE, TRUE, TRUE);
             IoCallDriver(device.Device(), irp);
         },
         "PENDING_WITHOUT_MARK"},
        {"another status returned while the IRP is still held",
         [] {
             TestDevice device;
             // Returns success without completing the IRP or handing it on, so the IRP stays held
             // with no owner left to finish it.
             device.OnRequest([](PDEVICE_OBJECT, PIRP) { return STATUS_SUCCESS; });
             PIRP irp = NewControlIrp(device.Device());
             IoCallDriver(device.Device(), irp);
         },
         "IRP_NOT_COMPLETED"},
        {"completed with STATUS_PENDING",
         [] {
             TestDevice device;
             // STATUS_PENDING is a return value for a dispatch routine, never a final status, so
             // completing with it is the fault here.
             device.OnRequest([](PDEVICE_OBJECT, PIRP irp) { return TestDevice::Complete(irp, STATUS_PENDING); });
             PIRP irp = NewControlIrp(device.Device());
             IoCallDriver(device.Device(), irp);
         },
         "IRP_COMPLETED_PENDING"},
        {"freed while a lower driver holds it",
         [] {
             TestDevice device;
             device.OnRequest([](PDEVICE_OBJECT, PIRP irp) {
                 IoMarkIrpPending(irp);
                 return STATUS_PENDING;
             });
             PIRP irp = NewControlIrp(device.Device());
             IoSetCompletionRoutine(irp, KeepIrp, nullptr, TRUE, TRUE, TRUE);
             IoCallDriver(device.Device(), irp);
             // The handler marked the IRP pending and still holds it, so freeing it now is the
             // error.
             IoFreeIrp(irp);
         },
         "IRP_FREED_WHILE_HELD: IoFreeIrp of IRP .*, which is held by a driver"},
        {"freed twice",
         [] {
             TestDevice device;
             PIRP irp = NewControlIrp(device.Device());
             IoFreeIrp(irp);
             IoFreeIrp(irp);
         },
         "MULTIPLE_IRP_FREE"},
        {"sent further than its stack locations reach",
         [] {
             TestDevice lower;
             TestDevice upper;
             // Attaching makes the upper device's stack one deeper than the lower's. The IRP below
             // is sized for the lower device only, so the upper device's forward has no location
             // left for it.
             PDEVICE_OBJECT below = IoAttachDeviceToDeviceStack(upper.Device(), lower.Device());
             upper.OnRequest([below](PDEVICE_OBJECT, PIRP irp) { return IoCallDriver(below, irp); });
             PIRP irp = NewControlIrp(lower.Device());  // one location: too few for the stack
             IoCallDriver(upper.Device(), irp);
         },
         "NO_MORE_IRP_STACK_LOCATIONS"},
        {"completed to its allocator without a routine keeping it",
         [] {
             TestDevice device;
             PIRP irp = NewControlIrp(device.Device());
             // No completion routine stops completion, so it runs past the driver's location to
             // the allocator's end of the IRP, which IoAllocateIrp callers must prevent.
             IoCallDriver(device.Device(), irp);
         },
         "IRP_COMPLETED_TO_ALLOCATOR"},
    };
    // EXPECT_DEATH runs each scenario in a child process, so one case's corrupted IRP state cannot
    // reach the next case.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(c.scenario(), c.expected);
    }
}

// The owner takes the first stack location as its own, as drivers do for requests to the device
// below them; the lower device completes later, from DISPATCH_LEVEL.
struct Transfer {
    // The IRP is owned by the test, and every field below is written only by TransferDone.
    PIRP irp;
    int completions = 0;
    // Receives the DeviceObject from the owner's own stack location, which shows which location
    // the routine ran for.
    PDEVICE_OBJECT routineDevice = nullptr;
    NTSTATUS status = STATUS_PENDING;
};

// Checks that it got the IRP it was set on, records the completion, then keeps the IRP so the test
// can reuse or free it.
NTSTATUS TransferDone(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    auto *transfer = static_cast<Transfer *>(context);
    EXPECT_EQ(transfer->irp, irp);
    transfer->completions++;
    transfer->routineDevice = device;
    transfer->status = irp->IoStatus.Status;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(Irp, CompletionRoutineThatKeepsTheIrpGetsItBackForReuse)
{
    TestDevice lower;
    TestDevice owner;
    PIRP held = nullptr;
    lower.OnRequest([&held](PDEVICE_OBJECT, PIRP irp) {
        EXPECT_EQ(IRP_MJ_INTERNAL_DEVICE_CONTROL, IoGetCurrentIrpStackLocation(irp)->MajorFunction);
        IoMarkIrpPending(irp);
        held = irp;
        return STATUS_PENDING;
    });

    Transfer transfer;
    // One location more than the lower device needs. IoSetNextIrpStackLocation below makes that
    // extra location the owner's current one, and the lower device gets the next.
    transfer.irp = IoAllocateIrp((CCHAR)(lower.Device()->StackSize + 1), FALSE);
    ASSERT_NE(nullptr, transfer.irp);
    const NTSTATUS results[] = {STATUS_SUCCESS, STATUS_CANCELLED, STATUS_SUCCESS};
    for (int round = 0; round < 3; round++) {
        if (round) {
            // IoReuseIrp resets the status to the given value and puts CurrentLocation back to
            // StackCount + 1. For that reason every round steps into the owner's location again
            // below.
            IoReuseIrp(transfer.irp, STATUS_NOT_SUPPORTED);
            EXPECT_EQ(STATUS_NOT_SUPPORTED, transfer.irp->IoStatus.Status);
        }
        IoSetNextIrpStackLocation(transfer.irp);
        IoGetCurrentIrpStackLocation(transfer.irp)->DeviceObject = owner.Device();
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(transfer.irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.Others.Argument1 = &transfer;
        IoSetCompletionRoutine(transfer.irp, TransferDone, &transfer, TRUE, TRUE, TRUE);

        EXPECT_EQ(STATUS_PENDING, IoCallDriver(lower.Device(), transfer.irp));
        ASSERT_EQ(transfer.irp, held);
        // The lower device returned pending and still holds the IRP, so this round's completion
        // has not run yet.
        EXPECT_EQ(round, transfer.completions);

        KIRQL irql;
        // Completing at DISPATCH_LEVEL means the completion routine also runs there, the way a bus
        // completes transfers.
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        TestDevice::Complete(held, results[round]);
        KeLowerIrql(irql);

        EXPECT_EQ(round + 1, transfer.completions);
        EXPECT_EQ(results[round], transfer.status);
        EXPECT_EQ(owner.Device(), transfer.routineDevice);
        // The lower device marked the IRP pending, and completion carries that up as
        // PendingReturned on the owner's location.
        EXPECT_TRUE(transfer.irp->PendingReturned);
    }
    IoFreeIrp(transfer.irp);
    // The test's own allocation is freed, and nothing else was allocated along the way.
    EXPECT_EQ(0u, host::io::OutstandingIrpCount());
}

// The count leaves out freed IRPs, those waiting in the quarantine and those past it alike.
TEST_F(Irp, OutstandingIrpsAreThoseAllocatedAndNotYetFreed)
{
    PIRP first = IoAllocateIrp(2, FALSE);
    PIRP second = IoAllocateIrp(2, FALSE);
    EXPECT_EQ(2u, host::io::OutstandingIrpCount());
    IoFreeIrp(first);
    EXPECT_EQ(1u, host::io::OutstandingIrpCount());
    // 5000 allocate/free cycles push the freed IRPs out of the quarantine and into reuse, and
    // neither group is counted.
    for (int i = 0; i < 5000; i++) {
        IoFreeIrp(IoAllocateIrp(1, FALSE));
    }
    EXPECT_EQ(1u, host::io::OutstandingIrpCount());
    IoFreeIrp(second);
    EXPECT_EQ(0u, host::io::OutstandingIrpCount());
}

// IRPs freed past the quarantine are kept by stack size for the next allocations: whichever
// sizes come and go, each IRP has the stack it was asked for, every location of it writable.
TEST_F(Irp, IrpsPastTheQuarantineComeBackWithTheStackAsked)
{
    for (int i = 0; i < 12000; i++) {
        // The stack size cycles through all of 1 to 5: i = 0, 1, 2, 3, 4 give sizes 1, 3, 5, 2, 4,
        // then the cycle repeats, so reused IRPs often come back for a different size than they
        // last had.
        const CCHAR size = CCHAR(1 + (i * 7) % 5);
        PIRP irp = IoAllocateIrp(size, FALSE);
        ASSERT_EQ(irp->StackCount, size);
        // A fresh IRP has no current location yet, only CurrentLocation at StackCount + 1.
        ASSERT_EQ(irp->CurrentLocation, size + 1);
        // The next location is the last entry in the stack array, and decrementing the pointer
        // walks down to the first, so the loop touches all size locations.
        PIO_STACK_LOCATION location = IoGetNextIrpStackLocation(irp);
        for (CCHAR k = 0; k < size; k++, location--) {
            ASSERT_EQ(location->MajorFunction, 0) << "a reused IRP's stack is not cleared";
            // Writing every location leaves a mark behind, and the check above catches it if a
            // later allocation gets this IRP back uncleared.
            location->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        }
        IoFreeIrp(irp);
    }
    EXPECT_EQ(0u, host::io::OutstandingIrpCount());
}

// A stream keeps its transfers going by sending each IRP again from its completion routine.
struct Resubmitter {
    PDEVICE_OBJECT lower;
    PIRP irp;
    int completions = 0;
    // The total number of completions after which Resubmit stops sending the IRP again.
    int rounds;
};

// Calls IoCallDriver from inside the completion routine, so a lower driver that completes at once
// nests these calls. The routine always keeps the IRP, so ownership ends with the test.
NTSTATUS Resubmit(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto *r = static_cast<Resubmitter *>(context);
    r->completions++;
    if (r->completions < r->rounds) {
        // Resetting the IRP puts the stack back to the start, so the next location must be filled
        // and the routine set again before resending.
        IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        IoSetCompletionRoutine(irp, Resubmit, r, TRUE, TRUE, TRUE);
        IoCallDriver(r->lower, irp);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(Irp, CompletionRoutineMayResubmitTheIrpInline)
{
    TestDevice lower;
    int calls = 0;
    PIRP held = nullptr;
    // The lower driver completes at once three times (at DISPATCH_LEVEL, as a bus does), then
    // keeps the fourth request.
    lower.OnRequest([&calls, &held](PDEVICE_OBJECT, PIRP irp) {
        if (++calls < 4) {
            KIRQL irql;
            KeRaiseIrql(DISPATCH_LEVEL, &irql);
            TestDevice::Complete(irp, STATUS_SUCCESS);
            KeLowerIrql(irql);
            return STATUS_SUCCESS;
        }
        IoMarkIrpPending(irp);
        held = irp;
        return STATUS_PENDING;
    });
    Resubmitter r{lower.Device(), NewControlIrp(lower.Device()), 0, 5};
    IoSetCompletionRoutine(r.irp, Resubmit, &r, TRUE, TRUE, TRUE);
    // Trace: calls 1 to 3 complete inline and each completion resends, and call 4 is held. The
    // outer call returns the first dispatch's STATUS_SUCCESS.
    EXPECT_EQ(STATUS_SUCCESS, IoCallDriver(lower.Device(), r.irp));
    EXPECT_EQ(4, calls);
    EXPECT_EQ(3, r.completions);
    ASSERT_EQ(r.irp, held);
    // Completion 4 is still below the 5 rounds, so the routine sends the IRP a fifth time, and the
    // handler holds it again.
    TestDevice::Complete(held, STATUS_SUCCESS);
    EXPECT_EQ(4, r.completions);
    EXPECT_EQ(5, calls);  // sent once more, and held again
    // Completion 5 reaches the 5 rounds, so the routine stops resending and the IRP stays with the
    // test.
    TestDevice::Complete(held, STATUS_CANCELLED);
    EXPECT_EQ(5, r.completions);
    IoFreeIrp(r.irp);
}

TEST_F(Irp, DeviceControlBuiltForADriverCopiesBackOnlyWhatWasReturned)
{
    TestDevice device;
    device.OnRequest([](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        EXPECT_EQ(IRP_MJ_DEVICE_CONTROL, stack->MajorFunction);
        EXPECT_EQ(4u, stack->Parameters.DeviceIoControl.InputBufferLength);
        auto *buffer = static_cast<UCHAR *>(irp->AssociatedIrp.SystemBuffer);
        EXPECT_EQ(0x11, buffer[0]);
        buffer[0] = 0xA1;
        buffer[1] = 0xA2;
        // Reports 2 bytes returned, which limits how much of the system buffer is copied back to
        // output.
        return TestDevice::Complete(irp, STATUS_SUCCESS, 2);
    });
    UCHAR input[4] = {0x11, 0x22, 0x33, 0x44};
    UCHAR output[8];
    memset(output, 0xEE, sizeof(output));
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb = {};
    const ULONG code = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
    // FALSE selects IRP_MJ_DEVICE_CONTROL. With METHOD_BUFFERED, the input is copied into a system
    // buffer and only Information bytes are copied back, so output[2] keeps its 0xEE fill.
    PIRP irp = IoBuildDeviceIoControlRequest(code, device.Device(), input, sizeof(input), output, sizeof(output),
                                             FALSE, &event, &iosb);
    ASSERT_NE(nullptr, irp);
    EXPECT_EQ(STATUS_SUCCESS, IoCallDriver(device.Device(), irp));
    EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr));
    EXPECT_EQ(STATUS_SUCCESS, iosb.Status);
    EXPECT_EQ(2u, iosb.Information);
    EXPECT_EQ(0xA1, output[0]);
    EXPECT_EQ(0xA2, output[1]);
    EXPECT_EQ(0xEE, output[2]);
    // An IRP built this way is freed when it completes, so nothing stays outstanding.
    EXPECT_EQ(0u, host::io::OutstandingIrpCount());
}

TEST_F(Irp, CancelCallsTheCancelRoutineOnceAndTheIrpStillCompletesOnce)
{
    TestDevice device;
    PIRP held = nullptr;
    // Static because the cancel routine lambda captures nothing, which lets it convert to a
    // function pointer.
    static int cancelCalls;
    cancelCalls = 0;
    device.OnRequest([&held](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP irp) {
            cancelCalls++;
            // The cancel routine is entered holding the cancel spin lock and must release it at
            // CancelIrql before completing.
            IoReleaseCancelSpinLock(irp->CancelIrql);
            TestDevice::Complete(irp, STATUS_CANCELLED);
        });
        held = irp;
        return STATUS_PENDING;
    });
    Transfer transfer;
    transfer.irp = NewControlIrp(device.Device());
    IoSetCompletionRoutine(transfer.irp, TransferDone, &transfer, TRUE, TRUE, TRUE);
    EXPECT_EQ(STATUS_PENDING, IoCallDriver(device.Device(), transfer.irp));
    EXPECT_TRUE(IoCancelIrp(transfer.irp));
    // IoCancelIrp took the routine before calling it, so the second call finds none and returns
    // FALSE. The Cancel flag stays set.
    EXPECT_FALSE(IoCancelIrp(transfer.irp));  // no cancel routine any more
    EXPECT_EQ(1, cancelCalls);
    EXPECT_EQ(1, transfer.completions);
    EXPECT_EQ(STATUS_CANCELLED, transfer.status);
    EXPECT_TRUE(transfer.irp->Cancel);
    IoFreeIrp(transfer.irp);
}

// A lower driver completing its request on its own thread while the owner cancels it: whoever
// takes the cancel routine first finishes the request, and it completes exactly once.
TEST_F(Irp, CancelRacingACompletionOnAnotherThreadCompletesOnce)
{
    TestDevice device;
    static int cancelCalls;
    cancelCalls = 0;
    PIRP held = nullptr;
    device.OnRequest([&held](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP irp) {
            cancelCalls++;
            IoReleaseCancelSpinLock(irp->CancelIrql);
            TestDevice::Complete(irp, STATUS_CANCELLED);
        });
        held = irp;
        return STATUS_PENDING;
    });
    Transfer transfer;
    transfer.irp = NewControlIrp(device.Device());
    // Fifty rounds on one reused IRP, so the two threads meet in different orders.
    for (int round = 0; round < 50; round++) {
        if (round) {
            IoReuseIrp(transfer.irp, STATUS_NOT_SUPPORTED);
            IoGetNextIrpStackLocation(transfer.irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        }
        IoSetCompletionRoutine(transfer.irp, TransferDone, &transfer, TRUE, TRUE, TRUE);
        ASSERT_EQ(STATUS_PENDING, IoCallDriver(device.Device(), transfer.irp));
        KEVENT go;
        KeInitializeEvent(&go, NotificationEvent, FALSE);
        // Copies held by value after IoCallDriver has set it. The thread waits on go so the race
        // starts only after the IRP is pending.
        PKTHREAD completer = host::threads::Create("completer", [&go, held] {
            KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, NULL);
            KIRQL irql;
            KeRaiseIrql(DISPATCH_LEVEL, &irql);
            // Clearing the cancel routine decides the race atomically: a non-null result means
            // cancel has not taken the request, so this thread completes it. Otherwise the cancel
            // routine completes it.
            if (IoSetCancelRoutine(held, nullptr)) {
                TestDevice::Complete(held, STATUS_SUCCESS);
            }
            KeLowerIrql(irql);
        });
        int callsBefore = cancelCalls;
        Settle();
        KeSetEvent(&go, IO_NO_INCREMENT, FALSE);  // both threads run from here on
        BOOLEAN cancelled = IoCancelIrp(transfer.irp);
        host::threads::Join(completer);
        EXPECT_EQ(round + 1, transfer.completions);
        // The cancel routine ran only when IoCancelIrp found it and returned TRUE, and then the
        // status is STATUS_CANCELLED.
        EXPECT_EQ(cancelled ? 1 : 0, cancelCalls - callsBefore);
        EXPECT_EQ(cancelled ? STATUS_CANCELLED : STATUS_SUCCESS, transfer.status);
        // IoCancelIrp sets Cancel whichever side finished the request.
        EXPECT_TRUE(transfer.irp->Cancel);
    }
    IoFreeIrp(transfer.irp);
}

// The owner gets a pending request back on another processor, reuses the IRP and sends it again
// before the IoCallDriver that first sent it has looked at what the dispatch routine returned:
// that call still finds its own request marked pending.
TEST_F(Irp, PendingCallStaysMarkedWhenTheIrpIsReusedBeforeItReturns)
{
    TestDevice device;
    std::vector<PIRP> held;
    device.OnRequest([&held](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        held.push_back(irp);
        return STATUS_PENDING;
    });
    Transfer transfer;
    transfer.irp = NewControlIrp(device.Device());
    IoSetCompletionRoutine(transfer.irp, TransferDone, &transfer, TRUE, TRUE, TRUE);
    host::io::SetDispatchReturnHook([&device, &held, &transfer](PIRP irp) {
        // Clears itself first, so the nested IoCallDriver on the other thread does not enter this
        // hook again.
        host::io::SetDispatchReturnHook(nullptr);
        ASSERT_EQ(1u, held.size());
        // Completes the first request, reuses the IRP and sends it again, all before the first
        // IoCallDriver returns. The join holds that call until the thread is done.
        PKTHREAD other = host::threads::Create("completer", [&device, &held, &transfer, irp] {
            KIRQL irql;
            KeRaiseIrql(DISPATCH_LEVEL, &irql);
            TestDevice::Complete(held[0], STATUS_SUCCESS);
            KeLowerIrql(irql);
            IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
            IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
            IoSetCompletionRoutine(irp, TransferDone, &transfer, TRUE, TRUE, TRUE);
            EXPECT_EQ(STATUS_PENDING, IoCallDriver(device.Device(), irp));
        });
        host::threads::Join(other);
    });
    // It still returns pending, although by now the IRP's stack has been reset and sent a second
    // time.
    EXPECT_EQ(STATUS_PENDING, IoCallDriver(device.Device(), transfer.irp));
    host::io::SetDispatchReturnHook(nullptr);
    EXPECT_EQ(1, transfer.completions);
    // The resend was held as a second request, so that second request still needs completing.
    ASSERT_EQ(2u, held.size());
    TestDevice::Complete(held[1], STATUS_SUCCESS);
    EXPECT_EQ(2, transfer.completions);
    IoFreeIrp(transfer.irp);
    EXPECT_EQ(0u, host::io::OutstandingIrpCount());
}

TEST_F(Irp, LeakedIrpsAreReportedInAllocationOrder)
{
    std::vector<PIRP> irps;
    for (int i = 0; i < 16; i++) {
        // Stack sizes 1 to 5 in turn, so the IRPs' addresses need not follow the order they were
        // allocated in.
        irps.push_back(IoAllocateIrp((CCHAR)(1 + i % 5), FALSE));  // mixed sizes scatter them
    }
    auto findings = StopSystemAndTakeFindings();
    ASSERT_EQ(irps.size(), findings.size());
    for (size_t i = 0; i < irps.size(); i++) {
        char address[32];
        snprintf(address, sizeof(address), "IRP %p ", (void *)irps[i]);
        EXPECT_EQ(host::io::kIrpLeak, findings[i].category);
        // Each finding must start with "IRP <address> " and come at the same index as that IRP's
        // allocation.
        EXPECT_EQ(0u, findings[i].text.find(address)) << i << ": " << findings[i].text;
    }
}

} // namespace
