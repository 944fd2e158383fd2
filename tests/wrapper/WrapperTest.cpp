// The host interface on its static records: what slInit resets and what it keeps, which
// fields each step wrapper may touch, and that the wrappers make the same calls as one
// Brenvik_step.
#include "simulationWrapper.h"

#include "FloatBits.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using namespace brenvik_test;

// Compares representations, so a NaN equals itself when its payload matches, and -0.0 differs from
// +0.0. Padding bytes count as well, so T should be a plain record without padding that can vary.
template <typename T>
bool sameBytes(const T& a, const T& b)
{
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Every static record of the library at one moment.
struct Records {
    Brenvik_Model M;
    Brenvik_States DW;
    Brenvik_Inputs U, U_shadow;
    Brenvik_Outputs Y, Y_shadow;
    std::uint8_t top[sizeof topInfo], sm[sizeof smInfo];

    // Copies by value, so later steps do not alter a capture. The states pointer inside M still
    // points at the live Brenvik_DW; the captured state is the separate DW member.
    static Records capture()
    {
        Records r;
        r.M = Brenvik_M_;
        r.DW = Brenvik_DW;
        r.U = Brenvik_U;
        r.U_shadow = Brenvik_U_shadow;
        r.Y = Brenvik_Y;
        r.Y_shadow = Brenvik_Y_shadow;
        std::memcpy(r.top, topInfo, sizeof topInfo);
        std::memcpy(r.sm, smInfo, sizeof smInfo);
        return r;
    }
};

// The records are globals that outlive a test, so SetUp has to bring them back to a known start.
// It clears the buffers and host blocks itself because slInit leaves those alone.
class Wrapper : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Start as a freshly loaded library: the exchange buffers and host blocks zero.
        Brenvik_U_shadow = {};
        Brenvik_Y_shadow = {};
        std::memset(topInfo, 0, sizeof topInfo);
        std::memset(smInfo, 0, sizeof smInfo);
        top = slInit();
    }
    // Fills the exchange buffer as a host would. Brenvik_U does not change until a wrapper copies
    // the fields over.
    static void writeInputs(float singal, float gain, float command, float feedback)
    {
        Brenvik_U_shadow = {singal, gain, command, feedback};
    }
    static void stepBoth()
    {
        Model_StepWrapper();
        Model1_StepWrapper();
    }
    const TopTable* top = nullptr;
};

// Leaves the exchange buffers out, so that it also holds after an slInit that had to keep their
// contents.
void expectModelInitialised()
{
    EXPECT_EQ(Brenvik_M_.states, &Brenvik_DW);
    EXPECT_EQ(Brenvik_M_.errorText, nullptr);
    const Brenvik_Inputs zeroInputs{};
    const Brenvik_Outputs zeroOutputs{};
    EXPECT_TRUE(sameBytes(Brenvik_U, zeroInputs));
    EXPECT_TRUE(sameBytes(Brenvik_Y, zeroOutputs));
    const Filter_Instance& m = Brenvik_DW.Model_instance;
    const PIDtest_Instance& m1 = Brenvik_DW.Model1_instance;
    // Signals and states are compared apart from the object, whose errorTextSlot is not zero after
    // initialisation. Both instances must share the one slot in Brenvik_M_.
    EXPECT_TRUE(sameBytes(m.signals, Filter_Signals{}));
    EXPECT_TRUE(sameBytes(m.states, Filter_States{}));
    EXPECT_TRUE(sameBytes(m1.signals, PIDtest_Signals{}));
    EXPECT_TRUE(sameBytes(m1.states, PIDtest_States{}));
    EXPECT_EQ(m.object.errorTextSlot, &Brenvik_M_.errorText);
    EXPECT_EQ(m1.object.errorTextSlot, &Brenvik_M_.errorText);
}

