#include "Model.h"

#include "Describe.h"
#include "Recorders.h"
#include "Stimulus.h"
#include "TickTime.h"

#include <pybind11/stl.h>

#include <algorithm>

namespace modelhost::python {

namespace {

// Ticks per chunk between two looks at pending signals: well under a millisecond of work.
constexpr std::int64_t kChunkTicks = 1 << 16;

} // namespace

Model::Model(const py::object& path) : path_(pathText(path, "library"))
{
    try {
        session_ = std::make_unique<Session>(Instance::open(path_));
        times_.emplace(session_->schedule().basePeriod);
    } catch (const RunError& error) {
        throw LoadError(error.what());
    }
}

Session& Model::session()
{
    if (!session_) {
        throw InputError(path_ + ": the model is closed");
    }
    if (busy_) {
        throw RunError(path_ + ": the model is running in another thread");
    }
    return *session_;
}

void Model::close()
{
    if (busy_) {
        throw RunError(path_ + ": the model is running in another thread");
    }
    session_.reset();
}

float Model::get(const py::object& port)
{
    Session& s = session();
    return s.get(portNumber(s, port));
}

void Model::set(const py::object& port, const py::object& value)
{
    Session& s = session();
    const std::string name = py::isinstance<py::str>(port) ? port.cast<std::string>() : s.port(portNumber(s, port)).name;
    std::size_t index = s.inputIndex(name);
    if (py::isinstance<py::str>(value)) {
        // A SPEC drives the input from the next tick on, as --set does.
        std::string spec = value.cast<std::string>();
        s.drive(index, parseStimulusSpec(spec, name + "=" + spec, s.schedule().basePeriod));
    } else {
        s.set(index, toBinary32(value, name));
    }
}

std::vector<std::string> Model::names(PortGroup group)
{
    std::vector<std::string> result;
    Session& s = session();
    for (std::size_t i = 0; i < s.portCount(); ++i) {
        if (s.port(i).group == group) {
            result.push_back(s.port(i).name);
        }
    }
    return result;
}

double Model::time()
{
    // As the trace's time column reads the tick, so that m.time == trace.time[k] at tick k.
    return times_->seconds(session().tick());
}

void Model::step(const py::object& n)
{
    const std::int64_t ticks = wholeNumber(n, "step: n", 0, kMaxTicks, tickLimitText());
    Session& s = session();
    if (ticks == 1) {
        s.advance(1);
        return;
    }
    advance(s, ticks);
}

void Model::stop()
{
    if (session_) {
        session_->requestStop();
    }
}

std::string Model::descriptionJson()
{
    Session& s = session();
    const LoadedLibrary* library = s.instance().library();
    if (library == nullptr) {
        throw RunError(path_ + ": the model was not loaded from a file");
    }
    return describeAsJson(*library, s.description()).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void Model::advance(Session& s, std::int64_t ticks)
{
    busy_ = true;
    struct Idle {
        bool& busy;
        ~Idle() { busy = false; }
    } idle{busy_};
    std::int64_t done = 0;
    while (done < ticks) {
        AdvanceResult r;
        {
            py::gil_scoped_release release;
            r = s.advance(std::min(kChunkTicks, ticks - done));
        }
        done += r.ticks;
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
        if (r.stopped) {
            break;
        }
    }
}

std::size_t Model::portNumber(const Session& s, const py::object& port)
{
    if (py::isinstance<py::str>(port)) {
        return s.portIndex(port.cast<std::string>());
    }
    if (py::isinstance<py::bool_>(port) || !(py::isinstance<py::int_>(port) || py::hasattr(port, "__index__"))) {
        throw InputError("port: expected a name or a port number, got " + reprOf(port));
    }
    const auto count = static_cast<std::int64_t>(s.portCount());
    py::object number = py::reinterpret_steal<py::object>(PyNumber_Index(port.ptr()));
    if (!number) {
        PyErr_Clear();
        throw InputError("port: expected a name or a port number, got " + reprOf(port));
    }
    int overflow = 0;
    const long long index = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    const long long i = index < 0 ? index + count : index;
    if (overflow != 0 || i < 0 || i >= count) {
        throw InputError("no port number " + reprOf(number) + " (the library has " + std::to_string(count) +
                         " ports)");
    }
    return static_cast<std::size_t>(i);
}

void bindModel(py::module_& m)
{
    py::class_<Model>(m, "Model", py::dynamic_attr())
        .def(py::init<const py::object&>(), py::arg("library"))
        .def("close", &Model::close)
        .def_property_readonly("closed", &Model::closed)
        .def_property_readonly("library", &Model::path)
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
        .def("_run", &Model::run, py::arg("ticks"), py::arg("stop_time"), py::arg("inputs"), py::arg("input_file"),
             py::arg("reinit_at"), py::arg("record"), py::arg("decimate"));
}

} // namespace modelhost::python
