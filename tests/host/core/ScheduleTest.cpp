/*
 * Checks how a table of row periods becomes a base tick with a step multiple per row, and how
 * times in seconds become tick numbers on that base. The tests build model tables with rows(),
 * turn them into a schedule with makeSchedule, then pass times to tickAtOrAfter and ticksBefore.
 * Unschedulable tables are expected to raise RunError, bad times InputError, and the message texts
 * are checked too.
 */
#include "Errors.h"
#include "Schedule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace modelhost {
namespace {

void step() {}

std::vector<ModelRow> rows(std::initializer_list<float> periods)
{
    // Ids count from 1 and go into the names, so the second period belongs to "m2", the name one
    // of the rejection cases looks for.
    std::vector<ModelRow> models;
    int id = 1;
    for (float period : periods) {
        std::string name = "m";
        name += std::to_string(id);
        models.push_back({id, period, step, name});
        ++id;
    }
    return models;
}

TEST(Schedule, BaseIsTheShortestPeriodAndOthersStepEveryMultiple)
{
    // 0.03f / 0.01f is not exactly 3 in binary32, and the shortest row need not come first.
    Schedule schedule = makeSchedule(rows({0.03f, 0.01f, 0.02f, 0.01f, 1.0f}));
    EXPECT_EQ(schedule.basePeriod, 0.01f);
    EXPECT_EQ(schedule.stepEvery, (std::vector<std::int64_t>{3, 1, 2, 1, 100}));
}

TEST(Schedule, RejectsWhatCannotBeScheduled)
{
    struct Case {
        std::vector<ModelRow> models;
        const char* words;
    };
    // 0.015 over 0.01 is 1.5. 0.0100001 over 0.01 is 1.00001, so a deviation of one part in
    // 100,000 must already be refused. 100 over 1e-6 is a whole 1e8, but above 2^24 = 16777216.
    const Case cases[] = {
        {{}, "no rows"},
        {rows({0.01f, 0.015f}), "\"m2\": period 0.015 s is not an integer multiple of the base period 0.01 s"},
        {rows({0.01f, 0.0100001f}), "not an integer multiple"},
        {rows({1e-6f, 100.0f}), "more than 2^24 base ticks"},
    };
    for (const Case& c : cases) {
        try {
            makeSchedule(c.models);
            ADD_FAILURE() << "accepted: " << c.words;
        } catch (const RunError& error) {
            EXPECT_NE(std::string(error.what()).find(c.words), std::string::npos) << error.what();
        }
    }
}

TEST(Schedule, TimesFallOnTheTickGridWithinAMillionthOfAPeriod)
{
    // On a 0.01 s base, 0.505 s is tick 50.5 and goes up to 51. An excess of 1e-9 s is a
    // ten-millionth of a period and stays on tick 1; 1e-7 s is a hundred-thousandth and moves on
    // to tick 2.
    Schedule schedule = makeSchedule(rows({0.01f}));
    const struct {
        double seconds;
        std::int64_t tick;
    } cases[] = {
        {0.0, 0}, {0.5, 50}, {0.505, 51}, {1.0, 100}, {0.0099999, 1}, {0.01 + 1e-9, 1}, {0.01 + 1e-7, 2}, {123.45, 12345},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tickAtOrAfter(c.seconds, schedule, "--reinit-at"), c.tick) << c.seconds;
    }
    // --stop-time 1 runs ticks 0 .. 99.
    EXPECT_EQ(ticksBefore(1.0, schedule), 100);
    EXPECT_EQ(ticksBefore(0.0, schedule), 0);
}

TEST(Schedule, BadTimesAreInputErrorsNamingTheOption)
{
    Schedule schedule = makeSchedule(rows({0.01f}));
    for (double bad : {-0.01, std::numeric_limits<double>::infinity(), std::nan(""), 1e300}) {
        try {
            tickAtOrAfter(bad, schedule, "--reinit-at");
            ADD_FAILURE() << bad;
        } catch (const InputError& error) {
            EXPECT_NE(std::string(error.what()).find("--reinit-at"), std::string::npos);
        }
    }
}

TEST(Schedule, TimesBeyondTheLastTickGiveTheLimitReadably)
{
    Schedule schedule = makeSchedule(rows({0.01f}));
    const struct {
        double seconds;
        const char* message;
    } cases[] = {
        {1e300, "--stop-time 1e300: at most 4.61e16 s on this 0.01 s base (2^62 ticks, about 4.61e18)"},
        {std::numeric_limits<double>::infinity(), "--stop-time inf: at most 4.61e16 s"},
        {4.62e16, "--stop-time 4.62e16: at most 4.61e16 s"},
    };
    for (const auto& c : cases) {
        try {
            ticksBefore(c.seconds, schedule);
            ADD_FAILURE() << c.seconds;
        } catch (const InputError& error) {
            // rfind from position 0 matches only at the start, so the shorter expected texts may
            // leave off the end of the message.
            EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << error.what();
        }
    }
    // Just inside the limit.
    EXPECT_NEAR(static_cast<double>(ticksBefore(4.6e16, schedule)), 4.6e18, 1e4);
}

} // namespace
} // namespace modelhost
