// Python values into the core's types and back, with the errors the command line gives for
// the same mistakes: every binding area (model, run, trace files, compare) reads its
// arguments through these.
#pragma once

#include "Errors.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace modelhost::python {

namespace py = pybind11;

// A library that does not load: modelhost.LoadError (an OSError; LibraryError is its name of
// before) on the Python side. A RunError elsewhere is a failed run, and a LibraryFailure (the
// library failed in its ticks) a RunError with its `kind`.
struct LoadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// repr(value), or "<type name>" when repr itself fails.
std::string reprOf(const py::handle& value);

// A Python number (int, float or anything with __float__, not a bool) as a double; `what`
// names the argument in the InputError for anything else.
double toDouble(const py::handle& value, const std::string& what, bool binary32 = false);

// A double rounded to binary32 (to nearest). As everywhere in modelhost, a finite value
// beyond the largest finite binary32 is refused, never turned into an infinity; inf and nan
// stay what they are.
float toBinary32(double value, const std::string& what);
float toBinary32(const py::handle& value, const std::string& what);

// "at most 4611686018427387904 (2^62, about 4.6e18)", as the command line says of --ticks.
std::string tickLimitText();

// A whole number (an int or anything with __index__, not a bool) of `low` to `high`;
// `what` names the argument in the InputError for anything else.
std::int64_t wholeNumber(const py::handle& value, const std::string& what, std::int64_t low, std::int64_t high,
                         const std::string& highText);

// A path as the bytes of the file name: str (encoded as the file system does, so any name
// os.listdir gives works), bytes or os.PathLike. A NUL cannot be in a file name: refused,
// rather than the name cut short at it.
std::string pathText(const py::handle& path, const std::string& what);

// A file name (bytes) as Python text, as os.fsdecode gives it.
py::str pathString(const std::string& path);

// None, one item or an iterable of items, as a list.
std::vector<py::object> asList(const py::object& value);

// A vector handed to numpy without a copy: the array owns it.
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

} // namespace modelhost::python
