// A Session steps one loaded model (LoadedModel.h) on its schedule, a few ticks or
// millions at a time: what the command line, a Python module and an FMU adapter all drive.
//
// Tick k, always in this order:
//   1. every input with a stimulus gets the stimulus' value for tick k;
//   2. a re-init due at k calls the init export again (the inputs stay in the exchange buffer);
//   3. every model row due at k steps, in table order (a row of n base periods at 0, n, 2n, ...;
//      the phase counts from tick 0 and is kept across re-inits);
//   4. the observer of the advance sees the completed tick, when its cadence names it.
// Ticks are counted from 0 when the session is made and never go back: advance(n) runs the
// next n ticks, so tick k + 1 follows tick k across calls.
#pragma once

#include "Cadence.h"
#include "Histogram.h"
#include "Identity.h"
#include "LoadedModel.h"
#include "ModelInstance.h"
#include "Pacer.h"
#include "Schedule.h"
#include "StepTrace.h"
#include "Stimulus.h"
#include "Tables.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace modelhost {

// Something that looks at completed ticks of an advance (a local instance's row tap, a test's
// watcher). It reads the values it wants straight from the port addresses.
class TickObserver {
public:
    virtual ~TickObserver() = default;
    virtual void observe(std::int64_t tick) = 0;
};

class Snapshot;

class Session {
public:
    // Every input starts at +0.0 and without a stimulus.
    explicit Session(std::unique_ptr<LoadedModel> model);
    static Session open(const std::string& path) { return Session(LoadedModel::open(path)); }

    Session(Session&&) = delete; // pacers, traces and signal handlers hold its address
    Session(const Session&) = delete;

    const LoadedModel& loaded() const { return *model_; }
    // Ends the session and hands its loaded model on (a benchmark measures several sessions
    // of one loaded library). The session is not usable afterwards.
    std::unique_ptr<LoadedModel> releaseLoaded() { return std::move(model_); }
    const LibraryDescription& description() const { return model_->description(); }
    const Schedule& schedule() const { return schedule_; }
    // Its models and ports as every front end sees them.
    const InstanceLayout& layout() const { return layout_; }

    // ---- ports: inputs, outputs and signals, numbered in that order ----------------------
    std::size_t portCount() const { return ports_.size(); }
    const PortRow& port(std::size_t index) const;
    // Throws InputError naming the known ports when there is no port `name`.
    std::size_t portIndex(std::string_view name) const { return layout_.portIndex(name); }
    // Throws InputError when `name` is not an input port (saying what it is instead).
    std::size_t inputIndex(std::string_view name) const { return layout_.inputIndex(name); }
    float get(std::size_t index) const { return *port(index).address; }
    float get(std::string_view name) const { return get(portIndex(name)); }
    // Holds an input at `value` from now on (replacing its stimulus). InputError for a port
    // that is not an input.
    void set(std::size_t index, float value);
    void set(std::string_view name, float value) { set(inputIndex(name), value); }
    // Drives an input by a stimulus from the next tick on; null holds it at its current value.
    void drive(std::size_t index, std::unique_ptr<Stimulus> stimulus);

    // ---- ticks -----------------------------------------------------------------------------
    // The next tick to run: the number of ticks completed so far.
    std::int64_t tick() const { return tick_; }
    // Its time in seconds, as the trace's time column reads it (TickTimeFormatter::seconds).
    double time() const { return times_.seconds(tick_); }

    // Runs the next `ticks` ticks, or fewer when a stop request comes. `observer` (if any)
    // sees the ticks that `cadence` names from the next tick on (TickCadence: a period whose
    // `first` has passed goes on at its next tick; a tick named twice is seen once). Exceptions
    // (a failed re-init, an observer's write error) leave the session at the tick that failed.
    AdvanceResult advance(std::int64_t ticks, TickObserver* observer = nullptr, const RowCadence& cadence = {});

    // Calls the init export again now, between ticks.
    void reinitialize();
    // Re-inits at these ticks (each at most once; ticks already run are ignored).
    void scheduleReinits(std::vector<std::int64_t> ticks);
    std::int64_t reinitCount() const { return reinits_; }
    // The re-init ticks still to come, in order.
    std::vector<std::int64_t> pendingReinits() const
    {
        return {reinitTicks_.begin() + static_cast<std::ptrdiff_t>(nextReinit_), reinitTicks_.end()};
    }
    // Steps that row has made so far.
    std::int64_t stepsOf(std::size_t row) const;

    // Null: as fast as possible. The pacer must outlive its use.
    void setPacer(Pacer* pacer) { pacer_ = pacer; }

    // Before each step, writes the row and tick into `trace` (null: no tracing).
    void traceSteps(StepTrace* trace);
    // Times every step call into a histogram per row (off by default: it costs two clock
    // reads per step).
    void timeSteps(bool on);
    // Step times of that row so far; empty unless timeSteps(true).
    const NanosecondHistogram& stepTimes(std::size_t row) const { return stepTimes_.at(row); }

    // Ends the current (or next) advance() at the next tick boundary. Safe from a signal
    // handler and from another thread.
    void requestStop() { stop_.store(true, std::memory_order_relaxed); }

    // ---- snapshots (SessionSnapshot.cpp; the bytes' format is Snapshot.h's) -----------------
    // The whole state between ticks: the library's writable data and the tick, the phases and
    // the re-inits. RunError for a library linked into the process (no image of its own).
    Snapshot snapshot() const;
    // Puts a snapshot of the same build of the library (from any session, any process) into
    // this one, which then goes on as the session it was taken from; its stimuli and pacer
    // stay. InputError for a snapshot of another library or build, with nothing changed.
    void restore(const Snapshot& snapshot);

private:
    const LoadedLibrary& snapshotLibrary() const;
    void prepareBlock();
    void stepTimed(std::size_t row);
    void runReinit();

    std::unique_ptr<LoadedModel> model_;
    Schedule schedule_;
    TickTimeFormatter times_;
    InstanceLayout layout_;
    std::vector<const PortRow*> ports_;
    std::size_t inputCount_ = 0;

    std::vector<SL_StepFunction> steps_;
    std::vector<std::int64_t> countdown_; // ticks until each row's next step
    bool everyTick_ = true;               // every row steps at every tick

    // Stimuli are evaluated a block of ticks at a time; within a block only the inputs whose
    // values change are written at each tick.
    static constexpr std::int64_t kBlockTicks = 256;
    std::vector<std::unique_ptr<Stimulus>> stimuli_; // per input; null: held
    struct BlockLane {
        float* address;
        const float* values;
    };
    std::vector<float> blockValues_;    // kBlockTicks per varying input
    std::vector<BlockLane> changing_;   // inputs whose values change within the current block
    std::vector<BlockLane> heldWrites_; // inputs that hold one value: written at the block's first tick
    std::int64_t blockStart_ = 0;
    std::int64_t blockEnd_ = 0; // the block is [blockStart_, blockEnd_); empty: refill
    bool blockChanged_ = false; // set or drive() during an advance: the loop starts a new block

    std::vector<std::int64_t> reinitTicks_; // sorted, still to come
    std::size_t nextReinit_ = 0;
    std::int64_t reinits_ = 0;

    TickCadence observed_; // the current advance's: the ticks its observer sees
    Pacer* pacer_ = nullptr;
    StepTrace* trace_ = nullptr;
    bool timing_ = false;
    std::vector<NanosecondHistogram> stepTimes_;

    std::int64_t tick_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::optional<TablesHash> tablesHash_; // for snapshots, once asked
};

} // namespace modelhost
