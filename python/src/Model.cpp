/*
 * Owns one instance of a library, in this process or in a worker, and exposes its ports, ticks and
 * snapshots to Python. Calls pass through instance(), which refuses a closed or busy model, before
 * they reach the library. Work that may take long runs with the GIL released and busy_ set,
 * through released() or, for ticks, through runTicks(), which also listens for SIGINT. A library
 * failure comes back from the ticks as text and leaves as a Python RunError. busy_ is read and
 * written only with the GIL held, which is what makes a plain bool enough.
 */
#include "Model.h"

#include "Describe.h"
#include "Snapshot.h"
#include "Snapshots.h"
#include "Execution.h"
#include "LocalInstance.h"
#include "TickTime.h"
#include "Worker.h"
#include "WorkerInstance.h"

#include <pybind11/stl.h>

#include <dlfcn.h>

#include <cmath>

namespace modelhost::python {

namespace {

// modelhost-worker, the worker program beside this extension in the package.
std::string workerProgram()
{
    // dladdr on a function of this extension gives the extension's own file: from
    // /a/modelhost/x.so the result is /a/modelhost/modelhost-worker. A name without a slash falls
    // back to the current directory.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&workerProgram), &info) == 0 || info.dli_fname == nullptr) {
        throw RunError("cannot find the modelhost package's folder to start its worker program");
    }
    std::string path = info.dli_fname;
    const std::size_t slash = path.rfind('/');
    return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/modelhost-worker";
}

double stepTimeoutSeconds(const py::object& value, bool inProcess)
{
    if (value.is_none()) {
        return 0.0;
    }
    const double seconds = toDouble(value, "step_timeout");
    // Written as !(seconds > 0) so that nan is refused along with zero and negatives. The 0.0
    // returned above for None can therefore only mean that no time-out was given.
    if (!(seconds > 0) || std::isinf(seconds)) {
        throw InputError("step_timeout: expected a number of seconds above 0, got " + reprOf(value));
    }
    if (inProcess) {
        throw InputError("step_timeout: a library in process cannot be stopped in its step; "
                         "leave in_process off to have it run in a worker instance");
    }
    return seconds;
}

// What a failure of the library during the ticks was, for a sweep's CaseFailure: "timeout"
// (a step over the step time-out), "crash" (the library ended its worker: a signal, an exit)
// or None (a re-init that failed, a fault in process).
py::object faultKind(const std::string& failure)
{
    // rfind with position 0 tests for a prefix. The kind hangs on the exact wording of the failure
    // text, so a reworded message would silently turn into None.
    if (failure.rfind("the library did not return within the step time-out", 0) == 0) {
        return py::str("timeout");
    }
    if (failure.rfind("the library ended its worker process", 0) == 0 ||
        failure.rfind("the worker process was ended by", 0) == 0) {
        return py::str("crash");
    }
    return py::none();
}

} // namespace

Model::Model(const py::object& path, bool inProcess, const py::object& stepTimeout)
    : path_(pathText(path, "library")), stepTimeout_(stepTimeoutSeconds(stepTimeout, inProcess))
{
    try {
        // Lives inside the try block, so unwinding takes the GIL back before a handler below runs.
        // Path and time-out were already checked in the initializer list, before any loading
        // starts.
        py::gil_scoped_release release; // a worker's load may take its time
        if (inProcess) {
            std::unique_ptr<LocalInstance> local = LocalInstance::open(path_);
            // The typed pointer is taken before the move and owns nothing; instance_ does. At most
            // one of local_ and worker_ is set, and later calls choose their route by it.
            local_ = local.get();
            instance_ = std::move(local);
        } else {
            WorkerOptions options;
            options.stepTimeout = stepTimeout_;
            options.program = workerProgram();
            std::unique_ptr<WorkerInstance> worker = WorkerInstance::open(path_, std::move(options));
            worker_ = worker.get();
            instance_ = std::move(worker);
        }
    } catch (const InputError&) {
        throw;
    } catch (const RunError& error) {
        throw LoadError(error.what());
    } catch (const StoppedWhileLoading&) {
        throw LoadError(path_ + ": the load was stopped");
    }
    times_.emplace(instance_->layout().basePeriod);
}

Model::~Model()
{
    py::gil_scoped_release release; // a worker is given a moment to end
    instance_.reset();
}

ModelInstance& Model::instance()
{
    if (!instance_) {
        throw InputError(path_ + ": the model is closed");
    }
    // Another thread can get here while a run has released the GIL; without this check both would
    // use the instance at once.
    if (busy_) {
        throw RunError(path_ + ": the model is running in another thread");
    }
    return *instance_;
}

