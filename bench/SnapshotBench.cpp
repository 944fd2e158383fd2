// Snapshots of the library's session: taking one, restoring it into the same session and into
// another instance, reading one from bytes; and one case of a sweep whose cases share a 60 s
// warm-up, run cold (the warm-up ticked) and warm (the warm-up's snapshot restored).
//
//   brenvik_snapshot_bench [--library=PATH] [Google Benchmark flags]
#include "Session.h"
#include "Snapshot.h"
#include "Stimulus.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

using namespace modelhost;

namespace {

std::string libraryPath = BRENVIK_LIBRARY_PATH;

constexpr std::int64_t kWarmUpTicks = 6000; // 60 s
constexpr std::int64_t kCaseTicks = 1000;   // 10 s after it

std::unique_ptr<Session> warmSession()
{
    auto session = std::make_unique<Session>(LoadedModel::open(libraryPath));
    const double period = session->schedule().clock.period();
    session->drive(session->inputIndex("Singal"), parseStimulusSpec("ramp(1,0.5)", "Singal", period));
    session->set("Gain", 2.0f);
    session->drive(session->inputIndex("Command1"), parseStimulusSpec("step(5,0,1)", "Command1", period));
    session->drive(session->inputIndex("Feedback"), parseStimulusSpec("sine(0.5,0.2)", "Feedback", period));
    session->advance(kWarmUpTicks);
    return session;
}

void BM_Snapshot(benchmark::State& state)
{
    auto session = warmSession();
    for (auto _ : state) {
        Snapshot snapshot = session->snapshot();
        benchmark::DoNotOptimize(snapshot.bytes().data());
    }
    state.counters["bytes"] = static_cast<double>(session->snapshot().bytes().size());
}
BENCHMARK(BM_Snapshot);

void BM_RestoreSameSession(benchmark::State& state)
{
    auto session = warmSession();
    const Snapshot snapshot = session->snapshot();
    for (auto _ : state) {
        session->restore(snapshot);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RestoreSameSession);

void BM_RestoreAnotherInstance(benchmark::State& state)
{
    auto source = warmSession();
    const Snapshot snapshot = source->snapshot();
    Session target(LoadedModel::open(libraryPath));
    for (auto _ : state) {
        target.restore(snapshot);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RestoreAnotherInstance);

void BM_SnapshotFromBytes(benchmark::State& state)
{
    const std::vector<unsigned char> bytes = warmSession()->snapshot().bytes();
    for (auto _ : state) {
        Snapshot read = Snapshot::fromBytes(bytes);
        benchmark::DoNotOptimize(read.bytes().data());
    }
}
BENCHMARK(BM_SnapshotFromBytes);

// One sweep case: a fresh instance, then the warm-up ticked (cold) or restored (warm), then
// the case's own ticks with its gain.
void BM_SweepCase(benchmark::State& state)
{
    const bool warm = state.range(0) == 1;
    const Snapshot start = warmSession()->snapshot();
    float gain = 1.0f;
    for (auto _ : state) {
        std::unique_ptr<Session> session;
        if (warm) {
            session = std::make_unique<Session>(LoadedModel::open(libraryPath));
            const double period = session->schedule().clock.period();
            session->drive(session->inputIndex("Singal"), parseStimulusSpec("ramp(1,0.5)", "Singal", period));
            session->drive(session->inputIndex("Command1"), parseStimulusSpec("step(5,0,1)", "Command1", period));
            session->drive(session->inputIndex("Feedback"), parseStimulusSpec("sine(0.5,0.2)", "Feedback", period));
            session->restore(start);
        } else {
            session = warmSession();
        }
        session->set("Gain", gain);
        gain += 0.25f;
        session->advance(kCaseTicks);
        benchmark::DoNotOptimize(session->get("regulator"));
    }
    state.SetLabel(warm ? "warm: the warm-up's snapshot restored" : "cold: the 60 s warm-up ticked");
}
BENCHMARK(BM_SweepCase)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--library=", 10) == 0) {
            libraryPath = argv[i] + 10;
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
