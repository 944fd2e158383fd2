// The areas of modelhost._native, each registered by its own file; module.cpp calls them.
#pragma once

#include <pybind11/pybind11.h>

namespace modelhost::python {

namespace py = pybind11;

void bindModel(py::module_& m);      // Model.cpp, Run.cpp: Model, its ports, ticks and runs
void bindTraceFiles(py::module_& m); // TraceFiles.cpp: write_trace_csv, write_trace_mat, read_trace
void bindCompare(py::module_& m);    // Compare.cpp: compare

} // namespace modelhost::python
