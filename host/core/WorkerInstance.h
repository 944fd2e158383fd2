// The worker kind of model instance: modelhost starts itself again as a worker process, which
// opens the library as a local instance and runs the commands of this one; rows come back
// through shared memory (WorkerChannel.h). A crash, an `exit` or a hang of the library ends
// the worker only: advance() then throws a LibraryFault naming the model and the tick, and
// every row completed before it has reached the observer.
#pragma once

#include "ModelInstance.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace modelhost {

struct WorkerOptions {
    // The modelhost program that runs the worker (empty: this program, which must be
    // modelhost or call workerMain for kWorkerArgument).
    std::string program;
    // The worker may be a copy of this process instead (POSIX, when this process runs one
    // thread): no program is started and nothing loaded again, which saves its start-up.
    bool copyThisProcess = false;
    // A step (or the init, or the load) that takes longer fails (seconds; 0: no limit). The
    // load is held to it too.
    double stepTimeout = 0.0;
    // A paced run: the parent's reader and the worker's stop watch wake seldom.
    bool paced = false;
    // What the library writes on standard output or error, line by line (default: standard
    // error, marked as the library's).
    std::function<void(std::string_view line)> libraryOutput;
    // Asked now and then while the library loads: true stops the load (a load that does not
    // end within a second of it ends the worker, and open() throws StoppedWhileLoading).
    std::function<bool()> stopRequested;
};

class WorkerInstance final : public ModelInstance {
public:
    // Starts the worker and opens `path` in it. Throws RunError when the library cannot be
    // loaded (or ends its worker while it is), StoppedWhileLoading as above.
    static std::unique_ptr<WorkerInstance> open(const std::string& path, WorkerOptions options = {});
    ~WorkerInstance() override;

    const InstanceLayout& layout() const override { return layout_; }
    void set(std::size_t port, float value) override;
    void drive(std::size_t port, const std::string& spec, const std::string& argument) override;
    void driveValues(std::size_t port, std::vector<float> values) override;
    std::vector<std::string> bindInputs(const InputBinding& binding) override;
    void holdInputs() override;
    void scheduleReinits(std::vector<std::int64_t> ticks) override;
    void reinitialize() override;
    void pace(const PacingOptions& options) override;
    std::optional<RealtimeReport> endPacing() override;
    AdvanceResult advance(std::int64_t ticks, RowObserver* rows, const RowCadence& cadence) override;
    void requestStop() override;
    void close() override;
    float get(std::size_t port) const override;
    std::int64_t tick() const override { return tick_; }
    std::int64_t reinitCount() const override { return reinits_; }
    Snapshot snapshot() override;
    void restore(const Snapshot& snapshot) override;

    // The rows of the next advance() go straight into columns of memory that the worker makes
    // and the parent maps (Linux): `rows` binary32 values of each port of `ports`, one column
    // after the other (the rows' ticks follow from the cadence). That advance takes the
    // cadence without an observer (rows null) and sends no row through the ring; its rows are
    // the first of the cadence's ticks, as many as there is room for. Throws RunError where
    // the system has no such memory.
    struct ColumnMemory {
        std::string path;  // what the parent opens and maps
        std::size_t bytes; // its size
    };
    ColumnMemory recordColumns(const std::vector<std::size_t>& ports, std::int64_t rows);

    // Opens the library again in the same worker process, as a fresh instance in place of
    // this one (tick 0, every input at +0.0): what a new instance would be, without starting
    // a process. The load is held to the step time-out as open() holds it.
    void reopen();

    // What `modelhost describe --json` prints for the library, as the worker has it open.
    std::string describeJson();

    // The step time-out from now on (seconds; 0: none).
    void setStepTimeout(double seconds) { options_.stepTimeout = seconds; }

    // Whether the worker process has ended while no call ran (a thread of the library ended
    // it, or a signal from outside): the next advance() then throws the LibraryFault that
    // says how. Looks without waiting; for a front end that idles between calls.
    bool workerEnded();

    class Link;

private:
    explicit WorkerInstance(WorkerOptions options);
    // A command with a message and its answer.
    nlohmann::json call(const nlohmann::json& message);
    void checkUsable() const;
    // Posts a command of the slot (the pending sets go with it) and waits for its answer.
    void post();
    void waitDone(const std::function<void()>& check);
    class AdvanceWatch;

    WorkerOptions options_;
    std::unique_ptr<Link> link_;
    InstanceLayout layout_;
    std::int64_t tick_ = 0;
    std::int64_t reinits_ = 0;
    std::atomic<bool> stop_{false};
    bool ended_ = false;   // a fault or an ended stop: no more calls
    bool closed_ = false;  // asked to end
    bool columns_ = false; // the next advance records into columns
};

} // namespace modelhost
