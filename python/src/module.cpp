// modelhost._native: the Session, its run loop, trace CSV writing and compare, for Python.
// The pure-Python package around it (modelhost/__init__.py) adds the Trace class, the
// DataFrame conversion and the sweeps.
//
// Loops run with the GIL released, in chunks: between chunks the GIL is taken back and
// pending signals are handled, so Ctrl-C raises KeyboardInterrupt at a tick boundary and
// other Python threads keep running meanwhile.
#include "Compare.h"
#include "Errors.h"
#include "Number.h"
#include "OutputFile.h"
#include "Recorders.h"
#include "Run.h"
#include "Schedule.h"
#include "Session.h"
#include "Stimulus.h"
#include "TraceCsv.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace modelhost;

namespace {

// A library that does not load: OSError on the Python side. RunError elsewhere is a failed run.
struct LoadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Ticks per chunk between two looks at pending signals: well under a millisecond of work.
constexpr std::int64_t kChunkTicks = 1 << 16;

// Rounds a Python number to binary32 (round to nearest, like any double-to-float conversion).
float toBinary32(double value)
{
    return static_cast<float>(value);
}

// One value per tick of a run, from a numpy array. Ticks past the end (a stimulus block is
// filled ahead of the run's last tick) hold the last value.
class ArrayStimulus final : public BlockStimulus<ArrayStimulus> {
public:
    ArrayStimulus(std::vector<float> values, std::int64_t firstTick) : values_(std::move(values)), first_(firstTick) {}

    float at(std::int64_t tick, double) override
    {
        std::int64_t i = std::clamp<std::int64_t>(tick - first_, 0, static_cast<std::int64_t>(values_.size()) - 1);
        return values_[static_cast<std::size_t>(i)];
    }

private:
    std::vector<float> values_;
    std::int64_t first_;
};

template <class T>
py::array_t<T> handOver(std::vector<T>&& values)
{
    if (values.empty()) {
        return py::array_t<T>(0);
    }
    auto* owned = new std::vector<T>(std::move(values));
    py::capsule owner(owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
    return py::array_t<T>({owned->size()}, {sizeof(T)}, owned->data(), owner);
}

std::string pathText(const py::handle& path)
{
    return py::str(py::module_::import("os").attr("fspath")(path));
}

// None, one item or an iterable of items, as a list.
std::vector<py::object> asList(const py::object& value)
{
    std::vector<py::object> items;
    if (value.is_none()) {
        return items;
    }
    if (py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value) || !py::hasattr(value, "__iter__") ||
        py::hasattr(value, "__fspath__")) {
        items.push_back(value);
        return items;
    }
    for (py::handle item : value) {
        items.push_back(py::reinterpret_borrow<py::object>(item));
    }
    return items;
}

class Model {
public:
    explicit Model(const py::object& path) : path_(pathText(path))
    {
        try {
            session_ = std::make_unique<Session>(Instance::open(path_));
        } catch (const RunError& error) {
            throw LoadError(error.what());
        }
    }

    Session& session()
    {
        if (!session_) {
            throw InputError(path_ + ": the model is closed");
        }
        if (busy_) {
            throw RunError(path_ + ": the model is running in another thread");
        }
        return *session_;
    }

    void close()
    {
        if (busy_) {
            throw RunError(path_ + ": the model is running in another thread");
        }
        session_.reset();
    }
    bool closed() const { return !session_; }
    const std::string& path() const { return path_; }

    // ---- ports ---------------------------------------------------------------------------
    float get(const std::string& name) { return session().get(name); }
    float getAt(std::int64_t index)
    {
        Session& s = session();
        return s.get(portNumber(s, index));
    }
    void set(const std::string& name, const py::object& value)
    {
        Session& s = session();
        std::size_t index = s.inputIndex(name);
        if (py::isinstance<py::str>(value)) {
            // A SPEC drives the input from the next tick on, as --set does.
            std::string spec = value.cast<std::string>();
            s.drive(index, parseStimulusSpec(spec, name + "=" + spec, s.schedule().basePeriod));
        } else {
            s.set(index, toBinary32(toDouble(value, name)));
        }
    }
    void setAt(std::int64_t index, const py::object& value)
    {
        Session& s = session();
        set(s.port(portNumber(s, index)).name, value);
    }
    std::size_t portIndex(const std::string& name) { return session().portIndex(name); }
    std::vector<std::string> names(PortGroup group)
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
    std::size_t portCount() { return session().portCount(); }

