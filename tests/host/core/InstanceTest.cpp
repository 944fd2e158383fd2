// The two kinds of model instance against each other: the same plans through a local and a
// worker instance give the same rows, bit for bit, and the same counts; a crash or a hang in
// the worker becomes a LibraryFault at the tick where it happened, with every row before it.
// And the time of tick k as every front end shows it is the trace's.
#include "Execution.h"
#include "LocalInstance.h"
#include "Recorders.h"
#include "RunPlan.h"
#include "WorkerInstance.h"

#include "BuiltLibraryPath.h"
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace modelhost {
namespace {

std::string fixturePath(const std::string& variant)
{
    return besideTestProgram(std::string(FIXTURES_FROM_BIN) + "/fixture_" + variant + FIXTURE_SUFFIX);
}

void setEnvironment(const char* name, const std::string& value)
{
#if defined(_WIN32)
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

std::unique_ptr<ModelInstance> openInstance(bool worker, const std::string& library, double stepTimeout = 0.0)
{
    if (!worker) {
        return LocalInstance::open(library);
    }
    WorkerOptions options;
    options.program = besideTestProgram(MODELHOST_FILE_NAME);
    options.stepTimeout = stepTimeout;
    return WorkerInstance::open(library, options);
}

struct Row {
    std::int64_t tick;
    std::vector<float> values;
    bool operator==(const Row& other) const
    {
        return tick == other.tick && values.size() == other.values.size() &&
               std::memcmp(values.data(), other.values.data(), values.size() * sizeof(float)) == 0;
    }
};

// Every row it sees; asks for a stop when it sees tick `stopAt`.
class RowLog final : public RowObserver {
public:
    explicit RowLog(RunControl* control = nullptr, std::int64_t stopAt = -1) : control_(control), stopAt_(stopAt) {}
    void observe(std::int64_t tick, std::span<const float> values) override
    {
        rows.push_back({tick, {values.begin(), values.end()}});
        if (tick == stopAt_) {
            control_->requestStop();
        }
    }
    std::vector<Row> rows;

private:
    RunControl* control_;
    std::int64_t stopAt_;
};

struct Case {
    const char* name;
    std::int64_t ticks;
    std::int64_t decimate;
    bool plot;
    std::vector<double> reinitAt;
    std::int64_t stopAt = -1; // a row observer asks for a stop at this tick
    bool stopBefore = false;  // a stop asked for before the run: no tick runs, the next run goes on
    const char* fault = "";   // the worker runs this fixture variant, failing at tick faultTick
    std::int64_t faultTick = 0;
    double stepTimeout = 0.0;
    const char* failure = ""; // words of the worker's failure
};

struct Outcome {
    std::vector<Row> recorded;
    std::vector<Row> plotted;
    ExecutionResult result;
    ExecutionResult again; // stopBefore: the run after the stopped one
};

// The library's inputs driven in every way an instance takes them.
void driveInputs(ModelInstance& instance, bool brenvik)
{
    const InstanceLayout& layout = instance.layout();
    if (!brenvik) {
        std::vector<float> values;
        for (int i = 0; i < 300; ++i) {
            values.push_back(static_cast<float>(i % 17) * 0.25f);
        }
        instance.driveValues(layout.inputIndex("In"), values);
        return;
    }
    instance.bindInputs({{{"Singal", "step(0.05,0,1)", "--set Singal=step(0.05,0,1)"}}, {}, {}});
    instance.drive(layout.inputIndex("Command1"), "square(1,7)", "Command1=square(1,7)");
    instance.driveValues(layout.inputIndex("Feedback"), {0.5f, -0.25f, 0.125f, 2.0f});
    instance.set(layout.inputIndex("Gain"), 2.5f);
}

Outcome runCase(ModelInstance& instance, const Case& c, bool brenvik)
{
    RunOptions options;
    options.ticks = c.ticks;
    options.decimate = c.decimate;
    options.plot = c.plot;
    options.reinitAt = c.reinitAt;
    const RunPlan plan = makeRunPlan(options, instance.layout());
    instance.scheduleReinits(plan.reinitTicks);
    driveInputs(instance, brenvik);

    Execution execution(instance);
    RowLog recorded(&execution, c.stopAt);
    RowLog plotted;
    execution.addObserver(recorded, plan.decimate);
    if (plan.plotEvery > 0) {
        execution.addObserver(plotted, plan.plotEvery);
    }
    Outcome outcome;
    if (c.stopBefore) {
        instance.requestStop();
        outcome.result = execution.run(plan.ticks);
        outcome.again = execution.run(plan.ticks);
    } else {
        outcome.result = execution.run(plan.ticks);
    }
    outcome.recorded = std::move(recorded.rows);
    outcome.plotted = std::move(plotted.rows);
    return outcome;
}

std::vector<Row> before(const std::vector<Row>& rows, std::int64_t tick)
{
    std::vector<Row> kept;
    for (const Row& row : rows) {
        if (row.tick < tick) {
            kept.push_back(row);
        }
    }
    return kept;
}

void expectSameCounts(const RunCounts& local, const RunCounts& worker)
{
    EXPECT_EQ(worker.ticksRun, local.ticksRun);
    EXPECT_EQ(worker.stepsPerRow, local.stepsPerRow);
    EXPECT_EQ(worker.reinits, local.reinits);
    EXPECT_EQ(worker.interrupted, local.interrupted);
}

TEST(InstanceKinds, SamePlansGiveTheSameRowsAndCounts)
{
    const Case cases[] = {
        {"decimated, with the plot's cadence", 50000, 7, true, {}},
        {"re-inits", 3000, 1, true, {0.0, 5.0, 12.34, 29.99}},
        {"a stop asked for during the run", 20000000, 1000, false, {}, 1000},
        {"a stop asked for before the run", 500, 2, true, {1.0}, -1, true},
        {"a crash at tick 150",
         400,
         1,
         true,
         {},
         -1,
         false,
         "crash_at",
         150,
         0.0,
         "the library ended its worker process in the step of model \"Fast\" at tick 150: "},
        {"a hang at tick 40, timed out",
         400,
         4,
         false,
         {},
         -1,
         false,
         "hang_at",
         40,
         0.3,
         "the library did not return within the step time-out of 0.3 s in the step of model \"Fast\" at tick 40"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool fault = c.fault[0] != '\0';
        const std::string library = fault ? fixturePath("probe") : builtLibraryPath();
        std::unique_ptr<ModelInstance> local = openInstance(false, library);
        const Outcome expected = runCase(*local, c, !fault);

        setEnvironment("FIXTURE_FAULT_TICK", std::to_string(c.faultTick));
        std::unique_ptr<ModelInstance> worker = openInstance(true, fault ? fixturePath(c.fault) : library, c.stepTimeout);
        const Outcome got = runCase(*worker, c, !fault);

        if (fault) {
            ASSERT_TRUE(got.result.failure.has_value());
            EXPECT_NE(got.result.failure->find(c.failure), std::string::npos) << *got.result.failure;
            EXPECT_EQ(got.result.counts.ticksRun, c.faultTick);
            EXPECT_EQ(got.result.counts.stepsPerRow, (std::vector<std::int64_t>{(c.faultTick + 1) / 2, c.faultTick}));
            EXPECT_EQ(got.recorded, before(expected.recorded, c.faultTick));
            EXPECT_EQ(got.plotted, before(expected.plotted, c.faultTick));
            EXPECT_THROW(worker->advance(1, nullptr, {}), RunError); // it has ended
            continue;
        }
        EXPECT_FALSE(got.result.failure.has_value());
        EXPECT_FALSE(got.recorded.empty());
        if (c.stopAt >= 0) {
            // The worker runs ahead of the rows it sends: it stops later, never earlier, and
            // what it ran is what the local instance ran.
            EXPECT_EQ(expected.result.counts.ticksRun, c.stopAt + 1);
            EXPECT_TRUE(got.result.counts.interrupted);
            const std::int64_t ran = got.result.counts.ticksRun;
            EXPECT_GE(ran, c.stopAt + 1);
            EXPECT_LT(ran, c.ticks);
            const Outcome full =
                runCase(*openInstance(false, library), {c.name, c.ticks, c.decimate, c.plot, c.reinitAt}, true);
            EXPECT_EQ(got.recorded, before(full.recorded, ran));
            EXPECT_EQ(got.result.counts.stepsPerRow, (std::vector<std::int64_t>{ran, ran}));
            continue;
        }
        EXPECT_EQ(got.recorded, expected.recorded);
        EXPECT_EQ(got.plotted, expected.plotted);
        expectSameCounts(expected.result.counts, got.result.counts);
        expectSameCounts(expected.again.counts, got.again.counts);
        if (c.stopBefore) {
            EXPECT_TRUE(got.result.counts.interrupted);
            EXPECT_EQ(got.result.counts.ticksRun, 0);
            EXPECT_EQ(got.again.counts.ticksRun, c.ticks);
        }
    }
}

TEST(InstanceKinds, AFaultNamesTheModelAndTheTick)
{
    setEnvironment("FIXTURE_FAULT_TICK", "25");
    std::unique_ptr<ModelInstance> worker = openInstance(true, fixturePath("crash_at"));
    RowLog rows;
    try {
        worker->advance(100, &rows, {{{1, 0}}});
        ADD_FAILURE() << "no fault";
    } catch (const LibraryFault& fault) {
        EXPECT_EQ(fault.model, "Fast");
        EXPECT_EQ(fault.tick, 25);
    }
    EXPECT_EQ(worker->tick(), 25);
    ASSERT_EQ(rows.rows.size(), 25u);
    EXPECT_EQ(rows.rows.back().tick, 24);
}

// What an interactive front end does: set an input, one tick, read the ports; both kinds
// read the same values after every tick, and the same inputs as set before it.
TEST(InstanceKinds, StepByStepReadsTheSamePorts)
{
    std::unique_ptr<ModelInstance> local = openInstance(false, builtLibraryPath());
    std::unique_ptr<ModelInstance> worker = openInstance(true, builtLibraryPath());
    const InstanceLayout& layout = local->layout();
    ASSERT_EQ(worker->layout().ports.size(), layout.ports.size());
    const std::size_t gain = layout.inputIndex("Gain");
    const std::size_t singal = layout.inputIndex("Singal");
    std::int64_t wrong = 0;
    for (int k = 0; k < 300; ++k) {
        for (ModelInstance* instance : {local.get(), worker.get()}) {
            instance->set(gain, static_cast<float>(k % 5));
            if (k == 100) {
                instance->drive(singal, "ramp(1,2)", "Singal=ramp(1,2)");
            }
            EXPECT_EQ(instance->get(gain), static_cast<float>(k % 5));
            instance->advance(1, nullptr, {});
        }
        for (std::size_t port = 0; port < layout.ports.size(); ++port) {
            const float a = local->get(port);
            const float b = worker->get(port);
            wrong += std::memcmp(&a, &b, sizeof a) != 0;
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(worker->tick(), 300);
    EXPECT_EQ(worker->stepsPerModel(), local->stepsPerModel());
}

// Session::time (Python's Model.time) is the trace's time column, tick for tick.
TEST(TickTime, SessionTimeIsTheTracesTime)
{
    LocalInstance instance(LoadedModel::open(builtLibraryPath()));
    const float basePeriod = instance.layout().basePeriod;
    MemoryRecorder trace({{"x", 0}}, basePeriod);
    Execution execution(instance);
    execution.addObserver(trace, 1);
    execution.run(10001);
    ASSERT_EQ(trace.time().size(), 10001u);

    Session session(LoadedModel::open(builtLibraryPath()));
    const TickTimeFormatter text(basePeriod);
    std::int64_t wrong = 0;
    for (std::int64_t k = 0; k <= 10000; ++k) {
        char digits[TickTimeFormatter::kCapacity + 1] = {};
        *text.format(k, digits) = '\0';
        wrong += session.time() != trace.time()[static_cast<std::size_t>(k)] ||
                 session.time() != std::strtod(digits, nullptr);
        session.advance(1);
    }
    EXPECT_EQ(wrong, 0);
    Session at35(LoadedModel::open(builtLibraryPath()));
    at35.advance(35);
    EXPECT_EQ(at35.time(), 0.35);
}

} // namespace
} // namespace modelhost
