// The FMI 3.0 C interface as this project uses it: the standard's types, callback types and
// every function of model exchange, co-simulation and Scheduled Execution, with their
// standard names and signatures. Written for this project; it declares what an importer looks
// up in an FMU's binary.
#ifndef BRENVIK_FMI3_H
#define BRENVIK_FMI3_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- types -----------------------------------------------------------------------------------
typedef void* fmi3Instance;
// Handed straight to the instantiate functions, with no callback record around it as in FMI 2.0.
// The log, clock update and intermediate update callbacks get it back as their first argument; the
// two preemption callbacks do not.
typedef void* fmi3InstanceEnvironment;
// An opaque snapshot that belongs to the FMU. fmi3GetFMUState and fmi3DeserializeFMUState write
// the handle through a pointer, and fmi3FreeFMUState takes its address too, so that it can clear
// it. As a void* it converts silently to and from fmi3Instance, so swapped arguments still
// compile.
typedef void* fmi3FMUState;
// Exactly 32 bits, where FMI 2.0 has an unsigned int. In FMI 3.0 the number is unique over all
// variables of the model, not just within one type, so a reference alone identifies its variable;
// the getter or setter called must still match that variable's type.
typedef uint32_t fmi3ValueReference;
// The part of the name after fmi3 matters: FMI3_ACCESSORS(Float32) pastes it into fmi3GetFloat32,
// fmi3SetFloat32 and the element type fmi3Float32. A renamed or missing typedef breaks the
// expansion for that type.
typedef float fmi3Float32;
// Besides variables this carries times, step sizes, intervals and derivatives. In the accessors
// nValues can exceed nValueReferences, because one reference may stand for a whole array: a 2 by 3
// matrix and a scalar are 2 references but 7 values, laid end to end in the order of the
// references.
typedef double fmi3Float64;
// Usually an alias of signed char, as fmi3UInt8 is of unsigned char, so a C++ stream prints either
// as a character: the value 65 comes out as A unless it is first converted to int.
typedef int8_t fmi3Int8;
typedef uint8_t fmi3UInt8;
typedef int16_t fmi3Int16;
typedef uint16_t fmi3UInt16;
typedef int32_t fmi3Int32;
typedef uint32_t fmi3UInt32;
typedef int64_t fmi3Int64;
// Also the type of the counters and resolutions in the fraction functions, where an interval is
// counter / resolution seconds. A millisecond is 1 / 1000 exactly, while the double 0.001 is
// rounded, and adding it up many times drifts.
typedef uint64_t fmi3UInt64;
// A real bool, unlike the int of fmi2Boolean, and one byte on the usual platforms: three values
// take 3 bytes here and 12 there. Code that serves both FMI versions has to convert element by
// element and cannot cast the array.
typedef bool fmi3Boolean;
typedef char fmi3Char;
// A null-terminated text passed by pointer. The characters behind a pointer from fmi3GetString
// remain the FMU's, so they are copied before the next call to it; those given to fmi3SetString
// belong to the importer, and the FMU copies what it wants to keep.
typedef const fmi3Char* fmi3String;
typedef uint8_t fmi3Byte;
// Carries no length and may hold zero bytes, so strlen is no use on it. The size of each value
// travels beside it in valueSizes: two values of 3 and 5 bytes are two pointers and the sizes {3,
// 5}.
typedef const fmi3Byte* fmi3Binary;
// The same C type as fmi3Boolean, so C++ overloads or template specializations cannot tell the two
// apart. fmi3GetClock and fmi3SetClock take no nValues, since a clock is a scalar and there is one
// value per reference.
typedef bool fmi3Clock;

#define fmi3True true
#define fmi3False false
#define fmi3ClockActive true
#define fmi3ClockInactive false
#define fmi3Version "3.0"

// Has no pending value, because fmi3DoStep finishes before it returns. Severity therefore rises to
// the end, fmi3OK being 0 and fmi3Fatal 4, and status >= fmi3Error means a failure, which the same
// test on fmi2Status does not.
typedef enum { fmi3OK, fmi3Warning, fmi3Discard, fmi3Error, fmi3Fatal } fmi3Status;
// Filled in per dependency by fmi3GetVariableDependencies, into an array sized by
// fmi3GetNumberOfVariableDependencies. The values run from 0 to 5, so an entry left at zero reads
// as fmi3Independent and not as the general case, fmi3Dependent.
typedef enum { fmi3Independent, fmi3Constant, fmi3Fixed, fmi3Tunable, fmi3Discrete, fmi3Dependent } fmi3DependencyKind;
// Says how to read the interval at the same index. With fmi3IntervalNotYetKnown (0) that interval
// holds nothing usable; fmi3IntervalUnchanged repeats what was already reported; only
// fmi3IntervalChanged calls for scheduling the clock anew. Check the qualifier before using the
// number.
typedef enum { fmi3IntervalNotYetKnown, fmi3IntervalUnchanged, fmi3IntervalChanged } fmi3IntervalQualifier;

