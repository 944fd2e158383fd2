#include "Execution.h"

#include "Platform.h"

#include <algorithm>

namespace modelhost {

void Execution::addObserver(RowObserver& observer, std::int64_t every, std::int64_t first)
{
    if (every < 1) {
        throw InputError("an observer sees every tick or every n-th (n >= 1)");
    }
    slots_.push_back({&observer, every, std::max(first, instance_.tick())});
}

void Execution::removeObserver(RowObserver& observer)
{
    std::erase_if(slots_, [&](const Slot& slot) { return slot.observer == &observer; });
}

RowCadence Execution::cadence() const
{
    RowCadence cadence;
    for (const Slot& slot : slots_) {
        const RowCadence::Period period{slot.every, slot.next};
        if (std::find(cadence.periods.begin(), cadence.periods.end(), period) == cadence.periods.end()) {
            cadence.periods.push_back(period);
        }
    }
    return cadence;
}

void Execution::observe(std::int64_t tick, std::span<const float> values)
{
    for (Slot& slot : slots_) {
        if (slot.next == tick) {
            slot.next += slot.every;
            slot.observer->observe(tick, values);
        }
    }
}

ExecutionResult Execution::run(std::int64_t ticks)
{
    ExecutionResult result;
    RunCounts& counts = result.counts;
    const std::int64_t started = monotonicNanoseconds();
    try {
        AdvanceResult advanced = instance_.advance(ticks, slots_.empty() ? nullptr : this, cadence());
        counts.interrupted = advanced.stopped && !advanced.overrun;
        if (!advanced.endedNote.empty()) {
            result.notes.push_back(advanced.endedNote);
        }
    } catch (const LibraryError& error) {
        // The ticks before it are complete: they are kept.
        result.failure = error.what();
    }
    counts.wallSeconds = static_cast<double>(monotonicNanoseconds() - started) * 1e-9;
    counts.ticksRun = instance_.tick();
    counts.reinits = instance_.reinitCount();
    counts.stepsPerRow = instance_.stepsPerModel();
    counts.realtime = instance_.endPacing();
    return result;
}

} // namespace modelhost
