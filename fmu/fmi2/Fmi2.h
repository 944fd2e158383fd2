// The FMI 2.0 C interface as this project uses it: the standard's types, callback records and
// the common and co-simulation functions, with their standard names and signatures.
// Written for this project; it declares what an importer looks up in an FMU's binary.
#ifndef BRENVIK_FMI2_H
#define BRENVIK_FMI2_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- types of the "default" platform ------------------------------------------------------
typedef void* fmi2Component;
// The importer's own pointer, opaque to the FMU. It arrives in fmi2CallbackFunctions and goes back
// unchanged as the first argument of logger and stepFinished, which is how the importer tells
// whose call it is.
typedef void* fmi2ComponentEnvironment;
// Component, environment and state are each a plain void*, so the compiler accepts one in place of
// another. fmi2GetFMUstate and fmi2FreeFMUstate take the address of this handle because they write
// to it; fmi2SetFMUstate takes the handle itself.
typedef void* fmi2FMUstate;
// A key that modelDescription.xml gives a variable, not an array index. FMI 2.0 keeps it unique
// within one base type, so a Real and an Integer may carry the same number and the function called
// tells them apart.
typedef unsigned int fmi2ValueReference;
typedef double fmi2Real;
typedef int fmi2Integer;
// An int rather than a C++ bool: a value array has sizeof(int) bytes per element, so three
// Booleans take 12 bytes where int has four. A bool array cannot be passed in its place.
typedef int fmi2Boolean;
typedef char fmi2Char;
// A pointer is exchanged, not the characters. What fmi2GetString hands out stays the FMU's memory,
// so an importer copies the text before it calls the FMU again.
typedef const fmi2Char* fmi2String;
typedef char fmi2Byte;

#define fmi2True 1
#define fmi2False 0
#define fmi2TypesPlatform "default"
#define fmi2Version "2.0"

// The numbers, counted from 0 in this order, are part of the binary interface. Severity rises from
// fmi2OK (0) to fmi2Fatal (4), but fmi2Pending is 5: a test such as status >= fmi2Error also takes
// a step still running for a failure.
typedef enum { fmi2OK, fmi2Warning, fmi2Discard, fmi2Error, fmi2Fatal, fmi2Pending } fmi2Status;
typedef enum { fmi2ModelExchange, fmi2CoSimulation } fmi2Type;
// The kind asked for decides the function to ask with: fmi2GetStatus for the step's status,
// fmi2GetStringStatus for the pending text, fmi2GetRealStatus for the last successful time and
// fmi2GetBooleanStatus for termination.
typedef enum { fmi2DoStepStatus, fmi2PendingStatus, fmi2LastSuccessfulTime, fmi2Terminated } fmi2StatusKind;

// The message is a printf-style format for the arguments after it, so free text that may hold a
// percent sign has to go in as an argument of "%s".
typedef void (*fmi2CallbackLogger)(fmi2ComponentEnvironment componentEnvironment, fmi2String instanceName,
                                   fmi2Status status, fmi2String category, fmi2String message, ...);
// Works like calloc: room for nobj objects of size bytes, zeroed, or null when there is no memory.
// What it returns goes back through freeMemory, since the FMU's own runtime may use another heap.
typedef void* (*fmi2CallbackAllocateMemory)(size_t nobj, size_t size);
typedef void (*fmi2CallbackFreeMemory)(void* obj);
typedef void (*fmi2StepFinished)(fmi2ComponentEnvironment componentEnvironment, fmi2Status status);

typedef struct {
    fmi2CallbackLogger logger;
    fmi2CallbackAllocateMemory allocateMemory;
    fmi2CallbackFreeMemory freeMemory;
    // Meant for steps that answered fmi2Pending; an importer that runs its steps synchronously may
    // leave it null.
    fmi2StepFinished stepFinished;
    fmi2ComponentEnvironment componentEnvironment;
} fmi2CallbackFunctions;

// ---- exports ------------------------------------------------------------------------------
// The adapter defines FMI2_EXPORT to give these default visibility (dllexport on Windows);
// an importer includes this header for the function types only.
#ifndef FMI2_EXPORT
#define FMI2_EXPORT
#endif

// Declares the function and its pointer type, fmi2NameTYPE, for importers that look it up.
#define FMI2_FUNCTION(ret, name, args) \
    typedef ret name##TYPE args;       \
    FMI2_EXPORT ret name args;

// common
FMI2_FUNCTION(const char*, fmi2GetTypesPlatform, (void))
FMI2_FUNCTION(const char*, fmi2GetVersion, (void))
FMI2_FUNCTION(fmi2Status, fmi2SetDebugLogging,
              (fmi2Component c, fmi2Boolean loggingOn, size_t nCategories, const fmi2String categories[]))
FMI2_FUNCTION(fmi2Component, fmi2Instantiate,
              (fmi2String instanceName, fmi2Type fmuType, fmi2String fmuGUID, fmi2String fmuResourceLocation,
               const fmi2CallbackFunctions* functions, fmi2Boolean visible, fmi2Boolean loggingOn))
