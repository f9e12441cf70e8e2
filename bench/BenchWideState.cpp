//
// The cost of one save and restore of the wide register state, as a chain call pays it.
//
#include "DspBenchSupport.h"
#include "dsp/WideState.h"

#include <chrono>

double WideStateSaveSeconds()
{
    const int calls = SmokeRun() ? 1 : 1000;
    KIRQL oldIrql;
    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; i++) {
        CDspWideState wideState;
        benchmark::DoNotOptimize(wideState.Saved());
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    KeLowerIrql(oldIrql);
    return elapsed.count() / calls;
}