    // ---- ticks ---------------------------------------------------------------------------
    std::int64_t tick() { return session().tick(); }
    double time() { return session().time(); }
    double basePeriod() { return session().schedule().basePeriod; }
    double decimalPeriod() { return session().schedule().clock.decimalPeriod(); }
    std::int64_t reinitCount() { return session().reinitCount(); }

    void step(std::int64_t ticks)
    {
        if (ticks < 0) {
            throw InputError("step: expected a count of 0 or more ticks, got " + std::to_string(ticks));
        }
        Session& s = session();
        if (ticks == 1) {
            s.advance(1);
            return;
        }
        advance(s, ticks);
    }

    void reinit() { session().reinitialize(); }
    void stop()
    {
        if (session_) {
            session_->requestStop();
        }
    }

    py::dict description()
    {
        Session& s = session();
        const LibraryDescription& d = s.description();
        py::dict out;
        out["library"] = path_;
        out["version"] = py::bytes(reinterpret_cast<const char*>(d.version.data()), d.version.size());
        py::list models;
        for (std::size_t i = 0; i < d.models.size(); ++i) {
            const ModelRow& row = d.models[i];
            char text[kNumberTextCapacity + 1] = {};
            formatShortest(row.period, text);
            py::dict model;
            model["row"] = i;
            model["id"] = row.modelId;
            model["name"] = row.name;
            model["period"] = static_cast<double>(row.period);
            model["period_text"] = std::string(text);
            model["period_bits"] = bitsOf(row.period);
            model["step_every"] = s.schedule().stepEvery[i];
            models.append(model);
        }
        out["models"] = models;
        char base[kNumberTextCapacity + 1] = {};
        formatShortest(s.schedule().basePeriod, base);
        out["base_period"] = static_cast<double>(s.schedule().basePeriod);
        out["base_period_text"] = std::string(base);
        auto ports = [](const std::vector<PortRow>& rows) {
            py::list list;
            for (const PortRow& row : rows) {
                py::dict port;
                port["name"] = row.name;
                port["model_id"] = row.modelId;
                port["block_id"] = row.blockId;
                port["kind"] = row.kind;
                list.append(port);
            }
            return list;
        };
        out["inputs"] = ports(d.inputs);
        out["outputs"] = ports(d.outputs);
        out["signals"] = ports(d.signals);
        return out;
    }

