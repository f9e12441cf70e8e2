//
// KernelTest: the test fixture that builds a fresh simulated system for every test and tears it
// down at the end, failing the test on every verifier finding whose policy is Fail (leaks, handles
// left open, unbalanced timer resolution, threads that never ended, ...).
//
// Tests run on the "test" thread, a simulated thread at PASSIVE_LEVEL. Virtual time moves only
// when every simulated thread is blocked, or through Settle/RunFor/RunUntil.
//
#pragma once

#include <wdm.h>

#include <host/Kernel.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

class KernelTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The options each system of this test starts with; override to change them.
    virtual host::SystemOptions Options();

    // Stops the system now and returns its findings instead of failing the test on them (for
    // tests of the checks themselves). The fixture starts no new system.
    std::vector<host::verifier::Finding> StopSystemAndTakeFindings();
    // Stops the system, fails the test on its findings, and starts a fresh one.
    void RestartSystem();
    // Stops the system and starts a fresh one; returns the stopped system's findings instead of
    // failing the test on them.
    std::vector<host::verifier::Finding> RestartSystemAndTakeFindings();

    // The host folder behind "\SystemRoot\" (created per test, removed afterwards).
    const std::string &SystemRoot() const { return m_systemRoot; }
    void WriteSystemRootFile(const std::string &relativePath, const std::string &content);

    // Runs `scenario` on fresh systems, failing the k-th allocation attempt in run k = 1, 2, ...
    // until a run makes no injected failure (or maxRuns). Every run must end without findings;
    // the scenario itself checks that the failure reached its caller. Returns the runs made.
    int SweepAllocationFailures(const std::function<void(int run)> &scenario, int maxRuns = 2000);
    // The same for the allocations of `scenario` alone: each run first runs `prepare` on its fresh
    // system without a failure, then fails the k-th allocation attempt made from there on.
    int SweepAllocationFailures(const std::function<void()> &prepare, const std::function<void(int run)> &scenario,
                                int maxRuns = 2000);

    // Fails the current test on every finding whose category's policy is Fail (prints warnings).
    static void FailOnFindings(const std::vector<host::verifier::Finding> &findings);

    // Shorthands.
    static void Settle() { host::clock::Settle(); }
    static void RunFor(host::Ticks duration) { host::clock::RunFor(duration); }
    static host::Ticks Now() { return host::clock::Now(); }
    static std::vector<std::string> DebugOutput() { return host::debug::Output(); }

private:
    std::string m_systemRoot;
    bool m_running = false;
};

// A relative time-out or due time as the kernel takes it.
inline LARGE_INTEGER RelativeTime(host::Ticks t)
{
    LARGE_INTEGER value;
    value.QuadPart = -t;
    return value;
}
