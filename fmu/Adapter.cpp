// The FMU's binary: every FMI 2.0 common and co-simulation function over a modelhost Session.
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

#include "Errors.h"
#include "FmuModel.h"
#include "FmuState.h"
#include "Session.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using namespace modelhost;

namespace {

enum class Phase { Instantiated, Initializing, Stepping, Terminated, Failed };

const char* phaseName(Phase phase)
{
    switch (phase) {
    case Phase::Instantiated: return "instantiated";
    case Phase::Initializing: return "initialization mode";
    case Phase::Stepping: return "step complete";
    case Phase::Terminated: return "terminated";
    case Phase::Failed: return "error";
    }
    return "?";
}

struct Component {
    std::string instanceName;
    std::string libraryPath;
    std::string guid;
    fmi2CallbackFunctions callbacks{};
    std::unique_ptr<Session> session;
    Phase phase = Phase::Instantiated;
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

void logTo(const fmi2CallbackFunctions* callbacks, const char* instanceName, fmi2Status status,
           const std::string& message)
{
    if (callbacks != nullptr && callbacks->logger != nullptr) {
        callbacks->logger(callbacks->componentEnvironment, instanceName, status, fmu::kLogCategory,
                          escapeForLogger(message).c_str());
    }
}

fmi2Status fail(Component& c, const std::string& message)
{
    logTo(&c.callbacks, c.instanceName.c_str(), fmi2Error, message);
    return fmi2Error;
}

// Runs `body` for a live component; whatever it throws becomes a logged fmi2Error.
template <class Body>
fmi2Status guarded(fmi2Component handle, const char* function, Body body)
{
    if (handle == nullptr) {
        return fmi2Error;
    }
    Component& c = *static_cast<Component*>(handle);
    try {
        return body(c);
    } catch (const std::exception& error) {
        return fail(c, std::string(function) + ": " + error.what());
    } catch (...) {
        return fail(c, std::string(function) + ": unexpected failure");
    }
}

bool allowedIn(Component& c, const char* function, std::initializer_list<Phase> phases)
{
    for (Phase phase : phases) {
        if (c.phase == phase) {
            return true;
        }
    }
    std::string allowed;
    for (Phase phase : phases) {
        allowed += std::string(allowed.empty() ? "" : ", ") + phaseName(phase);
    }
    fail(c, std::string(function) + " is not allowed in the " + phaseName(c.phase) + " state (only in: " + allowed +
                ")");
    return false;
}

std::string number(double value)
{
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// "file:///tmp/x/resources", "file:/tmp/x/resources", "file://localhost/C:/x/resources" or a
// plain path, to a path with its %XX escapes decoded.
std::string pathFromUri(std::string uri)
{
    if (uri.rfind("file://localhost/", 0) == 0) {
        uri = uri.substr(16);
    } else if (uri.rfind("file:///", 0) == 0) {
        uri = uri.substr(7);
    } else if (uri.rfind("file:/", 0) == 0) {
        uri = uri.substr(5);
    }
    std::string path;
    for (std::size_t i = 0; i < uri.size(); ++i) {
        if (uri[i] == '%' && i + 2 < uri.size() && std::isxdigit(static_cast<unsigned char>(uri[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(uri[i + 2]))) {
            path += static_cast<char>(std::stoi(uri.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            path += uri[i];
        }
    }
#ifdef _WIN32
    if (path.size() >= 3 && path[0] == '/' && path[2] == ':') {
        path.erase(0, 1); // "/C:/x" names drive C:
    }
#endif
    return path;
}

namespace fs = std::filesystem;

// Paths are UTF-8 in std::string throughout modelhost.
fs::path fromUtf8(const std::string& text)
{
    return fs::path(std::u8string(text.begin(), text.end()));
}
std::string toUtf8(const fs::path& path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// The one library of this platform in resources/<platform>/.
std::string findLibrary(const std::string& resources)
{
    const fs::path folder = fromUtf8(resources) / fmu::thisPlatform();
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
        throw RunError("no folder " + toUtf8(folder) + " for this platform's model library");
    }
    std::vector<fs::path> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        if (entry.path().extension() == fmu::libraryExtension(fmu::thisPlatform())) {
            found.push_back(entry.path());
        }
    }
    if (found.size() != 1) {
        throw RunError(toUtf8(folder) + " holds " + std::to_string(found.size()) + " " +
                       fmu::libraryExtension(fmu::thisPlatform()) + " files; it must hold exactly one model library");
    }
    return toUtf8(found.front());
}

// Opens a fresh private copy of the library and checks that its tables still give `guid`.
std::unique_ptr<Session> openSession(const std::string& path, const std::string& guid)
{
    auto session = std::make_unique<Session>(Instance::open(path));
    const std::string actual = fmu::guidOf(session->description());
    if (actual != guid) {
        throw RunError("the model library " + path + " does not match this FMU: its tables give the GUID " + actual +
                       ", modelDescription.xml has " + guid + " (the library was changed after packaging)");
    }
    return session;
}

// Checks every value reference before anything changes, so that a bad call changes nothing.
bool checkReferences(Component& c, const char* function, const fmi2ValueReference vr[], size_t nvr,
                     const void* values, bool forSetting)
{
    if (nvr > 0 && (vr == nullptr || values == nullptr)) {
        fail(c, std::string(function) + ": null value-reference or value array for " + std::to_string(nvr) +
                    " variables");
        return false;
    }
    if (!c.session) {
        fail(c, std::string(function) + ": the instance has no model since a failed fmi2Reset");
        return false;
    }
    const Session& session = *c.session;
    const std::size_t inputs = session.description().inputs.size();
    for (size_t i = 0; i < nvr; ++i) {
        if (vr[i] >= session.portCount()) {
            fail(c, std::string(function) + ": no variable has value reference " + std::to_string(vr[i]) +
                        " (this FMU's Real variables are 0 to " + std::to_string(session.portCount() - 1) + ")");
            return false;
        }
        if (forSetting && vr[i] >= inputs) {
            const PortRow& port = session.port(vr[i]);
            fail(c, std::string(function) + ": \"" + port.name + "\" (value reference " + std::to_string(vr[i]) +
                        ") is " + (port.group == PortGroup::Output ? "an output" : "a local") +
                        "; only inputs can be set");
            return false;
        }
    }
    return true;
}

// The FMU has Real variables only.
fmi2Status noSuchVariables(fmi2Component handle, const char* function, const fmi2ValueReference vr[], size_t nvr,
                           const char* type)
{
    return guarded(handle, function, [&](Component& c) {
        if (!allowedIn(c, function, {Phase::Instantiated, Phase::Initializing, Phase::Stepping, Phase::Terminated,
                                     Phase::Failed})) {
            return fmi2Error;
        }
        if (nvr == 0) {
            return fmi2OK;
        }
        return fail(c, std::string(function) + ": no " + type + " variable has value reference " +
                           (vr != nullptr ? std::to_string(vr[0]) : std::string("(null)")) +
                           "; this FMU has Real variables only");
    });
}

fmi2Status unsupported(fmi2Component handle, const char* function, const char* what)
{
    return guarded(handle, function, [&](Component& c) {
        return fail(c, std::string(function) + ": " + what + " is not supported by this FMU (see modelDescription.xml)");
    });
}

} // namespace

extern "C" {

const char* fmi2GetTypesPlatform(void) { return fmi2TypesPlatform; }

const char* fmi2GetVersion(void) { return fmi2Version; }

fmi2Status fmi2SetDebugLogging(fmi2Component c, fmi2Boolean, size_t nCategories, const fmi2String categories[])
{
    // Errors are always logged, as the only messages this FMU has; the categories are checked.
    return guarded(c, "fmi2SetDebugLogging", [&](Component& component) {
        for (size_t i = 0; i < nCategories; ++i) {
            if (categories == nullptr || categories[i] == nullptr ||
                std::string(categories[i]) != fmu::kLogCategory) {
                return fail(component, std::string("fmi2SetDebugLogging: unknown log category \"") +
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
        component->libraryPath = findLibrary(pathFromUri(fmuResourceLocation));
        component->guid = fmuGUID;
        component->session = openSession(component->libraryPath, component->guid);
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

fmi2Status fmi2SetupExperiment(fmi2Component c, fmi2Boolean, fmi2Real, fmi2Real startTime,
                               fmi2Boolean stopTimeDefined, fmi2Real stopTime)
{
    return guarded(c, "fmi2SetupExperiment", [&](Component& component) {
        if (!allowedIn(component, "fmi2SetupExperiment", {Phase::Instantiated})) {
            return fmi2Error;
        }
        if (!std::isfinite(startTime)) {
            return fail(component, "fmi2SetupExperiment: the start time " + number(startTime) + " is not finite");
        }
        if (stopTimeDefined && !(stopTime >= startTime)) {
            return fail(component, "fmi2SetupExperiment: the stop time " + number(stopTime) +
                                       " lies before the start time " + number(startTime));
        }
        component.startTime = startTime;
        component.stopTimeDefined = stopTimeDefined != fmi2False;
        component.stopTime = stopTime;
        component.clock = startTime;
        return fmi2OK;
    });
}

fmi2Status fmi2EnterInitializationMode(fmi2Component c)
{
    return guarded(c, "fmi2EnterInitializationMode", [&](Component& component) {
        if (!allowedIn(component, "fmi2EnterInitializationMode", {Phase::Instantiated})) {
            return fmi2Error;
        }
        component.phase = Phase::Initializing;
        return fmi2OK;
    });
}

fmi2Status fmi2ExitInitializationMode(fmi2Component c)
{
    return guarded(c, "fmi2ExitInitializationMode", [&](Component& component) {
        if (!allowedIn(component, "fmi2ExitInitializationMode", {Phase::Initializing})) {
            return fmi2Error;
        }
        component.phase = Phase::Stepping;
        return fmi2OK;
    });
}

fmi2Status fmi2Terminate(fmi2Component c)
{
    return guarded(c, "fmi2Terminate", [&](Component& component) {
        if (!allowedIn(component, "fmi2Terminate", {Phase::Stepping, Phase::Failed})) {
            return fmi2Error;
        }
        component.phase = Phase::Terminated;
        return fmi2OK;
    });
}

fmi2Status fmi2Reset(fmi2Component c)
{
    // A fresh private copy: the model as right after instantiation, inputs at +0.
    return guarded(c, "fmi2Reset", [&](Component& component) {
        component.session.reset();
        component.phase = Phase::Failed; // until the new copy is open
        component.session = openSession(component.libraryPath, component.guid);
        component.phase = Phase::Instantiated;
        component.startTime = 0.0;
        component.stopTimeDefined = false;
        component.clock = 0.0;
        return fmi2OK;
    });
}

fmi2Status fmi2GetReal(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, fmi2Real value[])
{
    return guarded(c, "fmi2GetReal", [&](Component& component) {
        if (!allowedIn(component, "fmi2GetReal",
                       {Phase::Initializing, Phase::Stepping, Phase::Terminated, Phase::Failed}) ||
            !checkReferences(component, "fmi2GetReal", vr, nvr, value, false)) {
            return fmi2Error;
        }
        for (size_t i = 0; i < nvr; ++i) {
            value[i] = component.session->get(vr[i]); // a binary32 value is an exact double
        }
        return fmi2OK;
    });
}

fmi2Status fmi2SetReal(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, const fmi2Real value[])
{
    return guarded(c, "fmi2SetReal", [&](Component& component) {
        if (!allowedIn(component, "fmi2SetReal", {Phase::Instantiated, Phase::Initializing, Phase::Stepping}) ||
            !checkReferences(component, "fmi2SetReal", vr, nvr, value, true)) {
            return fmi2Error;
        }
        for (size_t i = 0; i < nvr; ++i) {
            // Rounded to binary32, NaN and infinities included: they are the model's to handle.
            component.session->set(vr[i], static_cast<float>(value[i]));
        }
        return fmi2OK;
    });
}

fmi2Status fmi2GetInteger(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, fmi2Integer[])
{
    return noSuchVariables(c, "fmi2GetInteger", vr, nvr, "Integer");
}
fmi2Status fmi2GetBoolean(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, fmi2Boolean[])
{
    return noSuchVariables(c, "fmi2GetBoolean", vr, nvr, "Boolean");
}
fmi2Status fmi2GetString(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, fmi2String[])
{
    return noSuchVariables(c, "fmi2GetString", vr, nvr, "String");
}
fmi2Status fmi2SetInteger(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, const fmi2Integer[])
{
    return noSuchVariables(c, "fmi2SetInteger", vr, nvr, "Integer");
}
fmi2Status fmi2SetBoolean(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, const fmi2Boolean[])
{
    return noSuchVariables(c, "fmi2SetBoolean", vr, nvr, "Boolean");
}
fmi2Status fmi2SetString(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, const fmi2String[])
{
    return noSuchVariables(c, "fmi2SetString", vr, nvr, "String");
}

} // extern "C"

// An FMU state is an fmu::FmuState on the heap, known to fmu::isState() until it is freed.
namespace {

const fmu::FmuState* stateOf(Component& component, const char* function, fmi2FMUstate state)
{
    if (state == nullptr || !fmu::isState(state)) {
        fail(component, std::string(function) + (state == nullptr ? ": no FMU state given (a null pointer)"
                                                                   : ": not an FMU state of this FMU (freed, or never made)"));
        return nullptr;
    }
    return static_cast<const fmu::FmuState*>(state);
}

// Into *state: a new state, or the one it holds overwritten.
void store(fmi2FMUstate* state, fmu::FmuState taken)
{
    if (*state != nullptr && fmu::isState(*state)) {
        *static_cast<fmu::FmuState*>(*state) = std::move(taken);
    } else {
        *state = fmu::makeState(std::move(taken));
    }
}

} // namespace

extern "C" {

fmi2Status fmi2GetFMUstate(fmi2Component c, fmi2FMUstate* state)
{
    return guarded(c, "fmi2GetFMUstate", [&](Component& component) {
        if (!allowedIn(component, "fmi2GetFMUstate",
                       {Phase::Instantiated, Phase::Initializing, Phase::Stepping, Phase::Terminated})) {
            return fmi2Error;
        }
        if (state == nullptr) {
            return fail(component, "fmi2GetFMUstate: no place for the state given (a null pointer)");
        }
        store(state, {component.session->snapshot(), component.startTime, component.clock,
                      static_cast<int>(component.phase)});
        return fmi2OK;
    });
}
fmi2Status fmi2SetFMUstate(fmi2Component c, fmi2FMUstate state)
{
    return guarded(c, "fmi2SetFMUstate", [&](Component& component) {
        if (!allowedIn(component, "fmi2SetFMUstate",
                       {Phase::Instantiated, Phase::Initializing, Phase::Stepping, Phase::Terminated})) {
            return fmi2Error;
        }
        const fmu::FmuState* saved = stateOf(component, "fmi2SetFMUstate", state);
        if (saved == nullptr) {
            return fmi2Error;
        }
        const auto phase = static_cast<Phase>(saved->phase);
        if (phase != Phase::Instantiated && phase != Phase::Initializing && phase != Phase::Stepping &&
            phase != Phase::Terminated) {
            return fail(component, "fmi2SetFMUstate: the state names no state of the FMU's state machine");
        }
        component.session->restore(saved->snapshot); // checked whole before anything changes
        component.startTime = saved->startTime;
        component.clock = saved->clock;
        component.phase = phase; // the state machine's state is part of the FMU state
        return fmi2OK;
    });
}
fmi2Status fmi2FreeFMUstate(fmi2Component c, fmi2FMUstate* state)
{
    return guarded(c, "fmi2FreeFMUstate", [&](Component&) {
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
    return guarded(c, "fmi2SerializedFMUstateSize", [&](Component& component) {
        const fmu::FmuState* saved = stateOf(component, "fmi2SerializedFMUstateSize", state);
        if (saved == nullptr) {
            return fmi2Error;
        }
        if (size == nullptr) {
            return fail(component, "fmi2SerializedFMUstateSize: no place for the size given (a null pointer)");
        }
        *size = fmu::serializedSize(*saved);
        return fmi2OK;
    });
}
fmi2Status fmi2SerializeFMUstate(fmi2Component c, fmi2FMUstate state, fmi2Byte bytes[], size_t size)
{
    return guarded(c, "fmi2SerializeFMUstate", [&](Component& component) {
        const fmu::FmuState* saved = stateOf(component, "fmi2SerializeFMUstate", state);
        if (saved == nullptr) {
            return fmi2Error;
        }
        if (bytes == nullptr) {
            return fail(component, "fmi2SerializeFMUstate: no place for the bytes given (a null pointer)");
        }
        const std::vector<unsigned char> serialized = fmu::serialize(*saved);
        if (size < serialized.size()) {
            return fail(component, "fmi2SerializeFMUstate: the state takes " + std::to_string(serialized.size()) +
                                       " bytes, the place given " + std::to_string(size) +
                                       " (fmi2SerializedFMUstateSize tells)");
        }
        std::memcpy(bytes, serialized.data(), serialized.size());
        return fmi2OK;
    });
}
fmi2Status fmi2DeSerializeFMUstate(fmi2Component c, const fmi2Byte bytes[], size_t size, fmi2FMUstate* state)
{
    return guarded(c, "fmi2DeSerializeFMUstate", [&](Component& component) {
        if (state == nullptr) {
            return fail(component, "fmi2DeSerializeFMUstate: no place for the state given (a null pointer)");
        }
        store(state, fmu::deserialize(reinterpret_cast<const unsigned char*>(bytes), size));
        return fmi2OK;
    });
}
fmi2Status fmi2GetDirectionalDerivative(fmi2Component c, const fmi2ValueReference[], size_t,
                                        const fmi2ValueReference[], size_t, const fmi2Real[], fmi2Real[])
{
    return unsupported(c, "fmi2GetDirectionalDerivative", "directional derivatives");
}
fmi2Status fmi2SetRealInputDerivatives(fmi2Component c, const fmi2ValueReference[], size_t, const fmi2Integer[],
                                       const fmi2Real[])
{
    return unsupported(c, "fmi2SetRealInputDerivatives", "interpolating inputs from their derivatives");
}
fmi2Status fmi2GetRealOutputDerivatives(fmi2Component c, const fmi2ValueReference[], size_t, const fmi2Integer[],
                                        fmi2Real[])
{
    return unsupported(c, "fmi2GetRealOutputDerivatives", "output derivatives");
}

fmi2Status fmi2DoStep(fmi2Component c, fmi2Real t, fmi2Real h, fmi2Boolean)
{
    return guarded(c, "fmi2DoStep", [&](Component& component) {
        if (!allowedIn(component, "fmi2DoStep", {Phase::Stepping})) {
            return fmi2Error;
        }
        Session& session = *component.session;
        const TickClock& clock = session.schedule().clock;
        if (!std::isfinite(h) || !(h > 0.0)) {
            return fail(component, "fmi2DoStep: the communication step size " + number(h) +
                                       " must be finite and greater than 0");
        }
        if (!std::isfinite(t) || std::fabs(t - component.clock) > clock.tolerance()) {
            return fail(component, "fmi2DoStep: the communication point " + number(t) +
                                       " is not the FMU's time " + number(component.clock) +
                                       " (the previous communication point plus its step size)");
        }
        const double end = t + h;
        // Within the clock's tolerance: a step that an importer's sum of steps ends at the stop
        // time ends there.
        if (component.stopTimeDefined && end > component.stopTime + clock.tolerance()) {
            return fail(component, "fmi2DoStep: the step from " + number(t) + " to " + number(end) +
                                       " ends after the stop time " + number(component.stopTime) +
                                       " set by fmi2SetupExperiment");
        }
        const std::int64_t endTick = clock.firstTickAtOrAfter(end - component.startTime);
        if (endTick == kNeverTick || !std::isfinite(end)) {
            return fail(component, "fmi2DoStep: the step to " + number(end) + " lies beyond the model's clock");
        }
        if (endTick > session.tick()) {
            try {
                session.advance(endTick - session.tick());
            } catch (...) {
                component.phase = Phase::Failed;
                throw;
            }
        }
        component.clock = end;
        return fmi2OK;
    });
}

fmi2Status fmi2CancelStep(fmi2Component c)
{
    return unsupported(c, "fmi2CancelStep", "asynchronous stepping");
}

fmi2Status fmi2GetStatus(fmi2Component c, const fmi2StatusKind, fmi2Status*)
{
    return unsupported(c, "fmi2GetStatus", "asynchronous status");
}

fmi2Status fmi2GetRealStatus(fmi2Component c, const fmi2StatusKind s, fmi2Real* value)
{
    return guarded(c, "fmi2GetRealStatus", [&](Component& component) {
        if (s != fmi2LastSuccessfulTime || value == nullptr) {
            return fail(component, "fmi2GetRealStatus: only fmi2LastSuccessfulTime is supported (no asynchronous "
                                   "status)");
        }
        *value = component.clock;
        return fmi2OK;
    });
}

fmi2Status fmi2GetIntegerStatus(fmi2Component c, const fmi2StatusKind, fmi2Integer*)
{
    return unsupported(c, "fmi2GetIntegerStatus", "asynchronous status");
}

fmi2Status fmi2GetBooleanStatus(fmi2Component c, const fmi2StatusKind s, fmi2Boolean* value)
{
    return guarded(c, "fmi2GetBooleanStatus", [&](Component& component) {
        if (s != fmi2Terminated || value == nullptr) {
            return fail(component, "fmi2GetBooleanStatus: only fmi2Terminated is supported (no asynchronous status)");
        }
        *value = fmi2False; // the model never asks to end the simulation
        return fmi2OK;
    });
}

fmi2Status fmi2GetStringStatus(fmi2Component c, const fmi2StatusKind, fmi2String*)
{
    return unsupported(c, "fmi2GetStringStatus", "asynchronous status");
}

} // extern "C"