TEST_F(Wrapper, SlInitZeroesTheModelRecordsWhateverTheyHeld)
{
    // This also overwrites the errorTextSlot pointers, so the checks below pass only if slInit
    // stores them again. Clearing the states pointer further down does the same for the link to
    // the state block.
    std::memset(&Brenvik_DW, 0xA5, sizeof Brenvik_DW);
    std::memset(&Brenvik_U, 0xA5, sizeof Brenvik_U);
    std::memset(&Brenvik_Y, 0xA5, sizeof Brenvik_Y);
    Brenvik_M_.states = nullptr;
    EXPECT_EQ(slInit(), top);
    expectModelInitialised();
    EXPECT_TRUE(sameBytes(Brenvik_Y_shadow, Brenvik_Outputs{}));
}

TEST_F(Wrapper, SlInitKeepsExchangeBuffersAndHostBlocks)
{
    writeInputs(1.0f, 2.0f, 1.0f, 0.0f);
    for (int k = 0; k < 5; ++k)
        stepBoth();
    // topInfo gets 1 to 32 and smInfo gets 0xFF down to 0xB8. No byte is zero, so clearing any one
    // of them would show.
    for (std::size_t i = 0; i < sizeof topInfo; ++i)
        topInfo[i] = static_cast<std::uint8_t>(i + 1);
    for (std::size_t i = 0; i < sizeof smInfo; ++i)
        smInfo[i] = static_cast<std::uint8_t>(0xFF - i);
    // Must be taken after the blocks are filled and before slInit, as it is the reference for what
    // has to survive.
    const Records before = Records::capture();

    EXPECT_EQ(slInit(), top);
    const Records after = Records::capture();
    EXPECT_TRUE(sameBytes(after.U_shadow, before.U_shadow));
    EXPECT_TRUE(sameBytes(after.Y_shadow, before.Y_shadow));
    EXPECT_EQ(std::memcmp(after.top, before.top, sizeof topInfo), 0);
    EXPECT_EQ(std::memcmp(after.sm, before.sm, sizeof smInfo), 0);
    // The internal signals live in the state block and read +0.0 at once.
    expectModelInitialised();

    // Each output keeps its last value until its own instance steps, which then starts
    // afresh from the inputs still in the buffer.
    Model_StepWrapper();
    // The filter restarts at 1 * 2 = 2.0, while the regulator still shows 0x3F851EB8 (1.04) from
    // the fifth step before slInit. Once Model1 steps, it drops to 1.0, and the integrator holds a
    // single increment of 0.01.
    EXPECT_PRED_FORMAT2(BitsMatch, Brenvik_Y_shadow.FilteredSignal, B(0x40000000));
    EXPECT_PRED_FORMAT2(BitsMatch, Brenvik_Y_shadow.regulator, B(0x3F851EB8));
    Model1_StepWrapper();
    EXPECT_PRED_FORMAT2(BitsMatch, Brenvik_Y_shadow.regulator, B(0x3F800000));
    EXPECT_PRED_FORMAT2(BitsMatch, Brenvik_DW.Model1_instance.states.integratorState, B(0x3C23D70A));
}

// One field of a static record, with the instance whose wrapper may write it.
enum class Owner { None, Model, Model1 };
// The address refers to the live record, so old contents must be copied out before a wrapper runs.
struct Field {
    const char* name;
    void* address;
    std::size_t size;
    Owner writer;
    bool scribble; // pointers stay valid; every other field gets a distinctive value
};
// The field's source text becomes its name in failure messages. Taking address and size from the
// same expression keeps them matched, for whole arrays too.
#define FIELD(expr, writer, scribble)                  \
    Field                                              \
    {                                                  \
#expr, &(expr), sizeof(expr), writer, scribble \
    }

