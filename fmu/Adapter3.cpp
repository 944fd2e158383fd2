// The FMU's binary for FMI 3.0: every FMI 3.0 function over a local model instance, for both
// variants that `modelhost fmu --fmi 3` writes. The instantiation token says which variant
// the FMU is (plain co-simulation, or clocked: co-simulation with event mode and Scheduled
// Execution); the library itself lies in resources/<platform>/ and each instance runs a
// private copy of it.
//
// Time: tick k of the model lies at startTime + k times the base period's shortest decimal.
// - Co-simulation without event mode: fmi3DoStep(t, h) runs every tick in [t, t + h), as the
//   FMI 2.0 adapter does.
// - Co-simulation with event mode (clocked variant): tick k runs in fmi3UpdateDiscreteStates
//   in the Event Mode at its time, once the importer has set every clock due at k;
//   fmi3DoStep runs no tick: it ends at the next tick with eventHandlingNeeded (early, when
//   allowed, if the step goes past it).
// - Scheduled Execution (clocked variant): fmi3ActivateModelPartition(clock, t) steps that
//   clock's model rows, in table order, at the clock's next tick, with the inputs as set. The
//   importer is the scheduler here: the rows' step functions are called directly, where
//   co-simulation runs whole ticks through the execution every front end uses.
// Values are binary32 and cross fmi3GetFloat32 / fmi3SetFloat32 bit for bit.
#ifdef _WIN32
#define FMI3_EXPORT __declspec(dllexport)
#else
// The function definitions further down don't carry the export macro themselves, so it is defined
// ahead of the FMI header included next. Default visibility keeps a symbol exported even when the
// library is built with hidden symbols.
#define FMI3_EXPORT __attribute__((visibility("default")))
#endif
#include "fmi3/Fmi3.h"

#include "AdapterCore.h"
#include "AdapterXcp.h"
#include "Errors.h"
#include "FmuModel.h"
#include "FmuState.h"
#include "Recorders.h"
#include "LocalInstance.h"
#include "StateTable.h"
#include "XcpParameters.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

using namespace modelhost;
using modelhost::fmu::number;

namespace {

// The FMI 3.0 states of co-simulation and Scheduled Execution, and of model exchange for the
// columns' sake. This FMU never enters continuous-time mode (it is no model-exchange FMU),
// intermediate update mode (it makes no intermediate updates), configuration or
// reconfiguration mode (it has no structural parameters), nor fatal.
enum class State {
    // The numeric values matter, not just the names: they are the column in the state table, the
    // index into stateName's array and the number stored in an FMU state. Inserting or reordering
    // a state means changing the table's columns and the names with it, and gives another meaning
    // to states that were serialized before.
    Instantiated,
    ConfigurationMode,
    InitializationMode,
    EventMode,
    ContinuousTimeMode,
    StepMode,
    IntermediateUpdateMode,
    ClockActivationMode,
    ReconfigurationMode,
    Terminated,
    // The first value fmi3SetFMUState refuses to restore. It accepts 0 (Instantiated) to 9
    // (Terminated) and rejects 10 and 11, so a new state that may be restored has to stand before
    // this one.
    Error,
    Fatal
};
// Has to equal the number of enumerators in State, and nothing derives it from them. It sizes the
// name array and is the row length the static_assert below demands, so it must be raised by hand
// along with the enum.
constexpr int kStateCount = 12;

const char* stateName(State state)
{
    // Indexed by the enumerator's value without a range check, so the order must be that of State.
    // The literals have static lifetime, which lets callers keep the returned pointer.
    static const char* const names[kStateCount] = {"Instantiated",
                                                   "Configuration Mode",
                                                   "Initialization Mode",
                                                   "Event Mode",
                                                   "Continuous-Time Mode",
                                                   "Step Mode",
                                                   "Intermediate Update Mode",
                                                   "Clock Activation Mode",
                                                   "Reconfiguration Mode",
                                                   "Terminated",
                                                   "Error",
                                                   "Fatal"};
    return names[static_cast<int>(state)];
}

// One row per function that takes an instance: the states it may be called in, one column
// per state in the order above ('x' allowed, '.' not). Where the standard allows a call in a
// state for some variables only (a set in Instantiated: what has a start value), the
// function's own checks narrow the column.
// clang-format off
//                                              inst conf init evnt cont step intr clck rcnf term err  fatl
#define MODELHOST_FMI3_STATES(X)                                                                              \
    X(fmi3SetDebugLogging,                     "x    x    x    x    x    x    x    x    x    x    x    .") \
    X(fmi3FreeInstance,                        "x    x    x    x    x    x    .    x    x    x    x    .") \
    X(fmi3EnterInitializationMode,             "x    .    .    .    .    .    .    .    .    .    .    .") \
    X(fmi3ExitInitializationMode,              ".    .    x    .    .    .    .    .    .    .    .    .") \
    X(fmi3EnterEventMode,                      ".    .    .    .    x    x    .    .    .    .    .    .") \
    X(fmi3Terminate,                           ".    .    .    x    x    x    .    x    .    .    .    .") \
    X(fmi3Reset,                               "x    x    x    x    x    x    .    x    x    x    x    .") \
    X(fmi3GetVariable,                         ".    x    x    x    x    x    x    x    x    x    x    .") \
    X(fmi3SetVariable,                         "x    x    x    x    x    x    x    x    x    .    .    .") \
    X(fmi3GetClock,                            ".    .    .    x    .    .    x    x    .    .    .    .") \
    X(fmi3SetClock,                            ".    .    .    x    .    .    .    .    .    .    .    .") \
    X(fmi3GetNumberOfVariableDependencies,     "x    x    x    x    x    x    .    x    x    x    x    .") \
    X(fmi3GetVariableDependencies,             "x    x    x    x    x    x    .    x    x    x    x    .") \
    X(fmi3GetFMUState,                         "x    x    x    x    x    x    .    x    x    x    x    .") \
    X(fmi3SetFMUState,                         "x    x    x    x    x    x    .    x    x    x    x    .") \
    X(fmi3FreeFMUState,                        "x    x    x    x    x    x    .    x    x    x    x    .") \
    X(fmi3SerializedFMUStateSize,              "x    x    x    x    x    x    .    x    x    x    x    .") \
    X(fmi3SerializeFMUState,                   "x    x    x    x    x    x    .    x    x    x    x    .") \
    X(fmi3DeserializeFMUState,                 "x    x    x    x    x    x    .    x    x    x    x    .") \
    X(fmi3GetDirectionalDerivative,            ".    .    x    x    x    x    x    x    .    x    x    .") \
    X(fmi3GetAdjointDerivative,                ".    .    x    x    x    x    x    x    .    x    x    .") \
    X(fmi3EnterConfigurationMode,              "x    .    .    x    .    x    .    x    .    .    .    .") \
    X(fmi3ExitConfigurationMode,               ".    x    .    .    .    .    .    .    x    .    .    .") \
    X(fmi3GetInterval,                         ".    .    x    x    .    x    x    x    .    .    .    .") \
    X(fmi3GetShift,                            ".    .    x    x    .    x    x    x    .    .    .    .") \
    X(fmi3SetInterval,                         "x    x    x    x    .    .    .    x    x    .    .    .") \
    X(fmi3SetShift,                            "x    x    x    x    .    .    .    x    x    .    .    .") \
    X(fmi3EvaluateDiscreteStates,              ".    .    x    x    x    .    .    .    .    .    .    .") \
    X(fmi3UpdateDiscreteStates,                ".    .    .    x    .    .    .    .    .    .    .    .") \
    X(fmi3EnterContinuousTimeMode,             ".    .    .    x    .    .    .    .    .    .    .    .") \
    X(fmi3CompletedIntegratorStep,             ".    .    .    .    x    .    .    .    .    .    .    .") \
    X(fmi3SetTime,                             ".    .    .    x    x    .    .    .    .    .    .    .") \
    X(fmi3SetContinuousStates,                 ".    .    x    x    x    .    .    .    .    .    .    .") \
    X(fmi3GetContinuousStateDerivatives,       ".    .    x    x    x    .    .    .    .    x    x    .") \
    X(fmi3GetEventIndicators,                  ".    .    x    x    x    .    .    .    .    x    x    .") \
    X(fmi3GetContinuousStates,                 ".    .    x    x    x    .    .    .    .    x    x    .") \
    X(fmi3GetNominalsOfContinuousStates,       ".    .    x    x    x    .    .    .    .    x    x    .") \
    X(fmi3GetNumberOfEventIndicators,          "x    x    x    x    x    .    .    .    x    x    x    .") \
    X(fmi3GetNumberOfContinuousStates,         "x    x    x    x    x    .    .    .    x    x    x    .") \
    X(fmi3EnterStepMode,                       ".    .    .    x    .    .    .    .    .    .    .    .") \
    X(fmi3GetOutputDerivatives,                ".    .    .    .    .    x    x    .    .    x    x    .") \
    X(fmi3DoStep,                              ".    .    .    .    .    x    .    .    .    .    .    .") \
    X(fmi3ActivateModelPartition,              ".    .    .    .    .    .    .    x    .    .    .    .")
// clang-format on

enum class Function {
// Each row of the list becomes one enumerator, so a Function value is also the index of its row in
// kStateTable, which expands the same list. The enum is scoped, so its enumerators don't collide
// with the FMI functions of the same names. fmi3GetVariable, fmi3SetVariable, fmi3GetInterval and
// the like stand for whole families of functions that share one row.
#define MODELHOST_ROW(name, states) name,
    MODELHOST_FMI3_STATES(MODELHOST_ROW)
#undef MODELHOST_ROW
};

using fmu::StateRow;

// The row's name comes from the same token as the enumerator, so a name and its marks cannot drift
// apart when rows are added or moved.
constexpr StateRow kStateTable[] = {
#define MODELHOST_ROW(name, states) {#name, states},
    MODELHOST_FMI3_STATES(MODELHOST_ROW)
#undef MODELHOST_ROW
};
// A row with a mark too many or too few would shift the meaning of its later columns; this turns
// such a slip into a build error.
static_assert(fmu::wellFormed<kStateCount>(kStateTable), "every row of the state table has one mark per state");

// Chosen by which instantiate function the importer calls, and fixed for the instance's life. It
// decides where initialization ends: in Clock Activation Mode, or in one of the two co-simulation
// modes.
enum class Interface { CoSimulation, ScheduledExecution };

// One FMU instance. Kept plain so that further capabilities add fields, not layers.
struct Component {
    std::string instanceName;
    // The path and the token are kept after instantiation because fmi3Reset opens the library
    // again through openModel() and compares the token once more.
    std::string libraryPath;
    std::string token;
    // Found from the token in instantiate(), not asked of the importer. It decides whether value
    // references after time name clocks.
    fmu::Fmi3Variant variant = fmu::Fmi3Variant::Plain;
    Interface interface = Interface::CoSimulation;
    // Picks between the two ways fmi3DoStep works: running the ticks itself, or stopping at the
    // next tick for Event Mode to run it. Without it fmi3EnterEventMode is refused.
    bool eventModeUsed = false;
    bool earlyReturnAllowed = false;
    // Opaque to the adapter; it is handed back unchanged as the first argument of the log
    // callback.
    fmi3InstanceEnvironment environment = nullptr;
    fmi3LogMessageCallback log = nullptr;
    // Both preemption callbacks stay null in co-simulation. For Scheduled Execution instantiate()
    // refuses a null one, which is why fmi3ActivateModelPartition calls them without a test.
    fmi3LockPreemptionCallback lockPreemption = nullptr;
    fmi3UnlockPreemptionCallback unlockPreemption = nullptr;

