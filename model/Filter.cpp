#include "Filter.h"

#include <string.h>

namespace {
// Weight of the previous filter value.
constexpr float kFilterWeight = 0.5f;
// Integrator coefficient: enters the arithmetic as the exact value of binary32 0.1 (0x3DCCCCCD).
constexpr float kIntegratorGain = 0.1f;
} // namespace

extern "C" void Filter(const float* input1, const float* input2, float* output, Filter_Signals* signals,
                       Filter_States* states)
{
    // The product is held as binary32 and used in that rounded form below.
    const float product = static_cast<float>(static_cast<double>(*input1) * static_cast<double>(*input2));

    states->filterTmp = static_cast<float>(static_cast<double>(product) -
                                           static_cast<double>(kFilterWeight) * static_cast<double>(states->filterState));
    signals->DiscreteFilter = states->filterTmp;

    *output =
        static_cast<float>(static_cast<double>(signals->DiscreteFilter) + static_cast<double>(states->integratorState));

    states->filterState = states->filterTmp;

    // Difference first, then the coefficient, then the sum: one rounding at the end.
    states->integratorState = static_cast<float>(static_cast<double>(states->integratorState) +
                                                 (static_cast<double>(product) - static_cast<double>(*output)) *
                                                     static_cast<double>(kIntegratorGain));
}

extern "C" void Filter_initialize(const char** errorTextSlot, Filter_Model* object, Filter_Signals* signals,
                                  Filter_States* states)
{
    object->errorTextSlot = errorTextSlot;
    memset(signals, 0, sizeof(*signals));
    memset(states, 0, sizeof(*states));
}
