/*
 * Runs every test on a simulated system rooted in a fresh temporary folder, with verifier policies
 * reset before the system starts. Teardown stops the running system, reports its findings
 * according to each category's policy and removes the folder. The restart helpers collect the
 * stopped system's findings and start a new system with the same Options. The allocation sweep
 * restarts the system for each run and arms the pool to fail the run's numbered allocation, until
 * a run injects no failure.
 */
#include "KernelTest.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

host::SystemOptions KernelTest::Options()
{
    host::SystemOptions options;
    options.systemRoot = m_systemRoot;
    return options;
}

void KernelTest::SetUp()
{
    // mkdtemp fills in the X's in place, so the template must be a writable array.
    char folder[] = "/tmp/systemroot-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(folder));
    m_systemRoot = folder;
    // Reset before each start, so a policy one test changes does not carry into the next.
    host::verifier::ResetPolicies();
    host::StartSystem(Options());
    m_running = true;
}

void KernelTest::TearDown()
{
    // False after StopSystemAndTakeFindings, so a system the test already stopped is neither
    // stopped nor judged twice.
    if (m_running) {
        FailOnFindings(StopSystemAndTakeFindings());
    }
    // Removal errors are ignored, so a leftover folder cannot fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(m_systemRoot, ignored);
}

std::vector<host::verifier::Finding> KernelTest::StopSystemAndTakeFindings()
{
    if (m_running) {
        host::StopSystem();
        m_running = false;
    }
    return host::verifier::TakeFindings();
}

void KernelTest::RestartSystem() { FailOnFindings(RestartSystemAndTakeFindings()); }

std::vector<host::verifier::Finding> KernelTest::RestartSystemAndTakeFindings()
{
    std::vector<host::verifier::Finding> findings = StopSystemAndTakeFindings();
    host::StartSystem(Options());
    m_running = true;
    return findings;
}

void KernelTest::FailOnFindings(const std::vector<host::verifier::Finding> &findings)
{
    for (const host::verifier::Finding &f : findings) {
        switch (host::verifier::GetPolicy(f.category)) {
        case host::verifier::Policy::Fail:
            ADD_FAILURE() << "[" << f.category << "] " << f.text;
            break;
        case host::verifier::Policy::Warn:
            std::cout << "warning [" << f.category << "] " << f.text << std::endl;
            break;
        case host::verifier::Policy::Ignore:
            break;
        }
    }
}

void KernelTest::WriteSystemRootFile(const std::string &relativePath, const std::string &content)
{
    std::filesystem::path path = std::filesystem::path(m_systemRoot) / relativePath;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << content;
}

int KernelTest::SweepAllocationFailures(const std::function<void(int run)> &scenario, int maxRuns)
{
    return SweepAllocationFailures([] {}, scenario, maxRuns);
}

int KernelTest::SweepAllocationFailures(const std::function<void()> &prepare,
                                        const std::function<void(int run)> &scenario, int maxRuns)
{
    for (int run = 1; run <= maxRuns; run++) {
        {
            // The findings of the previous run are checked as its system stops.
            SCOPED_TRACE(::testing::Message() << "findings of the run failing allocation " << run - 1);
            // In run 1 this stops the system SetUp started. In later runs it judges the findings
            // of the run before.
            RestartSystem();
        }
        prepare();
        if (::testing::Test::HasFatalFailure()) {
            return run;
        }
        // Armed after prepare, so the count covers only the scenario's allocations.
        host::pool::FailNth((uint64_t)run);
        scenario(run);
        if (::testing::Test::HasFatalFailure()) {
            return run;
        }
        // No injected failure means the scenario made fewer than run allocations. A scenario
        // making three allocations fails in runs 1 to 3 and ends at run 4, which is returned.
        // Clearing the armed failure keeps it from firing later.
        if (host::pool::InjectedFailureCount() == 0) {
            host::pool::ClearFailures();
            return run;
        }
    }
    ADD_FAILURE() << "the scenario still allocated after " << maxRuns << " runs";
    return maxRuns;
}