// The references bind to static records, so the addresses stay valid after the return. The buffer
// inputs belong to neither wrapper because they are only read, while each output counts in both
// its live and its buffer copy. A field missing from this list is not checked.
std::vector<Field> allFields()
{
    Filter_Instance& m = Brenvik_DW.Model_instance;
    PIDtest_Instance& m1 = Brenvik_DW.Model1_instance;
    return {
        FIELD(Brenvik_M_.errorText, Owner::None, false),
        FIELD(Brenvik_M_.states, Owner::None, false),
        FIELD(m.signals.DiscreteFilter, Owner::Model, false),
        FIELD(m.states.filterState, Owner::Model, false),
        FIELD(m.states.integratorState, Owner::Model, false),
        FIELD(m.states.filterTmp, Owner::Model, false),
        FIELD(m.object.errorTextSlot, Owner::None, false),
        FIELD(m1.signals.Sum, Owner::Model1, false),
        FIELD(m1.states.derivFilterState, Owner::Model1, false),
        FIELD(m1.states.integratorState, Owner::Model1, false),
        FIELD(m1.object.errorTextSlot, Owner::None, false),
        FIELD(Brenvik_U.Singal, Owner::Model, true),
        FIELD(Brenvik_U.Gain, Owner::Model, true),
        FIELD(Brenvik_U.Command1, Owner::Model1, true),
        FIELD(Brenvik_U.Feedback, Owner::Model1, true),
        FIELD(Brenvik_Y.FilteredSignal, Owner::Model, true),
        FIELD(Brenvik_Y.regulator, Owner::Model1, true),
        FIELD(Brenvik_U_shadow.Singal, Owner::None, true),
        FIELD(Brenvik_U_shadow.Gain, Owner::None, true),
        FIELD(Brenvik_U_shadow.Command1, Owner::None, true),
        FIELD(Brenvik_U_shadow.Feedback, Owner::None, true),
        FIELD(Brenvik_Y_shadow.FilteredSignal, Owner::Model, true),
        FIELD(Brenvik_Y_shadow.regulator, Owner::Model1, true),
        FIELD(topInfo, Owner::None, true),
        FIELD(smInfo, Owner::None, true),
    };
}

TEST_F(Wrapper, EachWrapperTouchesOnlyItsOwnFields)
{
    struct Case {
        const char* name;
        void (*wrapper)();
        Owner instance;
    };
    for (const Case& c : {Case{"Model_StepWrapper", &Model_StepWrapper, Owner::Model},
                          Case{"Model1_StepWrapper", &Model1_StepWrapper, Owner::Model1}}) {
        SCOPED_TRACE(c.name);
        // Both cases start from the same model state, so the second does not depend on what the
        // first wrapper left behind.
        slInit();
        writeInputs(1.0f, 2.0f, 1.0f, 0.0f);
        for (int k = 0; k < 3; ++k)
            stepBoth();
        // Give every field that is plain data its own value, so that a copy into or out of
        // the wrong field shows.
        const std::vector<Field> fields = allFields();
        for (std::size_t n = 0; n < fields.size(); ++n) {
            const Field& f = fields[n];
            if (!f.scribble)
                continue;
            if (f.size == sizeof(float)) {
                // Uses the position in the list: Brenvik_U.Singal at 11 gets 1187 and
                // Brenvik_U_shadow.Singal at 17 gets 1289. Live field and buffer thus differ
                // before the call, and a missing copy cannot pass unnoticed.
                const float value = 1000.0f + 17.0f * static_cast<float>(n);
                std::memcpy(f.address, &value, sizeof value);
            } else {
                // Reached by the two host blocks. The value wraps to a byte: topInfo, at position
                // 23, starts with 713 mod 256 = 201.
                for (std::size_t i = 0; i < f.size; ++i)
                    static_cast<std::uint8_t*>(f.address)[i] = static_cast<std::uint8_t>(n * 31 + i);
            }
        }
        // Saved after the distinctive values are in place, so that any difference found later
        // comes from the wrapper call.
        std::vector<std::vector<std::uint8_t>> before;
        for (const Field& f : fields) {
            const auto* p = static_cast<const std::uint8_t*>(f.address);
            before.emplace_back(p, p + f.size);
        }

        c.wrapper();

        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].writer != c.instance) {
                EXPECT_EQ(std::memcmp(fields[i].address, before[i].data(), fields[i].size), 0)
                    << fields[i].name << " changed";
            }
        }
        // The loop above shows what stayed the same; these checks show that the copies did happen,
        // inputs from buffer to live record and output from live record to buffer.
        if (c.instance == Owner::Model) {
            EXPECT_EQ(bits(Brenvik_U.Singal), bits(Brenvik_U_shadow.Singal));
            EXPECT_EQ(bits(Brenvik_U.Gain), bits(Brenvik_U_shadow.Gain));
            EXPECT_EQ(bits(Brenvik_Y_shadow.FilteredSignal), bits(Brenvik_Y.FilteredSignal));
        } else {
            EXPECT_EQ(bits(Brenvik_U.Command1), bits(Brenvik_U_shadow.Command1));
            EXPECT_EQ(bits(Brenvik_U.Feedback), bits(Brenvik_U_shadow.Feedback));
            EXPECT_EQ(bits(Brenvik_Y_shadow.regulator), bits(Brenvik_Y.regulator));
        }
    }
}

