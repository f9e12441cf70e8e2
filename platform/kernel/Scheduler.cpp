//
// The scheduler and the virtual clock.
//
// One dispatcher lock guards every dispatcher object, every simulated thread's wait state and the
// queue of deadlines; each simulated thread blocks on its own condition variable. The scheduler
// counts the simulated threads that can make progress. When the last one blocks, the system is
// quiescent: in manual mode the clock then jumps to the earliest deadline and fires it (a timer
// expiry or a wait's time-out), and the next one fires only once the system is quiescent again,
// so runs are deterministic. A quiescent system with nothing left to fire and nobody waiting for
// quiescence can never move again: that is a hang, reported with every thread's wait.
//
#include "Internal.h"

#include <host/Clock.h>
#include <host/Object.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>

namespace {

struct Deadline {
    int64_t due;
    int kind;
    uint64_t seq;
    void *target;
    bool operator<(const Deadline &o) const
    {
        if (due != o.due) return due < o.due;
        if (kind != o.kind) return kind < o.kind;
        return seq < o.seq;
    }
};

// The deadlines pending, earliest first: a sorted array, so that arming one (a timer, a wait with
// a time-out) costs no allocation once the array has grown to the most ever pending at once.
class Deadlines {
public:
    bool empty() const { return m_items.empty(); }
    const Deadline &front() const { return m_items.front(); }
    void insert(const Deadline &d) { m_items.insert(std::upper_bound(m_items.begin(), m_items.end(), d), d); }
    // The deadline of d's due time, kind and sequence number, when it is pending.
    void erase(const Deadline &d)
    {
        auto it = std::lower_bound(m_items.begin(), m_items.end(), d);
        if (it != m_items.end() && !(d < *it)) {
            m_items.erase(it);
        }
    }
    void clear() { m_items.clear(); }

private:
    std::vector<Deadline> m_items;
};

kern::DispatcherLock g_lock;
std::vector<kern::SimThread *> g_threads;                  // registered, not ended
std::vector<std::unique_ptr<kern::SimThread>> g_owned;     // created here, not yet freed
int g_running = 0;
Deadlines g_deadlines;
uint64_t g_seq = 0;
std::atomic<int64_t> g_interruptTime{0};
int64_t g_systemTimeAtBoot = 0;
host::ClockMode g_mode = host::ClockMode::Manual;
double g_wallSpeed = 1.0;
int64_t g_hangAfter = 0;
std::chrono::steady_clock::time_point g_wallStart;
int64_t g_wallStartTicks = 0;
std::thread g_clockThread;
bool g_clockStop = false;
int64_t g_instant = -1;      // the virtual time of the latest deadline fired
uint64_t g_firedAtInstant;   // deadlines fired at it so far
std::condition_variable_any g_clockCv;

// A process that exits without stopping its system (a program that gave up on an error) ends its
// threads with it, as Windows ends a process's threads: the host threads still running are left
// to the exit, and the simulated threads they run are not freed. Defined after what it looks at,
// so that it goes first.
struct ProcessExit {
    ~ProcessExit()
    {
        if (g_clockThread.joinable()) {
            g_clockThread.detach();
        }
        for (std::unique_ptr<kern::SimThread> &t : g_owned) {
            t.release();
        }
    }
} g_processExit;

thread_local kern::SimThread *t_self = nullptr;
// The threads this thread made runnable under the dispatcher lock, to signal once it lets go (a
// plain array: it is used up to the thread's and the process's very end).
constexpr size_t kPendingWakes = 16;
thread_local kern::SimThread *t_pendingWakes[kPendingWakes];
thread_local size_t t_pendingWakeCount;

void Signal(kern::SimThread *t)
{
    { std::lock_guard<std::mutex> sleeping(t->sleepLock); }
    t->cv.notify_one();
    t->signalsDue.fetch_sub(1, std::memory_order_release);
}

// Waits until an ended thread's record may be freed: its host thread is done with it, and its
// waker, which may be signalling it yet just past the dispatcher lock, is too.
void AwaitEnded(kern::SimThread *t)
{
    if (t->host) {
        t->host->Await();
    }
    while (t->signalsDue.load(std::memory_order_acquire) != 0) {
        std::this_thread::yield();
    }
}

// 2024-01-01 00:00:00 UTC in 100 ns units since 1601-01-01.
constexpr int64_t kDefaultSystemTimeAtBoot = 133485408000000000LL;

int64_t WallNow()
{
    auto elapsed = std::chrono::steady_clock::now() - g_wallStart;
    double ticks = std::chrono::duration<double>(elapsed).count() * 1e7 * g_wallSpeed;
    return g_wallStartTicks + (int64_t)ticks;
}

void SetTime(int64_t t)
{
    if (t > g_interruptTime.load(std::memory_order_relaxed)) {
        g_interruptTime.store(t, std::memory_order_relaxed);
    }
}

const char *ObjectKind(DISPATCHER_HEADER *h)
{
    switch (h->Type) {
    case EventNotificationObject: return "notification event";
    case EventSynchronizationObject: return "synchronization event";
    case MutantObject: return "mutex";
    case SemaphoreObject: return "semaphore";
    case ThreadObject: return "thread";
    case TimerNotificationObject: return "notification timer";
    case TimerSynchronizationObject: return "synchronization timer";
    default: return "object";
    }
}

std::string DescribeWaits()
{
    std::string text;
    for (kern::SimThread *t : g_threads) {
        text += "    thread " + kern::ThreadLabel(t) + ": ";
        switch (t->waitKind) {
        case kern::WaitKind::Kernel:
            if (t->waitCount == 0) {
                text += "delays";
            }
            text += t->waitCount == 0 ? "" : t->waitCount > 1 ? (t->waitType == WaitAny ? "waits for any of" : "waits for all of") : "waits for";
            for (ULONG i = 0; i < t->waitCount; i++) {
                auto *h = (DISPATCHER_HEADER *)t->waitBlocks[i].Object;
                text += kern::Format(" %s %p", ObjectKind(h), (void *)h);
                if (h->Type == ThreadObject) {
                    text += " (\"" + std::string(((PKTHREAD)h)->Name) + "\")";
                }
                if (h->Type == MutantObject && ((PKMUTEX)h)->OwnerThread) {
                    text += " owned by \"" + std::string(((PKMUTEX)h)->OwnerThread->Name) + "\"";
                }
            }
            text += t->deadlineSeq ? kern::Format(" until %lld", (long long)t->deadlineDue) : " without time-out";
            if (t->waitCaller) {
                text += ", at " + host::verifier::DescribeAddress(t->waitCaller);
            }
            break;
        case kern::WaitKind::Idle: text += "idle"; break;
        case kern::WaitKind::Flush: text += "waits for the DPC queue to drain"; break;
        case kern::WaitKind::Quiescence: text += "waits for quiescence"; break;
        case kern::WaitKind::None: text += t->running ? "running" : "blocked"; break;
        }
        text += "\n";
    }
    return text;
}

[[noreturn]] void Hang(const std::string &why)
{
    std::string text = why + ":\n" + DescribeWaits();
    const void *site = t_self ? t_self->waitCaller : nullptr;
    for (kern::SimThread *t : g_threads) {
        if (t->isTest && t->waitCaller) {
            site = t->waitCaller;
        }
    }
    kern::BugCheck("SIMULATED_SYSTEM_HANG", text, site);
}

void Fire(const Deadline &d)
{
    if (d.kind == (int)kern::DeadlineKind::Timer) {
        kern::FireTimer((PKTIMER)d.target);
    } else {
        kern::TimeoutWait((kern::SimThread *)d.target, d.seq);
    }
}

// Deadlines that keep firing without virtual time moving on (a timer re-armed from its own DPC
// with a due time of now) leave every wait that needs time to pass waiting for ever.
constexpr uint64_t kMaxFiresAtOneInstant = 100000;

void CheckTimeMovesOn(int64_t due)
{
    if (due != g_instant) {
        g_instant = due;
        g_firedAtInstant = 0;
    }
    if (++g_firedAtInstant > kMaxFiresAtOneInstant) {
        Hang(kern::Format("virtual time stands still: %llu timer expiries and time-outs in a row fell due at %lld",
                          (unsigned long long)kMaxFiresAtOneInstant, (long long)due));
    }
}

const char kNothingPending[] =
    "every simulated thread is blocked and no timer or time-out is pending, so no wait can ever be satisfied";

// A test thread waiting without a time-out while only periodic work goes on (a timer that keeps
// re-arming) would run virtual time on for ever: past the limit, that is a hang too.
void CheckEndlessWait(int64_t due)
{
    for (kern::SimThread *t : g_threads) {
        bool endless = (t->waitKind == kern::WaitKind::Kernel && t->deadlineSeq == 0) ||
                       t->waitKind == kern::WaitKind::Flush;
        if (t->isTest && endless && due - t->waitStart > g_hangAfter) {
            Hang(kern::Format("the test thread has waited %lld s of virtual time without a time-out",
                              (long long)((due - t->waitStart) / 10000000)));
        }
    }
}

kern::SimThread *QuiescenceWaiter()
{
    for (kern::SimThread *t : g_threads) {
        if (!t->running && t->waitKind == kern::WaitKind::Quiescence) {
            return t;
        }
    }
    return nullptr;
}

void OnQuiescent()
{
    while (g_running == 0) {
        // DPCs left queued (a timer's that expired here) run on this thread, counted as running,
        // before the clock steps on.
        if (kern::DpcsToRunHere()) {
            g_running++;
            kern::RunQueuedDpcs();
            g_running--;
            continue;
        }
        kern::SimThread *q = QuiescenceWaiter();
        if (g_mode == host::ClockMode::WallPaced) {
            if (q) {
                kern::Wake(q);
            } else if (g_deadlines.empty()) {
                Hang(kNothingPending);
            }
            return;
        }
        if (q && (g_deadlines.empty() || g_deadlines.front().due > q->horizon)) {
            if (q->endAtHorizon) {  // RunUntil: the clock ends at the horizon
                SetTime(q->horizon);
            }
            kern::Wake(q);
            return;
        }
        if (g_deadlines.empty()) {
            Hang(kNothingPending);
        }
        Deadline d = g_deadlines.front();
        CheckEndlessWait(d.due);
        CheckTimeMovesOn(d.due);
        g_deadlines.erase(d);
        SetTime(d.due);
        Fire(d);
    }
}

void ClockThread()
{
    std::unique_lock<kern::DispatcherLock> lock(g_lock);
    while (!g_clockStop) {
        int64_t now = WallNow();
        SetTime(now);
        while (!g_deadlines.empty() && g_deadlines.front().due <= now) {
            Deadline d = g_deadlines.front();
            g_deadlines.erase(d);
            Fire(d);
        }
        auto wait = std::chrono::milliseconds(1);
        g_clockCv.wait_for(lock, wait);
    }
}

// Blocks the test thread until quiescence. horizon: deadlines up to it may fire meanwhile.
void QuiescenceWait(int64_t horizon, bool endAtHorizon)
{
    kern::SimThread *self = t_self;
    if (!self) {
        kern::BugCheck("SIMULATED_SYSTEM_MISUSE", "the clock is run from a thread the system does not know",
                       KERNEL_CALLER);
    }
    if (kern::CurrentIrql() != PASSIVE_LEVEL) {
        kern::BugCheck("SIMULATED_SYSTEM_MISUSE", "the clock is run at a raised IRQL", KERNEL_CALLER);
    }
    auto lock = kern::LockDispatcher();
    self->waitKind = kern::WaitKind::Quiescence;
    self->horizon = horizon;
    self->endAtHorizon = endAtHorizon;
    kern::Block(lock, self);
    self->waitKind = kern::WaitKind::None;
}

void WallDelay(int64_t ticks)
{
    LARGE_INTEGER interval;
    interval.QuadPart = -ticks;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// Frees the records of the threads that ended and whose thread objects are gone: nothing reaches
// them any more once their host threads are done with them, which happens right after the end.
// A system kept running for many inputs thus keeps no record per thread it ever created.
void PruneEndedThreads()
{
    std::vector<std::unique_ptr<kern::SimThread>> ended;
    {
        auto lock = kern::LockDispatcher();
        size_t kept = 0;
        for (size_t i = 0; i < g_owned.size(); i++) {
            kern::SimThread *t = g_owned[i].get();
            // The object first: while it lives its creator may still be setting the record up.
            if (t->objectGone && t->objectGone->load() && t->terminated && t->host) {
                ended.push_back(std::move(g_owned[i]));
            } else if (kept != i) {
                g_owned[kept++] = std::move(g_owned[i]);
            } else {
                kept++;
            }
        }
        g_owned.resize(kept);
    }
    for (std::unique_ptr<kern::SimThread> &t : ended) {
        AwaitEnded(t.get());
    }
}

} // namespace

namespace kern {

void DispatcherLock::unlock()
{
    m_mutex.unlock();
    // A woken thread stays allocated until it has run and ended, which it cannot before it is
    // signalled here or finds itself woken without sleeping.
    const size_t count = t_pendingWakeCount;
    t_pendingWakeCount = 0;
    for (size_t i = 0; i < count; i++) {
        Signal(t_pendingWakes[i]);
    }
}

DispatcherLock &DispatcherMutex() { return g_lock; }
std::unique_lock<DispatcherLock> LockDispatcher() { return std::unique_lock<DispatcherLock>(g_lock); }

SimThread *Self() { return t_self; }

SimThread *RegisterCurrentThread(const std::string &name, bool isTest)
{
    auto owned = std::make_unique<SimThread>();
    SimThread *t = owned.get();
    t->name = name;
    t->isTest = isTest;
    t->kthread = CreateThreadObject(t);
    auto lock = LockDispatcher();
    g_owned.push_back(std::move(owned));
    g_threads.push_back(t);
    g_running++;
    t_self = t;
    return t;
}

void UnregisterCurrentThread()
{
    SimThread *t = t_self;
    if (!t) {
        return;
    }
    {
        auto lock = LockDispatcher();
        for (size_t i = 0; i < g_threads.size(); i++) {
            if (g_threads[i] == t) {
                g_threads.erase(g_threads.begin() + i);
                break;
            }
        }
        if (t->running) {
            g_running--;
        }
        t->running = false;
        t->terminated = true;
        t->kthread->Sim = nullptr;
        OpenStartGates(t);
    }
    ThreadObjectTerminated(t->kthread);
    ObDereferenceObject(t->kthread);
    t_self = nullptr;
}

static KIRQL ThreadBaseIrql(SimThread *t) { return t->isDpcThread ? DISPATCH_LEVEL : PASSIVE_LEVEL; }

std::string ThreadLabel(const SimThread *t)
{
    if (!t->startRoutine) {
        return "\"" + t->name + "\"";
    }
    return "\"" + t->name + "\" (" + host::verifier::DescribeAddress((const char *)t->startRoutine + 1) + ")";
}

SimThread *CreateSimThread(const std::string &name, std::function<void()> body, bool isDpcThread,
                           const void *startRoutine)
{
    PruneEndedThreads();
    auto owned = std::make_unique<SimThread>();
    SimThread *t = owned.get();
    t->name = name;
    t->startRoutine = startRoutine;
    t->isDpcThread = isDpcThread;
    t->body = std::move(body);
    t->kthread = CreateThreadObject(t);  // the running thread's own reference
    ObReferenceObject(t->kthread);        // the creator's
    t->process = host::ob::SystemProcess();
    {
        auto lock = LockDispatcher();
        g_owned.push_back(std::move(owned));
        g_threads.push_back(t);
        g_running++;
    }
    t->host = RunOnHostThread([t] {
        t_self = t;
        SetIrql(ThreadBaseIrql(t));
        try {
            t->body();
        } catch (const ThreadExit &) {
        }
        // The body returned (or PsTerminateSystemThread unwound it).
        if (CurrentIrql() != ThreadBaseIrql(t)) {
            BugCheck("IRQL_NOT_LESS_OR_EQUAL",
                     Format("thread \"%s\" ends at IRQL %u", t->name.c_str(), CurrentIrql()), nullptr);
        }
        if (SpinLocksHeld() != 0) {
            BugCheck("SPIN_LOCK_NOT_RELEASED", Format("thread \"%s\" ends holding a spin lock", t->name.c_str()),
                     nullptr);
        }
        if (t->mutexesOwned != 0) {
            BugCheck("THREAD_TERMINATE_HELD_MUTEX",
                     Format("thread \"%s\" ends owning %d mutex(es)", t->name.c_str(), t->mutexesOwned), nullptr);
        }
        {
            auto lock = LockDispatcher();
            for (size_t i = 0; i < g_threads.size(); i++) {
                if (g_threads[i] == t) {
                    g_threads.erase(g_threads.begin() + i);
                    break;
                }
            }
            t->terminated = true;
            t->running = false;
            g_running--;
            OpenStartGates(t);
            t->kthread->Header.SignalState = 1;
            t->kthread->Sim = nullptr;
            SignalObject(&t->kthread->Header);
            if (g_running == 0 && !g_threads.empty()) {
                OnQuiescent();
            }
        }
        ObDereferenceObject(t->kthread);
        t_self = nullptr;
    });
    return t;
}

KIRQL isDpcThreadLevel(SimThread *t) { return t->isDpcThread ? DISPATCH_LEVEL : PASSIVE_LEVEL; }

void StartGate::Open()
{
    std::lock_guard<std::mutex> guard(lock);
    open = true;
    opened.notify_all();
}

void StartGate::Await()
{
    std::unique_lock<std::mutex> guard(lock);
    opened.wait(guard, [this] { return open; });
}

void OpenStartGates(SimThread *creator)
{
    for (const std::shared_ptr<StartGate> &gate : creator->startGates) {
        gate->Open();
    }
    creator->startGates.clear();
}

void Block(std::unique_lock<DispatcherLock> &lock, SimThread *self)
{
    OpenStartGates(self);
    self->woken = false;
    self->running = false;
    g_running--;
    if (g_running == 0) {
        OnQuiescent();
    }
    if (self->woken) {
        return;
    }
    lock.unlock();
    {
        std::unique_lock<std::mutex> sleeping(self->sleepLock);
        self->cv.wait(sleeping, [self] { return self->woken.load(); });
    }
    lock.lock();
}

void Wake(SimThread *t)
{
    if (t->running) {
        return;
    }
    t->running = true;
    t->woken = true;
    g_running++;
    t->signalsDue.fetch_add(1, std::memory_order_relaxed);
    if (t_pendingWakeCount < kPendingWakes) {
        t_pendingWakes[t_pendingWakeCount++] = t;
    } else {
        Signal(t);  // rarely this many at once: signalled at once instead
    }
}

uint64_t InsertDeadline(int64_t due, DeadlineKind kind, void *target)
{
    uint64_t seq = ++g_seq;
    g_deadlines.insert({due, (int)kind, seq, target});
    if (g_mode == host::ClockMode::WallPaced) {
        g_clockCv.notify_one();
    }
    return seq;
}

void RemoveDeadline(int64_t due, DeadlineKind kind, uint64_t seq)
{
    g_deadlines.erase({due, (int)kind, seq, nullptr});
}

int64_t InterruptTime()
{
    if (g_mode == host::ClockMode::WallPaced) {
        int64_t now = WallNow();
        int64_t fired = g_interruptTime.load(std::memory_order_relaxed);
        return now > fired ? now : fired;
    }
    return g_interruptTime.load(std::memory_order_relaxed);
}

int64_t SystemTimeAtBoot() { return g_systemTimeAtBoot; }

void TimeoutWait(SimThread *t, uint64_t seq)
{
    if (t->deadlineSeq != seq || t->running) {
        return;
    }
    t->deadlineSeq = 0;
    if (t->waitKind == WaitKind::Kernel) {
        UnlinkWait(t);
    }
    t->waitStatus = STATUS_TIMEOUT;
    Wake(t);
}

void ResetClock(const host::SystemOptions &options)
{
    g_mode = options.clockMode;
    g_wallSpeed = options.wallSpeed > 0 ? options.wallSpeed : 1.0;
    g_hangAfter = options.hangAfter;
    g_interruptTime.store(options.bootTime);
    g_systemTimeAtBoot = options.systemTimeAtBoot ? options.systemTimeAtBoot : kDefaultSystemTimeAtBoot;
    g_wallStart = std::chrono::steady_clock::now();
    g_wallStartTicks = options.bootTime;
}

void StartScheduler(const host::SystemOptions &options)
{
    {
        auto lock = LockDispatcher();
        g_deadlines.clear();
        g_running = 0;
        g_threads.clear();
        g_clockStop = false;
        g_instant = -1;
        g_firedAtInstant = 0;
    }
    if (g_mode == host::ClockMode::WallPaced) {
        g_clockThread = std::thread(ClockThread);
    }
}

void StopScheduler()
{
    if (g_clockThread.joinable()) {
        {
            auto lock = LockDispatcher();
            g_clockStop = true;
        }
        g_clockCv.notify_all();
        g_clockThread.join();
    }
    std::vector<std::unique_ptr<SimThread>> owned;
    {
        auto lock = LockDispatcher();
        owned.swap(g_owned);
    }
    std::vector<std::unique_ptr<SimThread>> leftover;
    for (auto &t : owned) {
        if (t.get() == t_self) {
            leftover.push_back(std::move(t));
            continue;
        }
        bool ended;
        {
            auto lock = LockDispatcher();
            ended = t->terminated;
        }
        if (ended) {
            AwaitEnded(t.get());
        } else {
            // A thread that never ended cannot be stopped: it stays blocked on its host thread,
            // which the pool never gets back, and is reported.
            t->host.reset();
            t.release();
        }
    }
    auto lock = LockDispatcher();
    g_owned = std::move(leftover);
    g_deadlines.clear();
}

void ReportThreadLeaks()
{
    std::vector<std::string> names;
    std::string waits;
    {
        auto lock = LockDispatcher();
        for (SimThread *t : g_threads) {
            if (t != t_self) {
                names.push_back(ThreadLabel(t));
            }
        }
        if (!names.empty()) {
            waits = DescribeWaits();
        }
    }
    for (const std::string &name : names) {
        host::verifier::Report(host::verifier::kThreadLeak,
                               "thread " + name + " still running when the system stopped:\n" + waits);
    }
}

} // namespace kern

namespace host::clock {

Ticks Now() { return kern::InterruptTime(); }

void Settle()
{
    if (g_mode == ClockMode::WallPaced) {
        QuiescenceWait(LLONG_MAX, false);
        return;
    }
    QuiescenceWait(kern::InterruptTime(), false);
}

void RunUntil(Ticks interruptTime)
{
    if (g_mode == ClockMode::WallPaced) {
        int64_t delta = interruptTime - kern::InterruptTime();
        if (delta > 0) {
            WallDelay(delta);
        }
        return;
    }
    QuiescenceWait(interruptTime, true);
}

void RunFor(Ticks duration) { RunUntil(kern::InterruptTime() + duration); }

void RunUntilIdle(Ticks limit)
{
    if (g_mode == ClockMode::WallPaced) {
        QuiescenceWait(LLONG_MAX, false);
        return;
    }
    QuiescenceWait(limit, false);
}

Ticks NextDeadline()
{
    auto lock = kern::LockDispatcher();
    return g_deadlines.empty() ? -1 : g_deadlines.front().due;
}

} // namespace host::clock

namespace host::threads {

size_t ThreadRecords()
{
    auto lock = kern::LockDispatcher();
    return g_owned.size();
}

} // namespace host::threads
