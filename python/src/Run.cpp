// Model.run: a run of the next ticks recorded into memory, every column handed to numpy
// without a copy.
#include "Model.h"

#include "Recorders.h"
#include "Run.h"
#include "Schedule.h"
#include "Stimulus.h"
#include "TickTime.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdio>
#include <optional>

namespace modelhost::python {

namespace {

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

// Anything but a number or a string that numpy could read as an array (an array, a list,
// a tuple, a pandas Series, a range, ...): one value per tick.
bool isArrayLike(const py::handle& value)
{
    return !py::isinstance<py::str>(value) && !py::isinstance<py::bytes>(value) &&
           (py::hasattr(value, "__len__") || py::hasattr(value, "__iter__"));
}

// Room for the whole trace up front, or an InputError saying why it cannot be recorded
// in memory.
void reserveRows(MemoryRecorder& recorder, std::int64_t ticks, std::int64_t decimate)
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

// One value per tick from a numpy array or anything numpy reads as one: a list, a tuple,
// a pandas Series (its values in order; the index is not looked at).
std::vector<float> toValues(const py::object& value, const std::string& name, std::int64_t count)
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

// The recorded rows as the tuple Trace._from_native reads, each array handed to numpy.
py::tuple result(MemoryRecorder& recorder, std::int64_t first, std::int64_t decimate, const Schedule& schedule)
{
    py::list columns;
    for (std::size_t i = 0; i < recorder.columns().size(); ++i) {
        columns.append(py::make_tuple(recorder.columns()[i].name, handOver(recorder.takeValues(i))));
    }
    return py::make_tuple(handOver(recorder.takeTime()), columns, first, decimate,
                          static_cast<double>(schedule.basePeriod));
}

} // namespace

py::tuple Model::run(const py::object& ticks, const py::object& stopTime, const py::object& inputs,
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
    reserveRows(recorder, count, decimate);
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

} // namespace modelhost::python
