/*
 * Turns the typed options and the library's layout into a checked RunPlan, or throws an InputError
 * worded with the caller's own option names. makeRunPlan drives the work in a fixed order: the
 * option checks come first because the length calculation relies on them, and the length comes
 * before the re-inits because they are tested against it. Times in seconds become absolute ticks
 * through the layout's schedule, while the plan's length counts from its first tick.
 */
#include "RunPlan.h"

#include "Errors.h"
#include "Inputs.h"
#include "Number.h"
#include "Schedule.h"

#include <algorithm>
#include <cstdio>

namespace modelhost {

namespace {

// The run's length in ticks from its first tick.
std::int64_t runLength(const RunOptions& options, const Schedule& schedule)
{
    // When ticks is absent, stopTime is certain to be set, because checkRunOptions has already
    // insisted on exactly one of them; the dereference below depends on that.
    if (options.ticks) {
        return *options.ticks;
    }
    const OptionNames& names = options.names;
    const std::int64_t end = tickAtOrAfter(*options.stopTime, schedule, (names.prefix + names.stopTime).c_str());
    // The stop time counts from tick 0, not from the run's start: a stop at tick 100 with first
    // tick 40 gives 60 ticks. A stop exactly at the first tick is accepted and gives a run of 0
    // ticks.
    if (end < options.firstTick) {
        char text[64];
        std::snprintf(text, sizeof text, "%g", *options.stopTime);
        throw InputError(names.prefix + names.stopTime + " " + text + " is before the model's current time (tick " +
                         std::to_string(options.firstTick) + ")");
    }
    return end - options.firstTick;
}

// Needs plan.firstTick and plan.ticks already filled in.
std::vector<std::int64_t> reinitTicks(const RunOptions& options, const Schedule& schedule, const RunPlan& plan)
{
    const OptionNames& names = options.names;
    std::vector<std::int64_t> ticks;
    for (double seconds : options.reinitAt) {
        const std::int64_t tick = tickAtOrAfter(seconds, schedule, (names.prefix + names.reinitAt).c_str());
        char text[64];
        std::snprintf(text, sizeof text, "%g", seconds);
        // The end is exclusive: with first tick 100 and 50 ticks, re-inits at 100 to 149 pass and
        // 150 is refused. A run of 0 ticks therefore accepts none.
        if (tick >= plan.firstTick + plan.ticks) {
            throw InputError(names.prefix + names.reinitAt + " " + text + ": the run has ended by then (it runs " +
                             std::to_string(plan.ticks) + " ticks)");
        }
        if (tick < plan.firstTick) {
            throw InputError(names.prefix + names.reinitAt + " " + text + ": before the run's first tick (tick " +
                             std::to_string(plan.firstTick) + ")");
        }
        ticks.push_back(tick);
    }
    // Different times can land on the same tick. std::unique drops only adjacent repeats, so the
    // sort has to come first; the run loop expects the list sorted and without duplicates.
    std::sort(ticks.begin(), ticks.end());
    ticks.erase(std::unique(ticks.begin(), ticks.end()), ticks.end());
    return ticks;
}

std::vector<std::size_t> recordedColumns(const RunOptions& options, const InstanceLayout& layout)
{
    std::vector<std::size_t> columns;
    // Returns before the patterns are resolved, so with noRecord a pattern that matches nothing
    // raises no error.
    if (options.noRecord) {
        return columns;
    }
    const OptionNames& names = options.names;
    for (std::size_t port : selectColumns(options.records, layout, names.prefix + names.record)) {
        if (layout.ports[port].name == "time") {
            throw InputError(names.prefix + names.record + ": the port named \"time\" would clash with the time column");
        }
        columns.push_back(port);
    }
    return columns;
}

} // namespace

void checkRunOptions(const RunOptions& options)
{
    const OptionNames& names = options.names;
    // Equal means both given or neither given; the message then tells the two cases apart by
    // looking at ticks.
    if (options.ticks.has_value() == options.stopTime.has_value()) {
        throw InputError(names.prefix +
                         (options.ticks ? "give either " + names.ticks + " or " + names.stopTime + ", not both"
                                        : "give the run's length: " + names.ticksForm + " or " + names.stopTimeForm));
    }
    if (options.ticks && *options.ticks < 0) {
        throw InputError(names.prefix + names.ticks + ": expected a count of 0 or more");
    }
    if (options.ticks && *options.ticks > kMaxTicks) {
        throw InputError(names.prefix + names.ticks + " " + std::to_string(*options.ticks) + ": " + kTickLimitText);
    }
    if (options.decimate < 1) {
        throw InputError(names.prefix + names.decimate + ": expected a count of 1 or more");
    }
}

RunPlan makeRunPlan(const RunOptions& options, const InstanceLayout& layout)
{
    checkRunOptions(options);
    const Schedule schedule = layout.schedule();
    RunPlan plan;
    plan.firstTick = options.firstTick;
    plan.ticks = runLength(options, schedule);
    plan.decimate = options.decimate;
    plan.reinitTicks = reinitTicks(options, schedule, plan);
    plan.columns = recordedColumns(options, layout);
    if (options.plot) {
        // Rounds up so the row limit holds: 20000 ticks give 1, 20001 give 2, and 50000 give 69999
        // / 20000 = 3, about 16667 rows. The minimum of 1 matters for a run of 0 ticks, where the
        // division yields 0, which would mean no plot.
        plan.plotEvery = std::max<std::int64_t>(1, (plan.ticks + kMaxPlotPoints - 1) / kMaxPlotPoints);
    }
    return plan;
}

} // namespace modelhost