FMI2_FUNCTION(void, fmi2FreeInstance, (fmi2Component c))
FMI2_FUNCTION(fmi2Status, fmi2SetupExperiment,
              (fmi2Component c, fmi2Boolean toleranceDefined, fmi2Real tolerance, fmi2Real startTime,
               fmi2Boolean stopTimeDefined, fmi2Real stopTime))
FMI2_FUNCTION(fmi2Status, fmi2EnterInitializationMode, (fmi2Component c))
FMI2_FUNCTION(fmi2Status, fmi2ExitInitializationMode, (fmi2Component c))
FMI2_FUNCTION(fmi2Status, fmi2Terminate, (fmi2Component c))
FMI2_FUNCTION(fmi2Status, fmi2Reset, (fmi2Component c))
FMI2_FUNCTION(fmi2Status, fmi2GetReal, (fmi2Component c, const fmi2ValueReference vr[], size_t nvr, fmi2Real value[]))
FMI2_FUNCTION(fmi2Status, fmi2GetInteger,
              (fmi2Component c, const fmi2ValueReference vr[], size_t nvr, fmi2Integer value[]))
FMI2_FUNCTION(fmi2Status, fmi2GetBoolean,
              (fmi2Component c, const fmi2ValueReference vr[], size_t nvr, fmi2Boolean value[]))
FMI2_FUNCTION(fmi2Status, fmi2GetString, (fmi2Component c, const fmi2ValueReference vr[], size_t nvr, fmi2String value[]))
FMI2_FUNCTION(fmi2Status, fmi2SetReal,
              (fmi2Component c, const fmi2ValueReference vr[], size_t nvr, const fmi2Real value[]))
FMI2_FUNCTION(fmi2Status, fmi2SetInteger,
              (fmi2Component c, const fmi2ValueReference vr[], size_t nvr, const fmi2Integer value[]))
FMI2_FUNCTION(fmi2Status, fmi2SetBoolean,
              (fmi2Component c, const fmi2ValueReference vr[], size_t nvr, const fmi2Boolean value[]))
FMI2_FUNCTION(fmi2Status, fmi2SetString,
              (fmi2Component c, const fmi2ValueReference vr[], size_t nvr, const fmi2String value[]))
FMI2_FUNCTION(fmi2Status, fmi2GetFMUstate, (fmi2Component c, fmi2FMUstate* FMUstate))
FMI2_FUNCTION(fmi2Status, fmi2SetFMUstate, (fmi2Component c, fmi2FMUstate FMUstate))
FMI2_FUNCTION(fmi2Status, fmi2FreeFMUstate, (fmi2Component c, fmi2FMUstate* FMUstate))
FMI2_FUNCTION(fmi2Status, fmi2SerializedFMUstateSize, (fmi2Component c, fmi2FMUstate FMUstate, size_t* size))
FMI2_FUNCTION(fmi2Status, fmi2SerializeFMUstate,
              (fmi2Component c, fmi2FMUstate FMUstate, fmi2Byte serializedState[], size_t size))
FMI2_FUNCTION(fmi2Status, fmi2DeSerializeFMUstate,
              (fmi2Component c, const fmi2Byte serializedState[], size_t size, fmi2FMUstate* FMUstate))
FMI2_FUNCTION(fmi2Status, fmi2GetDirectionalDerivative,
              (fmi2Component c, const fmi2ValueReference vUnknown_ref[], size_t nUnknown,
               const fmi2ValueReference vKnown_ref[], size_t nKnown, const fmi2Real dvKnown[], fmi2Real dvUnknown[]))

// co-simulation
FMI2_FUNCTION(fmi2Status, fmi2SetRealInputDerivatives,
              (fmi2Component c, const fmi2ValueReference vr[], size_t nvr, const fmi2Integer order[],
               const fmi2Real value[]))
FMI2_FUNCTION(fmi2Status, fmi2GetRealOutputDerivatives,
              (fmi2Component c, const fmi2ValueReference vr[], size_t nvr, const fmi2Integer order[], fmi2Real value[]))
FMI2_FUNCTION(fmi2Status, fmi2DoStep,
              (fmi2Component c, fmi2Real currentCommunicationPoint, fmi2Real communicationStepSize,
               fmi2Boolean noSetFMUStatePriorToCurrentPoint))
FMI2_FUNCTION(fmi2Status, fmi2CancelStep, (fmi2Component c))
FMI2_FUNCTION(fmi2Status, fmi2GetStatus, (fmi2Component c, const fmi2StatusKind s, fmi2Status* value))
FMI2_FUNCTION(fmi2Status, fmi2GetRealStatus, (fmi2Component c, const fmi2StatusKind s, fmi2Real* value))
FMI2_FUNCTION(fmi2Status, fmi2GetIntegerStatus, (fmi2Component c, const fmi2StatusKind s, fmi2Integer* value))
FMI2_FUNCTION(fmi2Status, fmi2GetBooleanStatus, (fmi2Component c, const fmi2StatusKind s, fmi2Boolean* value))
FMI2_FUNCTION(fmi2Status, fmi2GetStringStatus, (fmi2Component c, const fmi2StatusKind s, fmi2String* value))

#undef FMI2_FUNCTION

#ifdef __cplusplus
}
#endif

#endif
