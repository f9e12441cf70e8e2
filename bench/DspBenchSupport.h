//
// What the benchmarks share: the simulated system that gives the driver code its pool and IRQL.
//
// Each benchmark run starts a fresh system and stops it when the run ends, so that runs do not
// depend on one another and every run gets the leak reports of a stopped system: anything they
// find (pool left allocated, an object still referenced, ...) fails the run.
//
#pragma once

#include <benchmark/benchmark.h>

#include <host/System.h>
#include <host/Verifier.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

//
// A smoke run (USBAUDIO_BENCH_SMOKE set in the environment, as CI runs the program) runs every
// benchmark as briefly as it can: it shows that each one still runs, and its timings mean
// nothing.
//
inline bool SmokeRun()
{
    static const bool smoke = getenv("USBAUDIO_BENCH_SMOKE") != nullptr;
    return smoke;
}

inline double BenchMinTime(double Seconds)
{
    return SmokeRun() ? 1e-6 : Seconds;
}

inline benchmark::IterationCount BenchIterations(benchmark::IterationCount Iterations)
{
    return SmokeRun() ? 1 : Iterations;
}

// Rounds of a side-by-side measurement.
inline int BenchRounds(int Rounds)
{
    return SmokeRun() ? 1 : Rounds;
}

class CBenchSystem
{
public:
    explicit CBenchSystem(benchmark::State& State) : m_State(State) { host::StartSystem(); }

    ~CBenchSystem()
    {
        host::StopSystem();
        std::string findings;
        for (const host::verifier::Finding& finding : host::verifier::TakeFindings()) {
            findings += finding.category + ": " + finding.text + "; ";
        }
        if (!findings.empty() && !m_State.error_occurred()) {
            m_State.SkipWithError(("simulated system: " + findings).c_str());
        }
    }

    CBenchSystem(const CBenchSystem&) = delete;
    CBenchSystem& operator=(const CBenchSystem&) = delete;

private:
    benchmark::State& m_State;
};

//
// Ratios of speed measured on a shared, busy machine: each contender runs a batch of calls in
// turn, round after round, and keeps its best time per call. Others' work only ever adds time,
// so the best round of each is its own speed, and the contenders saw the same machine.
//
class CBestOfRounds
{
public:
    explicit CBestOfRounds(int Contenders) : m_Best(Contenders, 1e9) {}

    // Runs Body Calls times and keeps the time per call if it is contender Index's best.
    template <class F>
    void Run(int Index, int Calls, F&& Body)
    {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < Calls; i++) {
            Body();
            benchmark::ClobberMemory();
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        Keep(Index, elapsed.count() / Calls);
    }

    // Keeps Seconds, one call's time measured by the caller, if it is contender Index's best.
    void Keep(int Index, double Seconds) { m_Best[Index] = (Seconds < m_Best[Index]) ? Seconds : m_Best[Index]; }

    double Best(int Index) const { return m_Best[Index]; }
    double Ratio(int Index, int Of) const { return m_Best[Index] / m_Best[Of]; }

private:
    std::vector<double> m_Best;
};

// The calling thread's CPU time, so that a loaded machine does not count other work; every
// engine measured with it runs in the calling thread.
struct ThreadClock {
    typedef double time_point;
    static double now()
    {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
    }
};

inline double SecondsSince(double start)
{
    return ThreadClock::now() - start;
}

// Seconds of one save and restore of the wide register state at DISPATCH_LEVEL (CDspWideState):
// what each chain call pays once for everything in it. Best of a batch.
double WideStateSaveSeconds();
