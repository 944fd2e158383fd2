// Nanoseconds per call of each step wrapper through the library's model table, next to the
// floor: the same arithmetic inlined in a bare loop.
//
//   brenvik_bench [--library=PATH] [Google Benchmark flags]
#include "Floor.h"
#include "BenchLibrary.h"

#include <benchmark/benchmark.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

using namespace brenvik_bench;

namespace {

std::string libraryPath = BRENVIK_LIBRARY_PATH;
std::unique_ptr<BenchLibrary> library;

// Inputs under which the states stay finite and normal, so every step costs what a typical one does.
constexpr float kSingal = 1.0f, kGain = 2.0f, kCommand1 = 1.0f, kFeedback = 0.5f;

bool sameBits(float a, float b)
{
    return (std::isnan(a) && std::isnan(b)) || std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

// The floor is only a floor if it computes what the library computes: compare outputs and
// signals over a run whose inputs change at every step.
void checkFloorMatchesLibrary()
{
    BenchLibrary& lib = *library;
    lib.reinitialize();
    float* in[4] = {lib.port("Singal"), lib.port("Gain"), lib.port("Command1"), lib.port("Feedback")};
    const float* filtered = lib.port("FilteredSignal");
    const float* regulator = lib.port("regulator");
    const float* discreteFilter = lib.port("Model/Discrete Filter");
    const float* sum = lib.port("Model1/Sum");
    SL_StepFunction model = lib.step("Model"), model1 = lib.step("Model1");

    FilterFloorState f;
    PidFloorState p;
    uint32_t x = 12345;
    for (int k = 0; k < 20000; ++k) {
        float u[4];
        for (float& v : u) {
            x = x * 1664525u + 1013904223u;
            v = static_cast<float>(static_cast<int32_t>(x >> 8) % 2001 - 1000) / 64.0f;
        }
        std::memcpy(in[0], &u[0], sizeof(float));
        std::memcpy(in[1], &u[1], sizeof(float));
        std::memcpy(in[2], &u[2], sizeof(float));
        std::memcpy(in[3], &u[3], sizeof(float));
        model();
        model1();
        float fs, ps;
        const float fy = filterFloorStep(u[0], u[1], f, fs);
        const float py = pidFloorStep(u[2], u[3], p, ps);
        if (!sameBits(fy, *filtered) || !sameBits(fs, *discreteFilter) || !sameBits(py, *regulator) || !sameBits(ps, *sum))
            fail("the inlined floor differs from the library at step " + std::to_string(k + 1));
    }
    lib.reinitialize();
}

void setInputs()
{
    BenchLibrary& lib = *library;
    lib.reinitialize();
    *lib.port("Singal") = kSingal;
    *lib.port("Gain") = kGain;
    *lib.port("Command1") = kCommand1;
    *lib.port("Feedback") = kFeedback;
}

void BM_Model_StepWrapper(benchmark::State& state)
{
    setInputs();
    SL_StepFunction step = library->step("Model");
    for (auto _ : state)
        step();
    benchmark::DoNotOptimize(*library->port("FilteredSignal"));
}

void BM_Model1_StepWrapper(benchmark::State& state)
{
    setInputs();
    SL_StepFunction step = library->step("Model1");
    for (auto _ : state)
        step();
    benchmark::DoNotOptimize(*library->port("regulator"));
}

void BM_Floor_Filter(benchmark::State& state)
{
    floorInputs = {kSingal, kGain, kCommand1, kFeedback};
    FilterFloorState s;
    for (auto _ : state) {
        floorOutput = filterFloorStep(floorInputs.singal, floorInputs.gain, s, floorSignal);
        publish(floorOutput);
        publish(floorSignal);
    }
}

void BM_Floor_PIDtest(benchmark::State& state)
{
    floorInputs = {kSingal, kGain, kCommand1, kFeedback};
    PidFloorState s;
    for (auto _ : state) {
        floorOutput = pidFloorStep(floorInputs.command1, floorInputs.feedback, s, floorSignal);
        publish(floorOutput);
        publish(floorSignal);
    }
}

// A host's bare loop: one tick is one call of each step pointer, nothing else.
void BM_BothSteps_BareLoop(benchmark::State& state)
{
    setInputs();
    SL_StepFunction model = library->step("Model"), model1 = library->step("Model1");
    for (auto _ : state) {
        model();
        model1();
    }
    benchmark::DoNotOptimize(*library->port("regulator"));
}

} // namespace

BENCHMARK(BM_Model_StepWrapper);
BENCHMARK(BM_Floor_Filter);
BENCHMARK(BM_Model1_StepWrapper);
BENCHMARK(BM_Floor_PIDtest);
BENCHMARK(BM_BothSteps_BareLoop);

int main(int argc, char** argv)
{
    // Our own flag first; Google Benchmark rejects flags it does not know.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--library=", 10) == 0)
            libraryPath = argv[i] + 10;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    library = std::make_unique<BenchLibrary>(libraryPath);
    checkFloorMatchesLibrary();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
