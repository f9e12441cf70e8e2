//
// System threads, thread objects and handles, timer-resolution balance.
//
#include "support/KernelTest.h"

#include <host/Object.h>
#include <host/Threads.h>

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace {

using host::Milliseconds;

class Threads : public KernelTest {};

struct WorkerContext {
    KEVENT stop;
    KEVENT done;
    bool terminateEarly;
    KIRQL irql;
    int loops;
};

VOID Worker(PVOID StartContext)
{
    auto *ctx = (WorkerContext *)StartContext;
    ctx->irql = KeGetCurrentIrql();
    KeSetPriorityThread(KeGetCurrentThread(), 24);
    LARGE_INTEGER period = RelativeTime(Milliseconds(10));
    while (KeWaitForSingleObject(&ctx->stop, Executive, KernelMode, FALSE, &period) == STATUS_TIMEOUT) {
        ctx->loops++;
    }
    KeSetEvent(&ctx->done, IO_NO_INCREMENT, FALSE);
    if (ctx->terminateEarly) {
        PsTerminateSystemThread(STATUS_SUCCESS);
    }
    ctx->loops += 1000;  // only reached when returning normally
}

TEST_F(Threads, SystemThreadIsWaitableThroughItsReferencedObject)
{
    for (bool terminateEarly : {false, true}) {
        WorkerContext ctx{};
        KeInitializeEvent(&ctx.stop, NotificationEvent, FALSE);
        KeInitializeEvent(&ctx.done, NotificationEvent, FALSE);
        ctx.terminateEarly = terminateEarly;
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
        HANDLE handle;
        ASSERT_EQ(STATUS_SUCCESS,
                  PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, NULL, NULL, Worker, &ctx));
        PKTHREAD thread;
        ASSERT_EQ(STATUS_SUCCESS, ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode,
                                                            (PVOID *)&thread, NULL));
        ZwClose(handle);
        RunFor(Milliseconds(35));
        EXPECT_EQ(3, ctx.loops);
        EXPECT_EQ(24, host::threads::Priority(thread));
        KeSetEvent(&ctx.stop, IO_NO_INCREMENT, FALSE);
        EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL));
        ObDereferenceObject(thread);
        EXPECT_EQ(PASSIVE_LEVEL, ctx.irql);
        EXPECT_EQ(terminateEarly ? 3 : 1003, ctx.loops);
    }
}

TEST_F(Threads, ThreadReferenceLeakAndOpenHandleAreReported)
{
    WorkerContext ctx{};
    KeInitializeEvent(&ctx.stop, NotificationEvent, TRUE);
    KeInitializeEvent(&ctx.done, NotificationEvent, FALSE);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE handle;
    ASSERT_EQ(STATUS_SUCCESS, PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, NULL, NULL, Worker, &ctx));
    PKTHREAD thread;
    ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, (PVOID *)&thread, NULL);
    // Wait for the thread itself to end, not only for its last signal: the system must find
    // nothing but the handle and the reference.
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL);
    auto findings = StopSystemAndTakeFindings();
    ASSERT_EQ(2u, findings.size());
    EXPECT_EQ(host::verifier::kHandleLeak, findings[0].category);
    EXPECT_NE(std::string::npos, findings[0].text.find("to Thread object")) << findings[0].text;
    EXPECT_EQ(host::verifier::kReferenceLeak, findings[1].category);
    EXPECT_NE(std::string::npos, findings[1].text.find("(1 reference(s))")) << findings[1].text;
}

TEST_F(Threads, ThreadEndingAfterItsLastSignalIsNotALeak)
{
    // The owner waits only for the event the thread sets just before returning: the system lets
    // the thread finish before it looks for threads left running, whatever the host's timing.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PKTHREAD thread = host::threads::Create("short-lived", [&] {
        KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
        for (volatile int i = 0; i < 100000; i = i + 1) {
        }
    });
    ObDereferenceObject(thread);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    EXPECT_TRUE(StopSystemAndTakeFindings().empty());
}

TEST_F(Threads, ThreadThatNeverEndsIsReportedWithItsWait)
{
    static KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    ObDereferenceObject(host::threads::Create("stuck", [] {
        KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, NULL);
    }));
    auto findings = StopSystemAndTakeFindings();
    ASSERT_EQ(1u, findings.size());
    EXPECT_EQ(host::verifier::kThreadLeak, findings[0].category);
    EXPECT_NE(std::string::npos, findings[0].text.find("thread \"stuck\": waits for notification event"))
        << findings[0].text;
}