// ---- callbacks -------------------------------------------------------------------------------
typedef void (*fmi3LogMessageCallback)(fmi3InstanceEnvironment instanceEnvironment, fmi3Status status,
                                       fmi3String category, fmi3String message);
// Passed to fmi3InstantiateScheduledExecution. It names no clock: it only tells the importer that
// something changed, and the importer then asks for the clocks and their intervals through the
// getters.
typedef void (*fmi3ClockUpdateCallback)(fmi3InstanceEnvironment instanceEnvironment);
// Called from inside fmi3DoStep. The flags passed by value tell the importer what it may do at
// this moment; the last two arguments are pointers through which it answers. A request to return
// early counts only if canReturnEarly is true, and earlyReturnTime has a meaning only once
// earlyReturnRequested is set to true.
typedef void (*fmi3IntermediateUpdateCallback)(fmi3InstanceEnvironment instanceEnvironment,
                                               fmi3Float64 intermediateUpdateTime,
                                               fmi3Boolean intermediateVariableSetRequested,
                                               fmi3Boolean intermediateVariableGetAllowed,
                                               fmi3Boolean intermediateStepFinished, fmi3Boolean canReturnEarly,
                                               fmi3Boolean* earlyReturnRequested, fmi3Float64* earlyReturnTime);
// Called by the FMU at the start of a section that another model partition must not interrupt.
// With no environment argument, the importer cannot tell from the call which instance is asking.
typedef void (*fmi3LockPreemptionCallback)(void);
// Ends the section begun by the lock callback. Each lock needs its unlock on every way out, error
// returns included, or the importer's other partitions stay held back.
typedef void (*fmi3UnlockPreemptionCallback)(void);

// ---- exports ---------------------------------------------------------------------------------
// The adapter defines FMI3_EXPORT to give these default visibility (dllexport on Windows);
// an importer includes this header for the function types only.
#ifndef FMI3_EXPORT
#define FMI3_EXPORT
#endif

// Declares the function and its pointer type, fmi3NameTYPE, for importers that look it up.
#define FMI3_FUNCTION(ret, name, args) \
    typedef ret name##TYPE args;       \
    FMI3_EXPORT ret name args;