    // ---- run -----------------------------------------------------------------------------
    // Runs the next ticks of this session, recording into memory. Returns
    // (time, [(name, values)], first tick, decimation). Inputs given by a SPEC, an array or a
    // CSV hold their last value afterwards; scalars stay set.
    py::tuple run(const py::object& ticks, const py::object& stopTime, const py::object& inputs,
                  const py::object& inputFiles, const py::object& reinitAt, const py::object& record,
                  std::int64_t decimate)
    {
        Session& s = session();
        const Schedule& schedule = s.schedule();
        const std::int64_t first = s.tick();

        if (ticks.is_none() == stopTime.is_none()) {
            throw InputError(ticks.is_none() ? "run: give the run's length: ticks=N or stop_time=SECONDS"
                                             : "run: give either ticks or stop_time, not both");
        }
        std::int64_t count = 0;
        if (!ticks.is_none()) {
            if (!py::isinstance<py::int_>(ticks)) {
                throw InputError("run: ticks must be a whole number, got " + std::string(py::repr(ticks)));
            }
            count = ticks.cast<std::int64_t>();
            if (count < 0) {
                throw InputError("run: ticks: expected a count of 0 or more");
            }
        } else {
            const std::int64_t end = tickAtOrAfter(toDouble(stopTime, "stop_time"), schedule, "stop_time");
            if (end < first) {
                throw InputError("run: stop_time " + std::string(py::repr(stopTime)) +
                                 " is before the model's current time (tick " + std::to_string(first) + ")");
            }
            count = end - first;
        }
        if (decimate < 1) {
            throw InputError("run: decimate: expected a count of 1 or more");
        }

        std::vector<std::int64_t> reinitTicks;
        for (const py::object& item : asList(reinitAt)) {
            const double seconds = toDouble(item, "reinit_at");
            const std::int64_t tick = tickAtOrAfter(seconds, schedule, "reinit_at");
            if (tick < first || tick >= first + count) {
                throw InputError("run: reinit_at " + std::string(py::repr(item)) + ": not within the run (ticks " +
                                 std::to_string(first) + " to " + std::to_string(first + count - 1) + ")");
            }
            reinitTicks.push_back(tick);
        }

        // Every input is checked by bindInputs, which also catches an input given twice;
        // scalars and arrays go in as a placeholder first and are applied afterwards.
        std::vector<InputSetting> sets;
        struct Pending {
            std::string name;
            std::optional<float> scalar;
            std::vector<float> values;
        };
        std::vector<Pending> pending;
        if (!inputs.is_none()) {
            if (!py::isinstance<py::dict>(inputs)) {
                throw InputError("run: inputs must be a dict of input name to value, SPEC or array");
            }
            for (auto [key, value] : py::reinterpret_borrow<py::dict>(inputs)) {
                if (!py::isinstance<py::str>(key)) {
                    throw InputError("run: inputs: names must be strings, got " + std::string(py::repr(key)));
                }
                const std::string name = key.cast<std::string>();
                if (py::isinstance<py::str>(value)) {
                    const std::string spec = value.cast<std::string>();
                    sets.push_back({name, spec, name + "=" + spec});
                    continue;
                }
                sets.push_back({name, "0", "inputs[\"" + name + "\"]"});
                Pending p{name, std::nullopt, {}};
                if (py::isinstance<py::array>(value) || py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
                    p.values = toValues(py::reinterpret_borrow<py::object>(value), name, count);
                } else {
                    p.scalar = toBinary32(toDouble(value, "inputs[\"" + name + "\"]"));
                }
                pending.push_back(std::move(p));
            }
        }
        std::vector<std::string> files;
        for (const py::object& item : asList(inputFiles)) {
            files.push_back(pathText(item));
        }

        std::vector<std::string> patterns;
        for (const py::object& item : asList(record)) {
            if (!py::isinstance<py::str>(item)) {
                throw InputError("run: record: expected names or globs, got " + std::string(py::repr(item)));
            }
            patterns.push_back(item.cast<std::string>());
        }
        std::vector<RecordedColumn> columns;
        for (const PortRow* port : selectColumns(patterns, s.description())) {
            if (port->name == "time") {
                throw InputError("run: record: the port named \"time\" would clash with the time column");
            }
            columns.push_back({port->name, port->address});
        }

        bindInputs(s, sets, files);
        for (Pending& p : pending) {
            const std::size_t index = s.inputIndex(p.name);
            if (p.scalar) {
                s.set(index, *p.scalar);
            } else {
                s.drive(index, std::make_unique<ArrayStimulus>(std::move(p.values), first));
            }
        }
        s.scheduleReinits(reinitTicks);

        MemoryRecorder recorder(columns, schedule.basePeriod);
        recorder.reserve(static_cast<std::size_t>((count + decimate - 1) / decimate));
        s.addObserver(recorder, decimate);
        struct Detach {
            Session& s;
            MemoryRecorder& r;
            ~Detach()
            {
                s.removeObserver(r);
                // What the run drove now holds its last value; nothing runs on into the next call.
                for (std::size_t i = 0; i < s.description().inputs.size(); ++i) {
                    s.drive(i, nullptr);
                }
                s.scheduleReinits({});
            }
        } detach{s, recorder};

        try {
            advance(s, count);
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_KeyboardInterrupt)) {
                throw;
            }
            // The ticks completed so far go with the exception, as `trace`.
            py::tuple partial = result(recorder, first, decimate, schedule);
            error.restore();
            PyObject *type, *value, *traceback;
            PyErr_Fetch(&type, &value, &traceback);
            PyErr_NormalizeException(&type, &value, &traceback);
            PyObject_SetAttrString(value, "_modelhost_partial", partial.ptr());
            PyErr_Restore(type, value, traceback);
            throw py::error_already_set();
        }
        return result(recorder, first, decimate, schedule);
    }

