// The top model on records of the test's own: zeroing and re-initialisation, routing of
// the four inputs, isolation of the two instances, and the no-op terminate.
#include "Brenvik.h"

#include "FloatBits.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace {

using namespace brenvik_test;

// Compares object representations, so two NaNs with the same bits match while +0.0f and -0.0f do
// not; float == would decide both the other way. Padding bytes, where a record has them, count
// too.
template <typename T>
bool sameBytes(const T& a, const T& b)
{
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Block outputs and states of an instance; its object points into its own model.
template <typename Instance>
bool sameData(const Instance& a, const Instance& b)
{
    return sameBytes(a.signals, b.signals) && sameBytes(a.states, b.states);
}

// A -0.0f anywhere in the record makes this false, because its sign bit is set; only +0.0f has all
// bytes zero.
template <typename T>
bool allZero(const T& record)
{
    const T zero{};
    return sameBytes(record, zero);
}

// A copied rig still has model.states aimed at the states of its source, so a copy must be
// re-pointed at its own states before it is stepped.
struct TopRig {
    Brenvik_Model model{};
    Brenvik_States states;
    Brenvik_Inputs inputs;
    Brenvik_Outputs outputs;

    TopRig()
    {
        // Filling the records with a non-zero pattern means that any zero found later was written
        // by the initialise call and was not there by luck.
        std::memset(&states, 0xA5, sizeof states);
        std::memset(&inputs, 0xA5, sizeof inputs);
        std::memset(&outputs, 0xA5, sizeof outputs);
        // Must come before Brenvik_initialize, which is handed no states argument and can reach
        // the records only through this pointer.
        model.states = &states;
        Brenvik_initialize(&model, &inputs, &outputs);
    }
    void step(float singal, float gain, float command, float feedback)
    {
        inputs = {singal, gain, command, feedback};
        Brenvik_step(&model, &inputs, &outputs);
    }
};

void expectInitialised(const TopRig& rig)
{
    EXPECT_EQ(rig.model.errorText, nullptr);
    EXPECT_EQ(rig.model.states, &rig.states);
    EXPECT_TRUE(allZero(rig.inputs));
    EXPECT_TRUE(allZero(rig.outputs));
    const Filter_Instance& m = rig.states.Model_instance;
    const PIDtest_Instance& m1 = rig.states.Model1_instance;
    EXPECT_TRUE(allZero(m.signals));
    EXPECT_TRUE(allZero(m.states));
    EXPECT_TRUE(allZero(m1.signals));
    EXPECT_TRUE(allZero(m1.states));
    // Both sub-models hold the address of the one errorText in the top model, so the slot has to
    // be this rig's own field and not merely non-null.
    EXPECT_EQ(m.object.errorTextSlot, &rig.model.errorText);
    EXPECT_EQ(m1.object.errorTextSlot, &rig.model.errorText);
}

TEST(BrenvikModel, InitializeReturnsEveryValueToPlusZeroAfterAnyHistory)
{
    const std::vector<std::pair<const char*, std::vector<Brenvik_Inputs>>> histories = {
        {"none (records full of garbage)", {}},
        {"finite", std::vector<Brenvik_Inputs>(20, {1.0f, 2.0f, 1.0f, 0.0f})},
        {"infinite and NaN", {{kInf, 2.0f, 1.0f, kInf}, {kQuietNaN, 1.0f, kQuietNaN, 0.0f}, {1.0f, 2.0f, 1.0f, 0.0f}}},
    };
    for (const auto& [name, history] : histories) {
        SCOPED_TRACE(name);
        TopRig rig;
        for (const Brenvik_Inputs& in : history)
            rig.step(in.Singal, in.Gain, in.Command1, in.Feedback);
        Brenvik_initialize(&rig.model, &rig.inputs, &rig.outputs);
        expectInitialised(rig);

        // A second initialise in a row changes nothing.
        const Brenvik_States statesOnce = rig.states;
        // The copy includes the states pointer, so the comparison below also fails if a repeated
        // initialise unhooks the states.
        const Brenvik_Model modelOnce = rig.model;
        Brenvik_initialize(&rig.model, &rig.inputs, &rig.outputs);
        EXPECT_TRUE(sameBytes(rig.states, statesOnce));
        EXPECT_TRUE(sameBytes(rig.model, modelOnce));
    }
}

// "Singal" and "Gain" go to Filter, "Command1" and "Feedback" to PIDtest (in this order:
// the error is Command1 - Feedback), and each instance's output lands in its own field.
TEST(BrenvikModel, StepRoutesInputsToTheirInstances)
{
    struct Tick {
        std::uint32_t filteredSignal, discreteFilter, regulator, sum;
    };
    // Expected binary32 patterns for the held inputs 1, 2, 1, 0. The filtered signal starts at the
    // product 1 * 2 = 2.0, then goes to 1.0, about 1.6 and about 1.39. The regulator climbs from
    // 1.0 by about 0.01 a step, and sum stays at 1 - 0 = 1.0; with Command1 and Feedback exchanged
    // it would be -1.0.
    const Tick ticks[] = {
        {0x40000000, 0x40000000, 0x3F800000, 0x3F800000},
        {0x3F800000, 0x3F800000, 0x3F8147AE, 0x3F800000},
        {0x3FCCCCCD, 0x3FC00000, 0x3F828F5C, 0x3F800000},
        {0x3FB1EB85, 0x3FA00000, 0x3F83D70A, 0x3F800000},
    };
    TopRig rig;
    // These snapshots are taken after the constructor has initialised the rig, so they hold the
    // wired pointers that each step must leave alone.
    const Brenvik_Model modelBefore = rig.model;
    const Filter_Model filterObject = rig.states.Model_instance.object;
    const PIDtest_Model pidObject = rig.states.Model1_instance.object;
    int stepNumber = 0;
    for (const Tick& t : ticks) {
        SCOPED_TRACE(::testing::Message() << "step " << ++stepNumber);
        rig.step(1.0f, 2.0f, 1.0f, 0.0f);
        EXPECT_PRED_FORMAT2(BitsMatch, rig.outputs.FilteredSignal, B(t.filteredSignal));
        EXPECT_PRED_FORMAT2(BitsMatch, rig.states.Model_instance.signals.DiscreteFilter, B(t.discreteFilter));
        EXPECT_PRED_FORMAT2(BitsMatch, rig.outputs.regulator, B(t.regulator));
        EXPECT_PRED_FORMAT2(BitsMatch, rig.states.Model1_instance.signals.Sum, B(t.sum));
        // The step writes neither the input record nor any model or sub-model object.
        const Brenvik_Inputs expectedInputs{1.0f, 2.0f, 1.0f, 0.0f};
        EXPECT_TRUE(sameBytes(rig.inputs, expectedInputs));
        EXPECT_TRUE(sameBytes(rig.model, modelBefore));
        EXPECT_TRUE(sameBytes(rig.states.Model_instance.object, filterObject));
        EXPECT_TRUE(sameBytes(rig.states.Model1_instance.object, pidObject));
    }
}

// Two models fed the same inputs of one instance and different inputs of the other:
// the first instance's data and output must stay byte for byte the same.
TEST(BrenvikModel, InstancesAreIsolated)
{
    // The values also push the arithmetic to its limits. With 3e38f, Command1 - Feedback is 3e38 +
    // 3e38 and Singal * Gain is 3e38 * 3e38, both beyond the float range; 1e-45f is subnormal and
    // its square underflows to zero.
    const float others[] = {5.0f, -0.0f, kInf, -kInf, kQuietNaN, 3e38f, 1e-45f};
    // In each entry, step must pass steady to the instance that untouchedSame compares, and other
    // only to its neighbour. Mixing these up would make the rigs differ for a legitimate reason.
    struct Direction {
        const char* name;
        std::function<void(TopRig&, float steady, float other)> step;
        std::function<bool(const TopRig&, const TopRig&)> untouchedSame;
    };
    const Direction directions[] = {
        {"Command1/Feedback varied, Model unchanged",
         [](TopRig& r, float steady, float other) { r.step(steady, 2.0f, other, -other); },
         [](const TopRig& a, const TopRig& b) {
             // The outputs are compared as bits so that a change in the sign of zero counts and
             // equal NaNs do not fail.
             return sameData(a.states.Model_instance, b.states.Model_instance) &&
                    bits(a.outputs.FilteredSignal) == bits(b.outputs.FilteredSignal);
         }},
        {"Singal/Gain varied, Model1 unchanged",
         [](TopRig& r, float steady, float other) { r.step(other, other, steady, 0.5f); },
         [](const TopRig& a, const TopRig& b) {
             return sameData(a.states.Model1_instance, b.states.Model1_instance) &&
                    bits(a.outputs.regulator) == bits(b.outputs.regulator);
         }},
    };
    for (const Direction& d : directions) {
        SCOPED_TRACE(d.name);
        // Both rigs live through the whole list of values, so whatever an infinite or NaN input
        // leaves in the disturbed instance is still there when the later values are tried.
        TopRig reference, disturbed;
        int stepNumber = 0;
        for (float other : others) {
            // Runs from 0.25 to 1.75 over the seven values, all exact in binary32. The watched
            // instance therefore sees a changing input, yet the same one in both rigs.
            const float steady = 0.25f * static_cast<float>(++stepNumber);
            d.step(reference, steady, 0.0f);
            d.step(disturbed, steady, other);
            EXPECT_TRUE(d.untouchedSame(reference, disturbed)) << "step " << stepNumber;
        }
    }
}

TEST(BrenvikModel, TerminateChangesNoByteAndTheModelRunsOn)
{
    TopRig rig;
    // Running first leaves non-zero data behind, so a terminate that cleared the records would
    // show up.
    for (int k = 0; k < 5; ++k)
        rig.step(1.0f, 2.0f, 1.0f, 0.0f);
    TopRig untouched = rig;
    // Without this the copy would step the states of rig, and the comparison at the end would no
    // longer involve two independent runs.
    untouched.model.states = &untouched.states;

    const Brenvik_Model model = rig.model;
    const Brenvik_States states = rig.states;
    const Brenvik_Inputs inputs = rig.inputs;
    const Brenvik_Outputs outputs = rig.outputs;
    Brenvik_terminate(&rig.model);
    EXPECT_TRUE(sameBytes(rig.model, model));
    EXPECT_TRUE(sameBytes(rig.states, states));
    EXPECT_TRUE(sameBytes(rig.inputs, inputs));
    EXPECT_TRUE(sameBytes(rig.outputs, outputs));

    // Only rig went through terminate, and neither rig is initialised again, so equal results here
    // show that the sixth step continues from the fifth as if terminate had not been called.
    rig.step(1.0f, 2.0f, 1.0f, 0.0f);
    untouched.step(1.0f, 2.0f, 1.0f, 0.0f);
    EXPECT_TRUE(sameBytes(rig.outputs, untouched.outputs));
    EXPECT_TRUE(sameData(rig.states.Model_instance, untouched.states.Model_instance));
    EXPECT_TRUE(sameData(rig.states.Model1_instance, untouched.states.Model1_instance));
}

} // namespace
