// The pacing figures of the console: the paced runs of a stretch add up to its figures, and
// the stretches to the session's, whatever their lengths.
#include "StretchFigures.h"

#include <gtest/gtest.h>

namespace modelhost::serve {
namespace {

RealtimeReport run(std::int64_t ticks, double median, double p99, double max, std::int64_t overruns)
{
    RealtimeReport report;
    report.ticks = ticks;
    report.latenessMedianNs = median;
    report.latenessP99Ns = p99;
    report.latenessMaxNs = max;
    report.overruns = overruns;
    StepTimeStats steps;
    steps.medianNs = median / 10;
    steps.p99Ns = p99 / 10;
    steps.maxNs = max / 10;
    report.stepTimes = {steps};
    return report;
}

TEST(StretchFigures, TheRunsOfAStretchAddUpWeightedByTheirTicks)
{
    StretchFigures figures;
    figures.beginStretch();
    EXPECT_EQ(figures.stretch(), nullptr); // nothing measured yet
    figures.add(run(300, 1000, 5000, 9000, 1));
    figures.add(run(0, 1e9, 1e9, 1e9, 0)); // a run that a command ended before its first tick
    figures.add(run(100, 3000, 4000, 20000, 2));
    const StretchReport* stretch = figures.stretch();
    ASSERT_NE(stretch, nullptr);
    EXPECT_EQ(stretch->ticks, 400);
    EXPECT_DOUBLE_EQ(stretch->latenessMedianNs, 1500); // (300 x 1000 + 100 x 3000) / 400
    EXPECT_DOUBLE_EQ(stretch->latenessP99Ns, 5000);
    EXPECT_DOUBLE_EQ(stretch->latenessMaxNs, 20000);
    EXPECT_EQ(stretch->overruns, 3);
    ASSERT_EQ(stretch->steps.size(), 1u);
    EXPECT_DOUBLE_EQ(stretch->steps[0].medianNs, 150);
    EXPECT_DOUBLE_EQ(stretch->steps[0].maxNs, 2000);
}

TEST(StretchFigures, TheSessionKeepsEveryStretchAndANewStretchStartsEmpty)
{
    StretchFigures figures;
    figures.beginStretch();
    figures.add(run(100, 1000, 2000, 50000, 4));
    EXPECT_EQ(figures.sessionOverruns(), 4);
    figures.endStretch();
    // Ended, the last stretch is still shown and counted once.
    ASSERT_NE(figures.stretch(), nullptr);
    EXPECT_EQ(figures.sessionOverruns(), 4);
    EXPECT_DOUBLE_EQ(figures.sessionLatenessMaxNs(), 50000);
    figures.beginStretch();
    EXPECT_EQ(figures.stretch(), nullptr);
    figures.add(run(10, 500, 600, 700, 1));
    EXPECT_EQ(figures.stretch()->ticks, 10);
    EXPECT_EQ(figures.sessionOverruns(), 5);
    EXPECT_DOUBLE_EQ(figures.sessionLatenessMaxNs(), 50000);
}

} // namespace
} // namespace modelhost::serve
