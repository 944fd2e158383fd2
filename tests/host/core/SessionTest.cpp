// The Session on a library laid out in this process: two rows of different periods whose
// step functions and init export write what they see into a log, so that the tests read the
// exact order of inputs, re-inits, steps and observers. Then two private instances of the
// built library, stepping side by side.
#include "Errors.h"
#include "Execution.h"
#include "LocalInstance.h"
#include "Session.h"

#include "BuiltLibraryPath.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <limits.h>
#include <unistd.h>
#endif

namespace modelhost {
namespace {

// ---- the fake library ------------------------------------------------------------------------
//
// Model table: "Slow" (0.03 s, every 3 base ticks) before "Fast" (0.01 s, every tick), so
// table order is not period order. Ports: inputs in1, in2; output out; signal Slow/sig.
// Fast counts its steps since the last init into `out`; Slow copies `out` into `sig`; init
// clears both (it never touches the inputs).
namespace fake {

// The port table points into this array, so what the session writes to an input is what the step
// functions read, with no copy between.
float memory[4]; // in1, in2, out, Slow/sig
// These serve both as array indices and as the session's port numbers, which run through inputs,
// outputs and signals in that order. Reordering either side would break the tests that pass them
// to get, set and drive.
constexpr std::size_t kIn1 = 0, kIn2 = 1, kOut = 2, kSig = 3;

// Both are switched off for the test that asks for 100 million ticks, where the vectors below
// would otherwise grow at each step.
bool logging = true;   // into `log`
bool recording = true; // into `fastSaw`, `slowAt`
std::vector<std::string> log;
struct Inputs {
    float in1, in2;
};
std::vector<Inputs> fastSaw;           // the inputs at each Fast step
std::vector<std::int64_t> slowAt;      // the tick of each Slow step
std::vector<std::int64_t> initAt;      // the tick of each init call (0 for the first)
// Unlike `out`, this is not cleared by init, so it still gives the tick number after a re-init.
// Only reset() sets it back to 0.
std::int64_t fastTotal = 0;            // Fast steps since the process started: the tick number
// fastTotal itself is a plain integer and must not be read while another thread steps the model;
// this atomic copy may be.
std::atomic<std::int64_t> progress{0}; // fastTotal, for another thread to read
int initCalls = 0;
bool otherTopOnReinit = false;

std::string num(float value)
{
    // Nine significant digits tell any two different finite float values apart, so equal log lines
    // mean equal values. Negative zero prints as "-0".
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
    return text;
}

void note(std::string line)
{
    if (logging) {
        log.push_back(std::move(line));
    }
}

void stepSlow()
{
    // Slow comes first in the table: at tick k, Fast has stepped k times.
    if (recording) {
        slowAt.push_back(fastTotal);
    }
    // Slow runs before Fast in the same tick, so it copies the count as it stood before this
    // tick's Fast step. Without a re-init, `sig` is k after a Slow step at tick k, while `out`
    // ends that tick at k + 1.
    memory[kSig] = memory[kOut];
    note("Slow out=" + num(memory[kOut]));
}

void stepFast()
{
    // The inputs are recorded before anything is counted, so without failures entry k of fastSaw
    // holds what the model saw at tick k. The stimulus tests compare by that index.
    if (recording) {
        fastSaw.push_back({memory[kIn1], memory[kIn2]});
    }
    note("Fast in1=" + num(memory[kIn1]) + " in2=" + num(memory[kIn2]));
    memory[kOut] += 1.0f;
    ++fastTotal;
    // Relaxed order is enough because the reading thread uses only the number itself and draws no
    // conclusion about other memory from it.
    progress.store(fastTotal, std::memory_order_relaxed);
}

const std::uint8_t version[8] = {0x00, 0x06, 0x09, 0x00, 0xA3, 0x01, 0x00, 0x00};

// Has the layout of a table with two rows: a count, then the rows. The array has a fixed size so
// that the whole table can be a constant with an ordinary initializer.
struct Models {
    std::int32_t count;
    ModelEntry rows[2];
};
// Three groups follow one another, each a count and then its rows, so where a group starts depends
// on the size of the one before it.
struct Ports {
    std::int32_t inputCount;
    PortEntry inputs[2];
    std::int32_t outputCount;
    PortEntry outputs[1];
    std::int32_t signalCount;
    PortEntry signals[1];
};
// The casts to ModelTable and PortTable below hold only if the rows start where the host looks for
// them. These checks turn a difference in padding between a count and its first row into a build
// error instead of wrong reads.
static_assert(offsetof(Models, rows) == rowsOffset<ModelEntry>());
static_assert(offsetof(Ports, inputs) == rowsOffset<PortEntry>());
static_assert(offsetof(Ports, outputs) - offsetof(Ports, outputCount) == rowsOffset<PortEntry>());
static_assert(offsetof(Ports, signals) - offsetof(Ports, signalCount) == rowsOffset<PortEntry>());

const Models models{2, {{1, 0.03f, stepSlow, "Slow"}, {2, 0.01f, stepFast, "Fast"}}};
const Ports ports{2, {{0, 1, 1, "in1", &memory[kIn1]}, {0, 2, 1, "in2", &memory[kIn2]}},
                  1, {{0, 3, 1, "out", &memory[kOut]}},
                  1, {{1, 4, 1, "Slow/sig", &memory[kSig]}}};
const TopTable top{version, reinterpret_cast<const ModelTable*>(&models), reinterpret_cast<const PortTable*>(&ports),
                   nullptr, nullptr};
const TopTable otherTop = top; // the same tables behind another top table

const TopTable* SL_CALL init()
{
    // Counted before the return statement tests it, so the call that opens a session sees 1 and
    // gets `top` whatever the flag says. Only later calls can return the other table.
    ++initCalls;
    if (recording) {
        initAt.push_back(fastTotal);
    }
    // Logged before the clearing below. The line shows the input as it stood when init was called,
    // which lets the tests tell whether the tick's inputs were already written.
    note("init in1=" + num(memory[kIn1]) + " at " + std::to_string(fastTotal));
    memory[kOut] = 0.0f;
    memory[kSig] = 0.0f;
    // Both tables have the same contents and differ only in address, so a session that refuses the
    // second one must be going by the pointer.
    return initCalls > 1 && otherTopOnReinit ? &otherTop : &top;
}

void reset()
{
    // Call this before opening a session, not after: opening runs init, whose log line, count and
    // tick belong to the new run. Loops over cases therefore reset first in each round. It also
    // switches logging and recording back on.
    std::memset(memory, 0, sizeof memory);
    logging = true;
    recording = true;
    log.clear();
    fastSaw.clear();
    slowAt.clear();
    initAt.clear();
    fastTotal = 0;
    progress.store(0);
    initCalls = 0;
    otherTopOnReinit = false;
}

} // namespace fake

using fake::num;

std::unique_ptr<Session> openFake()
{
    // Opening calls init once, which the tests see as the first log line and as entry 0 in initAt.
    // Sessions made here share the one `memory` array, so two open at a time would disturb each
    // other.
    return std::make_unique<Session>(LoadedModel::inProcess(fake::init, "fake"));
}

// Has the period of the Fast row, which is the base period of the schedule. timeOf(k) therefore
// gives the time at which the session evaluates a stimulus for tick k.
const TickClock kClock(0.01f);

std::uint32_t bits(float value)
{
    // Comparing bit patterns tells +0.0 from -0.0, which compare equal as floats.
    return std::bit_cast<std::uint32_t>(value);
}

// A stimulus given by a function of the tick.
class TickFunction : public Stimulus {
public:
    explicit TickFunction(std::function<float(std::int64_t)> f) : f_(std::move(f)) {}
    // The time is ignored, so the value depends on the tick alone and no rounding of seconds can
    // enter the expected results. It also lets a test ask for a value with any time, such as 0.0.
    float at(std::int64_t tick, double) override { return f_(tick); }

private:
    std::function<float(std::int64_t)> f_;
};

std::unique_ptr<Stimulus> tickFunction(std::function<float(std::int64_t)> f)
{
    return std::make_unique<TickFunction>(std::move(f));
}

std::unique_ptr<Stimulus> parsed(const char* text)
{
    return parseStimulusSpec(text, "test", 0.01);
}

// Records each tick it sees with the values at the session's port addresses; optionally
// logs it and runs `then`, which may act on the session (stop it, set an input, fail).
class Watcher : public TickObserver {
public:
    struct Seen {
        std::int64_t tick;
        float in1, in2, out, sig;
    };

