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

#include <string>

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
