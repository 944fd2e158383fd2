// One tick and four port reads through a model instance, local and in a worker process: what
// an interactive front end pays per step (Python's Model.step(1) and its port reads).
#include "LocalInstance.h"
#include "WorkerInstance.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

// Three benchmarks share one timed loop, stepAndRead, and differ only in two flags: where the
// model runs and whether an input is written before each tick. This function settles the first, so
// the loop makes the same ModelInstance calls either way.
std::unique_ptr<modelhost::ModelInstance> openInstance(bool worker)
{
    if (!worker) {
        return modelhost::LocalInstance::open(BRENVIK_LIBRARY_PATH);
    }
    modelhost::WorkerOptions options;
    options.program = MODELHOST_PROGRAM_PATH;
    return modelhost::WorkerInstance::open(BRENVIK_LIBRARY_PATH, options);
}

void stepAndRead(benchmark::State& state, bool worker, bool setInput)
{
    std::unique_ptr<modelhost::ModelInstance> instance;
    try {
        instance = openInstance(worker);
    } catch (const std::exception& error) {
        // A failed open marks only this benchmark as failed; the others still run.
        state.SkipWithError(error.what());
        return;
    }
    const modelhost::InstanceLayout& layout = instance->layout();
    // Names are resolved to indices here, keeping the lookups out of the timing.
    const std::size_t gain = layout.inputIndex("Gain");
    const std::size_t reads[4] = {layout.portIndex("FilteredSignal"), layout.portIndex("regulator"),
                                  layout.portIndex("Model/Discrete Filter"), layout.portIndex("Model1/Sum")};
    instance->set(layout.inputIndex("Singal"), 1.0f);
    float value = 0.0f;
    for (auto _ : state) {
        if (setInput) {
            // The first iterations write 0, 1, 2, so the input changes between ticks.
            instance->set(gain, value);
        }
        instance->advance(1, nullptr, {});
        float sum = 0.0f;
        for (std::size_t port : reads) {
            sum += instance->get(port);
        }
        // Gives the four reads a use, so the compiler cannot drop the sum.
        benchmark::DoNotOptimize(sum);
        value += 1.0f;
    }
}

void BM_StepAndFourReads_Local(benchmark::State& state)
{
    stepAndRead(state, false, false);
}
void BM_StepAndFourReads_Worker(benchmark::State& state)
{
    stepAndRead(state, true, false);
}
void BM_SetStepAndFourReads_Worker(benchmark::State& state)
{
    stepAndRead(state, true, true);
}

} // namespace

BENCHMARK(BM_StepAndFourReads_Local);
// Wall time, because this process's CPU time leaves out work done in the worker process.
BENCHMARK(BM_StepAndFourReads_Worker)->UseRealTime();
BENCHMARK(BM_SetStepAndFourReads_Worker)->UseRealTime();
BENCHMARK_MAIN();
