// modelhost._native: the Session, its run loop, trace CSV writing and compare, for Python.
// The pure-Python package around it (modelhost/__init__.py) adds the Trace class, the
// DataFrame conversion and the sweeps.
//
// Loops run with the GIL released, in chunks: between chunks the GIL is taken back and
// pending signals are handled, so Ctrl-C raises KeyboardInterrupt at a tick boundary and
// other Python threads keep running meanwhile.
#include "Compare.h"
#include "Describe.h"
#include "Errors.h"
#include "Number.h"
#include "OutputFile.h"
#include "Recorders.h"
#include "Run.h"
#include "Schedule.h"
#include "LocalInstance.h"
#include "Session.h"
#include "Snapshots.h"
#include "Stimulus.h"
#include "TextDetail.h"
#include "TickTime.h"
#include "TraceCsv.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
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

std::string reprOf(const py::handle& value)
{
    try {
        return py::repr(value);
    } catch (py::error_already_set&) {
        return "<" + std::string(py::str(py::type::handle_of(value).attr("__name__"))) + ">";
    }
}

// The shortest decimal that reads back to the double, for a message ("1e+39").
std::string shortestText(double value)
{
    char text[40] = {};
    std::to_chars(text, text + sizeof text - 1, value);
    return text;
}

// What the number reader says of a number beyond the largest finite binary32 (or double).
[[noreturn]] void throwBeyond(const std::string& what, const std::string& text, bool binary32)
{
    throw InputError(what + ": " + detail::describeNumberProblem(detail::NumberProblem::Overflow, text, binary32));
}

// A Python number (int, float or anything with __float__, not a bool) as a double; `what`
// names the argument in the InputError for anything else.
double toDouble(const py::handle& value, const std::string& what, bool binary32 = false)
{
    if (py::isinstance<py::bool_>(value) ||
        !(py::isinstance<py::float_>(value) || py::isinstance<py::int_>(value) || py::hasattr(value, "__float__"))) {
        throw InputError(what + ": expected a number, got " + reprOf(value));
    }
    const double result = PyFloat_AsDouble(value.ptr());
    if (result == -1.0 && PyErr_Occurred()) {
        const bool overflow = PyErr_ExceptionMatches(PyExc_OverflowError) != 0;
        PyErr_Clear();
        if (overflow) {
            throwBeyond(what, reprOf(value), binary32); // a whole number too large for a double
        }
        throw InputError(what + ": expected a number, got " + reprOf(value));
    }
    return result;
}

// A double rounded to binary32 (to nearest). As everywhere in modelhost, a finite value
// beyond the largest finite binary32 is refused, never turned into an infinity; inf and nan
// stay what they are.
float toBinary32(double value, const std::string& what)
{
    const float rounded = static_cast<float>(value);
    if (std::isinf(rounded) && std::isfinite(value)) {
        throwBeyond(what, shortestText(value), true);
    }
    return rounded;
}

float toBinary32(const py::handle& value, const std::string& what)
{
    return toBinary32(toDouble(value, what, true), what);
}

// "at most 4611686018427387904 (2^62, about 4.6e18)", as the command line says of --ticks.
std::string tickLimitText()
{
    return kTickLimitText;
}

// A whole number (an int or anything with __index__, not a bool) of `low` to `high`;
// `what` names the argument in the InputError for anything else.
std::int64_t wholeNumber(const py::handle& value, const std::string& what, std::int64_t low, std::int64_t high,
                         const std::string& highText)
{
    if (py::isinstance<py::bool_>(value) || !(py::isinstance<py::int_>(value) || py::hasattr(value, "__index__"))) {
        throw InputError(what + ": expected a whole number, got " + reprOf(value));
    }
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) {
        PyErr_Clear();
        throw InputError(what + ": expected a whole number, got " + reprOf(value));
    }
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow < 0 || (overflow == 0 && number < low)) {
        throw InputError(what + ": expected a count of " + std::to_string(low) + " or more, got " + reprOf(value));
    }
    if (overflow > 0 || number > high) {
        throw InputError(what + " " + reprOf(index) + ": " + highText);
    }
    return number;
}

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

