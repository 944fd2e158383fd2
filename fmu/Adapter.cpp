// The FMU's binary: every FMI 2.0 common and co-simulation function over a local model
// instance, its ticks run by the same execution as every front end's.
// One generic adapter serves any library of the slInit interface; the library itself lies in
// the FMU's resources/<platform>/ folder and each instance runs a private copy of it.
//
// Time: tick k of the model lies at startTime + k times the base period's shortest decimal.
// fmi2DoStep(t, h) runs every tick whose time lies in [t, t + h), a tick within the clock's
// tolerance (a millionth of a base period) of t + h belonging to the next step, with the
// inputs as set before the call; the outputs then read what the last of those ticks left.
#ifdef _WIN32
#define FMI2_EXPORT __declspec(dllexport)
#else
#define FMI2_EXPORT __attribute__((visibility("default")))
#endif
#include "fmi2/Fmi2.h"

#include "AdapterCore.h"
#include "AdapterXcp.h"
#include "Errors.h"
#include "FmuModel.h"
#include "FmuState.h"
#include "LocalInstance.h"
#include "StateTable.h"
#include "XcpParameters.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

using namespace modelhost;
using modelhost::fmu::number;

namespace {

// The FMI 2.0 co-simulation states. This FMU never enters step in progress, step failed and
// step canceled (it neither steps asynchronously nor discards a step), nor fatal (a failed
// step leaves the other instances intact); they are in the table so that it reads column by
// column against the standard's table of allowed calls.
enum class State {
    Instantiated,
    InitializationMode,
    StepComplete,
    StepInProgress,
    StepFailed,
    StepCanceled,
    Terminated,
    Error,
    Fatal
};
constexpr int kStateCount = 9;

const char* stateName(State state)
{
    static const char* const names[kStateCount] = {
        "instantiated", "initialization mode", "step complete", "step in progress",
        "step failed",  "step canceled",       "terminated",    "error",
        "fatal"};
    return names[static_cast<int>(state)];
}

// One row per function that takes an instance: the states it may be called in, one column
// per state in the order above ('x' allowed, '.' not), the standard's table but for one
// column. Where the standard allows a call for some variables only, the function's own checks
// narrow the column (only inputs can be set, in any state).
// The exception, on purpose: in the instantiated state the standard allows fmi2SetReal only
// for variables with initial exact or approx, and inputs have no initial attribute, so it
// allows no set of this FMU's variables there. The adapter takes a set of an input there all
// the same, held from then on as a set in initialisation mode is, because importers set the
// inputs before fmi2EnterInitializationMode (the FMI project's compliance checker does), and
// refusing it would fail them for nothing the model could get wrong.
// clang-format off
//                                                        inst init comp prog fail canc term err  fatal
#define MODELHOST_FMI2_STATES(X)                                                                  \
    X(fmi2SetDebugLogging,                               "x    x    x    x    x    x    x    x    .") \
    X(fmi2SetupExperiment,                               "x    .    .    .    .    .    .    .    .") \
    X(fmi2EnterInitializationMode,                       "x    .    .    .    .    .    .    .    .") \
    X(fmi2ExitInitializationMode,                        ".    x    .    .    .    .    .    .    .") \
    X(fmi2Terminate,                                     ".    .    x    .    x    .    .    .    .") \
    X(fmi2Reset,                                         "x    x    x    .    x    x    x    x    .") \
    X(fmi2GetReal,                                       ".    x    x    .    x    x    x    x    .") \
    X(fmi2GetInteger,                                    ".    x    x    .    x    x    x    x    .") \
    X(fmi2GetBoolean,                                    ".    x    x    .    x    x    x    x    .") \
    X(fmi2GetString,                                     ".    x    x    .    x    x    x    x    .") \
    X(fmi2SetReal,                                       "x    x    x    .    .    .    .    .    .") \
    X(fmi2SetInteger,                                    "x    x    x    .    .    .    .    .    .") \
    X(fmi2SetBoolean,                                    "x    x    x    .    .    .    .    .    .") \
    X(fmi2SetString,                                     "x    x    x    .    .    .    .    .    .") \
    X(fmi2GetFMUstate,                                   "x    x    x    .    x    x    x    x    .") \
    X(fmi2SetFMUstate,                                   "x    x    x    .    x    x    x    x    .") \
    X(fmi2FreeFMUstate,                                  "x    x    x    .    x    x    x    x    .") \
    X(fmi2SerializedFMUstateSize,                        "x    x    x    .    x    x    x    x    .") \
    X(fmi2SerializeFMUstate,                             "x    x    x    .    x    x    x    x    .") \
    X(fmi2DeSerializeFMUstate,                           "x    x    x    .    x    x    x    x    .") \
    X(fmi2GetDirectionalDerivative,                      ".    x    x    .    x    x    x    x    .") \
    X(fmi2SetRealInputDerivatives,                       "x    x    x    .    .    .    .    .    .") \
    X(fmi2GetRealOutputDerivatives,                      ".    .    x    .    x    x    x    x    .") \
    X(fmi2DoStep,                                        ".    .    x    .    .    .    .    .    .") \
    X(fmi2CancelStep,                                    ".    .    .    x    .    .    .    .    .") \
    X(fmi2GetStatus,                                     ".    .    x    x    x    x    x    .    .") \
    X(fmi2GetRealStatus,                                 ".    .    x    x    x    x    x    .    .") \
    X(fmi2GetIntegerStatus,                              ".    .    x    x    x    x    x    .    .") \
    X(fmi2GetBooleanStatus,                              ".    .    x    x    x    x    x    .    .") \
    X(fmi2GetStringStatus,                               ".    .    x    x    x    x    x    .    .")
// clang-format on

enum class Function {
#define MODELHOST_ROW(name, states) name,
    MODELHOST_FMI2_STATES(MODELHOST_ROW)
#undef MODELHOST_ROW
};

using fmu::StateRow;

constexpr StateRow kStateTable[] = {
#define MODELHOST_ROW(name, states) {#name, states},
    MODELHOST_FMI2_STATES(MODELHOST_ROW)
#undef MODELHOST_ROW
};
static_assert(fmu::wellFormed<kStateCount>(kStateTable), "every row of the state table has one mark per state");

struct Component {
    std::string instanceName;
    std::string libraryPath;
    std::string guid;
    fmi2CallbackFunctions callbacks{};
    std::unique_ptr<LocalInstance> instance;
    std::unique_ptr<fmu::XcpService> xcp; // when MODELHOST_FMU_XCP or the XCP parameters turn it on
    bool xcpParameters = false;           // an FMU made with --xcp: the layered standard's parameters
    bool xcpConfigured = false;           // fmi2SetupExperiment has run: the parameters are fixed
    fmu::XcpSettings xcpSettings;
    State state = State::Instantiated;
    double startTime = 0.0;
    bool stopTimeDefined = false;
    double stopTime = 0.0; // no step ends after it, when defined
    double clock = 0.0;    // the current communication point
};

// The logger reads its message as a format; '#' starts a value reference in FMI messages.
std::string escapeForLogger(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '%' || c == '#') {
            out += c;
        }
        out += c;
    }
    return out;
}