// The wrappers in either order, and one Brenvik_step on the live records, leave the same
// records tick by tick, NaN and infinity included.
TEST_F(Wrapper, WrapperOrderAndBrenvikStepGiveTheSameRecords)
{
    // The fifth tick overflows binary32 on both sides (1e20 * 1e20 and 3e38 - -3e38). The sixth
    // feeds infinity times 0 and infinity minus infinity. The last is finite again, to compare
    // what the states carried over.
    const std::vector<Brenvik_Inputs> ticks = {
        {1.0f, 2.0f, 1.0f, 0.0f},      {0.7f, 1.3f, 5.0f, 0.0f}, {-3.0f, 0.5f, 0.0f, 1.0f}, {0.0f, -1.0f, -0.0f, 0.0f},
        {1e20f, 1e20f, 3e38f, -3e38f}, {kInf, 0.0f, kInf, kInf}, {1.0f, 2.0f, 1.0f, 0.0f},
    };
    // The values 0 to 2 index byWay, so its size must follow the number of ways.
    enum Way { ModelFirst, Model1First, TopStep };
    std::vector<Records> byWay[3];
    for (Way way : {ModelFirst, Model1First, TopStep}) {
        // The states persist between ways, so each way needs its own restart to see the same seven
        // ticks from the same beginning.
        slInit();
        for (const Brenvik_Inputs& in : ticks) {
            Brenvik_U_shadow = in;
            if (way == ModelFirst) {
                Model_StepWrapper();
                Model1_StepWrapper();
            } else if (way == Model1First) {
                Model1_StepWrapper();
                Model_StepWrapper();
            } else {
                // Brenvik_step is given the live records, so the inputs go there directly, without
                // a wrapper's copy.
                Brenvik_U = in;
                Brenvik_step(&Brenvik_M_, &Brenvik_U, &Brenvik_Y);
            }
            byWay[way].push_back(Records::capture());
        }
    }
    for (std::size_t k = 0; k < ticks.size(); ++k) {
        SCOPED_TRACE(::testing::Message() << "tick " << k + 1);
        const Records &a = byWay[ModelFirst][k], &b = byWay[Model1First][k], &c = byWay[TopStep][k];
        EXPECT_TRUE(sameBytes(a.DW, b.DW) && sameBytes(a.U, b.U) && sameBytes(a.Y, b.Y));
        EXPECT_TRUE(sameBytes(a.U_shadow, b.U_shadow) && sameBytes(a.Y_shadow, b.Y_shadow));
        // Y_shadow is left out for the top step: the wrappers fill it, and here it still holds the
        // last tick of the way before. NaN payloads must agree here, since whole records are
        // compared byte by byte.
        EXPECT_TRUE(sameBytes(a.DW, c.DW) && sameBytes(a.U, c.U) && sameBytes(a.Y, c.Y));
        EXPECT_TRUE(sameBytes(a.M, c.M));
    }
}

