/*
 * Advances a model instance and hands its rows to the observers that are due. Execution passes
 * itself to the instance as the single row observer, with a cadence merged from all its slots;
 * observe() then picks, slot by slot, who sees a row. Observers may come and go while a row is
 * being handed out, so removals at that time are only marked and the slots are erased afterwards.
 */
#include "Execution.h"

#include "Platform.h"

#include <algorithm>

namespace modelhost {

AdvanceOutcome advanceInstance(ModelInstance& instance, std::int64_t ticks, RowObserver* rows, const RowCadence& cadence)
{
    AdvanceOutcome outcome;
    // Kept because a LibraryFailure leaves no AdvanceResult: starting at tick 100 and failing with
    // the instance at 107 gives 7 completed ticks.
    const std::int64_t start = instance.tick();
    try {
        const AdvanceResult advanced = instance.advance(ticks, rows, cadence);
        outcome.ticks = advanced.ticks;
        // An advance ended by the pacing is reported as an overrun only, so interrupted keeps
        // meaning a stop request.
        outcome.interrupted = advanced.stopped && !advanced.overrun;
        outcome.overrun = advanced.overrun;
        if (!advanced.endedNote.empty()) {
            outcome.endedNote = advanced.endedNote;
        }
    } catch (const LibraryFailure& failure) {
        // The ticks before it are complete: they are kept.
        outcome.ticks = instance.tick() - start;
        outcome.failure = failure.what();
    }
    return outcome;
}

void Execution::addObserver(RowObserver& observer, std::int64_t every, std::int64_t first)
{
    // Added while a row is observed: from the row after it on.
    const std::int64_t from = instance_.tick() + (observing_ ? 1 : 0);
    // One slot per observer: a further period joins the slot's cadence, so a tick due in both is
    // delivered once. A slot already marked as removed holds null and is not found here, so adding
    // its observer again makes a new one.
    auto slot = std::find_if(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.observer == &observer; });
    if (slot == slots_.end()) {
        TickCadence ticks;
        ticks.add(every, first, from);
        slots_.push_back({&observer, std::move(ticks)});
    } else {
        slot->ticks.add(every, first, from);
    }
}

void Execution::removeObserver(RowObserver& observer)
{
    for (Slot& slot : slots_) {
        if (slot.observer == &observer) {
            // Erasing at once would shift the later slots under the index loop in observe(), which
            // would then skip one.
            slot.observer = nullptr;
            removed_ = true;
        }
    }
    if (!observing_) {
        std::erase_if(slots_, [](const Slot& slot) { return slot.observer == nullptr; });
        removed_ = false;
    }
}

RowCadence Execution::cadence() const
{
    RowCadence cadence;
    for (const Slot& slot : slots_) {
        slot.ticks.addTo(cadence);
    }
    return cadence;
}

void Execution::observe(std::int64_t tick, std::span<const float> values)
{
    struct Observing {
        Execution& execution;
        explicit Observing(Execution& e) : execution(e) { execution.observing_ = true; }
        ~Observing() // also when an observer throws
        {
            execution.observing_ = false;
            if (execution.removed_) {
                std::erase_if(execution.slots_, [](const Slot& slot) { return slot.observer == nullptr; });
                execution.removed_ = false;
            }
        }
    } observing(*this);
    // By index: an observer may add or remove observers.
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        // The null test comes first, since an earlier observer of this same row may have removed
        // this one.
        if (slots_[i].observer != nullptr && slots_[i].ticks.take(tick)) {
            slots_[i].observer->observe(tick, values);
        }
    }
}

AdvanceOutcome Execution::advance(std::int64_t ticks)
{
    return advanceInstance(instance_, ticks, slots_.empty() ? nullptr : this, cadence());
}

ExecutionResult Execution::run(std::int64_t ticks)
{
    ExecutionResult result;
    RunCounts& counts = result.counts;
    const std::int64_t started = monotonicNanoseconds();
    AdvanceOutcome outcome = advance(ticks);
    counts.interrupted = outcome.interrupted;
    result.failure = std::move(outcome.failure);
    if (outcome.endedNote) {
        result.notes.push_back(std::move(*outcome.endedNote));
    }
    // Taken before endPacing(), so the time covers the ticks alone.
    counts.wallSeconds = static_cast<double>(monotonicNanoseconds() - started) * 1e-9;
    counts.ticksRun = instance_.tick();
    counts.reinits = instance_.reinitCount();
    counts.stepsPerRow = instance_.stepsPerModel();
    counts.realtime = instance_.endPacing();
    return result;
}

} // namespace modelhost
