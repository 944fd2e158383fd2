// PIDtest: step sequences checked bit for bit, the NaN latch of the derivative path,
// the unbounded integrator, and what PIDtest_initialize does and does not touch.
#include "PIDtest.h"

#include "FloatBits.h"
#include "InitializeCheck.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using namespace brenvik_test;

// A copied rig would still point at the first rig's errorText, because initialisation stores that
// address in the instance.
struct PidRig {
    PIDtest_Instance instance;
    const char* errorText = nullptr;
    float output = 0.0f;

    PidRig()
    {
        std::memset(&instance, 0xA5, sizeof instance); // initialise must clear whatever was there
        initialize();
    }
    // May be called again in the middle of a run. The output is not passed, so it keeps its last
    // value until the next step.
    void initialize() { PIDtest_initialize(&errorText, &instance.object, &instance.signals, &instance.states); }
    void step(float command, float feedback)
    {
        PIDtest(&command, &feedback, &output, &instance.signals, &instance.states);
    }
};

// The expected values are those after the step, but the output adds the integrator from before it.
// In step 2 of the first case the output is 0x3F8147AE (1 + 0.01), while the integrator already
// reads 0x3CA3D70A (0.02).
struct PidTick {
    float command, feedback;
    Expect sum, output, derivFilter, integrator;
};

struct PidCase {
    const char* name;
    std::vector<PidTick> ticks;
};

// Compares bits, because == would take -0.0 for +0.0 and would refuse a NaN that is expected. The
// checks are not fatal, so one bad step reports each of its wrong fields.
void expectTick(const PidRig& rig, const PidTick& tick)
{
    EXPECT_PRED_FORMAT2(BitsMatch, rig.instance.signals.Sum, tick.sum);
    EXPECT_PRED_FORMAT2(BitsMatch, rig.output, tick.output);
    EXPECT_PRED_FORMAT2(BitsMatch, rig.instance.states.derivFilterState, tick.derivFilter);
    EXPECT_PRED_FORMAT2(BitsMatch, rig.instance.states.integratorState, tick.integrator);
}

constexpr Expect kPlusZero = B(0x00000000);
// 3e38 minus -3e38 is 6e38, past the largest binary32 (about 3.4e38), so that difference becomes
// +infinity. Keep this above kPidCases, which copies the value while the file's variables are
// initialised in order.
const float k3e38 = fromBits(0x7F61B1E6);

// A row holds only after the rows above it in its case, since they share one rig. In
// SinglePrecisionCoefficient, 5 times the binary32 0.01 lies halfway between 0x3D4CCCCC and
// 0x3D4CCCCD, and the tie goes to the even pattern. The first case must stay first: the
// re-initialisation test reads its first two rows by index.
const std::vector<PidCase> kPidCases = {
    {"StepErrorThenZeroThenNegative",
     {{1.0f, 0.0f, B(0x3F800000), B(0x3F800000), kPlusZero, B(0x3C23D70A)},
      {1.0f, 0.0f, B(0x3F800000), B(0x3F8147AE), kPlusZero, B(0x3CA3D70A)},
      {1.0f, 0.0f, B(0x3F800000), B(0x3F828F5C), kPlusZero, B(0x3CF5C28F)},
      {1.0f, 0.0f, B(0x3F800000), B(0x3F83D70A), kPlusZero, B(0x3D23D70A)},
      // 0.01 as exact binary32: the double 0.01 would give 0x3D4CCCCD here.
      {1.0f, 0.0f, B(0x3F800000), B(0x3F851EB8), kPlusZero, B(0x3D4CCCCC)},
      // Zero error: the output is the integrator, which stays.
      {1.0f, 1.0f, B(0x00000000), B(0x3D4CCCCC), kPlusZero, B(0x3D4CCCCC)},
      // Negative error: the derivative term is -0.0, its state stays +0.0.
      {0.0f, 1.0f, B(0xBF800000), B(0xBF733333), kPlusZero, B(0x3D23D70A)}}},
    {"InfiniteFeedbackLatchesNaN",
     {{1.0f, 0.0f, B(0x3F800000), B(0x3F800000), kPlusZero, B(0x3C23D70A)},
      {1.0f, kInf, B(0xFF800000), kNaN, kNaN, B(0xFF800000)},
      {1.0f, 0.0f, B(0x3F800000), kNaN, kNaN, B(0xFF800000)},
      {0.0f, 0.0f, B(0x00000000), kNaN, kNaN, B(0xFF800000)}}},
    {"SinglePrecisionCoefficient", {{5.0f, 0.0f, B(0x40A00000), B(0x40A00000), kPlusZero, B(0x3D4CCCCC)}}},
    {"NegativeZeroError", {{-0.0f, 0.0f, B(0x80000000), B(0x00000000), kPlusZero, kPlusZero}}},
    {"OverflowingDifference",
     {{k3e38, -k3e38, B(0x7F800000), kNaN, kNaN, B(0x7F800000)}, {0.0f, 0.0f, B(0x00000000), kNaN, kNaN, B(0x7F800000)}}},
    {"EqualInfinities", {{kInf, kInf, kNaN, kNaN, kNaN, kNaN}, {1.0f, 0.0f, B(0x3F800000), kNaN, kNaN, kNaN}}},
    {"NaNInput", {{kQuietNaN, 0.0f, kNaN, kNaN, kNaN, kNaN}, {1.0f, 0.0f, B(0x3F800000), kNaN, kNaN, kNaN}}},
    // An infinite integrator meeting the infinity of the other sign becomes NaN.
    {"OppositeInfiniteErrors",
     {{0.0f, kInf, B(0xFF800000), kNaN, kNaN, B(0xFF800000)}, {kInf, 0.0f, B(0x7F800000), kNaN, kNaN, kNaN}}},
};

