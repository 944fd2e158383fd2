// One execution over a model instance, local or worker: the observers of its rows, each with
// its period (the only cadence code), a run of n ticks, its counts and steps per model, stop
// requests and the front end's progress display.
#pragma once

#include "ModelInstance.h"
#include "Rows.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace modelhost {

// What a front end may do with a run while its ticks run.
class RunControl {
public:
    virtual ~RunControl() = default;
    // Ends the run at the next tick boundary; safe from a signal handler.
    virtual void requestStop() = 0;
    // `progress` sees every `every`-th row (a progress display).
    virtual void watchProgress(RowObserver& progress, std::int64_t every) = 0;
    virtual void unwatchProgress(RowObserver& progress) = 0;
};

struct RunCounts {
    std::int64_t ticksRun = 0;
    std::vector<std::int64_t> stepsPerRow;
    std::int64_t reinits = 0;
    bool interrupted = false; // a stop request ended the run at a tick boundary
    double wallSeconds = 0.0;
    std::optional<RealtimeReport> realtime;
};

// How a run of an execution ended.
struct ExecutionResult {
    RunCounts counts;
    // The library failed during the ticks (a fault, an exit, a step over its time limit, a
    // re-init that went wrong): the rows before it were observed.
    std::optional<std::string> failure;
    std::vector<std::string> notes; // e.g. a worker that was ended after a stop request
};

class Execution final : public RunControl, private RowObserver {
public:
    explicit Execution(ModelInstance& instance) : instance_(instance) {}
    Execution(const Execution&) = delete;
    Execution& operator=(const Execution&) = delete;

    // `observer` sees the instance's next tick and every `every`-th after it; with `first`,
    // tick `first` (at or after the next) and every `every`-th after it.
    void addObserver(RowObserver& observer, std::int64_t every, std::int64_t first = -1);
    void removeObserver(RowObserver& observer);

    // Runs `ticks` ticks; a LibraryError (a LibraryFault of a worker among them) becomes the
    // result's failure. Other errors propagate. The pacing, if any, is ended after the ticks.
    ExecutionResult run(std::int64_t ticks);

    void requestStop() override { instance_.requestStop(); }
    void watchProgress(RowObserver& progress, std::int64_t every) override { addObserver(progress, every); }
    void unwatchProgress(RowObserver& progress) override { removeObserver(progress); }

private:
    void observe(std::int64_t tick, std::span<const float> values) override;
    RowCadence cadence() const;

    struct Slot {
        RowObserver* observer;
        std::int64_t every;
        std::int64_t next;
    };
    ModelInstance& instance_;
    std::vector<Slot> slots_;
};

} // namespace modelhost
