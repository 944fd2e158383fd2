// How modelhost takes repeated stop requests, times a worker's step around job-control stops,
// and counts the ticks of a worker that ended without its result.
#include "StopRequests.h"
#include "WorkerWatch.h"

#include <gtest/gtest.h>

#include <vector>

namespace modelhost {
namespace {

// Every time here is a plain number handed to the code under test, so the tests themselves never
// wait or stop a process. Cases are written in milliseconds and scaled by kMs to nanoseconds.
// StopRequests, StepWatch and PausableTimer carry state from call to call, so each case gets a
// fresh object and feeds it in time order. ticksCompleted is a plain function of its three
// arguments.
constexpr std::int64_t kMs = 1000000;

TEST(StopRequests, RequestsWithinTheGracePeriodAreOneStop)
{
    using V = StopRequests::Verdict;
    struct Case {
        const char* what;
        std::vector<std::int64_t> at; // arrival times, ms
        std::vector<V> verdicts;
    };
    // The grace period is 2000 ms with its end excluded: 1999 is still Same, 2000 is AtOnce. In
    // the 0, 1500, 2100 case the last request is only 600 ms after its predecessor but 2100 ms
    // after the first, hence AtOnce.
    const Case cases[] = {
        {"one request", {0}, {V::First}},
        {"timeout(1): the process, then its group, microseconds apart", {0, 0}, {V::First, V::Same}},
        {"a burst within the grace period", {0, 500, 1999}, {V::First, V::Same, V::Same}},
        {"after the grace period: at once", {0, 2000}, {V::First, V::AtOnce}},
        {"the grace period counts from the first, not the last", {0, 1500, 2100}, {V::First, V::Same, V::AtOnce}},
        {"a clock far from zero", {5000000, 5000001, 5003000}, {V::First, V::Same, V::AtOnce}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StopRequests requests;
        EXPECT_FALSE(requests.any());
        for (std::size_t i = 0; i < c.at.size(); ++i) {
            // Several cases begin at time 0, so a stored arrival time of 0 must not be taken for
            // "no request yet".
            EXPECT_EQ(requests.arrive(c.at[i] * kMs), c.verdicts[i]) << "request " << i;
        }
        EXPECT_TRUE(requests.any());
    }
}

TEST(StepWatch, TimeSpentStoppedIsNotTheStepsTime)
{
    // Looks at (time ms, row, tick, paused): the last look's time in the step, ms.
    struct Look {
        std::int64_t at;
        std::int32_t row;
        std::int64_t tick;
        // True leaves out the whole gap since the previous look, not just part of it.
        bool paused;
    };
    struct Case {
        const char* what;
        std::vector<Look> looks;
        std::int64_t inStep;
    };
    // Row and tick together identify a step, timed from the look that first sees it. For the 3 s
    // stop: 200 ms counted, 3000 left out at the paused look, then 300 more, giving 500.
    const Case cases[] = {
        {"a step that goes on", {{0, 1, 7, false}, {400, 1, 7, false}, {1200, 1, 7, false}}, 1200},
        {"a new step starts the time again", {{0, 1, 7, false}, {900, 0, 8, false}, {1000, 0, 8, false}}, 100},
        {"the same row at another tick is another step", {{0, 1, 7, false}, {900, 1, 8, false}}, 0},
        {"a stop of 3 s between two looks",
         {{0, 1, 7, false}, {200, 1, 7, false}, {3200, 1, 7, true}, {3500, 1, 7, false}},
         500},
        {"two stops",
         {{0, 0, 3, false}, {2000, 0, 3, true}, {2100, 0, 3, false}, {6100, 0, 3, true}, {6200, 0, 3, false}},
         200},
        {"a stop as the step changes", {{0, 0, 3, false}, {5000, 1, 3, true}, {5300, 1, 3, false}}, 300},
        {"the init export is watched the same way",
         {{0, StepTrace::kInit, 0, false}, {4000, StepTrace::kInit, 0, true}},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StepWatch watch;
        // No case expects -1, so a result of 0 must really come from a look.
        std::int64_t inStep = -1;
        for (const Look& look : c.looks) {
            inStep = watch.look(look.at * kMs, look.row, look.tick, look.paused);
        }
        EXPECT_EQ(inStep, c.inStep * kMs);
    }
}

TEST(StepWatch, RestartCountsAgainFromNow)
{
    StepWatch watch;
    watch.look(0, 1, 7, false);
    EXPECT_EQ(watch.look(5000 * kMs, 1, 7, false), 5000 * kMs);
    // Row and tick stay the same, so only the restart can bring the next result down from 5400 ms
    // to 400.
    watch.restart(5000 * kMs); // the worker alone was found stopped
    EXPECT_EQ(watch.look(5400 * kMs, 1, 7, false), 400 * kMs);
}

TEST(PausableTimer, LeavesOutTheGapsOfPausedLooks)
{
    PausableTimer timer;
    timer.start(100 * kMs);
    EXPECT_EQ(timer.look(600 * kMs, false), 500 * kMs);
    // The paused look adds nothing but moves the reference point: the next one adds 5100 - 4600 =
    // 500 ms.
    EXPECT_EQ(timer.look(4600 * kMs, true), 500 * kMs);
    EXPECT_EQ(timer.look(5100 * kMs, false), 1000 * kMs);
}

TEST(TicksCompleted, AgreesWithTheRowsTheFileHolds)
{
    struct Case {
        const char* what;
        std::int32_t row;
        std::int64_t tick;
        // -1 when no row was recorded.
        std::int64_t lastRowTick;
        std::int64_t ticks;
    };
    // Ticks count from 0, so being at tick n means n are complete. Only between steps (row -1),
    // with the last row's tick equal to n, is n itself complete too: 27039401 gives 27039402. With
    // decimation the last row may lag, so 497 at tick 500 still gives 500.
    const Case cases[] = {
        {"in a step of tick 1000: ticks 0 .. 999", 0, 1000, 999, 1000},
        {"in the second model's step", 1, 1000, 999, 1000},
        {"in a re-init before the steps of tick 40", StepTrace::kInit, 40, 39, 40},
        {"in the init export while loading", StepTrace::kInit, 0, -1, 0},
        {"between steps, the row of tick 27039401 recorded", -1, 27039401, 27039401, 27039402},
        {"between steps, tick 500 stepped but not yet recorded", -1, 500, 499, 500},
        {"between steps, decimated: the last row far back", -1, 500, 497, 500},
        {"nothing recorded (--no-record)", -1, 1234, -1, 1234},
        {"before the first tick", -1, 0, -1, 0},
        {"tick 0 stepped and recorded", -1, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ticksCompleted(c.row, c.tick, c.lastRowTick), c.ticks);
    }
}

} // namespace
} // namespace modelhost