TEST_F(Wrapper, InputWrittenOnceIsUsedByEveryLaterStep)
{
    // As decimals the filter gives 2, 1, 1.6 and 1.39, and the regulator 1, 1.01, 1.02 and 1.03.
    // The changing outputs show that the states advance although the inputs are written once,
    // before the loop.
    const std::uint32_t filtered[] = {0x40000000, 0x3F800000, 0x3FCCCCCD, 0x3FB1EB85};
    const std::uint32_t regulator[] = {0x3F800000, 0x3F8147AE, 0x3F828F5C, 0x3F83D70A};
    writeInputs(1.0f, 2.0f, 1.0f, 0.0f);
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(::testing::Message() << "step " << k + 1);
        stepBoth();
        EXPECT_PRED_FORMAT2(BitsMatch, Brenvik_Y_shadow.FilteredSignal, B(filtered[k]));
        EXPECT_PRED_FORMAT2(BitsMatch, Brenvik_Y_shadow.regulator, B(regulator[k]));
    }
}

// Each input field carries a value unchanged into the sub-model: step 1 from the
// initialised state exposes it in an internal signal (x * 1, x - 0, -0 - x).
TEST_F(Wrapper, InputsReachTheSubModelsBitForBit)
{
    // Covers both zeros, the smallest subnormal, a negative subnormal, the largest finite values,
    // both infinities and a NaN. A path that flushed subnormals to zero would fail on 0x00000001.
    const std::uint32_t values[] = {0x3F800000, 0x80000000, 0x00000000, 0x00000001, 0x807FFFFF,
                                    0x7F7FFFFF, 0xFF7FFFFF, 0x7F800000, 0xFF800000, 0x7FC00000};
    for (std::uint32_t pattern : values) {
        const float x = fromBits(pattern);
        const Expect same = std::isnan(x) ? kNaN : B(pattern);
        // Flipping the top bit negates without arithmetic: 0x3F800000 becomes 0xBF800000.
        const Expect negated = std::isnan(x) ? kNaN : B(pattern ^ 0x80000000u);
        SCOPED_TRACE(describe(x));
        struct Route {
            const char* input;
            Brenvik_Inputs written;
            const float* live;
            const float* signal;
            Expect expected;
        };
        // The fixed inputs are chosen so that zeros keep their sign. Feedback needs a command of
        // -0.0: -0.0 - +0.0 is -0.0 as expected, while +0.0 - +0.0 would give +0.0. Command1 needs
        // a feedback of +0.0, because -0.0 - -0.0 would give +0.0.
        const Route routes[] = {
            {"Singal", {x, 1.0f, 0.0f, 0.0f}, &Brenvik_U.Singal, &Brenvik_DW.Model_instance.signals.DiscreteFilter, same},
            {"Gain", {1.0f, x, 0.0f, 0.0f}, &Brenvik_U.Gain, &Brenvik_DW.Model_instance.signals.DiscreteFilter, same},
            {"Command1", {0.0f, 0.0f, x, 0.0f}, &Brenvik_U.Command1, &Brenvik_DW.Model1_instance.signals.Sum, same},
            {"Feedback", {0.0f, 0.0f, -0.0f, x}, &Brenvik_U.Feedback, &Brenvik_DW.Model1_instance.signals.Sum, negated},
        };
        for (const Route& r : routes) {
            SCOPED_TRACE(r.input);
            // The filter signal equals the plain product only on the first step, and a NaN from an
            // earlier route would otherwise linger in the states.
            slInit();
            Brenvik_U_shadow = r.written;
            stepBoth();
            // Checking the live copy as well as the signal tells a wrong buffer copy from a wrong
            // argument to the sub-model.
            EXPECT_PRED_FORMAT2(BitsMatch, *r.live, same);
            EXPECT_PRED_FORMAT2(BitsMatch, *r.signal, r.expected);
        }
    }
}

} // namespace