    // Empty after an fmi3Reset that could not open the library again. Functions the state table
    // allows in the Error state must therefore test it before use.
    std::unique_ptr<LocalInstance> model; // the library's private copy, a local model instance
    // Null means no service, and the ticks then run with no rows passed to runTicks. It is
    // declared after the model and so destroyed before it, since members are destroyed in reverse
    // order. fmi3Reset keeps a running service.
    std::unique_ptr<fmu::XcpService> xcp; // when MODELHOST_FMU_XCP or the XCP parameters turn it on
    bool xcpParameters = false;           // an FMU made with --xcp: the layered standard's parameters
    bool xcpConfigured = false;           // fmi3EnterInitializationMode has run: the parameters are fixed
    // fmi3GetString hands out pointers into the strings held here, so changing them invalidates
    // what an importer has read earlier.
    fmu::XcpSettings xcpSettings;
    fmu::Fmi3Layout layout;
    // Changed by the mode functions, fmi3Reset and fmi3SetFMUState, and set to Error when a tick
    // throws. The guard reads it through Fmi3Adapter::stateOf.
    State state = State::Instantiated;
    // The offset of tick 0 on the importer's time axis. tickAt() and timeOfTick() subtract or add
    // it, so a tick number means nothing to the importer without it.
    double startTime = 0.0;
    bool stopTimeDefined = false;
    // Meaningful only while stopTimeDefined is true; fmi3Reset clears the flag and leaves this
    // value as it is.
    double stopTime = 0.0;
    double time = 0.0; // co-simulation: the communication point; Scheduled Execution: the last activation

