// The real-time pacer on a clock the tests drive: the margin it learns from late wake-ups,
// when crowded processors make it sleep all the way and ask for short slices, what each
// overrun policy does with a slow tick, the achieved factor; then a short real run
// of the built library whose slow tick is made by an observer that sleeps, checked by counts.
// Also the CPU list reader, the option checks and the report's text and JSON.
#include "Errors.h"
#include "Pacing.h"
#include "Realtime.h"
#include "Session.h"

#include "BuiltLibraryPath.h"
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <limits.h>
#include <unistd.h>
#endif

namespace modelhost {
namespace {

constexpr std::int64_t kMs = 1000000;
constexpr std::int64_t kUs = 1000;

// Time moves only when the pacer sleeps (to the wake it asked for, plus the oversleep the
// test gives), when it spins (100 ns a turn) or when the test says a tick took long. The
// processors are as crowded as `processors` says; each wait for one adds `readyWaitPerTick`
// to the thread's time waited.
class FakeClock final : public PacerClock {
public:
    std::int64_t t = 1000 * kMs;
    std::int64_t oversleep = 0;
    int sleeps = 0;
    std::atomic<bool>* stopDuringSleep = nullptr;
    std::int64_t preemptGap = 0; // every 100th spin turn loses the processor this long
    int turns = 0;
    ProcessorLoad processors; // nothing known unless a test says
    std::int64_t readyWaitPerTick = 0;
    std::vector<std::int64_t> slices; // the slices asked for, in turn

    ProcessorLoad load() override
    {
        if (processors.readyWaitNs >= 0) {
            processors.readyWaitNs += readyWaitPerTick;
        }
        return processors;
    }
    void requestSlice(std::int64_t nanoseconds) override { slices.push_back(nanoseconds); }

