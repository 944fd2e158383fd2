// Filter: held-input sequences checked bit for bit, settling, non-finite values,
// and what Filter_initialize does and does not touch.
#include "Filter.h"

#include "FloatBits.h"
#include "InitializeCheck.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using namespace brenvik_test;

// One instance with its own error-text slot and output, as the top model lays them out.
struct FilterRig {
    Filter_Instance instance;
    const char* errorText = nullptr;
    float output = 0.0f;

    FilterRig()
    {
        std::memset(&instance, 0xA5, sizeof instance); // initialise must clear whatever was there
        initialize();
    }
    void initialize() { Filter_initialize(&errorText, &instance.object, &instance.signals, &instance.states); }
    void step(float input1, float input2) { Filter(&input1, &input2, &output, &instance.signals, &instance.states); }
};

struct FilterTick {
    float input1, input2;
    Expect discreteFilter, output, integrator;
};

struct FilterCase {
    const char* name;
    std::vector<FilterTick> ticks;
};

void expectTick(const FilterRig& rig, const FilterTick& tick)
{
    const Filter_States& s = rig.instance.states;
    EXPECT_PRED_FORMAT2(BitsMatch, rig.instance.signals.DiscreteFilter, tick.discreteFilter);
    EXPECT_PRED_FORMAT2(BitsMatch, rig.output, tick.output);
    EXPECT_PRED_FORMAT2(BitsMatch, s.integratorState, tick.integrator);
    // After every step the filter's value sits in all three places.
    EXPECT_PRED_FORMAT2(BitsMatch, s.filterTmp, tick.discreteFilter);
    EXPECT_PRED_FORMAT2(BitsMatch, s.filterState, tick.discreteFilter);
}

const float k1e20 = fromBits(0x60AD78EC);

const std::vector<FilterCase> kFilterCases = {
    {"Singal1_Gain2",
     {{1.0f, 2.0f, B(0x40000000), B(0x40000000), B(0x00000000)},
      {1.0f, 2.0f, B(0x3F800000), B(0x3F800000), B(0x3DCCCCCD)},
      {1.0f, 2.0f, B(0x3FC00000), B(0x3FCCCCCD), B(0x3E0F5C29)},
      {1.0f, 2.0f, B(0x3FA00000), B(0x3FB1EB85), B(0x3E4DD2F2)}}},
    {"SingalMinus3_GainHalf",
     {{-3.0f, 0.5f, B(0xBFC00000), B(0xBFC00000), B(0x00000000)},
      {-3.0f, 0.5f, B(0xBF400000), B(0xBF400000), B(0xBD99999A)},
      {-3.0f, 0.5f, B(0xBF900000), B(0xBF99999A), B(0xBDD70A3D)},
      {-3.0f, 0.5f, B(0xBF700000), B(0xBF8570A4), B(0xBE1A5E35)}}},
    // The product is rounded once and used rounded: unrounded it would leave a small
    // negative integrator.
    {"RoundedProduct", {{fromBits(0x3F333333), fromBits(0x3FA66666), B(0x3F68F5C2), B(0x3F68F5C2), B(0x00000000)}}},
    // 0.1 enters as the exact binary32 value; the double 0.1 would give 0x3EE66666.
    {"SinglePrecisionCoefficient",
     {{1.0f, 9.0f, B(0x41100000), B(0x41100000), B(0x00000000)},
      {1.0f, 9.0f, B(0x40900000), B(0x40900000), B(0x3EE66667)}}},
    {"NegativeZeroProduct",
     {{0.0f, -1.0f, B(0x80000000), B(0x00000000), B(0x00000000)},
      {0.0f, -1.0f, B(0x00000000), B(0x00000000), B(0x00000000)},
      {0.0f, -1.0f, B(0x80000000), B(0x00000000), B(0x00000000)},
      {0.0f, -1.0f, B(0x00000000), B(0x00000000), B(0x00000000)}}},
    // A product of two finite inputs that overflows; NaN stays once the inputs are finite again.
    {"ProductOverflow",
     {{k1e20, k1e20, B(0x7F800000), B(0x7F800000), kNaN},
      {k1e20, k1e20, kNaN, kNaN, kNaN},
      {1.0f, 2.0f, kNaN, kNaN, kNaN},
      {1.0f, 2.0f, kNaN, kNaN, kNaN}}},
    // An infinite filter value without NaN in it keeps flipping sign under finite inputs.
    {"InfiniteInput",
     {{kInf, 2.0f, B(0x7F800000), B(0x7F800000), kNaN},
      {1.0f, 2.0f, B(0xFF800000), kNaN, kNaN},
      {1.0f, 2.0f, B(0x7F800000), kNaN, kNaN}}},
    {"InfinityTimesZero", {{kInf, 0.0f, kNaN, kNaN, kNaN}, {1.0f, 2.0f, kNaN, kNaN, kNaN}}},
    {"NaNInput", {{1.0f, kQuietNaN, kNaN, kNaN, kNaN}, {1.0f, 2.0f, kNaN, kNaN, kNaN}}},
};