private:
    // Python's indexing: -1 is the last port.
    static std::size_t portNumber(const Session& s, std::int64_t index)
    {
        const auto count = static_cast<std::int64_t>(s.portCount());
        const std::int64_t i = index < 0 ? index + count : index;
        if (i < 0 || i >= count) {
            throw InputError("no port number " + std::to_string(index) + " (the library has " + std::to_string(count) +
                             " ports)");
        }
        return static_cast<std::size_t>(i);
    }

    static double toDouble(const py::handle& value, const std::string& what)
    {
        if (py::isinstance<py::bool_>(value) ||
            !(py::isinstance<py::float_>(value) || py::isinstance<py::int_>(value) || py::hasattr(value, "__float__"))) {
            throw InputError(what + ": expected a number, got " + std::string(py::repr(value)));
        }
        return value.cast<double>();
    }

    static std::vector<float> toValues(const py::object& value, const std::string& name, std::int64_t count)
    {
        py::array array = py::array::ensure(value);
        if (!array) {
            throw InputError("inputs[\"" + name + "\"]: expected an array of numbers");
        }
        if (array.ndim() != 1) {
            throw InputError("inputs[\"" + name + "\"]: expected a one-dimensional array (one value per tick), got " +
                             std::to_string(array.ndim()) + " dimensions");
        }
        if (static_cast<std::int64_t>(array.size()) != count) {
            throw InputError("inputs[\"" + name + "\"]: the array has " + std::to_string(array.size()) +
                             " values; the run has " + std::to_string(count) + " ticks (one value per tick)");
        }
        const char kind = array.dtype().kind();
        if (kind != 'f' && kind != 'i' && kind != 'u') {
            throw InputError("inputs[\"" + name + "\"]: expected an array of numbers, got dtype " +
                             std::string(py::str(array.dtype())));
        }
        std::vector<float> values(static_cast<std::size_t>(count));
        if (array.dtype().is(py::dtype::of<float>())) {
            auto typed = py::array_t<float, py::array::forcecast>::ensure(array);
            auto view = typed.unchecked<1>();
            for (py::ssize_t i = 0; i < view.shape(0); ++i) {
                values[static_cast<std::size_t>(i)] = view(i);
            }
        } else {
            auto typed = py::array_t<double, py::array::forcecast>::ensure(array);
            if (!typed) {
                throw InputError("inputs[\"" + name + "\"]: cannot read the array as numbers");
            }
            auto view = typed.unchecked<1>();
            for (py::ssize_t i = 0; i < view.shape(0); ++i) {
                values[static_cast<std::size_t>(i)] = toBinary32(view(i));
            }
        }
        return values;
    }

    py::tuple result(MemoryRecorder& recorder, std::int64_t first, std::int64_t decimate, const Schedule& schedule)
    {
        py::list columns;
        for (std::size_t i = 0; i < recorder.columns().size(); ++i) {
            columns.append(py::make_tuple(recorder.columns()[i].name, handOver(recorder.takeValues(i))));
        }
        return py::make_tuple(handOver(recorder.takeTime()), columns, first, decimate,
                              static_cast<double>(schedule.basePeriod));
    }

    // The ticks in chunks with the GIL released; a signal handler that raises (Ctrl-C) ends
    // the loop at the chunk's last tick boundary, and requestStop() from another thread ends it
    // at the next tick boundary.
    void advance(Session& s, std::int64_t ticks)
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

    std::string path_;
    std::unique_ptr<Session> session_;
    bool busy_ = false; // guarded by the GIL
};

