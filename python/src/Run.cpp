// Model.run: a run of the next ticks on the run plan. A worker instance writes the rows into
// columns of shared memory that become the numpy arrays; a local instance's rows go through
// the execution to a column recorder whose arrays numpy takes over. Either way no copy.
#include "Model.h"
#include "SharedColumns.h"

#include "Execution.h"
#include "Inputs.h"
#include "RunPlan.h"
#include "TickTime.h"
#include "WorkerInstance.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <span>

namespace modelhost::python {

namespace {

// The rows of a run as columns: the values of the chosen ports, each column one contiguous
// array for numpy to own. (The rows' times follow from the first tick and the decimation: the
// Trace makes that column when it is first read.)
class ColumnRecorder final : public RowObserver {
public:
    explicit ColumnRecorder(std::vector<std::size_t> ports) : ports_(std::move(ports)), values_(ports_.size()) {}

    void reserve(std::size_t rows)
    {
        for (std::vector<float>& column : values_) {
            column.reserve(rows);
        }
    }

    void observe(std::int64_t, std::span<const float> values) override
    {
        for (std::size_t i = 0; i < ports_.size(); ++i) {
            values_[i].push_back(values[ports_[i]]);
        }
        ++rows_;
    }

    // The columns as the tuple Trace._from_native reads; the recorder is empty afterwards.
    py::tuple take(const InstanceLayout& layout, std::int64_t first, std::int64_t decimate)
    {
        py::list columns;
        for (std::size_t i = 0; i < ports_.size(); ++i) {
            columns.append(py::make_tuple(layout.ports[ports_[i]].name, handOver(std::exchange(values_[i], {}))));
        }
        return py::make_tuple(py::none(), columns, first, decimate, static_cast<double>(layout.basePeriod),
                              std::exchange(rows_, 0));
    }

private:
    std::vector<std::size_t> ports_;
    std::vector<std::vector<float>> values_;
    std::int64_t rows_ = 0;
};

// Anything but a number or a string that numpy could read as an array (an array, a list,
// a tuple, a pandas Series, a range, ...): one value per tick.
bool isArrayLike(const py::handle& value)
{
    return !py::isinstance<py::str>(value) && !py::isinstance<py::bytes>(value) &&
           (py::hasattr(value, "__len__") || py::hasattr(value, "__iter__"));
}

// An InputError saying why a trace of `rows` rows of `columns` columns cannot be recorded in
// memory, when it cannot.
void checkRows(std::int64_t rows, std::size_t columns)
{
    const double bytes = static_cast<double>(rows) * static_cast<double>(8 + 4 * columns); // with the time
    if (bytes <= physicalMemoryBytes() && static_cast<std::uint64_t>(rows) < (std::uint64_t{1} << 40)) {
        return;
    }
    char text[40] = {};
    std::snprintf(text, sizeof text, "%.2g", bytes);
    throw InputError("run: " + std::to_string(rows) + " rows of " + std::to_string(columns) + " columns would take " +
                     text +
                     " bytes of memory, more than can be had; record fewer rows (decimate=), fewer "
                     "columns (record=) or fewer ticks");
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
        throw InputError(what +
                         ": expected a number, a SPEC string or a one-dimensional array (one value per tick), got " +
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

// The run's length, decimation, re-inits and columns as the run plan takes them, with its
// checks and messages in Python's names; here the Python values only become numbers.
RunOptions runOptions(const py::object& ticks, const py::object& stopTime, const py::object& reinitAt,
                      const py::object& record, const py::object& decimateObject, std::int64_t first)
{
    RunOptions options;
    options.names = {"run: ", "ticks", "ticks=N", "stop_time", "stop_time=SECONDS", "reinit_at", "record", "decimate"};
    options.firstTick = first;
    constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kHighest = std::numeric_limits<std::int64_t>::max();
    if (!ticks.is_none()) {
        options.ticks = wholeNumber(ticks, "run: ticks", kLowest, kHighest, tickLimitText());
    }
    if (!stopTime.is_none()) {
        options.stopTime = toDouble(stopTime, "stop_time");
    }
    options.decimate = wholeNumber(decimateObject, "run: decimate", kLowest, kHighest, tickLimitText());
    for (const py::object& item : asList(reinitAt)) {
        options.reinitAt.push_back(toDouble(item, "reinit_at"));
    }
    for (const py::object& item : asList(record)) {
        if (!py::isinstance<py::str>(item)) {
            throw InputError("run: record: expected names or globs, got " + std::string(py::repr(item)));
        }
        options.records.push_back(item.cast<std::string>());
    }
    return options;
}

// A run's inputs: SPECs, numbers and files bound together (each checked before any is
// applied); arrays applied after them, so that they override a file's column as --set does.
struct RunInputs {
    InputBinding binding;
    struct Direct {
        std::size_t port;
        std::vector<float> values;
    };
    std::vector<Direct> direct;
};

RunInputs runInputs(const py::object& inputs, const py::object& inputFiles, const InstanceLayout& layout,
                    std::int64_t count)
{
    RunInputs run;
    InputBinding& binding = run.binding;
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
                binding.sets.push_back({name, spec, name + "=" + spec});
                continue;
            }
            const std::string what = "inputs[\"" + name + "\"]";
            if (!isArrayLike(value)) {
                // A number is a setting like any other, given by its binary32's bits.
                binding.sets.push_back({name, "", what, std::bit_cast<std::uint32_t>(toBinary32(value, what))});
                continue;
            }
            // An array: bindInputs checks the name and a clash with a file's column, and the
            // values are applied after it.
            binding.sets.push_back({name, "0", what});
            RunInputs::Direct d{};
            try {
                d.port = layout.inputIndex(name);
            } catch (const InputError& error) {
                throw InputError(what + ": " + error.what());
            }
            d.values = toValues(py::reinterpret_borrow<py::object>(value), name, count);
            run.direct.push_back(std::move(d));
        }
    }
    for (const py::object& item : asList(inputFiles)) {
        binding.files.push_back(pathText(item, "input_file"));
    }
    return run;
}

} // namespace