// Getters and setters of one variable type T.
#define FMI3_ACCESSORS(T)                                                                                      \
    FMI3_FUNCTION(fmi3Status, fmi3Get##T,                                                                      \
                  (fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences, \
                   fmi3##T values[], size_t nValues))                                                          \
    FMI3_FUNCTION(fmi3Status, fmi3Set##T,                                                                      \
                  (fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences, \
                   const fmi3##T values[], size_t nValues))

// common: inquiry, logging, instantiation, modes
FMI3_FUNCTION(const char*, fmi3GetVersion, (void))
FMI3_FUNCTION(fmi3Status, fmi3SetDebugLogging,
              (fmi3Instance instance, fmi3Boolean loggingOn, size_t nCategories, const fmi3String categories[]))
FMI3_FUNCTION(fmi3Instance, fmi3InstantiateModelExchange,
              (fmi3String instanceName, fmi3String instantiationToken, fmi3String resourcePath, fmi3Boolean visible,
               fmi3Boolean loggingOn, fmi3InstanceEnvironment instanceEnvironment, fmi3LogMessageCallback logMessage))
FMI3_FUNCTION(fmi3Instance, fmi3InstantiateCoSimulation,
              (fmi3String instanceName, fmi3String instantiationToken, fmi3String resourcePath, fmi3Boolean visible,
               fmi3Boolean loggingOn, fmi3Boolean eventModeUsed, fmi3Boolean earlyReturnAllowed,
               const fmi3ValueReference requiredIntermediateVariables[], size_t nRequiredIntermediateVariables,
               fmi3InstanceEnvironment instanceEnvironment, fmi3LogMessageCallback logMessage,
               fmi3IntermediateUpdateCallback intermediateUpdate))
FMI3_FUNCTION(fmi3Instance, fmi3InstantiateScheduledExecution,
              (fmi3String instanceName, fmi3String instantiationToken, fmi3String resourcePath, fmi3Boolean visible,
               fmi3Boolean loggingOn, fmi3InstanceEnvironment instanceEnvironment, fmi3LogMessageCallback logMessage,
               fmi3ClockUpdateCallback clockUpdate, fmi3LockPreemptionCallback lockPreemption,
               fmi3UnlockPreemptionCallback unlockPreemption))
FMI3_FUNCTION(void, fmi3FreeInstance, (fmi3Instance instance))
FMI3_FUNCTION(fmi3Status, fmi3EnterInitializationMode,
              (fmi3Instance instance, fmi3Boolean toleranceDefined, fmi3Float64 tolerance, fmi3Float64 startTime,
               fmi3Boolean stopTimeDefined, fmi3Float64 stopTime))
FMI3_FUNCTION(fmi3Status, fmi3ExitInitializationMode, (fmi3Instance instance))
FMI3_FUNCTION(fmi3Status, fmi3EnterEventMode, (fmi3Instance instance))
FMI3_FUNCTION(fmi3Status, fmi3Terminate, (fmi3Instance instance))
FMI3_FUNCTION(fmi3Status, fmi3Reset, (fmi3Instance instance))

// common: variables
FMI3_ACCESSORS(Float32)
FMI3_ACCESSORS(Float64)
FMI3_ACCESSORS(Int8)
FMI3_ACCESSORS(UInt8)
FMI3_ACCESSORS(Int16)
FMI3_ACCESSORS(UInt16)
FMI3_ACCESSORS(Int32)
FMI3_ACCESSORS(UInt32)
FMI3_ACCESSORS(Int64)
FMI3_ACCESSORS(UInt64)
FMI3_ACCESSORS(Boolean)
FMI3_ACCESSORS(String)
FMI3_FUNCTION(fmi3Status, fmi3GetBinary,
              (fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
               size_t valueSizes[], fmi3Binary values[], size_t nValues))
FMI3_FUNCTION(fmi3Status, fmi3SetBinary,
              (fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
               const size_t valueSizes[], const fmi3Binary values[], size_t nValues))
FMI3_FUNCTION(fmi3Status, fmi3GetClock,
              (fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
               fmi3Clock values[]))
FMI3_FUNCTION(fmi3Status, fmi3SetClock,
              (fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
               const fmi3Clock values[]))

// common: dependencies, FMU state, derivatives
FMI3_FUNCTION(fmi3Status, fmi3GetNumberOfVariableDependencies,
              (fmi3Instance instance, fmi3ValueReference valueReference, size_t* nDependencies))
FMI3_FUNCTION(fmi3Status, fmi3GetVariableDependencies,
              (fmi3Instance instance, fmi3ValueReference dependent, size_t elementIndicesOfDependent[],
               fmi3ValueReference independents[], size_t elementIndicesOfIndependents[],
               fmi3DependencyKind dependencyKinds[], size_t nDependencies))
FMI3_FUNCTION(fmi3Status, fmi3GetFMUState, (fmi3Instance instance, fmi3FMUState* FMUState))
FMI3_FUNCTION(fmi3Status, fmi3SetFMUState, (fmi3Instance instance, fmi3FMUState FMUState))
FMI3_FUNCTION(fmi3Status, fmi3FreeFMUState, (fmi3Instance instance, fmi3FMUState* FMUState))
FMI3_FUNCTION(fmi3Status, fmi3SerializedFMUStateSize, (fmi3Instance instance, fmi3FMUState FMUState, size_t* size))
FMI3_FUNCTION(fmi3Status, fmi3SerializeFMUState,
              (fmi3Instance instance, fmi3FMUState FMUState, fmi3Byte serializedState[], size_t size))
FMI3_FUNCTION(fmi3Status, fmi3DeserializeFMUState,
              (fmi3Instance instance, const fmi3Byte serializedState[], size_t size, fmi3FMUState* FMUState))
FMI3_FUNCTION(fmi3Status, fmi3GetDirectionalDerivative,
              (fmi3Instance instance, const fmi3ValueReference unknowns[], size_t nUnknowns,
               const fmi3ValueReference knowns[], size_t nKnowns, const fmi3Float64 seed[], size_t nSeed,
               fmi3Float64 sensitivity[], size_t nSensitivity))
FMI3_FUNCTION(fmi3Status, fmi3GetAdjointDerivative,
              (fmi3Instance instance, const fmi3ValueReference unknowns[], size_t nUnknowns,
               const fmi3ValueReference knowns[], size_t nKnowns, const fmi3Float64 seed[], size_t nSeed,
               fmi3Float64 sensitivity[], size_t nSensitivity))

// common: configuration, clocks, discrete states
FMI3_FUNCTION(fmi3Status, fmi3EnterConfigurationMode, (fmi3Instance instance))
FMI3_FUNCTION(fmi3Status, fmi3ExitConfigurationMode, (fmi3Instance instance))
FMI3_FUNCTION(fmi3Status, fmi3GetIntervalDecimal,
              (fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
               fmi3Float64 intervals[], fmi3IntervalQualifier qualifiers[]))
FMI3_FUNCTION(fmi3Status, fmi3GetIntervalFraction,
              (fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
               fmi3UInt64 counters[], fmi3UInt64 resolutions[], fmi3IntervalQualifier qualifiers[]))
FMI3_FUNCTION(fmi3Status, fmi3GetShiftDecimal,
              (fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
               fmi3Float64 shifts[]))
FMI3_FUNCTION(fmi3Status, fmi3GetShiftFraction,
              (fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
               fmi3UInt64 counters[], fmi3UInt64 resolutions[]))
FMI3_FUNCTION(fmi3Status, fmi3SetIntervalDecimal,
              (fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
               const fmi3Float64 intervals[]))
FMI3_FUNCTION(fmi3Status, fmi3SetIntervalFraction,
              (fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
               const fmi3UInt64 counters[], const fmi3UInt64 resolutions[]))
FMI3_FUNCTION(fmi3Status, fmi3SetShiftDecimal,
              (fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
               const fmi3Float64 shifts[]))
FMI3_FUNCTION(fmi3Status, fmi3SetShiftFraction,
              (fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
               const fmi3UInt64 counters[], const fmi3UInt64 resolutions[]))
FMI3_FUNCTION(fmi3Status, fmi3EvaluateDiscreteStates, (fmi3Instance instance))
FMI3_FUNCTION(fmi3Status, fmi3UpdateDiscreteStates,
              (fmi3Instance instance, fmi3Boolean* discreteStatesNeedUpdate, fmi3Boolean* terminateSimulation,
               fmi3Boolean* nominalsOfContinuousStatesChanged, fmi3Boolean* valuesOfContinuousStatesChanged,
               fmi3Boolean* nextEventTimeDefined, fmi3Float64* nextEventTime))

// model exchange
FMI3_FUNCTION(fmi3Status, fmi3EnterContinuousTimeMode, (fmi3Instance instance))
FMI3_FUNCTION(fmi3Status, fmi3CompletedIntegratorStep,
              (fmi3Instance instance, fmi3Boolean noSetFMUStatePriorToCurrentPoint, fmi3Boolean* enterEventMode,
               fmi3Boolean* terminateSimulation))
FMI3_FUNCTION(fmi3Status, fmi3SetTime, (fmi3Instance instance, fmi3Float64 time))
FMI3_FUNCTION(fmi3Status, fmi3SetContinuousStates,
              (fmi3Instance instance, const fmi3Float64 continuousStates[], size_t nContinuousStates))
FMI3_FUNCTION(fmi3Status, fmi3GetContinuousStateDerivatives,
              (fmi3Instance instance, fmi3Float64 derivatives[], size_t nContinuousStates))
FMI3_FUNCTION(fmi3Status, fmi3GetEventIndicators,
              (fmi3Instance instance, fmi3Float64 eventIndicators[], size_t nEventIndicators))
FMI3_FUNCTION(fmi3Status, fmi3GetContinuousStates,
              (fmi3Instance instance, fmi3Float64 continuousStates[], size_t nContinuousStates))
FMI3_FUNCTION(fmi3Status, fmi3GetNominalsOfContinuousStates,
              (fmi3Instance instance, fmi3Float64 nominals[], size_t nContinuousStates))
FMI3_FUNCTION(fmi3Status, fmi3GetNumberOfEventIndicators, (fmi3Instance instance, size_t* nEventIndicators))
FMI3_FUNCTION(fmi3Status, fmi3GetNumberOfContinuousStates, (fmi3Instance instance, size_t* nContinuousStates))

// co-simulation
FMI3_FUNCTION(fmi3Status, fmi3EnterStepMode, (fmi3Instance instance))
FMI3_FUNCTION(fmi3Status, fmi3GetOutputDerivatives,
              (fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
               const fmi3Int32 orders[], fmi3Float64 values[], size_t nValues))
FMI3_FUNCTION(fmi3Status, fmi3DoStep,
              (fmi3Instance instance, fmi3Float64 currentCommunicationPoint, fmi3Float64 communicationStepSize,
               fmi3Boolean noSetFMUStatePriorToCurrentPoint, fmi3Boolean* eventHandlingNeeded,
               fmi3Boolean* terminateSimulation, fmi3Boolean* earlyReturn, fmi3Float64* lastSuccessfulTime))

// Scheduled Execution
FMI3_FUNCTION(fmi3Status, fmi3ActivateModelPartition,
              (fmi3Instance instance, fmi3ValueReference clockReference, fmi3Float64 activationTime))

#undef FMI3_ACCESSORS

#ifdef __cplusplus
}
#endif

#endif