void logTo(const fmi2CallbackFunctions* callbacks, const char* instanceName, fmi2Status status, const std::string& message)
{
    if (callbacks != nullptr && callbacks->logger != nullptr) {
        callbacks->logger(callbacks->componentEnvironment, instanceName, status, fmu::kLogCategory,
                          escapeForLogger(message).c_str());
    }
}

// What the guard of every call (StateTable.h) needs of this adapter.
struct Fmi2Adapter {
    using Record = Component;
    using Status = fmi2Status;
    using Function = ::Function;
    static constexpr Status kError = fmi2Error;
    static constexpr int kStateCount = ::kStateCount;
    static constexpr const StateRow* kTable = kStateTable;
    static int stateOf(const Component& c) { return static_cast<int>(c.state); }
    static const char* stateName(int state) { return ::stateName(static_cast<State>(state)); }
    static std::string inState(int state) { return std::string("the ") + stateName(state) + " state"; }
    static void logError(Component& c, const std::string& message)
    {
        logTo(&c.callbacks, c.instanceName.c_str(), fmi2Error, message);
    }
};
using Guard = fmu::Guard<Fmi2Adapter>;
constexpr auto fail = &Guard::fail;

std::unique_ptr<LocalInstance> openInstance(const std::string& path, const std::string& guid)
{
    return fmu::openInstance(path, guid, "GUID", [](const LibraryDescription& library) { return fmu::guidOf(library); });
}