// Writes a trace as `modelhost run` would: columns of one value per row, rows at
// firstTick, firstTick + decimate, ...
void writeTraceCsv(const py::object& path, const std::vector<std::string>& names, const std::vector<py::array_t<float, py::array::forcecast>>& arrays,
                   std::int64_t firstTick, std::int64_t decimate, double basePeriod, bool hex)
{
    if (names.size() != arrays.size()) {
        throw InputError("write_csv: one name per column");
    }
    py::ssize_t rows = -1;
    for (const auto& array : arrays) {
        if (array.ndim() != 1 || (rows >= 0 && array.shape(0) != rows)) {
            throw InputError("write_csv: every column must be one-dimensional and of the same length");
        }
        rows = array.shape(0);
    }
    if (rows < 0) {
        rows = 0;
    }
    const std::string target = pathText(path);
    std::vector<float> row(names.size());
    std::vector<RecordedColumn> columns;
    for (std::size_t i = 0; i < names.size(); ++i) {
        columns.push_back({names[i], &row[i]});
    }
    OutputFile output(target, true);
    std::unique_ptr<Recorder> recorder =
        makeCsvRecorder(output.stream(), output.isStandardOutput() ? "standard output" : target, columns,
                        static_cast<float>(basePeriod), hex);
    std::vector<const float*> data;
    for (const auto& array : arrays) {
        data.push_back(array.data());
    }
    {
        py::gil_scoped_release release;
        for (py::ssize_t r = 0; r < rows; ++r) {
            for (std::size_t i = 0; i < data.size(); ++i) {
                row[i] = data[i][r];
            }
            recorder->observe(firstTick + r * decimate);
        }
        recorder->finish();
    }
    output.commit();
}

// compare with the options of `modelhost compare`: (ok, the verdict as text, notes, the
// verdicts as the JSON of --report).
py::tuple compare(const py::object& a, const py::object& b, std::optional<std::uint32_t> ulps,
                  std::optional<double> absTol, std::optional<double> relTol, const std::vector<std::string>& tolerances,
                  const std::vector<std::string>& columns, const std::vector<std::string>& ignore, bool bits,
                  std::uint32_t tube)
{
    CompareOptions options;
    options.a = pathText(a);
    options.b = pathText(b);
    options.ulps = ulps;
    options.absTol = absTol;
    options.relTol = relTol;
    for (const std::string& tolerance : tolerances) {
        options.tolerances.push_back(parseSignalTolerance(tolerance, "tol"));
    }
    options.columns = columns;
    options.ignore = ignore;
    options.bits = bits;
    options.tube = tube;
    std::ostringstream out;
    std::ostringstream err;
    CompareResult result;
    {
        py::gil_scoped_release release;
        result = compareTraceFiles(options);
        if (result.columnOrderDiffers) {
            err << "note: " << result.a << " and " << result.b
                << " hold the same columns in a different order; comparing them by name\n";
        }
        writeCompareText(result, out);
    }
    return py::make_tuple(result.ok, out.str(), err.str(), compareJson(result), compareJunit(result));
}

// A trace file of any kind (CSV, hex CSV, MAT) as (time, [(name, values)]): float64 seconds
// and one float32 array a column holding the bits as read.
py::tuple readTrace(const py::object& path)
{
    const std::string file = pathText(path);
    std::vector<double> times;
    std::vector<std::vector<std::uint32_t>> values;
    std::vector<std::string> names;
    {
        py::gil_scoped_release release;
        std::unique_ptr<TraceSource> source = TraceSource::open(file);
        names = source->columns();
        values.resize(names.size());
        TraceRow row;
        while (source->next(row)) {
            times.push_back(row.time);
            for (std::size_t i = 0; i < names.size(); ++i) {
                values[i].push_back(row.values[i]);
            }
        }
    }
    py::array_t<double> time(static_cast<py::ssize_t>(times.size()));
    std::copy(times.begin(), times.end(), time.mutable_data());
    py::list columns;
    for (std::size_t i = 0; i < names.size(); ++i) {
        py::array_t<float> column(static_cast<py::ssize_t>(times.size()));
        if (!times.empty()) {
            std::memcpy(column.mutable_data(), values[i].data(), values[i].size() * sizeof(std::uint32_t));
        }
        columns.append(py::make_tuple(names[i], column));
    }
    return py::make_tuple(time, columns);
}

