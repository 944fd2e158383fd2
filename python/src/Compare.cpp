// compare from Python: the verdicts of `modelhost compare` on two trace files.
#include "Bindings.h"
#include "Convert.h"

#include "Compare.h"
#include "Errors.h"

#include <pybind11/stl.h>

#include <optional>
#include <sstream>

namespace modelhost::python {

namespace {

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

// A message of compare in compare()'s arguments: "compare: columns: 'x': ..." for the command
// line's "--columns 'x': ...".
std::string pythonSpelling(std::string message)
{
    for (const auto& [option, argument] : {std::pair<std::string, std::string>{"--columns ", "compare: columns: "},
                                           {"--ignore ", "compare: ignore: "},
                                           {"--tol ", "compare: tol: "}}) {
        if (message.rfind(option, 0) == 0) {
            return argument + message.substr(option.size());
        }
    }
    return message;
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
    options.ulps =
        ulps.is_none()
            ? std::nullopt
            : std::optional<std::uint32_t>(static_cast<std::uint32_t>(wholeNumber(ulps, "compare: ulps", 0, 0xffffffff,
                                                                                  "at most 4294967295")));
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
        try {
            result = compareTraceFiles(options);
        } catch (const InputError& error) {
            throw InputError(pythonSpelling(error.what()));
        }
        if (result.columnOrderDiffers) {
            err << "modelhost: " << result.a << " and " << result.b
                << " hold the same columns in a different order; comparing them by name\n";
        }
        writeCompareText(result, out);
    }
    return py::make_tuple(result.ok, out.str(), err.str(), compareJson(result), compareJunit(result));
}

} // namespace

void bindCompare(py::module_& m)
{
    m.def("compare", &compare, py::arg("a"), py::arg("b"), py::arg("ulps") = py::none(), py::arg("abs_tol") = py::none(),
          py::arg("rel_tol") = py::none(), py::arg("tol") = py::none(), py::arg("columns") = py::none(),
          py::arg("ignore") = py::none(), py::arg("bits") = false, py::arg("tube") = 0, py::arg("a_name") = "",
          py::arg("b_name") = "");
}

} // namespace modelhost::python
