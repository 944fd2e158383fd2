// What the FMI 2.0 and FMI 3.0 adapters share: finding the FMU's model library, opening a
// private copy of it that matches the FMU as a local model instance, running its ticks through
// the one execution, and the rule that turns a communication step into ticks. Each adapter
// keeps its own instance record and states; the guard of its calls is StateTable.h's.
#pragma once

#include "LocalInstance.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace modelhost::fmu {

// "file:///tmp/x/resources", "file:/tmp/x/resources", "file://localhost/C:/x/resources" or a
// plain path, to a path with its %XX escapes decoded.
std::string pathFromUri(std::string uri);

// The one model library (by `extension`) in `resources`/`platform`/. Throws RunError naming
// the folder when there is none or more than one.
std::string findLibrary(const std::string& resources, const std::string& platform, const std::string& extension);

// Opens a fresh private copy of the library and checks that `tokenOf` its tables gives
// `token`; RunError naming both otherwise (the library was changed after packaging).
std::unique_ptr<LocalInstance> openInstance(const std::string& path, const std::string& token, const char* tokenName,
                                            const std::function<std::string(const LibraryDescription&)>& tokenOf);

// The tables of a local instance's library.
inline const LibraryDescription& tablesOf(const LocalInstance& instance)
{
    return instance.session().description();
}

// Runs the instance's next `ticks` ticks through an execution, as every front end runs them.
// Throws LibraryFailure with the library's fault when it fails (the ticks before have run).
// `rows`, if any, sees the row of every one of them.
void runTicks(LocalInstance& instance, std::int64_t ticks, RowObserver* rows = nullptr);

// "%.17g": how the adapters show a time or a step size.
std::string number(double value);

// Why an accessor's value-reference or value array for `count` variables is refused (one of
// them null); empty when neither is.
std::string nullArrays(const char* function, std::size_t count, const void* references, const void* values);

// One communication step [t, t + h) of an FMU whose clock reads `now`: the ticks that lie in
// it, a tick within the clock's tolerance of t + h belonging to the next step.
struct StepWindow {
    std::string error;        // why the step is refused (without the function's name); empty: it is not
    double end = 0.0;         // t + h
    std::int64_t endTick = 0; // the first tick that is not part of the step
};
// `setup` names the call that defined the stop time, for the message.
StepWindow stepWindow(const TickClock& clock, double startTime, double now, double t, double h, bool stopTimeDefined,
                      double stopTime, const char* setup);

} // namespace modelhost::fmu
