// A Session steps one private instance of a model library on its schedule, a few ticks or
// millions at a time: what the command line, a Python module and an FMU adapter all drive.
//
// Tick k, always in this order:
//   1. every input with a stimulus gets the stimulus' value for tick k;
//   2. a re-init due at k calls the init export again (the inputs stay in the exchange buffer);
//   3. every model row due at k steps, in table order (a row of n base periods at 0, n, 2n, ...;
//      the phase counts from tick 0 and is kept across re-inits);
//   4. the observers see the completed tick.
// Ticks are counted from 0 when the session is made and never go back: advance(n) runs the
// next n ticks, so tick k + 1 follows tick k across calls.
#pragma once

#include "Histogram.h"
#include "Identity.h"
#include "ModelInstance.h"
#include "Platform.h"
#include "Schedule.h"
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

// One private instance of a library: its own loaded copy, initialised once, its tables read
// and checked. Two instances opened on one file have independent models.
class Instance {
public:
    // Throws RunError when the library cannot be loaded or its tables cannot be right.
    static std::unique_ptr<Instance> open(const std::string& path);
    // A library that is part of this process already (tests, a model linked in): `init` is
    // its init export; it is called once here.
    static std::unique_ptr<Instance> inProcess(SL_InitFunction init, std::string name);

    // The loaded file; null for an in-process library.
    const LoadedLibrary* library() const { return library_ ? &*library_ : nullptr; }
    // The path it was opened by, or the name given to inProcess().
    const std::string& name() const { return name_; }
    const LibraryDescription& description() const { return description_; }
    const TopTable* top() const { return top_; }

    // Calls the init export again. Throws RunError when it returns another top table.
    void reinitialize();

private:
    Instance(std::optional<LoadedLibrary> library, SL_InitFunction init, std::string name);
    std::optional<LoadedLibrary> library_;
    SL_InitFunction init_;
    std::string name_;
    const TopTable* top_;
    LibraryDescription description_;
};

// The layout of an instance's tables and schedule, as every front end sees it: the one place
// an InstanceLayout is made.
InstanceLayout makeLayout(const Instance& instance, const Schedule& schedule);

// Something that looks at each completed tick (a recorder, a progress display). It reads the
// values it wants straight from the port addresses.
class TickObserver {
public:
    virtual ~TickObserver() = default;
    virtual void observe(std::int64_t tick) = 0;
};

// When a tick may start: the session asks before each tick's inputs. Real-time pacing is one
// such policy; without one, ticks run as fast as they can.
class Pacer {
public:
    virtual ~Pacer() = default;
    // Waits until `tick` is due. Returns false when `stop` became true while waiting.
    virtual bool waitFor(std::int64_t tick, const std::atomic<bool>& stop) = 0;
};

// Where a session is inside its tick, for a watcher in another thread or process: the row
// whose step is running (-1: none) and the tick. Plain atomics, so they may live in memory
// shared with another process.
struct StepTrace {
    static constexpr std::int32_t kInit = -2; // the init export runs (a load or a re-init)
    std::atomic<std::int32_t> row{-1};
    std::atomic<std::int64_t> tick{0};
};

class Snapshot;

class Session {
public:
    // Every input starts at +0.0 and without a stimulus.
    explicit Session(std::unique_ptr<Instance> instance);
    static Session open(const std::string& path) { return Session(Instance::open(path)); }

    Session(Session&&) = delete; // observers and signal handlers hold its address
    Session(const Session&) = delete;

    const Instance& instance() const { return *instance_; }
    // Ends the session and hands its instance on (a benchmark measures several sessions of
    // one loaded library). The session is not usable afterwards.
    std::unique_ptr<Instance> releaseInstance() { return std::move(instance_); }
    const LibraryDescription& description() const { return instance_->description(); }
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

    // Runs the next `ticks` ticks, or fewer when a stop request comes. Exceptions (a failed
    // re-init, an observer's write error) leave the session at the tick that failed.
    AdvanceResult advance(std::int64_t ticks);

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

    // Sees tick t and every `every`-th tick after it, from the next tick t on. With `first`
    // (>= 0), the ticks first + k * every from the next tick on instead. The observer must
    // outlive the session or be removed first. One observer added with several periods sees
    // a tick that is due in more than one once.
    void addObserver(TickObserver& observer, std::int64_t every = 1, std::int64_t first = -1);
    void removeObserver(TickObserver& observer);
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

    // ---- snapshots (Snapshot.h) --------------------------------------------------------------
    // The whole state between ticks: the library's writable data and the tick, the phases and
    // the re-inits. RunError for a library linked into the process (no image of its own).
    Snapshot snapshot() const;
    // Puts a snapshot of the same build of the library (from any session, any process) into
    // this one, which then goes on as the session it was taken from; its stimuli, observers
    // and pacer stay. InputError for a snapshot of another library or build, with nothing
    // changed.
    void restore(const Snapshot& snapshot);

private:
    const LoadedLibrary& snapshotLibrary() const;
    void prepareBlock();
    void stepTimed(std::size_t row);
    void runReinit();

    std::unique_ptr<Instance> instance_;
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

    struct ObserverSlot {
        TickObserver* observer;
        std::int64_t every;
        std::int64_t next;
    };
    std::vector<ObserverSlot> observers_;
    bool observing_ = false; // observers are being called: removals are only marked
    bool observerRemoved_ = false;
    Pacer* pacer_ = nullptr;
    StepTrace* trace_ = nullptr;
    bool timing_ = false;
    std::vector<NanosecondHistogram> stepTimes_;

    std::int64_t tick_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::optional<TablesHash> tablesHash_; // for snapshots, once asked
};

} // namespace modelhost