    // One entry per clock of the layout, in the layout's order, as in nextClockTick.
    // fmi3SetFMUState compares both sizes with those of a saved state to tell whether it fits this
    // FMU.
    std::vector<bool> clockSet;              // Event Mode: the clocks fmi3SetClock activated
    std::vector<std::int64_t> nextClockTick; // Scheduled Execution: each clock's next base tick
};

void logTo(fmi3LogMessageCallback log, fmi3InstanceEnvironment environment, fmi3Status status, const std::string& message)
{
    // Without a callback the message is dropped; the caller still learns of the failure through
    // the returned status or a null instance.
    if (log != nullptr) {
        log(environment, status, fmu::kLogCategory, message.c_str());
    }
}

// What the guard of every call (StateTable.h) needs of this adapter.
struct Fmi3Adapter {
    using Record = Component;
    using Status = fmi3Status;
    using Function = ::Function;
    // These constants and functions are the whole interface between the guard and this adapter:
    // the error status to return, the table to look in, and how to read an instance's state and
    // report to its importer.
    static constexpr Status kError = fmi3Error;
    static constexpr int kStateCount = ::kStateCount;
    static constexpr const StateRow* kTable = kStateTable;
    static int stateOf(const Component& c) { return static_cast<int>(c.state); }
    static const char* stateName(int state) { return ::stateName(static_cast<State>(state)); }
    static std::string inState(int state) { return stateName(state); }
    static void logError(Component& c, const std::string& message) { logTo(c.log, c.environment, fmi3Error, message); }
};
using Guard = fmu::Guard<Fmi3Adapter>;
// Logs the message and yields the status to return, so a failing branch can be written as one
// return statement. Where the caller returns something other than a status, as in checkReferences,
// the result is dropped.
constexpr auto fail = &Guard::fail;

// Declared early because describeReference below needs it to tell clocks from XCP parameters.
std::size_t xcpReference(const Component& c);

// Names a value reference for messages.
std::string describeReference(const Component& c, fmi3ValueReference vr)
{
    // The value references form consecutive ranges, tested here from the lowest up. With 5 ports,
    // time at 5 and two clocks, the ports are 0 to 4, the clocks 6 and 7, and the XCP parameters
    // start at 8.
    if (vr < c.layout.ports) {
        return "\"" + c.model->layout().ports[vr].name + "\" (value reference " + std::to_string(vr) + ", a Float32)";
    }
    if (vr == c.layout.timeReference) {
        return "the independent variable time (value reference " + std::to_string(vr) + ", a Float64)";
    }
    // The first comparison has to come before the subtraction: the numbers are unsigned, and a
    // reference below the start would wrap round to a huge one. Whether this FMU has XCP
    // parameters isn't asked, as checkReferences has already turned away references beyond
    // referenceCount().
    if (vr >= xcpReference(c) && vr - xcpReference(c) < fmu::kXcpParameterCount) {
        const fmu::XcpParameter& parameter = fmu::kXcpParameters[vr - xcpReference(c)];
        return std::string("the XCP parameter ") + parameter.role + " (value reference " + std::to_string(vr) + ")";
    }
    // What remains is a clock, given a reference below referenceCount(); this function does no
    // range check of its own.
    return "a clock (value reference " + std::to_string(vr) + ")";
}

// The first value reference after the ports, time and the clocks: the XCP parameters', if any.
std::size_t xcpReference(const Component& c)
{
    // The 1 is the reference of time. In the plain variant the layout's clocks are not counted, as
    // they have no value references there, and the XCP parameters follow time directly.
    return c.layout.ports + 1 + (c.variant == fmu::Fmi3Variant::Clocked ? c.layout.clocks.size() : 0);
}

std::size_t referenceCount(const Component& c)
{
    // One past the highest valid reference. Time is always counted, so the result is at least 1
    // and the "0 to n - 1" of the error message cannot wrap below zero.
    return xcpReference(c) + (c.xcpParameters ? fmu::kXcpParameterCount : 0);
}

// The clock with value reference vr, or -1.
int clockIndex(const Component& c, fmi3ValueReference vr)
{
    // The upper bound keeps the XCP parameters out, which follow the clocks. In the plain variant
    // the same numbers can belong to XCP parameters, so there the answer is -1 for every
    // reference.
    if (c.variant != fmu::Fmi3Variant::Clocked || vr <= c.layout.timeReference || vr >= xcpReference(c)) {
        return -1;
    }
    // With time at reference 5, reference 6 is clock 0 and reference 7 is clock 1. The result
    // indexes layout.clocks, clockSet and nextClockTick alike.
    return static_cast<int>(vr - c.layout.timeReference - 1);
}

// Checks the arrays and every value reference before anything changes. `accepts` tells
// whether a known value reference is one the function takes; it returns why not otherwise.
template <class Accepts>
bool checkReferences(Component& c, const char* function, const fmi3ValueReference vr[], size_t nvr, const void* values,
                     size_t nValues, Accepts accepts)
{
    // Comes first because the loop below reads the reference array and the callers then read or
    // write the value array, neither testing for null again.
    if (const std::string why = fmu::nullArrays(function, nvr, vr, values); !why.empty()) {
        fail(c, why);
        return false;
    }
    // The FMI 3.0 accessors count values apart from references because a variable may be an array.
    // Here one reference takes exactly one value, so the callers can use the same index for both
    // arrays.
    if (nValues != nvr) {
        fail(c, std::string(function) + ": " + std::to_string(nValues) + " values for " + std::to_string(nvr) +
                    " value references; every variable of this FMU is a scalar");
        return false;
    }
    // The state table allows reading variables in the Error state, where a failed fmi3Reset leaves
    // the instance without a model. The test stands before the loop because some accept functions
    // look into the model's layout.
    if (!c.model) {
        fail(c, std::string(function) + ": the instance has no model since a failed fmi3Reset");
        return false;
    }
    // The first bad reference ends the call, with a message naming it. Callers start their own
    // loop only after this one has passed, so a refused call has set or written nothing.
    for (size_t i = 0; i < nvr; ++i) {
        if (vr[i] >= referenceCount(c)) {
            fail(c, std::string(function) + ": no variable has value reference " + std::to_string(vr[i]) +
                        " (this FMU's value references are 0 to " + std::to_string(referenceCount(c) - 1) + ")");
            return false;
        }
        // Called only for references inside the valid range. An empty string means accepted; other
        // text completes the sentence begun with the variable's description, such as "is not a
        // Boolean".
        const std::string why = accepts(vr[i], i);
        if (!why.empty()) {
            fail(c, std::string(function) + ": " + describeReference(c, vr[i]) + " " + why);
            return false;
        }
    }
    return true;
}

// An accessor of a type that no variable of this FMU has.
fmi3Status wrongType(fmi3Instance handle, bool setting, const char* function, const fmi3ValueReference vr[], size_t nvr,
                     const void* values, size_t nValues, const char* type)
{
    // The state check uses the row shared by all types, while the messages name the function the
    // importer called.
    const Function row = setting ? Function::fmi3SetVariable : Function::fmi3GetVariable;
    return Guard::call(handle, row, function, [&](Component& c) {
        // The accept function turns down every reference, so the call succeeds only with an empty
        // list.
        if (!checkReferences(c, function, vr, nvr, values, nValues,
                             [&](fmi3ValueReference, size_t) { return std::string("is not ") + type; })) {
            return fmi3Error;
        }
        return fmi3OK; // no value references: nothing to do
    });
}

// The accessors of the types of the XCP parameters (Boolean, UInt16, String): as wrongType()
// for every other value reference, and for an FMU without them; `access(settings, parameter,
// i)` for each once all are checked. The parameters are fixed once the service has started.
template <class Access>
fmi3Status xcpParameters(fmi3Instance handle, bool setting, const char* function, const fmi3ValueReference vr[],
                         size_t nvr, const void* values, size_t nValues, const char* type, fmu::XcpParameterType kind,
                         Access access)
{
    const Function row = setting ? Function::fmi3SetVariable : Function::fmi3GetVariable;
    return Guard::call(handle, row, function, [&](Component& c) {
        // Taken once, so that the accept function and the access loop turn references into
        // parameter numbers from the same base.
        const std::size_t first = xcpReference(c);
        if (!checkReferences(c, function, vr, nvr, values, nValues, [&](fmi3ValueReference v, size_t) {
                // Having the parameters is tested first, then the range, then the type. As in
                // describeReference, the lower bound must hold before the unsigned subtraction. A
                // known parameter of another type is refused too: reading a port number as a
                // Boolean gives "is not a Boolean".
                const bool ours = c.xcpParameters && v >= first && v - first < fmu::kXcpParameterCount &&
                                  fmu::kXcpParameters[v - first].type == kind;
                return ours ? std::string() : std::string("is not ") + type;
            })) {
            return fmi3Error;
        }
        // Only a set that names a parameter is refused; an empty one still succeeds, as it does in
        // the other accessors. Reading stays possible after the service has started.
        if (nvr > 0 && setting && c.xcpConfigured) {
            return fail(c, std::string(function) + ": the XCP parameters are fixed once fmi3EnterInitializationMode has "
                                                   "started the service");
        }
        for (size_t i = 0; i < nvr; ++i) {
            // The number passed on is the parameter's index in kXcpParameters. As the accessors
            // below use it, 0, 1 and 2 are the TCP enable flag, port and address; the other
            // parameter of each type is its UDP counterpart.
            access(c.xcpSettings, vr[i] - first, i);
        }
        return fmi3OK;
    });
}

std::unique_ptr<LocalInstance> openModel(const Component& c)
{
    const fmu::Fmi3Variant variant = c.variant;
    // Used by fmi3Reset, after the variant is known, so the library needs to give only that
    // variant's token. The lambda holds its own copy of the variant and does not depend on the
    // component.
    return fmu::openInstance(c.libraryPath, c.token, "instantiation token", [variant](const LibraryDescription& library) {
        return fmu::instantiationToken(library, variant);
    });
}

// Starts the instance's clocks over, for a new run.
void startClocks(Component& c)
{
    // Both vectors are sized from the layout, so the layout must be filled in first. With every
    // next tick at 0, each clock is first due at the start time.
    c.clockSet.assign(c.layout.clocks.size(), false);
    c.nextClockTick.assign(c.layout.clocks.size(), 0);
}

fmi3Instance instantiate(const char* function, fmi3String instanceName, fmi3String instantiationToken,
                         fmi3String resourcePath, Interface interface, bool eventModeUsed, bool earlyReturnAllowed,
                         fmi3InstanceEnvironment environment, fmi3LogMessageCallback log,
                         fmi3LockPreemptionCallback lockPreemption, fmi3UnlockPreemptionCallback unlockPreemption)
{
    // Puts the importer's own function name before every message, as both kinds of instance are
    // made here. There is no component yet that the guard could report through, so messages go
    // straight to the callback.
    const std::string name = std::string(function) + ": ";
    try {
        if (instantiationToken == nullptr || resourcePath == nullptr) {
            logTo(log, environment, fmi3Error, name + "no instantiation token or no resource path given");
            return nullptr;
        }
        // Held by a unique_ptr until the very end, so that each throw below also frees what has
        // been built so far.
        auto component = std::make_unique<Component>();
        // A missing instance name is tolerated and becomes an empty one; constructing a
        // std::string from a null pointer would be undefined.
        component->instanceName = instanceName != nullptr ? instanceName : "";
        component->interface = interface;
        component->eventModeUsed = eventModeUsed;
        component->earlyReturnAllowed = earlyReturnAllowed;
        component->environment = environment;
        component->log = log;
        component->lockPreemption = lockPreemption;
        component->unlockPreemption = unlockPreemption;
        component->token = instantiationToken;
        component->libraryPath = fmu::findLibrary(fmu::pathFromUri(resourcePath), fmu::thisPlatform3(),
                                                  fmu::libraryExtension(fmu::thisPlatform3()));
        // The token names the variant: the library's tables hashed with each variant's name.
        std::unique_ptr<LocalInstance> model = LocalInstance::open(component->libraryPath);
        // Refers to tables of the model just opened. Moving the unique_ptr into the component
        // later does not move the model itself, so the reference stays valid for the layout.
        const LibraryDescription& library = fmu::tablesOf(*model);
        // Both tokens are computed up front, so that a mismatch can report both next to the one
        // from modelDescription.xml.
        const std::string plain = fmu::instantiationToken(library, fmu::Fmi3Variant::Plain);
        const std::string clocked = fmu::instantiationToken(library, fmu::Fmi3Variant::Clocked);
        // The plain token needs no assignment, since Plain is the field's default. A token that is
        // neither means the library's tables are not those the FMU was packaged with, and the
        // instance is refused.
        if (component->token == clocked) {
            component->variant = fmu::Fmi3Variant::Clocked;
        } else if (component->token != plain) {
            throw RunError("the model library " + component->libraryPath +
                           " does not match this FMU: its tables give "
                           "the instantiation token " +
                           plain + " (plain) or " + clocked +
                           " (clocked), "
                           "modelDescription.xml has " +
                           component->token + " (the library was changed after packaging)");
        }
        const bool clockedVariant = component->variant == fmu::Fmi3Variant::Clocked;
        // This and the next check can't come earlier: the variant is known only after the library
        // has been opened and the token compared. The errors thrown are logged in the handler
        // below, and the importer gets a null instance.
        if (interface == Interface::ScheduledExecution && !clockedVariant) {
            throw InputError("this FMU has no Scheduled Execution: the clocked variant (modelhost fmu --fmi 3 "
                             "--clocked) has it");
        }
        if (eventModeUsed && !clockedVariant) {
            throw InputError("this FMU has no event mode (hasEventMode=\"false\"): the clocked variant (modelhost "
                             "fmu --fmi 3 --clocked) has it");
        }
        // Checked here once, because fmi3ActivateModelPartition calls both on every activation
        // without testing them.
        if (interface == Interface::ScheduledExecution && (lockPreemption == nullptr || unlockPreemption == nullptr)) {
            throw InputError("Scheduled Execution needs the lockPreemption and unlockPreemption callbacks");
        }
        component->layout = fmu::fmi3Layout(library);
        // From here on the model is reached through the component; the local pointer is empty, and
        // the XCP service below takes its layout from the component's model.
        component->model = std::move(model);
        component->xcp = fmu::XcpService::fromEnvironment(component->model->layout(), component->instanceName);
        component->xcpParameters = fmu::hasXcpParameters(fmu::pathFromUri(resourcePath));
        // Needs the layout assigned above, which gives the number of clocks.
        startClocks(*component);
        // Ownership passes to the importer, who gives it back through fmi3FreeInstance.
        return component.release();
    } catch (const std::exception& error) {
        // The callers are C functions, which no exception may leave, so both handlers turn a
        // failure into a log message and the null instance returned below.
        logTo(log, environment, fmi3Error, name + error.what());
    } catch (...) {
        logTo(log, environment, fmi3Error, name + "unexpected failure");
    }
    return nullptr;
}

// The base tick at the FMU time `t`, or -1 when no tick lies within the clock's tolerance.
std::int64_t tickAt(const Component& c, double t)
{
    const TickClock& clock = c.model->session().schedule().clock;
    // The clock counts from 0, so the start time comes off first. With a start time of 10, a base
    // period of 0.01 and t = 10.02, the offset 0.02 gives tick 2.
    const std::int64_t k = clock.firstTickAtOrAfter(t - c.startTime);
    // Finding the next tick isn't enough, as t may lie between two. For an offset of 0.025 the
    // next tick is 3 at 0.03, and with a tolerance below the 0.005 between them the answer is -1.
    // kNeverTick is tested first so that it is never converted to a time.
    if (k == kNeverTick || std::fabs(clock.timeOf(k) - (t - c.startTime)) > clock.tolerance()) {
        return -1;
    }
    return k;
}

double timeOfTick(const Component& c, std::int64_t tick)
{
    // The inverse of tickAt() for a time that lies on a tick, and the source of every tick time
    // told to the importer, so both directions use the same clock and the same offset.
    return c.startTime + c.model->session().schedule().clock.timeOf(tick);
}

std::string clockName(const Component& c, std::size_t clock)
{
    // The time of tick number everyTicks equals the clock's period: with a base period of 0.01 and
    // a clock of 10 ticks, the message speaks of the clock of 0.1 s.
    return "the clock of " + number(c.model->session().schedule().clock.timeOf(c.layout.clocks[clock].everyTicks)) +
           " s (value reference " + std::to_string(c.layout.clocks[clock].valueReference) + ")";
}

} // namespace

