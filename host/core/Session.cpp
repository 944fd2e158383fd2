#include "Session.h"

#include "Errors.h"
#include "TextDetail.h"

#include <algorithm>
#include <cstring>

namespace modelhost {

// ---- Instance ----------------------------------------------------------------------------

Instance::Instance(std::optional<LoadedLibrary> library, SL_InitFunction init, std::string name)
    : library_(std::move(library)), init_(init), name_(std::move(name)), top_(init_()), description_(readTables(top_))
{
}

std::unique_ptr<Instance> Instance::open(const std::string& path)
{
    LoadedLibrary library = LoadedLibrary::open(path);
    SL_InitFunction init = library.initFunction();
    return std::unique_ptr<Instance>(new Instance(std::move(library), init, path));
}

std::unique_ptr<Instance> Instance::inProcess(SL_InitFunction init, std::string name)
{
    if (init == nullptr) {
        throw RunError(name + ": no init function");
    }
    return std::unique_ptr<Instance>(new Instance(std::nullopt, init, std::move(name)));
}

void Instance::reinitialize()
{
    if (init_() != top_) {
        throw RunError("the init export returned a different top table when called again");
    }
}

// ---- the layout ---------------------------------------------------------------------------

InstanceLayout makeLayout(const Instance& instance, const Schedule& schedule)
{
    const LibraryDescription& library = instance.description();
    InstanceLayout layout;
    layout.library = instance.name();
    layout.basePeriod = schedule.basePeriod;
    layout.version = library.version;
    for (std::size_t i = 0; i < library.models.size(); ++i) {
        const ModelRow& model = library.models[i];
        layout.models.push_back({model.name, model.period, schedule.stepEvery.at(i), model.modelId});
    }
    for (const PortRow* port : library.allPorts()) {
        layout.ports.push_back({port->name, port->group, port->modelId, port->blockId, port->kind});
    }
    layout.inputCount = library.inputs.size();
    return layout;
}

// ---- Session -----------------------------------------------------------------------------

namespace {

// Whether every value has the bits of the first (NaNs of one pattern count as equal); a loop
// the compiler vectorises.
bool holdsOneValue(const float* values, std::size_t count)
{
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

Session::Session(std::unique_ptr<Instance> instance)
    : instance_(std::move(instance)), schedule_(makeSchedule(instance_->description().models)),
      times_(schedule_.basePeriod), layout_(makeLayout(*instance_, schedule_)),
      ports_(instance_->description().allPorts()), inputCount_(instance_->description().inputs.size())
{
    for (const ModelRow& model : description().models) {
        steps_.push_back(model.step);
    }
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
    drive(index, nullptr);
    *ports_[index]->address = value;
}

void Session::drive(std::size_t index, std::unique_ptr<Stimulus> stimulus)
{
    layout_.checkInput(index, "take a stimulus");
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
    return (tick_ + every - 1) / every;
}

void Session::reinitialize()
{
    instance_->reinitialize();
    ++reinits_;
}

void Session::runReinit()
{
    if (trace_ != nullptr) {
        trace_->tick.store(tick_, std::memory_order_relaxed);
        trace_->row.store(StepTrace::kInit, std::memory_order_release);
    }
    try {
        instance_->reinitialize();
    } catch (const RunError& error) {
        throw LibraryError(std::string(error.what()) + " at tick " + std::to_string(tick_));
    }
    if (trace_ != nullptr) {
        trace_->row.store(-1, std::memory_order_release);
    }
    ++reinits_;
    ++nextReinit_;
}

void Session::scheduleReinits(std::vector<std::int64_t> ticks)
{
    ticks.erase(std::remove_if(ticks.begin(), ticks.end(), [&](std::int64_t t) { return t < tick_; }), ticks.end());
    std::sort(ticks.begin(), ticks.end());
    ticks.erase(std::unique(ticks.begin(), ticks.end()), ticks.end());
    reinitTicks_ = std::move(ticks);
    nextReinit_ = 0;
}

void Session::addObserver(TickObserver& observer, std::int64_t every, std::int64_t first)
{
    if (every < 1) {
        throw InputError("an observer sees every tick or every n-th (n >= 1)");
    }
    // Added while a tick is being observed: from the next tick on.
    const std::int64_t from = observing_ ? tick_ + 1 : tick_;
    std::int64_t next = first < 0 ? from : first;
    if (next < from) {
        next += (from - next + every - 1) / every * every;
    }
    observers_.push_back({&observer, every, next});
}

void Session::removeObserver(TickObserver& observer)
{
    if (observing_) {
        for (ObserverSlot& slot : observers_) {
            if (slot.observer == &observer) {
                slot.observer = nullptr;
                observerRemoved_ = true;
            }
        }
        return;
    }
    observers_.erase(std::remove_if(observers_.begin(), observers_.end(),
                                    [&](const ObserverSlot& slot) { return slot.observer == &observer; }),
                     observers_.end());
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

AdvanceResult Session::advance(std::int64_t ticks)
{
    AdvanceResult result;
    if (ticks <= 0) {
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
            for (const ObserverSlot& slot : observers_) {
                event = std::min(event, slot.next);
            }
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

            tick_ = tick;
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
            if (nextReinit_ < reinitTicks_.size() && reinitTicks_[nextReinit_] == tick) {
                runReinit();
            }
            stepDueRows();
            // By index, and removals only marked: an observer may add or remove observers.
            struct Observing {
                bool& flag;
                explicit Observing(bool& f) : flag(f) { flag = true; }
                ~Observing() { flag = false; } // also when an observer throws
            };
            {
                Observing observing(observing_);
                for (std::size_t i = 0; i < observers_.size(); ++i) {
                    TickObserver* const observer = observers_[i].observer;
                    if (observer != nullptr && observers_[i].next == tick) {
                        observers_[i].next += observers_[i].every;
                        // The same observer's other periods due now: seen once.
                        for (std::size_t j = i + 1; j < observers_.size(); ++j) {
                            if (observers_[j].observer == observer && observers_[j].next == tick) {
                                observers_[j].next += observers_[j].every;
                            }
                        }
                        observer->observe(tick);
                    }
                }
            }
            if (observerRemoved_) {
                observerRemoved_ = false;
                observers_.erase(std::remove_if(observers_.begin(), observers_.end(),
                                                [](const ObserverSlot& slot) { return slot.observer == nullptr; }),
                                 observers_.end());
            }
            ++tick;
            if (blockChanged_) {
                break;
            }
        }
    }
    if (stopped) {
        stop_.store(false, std::memory_order_relaxed);
    }
    tick_ = tick;
    result.ticks = tick - start;
    result.stopped = stopped;
    return result;
}

} // namespace modelhost