// Checks every value reference before anything changes, so that a bad call changes nothing.
bool checkReferences(Component& c, const char* function, const fmi2ValueReference vr[], size_t nvr, const void* values,
                     bool forSetting)
{
    if (const std::string why = fmu::nullArrays(function, nvr, vr, values); !why.empty()) {
        fail(c, why);
        return false;
    }
    if (!c.instance) {
        fail(c, std::string(function) + ": the instance has no model since a failed fmi2Reset");
        return false;
    }
    const InstanceLayout& layout = c.instance->layout();
    const std::size_t inputs = layout.inputCount;
    for (size_t i = 0; i < nvr; ++i) {
        if (vr[i] >= layout.ports.size()) {
            fail(c, std::string(function) + ": no variable has value reference " + std::to_string(vr[i]) +
                        " (this FMU's Real variables are 0 to " + std::to_string(layout.ports.size() - 1) + ")");
            return false;
        }
        if (forSetting && vr[i] >= inputs) {
            const PortInfo& port = layout.ports[vr[i]];
            fail(c, std::string(function) + ": \"" + port.name + "\" (value reference " + std::to_string(vr[i]) + ") is " +
                        (port.group == PortGroup::Output ? "an output" : "a local") + "; only inputs can be set");
            return false;
        }
    }
    return true;
}

// The FMU has Real variables only, and with --xcp the layered standard's parameters (Boolean,
// Integer and String): gets or sets those of `kind` (`access(settings, parameter, i)` for each)
// once every value reference is checked. An FMU without them has no such variables.
template <typename Access>
fmi2Status xcpParameters(fmi2Component handle, Function row, const fmi2ValueReference vr[], size_t nvr,
                         const void* values, const char* type, fmu::XcpParameterType kind, bool setting, Access access)
{
    return Guard::call(handle, row, [&](Component& c, const char* function) {
        if (nvr == 0) {
            return fmi2OK;
        }
        if (!c.xcpParameters) {
            return fail(c, std::string(function) + ": no " + type + " variable has value reference " +
                               (vr != nullptr ? std::to_string(vr[0]) : std::string("(null)")) +
                               "; this FMU has Real variables only");
        }
        if (const std::string why = fmu::nullArrays(function, nvr, vr, values); !why.empty()) {
            return fail(c, why);
        }
        const std::size_t first = c.instance ? c.instance->layout().ports.size() : 0;
        std::string ours;
        for (std::size_t p = 0; p < fmu::kXcpParameterCount; ++p) {
            if (fmu::kXcpParameters[p].type == kind) {
                ours += (ours.empty() ? "" : " and ") + std::to_string(first + p);
            }
        }
        for (size_t i = 0; i < nvr; ++i) {
            if (!c.instance || vr[i] < first || vr[i] - first >= fmu::kXcpParameterCount ||
                fmu::kXcpParameters[vr[i] - first].type != kind) {
                return fail(c, std::string(function) + ": no " + type + " variable has value reference " +
                                   std::to_string(vr[i]) + " (this FMU's are " + ours + ": its XCP parameters)");
            }
        }
        if (setting && c.xcpConfigured) {
            return fail(c, std::string(function) + ": the XCP parameters are fixed once fmi2SetupExperiment has "
                                                   "started the service");
        }
        for (size_t i = 0; i < nvr; ++i) {
            access(c.xcpSettings, vr[i] - first, i);
        }
        return fmi2OK;
    });
}

} // namespace

