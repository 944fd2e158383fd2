/*
 * Runs a loaded model tick by tick: feeds its inputs, calls the step functions that are due, and
 * calls out for pacing, re-inits and observation. Stimuli are evaluated a block at a time by
 * prepareBlock, and advance copies the values to the port addresses as the ticks come. Ticks with
 * nothing but inputs and steps go through a short inner loop, the others through a longer path
 * that first brings tick_ up to date. Changing an input discards the current block, which advance
 * notices through blockChanged_.
 */
#include "Session.h"

#include "Errors.h"
#include "TextDetail.h"

#include <algorithm>
#include <cstring>

namespace modelhost {

// ---- Session -----------------------------------------------------------------------------

namespace {

// Whether every value has the bits of the first (NaNs of one pattern count as equal); a loop
// the compiler vectorises.
bool holdsOneValue(const float* values, std::size_t count)
{
    // Reads the first value unconditionally, so count must be at least 1. Comparing bits also
    // keeps +0.0 and -0.0 apart, which a float comparison would take as equal, losing a change of
    // sign.
    std::uint32_t first;
    std::memcpy(&first, values, sizeof first);
    std::uint32_t differ = 0;
    for (std::size_t i = 1; i < count; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, values + i, sizeof bits);
        differ |= bits ^ first;
    }
    return differ == 0;
}

} // namespace

// The initialisers run in the order the members are declared, and each uses earlier ones:
// schedule_ reads model_, times_ and layout_ read schedule_. Reordering the declarations would
// read members before they exist.
Session::Session(std::unique_ptr<LoadedModel> model)
    : model_(std::move(model)), schedule_(makeSchedule(model_->description().models)), times_(schedule_.basePeriod),
      layout_(makeLayout(*model_, schedule_)), ports_(model_->description().allPorts()),
      inputCount_(model_->description().inputs.size())
{
    for (const ModelRow& model : description().models) {
        steps_.push_back(model.step);
    }
    // A countdown is decremented before it is tested, so starting at 1 makes every row step at
    // tick 0. A row with an interval of 3 is then reloaded with 3 and reaches 0 again at tick 3.
    countdown_.assign(steps_.size(), 1);
    everyTick_ = std::all_of(schedule_.stepEvery.begin(), schedule_.stepEvery.end(),
                             [](std::int64_t every) { return every == 1; });
    stimuli_.resize(inputCount_);
    for (std::size_t i = 0; i < inputCount_; ++i) {
        *ports_[i]->address = 0.0f;
    }
}

const PortRow& Session::port(std::size_t index) const
{
    if (index >= ports_.size()) {
        throw InputError("no port number " + std::to_string(index) + " (the library has " +
                         std::to_string(ports_.size()) + ")");
    }
    return *ports_[index];
}

void Session::set(std::size_t index, float value)
{
    layout_.checkInput(index, "be set");
    // Drops the stimulus and the prepared block first; otherwise a value already prepared for this
    // input would overwrite the new one at a later tick.
    drive(index, nullptr);
    *ports_[index]->address = value;
}

void Session::drive(std::size_t index, std::unique_ptr<Stimulus> stimulus)
{
    layout_.checkInput(index, "take a stimulus");
    // A constant is written once, now, and leaves the slot null, so that it takes no part in the
    // block evaluation.
    if (stimulus && stimulus->isConstant()) {
        // Filled in place rather than returned: a float return value on 32-bit x86 passes the
        // x87 stack, which turns a signalling NaN given as a bit pattern quiet.
        stimulus->fill(tick_, 1, ports_[index]->address);
        stimulus.reset();
    }
    stimuli_[index] = std::move(stimulus);
    // The block starts again at the next tick.
    changing_.clear();
    heldWrites_.clear();
    // An empty block makes advance call prepareBlock before the next tick if a stimulus remains,
    // which also restores the lanes of the other inputs cleared here.
    blockEnd_ = blockStart_ = tick_;
    blockChanged_ = true;
}

void Session::traceSteps(StepTrace* trace)
{
    trace_ = trace;
}

void Session::timeSteps(bool on)
{
    timing_ = on;
    // Switching on again starts the histograms afresh, and switching off discards them.
    stepTimes_.assign(on ? steps_.size() : 0, NanosecondHistogram());
}

void Session::stepTimed(std::size_t row)
{
    const std::int64_t begin = monotonicNanoseconds();
    steps_[row]();
    stepTimes_[row].add(monotonicNanoseconds() - begin);
}