void Model::close()
{
    if (busy_) {
        throw RunError(path_ + ": the model is running in another thread");
    }
    py::gil_scoped_release release;
    instance_.reset();
    // Both point into the instance just destroyed, so they must be cleared with it.
    local_ = nullptr;
    worker_ = nullptr;
}

py::object Model::stepTimeout() const
{
    return stepTimeout_ > 0 ? py::object(py::float_(stepTimeout_)) : py::object(py::none());
}

float Model::get(const py::object& port)
{
    return instance().get(portNumber(port));
}

void Model::set(const py::object& port, const py::object& value)
{
    ModelInstance& m = instance();
    const InstanceLayout& layout = m.layout();
    // A name is looked up among the inputs directly, while a number may select any port, so
    // checkInput has to follow before either kind of value is applied.
    const std::size_t index = py::isinstance<py::str>(port) ? layout.inputIndex(port.cast<std::string>())
                                                            : portNumber(port);
    const std::string& name = layout.ports.at(index).name;
    layout.checkInput(index, name.c_str());
    if (py::isinstance<py::str>(value)) {
        // A SPEC drives the input from the next tick on, as --set does.
        const std::string spec = value.cast<std::string>();
        released([&] { m.drive(index, spec, name + "=" + spec); });
    } else {
        m.set(index, toBinary32(value, name));
    }
}

std::vector<std::string> Model::names(PortGroup group)
{
    std::vector<std::string> result;
    for (const PortInfo& port : layout().ports) {
        if (port.group == group) {
            result.push_back(port.name);
        }
    }
    return result;
}

double Model::time()
{
    // As the trace's time column reads the tick, so that m.time == trace.time[k] at tick k.
    return times_->seconds(instance().tick());
}

double Model::decimalPeriod()
{
    return TickClock(layout().basePeriod).decimalPeriod();
}

void Model::step(const py::object& n)
{
    const std::int64_t ticks = wholeNumber(n, "step: n", 0, kMaxTicks, tickLimitText());
    ModelInstance& m = instance();
    // This path keeps the GIL and skips busy_ and the SIGINT registration. A single tick of a
    // worker, or any other count including 0, goes through runTicks.
    if (ticks == 1 && local_ != nullptr) {
        // In process: as fast as a call can be, with the failure of any other call.
        if (std::optional<std::string> failure = advanceInstance(m, 1, nullptr, {}).failure) {
            raiseFailure(*failure, {});
        }
        return;
    }
    runTicks([&] { return advanceInstance(m, ticks, nullptr, {}).failure; });
}

void Model::reinit()
{
    // Called just for its checks: it throws if the model is closed or busy, before local_ or
    // worker_ is used.
    instance();
    if (local_ != nullptr) {
        local_->session().reinitialize();
        return;
    }
    released([&] { worker_->reinitialize(); });
}

Snapshot Model::snapshot()
{
    ModelInstance& m = instance();
    return released([&] { return takeSnapshot(m); });
}

void Model::restore(const Snapshot& snapshot)
{
    ModelInstance& m = instance();
    released([&] { restoreSnapshot(m, snapshot); });
}

bool Model::reopen()
{
    instance();
    if (worker_ == nullptr) {
        return false;
    }
    try {
        released([&] { worker_->reopen(); });
    } catch (const InputError&) {
        throw;
    } catch (const RunError& error) {
        throw LoadError(error.what());
    } catch (const StoppedWhileLoading&) {
        throw LoadError(path_ + ": the load was stopped");
    }
    // The instance object stays the same, but its layout is read anew so that time() follows the
    // base period after the reopening.
    times_.emplace(worker_->layout().basePeriod);
    return true;
}

void Model::stop()
{
    if (instance_) {
        instance_->requestStop();
    }
}

void Model::requestStop() noexcept
{
    // Reached from the SIGINT handler while the GIL may be released, so it touches no Python
    // object and does not look at busy_.
    if (ModelInstance* m = instance_.get()) {
        m->requestStop();
    }
}

