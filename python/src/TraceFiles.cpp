// Trace files from Python: a Trace written as `modelhost run` writes CSV, MAT and MDF 4, and any
// trace file read into columns.
#include "Bindings.h"
#include "Convert.h"

#include "OutputFile.h"
#include "Recorders.h"
#include "TickTime.h"
#include "TraceCsv.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstring>

namespace modelhost::python {

namespace {

// Writes a trace as `modelhost run` would: columns of one value per row, rows at
// firstTick, firstTick + decimate, ...
void writeTraceCsv(const py::object& path, const std::vector<std::string>& names,
                   const std::vector<py::array_t<float, py::array::forcecast>>& arrays, std::int64_t firstTick,
                   std::int64_t decimate, double basePeriod, bool hex)
{
    // row and columns are sized by names while the loop below runs over the arrays, so a surplus
    // array would write past the end of row.
    if (names.size() != arrays.size()) {
        throw InputError("write_csv: one name per column");
    }
    // -1 means that no column has been seen yet, which keeps an empty first column apart from
    // none: lengths 0 and 5 are refused, since rows is already 0 at the second column.
    py::ssize_t rows = -1;
    for (const auto& array : arrays) {
        if (array.ndim() != 1 || (rows >= 0 && array.shape(0) != rows)) {
            throw InputError("write_csv: every column must be one-dimensional and of the same length");
        }
        rows = array.shape(0);
    }
    // With no columns at all rows is still -1; it becomes 0 and a trace without rows is written.
    if (rows < 0) {
        rows = 0;
    }
    const std::string target = pathText(path, "path");
    std::vector<float> row(names.size());
    std::vector<RecordedColumn> columns;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The index ties name i to row[i], the slot that the loop below fills for each row.
        columns.push_back({names[i], i});
    }
    // Made after the checks above, so that bad columns throw before any output is opened. It is
    // declared before the recorder, which writes to its stream and so has to be destroyed first.
    OutputFile output(target, true);
    std::unique_ptr<Recorder> recorder =
        makeCsvRecorder(output.stream(), output.isStandardOutput() ? "standard output" : target, columns,
                        static_cast<float>(basePeriod), hex);
    // The pointers are collected while the GIL is held; the arrays parameter keeps their memory
    // alive through the loop.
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
            // Rows carry tick numbers, not row numbers: with firstTick 100 and decimate 10, rows
            // 0, 1 and 2 are ticks 100, 110 and 120.
            recorder->observe(firstTick + r * decimate, row);
        }
        // Has to come before commit. An exception from observe or finish leaves the function with
        // commit not reached.
        recorder->finish();
    }
    output.commit();
}