// A path as the bytes of the file name: str (encoded as the file system does, so any name
// os.listdir gives works), bytes or os.PathLike. A NUL cannot be in a file name: refused,
// rather than the name cut short at it.
std::string pathText(const py::handle& path, const std::string& what)
{
    py::module_ os = py::module_::import("os");
    py::object name;
    try {
        name = os.attr("fspath")(path);
        if (py::isinstance<py::str>(name)) {
            name = os.attr("fsencode")(name);
        }
    } catch (py::error_already_set&) {
        throw InputError(what + ": expected a path (str, bytes or os.PathLike), got " + reprOf(path));
    }
    std::string text = py::reinterpret_borrow<py::bytes>(name);
    if (text.find('\0') != std::string::npos) {
        throw InputError(what + ": " + reprOf(path) + ": a file name cannot hold a NUL character");
    }
    if (text.empty()) {
        throw InputError(what + ": expected a path, got an empty name");
    }
    return text;
}

// A file name (bytes) as Python text, as os.fsdecode gives it.
py::str pathString(const std::string& path)
{
    return py::reinterpret_steal<py::str>(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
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
    explicit Model(const py::object& path) : path_(pathText(path, "library"))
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
    py::str path() const { return pathString(path_); }

    // ---- ports ---------------------------------------------------------------------------
    // A port by name or by number (Python's indexing: -1 is the last port).
    float get(const py::object& port)
    {
        Session& s = session();
        return s.get(portNumber(s, port));
    }
    void set(const py::object& port, const py::object& value)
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

    void step(const py::object& n)
    {
        const std::int64_t ticks = wholeNumber(n, "step: n", 0, kMaxTicks, tickLimitText());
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

    // What `modelhost describe --json` prints, as its text: the package reads it with json,
    // so the Python dict and the command line's JSON are one schema.
    std::string descriptionJson()
    {
        Session& s = session();
        const LoadedLibrary* library = s.instance().library();
        if (library == nullptr) {
            throw RunError(path_ + ": the model was not loaded from a file");
        }
        return describeAsJson(*library, s.description()).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }

    // ---- run -----------------------------------------------------------------------------
    // Runs the next ticks of this session, recording into memory. Returns
    // (time, [(name, values)], first tick, decimation). Inputs given by a SPEC, an array or a
    // CSV hold their last value afterwards; scalars stay set.
    py::tuple run(const py::object& ticks, const py::object& stopTime, const py::object& inputs,
                  const py::object& inputFiles, const py::object& reinitAt, const py::object& record,
                  const py::object& decimateObject)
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
            count = wholeNumber(ticks, "run: ticks", 0, kMaxTicks, tickLimitText());
        } else {
            const std::int64_t end = tickAtOrAfter(toDouble(stopTime, "stop_time"), schedule, "stop_time");
            if (end < first) {
                throw InputError("run: stop_time " + std::string(py::repr(stopTime)) +
                                 " is before the model's current time (tick " + std::to_string(first) + ")");
            }
            count = end - first;
        }
        const std::int64_t decimate = wholeNumber(decimateObject, "run: decimate", 1, kMaxTicks, tickLimitText());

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
                if (isArrayLike(value)) {
                    p.values = toValues(py::reinterpret_borrow<py::object>(value), name, count);
                } else {
                    p.scalar = toBinary32(value, "inputs[\"" + name + "\"]");
                }
                pending.push_back(std::move(p));
            }
        }
        std::vector<std::string> files;
        for (const py::object& item : asList(inputFiles)) {
            files.push_back(pathText(item, "input_file"));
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
            columns.push_back({port->name, s.portIndex(port->name)});
        }

        bindInputs(s, sets, files);
        for (Pending& p : pending) {
            const std::size_t index = s.inputIndex(p.name);
            if (p.scalar) {
                s.set(index, *p.scalar);
            } else {
                s.drive(index, makeArrayStimulus(std::move(p.values), first));
            }
        }
        s.scheduleReinits(reinitTicks);

        MemoryRecorder recorder(columns, schedule.basePeriod);
        reserveRows(recorder, count, decimate);
        RowTap tap(s, &recorder);
        s.addObserver(tap, decimate);
        struct Detach {
            Session& s;
            RowTap& r;
            ~Detach()
            {
                s.removeObserver(r);
                // What the run drove now holds its last value; nothing runs on into the next call.
                for (std::size_t i = 0; i < s.description().inputs.size(); ++i) {
                    s.drive(i, nullptr);
                }
                s.scheduleReinits({});
            }
        } detach{s, tap};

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
    // Anything but a number or a string that numpy could read as an array (an array, a list,
    // a tuple, a pandas Series, a range, ...): one value per tick.
    static bool isArrayLike(const py::handle& value)
    {
        return !py::isinstance<py::str>(value) && !py::isinstance<py::bytes>(value) &&
               (py::hasattr(value, "__len__") || py::hasattr(value, "__iter__"));
    }

    // Room for the whole trace up front, or an InputError saying why it cannot be recorded
    // in memory.
    static void reserveRows(MemoryRecorder& recorder, std::int64_t ticks, std::int64_t decimate)
    {
        const std::int64_t rows = ticks / decimate + (ticks % decimate != 0);
        try {
            recorder.reserve(static_cast<std::size_t>(rows));
        } catch (const std::exception&) { // std::length_error or std::bad_alloc
            const double bytes = static_cast<double>(rows) * static_cast<double>(8 + 4 * recorder.columns().size());
            char text[40] = {};
            std::snprintf(text, sizeof text, "%.2g", bytes);
            throw InputError("run: ticks " + std::to_string(ticks) + ": " + std::to_string(rows) + " rows of " +
                             std::to_string(recorder.columns().size()) + " columns would take " + text +
                             " bytes of memory, more than can be had; record fewer rows (decimate=), fewer "
                             "columns (record=) or fewer ticks");
        }
    }

    // A port's number from its name or its number (Python's indexing: -1 is the last port).
    static std::size_t portNumber(const Session& s, const py::object& port)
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

    // One value per tick from a numpy array or anything numpy reads as one: a list, a tuple,
    // a pandas Series (its values in order; the index is not looked at).
    static std::vector<float> toValues(const py::object& value, const std::string& name, std::int64_t count)
    {
        const std::string what = "inputs[\"" + name + "\"]";
        py::array array = py::array::ensure(value);
        if (!array) {
            throw InputError(what + ": expected an array of numbers");
        }
        if (array.ndim() == 0) {
            throw InputError(what + ": expected a number, a SPEC string or a one-dimensional array (one value per tick), got " +
                             reprOf(value));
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
        std::vector<float> values(static_cast<std::size_t>(count));
        if (kind == 'O') {
            // Python objects, as a list of ints and floats gives them: each one a number.
            for (py::ssize_t i = 0; i < array.size(); ++i) {
                py::object item = array.attr("item")(i);
                values[static_cast<std::size_t>(i)] = toBinary32(item, what + "[" + std::to_string(i) + "]");
            }
            return values;
        }
        if (kind != 'f' && kind != 'i' && kind != 'u') {
            throw InputError("inputs[\"" + name + "\"]: expected an array of numbers, got dtype " +
                             std::string(py::str(array.dtype())));
        }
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
                values[static_cast<std::size_t>(i)] = toBinary32(view(i), what + "[" + std::to_string(i) + "]");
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
    const std::string target = pathText(path, "path");
    std::vector<float> row(names.size());
    std::vector<RecordedColumn> columns;
    for (std::size_t i = 0; i < names.size(); ++i) {
        columns.push_back({names[i], i});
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
            recorder->observe(firstTick + r * decimate, row);
        }
        recorder->finish();
    }
    output.commit();
}