extern "C" {

const char* fmi2GetTypesPlatform(void)
{
    return fmi2TypesPlatform;
}

const char* fmi2GetVersion(void)
{
    return fmi2Version;
}

fmi2Status fmi2SetDebugLogging(fmi2Component c, fmi2Boolean, size_t nCategories, const fmi2String categories[])
{
    // Errors are always logged, as the only messages this FMU has; the categories are checked.
    return Guard::call(c, Function::fmi2SetDebugLogging, [&](Component& component, const char* function) {
        for (size_t i = 0; i < nCategories; ++i) {
            if (categories == nullptr || categories[i] == nullptr || std::string(categories[i]) != fmu::kLogCategory) {
                return fail(component, (std::string(function) + ": unknown log category \"") +
                                           (categories && categories[i] ? categories[i] : "(null)") +
                                           "\"; this FMU has " + fmu::kLogCategory + " only");
            }
        }
        return fmi2OK;
    });
}

fmi2Component fmi2Instantiate(fmi2String instanceName, fmi2Type fmuType, fmi2String fmuGUID,
                              fmi2String fmuResourceLocation, const fmi2CallbackFunctions* functions, fmi2Boolean,
                              fmi2Boolean)
{
    const char* name = instanceName != nullptr ? instanceName : "";
    try {
        if (fmuType != fmi2CoSimulation) {
            logTo(functions, name, fmi2Error, "fmi2Instantiate: this FMU supports co-simulation only");
            return nullptr;
        }
        if (fmuGUID == nullptr || fmuResourceLocation == nullptr) {
            logTo(functions, name, fmi2Error, "fmi2Instantiate: no GUID or no resource location given");
            return nullptr;
        }
        auto component = std::make_unique<Component>();
        component->instanceName = name;
        if (functions != nullptr) {
            component->callbacks = *functions;
        }
        component->libraryPath = fmu::findLibrary(fmu::pathFromUri(fmuResourceLocation), fmu::thisPlatform(),
                                                  fmu::libraryExtension(fmu::thisPlatform()));
        component->guid = fmuGUID;
        component->instance = openInstance(component->libraryPath, component->guid);
        component->xcp = fmu::XcpService::fromEnvironment(component->instance->layout(), component->instanceName);
        component->xcpParameters = fmu::hasXcpParameters(fmu::pathFromUri(fmuResourceLocation));
        return component.release();
    } catch (const std::exception& error) {
        logTo(functions, name, fmi2Error, std::string("fmi2Instantiate: ") + error.what());
    } catch (...) {
        logTo(functions, name, fmi2Error, "fmi2Instantiate: unexpected failure");
    }
    return nullptr;
}

void fmi2FreeInstance(fmi2Component c)
{
    try {
        delete static_cast<Component*>(c);
    } catch (...) {
    }
}

fmi2Status fmi2SetupExperiment(fmi2Component c, fmi2Boolean, fmi2Real, fmi2Real startTime, fmi2Boolean stopTimeDefined,
                               fmi2Real stopTime)
{
    return Guard::call(c, Function::fmi2SetupExperiment, [&](Component& component, const char* function) {
        if (!std::isfinite(startTime)) {
            return fail(component, std::string(function) + ": the start time " + number(startTime) + " is not finite");
        }
        if (stopTimeDefined && !(stopTime >= startTime)) {
            return fail(component, std::string(function) + ": the stop time " + number(stopTime) +
                                       " lies before the start time " + number(startTime));
        }
        // The layered standard's parameters start the service here, once (MODELHOST_FMU_XCP
        // started it at instantiation already).
        if (component.xcpParameters && !component.xcpConfigured && !component.xcp && component.instance) {
            component.xcp = fmu::XcpService::fromSettings(component.instance->layout(), component.instanceName,
                                                          component.xcpSettings);
        }
        component.xcpConfigured = component.xcpParameters;
        component.startTime = startTime;
        component.stopTimeDefined = stopTimeDefined != fmi2False;
        component.stopTime = stopTime;
        component.clock = startTime;
        return fmi2OK;
    });
}

fmi2Status fmi2EnterInitializationMode(fmi2Component c)
{
    return Guard::call(c, Function::fmi2EnterInitializationMode, [&](Component& component) {
        component.state = State::InitializationMode;
        return fmi2OK;
    });
}

fmi2Status fmi2ExitInitializationMode(fmi2Component c)
{
    return Guard::call(c, Function::fmi2ExitInitializationMode, [&](Component& component) {
        component.state = State::StepComplete;
        return fmi2OK;
    });
}

fmi2Status fmi2Terminate(fmi2Component c)
{
    return Guard::call(c, Function::fmi2Terminate, [&](Component& component) {
        component.state = State::Terminated;
        return fmi2OK;
    });
}

fmi2Status fmi2Reset(fmi2Component c)
{
    // A fresh private copy: the model as right after instantiation, inputs at +0.
    return Guard::call(c, Function::fmi2Reset, [&](Component& component) {
        component.instance.reset();
        component.state = State::Error; // until the new copy is open
        component.instance = openInstance(component.libraryPath, component.guid);
        component.state = State::Instantiated;
        component.startTime = 0.0;
        component.stopTimeDefined = false;
        component.clock = 0.0;
        if (!component.xcp) {
            // No service started: the parameters are at their start values and can be set again.
            component.xcpConfigured = false;
            component.xcpSettings = {};
        }
        return fmi2OK;
    });
}

fmi2Status fmi2GetReal(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, fmi2Real value[])
{
    return Guard::call(c, Function::fmi2GetReal, [&](Component& component, const char* function) {
        if (!checkReferences(component, function, vr, nvr, value, false)) {
            return fmi2Error;
        }
        for (size_t i = 0; i < nvr; ++i) {
            value[i] = component.instance->get(vr[i]); // a binary32 value is an exact double
        }
        return fmi2OK;
    });
}

fmi2Status fmi2SetReal(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, const fmi2Real value[])
{
    return Guard::call(c, Function::fmi2SetReal, [&](Component& component, const char* function) {
        if (!checkReferences(component, function, vr, nvr, value, true)) {
            return fmi2Error;
        }
        for (size_t i = 0; i < nvr; ++i) {
            // Rounded to binary32, NaN and infinities included: they are the model's to handle.
            component.instance->set(vr[i], static_cast<float>(value[i]));
        }
        return fmi2OK;
    });
}

fmi2Status fmi2GetInteger(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, fmi2Integer value[])
{
    return xcpParameters(c, Function::fmi2GetInteger, vr, nvr, value, "Integer", fmu::XcpParameterType::Integer, false,
                         [&](const fmu::XcpSettings& s, std::size_t p, size_t i) {
                             value[i] = p == 1 ? s.tcpPort : s.udpPort;
                         });
}
fmi2Status fmi2GetBoolean(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, fmi2Boolean value[])
{
    return xcpParameters(c, Function::fmi2GetBoolean, vr, nvr, value, "Boolean", fmu::XcpParameterType::Boolean, false,
                         [&](const fmu::XcpSettings& s, std::size_t p, size_t i) {
                             value[i] = (p == 0 ? s.tcpEnable : s.udpEnable) ? fmi2True : fmi2False;
                         });
}
fmi2Status fmi2GetString(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, fmi2String value[])
{
    return xcpParameters(c, Function::fmi2GetString, vr, nvr, value, "String", fmu::XcpParameterType::String, false,
                         [&](const fmu::XcpSettings& s, std::size_t p, size_t i) {
                             value[i] = (p == 2 ? s.tcpAddress : s.udpAddress).c_str();
                         });
}
fmi2Status fmi2SetInteger(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, const fmi2Integer value[])
{
    return xcpParameters(c, Function::fmi2SetInteger, vr, nvr, value, "Integer", fmu::XcpParameterType::Integer, true,
                         [&](fmu::XcpSettings& s, std::size_t p, size_t i) {
                             (p == 1 ? s.tcpPort : s.udpPort) = value[i];
                         });
}
fmi2Status fmi2SetBoolean(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, const fmi2Boolean value[])
{
    return xcpParameters(c, Function::fmi2SetBoolean, vr, nvr, value, "Boolean", fmu::XcpParameterType::Boolean, true,
                         [&](fmu::XcpSettings& s, std::size_t p, size_t i) {
                             (p == 0 ? s.tcpEnable : s.udpEnable) = value[i] != fmi2False;
                         });
}
fmi2Status fmi2SetString(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, const fmi2String value[])
{
    return xcpParameters(c, Function::fmi2SetString, vr, nvr, value, "String", fmu::XcpParameterType::String, true,
                         [&](fmu::XcpSettings& s, std::size_t p, size_t i) {
                             (p == 2 ? s.tcpAddress : s.udpAddress) = value[i] != nullptr ? value[i] : "";
                         });
}

} // extern "C"