    // Only a reference to the session is kept, so the session must live as long as the watcher is
    // used.
    explicit Watcher(const Session& session, bool log = false) : session_(session), log_(log) {}

    void observe(std::int64_t tick) override
    {
        // Reads through the port addresses and not through get(), as an observer that keeps the
        // addresses would. This checks that the values lie there when the observer is called.
        auto value = [&](std::size_t index) { return *session_.port(index).address; };
        seen.push_back({tick, value(fake::kIn1), value(fake::kIn2), value(fake::kOut), value(fake::kSig)});
        if (log_) {
            fake::note("observe " + std::to_string(tick) + " in1=" + num(value(fake::kIn1)) +
                       " out=" + num(value(fake::kOut)) + " sig=" + num(value(fake::kSig)));
        }
        // Runs last, so a `then` that throws still leaves its tick in `seen`. The test of a
        // failing observer relies on that.
        if (then) {
            then(tick);
        }
    }

    std::vector<std::int64_t> ticks() const
    {
        std::vector<std::int64_t> result;
        for (const Seen& s : seen) {
            result.push_back(s.tick);
        }
        return result;
    }

    std::vector<Seen> seen;
    std::function<void(std::int64_t)> then;

private:
    const Session& session_;
    bool log_;
};

// Every tick, from the next on.
const RowCadence kEveryTick{{{1, 0}}};

class SessionFake : public ::testing::Test {
protected:
    // The fake library's state is global and outlives a test. Resetting on both sides keeps one
    // test's log, counters and switches out of the next, also when a test returns early from a
    // failed assertion.
    void SetUp() override { fake::reset(); }
    void TearDown() override { fake::reset(); }
};

// ---- order within a tick -------------------------------------------------------------------

using SessionTickOrder = SessionFake;

TEST_F(SessionTickOrder, InputsThenReinitThenStepsInTableOrderThenObservers)
{
    auto session = openFake();
    EXPECT_EQ(fake::log, (std::vector<std::string>{"init in1=0 at 0"}));
    EXPECT_EQ(session->schedule().stepEvery, (std::vector<std::int64_t>{3, 1}));
    // Drops the line from opening, so that the comparison below covers only what the four ticks
    // write.
    fake::log.clear();

    session->drive(fake::kIn1, parsed("ramp(0,1,10)"));
    session->set("in2", 0.5f);
    // Tick 3 is also a Slow tick, so the log settles the order within it: Slow must read 0, left
    // by init, and not the 3 that Fast had counted up to.
    session->scheduleReinits({3});
    Watcher watcher(*session, true);

    AdvanceResult result = session->advance(4, &watcher, kEveryTick);
    EXPECT_EQ(result.ticks, 4);
    EXPECT_FALSE(result.stopped);

    // A second stimulus from the same text supplies the expected numbers. The test thus states the
    // order of events without repeating the ramp's arithmetic.
    auto ramp = parsed("ramp(0,1,10)");
    auto v = [&](std::int64_t k) { return num(ramp->at(k, kClock.timeOf(k))); };
    // The init at tick 3 sees tick 3's input; Slow then sees what init left; the observer
    // sees the tick after its steps.
    const std::vector<std::string> expected = {
        "Slow out=0",
        "Fast in1=" + v(0) + " in2=0.5",
        "observe 0 in1=" + v(0) + " out=1 sig=0",
        "Fast in1=" + v(1) + " in2=0.5",
        "observe 1 in1=" + v(1) + " out=2 sig=0",
        "Fast in1=" + v(2) + " in2=0.5",
        "observe 2 in1=" + v(2) + " out=3 sig=0",
        "init in1=" + v(3) + " at 3",
        "Slow out=0",
        "Fast in1=" + v(3) + " in2=0.5",
        "observe 3 in1=" + v(3) + " out=1 sig=0",
    };
    EXPECT_EQ(fake::log, expected);
    EXPECT_EQ(session->reinitCount(), 1);
    EXPECT_EQ(session->stepsOf(0), 2);
    EXPECT_EQ(session->stepsOf(1), 4);
}

// ---- resumption ----------------------------------------------------------------------------

struct Outcome {
    // The text log carries the order of events, and in2Bits adds the exact input values, so a
    // difference in either shows up when two outcomes are compared.
    std::vector<std::string> log;
    std::vector<std::uint32_t> in2Bits; // in2 at each Fast step
    std::int64_t tick = 0;
    double time = 0.0;
    std::int64_t reinits = 0, slowSteps = 0, fastSteps = 0;
};

// One scenario (two stimuli, re-inits, an observer every 2 ticks from tick 1) run in pieces.
Outcome runInPieces(const std::vector<std::int64_t>& pieces)
{
    fake::reset();
    auto session = openFake();
    session->drive(fake::kIn1, parsed("ramp(0.02,3,1)"));
    // Neighbouring squares differ by an odd number, which is never a multiple of 1000, so this
    // input changes at each tick. A tick evaluated twice or skipped at the seam between two pieces
    // would show.
    session->drive(fake::kIn2, tickFunction([](std::int64_t k) { return static_cast<float>(k * k % 1000) - 0.25f; }));
    session->scheduleReinits({3, 5, 300});
    Watcher watcher(*session, true);
    // One tick runs before the pieces and without an observer. The pieces therefore start at tick
    // 1, and a list that adds up to 599 ends at tick 600.
    session->advance(1);
    for (std::int64_t piece : pieces) {
        // The cadence names absolute ticks, 1, 3, 5 and so on, and is passed again unchanged with
        // each piece. Where a piece begins must not shift which ticks are observed.
        AdvanceResult result = session->advance(piece, &watcher, RowCadence{{{2, 1}}});
        EXPECT_EQ(result.ticks, piece);
        EXPECT_FALSE(result.stopped);
    }
    Outcome outcome;
    outcome.log = fake::log;
    for (const fake::Inputs& inputs : fake::fastSaw) {
        outcome.in2Bits.push_back(bits(inputs.in2));
    }
    outcome.tick = session->tick();
    outcome.time = session->time();
    outcome.reinits = session->reinitCount();
    outcome.slowSteps = session->stepsOf(0);
    outcome.fastSteps = session->stepsOf(1);
    return outcome;
}

using SessionResume = SessionFake;

TEST_F(SessionResume, PiecesRunTheSameTicksAsOneAdvance)
{
    struct Case {
        std::vector<std::int64_t> whole;
        std::vector<std::vector<std::int64_t>> pieces;
    };
    // Counting the tick run beforehand, {255, 1, 256, 87} pauses at ticks 256, 257 and 513, {254,
    // 2, 343} at 255 and 257, and {299, 300} exactly at 300, where a re-init is due. Pieces of 0
    // must change nothing.
    const Case cases[] = {
        {{6}, {{2, 4}, {1, 1, 1, 1, 1, 1}, {0, 3, 0, 3}, {5, 1}, {2, 1, 3}}},
        // Across block boundaries (256, 512) and the re-init at 300.
        {{599}, {{255, 1, 256, 87}, {100, 200, 299}, {254, 2, 343}, {299, 300}}},
    };
    for (const Case& c : cases) {
        // The undivided run is the reference. Both sides go through runInPieces, so they differ
        // only in how the ticks are split up.
        const Outcome whole = runInPieces(c.whole);
        for (const auto& pieces : c.pieces) {
            SCOPED_TRACE(::testing::PrintToString(pieces));
            const Outcome split = runInPieces(pieces);
            EXPECT_EQ(split.log, whole.log);
            EXPECT_EQ(split.in2Bits, whole.in2Bits);
            EXPECT_EQ(split.tick, whole.tick);
            EXPECT_EQ(split.time, whole.time);
            EXPECT_EQ(split.reinits, whole.reinits);
            EXPECT_EQ(split.slowSteps, whole.slowSteps);
            EXPECT_EQ(split.fastSteps, whole.fastSteps);
        }
    }
}

TEST_F(SessionResume, TickAndTimeCountFromTheStart)
{
    auto session = openFake();
    EXPECT_EQ(session->tick(), 0);
    EXPECT_EQ(session->time(), 0.0);
    // The second call must go on from tick 3 rather than start again, so seven ticks give Slow the
    // steps at 0, 3 and 6, one of them in the second call.
    session->advance(3);
    session->advance(4);
    EXPECT_EQ(session->tick(), 7);
    EXPECT_EQ(session->time(), kClock.timeOf(7));
    EXPECT_EQ(session->time(), 0.07);  // the double of the decimal, not 7 * 0.01f
    EXPECT_EQ(session->stepsOf(0), 3); // ticks 0, 3, 6
    EXPECT_EQ(session->stepsOf(1), 7);
    EXPECT_EQ(fake::slowAt, (std::vector<std::int64_t>{0, 3, 6}));
}

// ---- stimuli, evaluated a block at a time ----------------------------------------------------

using SessionStimuli = SessionFake;

using Factory = std::function<std::unique_ptr<Stimulus>()>;

Factory ofTick(std::function<float(std::int64_t)> f)
{
    // Gives a new stimulus per call. The session takes ownership of the one it is driven with, so
    // the expected values have to come from another object made the same way.
    return [f] { return tickFunction(f); };
}

Factory ofText(const char* text)
{
    // Captures the pointer and not the characters, so the text must outlive the factory. The
    // callers here pass string literals.
    return [text] { return parsed(text); };
}

// What a stimulus says at tick k, asked one tick at a time.
std::vector<std::uint32_t> expectedBits(const Factory& make, std::int64_t ticks)
{
    auto stimulus = make();
    std::vector<std::uint32_t> result;
    // Asks from tick 0 upwards in order, so a stimulus whose value depends on earlier calls gets
    // the same sequence as in a run from the start.
    for (std::int64_t k = 0; k < ticks; ++k) {
        result.push_back(bits(stimulus->at(k, kClock.timeOf(k))));
    }
    return result;
}

// The argument is a pointer to a member and picks in1 or in2, so one function serves both. Fast
// steps at each tick, so the index in the result is the tick.
std::vector<std::uint32_t> sawBits(float fake::Inputs::*which)
{
    std::vector<std::uint32_t> result;
    for (const fake::Inputs& inputs : fake::fastSaw) {
        result.push_back(bits(inputs.*which));
    }
    return result;
}

// Per-tick values: the first tick where they differ, rather than two long lists.
::testing::AssertionResult sameBits(const std::vector<std::uint32_t>& seen, const std::vector<std::uint32_t>& expected)
{
    // Compares the common part first. When values and lengths both differ, the message names the
    // first wrong tick, which says more than the lengths do.
    for (std::size_t k = 0; k < seen.size() && k < expected.size(); ++k) {
        if (seen[k] != expected[k]) {
            auto show = [](std::uint32_t value) {
                char text[48];
                // Prints the bits beside the decimal value, since the comparison is made on bits.
                std::snprintf(text, sizeof text, "%.9g (0x%08x)", static_cast<double>(std::bit_cast<float>(value)),
                              static_cast<unsigned>(value));
                return std::string(text);
            };
            return ::testing::AssertionFailure()
                   << "tick " << k << ": seen " << show(seen[k]) << ", expected " << show(expected[k]);
        }
    }
    if (seen.size() != expected.size()) {
        return ::testing::AssertionFailure() << seen.size() << " ticks seen, " << expected.size() << " expected";
    }
    return ::testing::AssertionSuccess();
}

TEST_F(SessionStimuli, BlocksGiveTheValuesOfPerTickEvaluation)
{
    struct Case {
        const char* what;
        Factory in1, in2;
        std::vector<std::int64_t> pieces;
    };
    // Blocks are 256 ticks long, and the cases mix blocks that hold one value with blocks that
    // change. k / 256 is constant within each block but new at 256 and 512. The input that
    // switches at 255 differs only in the last tick of the first block, so that block must not
    // pass for constant. Pieces {255, 2, 443} pause on both sides of the first boundary.
    const Case cases[] = {
        {"changes every tick",
         ofTick([](std::int64_t k) { return 0.5f * static_cast<float>(k); }),
         ofText("sine(2,1.3,0.5,1)"),
         {700}},
        {"changes every tick, pieces across blocks",
         ofTick([](std::int64_t k) { return 0.5f * static_cast<float>(k); }),
         ofText("uniform(-1,1,7)"),
         {100, 200, 300, 100}},
        {"constant in the first block, changing in the second",
         ofTick([](std::int64_t k) { return k < 256 ? 5.0f : static_cast<float>(k); }),
         ofTick([](std::int64_t k) { return k < 256 ? static_cast<float>(k) : 7.0f; }),
         {600}},
        {"constant block between changing ones",
         ofTick([](std::int64_t k) { return k >= 256 && k < 512 ? -1.0f : static_cast<float>(k); }),
         ofTick([](std::int64_t k) { return k < 300 ? 1.0f : 2.0f; }),
         {255, 2, 443}},
        {"a new constant at each block start",
         ofTick([](std::int64_t k) { return static_cast<float>(k / 256); }),
         ofTick([](std::int64_t k) { return k < 255 ? 0.0f : 1.0f; }),
         {600}},
        // Equal as floats, different bits: the model must see the sign the stimulus gives.
        {"signed zeros",
         ofTick([](std::int64_t k) { return k % 2 ? -0.0f : 0.0f; }),
         ofTick([](std::int64_t k) { return k < 256 ? -0.0f : 0.0f; }),
         {600}},
        {"parsed forms", ofText("square(1,0.9,0.25,3)"), ofText("step(2.57,1,2)"), {300, 300}},
        {"a number", ofText("2.5"), ofText("ramp(1,-2)"), {520}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake::reset();
        auto session = openFake();
        session->drive(fake::kIn1, c.in1());
        session->drive(fake::kIn2, c.in2());
        // The pieces are added up so that the expected list covers the whole run. A piece that
        // started its stimulus again from 0 would fail at the first tick after the seam.
        std::int64_t total = 0;
        for (std::int64_t piece : c.pieces) {
            EXPECT_EQ(session->advance(piece).ticks, piece);
            total += piece;
        }
        EXPECT_TRUE(sameBits(sawBits(&fake::Inputs::in1), expectedBits(c.in1, total)));
        EXPECT_TRUE(sameBits(sawBits(&fake::Inputs::in2), expectedBits(c.in2, total)));
    }
}

TEST_F(SessionStimuli, SetInTheMiddleOfARunHoldsTheValueFromTheNextTickOn)
{
    const Factory ramp = ofText("ramp(0,1)");
    const Factory other = ofTick([](std::int64_t k) { return static_cast<float>(k) + 0.5f; });
    // Setting after 1 tick falls early in a block, where values computed ahead must no longer
    // reach the input. 255 and 256 fall just before and exactly on a block boundary, and 300
    // inside the second block.
    for (std::int64_t at : {1, 255, 256, 300}) {
        SCOPED_TRACE(at);
        fake::reset();
        auto session = openFake();
        session->drive(fake::kIn1, ramp());
        session->drive(fake::kIn2, other());
        session->advance(at);
        session->set(fake::kIn1, 42.0f);
        EXPECT_EQ(session->get(fake::kIn1), 42.0f);
        // Past the next block boundary too: the stimulus is gone, not just paused.
        session->advance(600);

        // With `at` 255 the ramp gives the values of ticks 0 to 254, and resize appends 600 copies
        // of 42 for ticks 255 to 854.
        std::vector<std::uint32_t> expected = expectedBits(ramp, at);
        expected.resize(at + 600, bits(42.0f));
        EXPECT_TRUE(sameBits(sawBits(&fake::Inputs::in1), expected));
        EXPECT_TRUE(sameBits(sawBits(&fake::Inputs::in2), expectedBits(other, at + 600))); // undisturbed
    }
}

TEST_F(SessionStimuli, DriveInTheMiddleOfARunTakesOverAtTheNextTick)
{
    const Factory doubled = ofTick([](std::int64_t k) { return 2.0f * static_cast<float>(k); });
    const Factory other = ofText("uniform(0,1,3)");
    for (std::int64_t at : {1, 255, 256, 300}) {
        SCOPED_TRACE(at);
        fake::reset();
        auto session = openFake();
        session->set(fake::kIn1, 7.0f);
        session->drive(fake::kIn2, other());
        session->advance(at);
        session->drive(fake::kIn1, doubled()); // evaluated at the session's ticks, not from 0
        session->advance(100);
        // Null holds the input at its current value: that of the last tick run.
        session->drive(fake::kIn1, nullptr);
        session->advance(400);

        // Three stretches are put together: 7 for the first `at` ticks, the doubled ticks for the
        // next 100, then the last value held for 400. With `at` 256, the doubling starts at 512
        // and the held value is 2 * 355 = 710.
        const std::vector<std::uint32_t> ofDoubled = expectedBits(doubled, at + 100);
        std::vector<std::uint32_t> expected(at, bits(7.0f));
        expected.insert(expected.end(), ofDoubled.begin() + at, ofDoubled.end());
        expected.resize(at + 500, ofDoubled.back());
        EXPECT_TRUE(sameBits(sawBits(&fake::Inputs::in1), expected));
        EXPECT_TRUE(sameBits(sawBits(&fake::Inputs::in2), expectedBits(other, at + 500)));
    }
}

TEST_F(SessionStimuli, SetAndDriveFromAnObserverTakeEffectAtTheNextTick)
{
    // Within one advance: a controller that adjusts an input as it watches the ticks.
    const Factory ramp = ofText("ramp(0,1)");
    const Factory doubled = ofTick([](std::int64_t k) { return 2.0f * static_cast<float>(k); });
    const Factory other = ofTick([](std::int64_t k) { return static_cast<float>(k) + 0.5f; });
    auto session = openFake();
    session->drive(fake::kIn1, ramp());
    session->drive(fake::kIn2, other());
    Watcher watcher(*session);
    watcher.then = [&](std::int64_t tick) {
        // The observer is called after the tick's steps, so tick 100 itself has already used the
        // ramp. The 42 can be seen by the model from tick 101 on, and likewise the doubled
        // stimulus from 201 on.
        if (tick == 100) {
            session->set(fake::kIn1, 42.0f);
        } else if (tick == 200) {
            session->drive(fake::kIn1, doubled());
        }
    };
    EXPECT_EQ(session->advance(300, &watcher, kEveryTick).ticks, 300);

    // 101 ramp values cover ticks 0 to 100, and 42 fills up to tick 200. The doubled values are
    // then taken from index 201, where the first is 402, not 0.
    std::vector<std::uint32_t> expected = expectedBits(ramp, 101);
    expected.resize(201, bits(42.0f));
    const std::vector<std::uint32_t> ofDoubled = expectedBits(doubled, 300);
    expected.insert(expected.end(), ofDoubled.begin() + 201, ofDoubled.end());
    EXPECT_TRUE(sameBits(sawBits(&fake::Inputs::in1), expected));
    EXPECT_TRUE(sameBits(sawBits(&fake::Inputs::in2), expectedBits(other, 300)));
}

// ---- re-init -------------------------------------------------------------------------------

using SessionReinit = SessionFake;

TEST_F(SessionReinit, BetweenTicksCallsInitOnceWithTheInputsInPlace)
{
    auto session = openFake();
    // The trailing parentheses call the factory at once, so drive receives the stimulus. The value
    // at tick k is k + 1.
    session->drive(fake::kIn1, ofTick([](std::int64_t k) { return static_cast<float>(k) + 1.0f; })());
    session->advance(2);
    fake::log.clear();
    session->reinitialize();
    // Two ticks have run, so the input still holds tick 1's value, 2. A re-init between ticks must
    // not fetch tick 2's value, 3, ahead of time.
    EXPECT_EQ(fake::log, (std::vector<std::string>{"init in1=2 at 2"}));
    EXPECT_EQ(session->reinitCount(), 1);
    EXPECT_EQ(session->tick(), 2);
    EXPECT_EQ(session->get("out"), 0.0f);
    session->advance(1);
    EXPECT_EQ(fake::log.back(), "Fast in1=3 in2=0");
    EXPECT_EQ(session->get("out"), 1.0f);
    // One call came from opening and one from the re-init. The advance afterwards must not call
    // init again.
    EXPECT_EQ(fake::initCalls, 2);
}

TEST_F(SessionReinit, ScheduledOnesRunAtTheirTicksOnce)
{
    struct Case {
        std::int64_t before; // ticks run before scheduling
        std::vector<std::int64_t> scheduled;
        std::int64_t after;
        std::vector<std::int64_t> expected; // ticks of the re-inits
    };
    // The third case starts at tick 3: 0 and 1 have passed and are dropped, 3 is the next tick and
    // still counts, and the two 5s run once. The fourth surrounds a block boundary, and in the
    // last the run ends before tick 20 is reached.
    const Case cases[] = {
        {0, {0}, 3, {0}},
        {0, {7, 2}, 10, {2, 7}},
        {3, {1, 5, 5, 4, 0, 3}, 7, {3, 4, 5}},
        {0, {255, 256, 257, 256}, 300, {255, 256, 257}},
        {0, {20}, 10, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.scheduled));
        fake::reset();
        auto session = openFake();
        session->advance(c.before);
        session->scheduleReinits(c.scheduled);
        session->advance(c.after);
        // Opening also calls init, at tick 0, so a re-init scheduled for tick 0 makes the list {0,
        // 0}. reinitCount leaves the opening call out.
        std::vector<std::int64_t> expected{0}; // the init of the instance
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(fake::initAt, expected);
        EXPECT_EQ(session->reinitCount(), static_cast<std::int64_t>(c.expected.size()));
    }
}

TEST_F(SessionReinit, AnotherTopTableIsARunErrorAndStopsAtThatTick)
{
    {
        auto session = openFake();
        fake::otherTopOnReinit = true;
        EXPECT_THROW(session->reinitialize(), RunError);
    }
    fake::reset();
    auto session = openFake();
    // reset() has cleared the flag, so it has to be set again for the second half.
    fake::otherTopOnReinit = true;
    session->scheduleReinits({2});
    EXPECT_THROW(session->advance(5), RunError);
    // The error comes from the re-init, which precedes the steps of its tick. Ticks 0 and 1 are
    // complete, and neither the tick number nor the model has moved past 2.
    EXPECT_EQ(session->tick(), 2);
    EXPECT_EQ(fake::fastTotal, 2); // tick 2 stepped nothing
}

TEST_F(SessionReinit, KeepsTheMultiRatePhase)
{
    // The slow row steps at 0, 3, 6, 9 wherever the re-init falls.
    for (std::int64_t at : {1, 2, 3, 4, 5}) {
        // A re-init called between two advances and one scheduled within a single advance must
        // leave the same steps behind.
        for (bool between : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "re-init at " << at << (between ? " between ticks" : " scheduled"));
            fake::reset();
            auto session = openFake();
            if (between) {
                session->advance(at);
                session->reinitialize();
                session->advance(10 - at);
            } else {
                session->scheduleReinits({at});
                session->advance(10);
            }
            EXPECT_EQ(fake::initAt, (std::vector<std::int64_t>{0, at}));
            // If a re-init started the count of base ticks afresh, one at 4 would put the Slow
            // steps at 0, 3, 4 and 7.
            EXPECT_EQ(fake::slowAt, (std::vector<std::int64_t>{0, 3, 6, 9}));
            EXPECT_EQ(session->stepsOf(0), 4);
            EXPECT_EQ(session->stepsOf(1), 10);
        }
    }
}

// ---- observers -----------------------------------------------------------------------------

using SessionObservers = SessionFake;

TEST_F(SessionObservers, SeeTheTicksOfTheCadenceFromTheNextTickOn)
{
    struct Case {
        std::int64_t before, every, until;
    };
    // The second case should see ticks 2, 5 and 8 although its pieces begin at 2, 6 and 10. The
    // third sees 1, 257 and 513, and the last only tick 5, since its next due tick lies far beyond
    // the run.
    const Case cases[] = {{0, 1, 5}, {2, 3, 11}, {1, 256, 600}, {5, 1000, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "from " << c.before << " every " << c.every);
        fake::reset();
        auto session = openFake();
        Watcher watcher(*session);
        session->advance(c.before);
        // Pieces out of step with `every`: each advance goes on at the cadence's next tick.
        for (std::int64_t tick = c.before; tick < c.until; tick += 4) {
            // The last piece is cut short so that the run ends exactly at `until`: from tick 10
            // with `until` 11 it is one tick.
            session->advance(std::min<std::int64_t>(4, c.until - tick), &watcher, RowCadence{{{c.every, c.before}}});
        }
        std::vector<std::int64_t> expected;
        for (std::int64_t k = c.before; k < c.until; k += c.every) {
            expected.push_back(k);
        }
        EXPECT_EQ(watcher.ticks(), expected);
    }
}

TEST_F(SessionObservers, SeeATickThatTwoPeriodsNameOnce)
{
    auto session = openFake();
    Watcher watcher(*session);
    // Every 2nd tick from 0 and every 3rd from 1: 0, 1, 2, 4, 6, 7, 8, 10; the two meet at 4
    // and 10.
    session->advance(11, &watcher, RowCadence{{{2, 0}, {3, 1}}});
    EXPECT_EQ(watcher.ticks(), (std::vector<std::int64_t>{0, 1, 2, 4, 6, 7, 8, 10}));
    // None: no tick is observed.
    session->advance(3, &watcher, {});
    // A cadence with no observer is accepted too. The count of 8 below shows that neither of these
    // two advances reached the watcher.
    session->advance(3, nullptr, kEveryTick);
    EXPECT_EQ(watcher.ticks().size(), 8u);
}

TEST_F(SessionObservers, AnErrorLeavesTheSessionAtThatTick)
{
    auto session = openFake();
    Watcher failing(*session), other(*session);
    failing.then = [](std::int64_t tick) {
        if (tick == 4) {
            throw RunError("disk full");
        }
    };
    EXPECT_THROW(session->advance(10, &failing, kEveryTick), RunError);
    // The tick whose observer threw does not count as done. tick() stays at 4 although the watcher
    // has recorded it, and the next advance begins with 4 again.
    EXPECT_EQ(session->tick(), 4);
    EXPECT_EQ(failing.ticks().back(), 4);

    // The caller drops the failed observer and goes on: a new one sees the next tick.
    EXPECT_EQ(session->advance(2, &other, kEveryTick).ticks, 2);
    EXPECT_EQ(other.ticks(), (std::vector<std::int64_t>{4, 5}));
    EXPECT_EQ(failing.ticks().back(), 4);
}

TEST_F(SessionObservers, ReadTheCompletedTickAtThePortAddresses)
{
    auto session = openFake();
    Watcher watcher(*session);
    session->drive(fake::kIn2, parsed("ramp(0,2)"));
    // Observes ticks 0, 3 and 6, which are exactly the ticks at which Slow steps. Only there does
    // `sig` equal the tick number; at tick 4 it would still hold 3.
    session->advance(7, &watcher, RowCadence{{{3, 0}}});
    ASSERT_EQ(watcher.seen.size(), 3u);
    for (const Watcher::Seen& seen : watcher.seen) {
        SCOPED_TRACE(seen.tick);
        EXPECT_EQ(seen.out, static_cast<float>(seen.tick + 1)); // Fast has stepped
        EXPECT_EQ(seen.sig, static_cast<float>(seen.tick));     // Slow stepped before it
        EXPECT_EQ(bits(seen.in2), bits(parsed("ramp(0,2)")->at(seen.tick, kClock.timeOf(seen.tick))));
    }
}

// ---- the execution's observers of rows ------------------------------------------------------

// Records the ticks of the rows it sees; `then` may act on the execution.
class RowWatcher : public RowObserver {
public:
    void observe(std::int64_t tick, std::span<const float>) override
    {
        // Recorded before `then` runs, so a tick stays in the list even when `then` throws or
        // removes this observer.
        ticks.push_back(tick);
        if (then) {
            then(tick);
        }
    }
    std::vector<std::int64_t> ticks;
    std::function<void(std::int64_t)> then;
};

using ExecutionObservers = SessionFake;

TEST_F(ExecutionObservers, EachSeesItsOwnPeriodsAcrossRuns)
{
    LocalInstance instance(LoadedModel::inProcess(fake::init, "fake"));
    Execution execution(instance);
    RowWatcher first, second, both;
    execution.addObserver(first, 1);
    execution.addObserver(second, 2);
    execution.addObserver(both, 3);
    // `both` is due at 0, 3 and 6 by its first period and at 1, 3 and 5 by its second. Tick 3 is
    // in both series and must appear once, which gives 0, 1, 3, 5, 6 over the seven ticks.
    execution.addObserver(both, 2, 1); // one observer, two periods: a tick due in both once
    execution.run(3);
    execution.removeObserver(first);
    execution.run(4);
    EXPECT_EQ(first.ticks, (std::vector<std::int64_t>{0, 1, 2}));
    EXPECT_EQ(second.ticks, (std::vector<std::int64_t>{0, 2, 4, 6}));
    EXPECT_EQ(both.ticks, (std::vector<std::int64_t>{0, 1, 3, 5, 6}));
    // Added again with a `first` that has passed: from its next tick of that period on.
    execution.removeObserver(second);
    // Seven ticks have run by now. Period 4 counted from 2 names 2, 6 and 10, so of ticks 7 to 11
    // only 10 is due. Counting from the moment of adding would give 7 and 11 instead.
    execution.addObserver(first, 4, 2);
    execution.run(5);
    EXPECT_EQ(first.ticks, (std::vector<std::int64_t>{0, 1, 2, 10}));
    EXPECT_EQ(second.ticks.size(), 4u);
    EXPECT_THROW(execution.addObserver(first, 0), InputError);
}

TEST_F(ExecutionObservers, MayBeRemovedAndAddedWhileObserving)
{
    // A one-shot observer that leaves after tick 3, one that brings in a third at tick 5,
    // and one that watches throughout.
    LocalInstance instance(LoadedModel::inProcess(fake::init, "fake"));
    Execution execution(instance);
    RowWatcher leaving, adding, added, watching;
    leaving.then = [&](std::int64_t tick) {
        if (tick == 3) {
            execution.removeObserver(leaving);
        }
    };
    adding.then = [&](std::int64_t tick) {
        if (tick == 5) {
            // Without a `first`, period 2 counts from tick 0. Added at tick 5, the observer is
            // next due at 6, then at 8 and 10.
            execution.addObserver(added, 2);
        }
    };
    // The order of adding matters here: `leaving` comes first, so its removal in the middle of a
    // tick must not make the two after it miss that tick.
    execution.addObserver(leaving, 1);
    execution.addObserver(adding, 1);
    execution.addObserver(watching, 1);
    execution.run(12);
    EXPECT_EQ(leaving.ticks, (std::vector<std::int64_t>{0, 1, 2, 3}));
    EXPECT_EQ(adding.ticks, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(watching.ticks, adding.ticks);
    EXPECT_EQ(added.ticks, (std::vector<std::int64_t>{6, 8, 10})); // from the next row on
}

TEST_F(ExecutionObservers, AFailureOfTheLibraryEndsTheRunWithTheRowsBefore)
{
    // A re-init that gets another top table back fails at its tick: the run's failure, every
    // row before it observed; an observer's own error propagates.
    LocalInstance instance(LoadedModel::inProcess(fake::init, "fake"));
    Execution execution(instance);
    RowWatcher watcher;
    execution.addObserver(watcher, 1);
    instance.scheduleReinits({4});
    // Set once the instance is open, so that the re-init at tick 4 is what gets the other table.
    fake::otherTopOnReinit = true;
    ExecutionResult result = execution.run(10);
    fake::otherTopOnReinit = false;
    // The library's failure is reported in the result and not thrown. Ticks 0 to 3 are complete,
    // hence four ticks run, and the run does not count as interrupted.
    ASSERT_TRUE(result.failure);
    EXPECT_NE(result.failure->find("at tick 4"), std::string::npos) << *result.failure;
    EXPECT_EQ(watcher.ticks, (std::vector<std::int64_t>{0, 1, 2, 3}));
    EXPECT_FALSE(result.counts.interrupted);
    EXPECT_EQ(result.counts.ticksRun, 4);

    watcher.then = [](std::int64_t tick) {
        if (tick == 6) {
            throw RunError("disk full");
        }
    };
    // The second run goes on from tick 4 and meets the throwing observer at 6. This error reaches
    // the caller as an exception, unlike the failure above.
    EXPECT_THROW(execution.run(10), RunError);
    EXPECT_EQ(instance.tick(), 6);
}

// ---- stop requests -------------------------------------------------------------------------

using SessionStop = SessionFake;

TEST_F(SessionStop, RequestedBeforeAdvanceEndsItAtOnceAndOnlyIt)
{
    auto session = openFake();
    // Holds 5 through the first block: tick 0 has not run, so the input still reads +0.0.
    session->drive(fake::kIn1, tickFunction([](std::int64_t k) { return k < 256 ? 5.0f : 6.0f; }));
    fake::log.clear();
    // The request is made while nothing runs. It must be kept until the next advance, end that one
    // before its first tick, and be used up by it, so that the advance after it runs in full.
    session->requestStop();
    AdvanceResult result = session->advance(5);
    EXPECT_EQ(result.ticks, 0);
    EXPECT_TRUE(result.stopped);
    EXPECT_EQ(session->tick(), 0);
    EXPECT_TRUE(fake::log.empty());
    // Compared as bits, so this also shows that the input was not touched: a stop found before
    // tick 0 must come ahead of writing the stimulus value 5.
    EXPECT_EQ(bits(session->get(fake::kIn1)), 0u);

    result = session->advance(5);
    EXPECT_EQ(result.ticks, 5);
    EXPECT_FALSE(result.stopped);
    EXPECT_EQ(session->tick(), 5);
}

TEST_F(SessionStop, FromAnObserverCompletesThatTick)
{
    const Factory changing = ofTick([](std::int64_t k) { return static_cast<float>(k) * 0.25f; });
    // Changes only at a block start. After a stop at 255 the input must still read 0 and not the 1
    // that belongs to tick 256.
    const Factory perBlock = ofTick([](std::int64_t k) { return static_cast<float>(k / 256); });
    for (std::int64_t at : {0, 3, 255, 256, 300}) {
        SCOPED_TRACE(at);
        fake::reset();
        auto session = openFake();
        session->drive(fake::kIn1, changing());
        session->drive(fake::kIn2, perBlock());
        Watcher watcher(*session);
        // As a signal handler would: it only sets the flag.
        watcher.then = [&](std::int64_t tick) {
            if (tick == at) {
                session->requestStop();
            }
        };
        AdvanceResult result = session->advance(1000, &watcher, kEveryTick);
        EXPECT_TRUE(result.stopped);
        // The stop is requested while tick `at` is being observed, after its steps, so that tick
        // counts and the total is one more than its number.
        EXPECT_EQ(result.ticks, at + 1);
        EXPECT_EQ(session->tick(), at + 1);
        EXPECT_EQ(fake::fastTotal, at + 1);
        EXPECT_EQ(watcher.ticks().back(), at);
        // The inputs are those of the last tick run, also when a new block would start.
        EXPECT_EQ(session->get(fake::kIn1), changing()->at(at, 0.0));
        EXPECT_EQ(session->get(fake::kIn2), perBlock()->at(at, 0.0));

        // The next advance goes on where this one stopped, inside the same block.
        result = session->advance(10);
        EXPECT_FALSE(result.stopped);
        EXPECT_EQ(result.ticks, 10);
        // The recorded inputs of both advances together must equal one unbroken run. A tick
        // repeated or lost at the stop would shift the values after it.
        EXPECT_TRUE(sameBits(sawBits(&fake::Inputs::in1), expectedBits(changing, at + 11)));
        EXPECT_TRUE(sameBits(sawBits(&fake::Inputs::in2), expectedBits(perBlock, at + 11)));
    }
}

// Remembers the last tick seen, for another thread to read.
class LastTick : public TickObserver {
public:
    // The test's main thread reads this after the advance has returned. The -1 it starts with
    // means that no tick has been seen, and fits the rule that the session's tick is one past the
    // last observed.
    void observe(std::int64_t tick) override { last.store(tick, std::memory_order_release); }
    std::atomic<std::int64_t> last{-1};
};

TEST_F(SessionStop, FromAnotherThreadEndsALongAdvanceAtABoundary)
{
    // Without an observer the ticks run back to back; with one, a stop may come while the
    // observer runs.
    for (std::int64_t every : {0, 1, 1000}) {
        SCOPED_TRACE(::testing::Message() << "observer every " << every);
        fake::reset();
        // Keeps the steps from storing a log line and a record per tick, which a run of this
        // length could not hold in reasonable memory.
        fake::logging = false;
        fake::recording = false;
        auto session = openFake();
        session->drive(fake::kIn1, parsed("sine(1,5)"));
        LastTick watcher;

        std::thread stopper([&] {
            // Waits until 3000 ticks have run, so that the request surely arrives in the middle of
            // the advance and not before it.
            while (fake::progress.load(std::memory_order_relaxed) < 3000) {
                std::this_thread::yield();
            }
            session->requestStop();
        });
        // Far more ticks than should run before the request arrives. The number is still finite,
        // so an advance that missed the stop would end and fail the test instead of hanging it.
        const std::int64_t many = 100'000'000;
        // An `every` of 0 stands for no observer. The cadence still needs a period of at least 1,
        // hence the max.
        AdvanceResult result =
            session->advance(many, every > 0 ? &watcher : nullptr, RowCadence{{{std::max<std::int64_t>(every, 1), 0}}});
        stopper.join();
        EXPECT_TRUE(result.stopped);
        EXPECT_LT(result.ticks, many);
        // The result, the session, the row's step count and the library's own count must agree,
        // which shows that the run ended between ticks and not inside one.
        EXPECT_EQ(result.ticks, session->tick());
        EXPECT_EQ(session->stepsOf(1), session->tick());
        EXPECT_EQ(fake::fastTotal, session->tick());
        if (every == 1) {
            EXPECT_EQ(session->tick(), watcher.last.load() + 1);
        } else if (every > 1) {
            // With 5000 as the last observed tick, the next one due would be 6000. The session
            // must then stand at 5001 at the earliest and at 6000 at the latest, where tick 6000
            // has not yet run.
            EXPECT_GT(session->tick(), watcher.last.load());
            EXPECT_LE(session->tick(), watcher.last.load() + every);
        }
    }
}

// ---- pacing --------------------------------------------------------------------------------

using SessionPacer = SessionFake;

// Logs each tick it is asked about with the input in1 at that moment; refuses tick `refuse`.
class LoggingPacer : public Pacer {
public:
    LoggingPacer(const Session& session, std::int64_t refuse) : session_(session), refuse_(refuse) {}
    bool waitFor(std::int64_t tick, const std::atomic<bool>&) override
    {
        // Reads in1 when asked. As the stimulus changes at each tick, the number shows whether
        // this tick's input was already written.
        fake::note("pace " + std::to_string(tick) + " in1=" + num(session_.get(fake::kIn1)));
        // A `refuse` of -1 matches no tick, so such a pacer lets all of them through.
        return tick != refuse_;
    }

private:
    const Session& session_;
    std::int64_t refuse_;
};

TEST_F(SessionPacer, IsAskedBeforeEachTicksInputs)
{
    auto session = openFake();
    LoggingPacer pacer(*session, -1);
    session->setPacer(&pacer);
    session->drive(fake::kIn1, tickFunction([](std::int64_t k) { return static_cast<float>(k) + 100.0f; }));
    session->scheduleReinits({2});
    fake::log.clear();
    // Two calls instead of one, so that the log also covers the start of an advance that continues
    // at tick 2.
    session->advance(2);
    session->advance(2);
    // At each tick the pacer still sees the previous tick's input, then the inputs, the re-init
    // and the steps follow. At tick 3 Slow reads 1 because the init at tick 2 cleared the count
    // and Fast has stepped once since.
    const std::vector<std::string> expected = {
        "pace 0 in1=0",   "Slow out=0",         "Fast in1=100 in2=0", //
        "pace 1 in1=100", "Fast in1=101 in2=0",                       //
        "pace 2 in1=101", "init in1=102 at 2",  "Fast in1=102 in2=0", //
        "pace 3 in1=102", "Slow out=1",         "Fast in1=103 in2=0",
    };
    EXPECT_EQ(fake::log, expected);
}

TEST_F(SessionPacer, RefusingATickStopsBeforeItsInputs)
{
    // in1 changes at every tick; in2 holds one value per block, so tick 256 starts a new one.
    for (std::int64_t refuse : {4, 256}) {
        SCOPED_TRACE(refuse);
        fake::reset();
        auto session = openFake();
        LoggingPacer pacer(*session, refuse);
        session->setPacer(&pacer);
        session->drive(fake::kIn1, tickFunction([](std::int64_t k) { return static_cast<float>(k) + 100.0f; }));
        session->drive(fake::kIn2, tickFunction([](std::int64_t k) { return static_cast<float>(k / 256); }));
        AdvanceResult result = session->advance(300);
        EXPECT_EQ(result.ticks, refuse);
        EXPECT_TRUE(result.stopped);
        EXPECT_EQ(session->tick(), refuse);
        EXPECT_EQ(fake::fastTotal, refuse);
        // A refused tick must leave the inputs of the tick before it. For 256 that means in1 is
        // 355 and in2 is 0, as the new block's value, 1, may not be written yet.
        EXPECT_EQ(session->get(fake::kIn1), static_cast<float>(refuse - 1) + 100.0f);
        EXPECT_EQ(session->get(fake::kIn2), static_cast<float>((refuse - 1) / 256));

        session->setPacer(nullptr);
        result = session->advance(2);
        EXPECT_EQ(result.ticks, 2);
        EXPECT_FALSE(result.stopped);
        // Refused ticks were not stepped, so the records hold exactly the ticks that ran. Their
        // number shows that the refused tick was run once, after the pacer had been taken away.
        ASSERT_EQ(fake::fastSaw.size(), static_cast<std::size_t>(refuse + 2));
        for (std::int64_t k = refuse; k < refuse + 2; ++k) {
            EXPECT_EQ(fake::fastSaw[k].in1, static_cast<float>(k) + 100.0f);
            EXPECT_EQ(fake::fastSaw[k].in2, static_cast<float>(k / 256));
        }
    }
}

// Waits for tick 5 until a stop comes, as a real-time pacer does.
class BlockingPacer : public Pacer {
public:
    bool waitFor(std::int64_t tick, const std::atomic<bool>& stop) override
    {
        if (tick < 5) {
            return true;
        }
        // Tells the stopping thread that the session is now inside the wait, so that the request
        // has to end the wait itself and not just be noticed between ticks.
        waiting.store(true);
        while (!stop.load()) {
            std::this_thread::yield();
        }
        // The wait ended because of a stop, so the tick may not run. Ticks 0 to 4 are the five
        // that the test counts.
        return false;
    }
    std::atomic<bool> waiting{false};
};

TEST_F(SessionPacer, AStopFromAnotherThreadEndsTheWait)
{
    auto session = openFake();
    BlockingPacer pacer;
    session->setPacer(&pacer);
    std::atomic<bool> returned{false}; // so that a pacer never asked does not hang the test
    std::thread stopper([&] {
        // Also ends when advance has returned, so the thread can be joined even if the wait was
        // never entered.
        while (!pacer.waiting.load() && !returned.load()) {
            std::this_thread::yield();
        }
        session->requestStop();
    });
    AdvanceResult result = session->advance(10);
    returned.store(true);
    stopper.join();
    EXPECT_TRUE(result.stopped);
    EXPECT_EQ(result.ticks, 5);
    EXPECT_EQ(session->tick(), 5);

    session->setPacer(nullptr);
    // The stop request has been used up by the advance it ended, so with the pacer gone the
    // session runs on from 5 to 8.
    result = session->advance(3);
    EXPECT_FALSE(result.stopped);
    EXPECT_EQ(session->tick(), 8);
}

// ---- ports ---------------------------------------------------------------------------------

using SessionPorts = SessionFake;

TEST_F(SessionPorts, NumberedInputsOutputsSignals)
{
    auto session = openFake();
    ASSERT_EQ(session->portCount(), 4u);
    const char* names[] = {"in1", "in2", "out", "Slow/sig"};
    const PortGroup groups[] = {PortGroup::Input, PortGroup::Input, PortGroup::Output, PortGroup::Signal};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(session->port(i).name, names[i]);
        EXPECT_EQ(session->port(i).group, groups[i]);
        // Checks identity and not just value: the port must lead to the library's own variable, as
        // observers read through this address.
        EXPECT_EQ(session->port(i).address, &fake::memory[i]);
        EXPECT_EQ(session->portIndex(names[i]), i);
    }
    EXPECT_EQ(session->inputIndex("in1"), 0u);
    EXPECT_EQ(session->inputIndex("in2"), 1u);
    EXPECT_EQ(session->loaded().name(), "fake");
    // A model that lives in this process has no file behind it, so there is no loaded library to
    // point to. Callers of library() must expect null.
    EXPECT_EQ(session->loaded().library(), nullptr);
    EXPECT_EQ(session->loaded().top(), &fake::top);
}

TEST_F(SessionPorts, InputsStartAtPositiveZero)
{
    // Dirties the memory before opening, so the zeros below can only come from opening the
    // session; the fake's init leaves the inputs alone. Starting from -0.0 makes the check by bits
    // matter.
    fake::memory[fake::kIn1] = -0.0f;
    fake::memory[fake::kIn2] = 9.0f;
    auto session = openFake();
    EXPECT_EQ(bits(session->get(fake::kIn1)), 0u);
    EXPECT_EQ(bits(session->get(fake::kIn2)), 0u);
    session->advance(1);
    EXPECT_EQ(bits(fake::fastSaw[0].in1), 0u);
    EXPECT_EQ(bits(fake::fastSaw[0].in2), 0u);
}

TEST_F(SessionPorts, GetAndSetByIndexAndName)
{
    auto session = openFake();
    session->set(fake::kIn2, 2.5f);
    EXPECT_EQ(session->get(fake::kIn2), 2.5f);
    EXPECT_EQ(session->get("in2"), 2.5f);
    EXPECT_EQ(fake::memory[fake::kIn2], 2.5f);
    session->set("in1", -3.0f);
    EXPECT_EQ(fake::memory[fake::kIn1], -3.0f);
    session->advance(4);
    EXPECT_EQ(fake::fastSaw[3].in1, -3.0f);
    EXPECT_EQ(fake::fastSaw[3].in2, 2.5f);
    EXPECT_EQ(session->get("out"), 4.0f);
    // After four ticks `out` is 4, but Slow last ran at tick 3, before Fast's step there, and
    // copied 3.
    EXPECT_EQ(session->get(fake::kSig), 3.0f);
    EXPECT_EQ(session->get("Slow/sig"), 3.0f);
}

TEST_F(SessionPorts, WrongNamesAndNonInputsAreInputErrors)
{
    auto session = openFake();
    struct Case {
        const char* what;
        std::function<void()> call;
        std::vector<const char*> words; // in the message
    };
    // All words listed for a case must occur in the message. An empty list checks only the type of
    // the error. An unknown port name has to be answered with the names that do exist.
    const Case cases[] = {
        {"unknown port", [&] { session->portIndex("in3"); }, {"in3", "in1", "in2", "out", "Slow/sig"}},
        {"unknown input", [&] { session->inputIndex("nope"); }, {"nope"}},
        {"input index of an output", [&] { session->inputIndex("out"); }, {"out", "output"}},
        {"input index of a signal", [&] { session->inputIndex("Slow/sig"); }, {"Slow/sig", "signal"}},
        {"get of an unknown name", [&] { session->get("nope"); }, {"nope"}},
        {"set by name of an output", [&] { session->set("out", 1.0f); }, {"out"}},
        {"set by name of an unknown port", [&] { session->set("nope", 1.0f); }, {"nope"}},
        {"set by index of an output", [&] { session->set(fake::kOut, 1.0f); }, {}},
        {"set by index of a signal", [&] { session->set(fake::kSig, 1.0f); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.call();
            // Reached only if the call returned normally. An error of another type is not caught
            // here and fails the test as well.
            ADD_FAILURE() << "no error";
        } catch (const InputError& error) {
            for (const char* word : c.words) {
                EXPECT_NE(std::string(error.what()).find(word), std::string::npos) << error.what();
            }
        }
    }
    // A refused set must not have written first: both cells still hold what init put there.
    EXPECT_EQ(fake::memory[fake::kOut], 0.0f);
    EXPECT_EQ(fake::memory[fake::kSig], 0.0f);
}

// ---- private instances of the built library --------------------------------------------------

// FilteredSignal after each of 10 ticks, run alone.
std::vector<std::uint32_t> filteredAlone(const std::string& path, float gain)
{
    Session session(LoadedModel::open(path));
    session.set("Gain", gain);
    session.set("Singal", 1.0f);
    std::vector<std::uint32_t> trajectory;
    for (int i = 0; i < 10; ++i) {
        // Advances one tick at a time to catch the output after each, so the result can be
        // compared tick by tick with instances that run interleaved.
        session.advance(1);
        trajectory.push_back(bits(session.get("FilteredSignal")));
    }
    return trajectory;
}

TEST(SessionLibrary, TwoInstancesOfOneFileStepIndependently)
{
    const std::string path = builtLibraryPath();
    // The references are taken from instances that run alone and are closed again before the pair
    // is opened.
    const std::vector<std::uint32_t> alone2 = filteredAlone(path, 2.0f);
    const std::vector<std::uint32_t> alone3 = filteredAlone(path, 3.0f);

    Session a(LoadedModel::open(path));
    Session b = Session::open(path);
    EXPECT_EQ(a.loaded().name(), path);
    ASSERT_NE(a.loaded().library(), nullptr);
    // Different table addresses show that the file was loaded twice. One shared load would give
    // both sessions the same variables, and the gain set last would win in both.
    EXPECT_NE(a.loaded().top(), b.loaded().top());
    // Looked up in `a` but used for `b` as well, since both come from the same file and number
    // their ports alike.
    const std::size_t filtered = a.portIndex("FilteredSignal");
    EXPECT_NE(a.port(filtered).address, b.port(filtered).address);

    a.set("Gain", 2.0f);
    b.set("Gain", 3.0f);
    a.set("Singal", 1.0f);
    b.set("Singal", 1.0f);
    std::vector<std::uint32_t> ofA, ofB;
    for (int i = 0; i < 10; ++i) {
        // The steps alternate, so data shared between the two would mix into both trajectories and
        // make them differ from the runs alone.
        a.advance(1);
        b.advance(1);
        ofA.push_back(bits(a.get(filtered)));
        ofB.push_back(bits(b.get(filtered)));
    }
    EXPECT_EQ(ofA, alone2);
    EXPECT_EQ(ofB, alone3);
    // Guards the comparisons above: if the gain had no effect on the output, they would hold even
    // for instances that shared their state.
    EXPECT_NE(ofA.back(), ofB.back());
    EXPECT_EQ(a.get("Gain"), 2.0f);
    EXPECT_EQ(b.get("Gain"), 3.0f);
}

// This process' private copies in the temporary folder.
std::set<std::string> privateCopies()
{
    // The process id in the prefix keeps copies made by other processes, such as tests run in
    // parallel, out of the result.
    const std::string prefix = "modelhost-lib-" + std::to_string(processId()) + "-";
    std::set<std::string> names;
    std::error_code error;
    // With the error argument, a folder that cannot be opened gives an empty loop instead of an
    // exception, and so an empty set.
    for (const auto& entry : std::filesystem::directory_iterator(temporaryFolder(), error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) {
            names.insert(name);
        }
    }
    return names;
}

TEST(SessionLibrary, LeavesNoPrivateCopyBehind)
{
    const std::string path = builtLibraryPath();
    // Later states are compared with this set and not with an empty one, so copies that existed
    // before the test do not make it fail.
    const std::set<std::string> before = privateCopies();
    // Declared outside the block so that the path outlives the session and can be checked once the
    // library is unloaded.
    std::string copy;
    {
        Session session(LoadedModel::open(path));
        const LoadedLibrary* library = session.loaded().library();
        ASSERT_NE(library, nullptr);
        EXPECT_EQ(library->path(), path);
        copy = library->copyPath();
#if defined(_WIN32)
        // Windows keeps the loaded file open: the copy exists while loaded.
        ASSERT_FALSE(copy.empty());
        EXPECT_NE(copy, path);
        EXPECT_TRUE(std::filesystem::exists(copy));
        EXPECT_EQ(privateCopies().size(), before.size() + 1);
#else
        // Linux removes it right after loading.
        EXPECT_TRUE(copy.empty()) << copy;
        EXPECT_EQ(privateCopies(), before);
#endif
        // Steps the model after the checks, which also shows that the library goes on working
        // where its copy has already been removed.
        session.set("Singal", 1.0f);
        session.advance(3);
    }
    // The name is empty where the copy was removed at loading, so there is no single file to look
    // for. The comparison of the folder's contents below applies on both platforms.
    if (!copy.empty()) {
        EXPECT_FALSE(std::filesystem::exists(copy));
    }
    EXPECT_EQ(privateCopies(), before);
}

} // namespace
} // namespace modelhost