TEST_F(Threads, HandleLookupChecksTypeAndAccessForUserModeOnly)
{
    KEVENT stop;
    KeInitializeEvent(&stop, NotificationEvent, TRUE);
    PKTHREAD thread = host::threads::Create("quick", [] {});
    HANDLE kernelHandle = host::ob::InsertHandle(thread, SYNCHRONIZE, true);
    PEPROCESS user = host::ob::CreateProcess("client", true);
    HANDLE userHandle = host::ob::InsertHandle(thread, SYNCHRONIZE, false, user);
    PVOID object;
    struct Case {
        HANDLE handle;
        ACCESS_MASK access;
        POBJECT_TYPE type;
        KPROCESSOR_MODE mode;
        PEPROCESS process;
        NTSTATUS expected;
    } cases[] = {
        {kernelHandle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, NULL, STATUS_SUCCESS},
        {kernelHandle, SYNCHRONIZE, *ExEventObjectType, KernelMode, NULL, STATUS_OBJECT_TYPE_MISMATCH},
        {kernelHandle, SYNCHRONIZE, *PsThreadType, UserMode, user, STATUS_INVALID_HANDLE},
        {userHandle, SYNCHRONIZE, *PsThreadType, UserMode, user, STATUS_SUCCESS},
        {userHandle, THREAD_TERMINATE, *PsThreadType, UserMode, user, STATUS_ACCESS_DENIED},
        {userHandle, THREAD_TERMINATE, *PsThreadType, KernelMode, user, STATUS_SUCCESS},
        {userHandle, SYNCHRONIZE, *PsThreadType, KernelMode, NULL, STATUS_INVALID_HANDLE},  // other process
        {(HANDLE)(ULONG_PTR)0x4444, SYNCHRONIZE, NULL, KernelMode, NULL, STATUS_INVALID_HANDLE},
    };
    for (const Case &c : cases) {
        PEPROCESS previous = host::ob::AttachProcess(c.process ? c.process : host::ob::SystemProcess());
        NTSTATUS status = ObReferenceObjectByHandle(c.handle, c.access, c.type, c.mode, &object, NULL);
        host::ob::AttachProcess(previous);
        EXPECT_EQ(c.expected, status) << "handle " << c.handle << " access " << c.access;
        if (NT_SUCCESS(status)) {
            EXPECT_EQ((PVOID)thread, object);
            ObDereferenceObject(object);
        }
    }
    host::ob::AttachProcess(user);
    ZwClose(userHandle);
    host::ob::AttachProcess(host::ob::SystemProcess());
    ZwClose(kernelHandle);
    ObDereferenceObject(user);
    host::threads::Join(thread);
}

// What one simulated thread leaves behind on its host thread: a floating-point rounding mode, an
// attached process, a spin-lock release hook (PASSIVE_LEVEL and no spin lock held, as a thread must
// end).
struct HostThreadState {
    std::thread::id host;
    unsigned roundingMode = 0;
    PEPROCESS process = nullptr;
    int hookRuns = 0;
};

std::atomic<int> g_leftHookRuns{0};

HostThreadState ObserveHostThread()
{
    HostThreadState state;
    state.host = std::this_thread::get_id();
    state.roundingMode = _mm_getcsr() & 0x6000u;
    state.process = PsGetCurrentProcess();
    int before = g_leftHookRuns.load();
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    KeReleaseSpinLock(&lock, irql);
    state.hookRuns = g_leftHookRuns.load() - before;
    return state;
}

// Runs `body` on `count` simulated threads that are all alive at once, so that each has a host
// thread of its own.
void OnThreadsAtOnce(int count, const std::function<void(int)> &body)
{
    KEVENT release;
    KeInitializeEvent(&release, NotificationEvent, FALSE);
    std::vector<PKTHREAD> threads;
    for (int i = 0; i < count; i++) {
        threads.push_back(host::threads::Create("at once", [&, i] {
            body(i);
            KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, NULL);
        }));
    }
    host::clock::Settle();
    KeSetEvent(&release, IO_NO_INCREMENT, FALSE);
    for (PKTHREAD thread : threads) {
        host::threads::Join(thread);
    }
}

// Host threads go from one system to the next within a process: each simulated thread starts on
// one as on a new host thread, whatever the thread it ran before left behind. The first system's
// threads leave their state on more host threads than the second system's own threads can take
// up, so that the second system's test threads run on some of them.
TEST_F(Threads, AHostThreadCarriesNothingFromOneSimulatedThreadToTheNext)
{
    constexpr int kThreads = 64;
    PEPROCESS client = host::ob::CreateProcess("client", true);
    std::vector<std::thread::id> leftBy(kThreads);
    OnThreadsAtOnce(kThreads, [&](int i) {
        leftBy[i] = std::this_thread::get_id();
        _mm_setcsr((_mm_getcsr() & ~0x6000u) | 0x6000u);  // round toward zero
        host::ob::AttachProcess(client);
        host::threads::SetSpinLockReleaseHook([] { g_leftHookRuns++; });
    });
    ObDereferenceObject(client);
    RestartSystem();

    const HostThreadState fresh = ObserveHostThread();
    std::vector<HostThreadState> seen(kThreads);
    OnThreadsAtOnce(kThreads, [&](int i) { seen[i] = ObserveHostThread(); });
    int reused = 0;
    for (const HostThreadState &state : seen) {
        reused += std::find(leftBy.begin(), leftBy.end(), state.host) != leftBy.end();
        EXPECT_EQ(fresh.roundingMode, state.roundingMode);
        EXPECT_EQ(host::ob::SystemProcess(), state.process);
        EXPECT_EQ(0, state.hookRuns);
    }
    EXPECT_GT(reused, 0) << "no thread of the second system ran on a host thread of the first";
}

TEST_F(Threads, TimerResolutionMustBalance)
{
    std::vector<bool> observed;
    host::SetTimerResolutionObserver([&](bool set, const void *) { observed.push_back(set); });
    EXPECT_EQ(10000u, ExSetTimerResolution(10000, TRUE));
    ExSetTimerResolution(0, FALSE);
    ExSetTimerResolution(0, FALSE);   // one release too many
    ExSetTimerResolution(10000, TRUE);  // never released
    EXPECT_EQ((std::vector<bool>{true, false, false, true}), observed);
    auto findings = StopSystemAndTakeFindings();
    ASSERT_EQ(2u, findings.size());
    EXPECT_EQ(host::verifier::kTimerResolution, findings[0].category);
    EXPECT_NE(std::string::npos, findings[0].text.find("releases a resolution that was not set")) << findings[0].text;
    EXPECT_NE(std::string::npos, findings[1].text.find("1 ExSetTimerResolution request(s) still set"));
}

} // namespace