// An FMU state is an fmu::FmuState on the heap, known to fmu::isState() until it is freed.
namespace {

const fmu::FmuState* stateOf(Component& component, const char* function, fmi2FMUstate state)
{
    std::string why;
    const fmu::FmuState* saved = fmu::stateBehind(state, why);
    if (saved == nullptr) {
        fail(component, function + why);
    }
    return saved;
}

bool hasInstance(Component& component, const char* function)
{
    if (!component.instance) {
        fail(component, std::string(function) + ": the instance has no model since a failed fmi2Reset");
        return false;
    }
    return true;
}

} // namespace

extern "C" {

fmi2Status fmi2GetFMUstate(fmi2Component c, fmi2FMUstate* state)
{
    return Guard::call(c, Function::fmi2GetFMUstate, [&](Component& component, const char* function) {
        if (!hasInstance(component, function)) {
            return fmi2Error;
        }
        if (state == nullptr) {
            return fail(component, std::string(function) + ": no place for the state given (a null pointer)");
        }
        fmu::storeState(state, {component.instance->snapshot(),
                                component.startTime,
                                component.clock,
                                static_cast<int>(component.state),
                                {},
                                {}});
        return fmi2OK;
    });
}
fmi2Status fmi2SetFMUstate(fmi2Component c, fmi2FMUstate state)
{
    return Guard::call(c, Function::fmi2SetFMUstate, [&](Component& component, const char* function) {
        if (!hasInstance(component, function)) {
            return fmi2Error;
        }
        const fmu::FmuState* saved = stateOf(component, function, state);
        if (saved == nullptr) {
            return fmi2Error;
        }
        const auto taken = static_cast<State>(saved->state);
        if (taken != State::Instantiated && taken != State::InitializationMode && taken != State::StepComplete &&
            taken != State::Terminated) {
            return fail(component, std::string(function) + ": the state names no state this FMU is set to");
        }
        component.instance->restore(saved->snapshot); // checked whole before anything changes
        component.startTime = saved->startTime;
        component.clock = saved->clock;
        component.state = taken; // the state machine's state is part of the FMU state
        return fmi2OK;
    });
}
fmi2Status fmi2FreeFMUstate(fmi2Component c, fmi2FMUstate* state)
{
    return Guard::call(c, Function::fmi2FreeFMUstate, [&](Component&) {
        if (state == nullptr) {
            return fmi2OK;
        }
        if (fmu::isState(state)) {
            // The state itself where its address was due: freed all the same.
            fmu::freeState(state);
            return fmi2OK;
        }
        fmu::freeState(*state);
        *state = nullptr;
        return fmi2OK;
    });
}
fmi2Status fmi2SerializedFMUstateSize(fmi2Component c, fmi2FMUstate state, size_t* size)
{
    return Guard::call(c, Function::fmi2SerializedFMUstateSize, [&](Component& component, const char* function) {
        const fmu::FmuState* saved = stateOf(component, function, state);
        if (saved == nullptr) {
            return fmi2Error;
        }
        if (size == nullptr) {
            return fail(component, std::string(function) + ": no place for the size given (a null pointer)");
        }
        *size = fmu::serializedSize(*saved);
        return fmi2OK;
    });
}
fmi2Status fmi2SerializeFMUstate(fmi2Component c, fmi2FMUstate state, fmi2Byte bytes[], size_t size)
{
    return Guard::call(c, Function::fmi2SerializeFMUstate, [&](Component& component, const char* function) {
        const fmu::FmuState* saved = stateOf(component, function, state);
        if (saved == nullptr) {
            return fmi2Error;
        }
        if (bytes == nullptr) {
            return fail(component, std::string(function) + ": no place for the bytes given (a null pointer)");
        }
        const std::vector<unsigned char> serialized = fmu::serialize(*saved);
        if (size < serialized.size()) {
            return fail(component, std::string(function) + ": the state takes " + std::to_string(serialized.size()) +
                                       " bytes, the place given " + std::to_string(size) +
                                       " (fmi2SerializedFMUstateSize tells)");
        }
        std::memcpy(bytes, serialized.data(), serialized.size());
        return fmi2OK;
    });
}
fmi2Status fmi2DeSerializeFMUstate(fmi2Component c, const fmi2Byte bytes[], size_t size, fmi2FMUstate* state)
{
    return Guard::call(c, Function::fmi2DeSerializeFMUstate, [&](Component& component, const char* function) {
        if (state == nullptr) {
            return fail(component, std::string(function) + ": no place for the state given (a null pointer)");
        }
        fmu::storeState(state, fmu::deserialize(reinterpret_cast<const unsigned char*>(bytes), size));
        return fmi2OK;
    });
}
fmi2Status fmi2GetDirectionalDerivative(fmi2Component c, const fmi2ValueReference[], size_t, const fmi2ValueReference[],
                                        size_t, const fmi2Real[], fmi2Real[])
{
    return Guard::unsupported(c, Function::fmi2GetDirectionalDerivative, "directional derivatives");
}
fmi2Status fmi2SetRealInputDerivatives(fmi2Component c, const fmi2ValueReference[], size_t, const fmi2Integer[],
                                       const fmi2Real[])
{
    return Guard::unsupported(c, Function::fmi2SetRealInputDerivatives, "interpolating inputs from their derivatives");
}
fmi2Status fmi2GetRealOutputDerivatives(fmi2Component c, const fmi2ValueReference[], size_t, const fmi2Integer[],
                                        fmi2Real[])
{
    return Guard::unsupported(c, Function::fmi2GetRealOutputDerivatives, "output derivatives");
}

fmi2Status fmi2DoStep(fmi2Component c, fmi2Real t, fmi2Real h, fmi2Boolean)
{
    return Guard::call(c, Function::fmi2DoStep, [&](Component& component, const char* function) {
        LocalInstance& instance = *component.instance;
        const fmu::StepWindow window =
            fmu::stepWindow(instance.session().schedule().clock, component.startTime, component.clock, t, h,
                            component.stopTimeDefined, component.stopTime, "fmi2SetupExperiment");
        if (!window.error.empty()) {
            return fail(component, std::string(function) + ": " + window.error);
        }
        const std::int64_t endTick = window.endTick;
        const double end = window.end;
        if (component.xcp) {
            component.xcp->atStepBoundary(instance);
        }
        if (endTick > instance.tick()) {
            try {
                fmu::runTicks(instance, endTick - instance.tick(), component.xcp ? &component.xcp->rows() : nullptr);
            } catch (...) {
                component.state = State::Error;
                throw;
            }
        }
        component.clock = end;
        return fmi2OK;
    });
}

fmi2Status fmi2CancelStep(fmi2Component c)
{
    return Guard::unsupported(c, Function::fmi2CancelStep, "asynchronous stepping");
}

fmi2Status fmi2GetStatus(fmi2Component c, const fmi2StatusKind, fmi2Status*)
{
    return Guard::unsupported(c, Function::fmi2GetStatus, "asynchronous status");
}

fmi2Status fmi2GetRealStatus(fmi2Component c, const fmi2StatusKind s, fmi2Real* value)
{
    return Guard::call(c, Function::fmi2GetRealStatus, [&](Component& component, const char* function) {
        if (s != fmi2LastSuccessfulTime || value == nullptr) {
            return fail(component, std::string(function) + ": only fmi2LastSuccessfulTime is supported (no asynchronous "
                                                           "status)");
        }
        *value = component.clock;
        return fmi2OK;
    });
}

fmi2Status fmi2GetIntegerStatus(fmi2Component c, const fmi2StatusKind, fmi2Integer*)
{
    return Guard::unsupported(c, Function::fmi2GetIntegerStatus, "asynchronous status");
}

fmi2Status fmi2GetBooleanStatus(fmi2Component c, const fmi2StatusKind s, fmi2Boolean* value)
{
    return Guard::call(c, Function::fmi2GetBooleanStatus, [&](Component& component, const char* function) {
        if (s != fmi2Terminated || value == nullptr) {
            return fail(component, std::string(function) + ": only fmi2Terminated is supported (no asynchronous status)");
        }
        *value = fmi2False; // the model never asks to end the simulation
        return fmi2OK;
    });
}

fmi2Status fmi2GetStringStatus(fmi2Component c, const fmi2StatusKind, fmi2String*)
{
    return Guard::unsupported(c, Function::fmi2GetStringStatus, "asynchronous status");
}

} // extern "C"