extern "C" {

const char* fmi3GetVersion(void)
{
    return fmi3Version;
}

fmi3Status fmi3SetDebugLogging(fmi3Instance instance, fmi3Boolean, size_t nCategories, const fmi3String categories[])
{
    // Errors are always logged, as the only messages this FMU has; the categories are checked.
    return Guard::call(instance, Function::fmi3SetDebugLogging, [&](Component& c, const char* function) {
        // With no categories the loop doesn't run and a null array is fine. The boolean argument
        // is ignored, so logging can't be switched off here.
        for (size_t i = 0; i < nCategories; ++i) {
            if (categories == nullptr || categories[i] == nullptr || std::string(categories[i]) != fmu::kLogCategory) {
                return fail(c, (std::string(function) + ": unknown log category \"") +
                                   (categories && categories[i] ? categories[i] : "(null)") + "\"; this FMU has " +
                                   fmu::kLogCategory + " only");
            }
        }
        return fmi3OK;
    });
}

fmi3Instance fmi3InstantiateModelExchange(fmi3String, fmi3String, fmi3String, fmi3Boolean, fmi3Boolean,
                                          fmi3InstanceEnvironment instanceEnvironment, fmi3LogMessageCallback logMessage)
{
    // There is no instance to report through, so the callback just passed in is used directly, and
    // null tells the importer of the failure.
    logTo(logMessage, instanceEnvironment, fmi3Error,
          "fmi3InstantiateModelExchange: model exchange is not supported by this FMU: it is a co-simulation FMU");
    return nullptr;
}

fmi3Instance fmi3InstantiateCoSimulation(fmi3String instanceName, fmi3String instantiationToken, fmi3String resourcePath,
                                         fmi3Boolean, fmi3Boolean, fmi3Boolean eventModeUsed,
                                         fmi3Boolean earlyReturnAllowed, const fmi3ValueReference[],
                                         size_t nRequiredIntermediateVariables,
                                         fmi3InstanceEnvironment instanceEnvironment, fmi3LogMessageCallback logMessage,
                                         fmi3IntermediateUpdateCallback)
{
    // The array itself is ignored: a count above zero is enough to refuse. The intermediate update
    // callback is accepted but not kept, as no such update is made.
    if (nRequiredIntermediateVariables != 0) {
        logTo(logMessage, instanceEnvironment, fmi3Error,
              "fmi3InstantiateCoSimulation: intermediate variables are not supported by this FMU "
              "(providesIntermediateUpdate=\"false\")");
        return nullptr;
    }
    // The two null pointers at the end are the preemption callbacks, which co-simulation does not
    // have.
    return instantiate("fmi3InstantiateCoSimulation", instanceName, instantiationToken, resourcePath,
                       Interface::CoSimulation, eventModeUsed, earlyReturnAllowed, instanceEnvironment, logMessage,
                       nullptr, nullptr);
}

fmi3Instance fmi3InstantiateScheduledExecution(fmi3String instanceName, fmi3String instantiationToken,
                                               fmi3String resourcePath, fmi3Boolean, fmi3Boolean,
                                               fmi3InstanceEnvironment instanceEnvironment,
                                               fmi3LogMessageCallback logMessage, fmi3ClockUpdateCallback,
                                               fmi3LockPreemptionCallback lockPreemption,
                                               fmi3UnlockPreemptionCallback unlockPreemption)
{
    // The clocks are input clocks only: the FMU never calls clockUpdate.
    return instantiate("fmi3InstantiateScheduledExecution", instanceName, instantiationToken, resourcePath,
                       Interface::ScheduledExecution, false, false, instanceEnvironment, logMessage, lockPreemption,
                       unlockPreemption);
}

void fmi3FreeInstance(fmi3Instance instance)
{
    // Freeing nothing is allowed and does nothing, like free() in C.
    if (instance == nullptr) {
        return;
    }
    Component* c = static_cast<Component*>(instance);
    try {
        // The function returns no status, so a call the state table forbids leaves the instance
        // alive. Otherwise the delete releases the component with its model and XCP service. The
        // handler below swallows whatever is thrown, as nothing may cross the C boundary.
        if (Guard::allowed(*c, Function::fmi3FreeInstance, Guard::nameOf(Function::fmi3FreeInstance))) {
            delete c;
        }
    } catch (...) {
    }
}

fmi3Status fmi3EnterInitializationMode(fmi3Instance instance, fmi3Boolean, fmi3Float64, fmi3Float64 startTime,
                                       fmi3Boolean stopTimeDefined, fmi3Float64 stopTime)
{
    return Guard::call(instance, Function::fmi3EnterInitializationMode, [&](Component& c, const char* function) {
        // Every tick time is computed from the start time, so an infinity or NaN would make all of
        // them useless.
        if (!std::isfinite(startTime)) {
            return fail(c, std::string(function) + ": the start time " + number(startTime) + " is not finite");
        }
        // Written as a negated comparison so that a NaN stop time is refused as well: every
        // ordered comparison with NaN is false. A stop time equal to the start time is accepted.
        if (stopTimeDefined && !(stopTime >= startTime)) {
            return fail(c, std::string(function) + ": the stop time " + number(stopTime) +
                               " lies before the start time " + number(startTime));
        }
        // The layered standard's parameters start the service here, once (MODELHOST_FMU_XCP
        // started it at instantiation already).
        if (c.xcpParameters && !c.xcpConfigured && !c.xcp && c.model) {
            c.xcp = fmu::XcpService::fromSettings(c.model->layout(), c.instanceName, c.xcpSettings);
        }
        // Stays false for an FMU without these parameters. Once true, fmi3SetBoolean,
        // fmi3SetUInt16 and fmi3SetString refuse to change a parameter.
        c.xcpConfigured = c.xcpParameters;
        c.startTime = startTime;
        c.stopTimeDefined = stopTimeDefined;
        c.stopTime = stopTime;
        // The instance now stands at tick 0, which has not run yet. In the clocked variant with
        // event mode this makes every clock due in the first Event Mode.
        c.time = startTime;
        c.state = State::InitializationMode;
        return fmi3OK;
    });
}

fmi3Status fmi3ExitInitializationMode(fmi3Instance instance)
{
    return Guard::call(instance, Function::fmi3ExitInitializationMode, [&](Component& c) {
        // No tick runs here. With event mode the instance goes to Event Mode first, so that the
        // tick at the start time can run before the first step; without it, the first fmi3DoStep
        // runs that tick.
        c.state = c.interface == Interface::ScheduledExecution ? State::ClockActivationMode
                  : c.eventModeUsed                            ? State::EventMode
                                                               : State::StepMode;
        return fmi3OK;
    });
}

fmi3Status fmi3EnterEventMode(fmi3Instance instance)
{
    return Guard::call(instance, Function::fmi3EnterEventMode, [&](Component& c, const char* function) {
        // The state table can't express this, as its rows depend on the state alone and not on how
        // the instance was made.
        if (!c.eventModeUsed) {
            return fail(c, std::string(function) + ": the instance was made with eventModeUsed = false");
        }
        // Activations count for one Event Mode only; a clock set earlier must not make a later
        // tick look complete.
        c.clockSet.assign(c.layout.clocks.size(), false);
        c.state = State::EventMode;
        return fmi3OK;
    });
}

fmi3Status fmi3EnterStepMode(fmi3Instance instance)
{
    return Guard::call(instance, Function::fmi3EnterStepMode, [&](Component& c) {
        // Leaving with a due tick still not run is not refused here; the next fmi3DoStep finds it
        // at the start of its step and reports it.
        c.state = State::StepMode;
        return fmi3OK;
    });
}

fmi3Status fmi3Terminate(fmi3Instance instance)
{
    return Guard::call(instance, Function::fmi3Terminate, [&](Component& c) {
        // The model is kept, so variables can still be read. A new run needs fmi3Reset, or an FMU
        // state saved earlier.
        c.state = State::Terminated;
        return fmi3OK;
    });
}

fmi3Status fmi3Reset(fmi3Instance instance)
{
    // A fresh private copy: the model as right after instantiation, inputs at +0.
    return Guard::call(instance, Function::fmi3Reset, [&](Component& c) {
        // The old copy is released before the new one is opened. If opening throws, the instance
        // is left in the Error state with no model, which is what the tests for a missing model
        // elsewhere catch.
        c.model.reset();
        c.state = State::Error; // until the new copy is open
        c.model = openModel(c);
        // How the instance was made stays as it was: interface, variant, event mode, early return
        // and callbacks. Only what belongs to a run is put back, and the next
        // fmi3EnterInitializationMode sets the times anew.
        c.state = State::Instantiated;
        c.startTime = 0.0;
        c.stopTimeDefined = false;
        c.time = 0.0;
        startClocks(c);
        // A service already running goes on across the reset, and its parameters then remain fixed
        // with their present values.
        if (!c.xcp) {
            // No service started: the parameters are at their start values and can be set again.
            c.xcpConfigured = false;
            c.xcpSettings = {};
        }
        return fmi3OK;
    });
}

// ---- variables ---------------------------------------------------------------------------------

fmi3Status fmi3GetFloat32(fmi3Instance instance, const fmi3ValueReference vr[], size_t nvr, fmi3Float32 values[],
                          size_t nValues)
{
    return Guard::call(instance, Function::fmi3GetVariable, "fmi3GetFloat32", [&](Component& c, const char* function) {
        if (!checkReferences(c, function, vr, nvr, values, nValues, [&](fmi3ValueReference v, size_t) {
                // All ports can be read, whether input, output or local, and they occupy the
                // references below layout.ports.
                return v < c.layout.ports ? std::string() : std::string("is not a Float32");
            })) {
            return fmi3Error;
        }
        for (size_t i = 0; i < nvr; ++i) {
            // The bits as they are: no float passes a floating-point register on its way.
            const std::uint32_t bits = c.model->bits(vr[i]);
            // memcpy moves the 32 bits without a conversion, so the payload of a NaN and the sign
            // of a zero arrive as the model holds them.
            std::memcpy(&values[i], &bits, sizeof bits);
        }
        return fmi3OK;
    });
}

fmi3Status fmi3SetFloat32(fmi3Instance instance, const fmi3ValueReference vr[], size_t nvr, const fmi3Float32 values[],
                          size_t nValues)
{
    return Guard::call(instance, Function::fmi3SetVariable, "fmi3SetFloat32", [&](Component& c, const char* function) {
        if (!checkReferences(c, function, vr, nvr, values, nValues, [&](fmi3ValueReference v, size_t) {
                if (v >= c.layout.ports) {
                    return std::string("is not a Float32 input");
                }
                // The inputs come first among the ports. With 5 ports of which 2 are inputs,
                // references 0 and 1 can be set, and 2 to 4 are refused with the reason that fits
                // their group.
                if (v >= c.model->layout().inputCount) {
                    return std::string("is ") +
                           (c.model->layout().ports[v].group == PortGroup::Output ? "an output" : "a local") +
                           "; only inputs can be set";
                }
                return std::string();
            })) {
            return fmi3Error;
        }
        // Runs only when the whole list has been accepted, so one bad reference leaves all inputs
        // as they were. For a reference listed twice, the value further back is set last.
        for (size_t i = 0; i < nvr; ++i) {
            std::uint32_t bits;
            std::memcpy(&bits, &values[i], sizeof bits);
            c.model->setBits(vr[i], bits); // as fmi2SetReal sets: through the instance
        }
        return fmi3OK;
    });
}

fmi3Status fmi3GetFloat64(fmi3Instance instance, const fmi3ValueReference vr[], size_t nvr, fmi3Float64 values[],
                          size_t nValues)
{
    // The one Float64 is the independent variable: the FMU's time.
    return Guard::call(instance, Function::fmi3GetVariable, "fmi3GetFloat64", [&](Component& c, const char* function) {
        if (!checkReferences(c, function, vr, nvr, values, nValues, [&](fmi3ValueReference v, size_t) {
                return v == c.layout.timeReference ? std::string()
                                                   : std::string("is not a Float64; read it with fmi3GetFloat32");
            })) {
            return fmi3Error;
        }
        for (size_t i = 0; i < nvr; ++i) {
            // Time is the only reference accepted above, so every entry asked for gets the same
            // value. In Scheduled Execution it is the time of the last activation, not a
            // communication point.
            values[i] = c.time;
        }
        return fmi3OK;
    });
}

fmi3Status fmi3SetFloat64(fmi3Instance instance, const fmi3ValueReference vr[], size_t nvr, const fmi3Float64 values[],
                          size_t nValues)
{
    return Guard::call(instance, Function::fmi3SetVariable, "fmi3SetFloat64", [&](Component& c, const char* function) {
        if (!checkReferences(c, function, vr, nvr, values, nValues, [&](fmi3ValueReference v, size_t) {
                // Both outcomes are refusals with different advice, so only an empty list succeeds
                // and there is no loop that sets anything.
                return v == c.layout.timeReference
                           ? std::string("is the independent variable; the importer gives time to fmi3DoStep")
                           : std::string("is not a Float64; set it with fmi3SetFloat32");
            })) {
            return fmi3Error;
        }
        return fmi3OK;
    });
}

#define MODELHOST_WRONG_TYPE(T, text)                                                                               \
    fmi3Status fmi3Get##T(fmi3Instance instance, const fmi3ValueReference vr[], size_t nvr, fmi3##T values[],       \
                          size_t nValues)                                                                           \
    {                                                                                                               \
        return wrongType(instance, false, "fmi3Get" #T, vr, nvr, values, nValues, text);                            \
    }                                                                                                               \
    fmi3Status fmi3Set##T(fmi3Instance instance, const fmi3ValueReference vr[], size_t nvr, const fmi3##T values[], \
                          size_t nValues)                                                                           \
    {                                                                                                               \
        return wrongType(instance, true, "fmi3Set" #T, vr, nvr, values, nValues, text);                             \
    }
// Each use defines a getter and a setter whose names are pasted from the type, and the second
// argument completes the message "is not ...". The types that have variables here, and Binary with
// its extra size array, are written out separately.
MODELHOST_WRONG_TYPE(Int8, "an Int8")
MODELHOST_WRONG_TYPE(UInt8, "a UInt8")
MODELHOST_WRONG_TYPE(Int16, "an Int16")
MODELHOST_WRONG_TYPE(Int32, "an Int32")
MODELHOST_WRONG_TYPE(UInt32, "a UInt32")
MODELHOST_WRONG_TYPE(Int64, "an Int64")
MODELHOST_WRONG_TYPE(UInt64, "a UInt64")
#undef MODELHOST_WRONG_TYPE

fmi3Status fmi3GetBoolean(fmi3Instance instance, const fmi3ValueReference vr[], size_t nvr, fmi3Boolean values[],
                          size_t nValues)
{
    return xcpParameters(instance, false, "fmi3GetBoolean", vr, nvr, values, nValues, "a Boolean",
                         fmu::XcpParameterType::Boolean, [&](fmu::XcpSettings& s, std::size_t p, size_t i) {
                             // The type check has let only Boolean parameters through, so two
                             // cases are enough: parameter 0 is TCP's flag, any other is UDP's.
                             values[i] = p == 0 ? s.tcpEnable : s.udpEnable;
                         });
}
fmi3Status fmi3SetBoolean(fmi3Instance instance, const fmi3ValueReference vr[], size_t nvr, const fmi3Boolean values[],
                          size_t nValues)
{
    // May be called repeatedly until initialization starts; the last value counts, since the
    // settings are read only when the service is started.
    return xcpParameters(instance, true, "fmi3SetBoolean", vr, nvr, values, nValues, "a Boolean",
                         fmu::XcpParameterType::Boolean, [&](fmu::XcpSettings& s, std::size_t p, size_t i) {
                             (p == 0 ? s.tcpEnable : s.udpEnable) = values[i];
                         });
}
fmi3Status fmi3GetUInt16(fmi3Instance instance, const fmi3ValueReference vr[], size_t nvr, fmi3UInt16 values[],
                         size_t nValues)
{
    return xcpParameters(instance, false, "fmi3GetUInt16", vr, nvr, values, nValues, "a UInt16",
                         fmu::XcpParameterType::Integer, [&](fmu::XcpSettings& s, std::size_t p, size_t i) {
                             // For this type, parameter 1 is the TCP port and any other the UDP
                             // port. The explicit cast brings the stored number to the type of the
                             // FMI interface.
                             values[i] = static_cast<fmi3UInt16>(p == 1 ? s.tcpPort : s.udpPort);
                         });
}
fmi3Status fmi3SetUInt16(fmi3Instance instance, const fmi3ValueReference vr[], size_t nvr, const fmi3UInt16 values[],
                         size_t nValues)
{
    return xcpParameters(instance, true, "fmi3SetUInt16", vr, nvr, values, nValues, "a UInt16",
                         fmu::XcpParameterType::Integer, [&](fmu::XcpSettings& s, std::size_t p, size_t i) {
                             (p == 1 ? s.tcpPort : s.udpPort) = values[i];
                         });
}
fmi3Status fmi3GetString(fmi3Instance instance, const fmi3ValueReference vr[], size_t nvr, fmi3String values[],
                         size_t nValues)
{
    return xcpParameters(instance, false, "fmi3GetString", vr, nvr, values, nValues, "a String",
                         fmu::XcpParameterType::String, [&](fmu::XcpSettings& s, std::size_t p, size_t i) {
                             // The pointer leads into the instance's own settings and the importer
                             // must not free it. It holds until the string is changed by
                             // fmi3SetString or fmi3Reset, or the instance is freed.
                             values[i] = (p == 2 ? s.tcpAddress : s.udpAddress).c_str();
                         });
}
fmi3Status fmi3SetString(fmi3Instance instance, const fmi3ValueReference vr[], size_t nvr, const fmi3String values[],
                         size_t nValues)
{
    // A null string is taken as an empty one instead of failing the call, as the assignment needs
    // a valid C string.
    return xcpParameters(instance, true, "fmi3SetString", vr, nvr, values, nValues, "a String",
                         fmu::XcpParameterType::String, [&](fmu::XcpSettings& s, std::size_t p, size_t i) {
                             (p == 2 ? s.tcpAddress : s.udpAddress) = values[i] != nullptr ? values[i] : "";
                         });
}

fmi3Status fmi3GetBinary(fmi3Instance instance, const fmi3ValueReference vr[], size_t nvr, size_t[], fmi3Binary values[],
                         size_t nValues)
{
    // The size array isn't looked at: no reference is ever accepted, so there is no length to read
    // or write.
    return wrongType(instance, false, "fmi3GetBinary", vr, nvr, values, nValues, "a Binary");
}

fmi3Status fmi3SetBinary(fmi3Instance instance, const fmi3ValueReference vr[], size_t nvr, const size_t[],
                         const fmi3Binary values[], size_t nValues)
{
    return wrongType(instance, true, "fmi3SetBinary", vr, nvr, values, nValues, "a Binary");
}

// ---- clocks ------------------------------------------------------------------------------------

fmi3Status fmi3GetClock(fmi3Instance instance, const fmi3ValueReference vr[], size_t nvr, fmi3Clock values[])
{
    return Guard::call(instance, Function::fmi3GetClock, [&](Component& c, const char* function) {
        // The clock functions have no separate value count, so nvr is passed for both and the
        // count check always passes. Both answers below are refusals: a clock exists, but its
        // activation comes from the importer and can't be read back.
        if (!checkReferences(c, function, vr, nvr, values, nvr, [&](fmi3ValueReference v, size_t) {
                return std::string(clockIndex(c, v) < 0 ? "is not a clock"
                                                        : "is an input clock: the importer activates it");
            })) {
            return fmi3Error;
        }
        return fmi3OK;
    });
}

fmi3Status fmi3SetClock(fmi3Instance instance, const fmi3ValueReference vr[], size_t nvr, const fmi3Clock values[])
{
    // Activates clocks at the current time, which must be a tick of each of them that has not
    // run yet; fmi3UpdateDiscreteStates then runs the tick.
    return Guard::call(instance, Function::fmi3SetClock, [&](Component& c, const char* function) {
        // Is -1 when the current time lies on no tick; then nothing is pending and no clock can be
        // activated.
        const std::int64_t tick = tickAt(c, c.time);
        // The model's counter is the next tick to run. If the tick at the current time has already
        // run, the counter is ahead of it and activating a clock for it again is refused.
        const bool pending = tick >= 0 && tick == c.model->tick();
        if (!checkReferences(c, function, vr, nvr, values, nvr, [&](fmi3ValueReference v, size_t i) {
                const int clock = clockIndex(c, v);
                if (clock < 0) {
                    return std::string("is not a clock");
                }
                const std::int64_t every = c.layout.clocks[static_cast<std::size_t>(clock)].everyTicks;
                // Rounds the model's next tick up to a multiple of the clock's period, for the
                // message. With a period of 5 ticks, tick 7 gives (7 + 4) / 5 * 5 = 10, and tick
                // 10 stays 10.
                const std::int64_t next = (c.model->tick() + every - 1) / every * every;
                // Only an activation has to fit the tick; passing false is accepted at any time
                // and takes an activation back. A clock of 10 ticks can be set at tick 20 but not
                // at tick 13.
                if (values[i] && !(pending && tick % every == 0)) {
                    return "does not tick at " + number(c.time) + ": its next tick is at " + number(timeOfTick(c, next));
                }
                return std::string();
            })) {
            return fmi3Error;
        }
        for (size_t i = 0; i < nvr; ++i) {
            // The index can't be -1 here, as the check above has refused everything that is no
            // clock.
            c.clockSet[static_cast<std::size_t>(clockIndex(c, vr[i]))] = values[i];
        }
        return fmi3OK;
    });
}

fmi3Status fmi3GetIntervalDecimal(fmi3Instance instance, const fmi3ValueReference vr[], size_t nvr,
                                  fmi3Float64 intervals[], fmi3IntervalQualifier qualifiers[])
{
    return Guard::call(
        instance, Function::fmi3GetInterval, "fmi3GetIntervalDecimal", [&](Component& c, const char* function) {
            // This function has a second output array that checkReferences doesn't know of, so it
            // is tested here, and only when there is something to write.
            if ((nvr > 0 && qualifiers == nullptr) ||
                !checkReferences(c, function, vr, nvr, intervals, nvr, [&](fmi3ValueReference v, size_t) {
                    return std::string(clockIndex(c, v) < 0 ? "is not a clock" : "");
                })) {
                // checkReferences has logged its own failure already, so a message is added only
                // for the missing qualifier array. Calling fail for both would report one error
                // twice.
                return nvr > 0 && qualifiers == nullptr ? fail(c, std::string(function) + ": null qualifier array")
                                                        : fmi3Error;
            }
            for (size_t i = 0; i < nvr; ++i) {
                // The intervals come from the layout and don't depend on the current tick, so the
                // answer is the same in every state the table allows.
                const auto clock = static_cast<std::size_t>(clockIndex(c, vr[i]));
                // The decimal of modelDescription.xml's intervalDecimal, rounded once.
                intervals[i] =
                    TickTimeFormatter(c.model->session().schedule().basePeriod).seconds(c.layout.clocks[clock].everyTicks);
                qualifiers[i] = fmi3IntervalUnchanged; // constant, as modelDescription.xml says
            }
            return fmi3OK;
        });
}

fmi3Status fmi3GetShiftDecimal(fmi3Instance instance, const fmi3ValueReference vr[], size_t nvr, fmi3Float64 shifts[])
{
    return Guard::call(instance, Function::fmi3GetShift, "fmi3GetShiftDecimal", [&](Component& c, const char* function) {
        if (!checkReferences(c, function, vr, nvr, shifts, nvr, [&](fmi3ValueReference v, size_t) {
                return std::string(clockIndex(c, v) < 0 ? "is not a clock" : "");
            })) {
            return fmi3Error;
        }
        // Agrees with startClocks(), which makes tick 0 the next tick of every clock, and with the
        // due test, which tick 0 passes for any period.
        for (size_t i = 0; i < nvr; ++i) {
            shifts[i] = 0.0; // every clock ticks at the start time first
        }
        return fmi3OK;
    });
}

fmi3Status fmi3GetIntervalFraction(fmi3Instance instance, const fmi3ValueReference[], size_t, fmi3UInt64[], fmi3UInt64[],
                                   fmi3IntervalQualifier[])
{
    // The output arrays aren't passed on and stay unwritten. Importers can get the interval from
    // fmi3GetIntervalDecimal, which shares this row of the state table.
    return Guard::unsupported(instance, Function::fmi3GetInterval,
                              "a clock interval as a fraction (supportsFraction=\"false\")");
}
fmi3Status fmi3GetShiftFraction(fmi3Instance instance, const fmi3ValueReference[], size_t, fmi3UInt64[], fmi3UInt64[])
{
    return Guard::unsupported(instance, Function::fmi3GetShift,
                              "a clock shift as a fraction (supportsFraction=\"false\")");
}
fmi3Status fmi3SetIntervalDecimal(fmi3Instance instance, const fmi3ValueReference[], size_t, const fmi3Float64[])
{
    // A clock's period is a number of base ticks from the layout, which is made from the library's
    // tables, so there is nothing here that the importer could change.
    return Guard::unsupported(instance, Function::fmi3SetInterval, "setting a clock interval (they are constant)");
}
fmi3Status fmi3SetIntervalFraction(fmi3Instance instance, const fmi3ValueReference[], size_t, const fmi3UInt64[],
                                   const fmi3UInt64[])
{
    return Guard::unsupported(instance, Function::fmi3SetInterval, "setting a clock interval (they are constant)");
}
fmi3Status fmi3SetShiftDecimal(fmi3Instance instance, const fmi3ValueReference[], size_t, const fmi3Float64[])
{
    return Guard::unsupported(instance, Function::fmi3SetShift, "setting a clock shift (they are constant)");
}
fmi3Status fmi3SetShiftFraction(fmi3Instance instance, const fmi3ValueReference[], size_t, const fmi3UInt64[],
                                const fmi3UInt64[])
{
    return Guard::unsupported(instance, Function::fmi3SetShift, "setting a clock shift (they are constant)");
}

fmi3Status fmi3UpdateDiscreteStates(fmi3Instance instance, fmi3Boolean* discreteStatesNeedUpdate,
                                    fmi3Boolean* terminateSimulation, fmi3Boolean* nominalsOfContinuousStatesChanged,
                                    fmi3Boolean* valuesOfContinuousStatesChanged, fmi3Boolean* nextEventTimeDefined,
                                    fmi3Float64* nextEventTime)
{
    // Runs the tick at the current time when it has not run yet: every clock due at it must
    // have been set, and then every due model row steps, in table order, as modelhost run does.
    return Guard::call(instance, Function::fmi3UpdateDiscreteStates, [&](Component& c, const char* function) {
        // Tested before the tick runs: failing afterwards would have advanced the model without
        // being able to tell the importer the next event time.
        if (discreteStatesNeedUpdate == nullptr || terminateSimulation == nullptr ||
            nominalsOfContinuousStatesChanged == nullptr || valuesOfContinuousStatesChanged == nullptr ||
            nextEventTimeDefined == nullptr || nextEventTime == nullptr) {
            return fail(c, std::string(function) + ": a null result pointer");
        }
        LocalInstance& model = *c.model;
        const std::int64_t tick = tickAt(c, c.time);
        // Makes a repeated call harmless: once the tick has run, the model's counter has moved on,
        // nothing is pending, and the call just reports the next event again.
        const bool pending = tick >= 0 && tick == model.tick();
        bool any = false;
        for (std::size_t clock = 0; clock < c.layout.clocks.size(); ++clock) {
            // With clocks of 1 and 10 ticks, both are due at tick 20 but only the first at tick
            // 13. A missing activation is refused before anything runs, so the importer can set
            // the clock and call again.
            const bool due = pending && tick % c.layout.clocks[clock].everyTicks == 0;
            if (due && !c.clockSet[clock]) {
                return fail(c, std::string(function) + ": " + clockName(c, clock) + " ticks at " + number(c.time) +
                                   " and was not set with fmi3SetClock");
            }
            any = any || c.clockSet[clock];
        }
        // The whole base tick runs at once, not clock by clock; that is why the loop above insists
        // on every due clock being set.
        if (pending && any) {
            if (c.xcp) {
                c.xcp->atStepBoundary(model);
            }
            try {
                fmu::runTicks(model, 1, c.xcp ? &c.xcp->rows() : nullptr);
            } catch (...) {
                // A tick that threw may have stepped some rows and not others, so the instance
                // must not go on as if it were whole. The rethrow takes the reason out to the
                // guard around the call.
                c.state = State::Error;
                throw;
            }
        }
        // The activations are used up. The next event time reported below is that of the model's
        // next base tick: after tick 0 with a start time of 0 and a base period of 0.01, it is
        // 0.01.
        c.clockSet.assign(c.layout.clocks.size(), false);
        *discreteStatesNeedUpdate = fmi3False;
        *terminateSimulation = fmi3False;
        *nominalsOfContinuousStatesChanged = fmi3False;
        *valuesOfContinuousStatesChanged = fmi3False;
        *nextEventTimeDefined = fmi3True;
        *nextEventTime = timeOfTick(c, model.tick());
        return fmi3OK;
    });
}

// ---- co-simulation -----------------------------------------------------------------------------

fmi3Status fmi3DoStep(fmi3Instance instance, fmi3Float64 t, fmi3Float64 h, fmi3Boolean, fmi3Boolean* eventHandlingNeeded,
                      fmi3Boolean* terminateSimulation, fmi3Boolean* earlyReturn, fmi3Float64* lastSuccessfulTime)
{
    return Guard::call(instance, Function::fmi3DoStep, [&](Component& c, const char* function) {
        // Checked before any tick runs, so a call that can't report its result doesn't move the
        // model.
        if (eventHandlingNeeded == nullptr || terminateSimulation == nullptr || earlyReturn == nullptr ||
            lastSuccessfulTime == nullptr) {
            return fail(c, std::string(function) + ": a null result pointer");
        }
        LocalInstance& model = *c.model;
        const TickClock& clock = model.session().schedule().clock;
        // Works out the step's end and its end tick, the first one not to run, or gives the reason
        // for refusing the step. For a step from 0 to 0.03 with a base period of 0.01 the end tick
        // is 3: ticks 0, 1 and 2 run, and tick 3 is left to the next step.
        const fmu::StepWindow window = fmu::stepWindow(clock, c.startTime, c.time, t, h, c.stopTimeDefined, c.stopTime,
                                                       "fmi3EnterInitializationMode");
        if (!window.error.empty()) {
            return fail(c, std::string(function) + ": " + window.error);
        }
        *eventHandlingNeeded = fmi3False;
        *terminateSimulation = fmi3False;
        *earlyReturn = fmi3False;
        if (!c.eventModeUsed) {
            if (c.xcp) {
                // Called once per step, even when the step turns out to contain no tick.
                c.xcp->atStepBoundary(model);
            }
            // A step shorter than the base period may hold no tick. It then only moves the time
            // forward, and the model keeps its values.
            if (window.endTick > model.tick()) {
                try {
                    fmu::runTicks(model, window.endTick - model.tick(), c.xcp ? &c.xcp->rows() : nullptr);
                } catch (...) {
                    // As in fmi3UpdateDiscreteStates: after a throw the ticks of this step may be
                    // partly done, so further steps are barred until the importer resets the
                    // instance or restores a state.
                    c.state = State::Error;
                    throw;
                }
            }
            // Moves on only after the ticks have run, and is what the next step's window is
            // computed from.
            c.time = window.end;
            *lastSuccessfulTime = c.time;
            return fmi3OK;
        }
        // Event mode: the ticks run in Event Mode; a step goes up to the next one.
        const double nextTime = timeOfTick(c, model.tick());
        // The next tick must lie after the start of the step. If it lies at or before it, Event
        // Mode was left without running the tick, and stepping on would skip it.
        if (nextTime <= t + clock.tolerance()) {
            return fail(c, std::string(function) + ": the clock tick at " + number(nextTime) +
                               " has not run: in Event Mode, set "
                               "the clocks due with fmi3SetClock and call fmi3UpdateDiscreteStates first");
        }
        // Beyond the tick by more than the tolerance. With the next tick at 0.10, a step from 0.08
        // to 0.12 passes it, while one to 0.10 merely reaches it and needs no early return, though
        // it does need event handling.
        const bool passes = window.end > nextTime + clock.tolerance();
        if (passes && !c.earlyReturnAllowed) {
            return fail(c, std::string(function) + ": the step from " + number(t) + " to " + number(window.end) +
                               " passes the clock tick at " + number(nextTime) +
                               "; end the step there, or instantiate with earlyReturnAllowed");
        }
        *eventHandlingNeeded = window.end >= nextTime - clock.tolerance();
        *earlyReturn = passes;
        // An early return stops at the tick's own time, so that tickAt() finds the tick in the
        // Event Mode that follows. The state stays Step Mode: the importer has to call
        // fmi3EnterEventMode itself.
        c.time = passes ? nextTime : window.end;
        *lastSuccessfulTime = c.time;
        return fmi3OK;
    });
}

// ---- Scheduled Execution -----------------------------------------------------------------------

fmi3Status fmi3ActivateModelPartition(fmi3Instance instance, fmi3ValueReference clockReference, fmi3Float64 activationTime)
{
    // Steps the clock's model rows at its next tick. The bookkeeping is what must not be
    // preempted; the steps themselves run unlocked, as a real-time task's do.
    return Guard::call(instance, Function::fmi3ActivateModelPartition, [&](Component& c, const char* function) {
        // In co-simulation terms this is fmi3SetClock and fmi3UpdateDiscreteStates in one, for a
        // single clock. The activation itself needs no earlier fmi3SetClock.
        const int found = clockIndex(c, clockReference);
        if (found < 0) {
            return fail(c, std::string(function) + ": value reference " + std::to_string(clockReference) +
                               " is no clock of this FMU");
        }
        const auto clock = static_cast<std::size_t>(found);
        const TickClock& ticks = c.model->session().schedule().clock;
        // The clock's next tick is read, checked and advanced in one locked stretch, so that
        // another activation preempting this one can't see or use a half-made change.
        c.lockPreemption();
        const std::int64_t due = c.nextClockTick[clock];
        const double dueTime = timeOfTick(c, due);
        // A time that isn't finite is ruled out first. A clock's activations can be neither
        // skipped nor repeated: each has to lie at the clock's own next tick, within the
        // tolerance.
        const bool onTime = std::isfinite(activationTime) && std::fabs(activationTime - dueTime) <= ticks.tolerance();
        if (onTime) {
            // Claimed before the rows step. With 10 ticks per period, a clock due at tick 20 (0.2
            // s after the start, for a base period of 0.01) is next due at tick 30.
            c.nextClockTick[clock] = due + c.layout.clocks[clock].everyTicks;
            c.time = activationTime;
        }
        // Released on both outcomes and before the error is logged, so that the importer's log
        // callback doesn't run with preemption locked.
        c.unlockPreemption();
        if (!onTime) {
            return fail(c, std::string(function) + ": " + clockName(c, clock) + " ticks next at " + number(dueTime) +
                               ", not at " + number(activationTime));
        }
        // An activation at the stop time itself is accepted. The clock has been advanced above, so
        // a refusal puts its next tick back, again under the lock.
        if (c.stopTimeDefined && activationTime > c.stopTime + ticks.tolerance()) {
            c.lockPreemption();
            c.nextClockTick[clock] = due;
            c.unlockPreemption();
            return fail(c, std::string(function) + ": " + number(activationTime) + " lies after the stop time " +
                               number(c.stopTime) + " set by fmi3EnterInitializationMode");
        }
        const LibraryDescription& library = fmu::tablesOf(*c.model);
        // Only the rows of this clock run, in the order the layout lists them, with no whole tick
        // of the model around them. Progress is therefore kept per clock in nextClockTick and not
        // read from the model's tick counter.
        for (std::size_t row : c.layout.clocks[clock].models) {
            library.models[row].step();
        }
        return fmi3OK;
    });
}

// ---- what this FMU does not support --------------------------------------------------------------

fmi3Status fmi3GetNumberOfVariableDependencies(fmi3Instance instance, fmi3ValueReference, size_t*)
{
    // The result pointer isn't passed on, so the importer's count stays as it was and must not be
    // read after this call.
    return Guard::unsupported(instance, Function::fmi3GetNumberOfVariableDependencies,
                              "variable dependencies (modelDescription.xml lists them: none)");
}
fmi3Status fmi3GetVariableDependencies(fmi3Instance instance, fmi3ValueReference, size_t[], fmi3ValueReference[],
                                       size_t[], fmi3DependencyKind[], size_t)
{
    return Guard::unsupported(instance, Function::fmi3GetVariableDependencies,
                              "variable dependencies (modelDescription.xml lists them: none)");
}
} // extern "C"

