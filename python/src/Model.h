// modelhost.Model's native side: one model instance of a library, its ports, its ticks and
// its runs. By default the instance is a worker instance (the library in a worker process of
// its own, so that a crash, an exit or a hang of the library ends only that process); with
// in_process it is a local instance in this process. The ticks run with the GIL released; a
// Ctrl-C meanwhile asks the instance to stop (Interrupt.h) and raises KeyboardInterrupt once
// it has, and requestStop() from another thread ends a run at the next tick boundary.
#pragma once

#include "Bindings.h"
#include "Convert.h"
#include "Interrupt.h"
#include "ModelInstance.h"
#include "Recorders.h"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace modelhost {
class Execution;
class LocalInstance;
class WorkerInstance;
} // namespace modelhost

namespace modelhost::python {

class Model final : public StopTarget {
public:
    // `stepTimeout`: None or seconds above 0 (a worker instance only).
    Model(const py::object& path, bool inProcess, const py::object& stepTimeout);
    ~Model() override;

    // The open instance; InputError when closed, RunError while another thread runs it.
    ModelInstance& instance();
    void close();
    bool closed() const { return !instance_; }
    bool inProcess() const { return local_ != nullptr; }
    py::object stepTimeout() const;
    py::str path() const { return pathString(path_); }

    // ---- ports (Model.cpp) ---------------------------------------------------------------
    // A port by name or by number (Python's indexing: -1 is the last port).
    float get(const py::object& port);
    void set(const py::object& port, const py::object& value);
    std::size_t portIndex(const std::string& name) { return layout().portIndex(name); }
    std::vector<std::string> names(PortGroup group);
    std::size_t portCount() { return layout().ports.size(); }

    // ---- ticks (Model.cpp) ---------------------------------------------------------------
    std::int64_t tick() { return instance().tick(); }
    double time();
    double basePeriod() { return layout().basePeriod; }
    double decimalPeriod();
    std::int64_t reinitCount() { return instance().reinitCount(); }
    void step(const py::object& n);
    void reinit();
    void stop();
    // A snapshot of the instance between ticks, and one put back (Snapshot.h).
    Snapshot snapshot();
    void restore(const Snapshot& snapshot);
    // A fresh instance of the library in place of this one, in the same worker process (a
    // sweep's next case). False for an instance in process or one that has ended.
    bool reopen();

    // What `modelhost describe --json` prints, as its text: the package reads it with json,
    // so the Python dict and the command line's JSON are one schema.
    std::string descriptionJson();

    // ---- run (Run.cpp) -------------------------------------------------------------------
    // Runs the next ticks of this instance, recording into memory. Returns (time, [(name,
    // values)], first tick, decimation, base period). Inputs given by a SPEC, an array or a
    // CSV hold their last value afterwards; scalars stay set. A library that fails raises
    // RunError, and Ctrl-C KeyboardInterrupt, each with the rows before it as
    // `_modelhost_partial` (the package makes it the exception's `trace`).
    py::tuple run(const py::object& ticks, const py::object& stopTime, const py::object& inputs,
                  const py::object& inputFiles, const py::object& reinitAt, const py::object& record,
                  const py::object& decimateObject);

    void requestStop() noexcept override;

private:
    const InstanceLayout& layout() { return instance().layout(); }
    // `work` (a call that may wait for the worker) with the GIL released and the model
    // marked busy meanwhile, so that other threads run on and none uses the model.
    template <class Work>
    decltype(auto) released(Work&& work)
    {
        busy_ = true;
        struct Idle {
            bool& busy;
            ~Idle() { busy = false; }
        } idle{busy_};
        py::gil_scoped_release release;
        return work();
    }
    // Runs `ticks` (which advances the instance through advanceInstance or an Execution and
    // returns the library's failure, if any) with the GIL released. A library that fails
    // raises RunError naming the model and the tick (the instance has ended when it is a
    // worker); a Ctrl-C meanwhile raises KeyboardInterrupt once the instance stopped.
    // `partial` (if given) makes the exception's partial trace. An ended worker's note is
    // not shown: the call returns (or raises KeyboardInterrupt) as for any stop.
    void runTicks(const std::function<std::optional<std::string>()>& ticks,
                  const std::function<py::object()>& partial = {});
    // Raises the RunError of a library's failure: "path: failure", its `kind` (a sweep's
    // CaseFailure), `partial`'s trace.
    [[noreturn]] void raiseFailure(const std::string& failure, const std::function<py::object()>& partial);
    // A port's number from its name or its number (Python's indexing: -1 is the last port).
    std::size_t portNumber(const py::object& port);

    std::string path_;
    std::unique_ptr<ModelInstance> instance_;
    LocalInstance* local_ = nullptr;   // the instance, when it is local
    WorkerInstance* worker_ = nullptr; // the instance, when it is a worker
    double stepTimeout_ = 0.0;
    std::optional<TickTimeFormatter> times_; // the time column's time of a tick
    bool busy_ = false;                      // guarded by the GIL
};

} // namespace modelhost::python