// A trace file of any kind (CSV, hex CSV, MAT, MDF 4) as (time, [(name, values)]): float64 seconds
// and one float32 array a column holding the bits as read.
py::tuple readTrace(const py::object& path)
{
    // Converted up front, because reading a Python path needs the GIL that the block below gives
    // up.
    const std::string file = pathText(path, "read_trace: path");
    std::vector<double> times;
    std::vector<std::vector<std::uint32_t>> values;
    std::vector<std::string> names;
    {
        // Only C++ vectors are filled in this block; the numpy arrays are made after it, with the
        // GIL held again. The source is also destroyed before the GIL is taken back.
        py::gil_scoped_release release;
        std::unique_ptr<TraceSource> source = TraceSource::open(file);
        names = source->names(); // a MAT file's columns by their ports' names, as the file keeps them
        values.resize(names.size());
        TraceRow row;
        while (source->next(row)) {
            times.push_back(row.time);
            for (std::size_t i = 0; i < names.size(); ++i) {
                // Kept as 32-bit patterns, not floats, so that no conversion can alter a value
                // such as a NaN's payload. Each row adds one entry to times and one to every
                // column, so all have equal length.
                values[i].push_back(row.values[i]);
            }
        }
    }
    py::array_t<double> time(static_cast<py::ssize_t>(times.size()));
    std::copy(times.begin(), times.end(), time.mutable_data());
    py::list columns;
    for (std::size_t i = 0; i < names.size(); ++i) {
        py::array_t<float> column(static_cast<py::ssize_t>(times.size()));
        // An empty vector's data() may be null, which memcpy must not be given even for zero
        // bytes.
        if (!times.empty()) {
            // Copies bits and does not convert numbers: 0x3F800000 arrives as 1.0, where an
            // assignment would give 1065353216.0.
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
    // Asked first, so that a build without MAT output says so whatever the columns look like.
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
    // No columns leaves -1, which becomes 0 before the count is handed to the recorder.
    rows = std::max<py::ssize_t>(rows, 0);
    const std::string target = pathText(path, "path");
    std::vector<float> row(names.size());
    std::vector<RecordedColumn> columns;
    for (std::size_t i = 0; i < names.size(); ++i) {
        columns.push_back({names[i], i});
    }
    OutputFile output(target, false);
    // The MAT recorder is given the row count when it is made, so the lengths must be settled by
    // now, and the loop below delivers exactly that many rows.
    std::unique_ptr<Recorder> recorder =
        makeMatRecorder(output.writingPath(), columns, static_cast<float>(basePeriod), rows, target);
    {
        // Inside this block the arrays are reached by reference only. Copying a py::array here
        // would change a Python reference count without the GIL.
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

// Writes a trace as `modelhost run -o FILE.mf4` would (MDF 4; `compress`: DZ blocks).
void writeTraceMdf(const py::object& path, const std::vector<std::string>& names,
                   const std::vector<py::array_t<float, py::array::forcecast>>& arrays, std::int64_t firstTick,
                   std::int64_t decimate, double basePeriod, bool compress)
{
    if (names.size() != arrays.size()) {
        throw InputError("to_mdf: one name per column");
    }
    py::ssize_t rows = -1;
    for (const auto& array : arrays) {
        // The first column sets the length and each later one must match it: lengths 3, 3 and 4
        // fail at the third.
        if (array.ndim() != 1 || (rows >= 0 && array.shape(0) != rows)) {
            throw InputError("to_mdf: every column must be one-dimensional and of the same length");
        }
        rows = array.shape(0);
    }
    rows = std::max<py::ssize_t>(rows, 0);
    const std::string target = pathText(path, "path");
    std::vector<float> row(names.size());
    std::vector<RecordedColumn> columns;
    std::vector<MdfChannel> channels;
    for (std::size_t i = 0; i < names.size(); ++i) {
        columns.push_back({names[i], i});
        // One channel per column, in the same order; only its name is filled in.
        channels.push_back({names[i], {}});
    }
    MdfWriteOptions options;
    options.compress = compress;
    options.toolVersion = MODELHOST_VERSION;
    options.headerText = "a modelhost trace written from Python";
    OutputFile output(target, false);
    std::unique_ptr<Recorder> recorder =
        makeMdfRecorder(output.writingPath(), columns, channels, static_cast<float>(basePeriod), options, target);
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
    // Reached only when all rows were observed and the recorder has finished.
    output.commit();
}

// The time column of rows at first, first + decimate, ...: each tick's time as the trace's
// time column reads it (TickTime.h), rounded once to a double.
py::array_t<double> tickTimes(std::int64_t first, std::int64_t decimate, std::int64_t rows, double basePeriod)
{
    // Zero rows are allowed and give an empty array. A decimation of 0 would repeat the first tick
    // in every row.
    if (rows < 0 || decimate < 1) {
        throw InputError("tick_times: rows of 0 or more, a decimation of 1 or more");
    }
    py::array_t<double> times(static_cast<py::ssize_t>(rows));
    double* out = times.mutable_data();
    // The period comes in as a Python float, a double; narrowing it gives back the exact value
    // when it began as a binary32.
    const TickTimeFormatter formatter(static_cast<float>(basePeriod));
    {
        py::gil_scoped_release release;
        for (std::int64_t r = 0; r < rows; ++r) {
            // Each time is computed from its own tick number, not by adding periods up, so
            // rounding errors do not accumulate along the column.
            out[r] = formatter.seconds(first + r * decimate);
        }
    }
    return times;
}

} // namespace

void bindTraceFiles(py::module_& m)
{
    m.def("tick_times", &tickTimes, py::arg("first_tick"), py::arg("decimate"), py::arg("rows"), py::arg("base_period"));
    // The forcecast in the signatures lets pybind11 convert columns of another dtype to float32
    // before the call, so float64 values are rounded, not refused.
    m.def("write_trace_csv", &writeTraceCsv, py::arg("path"), py::arg("names"), py::arg("columns"), py::arg("first_tick"),
          py::arg("decimate"), py::arg("base_period"), py::arg("hex"));
    m.def("read_trace", &readTrace, py::arg("path"));
    m.def("write_trace_mat", &writeTraceMat, py::arg("path"), py::arg("names"), py::arg("columns"), py::arg("first_tick"),
          py::arg("decimate"), py::arg("base_period"));
    m.def("write_trace_mdf", &writeTraceMdf, py::arg("path"), py::arg("names"), py::arg("columns"), py::arg("first_tick"),
          py::arg("decimate"), py::arg("base_period"), py::arg("compress"));
    // A plain attribute, evaluated once when the module is set up; write_trace_mat makes its own
    // check at each call.
    m.attr("mat_files") = matFilesAvailable();
}

} // namespace modelhost::python
