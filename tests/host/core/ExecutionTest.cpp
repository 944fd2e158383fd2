// The one policy for how an advance ends (advanceInstance) and how an Execution's run reports
// it, over an instance that plays back what a local or a worker instance can give.
#include "Errors.h"
#include "Execution.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace modelhost {
namespace {

// A model instance whose advance() does what the test says: return a result or throw.
class ScriptedInstance final : public ModelInstance {
public:
    // Has to be set before advance() is called, since calling an empty std::function throws
    // std::bad_function_call.
    std::function<AdvanceResult(std::int64_t ticks)> script;

    const InstanceLayout& layout() const override { return layout_; }
    void set(std::size_t, float) override {}
    void drive(std::size_t, const std::string&, const std::string&) override {}
    void driveValues(std::size_t, std::vector<float>) override {}
    std::vector<std::string> bindInputs(const InputBinding&) override { return {}; }
    void holdInputs() override {}
    void scheduleReinits(std::vector<std::int64_t>) override {}
    void reinitialize() override {}
    void pace(const PacingOptions&) override {}
    std::optional<RealtimeReport> endPacing() override { return std::nullopt; }
    // Passes on only the tick count. The observer and the cadence are dropped, so no row is ever
    // observed in these tests and what is checked is purely how the advance ends.
    AdvanceResult advance(std::int64_t ticks, RowObserver*, const RowCadence&) override { return script(ticks); }
    void requestStop() override {}
    float get(std::size_t) const override { return 0.0f; }
    std::int64_t tick() const override { return tick_; }
    std::int64_t reinitCount() const override { return 0; }

    // Public so that a script can move it before it returns or throws. Nothing else here changes
    // it, so a script that reports n ticks must also add n here to keep tick() in step with its
    // result.
    std::int64_t tick_ = 0;

private:
    InstanceLayout layout_;
};

// The defaults describe an advance that ran to its end: not stopped, no overrun, an empty note.
AdvanceResult result(std::int64_t ticks, bool stopped = false, bool overrun = false, std::string note = "")
{
    AdvanceResult result;
    result.ticks = ticks;
    result.stopped = stopped;
    result.overrun = overrun;
    result.endedNote = std::move(note);
    return result;
}

// Plays each row of the table twice, once through advanceInstance and once through Execution::run
// on a fresh instance, and expects both to tell the same story.
TEST(AdvanceInstance, OnePolicyForFailuresNotesAndStops)
{
    struct Case {
        const char* what;
        // Takes the instance as an argument because the same row is played on two of them.
        std::function<AdvanceResult(ScriptedInstance&, std::int64_t)> script;
        std::int64_t ticks;
        bool interrupted, overrun;
        const char* failure; // null: none
        const char* note;    // null: none
    };
    const Case cases[] = {
        {"all ticks",
         [](ScriptedInstance& i, std::int64_t n) {
             i.tick_ += n;
             return result(n);
         },
         10, false, false, nullptr, nullptr},
        {"a stop request",
         [](ScriptedInstance& i, std::int64_t) {
             i.tick_ += 4;
             return result(4, true);
         },
         4, true, false, nullptr, nullptr},
        {"the pacing's stop policy",
         [](ScriptedInstance& i, std::int64_t) {
             i.tick_ += 6;
             // Both flags are set, yet the row expects interrupted false and overrun true: a stop
             // that comes with an overrun does not count as an interruption.
             return result(6, true, true);
         },
         6, false, true, nullptr, nullptr},
        {"a worker ended after a stop",
         [](ScriptedInstance& i, std::int64_t) {
             i.tick_ += 2;
             return result(2, true, false, "its worker process was ended");
         },
         2, true, false, nullptr, "its worker process was ended"},
        {"a fault of a worker's library",
         [](ScriptedInstance& i, std::int64_t) -> AdvanceResult {
             i.tick_ += 3;
             throw LibraryFault("the library ended its worker process at tick 3", "Model", 3);
         },
         3, false, false, "the library ended its worker process at tick 3", nullptr},
        {"a re-init that failed",
         [](ScriptedInstance& i, std::int64_t) -> AdvanceResult {
             // The tick moves before the throw. No result is returned and the exception is given
             // only a message, so the 5 ticks expected below have to be learned from tick(), which
             // went from 0 to 5.
             i.tick_ += 5;
             throw LibraryFailure("another top table at tick 5");
         },
         5, false, false, "another top table at tick 5", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedInstance instance;
        // Captures by reference, which holds because the instance and the row both outlive the
        // calls made in this pass of the loop.
        instance.script = [&](std::int64_t n) { return c.script(instance, n); };
        // Asks for 10 ticks in every row; the scripts that end early ignore the number and play
        // their own count.
        const AdvanceOutcome outcome = advanceInstance(instance, 10, nullptr, {});
        EXPECT_EQ(outcome.ticks, c.ticks);
        EXPECT_EQ(outcome.interrupted, c.interrupted);
        EXPECT_EQ(outcome.overrun, c.overrun);
        // An absent optional and a null pointer both become "(none)", so one comparison covers
        // both cases and no string is built from null.
        EXPECT_EQ(outcome.failure.value_or("(none)"), c.failure ? c.failure : "(none)");
        EXPECT_EQ(outcome.endedNote.value_or("(none)"), c.note ? c.note : "(none)");

        // A run reports the same: the failure as its failure, the note among its notes.
        ScriptedInstance again;
        // A new instance starts at tick 0 again; the first one has already been moved by its
        // script.
        again.script = [&](std::int64_t n) { return c.script(again, n); };
        Execution execution(again);
        const ExecutionResult run = execution.run(10);
        EXPECT_EQ(run.counts.ticksRun, c.ticks);
        EXPECT_EQ(run.counts.interrupted, c.interrupted);
        EXPECT_EQ(run.failure, outcome.failure);
        // A row without a note expects an empty list, not a list holding an empty string.
        EXPECT_EQ(run.notes, c.note ? std::vector<std::string>{c.note} : std::vector<std::string>{});
    }
}

// Only the two library errors in the table above become a failure in the outcome; InputError and
// RunError reach the caller as exceptions.
TEST(AdvanceInstance, OtherErrorsPropagate)
{
    ScriptedInstance instance;
    instance.script = [](std::int64_t) -> AdvanceResult { throw InputError("no such port"); };
    EXPECT_THROW(advanceInstance(instance, 1, nullptr, {}), InputError);
    instance.script = [](std::int64_t) -> AdvanceResult { throw RunError("the worker's channel broke"); };
    EXPECT_THROW(advanceInstance(instance, 1, nullptr, {}), RunError);
    // The instance still has the script that throws RunError, so this checks that run() lets it
    // through as well.
    Execution execution(instance);
    EXPECT_THROW(execution.run(1), RunError);
}

} // namespace
} // namespace modelhost
