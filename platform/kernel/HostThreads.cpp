//
// The host threads behind simulated threads.
//
// A simulated thread runs on a host thread that the process keeps for the next one when the body
// is over: starting and stopping a system (its DPC thread, its workers, the driver's system
// threads) then creates no host thread once the process has as many as a system uses at once.
// A host thread starts every body as a new host thread would: the per-thread state that the
// stand-in's parts registered is put back to its initial value, and so is the floating-point
// environment.
//
#include "Internal.h"

#include <host/Threads.h>

#include <cfenv>
#include <deque>

namespace {

class PooledThread;

// Leaked on purpose: the pool's idle threads stay blocked on it until the process exits, and a
// static destructor must not pull it away from under them.
struct Pool {
    std::mutex lock;
    std::vector<PooledThread *> idle;
    std::deque<PooledThread *> all;   // every host thread of the pool, busy or idle
    std::vector<void (*)()> resets;   // the per-thread state of the stand-in's parts
};

Pool &ThePool()
{
    static Pool *pool = new Pool;
    return *pool;
}

class PooledThread {
public:
    PooledThread() { std::thread([this] { Loop(); }).detach(); }

    void Run(std::function<void()> body, std::shared_ptr<kern::StartGate> run)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_body = std::move(body);
        m_run = std::move(run);
        m_wake.notify_one();
    }

private:
    void Loop()
    {
        std::fenv_t initial;
        std::fegetenv(&initial);
        for (;;) {
            std::function<void()> body;
            std::shared_ptr<kern::StartGate> run;
            {
                std::unique_lock<std::mutex> guard(m_lock);
                m_wake.wait(guard, [this] { return m_run != nullptr; });
                body = std::move(m_body);
                run = std::move(m_run);
            }
            std::fesetenv(&initial);
            kern::ResetThreadState();
            body();
            body = nullptr;
            // Idle before the run is over, so that a system started right after this one's stop
            // takes up the host threads it left: the next body waits in m_wake meanwhile.
            {
                Pool &pool = ThePool();
                std::lock_guard<std::mutex> guard(pool.lock);
                pool.idle.push_back(this);
            }
            run->Open();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::function<void()> m_body;
    std::shared_ptr<kern::StartGate> m_run;
};

} // namespace

namespace kern {

std::shared_ptr<StartGate> RunOnHostThread(std::function<void()> body)
{
    auto run = std::make_shared<StartGate>();
    PooledThread *thread = nullptr;
    {
        Pool &pool = ThePool();
        std::lock_guard<std::mutex> guard(pool.lock);
        if (!pool.idle.empty()) {
            thread = pool.idle.back();
            pool.idle.pop_back();
        } else {
            thread = new PooledThread;
            pool.all.push_back(thread);
        }
    }
    thread->Run(std::move(body), run);
    return run;
}

void ResetThreadState()
{
    Pool &pool = ThePool();
    std::lock_guard<std::mutex> guard(pool.lock);
    for (void (*reset)() : pool.resets) {
        reset();
    }
}

} // namespace kern

namespace host::threads {

bool RegisterThreadStateReset(void (*reset)())
{
    Pool &pool = ThePool();
    std::lock_guard<std::mutex> guard(pool.lock);
    pool.resets.push_back(reset);
    return true;
}

} // namespace host::threads