std::int64_t Session::stepsOf(std::size_t row) const
{
    // Row i steps at the ticks k with k % every == 0.
    std::int64_t every = schedule_.stepEvery.at(row);
    // Rounds tick_ / every up. With 7 ticks done and an interval of 3 this is (7 + 2) / 3 = 3, for
    // the steps at ticks 0, 3 and 6; with no ticks done it is 0.
    return (tick_ + every - 1) / every;
}

// Leaves countdown_ and the scheduled re-inits alone, so the rows keep their phase. The count goes
// up only if the call did not throw.
void Session::reinitialize()
{
    model_->reinitialize();
    ++reinits_;
}

void Session::runReinit()
{
    if (trace_ != nullptr) {
        trace_->tick.store(tick_, std::memory_order_relaxed);
        // The release store comes after the tick, so a reader that acquires this row value also
        // sees the tick belonging to it.
        trace_->row.store(StepTrace::kInit, std::memory_order_release);
    }
    try {
        model_->reinitialize();
    } catch (const RunError& error) {
        // On this way out the trace still shows kInit and nextReinit_ has not moved, so the same
        // re-init is still due.
        throw LibraryFailure(std::string(error.what()) + " at tick " + std::to_string(tick_));
    }
    if (trace_ != nullptr) {
        trace_->row.store(-1, std::memory_order_release);
    }
    ++reinits_;
    ++nextReinit_;
}

void Session::scheduleReinits(std::vector<std::int64_t> ticks)
{
    // advance looks only at the entry at nextReinit_ and matches it by equality, so a past or
    // repeated tick would block those behind it. At tick 20, {50, 10, 50} becomes {50}. The new
    // list replaces the old one.
    ticks.erase(std::remove_if(ticks.begin(), ticks.end(), [&](std::int64_t t) { return t < tick_; }), ticks.end());
    std::sort(ticks.begin(), ticks.end());
    ticks.erase(std::unique(ticks.begin(), ticks.end()), ticks.end());
    reinitTicks_ = std::move(ticks);
    nextReinit_ = 0;
}

void Session::prepareBlock()
{
    blockStart_ = tick_;
    blockEnd_ = tick_ + kBlockTicks;
    changing_.clear();
    heldWrites_.clear();
    std::size_t varying = 0;
    for (const auto& stimulus : stimuli_) {
        varying += stimulus ? 1 : 0;
    }
    // Sized in full before any lane is made, since the lanes point into this buffer and a
    // reallocation would leave them dangling. With three stimuli it holds 768 floats, and the
    // second one's values start at 256.
    blockValues_.resize(varying * static_cast<std::size_t>(kBlockTicks));
    float* values = blockValues_.data();
    for (std::size_t i = 0; i < inputCount_; ++i) {
        if (!stimuli_[i]) {
            continue;
        }
        stimuli_[i]->fill(blockStart_, kBlockTicks, values);
        // An input that holds one value through the block is written once, at the block's
        // first tick.
        bool holds = holdsOneValue(values, static_cast<std::size_t>(kBlockTicks));
        if (holds) {
            heldWrites_.push_back({ports_[i]->address, values});
        } else {
            changing_.push_back({ports_[i]->address, values});
        }
        values += kBlockTicks;
    }
}