// A tolerance of compare: None, or a number of 0 or more.
std::optional<double> tolerance(const py::object& value, const char* what)
{
    if (value.is_none()) {
        return std::nullopt;
    }
    const double number = toDouble(value, std::string("compare: ") + what);
    if (!(number >= 0)) {
        throw InputError(std::string("compare: ") + what + ": expected a tolerance of 0 or more, got " + reprOf(value));
    }
    return number;
}

// None, one str or an iterable of str (`expected` says what they are) of compare's `what`.
std::vector<std::string> patternList(const py::object& value, const char* what, const char* expected = "names or globs")
{
    std::vector<std::string> patterns;
    for (const py::object& item : asList(value)) {
        if (!py::isinstance<py::str>(item)) {
            throw InputError(std::string("compare: ") + what + ": expected " + expected + ", got " + reprOf(item));
        }
        patterns.push_back(item.cast<std::string>());
    }
    return patterns;
}

// compare with the options of `modelhost compare`: (ok, the verdict as text, notes, the
// verdicts as the JSON of --report, the JUnit XML). aName and bName name the traces in the
// report and its errors instead of their paths.
py::tuple compare(const py::object& a, const py::object& b, const py::object& ulps, const py::object& absTol,
                  const py::object& relTol, const py::object& tolerances, const py::object& columns,
                  const py::object& ignore, const py::object& bits, const py::object& tube, const std::string& aName,
                  const std::string& bName)
{
    CompareOptions options;
    options.ulps = ulps.is_none() ? std::nullopt
                                  : std::optional<std::uint32_t>(static_cast<std::uint32_t>(wholeNumber(
                                        ulps, "compare: ulps", 0, 0xffffffff, "at most 4294967295")));
    options.absTol = tolerance(absTol, "abs_tol");
    options.relTol = tolerance(relTol, "rel_tol");
    for (const std::string& text : patternList(tolerances, "tol", "\"NAME=SPEC\" strings")) {
        options.tolerances.push_back(parseSignalTolerance(text, "compare: tol"));
    }
    options.columns = patternList(columns, "columns");
    options.ignore = patternList(ignore, "ignore");
    if (!py::isinstance<py::bool_>(bits)) {
        throw InputError("compare: bits: expected True or False, got " + reprOf(bits));
    }
    options.bits = bits.cast<bool>();
    options.tube = static_cast<std::uint32_t>(wholeNumber(tube, "compare: tube", 0, 0xffffffff, "at most 4294967295"));
    options.a = pathText(a, "compare: a");
    options.b = pathText(b, "compare: b");
    options.aName = aName;
    options.bName = bName;
    std::ostringstream out;
    std::ostringstream err;
    CompareResult result;
    {
        py::gil_scoped_release release;
        result = compareTraceFiles(options);
        if (result.columnOrderDiffers) {
            err << "modelhost: " << result.a << " and " << result.b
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
    const std::string file = pathText(path, "read_trace: path");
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
    const std::string target = pathText(path, "path");
    std::vector<float> row(names.size());
    std::vector<RecordedColumn> columns;
    for (std::size_t i = 0; i < names.size(); ++i) {
        columns.push_back({names[i], i});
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
            recorder->observe(firstTick + r * decimate, row);
        }
        recorder->finish();
    }
    output.commit();
}

// Sets the Python error of `type` to a message of the core, whose file names are bytes of
// any kind: bytes that are not UTF-8 show as \xNN.
void raise(PyObject* type, const char* message)
{
    PyObject* text = PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::strlen(message)), "backslashreplace");
    if (text == nullptr) {
        return; // the decoding's own error stands
    }
    PyErr_SetObject(type, text);
    Py_DECREF(text);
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
            raise(inputError.ptr(), e.what());
        } catch (const LoadError& e) {
            raise(libraryError.ptr(), e.what());
        } catch (const RunError& e) {
            raise(runError.ptr(), e.what());
        }
    });

    python::registerSnapshots(m);
    py::class_<Model>(m, "Model", py::dynamic_attr())
        .def(py::init<const py::object&>(), py::arg("library"))
        .def("snapshot", [](Model& model) { return python::takeSnapshot(model.session()); })
        .def("restore", [](Model& model, const Snapshot& s) { python::restoreSnapshot(model.session(), s); },
             py::arg("snapshot"))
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

    m.def("write_trace_csv", &writeTraceCsv, py::arg("path"), py::arg("names"), py::arg("columns"),
          py::arg("first_tick"), py::arg("decimate"), py::arg("base_period"), py::arg("hex"));
    m.def("compare", &compare, py::arg("a"), py::arg("b"), py::arg("ulps") = py::none(),
          py::arg("abs_tol") = py::none(), py::arg("rel_tol") = py::none(), py::arg("tol") = py::none(),
          py::arg("columns") = py::none(), py::arg("ignore") = py::none(), py::arg("bits") = false,
          py::arg("tube") = 0, py::arg("a_name") = "", py::arg("b_name") = "");
    m.def("read_trace", &readTrace, py::arg("path"));
    m.def("write_trace_mat", &writeTraceMat, py::arg("path"), py::arg("names"), py::arg("columns"),
          py::arg("first_tick"), py::arg("decimate"), py::arg("base_period"));
    m.attr("mat_files") = matFilesAvailable();
    // The version `modelhost --version` prints ("modelhost 1.1"), and its number alone.
    m.attr("version_text") = kModelhostVersion;
    m.attr("__version__") = std::string(kModelhostVersion).substr(std::string(kModelhostVersion).rfind(' ') + 1);
}
