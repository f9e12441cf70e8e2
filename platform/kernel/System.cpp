//
// The simulated system's lifetime: StartSystem builds it, StopSystem ends it and runs the leak
// reports. Other components of the stand-in join through RegisterSubsystem.
//
#include "Internal.h"

#include <host/Clock.h>
#include <host/Object.h>

#include <algorithm>

namespace {

// This list is initialised on first use, so it is ready even for RegisterSubsystem calls made
// while other files' statics are being initialised.
std::vector<host::Subsystem> &Subsystems()
{
    static std::vector<host::Subsystem> subsystems;
    return subsystems;
}

std::mutex g_systemLock;
bool g_running = false;
host::SystemOptions g_options;
// This is the version RtlIsNtDdiVersionAvailable compares against. It is atomic, so it is read and
// written without g_systemLock.
std::atomic<ULONG> g_osVersion{NTDDI_WIN10};

// Returns a sorted copy. stable_sort keeps registration order among equal orders: A(2), B(1), C(1)
// registered in that order come out as B, C, A.
std::vector<host::Subsystem> Ordered()
{
    std::vector<host::Subsystem> list = Subsystems();
    std::stable_sort(list.begin(), list.end(), [](auto &a, auto &b) { return a.order < b.order; });
    return list;
}

} // namespace

namespace host {

// No duplicate check is made, so a subsystem registered twice is started twice and stopped twice.
void RegisterSubsystem(const Subsystem &subsystem) { Subsystems().push_back(subsystem); }

void StartSystem(const SystemOptions &options)
{
    {
        std::lock_guard<std::mutex> guard(g_systemLock);
        // Starting again while running is a bug check, which aborts the process.
        if (g_running) {
            kern::BugCheck("SIMULATED_SYSTEM_MISUSE", "StartSystem while a system is running", nullptr);
        }
        g_running = true;
        g_options = options;
    }
    g_osVersion = options.osVersion;
    // Findings left from a previous run are discarded before any reset below can report new ones.
    verifier::TakeFindings();
    kern::ResetClock(options);
    kern::ResetDebugOutput(options.echoDebugOutput);
    kern::ResetPool();
    kern::ResetObjects();
    kern::ResetTimerResolution();
    kern::ResetCallbacks();
    kern::ResetRegistry();
    kern::ResetFiles(options.systemRoot);
    kern::ResetProcessorFeatures();
    // The scheduler is started before the calling thread is registered as the test thread and
    // before the DPC threads are started.
    kern::StartScheduler(options);
    kern::RegisterCurrentThread("test", true);
    kern::StartDpcThreads(options);
    // Subsystems start only after every kernel part is reset, in ascending order.
    for (const Subsystem &s : Ordered()) {
        if (s.start) {
            s.start();
        }
    }
}

void StopSystem()
{
    if (!SystemRunning()) {
        return;
    }
    // The fault is recorded, then IRQL is forced back to passive so that the rest of the teardown
    // runs at the level it expects.
    if (kern::CurrentIrql() != PASSIVE_LEVEL || kern::SpinLocksHeld() != 0) {
        verifier::Report(verifier::kMisuse,
                         kern::Format("the system was stopped at IRQL %u holding %d spin lock(s)", kern::CurrentIrql(),
                                      kern::SpinLocksHeld()));
        kern::SetIrql(PASSIVE_LEVEL);
    }
    // Let what is under way finish first (a thread that is about to end, a DPC in its queue), so
    // that what is reported below does not depend on the host's scheduling.
    clock::Settle();
    std::vector<Subsystem> list = Ordered();
    // Subsystems stop in the reverse of their start order, so each one stops before any subsystem
    // it was started after.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if (it->stop) {
            it->stop();
        }
    }
    clock::Settle();
    kern::StopDpcThreads();
    // The leak reports run after the DPC threads and scheduler are stopped, and before
    // FreeAllObjects and FreeAllPool, which would remove what they count.
    kern::ReportThreadLeaks();
    kern::UnregisterCurrentThread();
    kern::StopScheduler();
    kern::ResetTimers();
    kern::ReportTimerResolution();
    kern::ReportCallbackLeaks();
    kern::ReportObjectLeaks();
    kern::ReportPoolLeaks();
    kern::FreeAllObjects();
    kern::FreeAllPool();
    // The flag is cleared last, so SystemRunning stays true throughout the teardown. A StartSystem
    // call made during the teardown still bug checks.
    std::lock_guard<std::mutex> guard(g_systemLock);
    g_running = false;
}

bool SystemRunning()
{
    std::lock_guard<std::mutex> guard(g_systemLock);
    return g_running;
}

// Returned by reference without a lock. The values stay those of the latest StartSystem, even
// after StopSystem.
const SystemOptions &CurrentOptions() { return g_options; }

void SetOsVersion(ULONG ntddiVersion) { g_osVersion = ntddiVersion; }

} // namespace host

// Any NTDDI value not above the current version gives TRUE. SetOsVersion changes the answer at
// once, even mid-run.
BOOLEAN RtlIsNtDdiVersionAvailable(ULONG Version) { return Version <= g_osVersion.load() ? TRUE : FALSE; }