// Shown in test names instead of the raw bytes.
void PrintTo(const FilterCase& c, std::ostream* os)
{
    *os << c.name;
}

class FilterSequence : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterSequence, EveryStepHasExactBits)
{
    FilterRig rig;
    int stepNumber = 0;
    for (const FilterTick& tick : GetParam().ticks) {
        SCOPED_TRACE(::testing::Message() << "step " << ++stepNumber);
        rig.step(tick.input1, tick.input2);
        expectTick(rig, tick);
    }
}

INSTANTIATE_TEST_SUITE_P(HeldInputs, FilterSequence, ::testing::ValuesIn(kFilterCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Filter, SettlesIntoFixedPatternForProductTwo)
{
    FilterRig rig;
    for (int k = 1; k <= 400; ++k) {
        SCOPED_TRACE(::testing::Message() << "step " << k);
        rig.step(1.0f, 2.0f);
        const Expect filterPattern = B(k % 2 == 0 ? 0x3FAAAAAA : 0x3FAAAAAB);
        if (k >= 24) {
            EXPECT_PRED_FORMAT2(BitsMatch, rig.instance.signals.DiscreteFilter, filterPattern);
            EXPECT_PRED_FORMAT2(BitsMatch, rig.instance.states.filterState, filterPattern);
        } else if (k == 23) {
            EXPECT_NE(bits(rig.instance.signals.DiscreteFilter), filterPattern.pattern) << "pattern starts at step 24";
        }
        if (k >= 141) {
            EXPECT_PRED_FORMAT2(BitsMatch, rig.output, B(0x3FFFFFFE));
            EXPECT_PRED_FORMAT2(BitsMatch, rig.instance.states.integratorState, B(0x3F2AAAA7));
        } else if (k == 140) {
            EXPECT_NE(bits(rig.output), 0x3FFFFFFEu) << "output settles at step 141";
        }
        if (k >= 2) {
            EXPECT_LT(rig.output, 2.0f);
        }
    }
}

// Histories that leave finite, infinite or NaN values in the states.
const std::vector<std::pair<const char*, std::vector<std::pair<float, float>>>> kFilterHistories = {
    {"finite", std::vector<std::pair<float, float>>(30, {-3.0f, 0.5f})},
    {"overflow", {{k1e20, k1e20}}},
    {"infinite then finite", {{kInf, 1.0f}, {1.0f, 2.0f}}},
    {"NaN", {{kQuietNaN, 1.0f}, {1.0f, 2.0f}}},
};

TEST(Filter, InitializeAfterAnyHistoryRestartsFromStepOne)
{
    for (const auto& [name, history] : kFilterHistories) {
        SCOPED_TRACE(name);
        FilterRig rig;
        for (const auto& [a, b] : history)
            rig.step(a, b);
        rig.initialize();
        rig.step(1.0f, 2.0f);
        expectTick(rig, kFilterCases[0].ticks[0]);
        rig.step(1.0f, 2.0f);
        expectTick(rig, kFilterCases[0].ticks[1]);
    }
}

TEST(Filter, InitializeZeroesOnlyItsInstanceAndStoresTheSlot)
{
    expectInitializeZeroesOnlyItsInstance<Filter_Instance>(Filter_initialize);
}

} // namespace