    std::int64_t now() override { return t; }
    void sleep(std::int64_t wake, const std::atomic<bool>&) override
    {
        ++sleeps;
        t = std::max(t, wake) + oversleep;
        if (stopDuringSleep != nullptr) {
            stopDuringSleep->store(true);
        }
    }
    void relax() override
    {
        t += 100;
        if (preemptGap > 0 && ++turns % 100 == 0) {
            t += preemptGap;
        }
    }
};

struct PacedRun {
    std::vector<bool> went;           // what waitFor returned, per tick asked
    std::vector<std::int64_t> starts; // clock at each tick that went, from the first tick
};

// Asks for ticks 0 .. count-1 in turn; tick `slowTick` takes `slowFor` once it has started.
PacedRun pace(RealtimePacer& pacer, FakeClock& clock, int count, int slowTick = -1, std::int64_t slowFor = 0,
              int firstTick = 0)
{
    std::atomic<bool> stop{false};
    PacedRun run;
    const std::int64_t t0 = clock.t;
    for (int tick = firstTick; tick < firstTick + count; ++tick) {
        const bool went = pacer.waitFor(tick, stop);
        run.went.push_back(went);
        if (!went) {
            break;
        }
        run.starts.push_back(clock.t - t0);
        clock.t += 5 * kUs; // the tick's own work
        if (tick == slowTick) {
            clock.t += slowFor;
        }
    }
    return run;
}

TEST(RealtimePacer, WakesBeforeTheDeadlineAndSpinsToIt)
{
    FakeClock clock;
    clock.oversleep = 200 * kUs; // under the first margin
    RealtimePacer pacer(10 * kMs, 1.0, OverrunPolicy::Continue, clock);
    PacedRun run = pace(pacer, clock, 50);
    const RealtimeReport report = pacer.report();
    EXPECT_EQ(report.ticks, 50);
    EXPECT_EQ(report.overruns, 0);
    EXPECT_LE(report.latenessMaxNs, 100); // one spin turn
    EXPECT_EQ(clock.sleeps, 49);          // every tick but the first, due at once
    for (std::size_t k = 0; k < run.starts.size(); ++k) {
        EXPECT_NEAR(static_cast<double>(run.starts[k]), static_cast<double>(k) * 10 * kMs, 100.0) << "tick " << k;
    }
}

TEST(RealtimePacer, LearnsTheMarginFromRecentWakeUpsWithinItsBounds)
{
    struct Case {
        double intervalNs;
        std::int64_t oversleep;
        std::int64_t margin; // after 100 ticks
    };
    const Case cases[] = {
        {10.0 * kMs, 300 * kUs, 375 * kUs},                  // the worst recent wake-up and a quarter
        {10.0 * kMs, 0, RealtimePacer::kMinMarginNs},        // never below the floor
        {10.0 * kMs, 20 * kMs, RealtimePacer::kMaxMarginNs}, // nor above the ceiling
        {1.0 * kMs, 2 * kMs, 750 * kUs},                     // nor above three quarters of a short interval
    };
    for (const Case& c : cases) {
        FakeClock clock;
        clock.oversleep = c.oversleep;
        RealtimePacer pacer(c.intervalNs, 1.0, OverrunPolicy::Continue, clock);
        pace(pacer, clock, 100);
        EXPECT_EQ(pacer.currentMarginNs(), c.margin) << c.intervalNs << " " << c.oversleep;
        EXPECT_EQ(pacer.report().wakeMarginNs, static_cast<double>(c.margin));
    }
}

TEST(RealtimePacer, OneLateWakeUpRaisesTheMarginUntilItLeavesTheWindow)
{
    FakeClock clock;
    clock.oversleep = 800 * kUs; // later than the first margin: the first paced tick is late
    RealtimePacer pacer(10 * kMs, 1.0, OverrunPolicy::Continue, clock);
    pace(pacer, clock, 2);
    EXPECT_EQ(pacer.currentMarginNs(), 1000 * kUs);
    const double firstLate = pacer.report().latenessMaxNs;
    EXPECT_NEAR(firstLate, 300.0 * kUs, 200.0);

    // From then on the wake-ups come early enough; the margin shrinks once the late one is
    // out of the window of recent wake-ups.
    clock.oversleep = 100 * kUs;
    std::atomic<bool> stop{false};
    for (int tick = 2; tick < 2 + static_cast<int>(RealtimePacer::kWakeWindow) - 1; ++tick) {
        ASSERT_TRUE(pacer.waitFor(tick, stop));
    }
    EXPECT_EQ(pacer.currentMarginNs(), 1000 * kUs);
    ASSERT_TRUE(pacer.waitFor(1 + static_cast<int>(RealtimePacer::kWakeWindow), stop));
    EXPECT_EQ(pacer.currentMarginNs(), 125 * kUs);
    EXPECT_EQ(pacer.report().latenessMaxNs, firstLate);
    EXPECT_EQ(pacer.report().overruns, 0);
}

TEST(RealtimePacer, PreemptedSpinsShortenTheSpinAndCleanOnesLengthenItAgain)
{
    FakeClock clock;
    clock.oversleep = 1 * kMs;    // learned margin: 1.25 ms
    clock.preemptGap = 200 * kUs; // a busy machine takes the processor from a spinner
    RealtimePacer pacer(10 * kMs, 1.0, OverrunPolicy::Continue, clock);
    pace(pacer, clock, 3); // tick 1 learns the margin; tick 2's spin is preempted
    // Then it sleeps to the deadline itself for the hold-off, without spinning.
    const int holdOff = static_cast<int>(RealtimePacer::kHoldOffTicks);
    clock.preemptGap = 0;
    for (int tick = 3; tick < 3 + holdOff - 1; ++tick) {
        pace(pacer, clock, 1, -1, 0, tick);
        ASSERT_EQ(pacer.currentMarginNs(), 0) << tick;
    }
    // Then the spin grows back to the learned margin.
    pace(pacer, clock, 1, -1, 0, 2 + holdOff);
    EXPECT_EQ(pacer.currentMarginNs(), RealtimePacer::kMinMarginNs);
    const std::int64_t overrunsBefore = pacer.report().overruns;
    pace(pacer, clock, 100, -1, 0, 3 + holdOff);
    EXPECT_EQ(pacer.currentMarginNs(), 1250 * kUs);
    EXPECT_EQ(pacer.report().overruns, overrunsBefore);
}

// A machine of 4 processors at normal priority: `ready` threads ready to run, this one among
// them; the thread waited `waited` for a processor at each tick.
ProcessorLoad machine(int ready, bool realtime = false, std::int64_t waited = 0)
{
    ProcessorLoad load;
    load.readyWaitNs = waited >= 0 ? 0 : -1;
    load.readyThreads = ready;
    load.processors = ready < 0 ? -1 : 4;
    load.realtime = realtime;
    return load;
}

TEST(RealtimePacer, SleepsToTheDeadlineItselfWhileTheProcessorsAreCrowded)
{
    struct Case {
        const char* what;
        ProcessorLoad load;
        std::int64_t waitedPerTick;
        bool spins;
    };
    const Case cases[] = {
        {"a processor to spare", machine(4), 0, true},
        {"more ready than processors", machine(5), 0, false},
        {"a real-time thread among more ready than processors", machine(30, true), 0, true},
        {"waited for a processor at every tick", machine(2), 60 * kUs, false},
        {"waited for a processor, but little", machine(2), 40 * kUs, true},
        {"a real-time thread that waited for a processor", machine(2, true), 60 * kUs, true},
        {"nothing known", machine(-1, false, -1), 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeClock clock;
        clock.oversleep = 100 * kUs;
        clock.processors = c.load;
        clock.readyWaitPerTick = c.waitedPerTick;
        RealtimePacer pacer(10 * kMs, 1.0, OverrunPolicy::Continue, clock);
        pace(pacer, clock, 30);
        const RealtimeReport report = pacer.report();
        if (c.spins) {
            EXPECT_EQ(pacer.currentMarginNs(), 125 * kUs);
            EXPECT_LE(report.latenessMaxNs, 100.0); // woke before the deadline, spun to it
            EXPECT_TRUE(clock.slices.empty());
        } else {
            // Woken at the deadline itself, late by the oversleep; a short slice asked for
            // from the first tick: twice the 5 us work is under the least slice.
            EXPECT_EQ(pacer.currentMarginNs(), 0);
            EXPECT_EQ(report.latenessMedianNs, 100.0 * kUs);
            EXPECT_EQ(clock.slices, std::vector<std::int64_t>{RealtimePacer::kMinSliceNs});
        }
        EXPECT_EQ(report.overruns, 0);
    }
}

TEST(RealtimePacer, SpinsAgainOnceTheProcessorsHaveBeenQuietForAWhile)
{
    FakeClock clock;
    clock.oversleep = 100 * kUs;
    clock.processors = machine(8);
    RealtimePacer pacer(10 * kMs, 1.0, OverrunPolicy::Continue, clock);
    pace(pacer, clock, 20);
    EXPECT_EQ(pacer.currentMarginNs(), 0);
    // Quiet from tick 20: still all the way for the quiet ticks, the slice the thread's own
    // again at once.
    clock.processors = machine(1);
    const int quiet = static_cast<int>(RealtimePacer::kQuietTicks);
    for (int tick = 20; tick < 20 + quiet - 1; ++tick) {
        pace(pacer, clock, 1, -1, 0, tick);
        ASSERT_EQ(pacer.currentMarginNs(), 0) << tick;
    }
    EXPECT_EQ(clock.slices, (std::vector<std::int64_t>{RealtimePacer::kMinSliceNs, 0}));
    // Crowded once more in between: the quiet ticks count from the start again.
    clock.processors = machine(8);
    pace(pacer, clock, 1, -1, 0, 19 + quiet);
    clock.processors = machine(1);
    for (int tick = 20 + quiet; tick < 20 + 2 * quiet - 1; ++tick) {
        pace(pacer, clock, 1, -1, 0, tick);
        ASSERT_EQ(pacer.currentMarginNs(), 0) << tick;
    }
    pace(pacer, clock, 1, -1, 0, 19 + 2 * quiet);
    EXPECT_EQ(pacer.currentMarginNs(), RealtimePacer::kMinMarginNs);
    pace(pacer, clock, 40, -1, 0, 20 + 2 * quiet);
    EXPECT_EQ(pacer.currentMarginNs(), 125 * kUs);
    EXPECT_EQ(clock.slices, (std::vector<std::int64_t>{RealtimePacer::kMinSliceNs, 0, RealtimePacer::kMinSliceNs, 0}));
}

TEST(RealtimePacer, TheSliceAskedForFollowsTheTicksWorkAndIsGivenBackAtTheEnd)
{
    struct Case {
        std::int64_t work;
        std::vector<std::int64_t> slices; // asked for during the run and at its end
    };
    const Case cases[] = {
        {5 * kUs, {RealtimePacer::kMinSliceNs, 0}},
        {300 * kUs, {RealtimePacer::kMinSliceNs, 600 * kUs, 0}},
        // Longer than half the longest slice: the system's own from the first measured tick.
        {800 * kUs, {RealtimePacer::kMinSliceNs, 0}},
    };
    for (const Case& c : cases) {
        FakeClock clock;
        clock.processors = machine(8);
        {
            RealtimePacer pacer(10 * kMs, 1.0, OverrunPolicy::Continue, clock);
            std::atomic<bool> stop{false};
            for (int tick = 0; tick < 20; ++tick) {
                ASSERT_TRUE(pacer.waitFor(tick, stop));
                clock.t += c.work;
            }
        }
        EXPECT_EQ(clock.slices, c.slices) << c.work;
    }
}

TEST(RealtimePacer, ARealtimeSpinKeepsSpinningWhenItIsInterrupted)
{
    FakeClock clock;
    clock.oversleep = 100 * kUs;
    clock.preemptGap = 200 * kUs;
    clock.processors = machine(2, true);
    RealtimePacer pacer(10 * kMs, 1.0, OverrunPolicy::Continue, clock);
    pace(pacer, clock, 30);
    EXPECT_EQ(pacer.currentMarginNs(), 125 * kUs);
    // The same at normal priority: held off.
    clock.processors = machine(2);
    pace(pacer, clock, 2, -1, 0, 30);
    EXPECT_EQ(pacer.currentMarginNs(), 0);
}

TEST(RealtimePacer, OverrunPolicies)
{
    // 10 ms ticks; tick 1 takes 35 ms more, so tick 2 could start 25 ms late (two more
    // deadlines, at 30 and 40 ms, have passed by then), tick 3 15 ms late, tick 4 5 ms.
    struct Case {
        OverrunPolicy policy;
        std::vector<bool> went;
        std::vector<std::int64_t> startsMs; // rounded to whole milliseconds
        std::int64_t overruns;
        std::int64_t skipped;
        std::optional<std::int64_t> stoppedAt;
    };
    const Case cases[] = {
        {OverrunPolicy::Continue, {true, true, true, true, true, true}, {0, 10, 45, 45, 45, 50}, 2, 0, std::nullopt},
        // The schedule moves on by the two passed deadlines: tick 3 waits for 50 ms.
        {OverrunPolicy::Skip, {true, true, true, true, true, true}, {0, 10, 45, 50, 60, 70}, 1, 2, std::nullopt},
        {OverrunPolicy::Stop, {true, true, false}, {0, 10}, 1, 0, std::int64_t{2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(overrunPolicyName(c.policy));
        FakeClock clock;
        RealtimePacer pacer(10 * kMs, 1.0, c.policy, clock);
        PacedRun run = pace(pacer, clock, 6, 1, 35 * kMs);
        EXPECT_EQ(run.went, c.went);
        std::vector<std::int64_t> startsMs;
        for (std::int64_t start : run.starts) {
            startsMs.push_back((start + kMs / 2) / kMs);
        }
        EXPECT_EQ(startsMs, c.startsMs);
        const RealtimeReport report = pacer.report();
        EXPECT_EQ(report.ticks, static_cast<std::int64_t>(run.starts.size()));
        EXPECT_EQ(report.overruns, c.overruns);
        EXPECT_EQ(report.skippedDeadlines, c.skipped);
        EXPECT_EQ(report.stoppedAtTick, c.stoppedAt);
        EXPECT_EQ(pacer.stoppedForOverrun(), c.stoppedAt.has_value());
        EXPECT_EQ(report.onOverrun, c.policy);
        if (c.stoppedAt) {
            EXPECT_NEAR(report.stoppedLatenessNs, 25.0 * kMs, 10.0 * kUs);
        }
    }
}

TEST(RealtimePacer, AStopRequestIsNoOverrun)
{
    for (bool duringSleep : {false, true}) {
        FakeClock clock;
        RealtimePacer pacer(10 * kMs, 1.0, OverrunPolicy::Stop, clock);
        std::atomic<bool> stop{false};
        ASSERT_TRUE(pacer.waitFor(0, stop));
        if (duringSleep) {
            clock.stopDuringSleep = &stop;
        } else {
            stop.store(true);
        }
        EXPECT_FALSE(pacer.waitFor(1, stop));
        EXPECT_FALSE(pacer.stoppedForOverrun());
        EXPECT_EQ(pacer.report().ticks, 1);
        EXPECT_EQ(pacer.report().overruns, 0);
    }
}

TEST(RealtimePacer, AchievedFactorNeedsTwoTicks)
{
    for (int ticks : {0, 1, 2, 11}) {
        FakeClock clock;
        RealtimePacer pacer(10 * kMs, 4.0, OverrunPolicy::Continue, clock);
        pace(pacer, clock, ticks);
        const std::optional<double> achieved = pacer.report().achievedFactor;
        if (ticks < 2) {
            EXPECT_FALSE(achieved.has_value()) << ticks;
        } else {
            ASSERT_TRUE(achieved.has_value()) << ticks;
            EXPECT_NEAR(*achieved, 4.0, 1e-3) << ticks;
        }
    }
}

TEST(RealtimePacer, ShortIntervalsSpinWithoutSleeping)
{
    FakeClock clock;
    clock.oversleep = 50 * kUs;
    RealtimePacer pacer(10 * kMs, 100.0, OverrunPolicy::Continue, clock); // 100 us per tick
    pace(pacer, clock, 20);
    EXPECT_EQ(clock.sleeps, 0);
    EXPECT_EQ(pacer.report().overruns, 0);
    EXPECT_LE(pacer.report().latenessMaxNs, 100);
}

// ---- a real run ------------------------------------------------------------------------------

// Makes tick `slowTick` take `milliseconds` longer than it should.
class SlowTick final : public TickObserver {
public:
    SlowTick(std::int64_t slowTick, int milliseconds) : slowTick_(slowTick), milliseconds_(milliseconds) {}
    void observe(std::int64_t tick) override
    {
        if (tick == slowTick_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds_));
        }
    }

private:
    std::int64_t slowTick_;
    int milliseconds_;
};

TEST(RealtimePacerRun, AnOverrunStopsTheRunAtTheLateTick)
{
    Session session(LoadedModel::open(builtLibraryPath()));
    // 10 ms ticks; tick 3 takes 50 ms more, so tick 4 starts at least 40 ms late, far more
    // than an interval however the system schedules.
    RealtimePacer pacer(session.schedule().clock.decimalPeriod() * 1e9, 1.0, OverrunPolicy::Stop);
    SlowTick slow(3, 50);
    session.setPacer(&pacer);
    session.timeSteps(true);
    const AdvanceResult result = session.advance(20, &slow, RowCadence{{{1, 0}}});
    EXPECT_TRUE(result.stopped);
    EXPECT_EQ(result.ticks, 4);
    EXPECT_EQ(session.tick(), 4);
    EXPECT_TRUE(pacer.stoppedForOverrun());

    const RealtimeReport report = fillRealtimeReport(pacer, session, nullptr);
    EXPECT_EQ(report.stoppedAtTick, std::optional<std::int64_t>(4));
    EXPECT_EQ(report.ticks, 4);
    ASSERT_EQ(report.stepTimes.size(), 2u);
    EXPECT_EQ(report.stepTimes[0].model, "Model");
    EXPECT_EQ(report.stepTimes[1].model, "Model1");
    for (const StepTimeStats& s : report.stepTimes) {
        EXPECT_EQ(s.steps, 4);
        EXPECT_LE(s.minNs, s.medianNs);
        EXPECT_LE(s.medianNs, s.p99Ns);
        EXPECT_LE(s.p99Ns, s.maxNs);
    }
    EXPECT_NE(overrunStopMessage(report, 4).find("tick 4 "), std::string::npos);
}

TEST(RealtimePacerRun, SkipRunsEveryTickAndCountsThePassedDeadlines)
{
    Session session(LoadedModel::open(builtLibraryPath()));
    // 10 ms ticks; tick 3 takes 50 ms more: at least 4 deadlines pass.
    RealtimePacer pacer(session.schedule().clock.decimalPeriod() * 1e9, 1.0, OverrunPolicy::Skip);
    SlowTick slow(3, 50);
    session.setPacer(&pacer);
    const AdvanceResult result = session.advance(12, &slow, RowCadence{{{1, 0}}});
    EXPECT_FALSE(result.stopped);
    EXPECT_EQ(result.ticks, 12);
    const RealtimeReport report = pacer.report();
    EXPECT_GE(report.overruns, 1);
    EXPECT_GE(report.skippedDeadlines, 4);
    EXPECT_EQ(report.ticks, 12);
    // Without timing the session's steps, the report has no step times.
    EXPECT_TRUE(fillRealtimeReport(pacer, session, nullptr).stepTimes.empty());
}

// ---- options and report ----------------------------------------------------------------------

TEST(CpuList, ReadsNumbersAndRanges)
{
    struct Case {
        const char* text;
        std::vector<int> cpus;
        const char* formatted;
    };
    const Case cases[] = {
        {"2", {2}, "2"},
        {"0,2-3", {0, 2, 3}, "0,2-3"},
        {"3,1,1-2", {1, 2, 3}, "1-3"},
        {"0-0", {0}, "0"},
        {"7", {7}, "7"},
        {"0-7", {0, 1, 2, 3, 4, 5, 6, 7}, "0-7"},
        {"007", {7}, "7"},
        {"5,0-1,3", {0, 1, 3, 5}, "0-1,3,5"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseCpuList(c.text, 8), c.cpus) << c.text;
        EXPECT_EQ(formatCpuList(parseCpuList(c.text, 8)), c.formatted) << c.text;
    }
}

TEST(CpuList, RejectsBadListsNamingThem)
{
    struct Case {
        const char* text;
        const char* says;
    };
    const Case cases[] = {
        {"", "expected CPU numbers"},
        {"a", "unexpected 'a'"},
        {"1,", "missing at the end"},
        {",1", "unexpected ','"},
        {"1-", "missing at the end"},
        {"-1", "unexpected '-'"},
        {"3-1", "runs backwards"},
        {"1 2", "unexpected ' '"},
        {"1--2", "unexpected '-'"},
        {"8", "CPU 8 does not exist: this machine has CPUs 0-7"},
        {"2-99999999999999", "does not exist"},
        {"0x1", "unexpected 'x'"},
    };
    for (const Case& c : cases) {
        try {
            parseCpuList(c.text, 8);
            ADD_FAILURE() << "accepted \"" << c.text << "\"";
        } catch (const InputError& error) {
            const std::string message = error.what();
            EXPECT_EQ(message.rfind(std::string("--cpu ") + c.text, 0), 0u) << message;
            EXPECT_NE(message.find(c.says), std::string::npos) << message;
        }
    }
}

TEST(RealtimeOptions, CheckedBeforeTheRun)
{
    struct Case {
        bool realtime;
        std::optional<int> priority;
        std::string cpus;
        std::optional<OverrunPolicy> onOverrun;
        const char* says; // null: accepted
    };
    const Case cases[] = {
        {true, 1, "0", OverrunPolicy::Stop, nullptr},
        {true, 99, "", std::nullopt, nullptr},
        {false, std::nullopt, "", std::nullopt, nullptr},
        {true, 0, "", std::nullopt, "--priority 0: expected 1 to 99"},
        {true, 100, "", std::nullopt, "--priority 100: expected 1 to 99"},
        {false, 50, "", std::nullopt, "--priority applies to a paced run only"},
        {false, std::nullopt, "1", std::nullopt, "--cpu applies to a paced run only"},
        {false, std::nullopt, "", OverrunPolicy::Skip, "--on-overrun applies to a paced run only"},
        {true, std::nullopt, "0,x", std::nullopt, "--cpu 0,x: unexpected 'x'"},
    };
    for (const Case& c : cases) {
        try {
            const RealtimeSettings settings = checkRealtimeOptions(c.realtime, c.priority, c.cpus, c.onOverrun);
            EXPECT_EQ(c.says, nullptr) << "accepted";
            EXPECT_EQ(settings.priority, c.realtime ? c.priority : std::nullopt);
            EXPECT_EQ(settings.cpus.empty(), c.cpus.empty());
        } catch (const InputError& error) {
            ASSERT_NE(c.says, nullptr) << error.what();
            EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
        }
    }
}

TEST(RealtimeReport, TextAndJson)
{
    RealtimeReport report;
    report.factor = 1;
    report.ticks = 1;
    report.overrunThresholdNs = 10 * kMs;
    report.onOverrun = OverrunPolicy::Skip;
    report.skippedDeadlines = 3;
    report.latenessMedianNs = 1500;
    report.priority = 80;
    report.cpus = "2";
    report.memory = "locked";
    report.stepTimes.push_back({"Model", 1, 100, 200, 300, 400});

    std::string text = formatRealtimeText(report);
    EXPECT_NE(text.find("on overrun: skip, 3 deadlines skipped"), std::string::npos) << text;
    EXPECT_NE(text.find("median 1.5 us"), std::string::npos) << text;
    EXPECT_NE(text.find("achieved factor n/a"), std::string::npos) << text;
    EXPECT_NE(text.find("priority 80, CPUs 2, memory locked"), std::string::npos) << text;
    EXPECT_NE(text.find("\nmodelhost: step times: Model min 0.1 us, median 0.2 us, p99 0.3 us, max 0.4 us (1 steps)\n"),
              std::string::npos)
        << text;

    nlohmann::ordered_json json = realtimeJson(report);
    EXPECT_TRUE(json["achievedFactor"].is_null());
    EXPECT_TRUE(json["stoppedAtTick"].is_null());
    EXPECT_EQ(json["onOverrun"], "skip");
    EXPECT_EQ(json["skippedDeadlines"], 3);
    EXPECT_EQ(json["priority"], 80);
    EXPECT_EQ(json["cpus"], "2");
    EXPECT_EQ(json["stepTimesNs"]["Model"]["p99"], 300.0);

    report.achievedFactor = 0.9993;
    report.priority.reset();
    report.cpus.clear();
    report.stoppedAtTick = 7;
    text = formatRealtimeText(report);
    EXPECT_NE(text.find("achieved factor 0.9993; normal priority, memory locked\n"), std::string::npos) << text;
    json = realtimeJson(report);
    EXPECT_EQ(json["achievedFactor"], 0.9993);
    EXPECT_TRUE(json["priority"].is_null());
    EXPECT_TRUE(json["cpus"].is_null());
    EXPECT_EQ(json["stoppedAtTick"], 7);
}

TEST(RealtimeEnvironment, SetsUpAndPutsBack)
{
    // Whatever this machine permits: either the settings hold during the run, or the
    // constructor says clearly which one could not be had.
    RealtimeSettings settings;
    settings.cpus = {0};
    settings.priority = 10;
    try {
        RealtimeEnvironment environment(settings);
        EXPECT_EQ(environment.priority(), std::optional<int>(10));
        EXPECT_EQ(environment.cpus(), "0");
        EXPECT_FALSE(environment.memory().empty());
    } catch (const RunError& error) {
        const std::string message = error.what();
        EXPECT_TRUE(message.rfind("--priority 10: ", 0) == 0 || message.rfind("--cpu 0: ", 0) == 0) << message;
    }
    // Afterwards a plain thread again: a second set-up of nothing but memory works.
    RealtimeEnvironment plain(RealtimeSettings{});
    EXPECT_EQ(plain.priority(), std::nullopt);
    EXPECT_EQ(plain.cpus(), "");
}

#if !defined(_WIN32)
// The slice this thread has, from the system's own report ("se.slice : 2800000"); none where
// it does not tell.
std::optional<long long> threadSlice()
{
    std::ifstream sched("/proc/thread-self/sched");
    std::string line;
    while (std::getline(sched, line)) {
        if (line.rfind("se.slice", 0) == 0) {
            return std::stoll(line.substr(line.find(':') + 1));
        }
    }
    return std::nullopt;
}
#endif

TEST(ProcessorLoad, WhatTheSystemTells)
{
    const ProcessorLoad load = processorLoad();
    EXPECT_FALSE(load.realtime);
#if defined(_WIN32)
    EXPECT_EQ(load.readyWaitNs, -1);
    EXPECT_EQ(load.readyThreads, -1);
    EXPECT_EQ(load.processors, -1);
#else
    EXPECT_GE(load.readyWaitNs, 0);
    // Both or neither (this thread may be kept to fewer processors than the machine has).
    EXPECT_EQ(load.readyThreads < 0, load.processors < 0);
    if (load.processors > 0) {
        EXPECT_GE(load.readyThreads, 1); // this thread, reading it
        EXPECT_LE(load.processors, cpuCount());
    }
    // A slice asked for and the thread's own again afterwards, where the system takes it.
    const std::optional<long long> before = threadSlice();
    requestProcessorSlice(300000);
    const std::optional<long long> during = threadSlice();
    restoreProcessorSlice();
    EXPECT_EQ(threadSlice(), before);
    if (during != before) {
        EXPECT_EQ(during, std::optional<long long>(300000));
    }
#endif
}

} // namespace
} // namespace modelhost
