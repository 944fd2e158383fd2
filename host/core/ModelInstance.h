// A model instance: one running copy of a model library, as every front end drives it. It
// tells its layout, takes stimuli and re-inits for its inputs, runs ticks into an observer of
// rows and reads its ports. Two kinds:
//   - local (LocalInstance.h): the library loaded into this process, stepped by a Session;
//   - worker (WorkerInstance.h): the library in a worker process of its own (which runs a
//     local instance); rows come back through shared memory, and a crash, an exit or a hang
//     of the library ends the worker only and becomes a LibraryFault of the instance.
// Both give the same rows, bit for bit, and the same counts for the same calls.
#pragma once

#include "Errors.h"
#include "RealtimeReport.h"
#include "Rows.h"
#include "Schedule.h"
#include "Snapshot.h"
#include "Tables.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace modelhost {

// ---- the layout ----------------------------------------------------------------------------

struct ModelInfo {
    std::string name;
    float period = 0.0f;    // seconds, as the table gives it
    std::int64_t every = 1; // steps every this many base ticks
    std::int32_t id = 0;    // the model table's id
};

struct PortInfo {
    std::string name;
    PortGroup group = PortGroup::Input;
    // As the port table gives them: the model the port belongs to, its block, its kind.
    std::int32_t modelId = 0;
    std::int32_t blockId = 0;
    std::int32_t kind = 0;
};

// What a front end knows of a library once it is loaded: built by makeLayout() from the
// checked tables (the one place), carried to the parent by a worker as it is.
struct InstanceLayout {
    std::string library;     // the path it was opened by
    float basePeriod = 0.0f; // the shortest period: one tick
    std::array<std::uint8_t, 8> version{};
    std::vector<ModelInfo> models; // in table order: the order steps run in a tick
    std::vector<PortInfo> ports;   // inputs, outputs, signals: the order of a row
    std::size_t inputCount = 0;

    // Throws InputError naming the known ports when there is no port `name`.
    std::size_t portIndex(std::string_view name) const;
    // Throws InputError when `name` is not an input port (saying what it is instead).
    std::size_t inputIndex(std::string_view name) const;
    // Throws InputError when `index` is not an input port.
    void checkInput(std::size_t index, const char* what) const;
    std::vector<std::string> modelNames() const;
    std::vector<std::int64_t> stepEvery() const;
    // The schedule it was made with (its ticks' times, each model's steps): the one place a
    // front end gets a Schedule from a layout.
    Schedule schedule() const;
};


// ---- faults and results ----------------------------------------------------------------------

// The library failed while ticks ran, at a known place: its step of `model` (empty: not in a
// step) at tick `tick`. The message is the whole sentence for the user. The ticks before are
// complete; the instance has ended (a worker instance) and takes no more calls.
struct LibraryFault : LibraryFailure {
    LibraryFault(const std::string& message, std::string model, std::int64_t tick)
        : LibraryFailure(message), model(std::move(model)), tick(tick)
    {
    }
    std::string model;
    std::int64_t tick;
};

struct AdvanceResult {
    std::int64_t ticks = 0; // ticks completed by this call
    bool stopped = false;   // a stop request (or the pacing's stop policy) ended it at a tick boundary
    bool overrun = false;   // the pacing's stop policy ended it (stopped is set too)
    // A stop request that the library did not heed within the grace period: the worker was
    // ended and this tells so (stopped is set too). The instance takes no more calls.
    std::string endedNote;
};

// --set NAME=SPEC, split once by the front end.
struct InputSetting {
    std::string name;
    std::string spec;
    std::string argument; // the whole argument as given, for messages ("--set Gain=ramp(1,,2)")
    // A binary32 given as a value rather than a SPEC (a number in Python's run()): the input
    // holds these bits; `spec` is not read.
    std::optional<std::uint32_t> bits = std::nullopt;
};

// Inputs from --set specs and stimulus CSVs (or recorded traces), all parsed and checked
// before any is applied; see bindInputs in Run.h for the rules.
struct InputBinding {
    std::vector<InputSetting> sets;
    std::vector<std::string> files; // "-": standardInput
    std::string standardInput;
};

// How a run is paced in real time (none: as fast as it can).
struct PacingOptions {
    double factor = 1.0;
    std::optional<int> priority;
    std::string cpus;
    std::optional<OverrunPolicy> onOverrun;
};

// ---- the instance ----------------------------------------------------------------------------

class ModelInstance {
public:
    virtual ~ModelInstance() = default;

    virtual const InstanceLayout& layout() const = 0;

    // ---- inputs: each takes effect from the next tick on ----
    // Holds input `port` at `value` (replacing its stimulus). InputError for a port that is
    // not an input.
    virtual void set(std::size_t port, float value) = 0;
    // Drives input `port` by a stimulus SPEC (Stimulus.h); `argument` names it in messages.
    virtual void drive(std::size_t port, const std::string& spec, const std::string& argument) = 0;
    // Drives input `port` by values[i] at the i-th tick from now, the last one held after.
    virtual void driveValues(std::size_t port, std::vector<float> values) = 0;
    // Stimuli from --set specs and files; returns the notes for the user.
    virtual std::vector<std::string> bindInputs(const InputBinding& binding) = 0;
    // Every input held at its current value, none driven any more.
    virtual void holdInputs() = 0;
    // Re-inits at these ticks (each at most once; ticks already run are ignored).
    virtual void scheduleReinits(std::vector<std::int64_t> ticks) = 0;
    // Calls the init export again now, between ticks (the inputs stay as they are).
    virtual void reinitialize() = 0;

    // ---- pacing ----
    // Paces the following ticks in real time; the thread's priority and CPUs are taken at the
    // first tick. Throws RunError when they cannot be had.
    virtual void pace(const PacingOptions& options) = 0;
    // Ends the pacing (the thread put back) and gives its report; none when not paced.
    virtual std::optional<RealtimeReport> endPacing() = 0;

    // ---- ticks ----
    // Runs the next `ticks` ticks, or fewer when a stop request comes; `rows` (if any) sees
    // the rows of the ticks that `cadence` names. Throws LibraryFault or LibraryFailure when the
    // library fails (the rows before are observed), InputError or RunError for other errors.
    // Front ends call it through advanceInstance (Execution.h), the one policy for how it ends.
    virtual AdvanceResult advance(std::int64_t ticks, RowObserver* rows, const RowCadence& cadence) = 0;
    // Ends the current (or next) advance() at the next tick boundary. Safe from a signal
    // handler and from another thread.
    virtual void requestStop() = 0;

    // No more calls will come: a worker instance lets its worker end now, alongside what the
    // caller does next (the destructor waits for it).
    virtual void close() {}

    // ---- what has happened ----
    // The value of `port` after the last completed tick (or as set since).
    virtual float get(std::size_t port) const = 0;
    // The next tick to run: the ticks completed so far.
    virtual std::int64_t tick() const = 0;
    virtual std::int64_t reinitCount() const = 0;
    // Steps each model row has made so far.
    std::vector<std::int64_t> stepsPerModel() const;

    // ---- snapshots (Snapshot.h) ----
    // The whole state between ticks: the library's writable data, the tick, each row's phase,
    // the re-inits to come. A worker instance's is taken in the worker; its bytes come back.
    // RunError for a kind of instance that takes none.
    virtual Snapshot snapshot();
    // Puts a snapshot of the same build of the library (from any instance, any process) into
    // this one, which goes on as the one it was taken from; its stimuli stay. InputError for
    // one of another library or build, with nothing changed.
    virtual void restore(const Snapshot& snapshot);
};

} // namespace modelhost
