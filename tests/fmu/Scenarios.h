// The checks an importer makes on an FMU's binary, shared by the native importer test (which
// unzips the FMU and reads modelDescription.xml first) and the win32 program run under Wine.
#pragma once

#include "fmi2/Fmi2.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace fmutest {

// Every fmi2 function, looked up by name as an importer does.
struct Api {
#define FMUTEST_FUNCTION(name) name##TYPE* name = nullptr;
#include "Functions.inc"
#undef FMUTEST_FUNCTION
};

// Fills `api` through `lookup`; returns the names it could not find.
std::vector<std::string> loadApi(Api& api, const std::function<void*(const char*)>& lookup);

// What the checks know of the FMU besides its binary.
struct Fmu {
    std::string guid;
    std::string resourceUri;
    double basePeriod = 0.01;                         // DefaultExperiment stepSize
    std::map<std::string, fmi2ValueReference> inputs; // by name
    std::map<std::string, fmi2ValueReference> others; // outputs and locals
};

// A stimulus: rows of (time, values of the inputs in Fmu::inputs order), held until the next.
struct Stimulus {
    std::vector<std::string> names;
    std::vector<std::pair<double, std::vector<double>>> rows;
};

// The stimuli the checks drive; each is written as a CSV for `modelhost run --input`.
// "main": every input steps, between ticks too, with NaN and infinities at the end;
// "other": another one for the second instance; "main-30ms": "main" as an importer stepping
// by 30 ms samples it at its communication points.
std::map<std::string, Stimulus> stimuli(const Fmu& fmu);
std::string stimulusCsv(const Stimulus& stimulus);
// Ticks the reference runs: those before kStopTime.
inline constexpr double kStopTime = 3.0;
std::int64_t referenceTicks(const Fmu& fmu);

// A `modelhost run --hex --record '*'` trace: column names, then per tick the bit patterns.
struct Trace {
    std::vector<std::string> names;
    std::vector<std::vector<std::uint32_t>> rows;
};
Trace readTrace(const std::string& path); // throws std::runtime_error naming file and line

// What the FMI 2.0 and FMI 3.0 checks share.
std::string g17(double value);                    // "%.17g"
bool sameValue(std::uint32_t a, std::uint32_t b); // the same bits, or binary32 NaNs both
// Communication points 0, h, 2h, ... by repeated addition, as an importer with a fixed step
// counts, and kStopTime.
std::vector<double> fixedPoints(double h);
// Every base tick and every input change of `stimulus`, and kStopTime.
std::vector<double> eventPoints(double basePeriod, const Stimulus& stimulus);
// The inputs an importer holds at time t: the last row at or before it.
const std::vector<double>& sampleAt(const Stimulus& stimulus, double t);
// The ticks that have run once the FMU's clock reads T: those before T, a tick within a
// millionth of a base period of T counting as at T.
std::int64_t ticksBefore(double basePeriod, double T);

// The failures of the checks: each counted and printed on standard error with its check.
struct Failures {
    int count = 0;
    void fail(const std::string& check, const std::string& what)
    {
        ++count;
        std::fprintf(stderr, "FAILED %s: %s\n", check.c_str(), what.c_str());
    }
};

// Steps two drives of instances in turn, the one behind in time first, until both are done;
// false as soon as a step fails.
template <class Drive>
bool stepInTurn(Drive& a, Drive& b)
{
    while (!a.done() || !b.done()) {
        Drive& next = b.done() || (!a.done() && a.time() <= b.time()) ? a : b;
        if (!next.step()) {
            return false;
        }
    }
    return true;
}

// Runs every check against the references (by stimulus name) and prints each failure on
// standard error; returns the number of failures.
int runChecks(const Api& api, const Fmu& fmu, const std::map<std::string, Trace>& references);

} // namespace fmutest