// Writes a trace as `modelhost run -o FILE.mat` would (native build with libmatio).
void writeTraceMat(const py::object& path, const std::vector<std::string>& names,
                   const std::vector<py::array_t<float, py::array::forcecast>>& arrays, std::int64_t firstTick,
                   std::int64_t decimate, double basePeriod)
{
    if (!matOutputAvailable()) {
        throw InputError("to_mat: MAT files need the native build with libmatio");
    }
    if (names.size() != arrays.size()) {
        throw InputError("to_mat: one name per column");
    }
    py::ssize_t rows = -1;
    for (const auto& array : arrays) {
        if (array.ndim() != 1 || (rows >= 0 && array.shape(0) != rows)) {
            throw InputError("to_mat: every column must be one-dimensional and of the same length");
        }
        rows = array.shape(0);
    }
    rows = std::max<py::ssize_t>(rows, 0);
    const std::string target = pathText(path);
    std::vector<float> row(names.size());
    std::vector<RecordedColumn> columns;
    for (std::size_t i = 0; i < names.size(); ++i) {
        columns.push_back({names[i], &row[i]});
    }
    OutputFile output(target, false);
    std::unique_ptr<Recorder> recorder =
        makeMatRecorder(output.writingPath(), columns, static_cast<float>(basePeriod), rows, target);
    {
        py::gil_scoped_release release;
        for (py::ssize_t r = 0; r < rows; ++r) {
            for (std::size_t i = 0; i < arrays.size(); ++i) {
                row[i] = arrays[i].data()[r];
            }
            recorder->observe(firstTick + r * decimate);
        }
        recorder->finish();
    }
    output.commit();
}

} // namespace

PYBIND11_MODULE(_native, m)
{
    m.doc() = "modelhost's core: private model instances, the run loop, traces and compare";

    static py::exception<InputError> inputError(m, "InputError", PyExc_ValueError);
    static py::exception<LoadError> libraryError(m, "LibraryError", PyExc_OSError);
    static py::exception<RunError> runError(m, "RunError", PyExc_RuntimeError);
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) {
                std::rethrow_exception(p);
            }
        } catch (const InputError& e) {
            PyErr_SetString(inputError.ptr(), e.what());
        } catch (const LoadError& e) {
            PyErr_SetString(libraryError.ptr(), e.what());
        } catch (const RunError& e) {
            PyErr_SetString(runError.ptr(), e.what());
        }
    });

    py::class_<Model>(m, "Model", py::dynamic_attr())
        .def(py::init<const py::object&>(), py::arg("library"))
        .def("close", &Model::close)
        .def_property_readonly("closed", &Model::closed)
        .def_property_readonly("library", &Model::path)
        .def("__getitem__", &Model::get, py::arg("port"))
        .def("__getitem__", &Model::getAt, py::arg("index"))
        .def("__setitem__", &Model::set, py::arg("port"), py::arg("value"))
        .def("__setitem__", &Model::setAt, py::arg("index"), py::arg("value"))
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
        .def_property_readonly("description", &Model::description)
        .def("_run", &Model::run, py::arg("ticks"), py::arg("stop_time"), py::arg("inputs"), py::arg("input_file"),
             py::arg("reinit_at"), py::arg("record"), py::arg("decimate"));

    m.def("write_trace_csv", &writeTraceCsv, py::arg("path"), py::arg("names"), py::arg("columns"),
          py::arg("first_tick"), py::arg("decimate"), py::arg("base_period"), py::arg("hex"));
    m.def("compare", &compare, py::arg("a"), py::arg("b"), py::arg("ulps") = py::none(),
          py::arg("abs_tol") = py::none(), py::arg("rel_tol") = py::none(), py::arg("tol") = std::vector<std::string>(),
          py::arg("columns") = std::vector<std::string>(), py::arg("ignore") = std::vector<std::string>(),
          py::arg("bits") = false, py::arg("tube") = 0);
    m.def("read_trace", &readTrace, py::arg("path"));
    m.def("write_trace_mat", &writeTraceMat, py::arg("path"), py::arg("names"), py::arg("columns"),
          py::arg("first_tick"), py::arg("decimate"), py::arg("base_period"));
    m.attr("mat_files") = matFilesAvailable();
}
