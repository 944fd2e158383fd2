/*
 * Checks Python arguments and turns them into floating-point numbers, 64-bit integers, file-name
 * bytes and lists, wording the InputError for a value that does not fit. The number converters
 * test the Python type first, then call the CPython conversion, then check its result, while
 * reprOf quotes the refused value in the messages. The functions share no state, but nearly all of
 * them call into Python without taking the GIL, so the caller must hold it.
 */
#include "Convert.h"

#include "Number.h"
#include "TextDetail.h"
#include "TickTime.h"

#include <charconv>
#include <cmath>

namespace modelhost::python {

namespace {

// What the number reader says of a number beyond the largest finite binary32 (or double).
[[noreturn]] void throwBeyond(const std::string& what, const std::string& text, bool binary32)
{
    throw InputError(what + ": " + detail::describeNumberProblem(detail::NumberProblem::Overflow, text, binary32));
}

} // namespace

std::string reprOf(const py::handle& value)
{
    try {
        std::string text = py::repr(value);
        // A str, bytes or number is the caller's own text; an object whose repr runs over lines (a
        // DataFrame, a long array) is named by its type instead of filling the message.
        if (!py::isinstance<py::str>(value) && !py::isinstance<py::bytes>(value) && !py::isinstance<py::int_>(value) &&
            !py::isinstance<py::float_>(value) && (text.size() > 80 || text.find('\n') != std::string::npos)) {
            const py::handle type = py::type::handle_of(value);
            const std::string module = py::str(type.attr("__module__"));
            const std::string name = py::str(type.attr("__qualname__"));
            // Names just the top package: a type Frame from module pkg.core.frame gives "a Frame
            // (pkg)", while a long list gives plain "a list".
            return "a " + name + (module == "builtins" ? "" : " (" + module.substr(0, module.find('.')) + ")");
        }
        return text;
    } catch (py::error_already_set&) {
        return "<" + std::string(py::str(py::type::handle_of(value).attr("__name__"))) + ">";
    }
}

double toDouble(const py::handle& value, const std::string& what, bool binary32)
{
    // bool is a subclass of int in Python, so it is refused first; otherwise True would pass as
    // 1.0. A str has no __float__, so "1.5" is refused too.
    if (py::isinstance<py::bool_>(value) ||
        !(py::isinstance<py::float_>(value) || py::isinstance<py::int_>(value) || py::hasattr(value, "__float__"))) {
        throw InputError(what + ": expected a number, got " + reprOf(value));
    }
    const double result = PyFloat_AsDouble(value.ptr());
    // -1.0 is both a valid result and the error value, so a pending Python exception tells them
    // apart. It is cleared before reprOf runs Python code again and before a C++ InputError takes
    // its place.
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

float toBinary32(double value, const std::string& what)
{
    const float rounded = static_cast<float>(value);
    // 1e39 becomes an infinity here and is refused, while an infinity passed in fails isfinite and
    // goes through.
    if (std::isinf(rounded) && std::isfinite(value)) {
        throwBeyond(what, binary64Text(value), true);
    }
    return rounded;
}

float toBinary32(const py::handle& value, const std::string& what)
{
    return toBinary32(toDouble(value, what, true), what);
}

std::string tickLimitText()
{
    return "at most " + std::to_string(kMaxTicks) + " (2^62, about 4.6e18)";
}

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
    // On overflow the call returns -1 and puts the sign in `overflow`, with no Python exception.
    // With low 0, 2**70 gives number -1 and overflow 1, so testing number alone would call it too
    // small.
    if (overflow < 0 || (overflow == 0 && number < low)) {
        throw InputError(what + ": expected a count of " + std::to_string(low) + " or more, got " + reprOf(value));
    }
    if (overflow > 0 || number > high) {
        throw InputError(what + " " + reprOf(index) + ": " + highText);
    }
    return number;
}

std::string pathText(const py::handle& path, const std::string& what)
{
    py::module_ os = py::module_::import("os");
    py::object name;
    try {
        name = os.attr("fspath")(path);
        // os.fspath returns a str or bytes and raises for anything else; after this step `name` is
        // bytes, which the borrow below relies on.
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

py::str pathString(const std::string& path)
{
    return py::reinterpret_steal<py::str>(PyUnicode_DecodeFSDefaultAndSize(path.data(),
                                                                           static_cast<Py_ssize_t>(path.size())));
}

std::vector<py::object> asList(const py::object& value)
{
    std::vector<py::object> items;
    if (value.is_none()) {
        return items;
    }
    // A str, bytes or path object stays one item even if it can be iterated; otherwise "abc" would
    // become three items.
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

} // namespace modelhost::python
