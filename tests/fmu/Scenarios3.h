// The checks an FMI 3.0 importer makes on an FMU's binary, shared by the native importer test
// (which unzips the FMU and reads modelDescription.xml first) and the win32 program run under
// Wine. The stimuli and reference traces are those of the FMI 2.0 checks (Scenarios.h).
#pragma once

#include "Scenarios.h"
#include "fmi3/Fmi3.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace fmutest3 {

using fmutest::Stimulus;
using fmutest::Trace;

// Every fmi3 function, looked up by name as an importer does.
struct Api {
#define FMUTEST_FUNCTION(name) name##TYPE* name = nullptr;
#include "Functions3.inc"
#undef FMUTEST_FUNCTION
};

// Fills `api` through `lookup`; returns the names it could not find.
std::vector<std::string> loadApi(Api& api, const std::function<void*(const char*)>& lookup);

struct Clock {
    fmi3ValueReference vr = 0;
    std::int64_t everyTicks = 1; // its interval in base periods
    double interval = 0.0;       // intervalDecimal
    std::int64_t firstRow = 0;   // the first model row it steps (the order modelhost run steps rows in)
    std::string name;
};

// What the checks know of the FMU besides its binary (from modelDescription.xml).
struct Fmu {
    std::string token;
    std::string resourcePath; // with a trailing separator
    bool clocked = false;
    double basePeriod = 0.01;
    std::map<std::string, fmi3ValueReference> inputs; // by name
    std::map<std::string, fmi3ValueReference> others; // outputs and locals
    fmi3ValueReference time = 0;
    std::vector<Clock> clocks; // by priority, highest first

    fmutest::Fmu asFmi2() const; // for the shared stimuli
};

// Runs every check against the references (by stimulus name) and prints each failure on
// standard error; returns the number of failures. Prints the Scheduled Execution log of the
// first 30 ticks on standard output.
int runChecks(const Api& api, const Fmu& fmu, const std::map<std::string, Trace>& references);

// The facts as a text file for the win32 program, and back.
std::string factsText(const Fmu& fmu);
Fmu readFacts(const std::string& text);

} // namespace fmutest3
