#include "PIDtest.h"

#include <string.h>

namespace {
// Derivative gain. Multiplied, never dropped: it turns a non-finite error into NaN.
constexpr float kDerivativeGain = 0.0f;
// Derivative filter coefficient.
constexpr float kDerivativeFilterCoefficient = 100.0f;
// Step coefficient of the derivative filter and of the integrator: exact binary32 0.01 (0x3C23D70A).
constexpr float kStepCoefficient = 0.01f;
} // namespace

extern "C" void PIDtest(const float* command, const float* feedback, float* output, PIDtest_Signals* signals,
                        PIDtest_States* states)
{
    signals->Sum = static_cast<float>(static_cast<double>(*command) - static_cast<double>(*feedback));

    const float filterCoefficient =
        static_cast<float>((static_cast<double>(signals->Sum) * static_cast<double>(kDerivativeGain) -
                            static_cast<double>(states->derivFilterState)) *
                           static_cast<double>(kDerivativeFilterCoefficient));

    // Error plus integrator first, then the derivative term; one rounding.
    *output = static_cast<float>((static_cast<double>(signals->Sum) + static_cast<double>(states->integratorState)) +
                                 static_cast<double>(filterCoefficient));

    states->derivFilterState =
        static_cast<float>(static_cast<double>(states->derivFilterState) +
                           static_cast<double>(filterCoefficient) * static_cast<double>(kStepCoefficient));

    states->integratorState =
        static_cast<float>(static_cast<double>(states->integratorState) +
                           static_cast<double>(signals->Sum) * static_cast<double>(kStepCoefficient));
}

extern "C" void PIDtest_initialize(const char** errorTextSlot, PIDtest_Model* object, PIDtest_Signals* signals,
                                   PIDtest_States* states)
{
    object->errorTextSlot = errorTextSlot;
    memset(signals, 0, sizeof(*signals));
    memset(states, 0, sizeof(*states));
}
