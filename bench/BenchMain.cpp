//
// The benchmark program: every benchmark in one process, in the order they are registered. It
// exits non-zero when any run ended in an error (a missing peer, a failed set-up, a leak found
// when its simulated system stopped), so a smoke run of it catches a benchmark that broke.
//
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <vector>

namespace {

class CErrorCountingReporter : public benchmark::ConsoleReporter
{
public:
    // Colours only on a terminal.
    CErrorCountingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& Reports) override
    {
        for (const Run& run : Reports) {
            if (run.error_occurred) {
                m_Errors++;
            }
        }
        ConsoleReporter::ReportRuns(Reports);
    }

    int Errors() const { return m_Errors; }

private:
    int m_Errors = 0;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    CErrorCountingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return reporter.Errors() == 0 ? 0 : 1;
}