// An FMU state is an fmu::FmuState on the heap (FmuState.h), as in the FMI 2.0 adapter; with
// the clocks' bookkeeping.
namespace {

// Turns the importer's opaque pointer into a state, or logs the reason and returns null. Callers
// then just return fmi3Error, since the message is already out.
const fmu::FmuState* stateOf(Component& c, const char* function, fmi3FMUState state)
{
    std::string why;
    const fmu::FmuState* saved = fmu::stateBehind(state, why);
    if (saved == nullptr) {
        fail(c, function + why);
    }
    return saved;
}

} // namespace

extern "C" {

fmi3Status fmi3GetFMUState(fmi3Instance instance, fmi3FMUState* state)
{
    return Guard::call(instance, Function::fmi3GetFMUState, [&](Component& c, const char* function) {
        // The state table allows this call in the Error state, so an instance that lost its model
        // in a failed fmi3Reset can get here and has no snapshot to give.
        if (state == nullptr || !c.model) {
            return fail(c, std::string(function) + ": no place for the state given, or no model since a failed fmi3Reset");
        }
        // Saves the model's snapshot together with what the adapter itself keeps of a run. The
        // stop time and the XCP parameters are not in it, so restoring a state leaves the
        // instance's present ones. The state is allocated on the heap and belongs to the importer
        // until fmi3FreeFMUState.
        fmu::storeState(state, {c.model->snapshot(), c.startTime, c.time, static_cast<int>(c.state), c.nextClockTick,
                                c.clockSet});
        return fmi3OK;
    });
}
fmi3Status fmi3SetFMUState(fmi3Instance instance, fmi3FMUState state)
{
    return Guard::call(instance, Function::fmi3SetFMUState, [&](Component& c, const char* function) {
        const fmu::FmuState* saved = stateOf(c, function, state);
        if (saved == nullptr) {
            return fmi3Error;
        }
        if (!c.model) {
            return fail(c, std::string(function) + ": the instance has no model since a failed fmi3Reset");
        }
        // The state number is checked before it is cast back to the enum, and Error and Fatal are
        // refused. The sizes must match because the clock functions index both vectors by the
        // layout's clocks: a state with 3 clocks doesn't fit an instance with 2.
        if (saved->state < 0 || saved->state >= static_cast<int>(State::Error) ||
            saved->nextClockTick.size() != c.nextClockTick.size() || saved->clockSet.size() != c.clockSet.size()) {
            return fail(c, std::string(function) + ": the state is not one of this FMU's kind");
        }
        c.model->restore(saved->snapshot); // checked whole before anything changes
        // From here on nothing is checked any more. Start time, time and the clocks' bookkeeping
        // belong together: the snapshot's tick would fall at another time with a different start
        // time.
        c.startTime = saved->startTime;
        c.time = saved->clock;
        c.nextClockTick = saved->nextClockTick;
        c.clockSet = saved->clockSet;
        c.state = static_cast<State>(saved->state); // the state machine's state is part of the FMU state
        return fmi3OK;
    });
}
fmi3Status fmi3FreeFMUState(fmi3Instance instance, fmi3FMUState* state)
{
    return Guard::call(instance, Function::fmi3FreeFMUState, [&](Component&) {
        // Freeing nothing succeeds, like fmi3FreeInstance with a null instance.
        if (state == nullptr) {
            return fmi3OK;
        }
        // Some importers may pass the state where its address is expected. This has to be found
        // out before the pointer is dereferenced as an address, because the first bytes of a state
        // are not a pointer to one.
        if (fmu::isState(state)) {
            fmu::freeState(state); // the state itself where its address was due
            return fmi3OK;
        }
        // The usual case: the state is freed and the importer's variable cleared, so it doesn't
        // keep pointing at freed memory.
        fmu::freeState(*state);
        *state = nullptr;
        return fmi3OK;
    });
}
fmi3Status fmi3SerializedFMUStateSize(fmi3Instance instance, fmi3FMUState state, size_t* size)
{
    return Guard::call(instance, Function::fmi3SerializedFMUStateSize, [&](Component& c, const char* function) {
        const fmu::FmuState* saved = stateOf(c, function, state);
        if (saved == nullptr || size == nullptr) {
            // A bad state has been logged by stateOf() already; only the missing place for the
            // size still needs its own message.
            return saved == nullptr ? fmi3Error : fail(c, std::string(function) + ": no place for the size given");
        }
        *size = fmu::serializedSize(*saved);
        return fmi3OK;
    });
}
fmi3Status fmi3SerializeFMUState(fmi3Instance instance, fmi3FMUState state, fmi3Byte bytes[], size_t size)
{
    return Guard::call(instance, Function::fmi3SerializeFMUState, [&](Component& c, const char* function) {
        const fmu::FmuState* saved = stateOf(c, function, state);
        if (saved == nullptr) {
            return fmi3Error;
        }
        // Serialized into a buffer of its own first. The needed size is then known before the
        // importer's memory is touched, and a place that is too small is refused without a partial
        // write.
        const std::vector<unsigned char> serialized = fmu::serialize(*saved);
        if (bytes == nullptr || size < serialized.size()) {
            return fail(c, std::string(function) + ": the state takes " + std::to_string(serialized.size()) +
                               " bytes, the place given " + std::to_string(bytes == nullptr ? 0 : size) +
                               " (fmi3SerializedFMUStateSize tells)");
        }
        // A larger place is accepted; the bytes beyond the state's size stay as they were.
        std::memcpy(bytes, serialized.data(), serialized.size());
        return fmi3OK;
    });
}
fmi3Status fmi3DeserializeFMUState(fmi3Instance instance, const fmi3Byte bytes[], size_t size, fmi3FMUState* state)
{
    return Guard::call(instance, Function::fmi3DeserializeFMUState, [&](Component& c, const char* function) {
        if (state == nullptr) {
            return fail(c, std::string(function) + ": no place for the state given (a null pointer)");
        }
        // Builds a new state for the importer and leaves the instance untouched. Whether it fits
        // this FMU is decided only when it is handed to fmi3SetFMUState, and it has to be freed
        // like one from fmi3GetFMUState.
        fmu::storeState(state, fmu::deserialize(reinterpret_cast<const unsigned char*>(bytes), size));
        return fmi3OK;
    });
}
fmi3Status fmi3GetDirectionalDerivative(fmi3Instance instance, const fmi3ValueReference[], size_t,
                                        const fmi3ValueReference[], size_t, const fmi3Float64[], size_t, fmi3Float64[],
                                        size_t)
{
    return Guard::unsupported(instance, Function::fmi3GetDirectionalDerivative, "directional derivatives");
}
fmi3Status fmi3GetAdjointDerivative(fmi3Instance instance, const fmi3ValueReference[], size_t, const fmi3ValueReference[],
                                    size_t, const fmi3Float64[], size_t, fmi3Float64[], size_t)
{
    return Guard::unsupported(instance, Function::fmi3GetAdjointDerivative, "adjoint derivatives");
}
fmi3Status fmi3EnterConfigurationMode(fmi3Instance instance)
{
    return Guard::unsupported(instance, Function::fmi3EnterConfigurationMode, "configuration (no structural parameters)");
}
fmi3Status fmi3ExitConfigurationMode(fmi3Instance instance)
{
    return Guard::unsupported(instance, Function::fmi3ExitConfigurationMode, "configuration (no structural parameters)");
}
fmi3Status fmi3EvaluateDiscreteStates(fmi3Instance instance)
{
    // Outputs change when a tick runs, and in co-simulation with event mode that happens in
    // fmi3UpdateDiscreteStates; there is no separate evaluation without advancing the model.
    return Guard::unsupported(instance, Function::fmi3EvaluateDiscreteStates,
                              "evaluating discrete states (providesEvaluateDiscreteStates=\"false\")");
}
fmi3Status fmi3EnterContinuousTimeMode(fmi3Instance instance)
{
    // The state is left alone, so Continuous-Time Mode is never entered. The functions up to the
    // output derivatives exist so that an importer finds every symbol of the interface.
    return Guard::unsupported(instance, Function::fmi3EnterContinuousTimeMode, "model exchange");
}
fmi3Status fmi3CompletedIntegratorStep(fmi3Instance instance, fmi3Boolean, fmi3Boolean*, fmi3Boolean*)
{
    return Guard::unsupported(instance, Function::fmi3CompletedIntegratorStep, "model exchange");
}
fmi3Status fmi3SetTime(fmi3Instance instance, fmi3Float64)
{
    // Time reaches this FMU through fmi3EnterInitializationMode, fmi3DoStep and
    // fmi3ActivateModelPartition instead.
    return Guard::unsupported(instance, Function::fmi3SetTime, "model exchange");
}
fmi3Status fmi3SetContinuousStates(fmi3Instance instance, const fmi3Float64[], size_t)
{
    return Guard::unsupported(instance, Function::fmi3SetContinuousStates, "model exchange");
}
fmi3Status fmi3GetContinuousStateDerivatives(fmi3Instance instance, fmi3Float64[], size_t)
{
    return Guard::unsupported(instance, Function::fmi3GetContinuousStateDerivatives, "model exchange");
}
fmi3Status fmi3GetEventIndicators(fmi3Instance instance, fmi3Float64[], size_t)
{
    return Guard::unsupported(instance, Function::fmi3GetEventIndicators, "model exchange");
}
fmi3Status fmi3GetContinuousStates(fmi3Instance instance, fmi3Float64[], size_t)
{
    return Guard::unsupported(instance, Function::fmi3GetContinuousStates, "model exchange");
}
fmi3Status fmi3GetNominalsOfContinuousStates(fmi3Instance instance, fmi3Float64[], size_t)
{
    return Guard::unsupported(instance, Function::fmi3GetNominalsOfContinuousStates, "model exchange");
}
fmi3Status fmi3GetNumberOfEventIndicators(fmi3Instance instance, size_t*)
{
    // Reports an unsupported call instead of a count of 0, and leaves the importer's variable
    // unwritten; the same goes for the number of continuous states.
    return Guard::unsupported(instance, Function::fmi3GetNumberOfEventIndicators, "model exchange");
}
fmi3Status fmi3GetNumberOfContinuousStates(fmi3Instance instance, size_t*)
{
    return Guard::unsupported(instance, Function::fmi3GetNumberOfContinuousStates, "model exchange");
}
fmi3Status fmi3GetOutputDerivatives(fmi3Instance instance, const fmi3ValueReference[], size_t, const fmi3Int32[],
                                    fmi3Float64[], size_t)
{
    // The outputs come from discrete ticks and hold their values in between, so there is no
    // derivative to offer; the value array stays unwritten.
    return Guard::unsupported(instance, Function::fmi3GetOutputDerivatives, "output derivatives");
}

} // extern "C"
