// The floor of a step: the arithmetic of each sub-model written inline, states held in
// locals, inputs read from memory and outputs published to memory, with no call, no table
// and no copying between records. A wrapper call cannot be cheaper than this.
#pragma once

namespace brenvik_bench {

// Forces v to memory at this point, and every global to be re-read afterwards.
inline __attribute__((always_inline)) void publish(float& v)
{
    asm volatile("" : "+m"(v) : : "memory");
}

struct FilterFloorState {
    float filterState = 0.0f;
    float integratorState = 0.0f;
};

inline __attribute__((always_inline)) float filterFloorStep(float u1, float u2, FilterFloorState& s, float& signal)
{
    const float product = static_cast<float>(static_cast<double>(u1) * static_cast<double>(u2));
    const float filtered = static_cast<float>(static_cast<double>(product) - 0.5 * static_cast<double>(s.filterState));
    signal = filtered;
    const float output = static_cast<float>(static_cast<double>(filtered) + static_cast<double>(s.integratorState));
    s.filterState = filtered;
    s.integratorState =
        static_cast<float>(static_cast<double>(s.integratorState) +
                           (static_cast<double>(product) - static_cast<double>(output)) * static_cast<double>(0.1f));
    return output;
}

struct PidFloorState {
    float derivFilterState = 0.0f;
    float integratorState = 0.0f;
};

inline __attribute__((always_inline)) float pidFloorStep(float command, float feedback, PidFloorState& s, float& signal)
{
    const float error = static_cast<float>(static_cast<double>(command) - static_cast<double>(feedback));
    signal = error;
    // The zero derivative gain is multiplied, as in the model: it turns a non-finite error into NaN.
    const float derivative =
        static_cast<float>((static_cast<double>(error) * 0.0 - static_cast<double>(s.derivFilterState)) * 100.0);
    const float output = static_cast<float>((static_cast<double>(error) + static_cast<double>(s.integratorState)) +
                                            static_cast<double>(derivative));
    s.derivFilterState = static_cast<float>(static_cast<double>(s.derivFilterState) +
                                            static_cast<double>(derivative) * static_cast<double>(0.01f));
    s.integratorState = static_cast<float>(static_cast<double>(s.integratorState) +
                                           static_cast<double>(error) * static_cast<double>(0.01f));
    return output;
}

// Inputs and published values of the floor loops: globals with external linkage, set at run
// time, so the compiler can neither fold the inputs into constants nor keep them in registers
// across publish(): each iteration reads them from memory as a wrapper does.
struct FloorInputs {
    float singal, gain, command1, feedback;
};
inline FloorInputs floorInputs;
inline float floorOutput;
inline float floorSignal;

} // namespace brenvik_bench