AdvanceResult Session::advance(std::int64_t ticks, TickObserver* observer, const RowCadence& cadence)
{
    AdvanceResult result;
    if (observer != nullptr) {
        observed_.assign(cadence, tick_);
    } else {
        observed_.clear();
    }
    if (ticks <= 0) {
        // Even an advance of no ticks consumes a pending stop request and reports it.
        result.stopped = stop_.exchange(false, std::memory_order_relaxed);
        return result;
    }
    const std::int64_t start = tick_;
    const std::int64_t end = tick_ + ticks;
    // Locals for what the loop reads at every tick: the step calls are opaque to the compiler,
    // which would otherwise load each member again after each call.
    const SL_StepFunction* const steps = steps_.data();
    const std::size_t stepCount = steps_.size();
    const std::int64_t* const stepEvery = schedule_.stepEvery.data();
    std::int64_t* const countdown = countdown_.data();
    const bool everyTick = everyTick_;
    const bool timing = timing_;
    StepTrace* const trace = trace_;
    std::int64_t tick = tick_;
    // Captures tick by reference and so traces the loop's current tick, while tick_ may lag behind
    // during the short loop.
    auto stepDueRows = [&] {
        if (trace != nullptr && !timing) {
            // A watcher's view at the cost of a few stores: the tick once, the row before each
            // step, none after the last.
            trace->tick.store(tick, std::memory_order_relaxed);
            if (everyTick) {
                for (std::size_t i = 0; i < stepCount; ++i) {
                    trace->row.store(static_cast<std::int32_t>(i), std::memory_order_release);
                    steps[i]();
                }
            } else {
                for (std::size_t i = 0; i < stepCount; ++i) {
                    if (--countdown[i] == 0) {
                        countdown[i] = stepEvery[i];
                        trace->row.store(static_cast<std::int32_t>(i), std::memory_order_release);
                        steps[i]();
                    }
                }
            }
            trace->row.store(-1, std::memory_order_release);
        } else if (timing) {
            if (trace != nullptr) {
                trace->tick.store(tick, std::memory_order_relaxed);
            }
            for (std::size_t i = 0; i < stepCount; ++i) {
                if (everyTick || --countdown[i] == 0) {
                    // Harmless when every row steps each tick: the interval is 1, so the countdown
                    // stays at 1.
                    countdown[i] = stepEvery[i];
                    if (trace != nullptr) {
                        trace->row.store(static_cast<std::int32_t>(i), std::memory_order_release);
                    }
                    stepTimed(i);
                }
            }
            if (trace != nullptr) {
                trace->row.store(-1, std::memory_order_release);
            }
        } else if (everyTick) {
            for (std::size_t i = 0; i < stepCount; ++i) {
                steps[i]();
            }
        } else {
            for (std::size_t i = 0; i < stepCount; ++i) {
                if (--countdown[i] == 0) {
                    countdown[i] = stepEvery[i];
                    steps[i]();
                }
            }
        }
    };

    bool stopped = false;
    while (tick < end && !stopped) {
        // Again after every tick that called out (an observer may have set or driven an input).
        blockChanged_ = false;
        const bool anyStimulus = std::any_of(stimuli_.begin(), stimuli_.end(), [](const auto& s) { return s != nullptr; });
        if (anyStimulus && tick >= blockEnd_) {
            tick_ = tick;
            prepareBlock();
        }
        // A block can outlast this advance; the next one goes on with its remaining values, as
        // blockEnd_ is kept.
        const std::int64_t chunkEnd = anyStimulus ? std::min(end, blockEnd_) : end;
        const BlockLane* const lanes = changing_.data();
        const std::size_t laneCount = changing_.size();
        const std::int64_t blockStart = blockStart_;
        while (tick < chunkEnd) {
            // Ticks before `event` need their inputs and steps only; the tick at `event` is
            // paced, re-inits or is observed as well.
            std::int64_t event = pacer_ != nullptr || !heldWrites_.empty() ? tick : chunkEnd;
            if (nextReinit_ < reinitTicks_.size()) {
                event = std::min(event, reinitTicks_[nextReinit_]);
            }
            event = std::min(event, observed_.next());
            for (; tick < event; ++tick) {
                if (stop_.load(std::memory_order_relaxed)) {
                    stopped = true;
                    break;
                }
                const std::int64_t offset = tick - blockStart;
                for (std::size_t i = 0; i < laneCount; ++i) {
                    *lanes[i].address = lanes[i].values[offset];
                }
                stepDueRows();
            }
            if (stopped || tick == chunkEnd) {
                break;
            }

            // Needed before anything below calls out or throws: runReinit puts tick_ in its
            // message, and an observer that drives an input restarts the block from it.
            tick_ = tick;
            // A stop here leaves the tick unrun and heldWrites_ still pending, so the next advance
            // writes them.
            if (stop_.load(std::memory_order_relaxed) || (pacer_ != nullptr && !pacer_->waitFor(tick, stop_))) {
                stopped = true;
                break;
            }
            for (const BlockLane& held : heldWrites_) {
                *held.address = held.values[0];
            }
            heldWrites_.clear();
            const std::int64_t offset = tick - blockStart;
            for (std::size_t i = 0; i < laneCount; ++i) {
                *lanes[i].address = lanes[i].values[offset];
            }
            // After the inputs and before the steps, so the init export finds this tick's inputs
            // in place.
            if (nextReinit_ < reinitTicks_.size() && reinitTicks_[nextReinit_] == tick) {
                runReinit();
            }
            stepDueRows();
            if (observed_.take(tick)) {
                observer->observe(tick);
            }
            ++tick;
            // lanes and laneCount describe the discarded block, so they must be fetched again
            // before another tick runs.
            if (blockChanged_) {
                break;
            }
        }
    }
    // Cleared only if the request ended this advance. One that arrives after the last check stays
    // set and stops the next advance.
    if (stopped) {
        stop_.store(false, std::memory_order_relaxed);
    }
    tick_ = tick;
    result.ticks = tick - start;
    result.stopped = stopped;
    return result;
}

} // namespace modelhost
