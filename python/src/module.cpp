// modelhost._native: private model instances, their runs, trace files and compare, for
// Python. This file registers the module and its errors; the bindings live by area
// (Bindings.h). The pure-Python package around it (modelhost/__init__.py) adds the Trace
// class, the DataFrame conversion and the sweeps.
#include "Bindings.h"
#include "Convert.h"

#include "Errors.h"
#include "Run.h"
#include "Snapshots.h"

#include <cstring>
#include <string>

namespace py = pybind11;

using namespace modelhost;
using namespace modelhost::python;

namespace {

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
    // LoadError: a library that does not load (OSError); LibraryError is its name of before.
    // A library that fails while ticks run (LibraryFailure) is a RunError with a `kind`.
    static py::exception<LoadError> loadError(m, "LoadError", PyExc_OSError);
    m.attr("LibraryError") = loadError;
    static py::exception<RunError> runError(m, "RunError", PyExc_RuntimeError);
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) {
                std::rethrow_exception(p);
            }
        } catch (const InputError& e) {
            raise(inputError.ptr(), e.what());
        } catch (const LoadError& e) {
            raise(loadError.ptr(), e.what());
        } catch (const RunError& e) {
            raise(runError.ptr(), e.what());
        }
    });

    registerSnapshots(m);
    bindModel(m);
    bindTraceFiles(m);
    bindCompare(m);

    // The version `modelhost --version` prints ("modelhost 1.1"), and its number alone.
    m.attr("version_text") = kModelhostVersion;
    m.attr("__version__") = std::string(kModelhostVersion).substr(std::string(kModelhostVersion).rfind(' ') + 1);
}