std::string Model::descriptionJson()
{
    instance();
    if (local_ != nullptr) {
        const LoadedLibrary* library = local_->session().loaded().library();
        if (library == nullptr) {
            throw RunError(path_ + ": the model was not loaded from a file");
        }
        // Compact JSON on one line; bytes that are not valid UTF-8 are replaced instead of making
        // dump throw.
        return describeAsJson(*library, local_->session().description())
            .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
    return released([&] { return worker_->describeJson(); });
}

void Model::raiseFailure(const std::string& failure, const std::function<py::object()>& partial)
{
    // The exception object is built first because `kind` and the partial trace are attributes set
    // on it. It must then be made Python's pending error, since error_already_set takes over
    // whatever is pending.
    py::object error = py::module_::import("modelhost._native").attr("RunError")(path_ + ": " + failure);
    error.attr("kind") = faultKind(failure);
    if (partial) {
        error.attr("_modelhost_partial") = partial();
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

void Model::runTicks(const std::function<std::optional<std::string>()>& ticks, const std::function<py::object()>& partial)
{
    // Must come before busy_ is set: if another thread is running the model this throws, and Idle
    // never gets to clear that thread's flag.
    instance();
    busy_ = true;
    struct Idle {
        bool& busy;
        ~Idle() { busy = false; }
    } idle{busy_};
    std::optional<std::string> failure;
    {
        // Destroyed in reverse order: the GIL is taken back first, then the SIGINT registration
        // ends. `ticks` runs without the GIL and must not touch Python objects. busy_ stays set
        // until the function exits, so `partial` must not go through instance().
        StopOnInterrupt interrupt(*this);
        py::gil_scoped_release release;
        failure = ticks();
    }
    if (failure) {
        raiseFailure(*failure, partial);
    }
    // Runs the Python handlers of pending signals; nonzero means one raised. A handler may raise
    // something other than KeyboardInterrupt, which is passed on without a partial trace.
    if (PyErr_CheckSignals() != 0) {
        py::error_already_set interrupt;
        if (partial && interrupt.matches(PyExc_KeyboardInterrupt)) {
            // The ticks completed so far go with the exception, as `trace`.
            interrupt.value().attr("_modelhost_partial") = partial();
        }
        throw interrupt;
    }
}

std::size_t Model::portNumber(const py::object& port)
{
    const InstanceLayout& l = layout();
    if (py::isinstance<py::str>(port)) {
        return l.portIndex(port.cast<std::string>());
    }
    if (py::isinstance<py::bool_>(port) || !(py::isinstance<py::int_>(port) || py::hasattr(port, "__index__"))) {
        throw InputError("port: expected a name or a port number, got " + reprOf(port));
    }
    const auto count = static_cast<std::int64_t>(l.ports.size());
    py::object number = py::reinterpret_steal<py::object>(PyNumber_Index(port.ptr()));
    if (!number) {
        PyErr_Clear();
        throw InputError("port: expected a name or a port number, got " + reprOf(port));
    }
    int overflow = 0;
    const long long index = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    // With 5 ports, -1 becomes 4 and -6 becomes -1, which is refused. An integer too large for
    // long long also comes back as -1 and would select the last port, hence the overflow test
    // beside the range test.
    const long long i = index < 0 ? index + count : index;
    if (overflow != 0 || i < 0 || i >= count) {
        throw InputError("no port number " + reprOf(number) + " (the library has " + std::to_string(count) + " ports)");
    }
    return static_cast<std::size_t>(i);
}

void bindModel(py::module_& m)
{
    // Every method is entered with the GIL held and releases it itself where needed. `closed`,
    // `library` and `step_timeout` do not pass through instance(), so they also answer on a closed
    // or running model.
    py::class_<Model>(m, "Model", py::dynamic_attr())
        .def(py::init<const py::object&, bool, const py::object&>(), py::arg("library"), py::kw_only(),
             py::arg("in_process") = false, py::arg("step_timeout") = py::none())
        .def("close", &Model::close)
        .def_property_readonly("closed", &Model::closed)
        .def_property_readonly("library", &Model::path)
        .def_property_readonly("in_process", &Model::inProcess)
        .def_property_readonly("step_timeout", &Model::stepTimeout)
        .def("__getitem__", &Model::get, py::arg("port"))
        .def("__setitem__", &Model::set, py::arg("port"), py::arg("value"))
        .def("__len__", &Model::portCount)
        .def("port_index", &Model::portIndex, py::arg("name"))
        .def_property_readonly("inputs", [](Model& self) { return self.names(PortGroup::Input); })
        .def_property_readonly("outputs", [](Model& self) { return self.names(PortGroup::Output); })
        .def_property_readonly("signals", [](Model& self) { return self.names(PortGroup::Signal); })
        .def_property_readonly("tick", &Model::tick)
        .def_property_readonly("time", &Model::time)
        .def_property_readonly("base_period", &Model::basePeriod)
        .def_property_readonly("decimal_period", &Model::decimalPeriod)
        .def_property_readonly("reinit_count", &Model::reinitCount)
        .def("step", &Model::step, py::arg("n") = 1)
        .def("reinit", &Model::reinit)
        .def("stop", &Model::stop)
        .def("_description_json", &Model::descriptionJson)
        .def("_reopen", &Model::reopen)
        .def("snapshot", &Model::snapshot)
        .def("restore", &Model::restore, py::arg("snapshot"))
        .def("_run", &Model::run, py::arg("ticks"), py::arg("stop_time"), py::arg("inputs"), py::arg("input_file"),
             py::arg("reinit_at"), py::arg("record"), py::arg("decimate"));
}

} // namespace modelhost::python