py::tuple Model::run(const py::object& ticks, const py::object& stopTime, const py::object& inputs,
                     const py::object& inputFiles, const py::object& reinitAt, const py::object& record,
                     const py::object& decimateObject)
{
    ModelInstance& m = instance();
    const InstanceLayout& layout = m.layout();
    const std::int64_t first = m.tick();
    const RunPlan plan = makeRunPlan(runOptions(ticks, stopTime, reinitAt, record, decimateObject, first), layout);
    const std::int64_t count = plan.ticks;
    const std::int64_t decimate = plan.decimate;
    const std::vector<std::size_t>& columns = plan.columns;
    RunInputs given = runInputs(inputs, inputFiles, layout, count);

    const std::int64_t rows = plan.recordedRows();
    checkRows(rows, columns.size());
    // Calls that wait for a worker run without the GIL, so that a sweep's other threads run on.
    released([&] {
        m.bindInputs(given.binding);
        for (RunInputs::Direct& d : given.direct) {
            m.driveValues(d.port, std::move(d.values));
        }
        m.scheduleReinits(plan.reinitTicks);
    });
    struct Hold {
        Model& model;
        ModelInstance& m;
        ~Hold()
        {
            // What the run drove now holds its last value; nothing runs on into the next call.
            try {
                model.released([&] {
                    m.holdInputs();
                    m.scheduleReinits({});
                });
            } catch (const std::exception&) {
                // An instance that has ended takes no more calls: nothing runs on anyway.
            }
        }
    } hold{*this, m};

    if (worker_ != nullptr) {
        // The worker writes the rows into columns of memory that become the arrays.
        const WorkerInstance::ColumnMemory place = released([&] { return worker_->recordColumns(columns, rows); });
        std::shared_ptr<SharedColumns> memory = SharedColumns::open(place.path, place.bytes);
        auto arrays = [&, memory] {
            const std::int64_t done = m.tick() - first;
            const auto recorded = static_cast<std::size_t>(std::min(rows, done / decimate + (done % decimate != 0)));
            const auto room = static_cast<std::size_t>(rows);
            py::list named;
            for (std::size_t i = 0; i < columns.size(); ++i) {
                named.append(py::make_tuple(layout.ports[columns[i]].name,
                                            arrayOver<float>(memory, room * i * sizeof(float), recorded)));
            }
            return py::object(py::make_tuple(py::none(), named, first, decimate, static_cast<double>(layout.basePeriod),
                                             recorded));
        };
        const RowCadence cadence{{{decimate, first}}};
        runTicks([&] { return advanceInstance(m, count, nullptr, cadence).failure; }, arrays);
        return arrays();
    }

    ColumnRecorder recorder(columns);
    recorder.reserve(static_cast<std::size_t>(rows));
    Execution execution(m);
    execution.addObserver(recorder, decimate);
    const auto partial = [&] { return py::object(recorder.take(layout, first, decimate)); };
    runTicks([&] { return execution.run(count).failure; }, partial);
    return recorder.take(layout, first, decimate);
}

} // namespace modelhost::python