// Shown in test names instead of the raw bytes.
void PrintTo(const PidCase& c, std::ostream* os)
{
    *os << c.name;
}

class PidSequence : public ::testing::TestWithParam<PidCase> {};

TEST_P(PidSequence, EveryStepHasExactBits)
{
    PidRig rig;
    int stepNumber = 0;
    for (const PidTick& tick : GetParam().ticks) {
        SCOPED_TRACE(::testing::Message() << "step " << ++stepNumber);
        rig.step(tick.command, tick.feedback);
        expectTick(rig, tick);
    }
}

// The case names become part of the test names, so they must be unique and use letters, digits and
// underscores only.
INSTANTIATE_TEST_SUITE_P(Steps, PidSequence, ::testing::ValuesIn(kPidCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Under a constant error of 1 the integrator climbs until 0.01 is less than half a unit
// in its last place: that happens at 262144, reached at step 22918663.
TEST(PIDtest, IntegratorGrowsUntilTheIncrementIsLostThenStays)
{
    constexpr long kLastGrowingStep = 22918663;
    PidRig rig;
    float previous = rig.instance.states.integratorState;
    for (long k = 1; k < kLastGrowingStep; ++k) {
        rig.step(1.0f, 0.0f);
        const float now = rig.instance.states.integratorState;
        // The comparisons are negated so that a NaN, for which both are false, fails here too.
        if (!(now > previous) || !(now < 262144.0f))
            FAIL() << "step " << k << ": integrator " << describe(now) << " after " << describe(previous);
        previous = now;
    }
    for (long k = kLastGrowingStep; k < kLastGrowingStep + 1000; ++k) {
        rig.step(1.0f, 0.0f);
        ASSERT_PRED_FORMAT2(BitsMatch, rig.instance.states.integratorState, B(0x48800000)) << "step " << k;
        // 262144 + 1 is 32 units of 1/32 above 262144, hence the 0x20. The first step checked here
        // still adds the old integrator, 262143.984375: the sum lies 31.5 units above 262144 and
        // the tie rounds to the even 32, giving the same bits.
        ASSERT_PRED_FORMAT2(BitsMatch, rig.output, B(0x48800020)) << "step " << k;
        ASSERT_PRED_FORMAT2(BitsMatch, rig.instance.states.derivFilterState, kPlusZero) << "step " << k;
    }
}

// The finite history leaves a negative integrator, and the others leave NaN in the states, which
// further steps alone would not clear.
const std::vector<std::pair<const char*, std::vector<std::pair<float, float>>>> kPidHistories = {
    {"finite", std::vector<std::pair<float, float>>(30, {0.0f, 1.0f})},
    {"infinite error", {{1.0f, kInf}, {1.0f, 0.0f}}},
    {"equal infinities", {{kInf, kInf}}},
    {"NaN", {{kQuietNaN, 0.0f}, {1.0f, 0.0f}}},
};

TEST(PIDtest, InitializeAfterAnyHistoryRestartsFromStepOne)
{
    for (const auto& [name, history] : kPidHistories) {
        SCOPED_TRACE(name);
        PidRig rig;
        for (const auto& [command, feedback] : history)
            rig.step(command, feedback);
        rig.initialize();
        rig.step(1.0f, 0.0f);
        expectTick(rig, kPidCases[0].ticks[0]);
        rig.step(1.0f, 0.0f);
        expectTick(rig, kPidCases[0].ticks[1]);
    }
}

TEST(PIDtest, InitializeZeroesOnlyItsInstanceAndStoresTheSlot)
{
    expectInitializeZeroesOnlyItsInstance<PIDtest_Instance>(PIDtest_initialize);
}

} // namespace
