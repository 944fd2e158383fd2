/*
 * Drives an FMI 3.0 FMU through its C functions as an importer would and holds its outputs and
 * locals, bit for bit, against recorded traces of the same stimuli. runChecks builds the stimuli
 * and runs the checks in turn. Each check makes its own Instance, which owns the FMU handle and
 * the log the FMU writes to, so a failed check does not stop the next one. Drive supplies inputs
 * and steps for plain co-simulation, and Comparison matches what is read with the trace row of the
 * last tick run. Problems end up in one shared Failures, whose count is the result. factsText and
 * readFacts carry the description of the FMU through text and back.
 */
#include "Scenarios3.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace fmutest3 {

namespace {

using fmutest::eventPoints;
using fmutest::Failures;
using fmutest::fixedPoints;
using fmutest::g17;
using fmutest::kStopTime;
using fmutest::sameValue;
using fmutest::sampleAt;
using fmutest::stepInTurn;
using fmutest::ticksBefore;

// Zero-padded to eight digits, so 1 prints as 0x00000001 and patterns line up in failure messages;
// prefix, digits and terminator take 11 of the 16 characters.
std::string hex(std::uint32_t bits)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(bits));
    return text;
}

// Copies the bytes instead of converting the number: 1.0f gives 0x3f800000, not 1. memcpy is the
// defined way to do this, where reading through a cast pointer would break the aliasing rules.
std::uint32_t bitsOf(float value)
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// The inverse of bitsOf. It can build values no ordinary literal gives, such as a NaN with a
// chosen payload.
float fromBits(std::uint32_t bits)
{
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// n clocks set active (fmi3Clock is a bool: no std::vector of them).
struct ClockValues {
    // At least one element is allocated, so values.get() points at real storage even when n is 0;
    // the loop then leaves that spare element unset, and callers pass the count 0 along with it.
    explicit ClockValues(std::size_t n) : values(new fmi3Clock[n > 0 ? n : 1])
    {
        for (std::size_t i = 0; i < n; ++i) {
            values[i] = fmi3ClockActive;
        }
    }
    std::unique_ptr<fmi3Clock[]> values;
};

// Multiplies rather than adds up, so the rounding error does not grow with k: with a base period
// of 0.01, tick 100 is at 1.0. Times summed step by step can differ from this in the last digits,
// which is why checkEventMode compares the two with a tolerance.
double tickTime(const Fmu& fmu, std::int64_t k)
{
    return static_cast<double>(k) * fmu.basePeriod;
}

// ---- instances -------------------------------------------------------------------------------

struct LogEntry {
    fmi3Status status;
    std::string category;
    std::string message;
};

// What the FMU's log callback writes into. Its address is handed over at instantiation, so it has
// to stay in place for as long as the FMU instance exists.
struct Environment {
    std::vector<LogEntry> entries;
};

// env is the Environment address given at instantiation. A null category or message is stored as
// empty text, because building a std::string from a null pointer is undefined.
void logMessage(fmi3InstanceEnvironment env, fmi3Status status, fmi3String category, fmi3String message)
{
    static_cast<Environment*>(env)->entries.push_back({status, category ? category : "", message ? message : ""});
}

// Scheduled Execution's preemption lock, as a platform's would be: counted, never nested.
int lockDepth = 0;
// These counters are at file scope because the lock callbacks take no argument that could lead to
// an instance. All scheduled instances therefore share them, and checkScheduled sets them to zero
// before it starts counting.
int locks = 0;
int nestedLocks = 0;
int unbalancedUnlocks = 0;
void lockPreemption()
{
    ++locks;
    // The depth is tested before it is raised: a lock taken at depth 0 is normal, one taken at
    // depth 1 or more is counted as nested.
    if (lockDepth++ > 0) {
        ++nestedLocks;
    }
}
void unlockPreemption()
{
    // An unlock without a lock would take the depth to -1. It is counted and the depth put back to
    // 0; left at -1, the next proper lock and unlock pair would end at -1 again and be counted as
    // a second fault.
    if (--lockDepth < 0) {
        ++unbalancedUnlocks;
        lockDepth = 0;
    }
}

// How an Instance is made. The first three are co-simulation: EventMode turns on event mode, and
// EarlyReturn turns on event mode and early return. Scheduled goes through a different
// instantiation function and passes the preemption callbacks.
enum class Kind { Plain, EventMode, EarlyReturn, Scheduled };

// Owns one FMU instance together with its log. Instantiation may be refused, so c() can be null
// and callers test it before anything else; the log can be read in that case too, which is how
// checkInstantiation finds the reason for a refusal.
class Instance {
public:
    Instance(const Api& api, const Fmu& fmu, const std::string& name, Kind kind = Kind::Plain,
             const char* token = nullptr, const char* resources = nullptr)
        : api_(api)
    {
        // A null token or resource path means the FMU's own; checkInstantiation passes others to
        // provoke a refusal.
        token = token ? token : fmu.token.c_str();
        resources = resources ? resources : fmu.resourcePath.c_str();
        if (kind == Kind::Scheduled) {
            // Logging is passed as off here and for co-simulation alike, yet the checks look for
            // error messages in the log: an error has to be reported whatever that flag says.
            instance_ =
                api.fmi3InstantiateScheduledExecution(name.c_str(), token, resources, fmi3False, fmi3False, &environment_,
                                                      logMessage, nullptr, lockPreemption, unlockPreemption);
        } else {
            // The two flags after the logging flag are event mode and early return. Kind::Plain
            // gives false, false; Kind::EventMode true, false; Kind::EarlyReturn true, true. No
            // intermediate variables are asked for and no intermediate-update callback is given.
            instance_ = api.fmi3InstantiateCoSimulation(name.c_str(), token, resources, fmi3False, fmi3False,
                                                        kind != Kind::Plain, kind == Kind::EarlyReturn, nullptr, 0,
                                                        &environment_, logMessage, nullptr);
        }
    }
    ~Instance()
    {
        // A refused instantiation leaves the handle null, and there is then nothing to free.
        if (instance_ != nullptr) {
            api_.fmi3FreeInstance(instance_);
        }
    }
    // A copy would free the same handle twice, and the FMU would still log into the first object's
    // environment_.
    Instance(const Instance&) = delete;

    fmi3Instance c() const { return instance_; }
    std::vector<LogEntry>& log() { return environment_.entries; }

    // Starts at time 0 with no tolerance and a defined stop time, which the bad call that steps
    // past the stop time relies on. The second call is made only if the first succeeds. Afterwards
    // a plain instance is in Step Mode, one with event mode in Event Mode and a scheduled one in
    // Clock Activation Mode, so the callers go on differently from here.
    bool initialize(double stopTime = kStopTime)
    {
        return api_.fmi3EnterInitializationMode(instance_, fmi3False, 0.0, 0.0, fmi3True, stopTime) == fmi3OK &&
               api_.fmi3ExitInitializationMode(instance_) == fmi3OK;
    }

    // Returns bit patterns instead of floats so that results can be compared with ==: as floats, a
    // NaN would differ from itself and -0 would equal +0. Without a status argument a failed call
    // is not reported; the caller then sees it only through the values.
    std::vector<std::uint32_t> read(const std::vector<fmi3ValueReference>& vrs, fmi3Status* status = nullptr)
    {
        // A recognisable fill: an element the FMU does not write comes back as 0xdeadbeef instead
        // of as a plausible zero.
        std::vector<float> values(vrs.size(), fromBits(0xdeadbeef));
        fmi3Status s = api_.fmi3GetFloat32(instance_, vrs.data(), vrs.size(), values.data(), values.size());
        if (status != nullptr) {
            *status = s;
        }
        std::vector<std::uint32_t> bits;
        for (float v : values) {
            bits.push_back(bitsOf(v));
        }
        return bits;
    }

    // The stimulus holds doubles while the FMU's inputs are binary32, so each value is narrowed
    // first. Both counts are passed as they are, so values needs one entry for each reference, in
    // the same order. The status is left for the caller to judge.
    fmi3Status set(const std::vector<fmi3ValueReference>& vrs, const std::vector<double>& values)
    {
        std::vector<float> floats;
        for (double v : values) {
            floats.push_back(static_cast<float>(v));
        }
        return api_.fmi3SetFloat32(instance_, vrs.data(), vrs.size(), floats.data(), floats.size());
    }

    // Reads the FMU's own clock as a Float64 variable. The start value -1 is no time a run from 0
    // can have, so it shows up if the call writes nothing.
    double time()
    {
        double t = -1.0;
        api_.fmi3GetFloat64(instance_, &fmu_time_, 1, &t, 1);
        return t;
    }
    // Has to be called before time(), which otherwise reads value reference 0. checkEventMode and
    // checkBadCalls do so right after initialisation.
    void setTimeReference(fmi3ValueReference vr) { fmu_time_ = vr; }

private:
    const Api& api_;
    Environment environment_;
    fmi3Instance instance_ = nullptr;
    fmi3ValueReference fmu_time_ = 0;
};

// True if some entry has error status, the category logStatusError and the text anywhere in its
// message. It searches the whole log, so a caller that wants the message of one particular call
// clears the log before making it.
bool logged(Instance& instance, const std::string& text)
{
    for (const LogEntry& entry : instance.log()) {
        if (entry.status == fmi3Error && entry.category == "logStatusError" &&
            entry.message.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Counts each entry left in the log as a failure, whatever its status. Checks that provoke errors
// on purpose clear the log before they come here.
void expectQuiet(Instance& instance, const std::string& check, Failures& failures)
{
    for (const LogEntry& entry : instance.log()) {
        failures.fail(check, "logged status " + std::to_string(entry.status) + ": " + entry.message);
    }
}

// Inputs first, then outputs and locals, each in name order. The order is the same at each call
// for one Fmu, so two reads made with this list can be compared as whole vectors.
std::vector<fmi3ValueReference> allReferences(const Fmu& fmu)
{
    std::vector<fmi3ValueReference> vrs;
    for (const auto& [name, vr] : fmu.inputs) {
        vrs.push_back(vr);
    }
    for (const auto& [name, vr] : fmu.others) {
        vrs.push_back(vr);
    }
    return vrs;
}

// Follows the order of the stimulus names, since a row's values come in that order; set() pairs
// the two by position. A name that is not an input of the FMU makes at() throw.
std::vector<fmi3ValueReference> inputReferences(const Fmu& fmu, const Stimulus& stimulus)
{
    std::vector<fmi3ValueReference> vrs;
    for (const std::string& name : stimulus.names) {
        vrs.push_back(fmu.inputs.at(name));
    }
    return vrs;
}

// Compares what the instance reads with row `row` of the reference: every output and local.
class Comparison {
public:
    // Pairs trace columns with variables by name and skips names that are not among the outputs
    // and locals. With trace names A, X, Y of which X and Y are known, columns_ holds the
    // references of X and Y and traceColumns_ holds 1 and 2. The trace is kept by reference and
    // has to outlive this object.
    Comparison(const Fmu& fmu, const Trace& reference) : reference_(reference)
    {
        for (std::size_t i = 0; i < reference.names.size(); ++i) {
            auto other = fmu.others.find(reference.names[i]);
            if (other != fmu.others.end()) {
                columns_.push_back(other->second);
                traceColumns_.push_back(i);
            }
        }
    }
    // Empty when the values match.
    std::string compare(Instance& instance, std::int64_t row, const std::string& where)
    {
        // The row is signed, so a negative one is ruled out before the cast to an unsigned index.
        // A run longer than the trace gives an error text here instead of a read past its end.
        if (row < 0 || static_cast<std::size_t>(row) >= reference_.rows.size()) {
            return where + ": the reference has no row " + std::to_string(row);
        }
        fmi3Status status;
        // All compared variables are read in one call, so got[i] belongs to columns_[i] and to
        // column traceColumns_[i] of the trace.
        const std::vector<std::uint32_t> got = instance.read(columns_, &status);
        if (status != fmi3OK) {
            return where + ": fmi3GetFloat32 failed";
        }
        const std::vector<std::uint32_t>& expected = reference_.rows[static_cast<std::size_t>(row)];
        for (std::size_t i = 0; i < columns_.size(); ++i) {
            // sameValue takes two NaNs as equal whatever their bits, and otherwise wants the same
            // bits. The first variable that differs ends the comparison, so a message names one
            // variable even if several are off.
            if (!sameValue(got[i], expected[traceColumns_[i]])) {
                return where + " (tick " + std::to_string(row) + "): " + reference_.names[traceColumns_[i]] + " is " +
                       hex(got[i]) + ", modelhost run has " + hex(expected[traceColumns_[i]]);
            }
        }
        // Reached only when the whole row matched, so compared() is the number of matching rows,
        // not of attempts.
        ++compared_;
        return {};
    }
    std::int64_t compared() const { return compared_; }

private:
    const Trace& reference_;
    std::vector<fmi3ValueReference> columns_;
    std::vector<std::size_t> traceColumns_;
    std::int64_t compared_ = 0;
};

// Plain co-simulation: steps through the communication points, setting the inputs at each.
class Drive {
public:
    // Keeps references to the instance, stimulus, trace and failures, which all have to outlive
    // the drive; the points and the check name are its own. The instance has to be initialised
    // already and at the first point's time.
    Drive(const Api& api, const Fmu& fmu, Instance& instance, const Stimulus& stimulus, const Trace& reference,
          std::vector<double> points, std::string check, Failures& failures)
        : api_(api), fmu_(fmu), instance_(instance), stimulus_(stimulus), comparison_(fmu, reference),
          points_(std::move(points)), check_(std::move(check)), failures_(failures),
          inputs_(inputReferences(fmu, stimulus))
    {
    }

    // The last point is only the end of a step, never the start of one: three points make two
    // steps, and the drive is done once next_ is 2. It also holds after stop(), which puts next_
    // past the end.
    bool done() const { return next_ + 1 >= points_.size(); }
    double time() const { return points_[next_]; }

    // One communication step: set the inputs for time t, step to the next point, then compare with
    // the last tick that has run. Returns false once a failure has been recorded, and the drive is
    // then done.
    bool step()
    {
        const double t = points_[next_];
        const double h = points_[next_ + 1] - t;
        if (instance_.set(inputs_, sampleAt(stimulus_, t)) != fmi3OK) {
            return stop("fmi3SetFloat32 at " + g17(t) + " failed");
        }
        // The results start out as the opposite of what is expected, so a step that returns OK
        // without filling them in is caught by the test below.
        fmi3Boolean event = fmi3True, terminate = fmi3True, early = fmi3True;
        double last = -1.0;
        if (api_.fmi3DoStep(instance_.c(), t, h, fmi3True, &event, &terminate, &early, &last) != fmi3OK) {
            return stop("fmi3DoStep(" + g17(t) + ", " + g17(h) + ") failed");
        }
        // Compares with t + h and not with the next point, because h is itself a rounded
        // difference and t + h can miss that point by the last bit. Without event mode a step has
        // no reason to report an event, to end early or to terminate.
        if (event || terminate || early || last != t + h) {
            return stop("fmi3DoStep(" + g17(t) + ", " + g17(h) +
                        ") returned an event, a termination, an early "
                        "return or lastSuccessfulTime " +
                        g17(last));
        }
        ++next_;
        // Ticks strictly before the new time have run. With a base period of 0.01, a step that
        // ends at 0.03 has run ticks 0, 1 and 2, so ran is 3 and row 2 is compared; one that ends
        // at 0.001 has run tick 0 only and compares row 0. Steps shorter than the base period
        // therefore compare the same row several times, which shows that values hold between
        // ticks.
        const std::int64_t ran = ticksBefore(fmu_.basePeriod, points_[next_]);
        // Before the first tick there is no row to compare, and ran - 1 would be -1.
        if (ran == 0) {
            return true;
        }
        const std::string error = comparison_.compare(instance_, ran - 1, "at " + g17(points_[next_]));
        // stop() returns false, so an error is recorded and the step fails in one expression.
        return error.empty() || stop(error);
    }

    // Drives to the last point. After a failed step it returns at once without finish(), so one
    // problem is not recorded twice.
    bool run()
    {
        while (!done()) {
            if (!step()) {
                return false;
            }
        }
        return finish();
    }
    // Guards against a run that passes because no row was ever compared. It is separate from run()
    // because checkInterleaved steps its drives through stepInTurn and ends them itself.
    bool finish() { return comparison_.compared() > 0 || stop("nothing was compared"); }

private:
    // Records the failure and moves next_ past the points, which makes done() true, so loops over
    // this drive come to an end. It returns false so that callers can return its result directly.
    bool stop(const std::string& what)
    {
        failures_.fail(check_, what);
        next_ = points_.size();
        return false;
    }

    const Api& api_;
    const Fmu& fmu_;
    Instance& instance_;
    const Stimulus& stimulus_;
    Comparison comparison_;
    std::vector<double> points_;
    std::string check_;
    Failures& failures_;
    std::vector<fmi3ValueReference> inputs_;
    std::size_t next_ = 0;
};

// ---- the checks --------------------------------------------------------------------------------

void checkPlain(const Api& api, const Fmu& fmu, const std::map<std::string, Stimulus>& stimuli,
                const std::map<std::string, Trace>& references, Failures& failures)
{
    // One way of stepping, and the name under which both its stimulus and its trace are looked up.
    struct Case {
        const char* check;
        std::vector<double> points;
        const char* reference;
    };
    const Stimulus& main = stimuli.at("main");
    // Steps of 30 ms need a trace of their own: inputs are set only at communication points, so
    // with a base period of 0.01 the ticks at 0.01 and 0.02 still see the inputs set at 0, where
    // "main" may already have changed them. The other cases set inputs often enough to be held
    // against "main".
    const Case cases[] = {
        {"co-simulation, steps of 1 ms", fixedPoints(0.001), "main"},
        {"co-simulation, steps of 10 ms", fixedPoints(0.01), "main"},
        {"co-simulation, steps of 30 ms", fixedPoints(0.03), "main-30ms"},
        {"co-simulation, steps at every tick and every input change between ticks", eventPoints(fmu.basePeriod, main),
         "main"},
    };
    for (const Case& c : cases) {
        // A fresh instance for each case, so that no case starts from what the one before left
        // behind.
        Instance instance(api, fmu, "plain");
        if (instance.c() == nullptr || !instance.initialize()) {
            failures.fail(c.check, "instantiation or initialisation failed");
            continue;
        }
        Drive(api, fmu, instance, stimuli.at(c.reference), references.at(c.reference), c.points, c.check, failures).run();
        if (api.fmi3Terminate(instance.c()) != fmi3OK) {
            failures.fail(c.check, "fmi3Terminate failed");
        }
        expectQuiet(instance, c.check, failures);
    }
}

// The clocks due at tick k, in the order modelhost run steps their rows.
std::vector<const Clock*> dueAt(const Fmu& fmu, std::int64_t k)
{
    // A clock with everyTicks n is due at ticks 0, n, 2n and so on, so at tick 0 all clocks are
    // due. With periods of 1 and 5 ticks, tick 5 gives both clocks and tick 6 only the first. The
    // pointers lead into fmu.clocks and hold as long as that vector is left alone.
    std::vector<const Clock*> due;
    for (const Clock& clock : fmu.clocks) {
        if (k % clock.everyTicks == 0) {
            due.push_back(&clock);
        }
    }
    std::sort(due.begin(), due.end(), [](const Clock* a, const Clock* b) { return a->firstRow < b->firstRow; });
    return due;
}

// Co-simulation with event mode: tick by tick, each in Event Mode (set the inputs and the
// clocks due, update, read), then a step to the next tick. With early return allowed, each
// step asks for 2.5 base periods and returns early at the next tick.
void checkEventMode(const Api& api, const Fmu& fmu, const std::map<std::string, Stimulus>& stimuli,
                    const std::map<std::string, Trace>& references, Failures& failures)
{
    // Both variants go through the same loop and differ only in the step size asked for and in
    // whether an early return is expected. Failures inside the tick loop use break, not return, so
    // the count and the log are still checked and the other variant still runs.
    for (Kind kind : {Kind::EventMode, Kind::EarlyReturn}) {
        const std::string check = kind == Kind::EventMode ? "event mode, steps to each clock tick"
                                                          : "event mode, early return at each clock tick";
        const Stimulus& stimulus = stimuli.at("main");
        Instance instance(api, fmu, "event", kind);
        if (instance.c() == nullptr || !instance.initialize()) {
            failures.fail(check, "instantiation or initialisation failed");
            continue;
        }
        // Needed because the loop below compares the FMU's own clock with the time its step
        // returned.
        instance.setTimeReference(fmu.time);
        for (const Clock& clock : fmu.clocks) {
            double interval = -1.0, shift = -1.0;
            // Starts as a value other than the expected one, like interval and shift, so a call
            // that writes nothing is noticed. The interval has to equal the described one exactly,
            // and each clock has to start without a shift.
            fmi3IntervalQualifier qualifier = fmi3IntervalChanged;
            if (api.fmi3GetIntervalDecimal(instance.c(), &clock.vr, 1, &interval, &qualifier) != fmi3OK ||
                interval != clock.interval || qualifier != fmi3IntervalUnchanged ||
                api.fmi3GetShiftDecimal(instance.c(), &clock.vr, 1, &shift) != fmi3OK || shift != 0.0) {
                failures.fail(check, clock.name + ": fmi3GetIntervalDecimal gives " + g17(interval) + " (qualifier " +
                                         std::to_string(qualifier) + "), intervalDecimal is " + g17(clock.interval) +
                                         "; shift " + g17(shift));
            }
        }
        Comparison comparison(fmu, references.at("main"));
        const std::vector<fmi3ValueReference> inputs = inputReferences(fmu, stimulus);
        // With a base period of 0.01 and a stop time of 3.0 this is 300: ticks 0 to 299, since the
        // tick at the stop time itself does not count as run.
        const std::int64_t ticks = ticksBefore(fmu.basePeriod, kStopTime);
        double t = 0.0; // as the importer sums its steps
        // Each pass starts in Event Mode. Initialisation leaves the instance there for tick 0, and
        // the end of each pass enters it again for the next tick.
        for (std::int64_t k = 0; k < ticks; ++k) {
            // Event Mode at tick k.
            std::vector<fmi3ValueReference> clocks;
            for (const Clock* clock : dueAt(fmu, k)) {
                clocks.push_back(clock->vr);
            }
            const ClockValues active(clocks.size());
            fmi3Boolean needUpdate = fmi3True, terminate = fmi3True, nominals = fmi3True, values = fmi3True,
                        nextDefined = fmi3False;
            double nextTime = -1.0;
            // The || runs these calls in order and stops at the first failure. Inputs and clocks
            // have to be in place before the update, whose results are then compared with row k.
            if (instance.set(inputs, sampleAt(stimulus, tickTime(fmu, k))) != fmi3OK ||
                api.fmi3SetClock(instance.c(), clocks.data(), clocks.size(), active.values.get()) != fmi3OK ||
                api.fmi3UpdateDiscreteStates(instance.c(), &needUpdate, &terminate, &nominals, &values, &nextDefined,
                                             &nextTime) != fmi3OK) {
                failures.fail(check, "the Event Mode at tick " + std::to_string(k) + " failed");
                break;
            }
            // One update has to settle the tick, and the FMU has to announce the following tick as
            // its next event. The small tolerance allows for different rounding in how the two
            // sides compute that time.
            if (needUpdate || terminate || !nextDefined || std::fabs(nextTime - tickTime(fmu, k + 1)) > 1e-9) {
                failures.fail(check, "fmi3UpdateDiscreteStates at tick " + std::to_string(k) +
                                         " asks for more, or gives the next event at " + g17(nextTime));
                break;
            }
            const std::string error = comparison.compare(instance, k, "in Event Mode at " + g17(t));
            if (!error.empty()) {
                failures.fail(check, error);
                break;
            }
            if (api.fmi3EnterStepMode(instance.c()) != fmi3OK) {
                failures.fail(check, "fmi3EnterStepMode at tick " + std::to_string(k));
                break;
            }
            // The step with early return reaches past the next tick on purpose but is cut off at
            // the stop time. With a base period of 0.01, at t = 2.98 it is the smaller of 0.025
            // and 0.02, and at t = 2.99 it is 0.01.
            const double h = kind == Kind::EventMode ? fmu.basePeriod : std::min(2.5 * fmu.basePeriod, kStopTime - t);
            fmi3Boolean event = fmi3False, early = fmi3False;
            double last = -1.0;
            if (api.fmi3DoStep(instance.c(), t, h, fmi3True, &event, &terminate, &early, &last) != fmi3OK) {
                failures.fail(check, "fmi3DoStep(" + g17(t) + ", " + g17(h) + ") failed");
                break;
            }
            // An early return is due only if the step asked for more than the next tick. At the
            // last tick the cut-off step ends right on it, so none is expected there; the margin
            // of a millionth of a base period keeps rounding from deciding this.
            const bool expectEarly = t + h > tickTime(fmu, k + 1) + 1e-6 * fmu.basePeriod;
            // Whatever the step size, the FMU has to stop at tick k + 1 and ask for event handling
            // there. The returned time may differ from the computed tick by rounding, but the
            // FMU's time variable has to equal the returned time exactly.
            if (!event || terminate || early != expectEarly ||
                std::fabs(last - tickTime(fmu, k + 1)) > 1e-6 * fmu.basePeriod ||
                std::fabs(instance.time() - last) > 0.0) {
                failures.fail(check, "fmi3DoStep(" + g17(t) + ", " + g17(h) + ") gave eventHandlingNeeded " +
                                         std::to_string(event) + ", earlyReturn " + std::to_string(early) +
                                         ", lastSuccessfulTime " + g17(last) + ", time " + g17(instance.time()));
                break;
            }
            // After an early return the FMU is at last, not at t + h, and the next step has to
            // start from there. Otherwise the importer's own sum is kept, so the FMU also meets
            // start times that carry rounding error.
            t = expectEarly ? last : t + h;
            if (api.fmi3EnterEventMode(instance.c()) != fmi3OK) {
                failures.fail(check, "fmi3EnterEventMode at " + g17(t));
                break;
            }
        }
        // A break in the loop above shows up here as well, with the number of ticks that had
        // matched by then.
        if (comparison.compared() != ticks) {
            failures.fail(check,
                          std::to_string(comparison.compared()) + " of " + std::to_string(ticks) + " ticks compared");
        }
        expectQuiet(instance, check, failures);
    }
}

// Scheduled Execution: at each tick the inputs are set, then each clock due is activated in
// the order the tables step their rows, and every output and local is compared.
void checkScheduled(const Api& api, const Fmu& fmu, const std::map<std::string, Stimulus>& stimuli,
                    const std::map<std::string, Trace>& references, Failures& failures)
{
    const std::string check = "Scheduled Execution, each partition at its clock's ticks";
    const Stimulus& stimulus = stimuli.at("main");
    Instance instance(api, fmu, "scheduled", Kind::Scheduled);
    if (instance.c() == nullptr || !instance.initialize()) {
        failures.fail(check, "instantiation or initialisation failed");
        return;
    }
    Comparison comparison(fmu, references.at("main"));
    const std::vector<fmi3ValueReference> inputs = inputReferences(fmu, stimulus);
    const std::int64_t ticks = ticksBefore(fmu.basePeriod, kStopTime);
    // Cleared after initialisation, so only locks taken from here on count, and not those of
    // scheduled instances in earlier checks.
    locks = nestedLocks = unbalancedUnlocks = lockDepth = 0;
    std::printf("Scheduled Execution, the first 30 ticks (activation log):\n");
    for (std::int64_t k = 0; k < ticks; ++k) {
        const double t = tickTime(fmu, k);
        // Inputs are set once for the tick, before any partition runs, so the partitions due at it
        // work from the same inputs.
        if (instance.set(inputs, sampleAt(stimulus, t)) != fmi3OK) {
            failures.fail(check, "fmi3SetFloat32 at tick " + std::to_string(k));
            return;
        }
        std::string line;
        for (const Clock* clock : dueAt(fmu, k)) {
            // Each activation has to take the preemption lock at least once; comparing with the
            // count from just before ties a missing lock to this activation.
            const int before = locks;
            if (api.fmi3ActivateModelPartition(instance.c(), clock->vr, t) != fmi3OK) {
                failures.fail(check, "fmi3ActivateModelPartition(" + clock->name + ", " + g17(t) + ") failed");
                return;
            }
            if (locks == before) {
                failures.fail(check, "fmi3ActivateModelPartition did not lock preemption");
            }
            line += "  activate \"" + clock->name + "\" (vr " + std::to_string(clock->vr) + ")";
        }
        // Only the first 30 ticks are printed, to keep the log readable. The comparison below
        // covers all ticks.
        if (k < 30) {
            std::string values;
            for (const auto& [name, vr] : fmu.others) {
                const std::vector<std::uint32_t> bits = instance.read({vr});
                char text[64];
                // Nine significant digits are enough to tell any two binary32 values apart. A name
                // too long for the buffer is cut off by snprintf rather than written past its end.
                std::snprintf(text, sizeof text, " %s=%.9g", name.c_str(), static_cast<double>(fromBits(bits[0])));
                values += text;
            }
            std::printf("  t=%-5g%s ->%s\n", t, line.c_str(), values.c_str());
        }
        // Compared only after all clocks due at this tick have been activated, as the row holds
        // the values at the end of the tick.
        const std::string error = comparison.compare(instance, k, "after the activations at " + g17(t));
        if (!error.empty()) {
            failures.fail(check, error);
            return;
        }
    }
    // Checked once for the whole run: no lock inside a lock, no unlock without one, and each lock
    // released by the end.
    if (nestedLocks != 0 || unbalancedUnlocks != 0 || lockDepth != 0) {
        failures.fail(check, "preemption locked " + std::to_string(nestedLocks) + " times nested, unlocked " +
                                 std::to_string(unbalancedUnlocks) + " times unbalanced, left at depth " +
                                 std::to_string(lockDepth));
    }
    // A clock activated again at the same tick, or ahead of its tick, is refused.
    const Clock& fastest = fmu.clocks.front();
    const double last = tickTime(fmu, ticks - 1);
    // Inputs, outputs and locals as they stand before the calls that must be refused; they have to
    // read the same after each of them.
    const std::vector<std::uint32_t> before = instance.read(allReferences(fmu));
    // With a base period of 0.01 and everyTicks 1 these are 2.99, whose tick has already run, and
    // 3.01, which would skip the tick at 3.00.
    for (double at : {last, last + 2.0 * fmu.basePeriod * static_cast<double>(fastest.everyTicks)}) {
        // Makes sure the message found below comes from this call and not from the attempt before.
        instance.log().clear();
        if (api.fmi3ActivateModelPartition(instance.c(), fastest.vr, at) != fmi3Error ||
            !logged(instance, "ticks next at") || instance.read(allReferences(fmu)) != before) {
            failures.fail(check, "fmi3ActivateModelPartition(" + fastest.name + ", " + g17(at) +
                                     ") off its next tick was not refused, or changed something");
        }
    }
    // Drops the error just provoked, which expectQuiet would count as a failure.
    instance.log().clear();
    if (api.fmi3Terminate(instance.c()) != fmi3OK) {
        failures.fail(check, "fmi3Terminate failed");
    }
    expectQuiet(instance, check, failures);
}

void checkInterleaved(const Api& api, const Fmu& fmu, const std::map<std::string, Stimulus>& stimuli,
                      const std::map<std::string, Trace>& references, Failures& failures)
{
    // The two instances get different stimuli and different step sizes and are compared with
    // different traces. If they shared state inside the library, the values of one would turn up
    // in the other and break a comparison.
    const std::string check = "two instances stepped in turn";
    Instance a(api, fmu, "a");
    Instance b(api, fmu, "b");
    if (a.c() == nullptr || b.c() == nullptr || !a.initialize() || !b.initialize()) {
        failures.fail(check, "instantiation or initialisation failed");
        return;
    }
    Drive da(api, fmu, a, stimuli.at("main"), references.at("main"), eventPoints(fmu.basePeriod, stimuli.at("main")),
             check + " (a)", failures);
    Drive db(api, fmu, b, stimuli.at("other"), references.at("other"), fixedPoints(0.01), check + " (b)", failures);
    // A failed step has already been recorded by its drive, so there is nothing to add here.
    if (!stepInTurn(da, db)) {
        return;
    }
    da.finish();
    db.finish();
    expectQuiet(a, check, failures);
    expectQuiet(b, check, failures);
}

void checkReset(const Api& api, const Fmu& fmu, const std::map<std::string, Stimulus>& stimuli,
                const std::map<std::string, Trace>& references, Failures& failures)
{
    const std::string check = "fmi3Reset";
    const std::vector<fmi3ValueReference> all = allReferences(fmu);
    Instance instance(api, fmu, "reset");
    if (instance.c() == nullptr || !instance.initialize()) {
        failures.fail(check, "instantiation or initialisation failed");
        return;
    }
    // Taken after initialisation and before any step; the values after the reset have to match
    // these bit for bit.
    const std::vector<std::uint32_t> initial = instance.read(all);
    std::vector<double> points = fixedPoints(0.01);
    // 101 points make 100 steps of 0.01, so the reset comes at about 1.0, in the middle of a run
    // and well before the stop time.
    points.resize(101);
    Drive(api, fmu, instance, stimuli.at("other"), references.at("other"), points, check + " (before)", failures).run();
    // A reset takes the instance back to the state before initialisation, so it has to be
    // initialised again before it can be read or stepped.
    if (api.fmi3Reset(instance.c()) != fmi3OK || !instance.initialize()) {
        failures.fail(check, "fmi3Reset or the initialisation after it failed");
        return;
    }
    if (instance.read(all) != initial) {
        failures.fail(check, "the values after the reset are not those after instantiation");
    }
    // Runs "main" after a start on "other": state left over from the first run would not fit this
    // trace.
    Drive(api, fmu, instance, stimuli.at("main"), references.at("main"), fixedPoints(0.01), check + " (after)", failures)
        .run();
    expectQuiet(instance, check, failures);
}

// The FMU state: get it, step on, set it and step again gives the same values as the first
// time; serialized and deserialized into another instance (stepped elsewhere first), the
// same again; bytes cut short are refused.
void checkStates(const Api& api, const Fmu& fmu, const std::map<std::string, Stimulus>& stimuli,
                 const std::map<std::string, Trace>& references, Failures& failures)
{
    const std::string check = "the FMU state";
    const std::vector<fmi3ValueReference> all = allReferences(fmu);
    const Stimulus& stimulus = stimuli.at("main");
    const std::vector<fmi3ValueReference> inputs = inputReferences(fmu, stimulus);
    Instance first(api, fmu, "state");
    Instance second(api, fmu, "state, deserialized");
    if (first.c() == nullptr || second.c() == nullptr || !first.initialize() || !second.initialize()) {
        failures.fail(check, "instantiation or initialisation failed");
        return;
    }
    Drive drive(api, fmu, first, stimulus, references.at("main"), fixedPoints(0.01), check + " (before)", failures);
    // Summing 0.01 can land just below 1.2, and the margin keeps that from causing one step more.
    // The state is thus taken at about 1.2, after 120 steps, with history behind it.
    while (!drive.done() && drive.time() < 1.2 - 1e-9) {
        drive.step();
    }
    const double t0 = drive.time();
    // Makes 40 steps of 0.03 from t0 and returns all values after each. From 1.2 that ends at
    // about 2.4, inside the stop time. The times are summed the same way on each call, so runs
    // from the same state can be compared exactly. A failed step cuts the list short, which also
    // makes it differ from a complete one.
    auto stepOn = [&](Instance& instance) {
        std::vector<std::vector<std::uint32_t>> seen;
        double t = t0;
        fmi3Boolean event, terminate, early;
        double last;
        for (int i = 0; i < 40; ++i, t += 0.03) {
            if (instance.set(inputs, sampleAt(stimulus, t)) != fmi3OK ||
                api.fmi3DoStep(instance.c(), t, 0.03, fmi3True, &event, &terminate, &early, &last) != fmi3OK) {
                failures.fail(check, "a step from " + std::to_string(t) + " failed");
                break;
            }
            seen.push_back(instance.read(all));
        }
        return seen;
    };
    fmi3FMUState state = nullptr;
    if (api.fmi3GetFMUState(first.c(), &state) != fmi3OK || state == nullptr) {
        failures.fail(check, "fmi3GetFMUState failed");
        return;
    }
    const auto once = stepOn(first);
    // Evaluated left to right: the state is put back first, and only then are the same 40 steps
    // made again. first is far past t0 by now, so this also checks that its clock goes back.
    if (api.fmi3SetFMUState(first.c(), state) != fmi3OK || stepOn(first) != once) {
        failures.fail(check, "the steps after fmi3SetFMUState differ from those after fmi3GetFMUState");
    }
    std::size_t size = 0;
    std::vector<fmi3Byte> bytes;
    if (api.fmi3SerializedFMUStateSize(first.c(), state, &size) != fmi3OK || size == 0) {
        failures.fail(check, "fmi3SerializedFMUStateSize failed");
        return;
    }
    bytes.resize(size);
    if (api.fmi3SerializeFMUState(first.c(), state, bytes.data(), size) != fmi3OK) {
        failures.fail(check, "fmi3SerializeFMUState failed");
    }
    // The state is freed before the bytes are used, so the other instance has only the serialized
    // form to work from.
    api.fmi3FreeFMUState(first.c(), &state);
    // Takes the second instance to the stop time on another stimulus, so the deserialized state
    // has to replace both its values and its clock to give the same steps as before.
    Drive(api, fmu, second, stimuli.at("other"), references.at("other"), fixedPoints(0.01), check + " (other)", failures)
        .run();
    fmi3FMUState read = nullptr;
    if (api.fmi3DeserializeFMUState(second.c(), bytes.data(), bytes.size(), &read) != fmi3OK ||
        api.fmi3SetFMUState(second.c(), read) != fmi3OK) {
        failures.fail(check, "fmi3DeserializeFMUState or fmi3SetFMUState into another instance failed");
    } else if (stepOn(second) != once) {
        failures.fail(check, "another instance set to the deserialized state steps differently");
    }
    fmi3FMUState bad = nullptr;
    // One byte short has to be refused, and the handle has to stay null so that the caller is not
    // given half a state.
    if (api.fmi3DeserializeFMUState(second.c(), bytes.data(), bytes.size() - 1, &bad) != fmi3Error || bad != nullptr) {
        failures.fail(check, "a truncated serialized state was taken");
    }
    api.fmi3FreeFMUState(second.c(), &read);
    // Only first has to have a quiet log; second has just been given the truncated bytes that it
    // must refuse.
    expectQuiet(first, check, failures);
}

// Values cross the interface bit for bit: NaN payloads, signed zeros, subnormals.
void checkExactValues(const Api& api, const Fmu& fmu, Failures& failures)
{
    const std::string check = "Float32 values bit for bit";
    Instance instance(api, fmu, "bits");
    if (instance.c() == nullptr || !instance.initialize()) {
        failures.fail(check, "instantiation or initialisation failed");
        return;
    }
    const std::uint32_t patterns[] = {0x7fa00001u, 0xffc12345u, 0x7f800001u, 0x80000000u,
                                      0x00000001u, 0x807fffffu, 0xff800000u, 0x3c23d70au};
    // The first input by name serves for all patterns, so the FMU has to have at least one input.
    const fmi3ValueReference input = fmu.inputs.begin()->second;
    for (std::uint32_t bits : patterns) {
        const float value = fromBits(bits);
        float back = 0.0f;
        // Set and read back with no step between, so only the crossing of the interface is tested.
        // The bits are compared, because a NaN never equals itself as a float and -0 equals +0.
        if (api.fmi3SetFloat32(instance.c(), &input, 1, &value, 1) != fmi3OK ||
            api.fmi3GetFloat32(instance.c(), &input, 1, &back, 1) != fmi3OK || bitsOf(back) != bits) {
            failures.fail(check,
                          "input " + fmu.inputs.begin()->first + " set to " + hex(bits) + " reads " + hex(bitsOf(back)));
        }
    }
    // The probe fixture's Fast/Echo is its input In as Fast saw it: the bits reach the model.
    auto echo = fmu.others.find("Fast/Echo");
    // Applies only to an FMU that has both variables; for others the check ends with the round
    // trip above.
    if (echo != fmu.others.end() && fmu.inputs.count("In") != 0) {
        double t = 0.0;
        for (std::uint32_t bits : patterns) {
            const float value = fromBits(bits);
            float got = 0.0f;
            fmi3Boolean event, terminate, early;
            double last;
            const fmi3ValueReference in = fmu.inputs.at("In");
            // The input is set first, then a step of one base period lets the tick at t see it,
            // and only then is the output read. Each pattern gets a tick of its own as t moves on
            // by one base period.
            if (api.fmi3SetFloat32(instance.c(), &in, 1, &value, 1) != fmi3OK ||
                api.fmi3DoStep(instance.c(), t, fmu.basePeriod, fmi3True, &event, &terminate, &early, &last) != fmi3OK ||
                api.fmi3GetFloat32(instance.c(), &echo->second, 1, &got, 1) != fmi3OK || bitsOf(got) != bits) {
                failures.fail(check, "In set to " + hex(bits) + ": Fast/Echo reads " + hex(bitsOf(got)));
            }
            t += fmu.basePeriod;
        }
    }
    expectQuiet(instance, check, failures);
}

// Calls that must fail, each with a logged error, in the middle of a run that must still give
// the reference afterwards: nothing changed.
void checkBadCalls(const Api& api, const Fmu& fmu, const std::map<std::string, Stimulus>& stimuli,
                   const std::map<std::string, Trace>& references, Failures& failures)
{
    const std::string check = "bad calls in the middle of a run";
    const double kNaN = std::numeric_limits<double>::quiet_NaN();
    // A clocked FMU is used with event mode so that the calls on clocks can be tried as well.
    // Early return stays off, which one of the cases below depends on.
    Instance instance(api, fmu, "bad", fmu.clocked ? Kind::EventMode : Kind::Plain);
    if (instance.c() == nullptr || !instance.initialize()) {
        failures.fail(check, "instantiation or initialisation failed");
        return;
    }
    instance.setTimeReference(fmu.time);
    const std::vector<fmi3ValueReference> all = allReferences(fmu);
    fmi3Instance c = instance.c();
    if (fmu.clocked) {
        // Tick 0 in Event Mode, then to Step Mode at 0.
        std::vector<fmi3ValueReference> clocks;
        // At tick 0 all clocks are due, so the whole list is set without asking dueAt.
        for (const Clock& clock : fmu.clocks) {
            clocks.push_back(clock.vr);
        }
        const ClockValues active(clocks.size());
        fmi3Boolean a, b, d, e, f;
        double g;
        if (api.fmi3SetClock(c, clocks.data(), clocks.size(), active.values.get()) != fmi3OK ||
            api.fmi3UpdateDiscreteStates(c, &a, &b, &d, &e, &f, &g) != fmi3OK || api.fmi3EnterStepMode(c) != fmi3OK) {
            failures.fail(check, "tick 0 in Event Mode failed");
            return;
        }
    }
    const fmi3ValueReference input = fmu.inputs.begin()->second;
    const fmi3ValueReference output = fmu.others.begin()->second;
    // Assumed not to be used by the FMU; the expected message below contains this number.
    const fmi3ValueReference unknown = 100000;
    // Some calls below take a clock's reference even if the FMU has no clocks; the reference of
    // the time then fills the place.
    const fmi3ValueReference clockVr = fmu.clocked ? fmu.clocks.front().vr : fmu.time;
    float f = 1.0f;
    double d = 1.0;
    std::int32_t i32 = 1;
    fmi3Boolean boolean = fmi3True, flag;
    fmi3String string = "x";
    fmi3Float64 real;
    std::size_t size = 0;
    // Stays null on purpose: it is the missing state in the cases below. The case that passes its
    // address to be filled has to fail, and it comes after those that need it null.
    fmi3FMUState state = nullptr;
    fmi3Byte bytes[8] = {};
    fmi3UInt64 counter = 0, resolution = 0;
    fmi3Clock tick = fmi3ClockActive;
    const fmi3String badCategory[] = {"logAll"};
    const double t = 0.0;
    fmi3Boolean event, terminate, early;
    double last;
    // One call that has to be refused, with a piece of the message expected in the log.
    struct Case {
        const char* what;
        std::function<fmi3Status()> call;
        std::string text;
    };
    // The lambdas only store the calls; the loop further down runs them. They capture by
    // reference, so the locals above have to stay alive and unchanged until then. For both kinds
    // of FMU the instance is in Step Mode at time 0 at this point, which the messages naming Step
    // Mode rely on.
    std::vector<Case> cases = {
        {"fmi3SetFloat32 on an output", [&] { return api.fmi3SetFloat32(c, &output, 1, &f, 1); }, "only inputs"},
        {"fmi3SetFloat32 on an unknown value reference", [&] { return api.fmi3SetFloat32(c, &unknown, 1, &f, 1); },
         "no variable has value reference 100000"},
        {"fmi3GetFloat32 with nValues != nvr", [&] { return api.fmi3GetFloat32(c, &output, 1, &f, 2); },
         "2 values for 1 value references"},
        {"fmi3GetFloat32 with a null array", [&] { return api.fmi3GetFloat32(c, &output, 1, nullptr, 1); },
         "null value-reference or value array"},
        {"fmi3GetFloat64 on a Float32", [&] { return api.fmi3GetFloat64(c, &output, 1, &d, 1); }, "is not a Float64"},
        {"fmi3SetFloat64 on the time", [&] { return api.fmi3SetFloat64(c, &fmu.time, 1, &d, 1); }, "independent variable"},
        {"fmi3GetInt32 on a Float32", [&] { return api.fmi3GetInt32(c, &output, 1, &i32, 1); }, "is not an Int32"},
        {"fmi3SetBoolean on a Float32", [&] { return api.fmi3SetBoolean(c, &input, 1, &boolean, 1); }, "is not a Boolean"},
        {"fmi3SetString on a Float32", [&] { return api.fmi3SetString(c, &input, 1, &string, 1); }, "is not a String"},
        {"fmi3DoStep with a NaN step",
         [&] { return api.fmi3DoStep(c, t, kNaN, fmi3True, &event, &terminate, &early, &last); }, "step size nan"},
        {"fmi3DoStep from another time",
         [&] { return api.fmi3DoStep(c, t + 0.25, 0.01, fmi3True, &event, &terminate, &early, &last); },
         "is not the FMU's time"},
        {"fmi3DoStep past the stop time",
         [&] { return api.fmi3DoStep(c, t, kStopTime + 0.5, fmi3True, &event, &terminate, &early, &last); },
         "after the stop time"},
        {"fmi3DoStep with a null result",
         [&] { return api.fmi3DoStep(c, t, 0.01, fmi3True, nullptr, &terminate, &early, &last); }, "null result pointer"},
        {"fmi3EnterInitializationMode while stepping",
         [&] { return api.fmi3EnterInitializationMode(c, fmi3False, 0, 0, fmi3False, 0); }, "not allowed in Step Mode"},
        {"fmi3ActivateModelPartition in co-simulation", [&] { return api.fmi3ActivateModelPartition(c, clockVr, t); },
         "not allowed in Step Mode"},
        {"fmi3UpdateDiscreteStates in Step Mode",
         [&] { return api.fmi3UpdateDiscreteStates(c, &flag, &flag, &flag, &flag, &flag, &real); },
         "not allowed in Step Mode"},
        {"fmi3SetDebugLogging with an unknown category",
         [&] { return api.fmi3SetDebugLogging(c, fmi3True, 1, badCategory); }, "unknown log category"},
        {"fmi3GetFMUState without a place for it", [&] { return api.fmi3GetFMUState(c, nullptr); }, "no place"},
        {"fmi3SetFMUState of no state", [&] { return api.fmi3SetFMUState(c, state); }, "no FMU state given"},
        {"fmi3SerializedFMUStateSize of no state", [&] { return api.fmi3SerializedFMUStateSize(c, state, &size); },
         "no FMU state given"},
        {"fmi3SerializeFMUState of no state", [&] { return api.fmi3SerializeFMUState(c, state, bytes, sizeof bytes); },
         "no FMU state given"},
        {"fmi3DeserializeFMUState of bytes that are no state",
         [&] { return api.fmi3DeserializeFMUState(c, bytes, sizeof bytes, &state); }, "no serialized FMU state"},
        {"fmi3GetDirectionalDerivative",
         [&] { return api.fmi3GetDirectionalDerivative(c, &output, 1, &input, 1, &d, 1, &real, 1); }, "not supported"},
        {"fmi3GetAdjointDerivative",
         [&] { return api.fmi3GetAdjointDerivative(c, &output, 1, &input, 1, &d, 1, &real, 1); }, "not supported"},
        {"fmi3GetOutputDerivatives", [&] { return api.fmi3GetOutputDerivatives(c, &output, 1, &i32, &real, 1); },
         "not supported"},
        {"fmi3GetNumberOfVariableDependencies", [&] { return api.fmi3GetNumberOfVariableDependencies(c, output, &size); },
         "not supported"},
        {"fmi3EnterConfigurationMode", [&] { return api.fmi3EnterConfigurationMode(c); }, "not supported"},
        {"fmi3EvaluateDiscreteStates", [&] { return api.fmi3EvaluateDiscreteStates(c); }, "not supported"},
        {"fmi3SetTime", [&] { return api.fmi3SetTime(c, 0.5); }, "not supported"},
        {"fmi3GetNumberOfContinuousStates", [&] { return api.fmi3GetNumberOfContinuousStates(c, &size); },
         "not supported"},
        {"fmi3GetIntervalFraction",
         [&] {
             fmi3IntervalQualifier q;
             return api.fmi3GetIntervalFraction(c, &clockVr, 1, &counter, &resolution, &q);
         },
         "not supported"},
        {"fmi3SetIntervalDecimal", [&] { return api.fmi3SetIntervalDecimal(c, &clockVr, 1, &d); }, "not supported"},
    };
    if (fmu.clocked) {
        // With a base period of 0.01 a step from 0 to 0.025 would run over the tick at 0.01. An
        // instance that may not return early can only refuse it.
        cases.push_back({"fmi3DoStep past the next clock tick without early return",
                         [&] { return api.fmi3DoStep(c, t, 0.025, fmi3True, &event, &terminate, &early, &last); },
                         "passes the clock tick"});
        cases.push_back({"fmi3SetClock in Step Mode", [&] { return api.fmi3SetClock(c, &clockVr, 1, &tick); },
                         "not allowed in Step Mode"});
    }
    const std::vector<std::uint32_t> before = instance.read(all);
    for (const Case& bad : cases) {
        instance.log().clear();
        const fmi3Status status = bad.call();
        // Four things have to hold after each call: it returned fmi3Error, it logged the expected
        // reason, no variable changed, and the clock still reads exactly 0. As nothing changes,
        // each case starts from the same state, whatever came before it.
        if (status != fmi3Error || !logged(instance, bad.text) || instance.read(all) != before || instance.time() != 0.0) {
            std::string messages;
            for (const LogEntry& entry : instance.log()) {
                messages += " [" + entry.message + "]";
            }
            failures.fail(check, std::string(bad.what) + ": returned " + std::to_string(status) +
                                     ", expected fmi3Error and a message saying \"" + bad.text + "\"" + messages);
        }
    }
    instance.log().clear();
    if (fmu.clocked) {
        // In Event Mode at 0 again (tick 0 has run): a clock that is not due is refused.
        if (api.fmi3EnterEventMode(c) != fmi3OK) {
            failures.fail(check, "fmi3EnterEventMode at 0");
            return;
        }
        const fmi3Clock active = fmi3ClockActive;
        fmi3Clock got = fmi3ClockInactive;
        struct ClockCase {
            const char* what;
            fmi3Status status;
            const char* text;
        };
        // The four calls are made in this order while the array is being built, so their messages
        // are all in the log before the loop looks at them. For that reason the log is cleared
        // after the loop and not inside it.
        const ClockCase clockCases[] = {
            {"fmi3SetClock on a clock whose tick has run", api.fmi3SetClock(c, &clockVr, 1, &active),
             "does not tick at 0"},
            {"fmi3SetClock on a Float32", api.fmi3SetClock(c, &output, 1, &active), "is not a clock"},
            {"fmi3GetClock on an input clock", api.fmi3GetClock(c, &clockVr, 1, &got), "input clock"},
            {"fmi3DoStep in Event Mode", api.fmi3DoStep(c, t, 0.01, fmi3True, &event, &terminate, &early, &last),
             "not allowed in Event Mode"},
        };
        for (const ClockCase& bad : clockCases) {
            if (bad.status != fmi3Error || !logged(instance, bad.text)) {
                failures.fail(check, std::string(bad.what) + ": not refused with a message saying \"" + bad.text + "\"");
            }
        }
        instance.log().clear();
        fmi3Boolean a, b, e, g, h;
        double next;
        // Tick 0 has run already, so no clock is due at 0: an update without clocks has to succeed
        // and leave each value alone.
        if (api.fmi3UpdateDiscreteStates(c, &a, &b, &e, &g, &h, &next) != fmi3OK || instance.read(all) != before ||
            api.fmi3EnterStepMode(c) != fmi3OK) {
            failures.fail(check, "an update at 0 with no clock set changed something or failed");
        }
        // Going on from here: a step to the next tick, then the event at it with one clock
        // missing is refused.
        if (api.fmi3DoStep(c, 0.0, fmu.basePeriod, fmi3True, &event, &terminate, &early, &last) != fmi3OK || !event ||
            api.fmi3EnterEventMode(c) != fmi3OK ||
            api.fmi3UpdateDiscreteStates(c, &a, &b, &e, &g, &h, &next) != fmi3Error ||
            !logged(instance, "was not set with fmi3SetClock") || instance.read(all) != before) {
            failures.fail(check, "the event at the first tick without its clock set was not refused");
        }
        instance.log().clear();
        // The check ends here for a clocked FMU: the instance stands in Event Mode with its update
        // refused, while the Drive below is meant for plain stepping.
        return;
    }
    // Plain: the run goes on and still gives the reference.
    Drive(api, fmu, instance, stimuli.at("main"), references.at("main"), fixedPoints(0.01), check + " (after)", failures)
        .run();
    expectQuiet(instance, check, failures);
}

// Calls in an order the states do not allow.
void checkOrder(const Api& api, const Fmu& fmu, Failures& failures)
{
    const std::string check = "calls out of order";
    for (Kind kind : {Kind::Plain, Kind::Scheduled}) {
        // Scheduled Execution is offered only by a clocked FMU; checkInstantiation makes sure the
        // others refuse it.
        if (kind == Kind::Scheduled && !fmu.clocked) {
            continue;
        }
        Instance instance(api, fmu, "order", kind);
        fmi3Instance c = instance.c();
        if (c == nullptr) {
            failures.fail(check, "instantiation failed");
            return;
        }
        const fmi3ValueReference output = fmu.others.begin()->second;
        const fmi3ValueReference input = fmu.inputs.begin()->second;
        float value = 0.0f;
        const float one = 1.0f;
        fmi3Boolean event, terminate, early;
        double last;
        // The call to be refused is an argument, so it has been made and its message logged before
        // this body runs. Clearing the log at the end leaves the next call with an empty one, and
        // lets expectQuiet at the end of the check see only what was not expected.
        auto expect = [&](const char* what, fmi3Status status, const char* text) {
            if (status != fmi3Error || !logged(instance, text)) {
                failures.fail(check, std::string(what) + " returned " + std::to_string(status) +
                                         ", expected fmi3Error and a message saying \"" + text + "\"");
            }
            instance.log().clear();
        };
        expect("fmi3DoStep before initialisation",
               api.fmi3DoStep(c, 0, 0.01, fmi3True, &event, &terminate, &early, &last), "not allowed in Instantiated");
        expect("fmi3GetFloat32 before initialisation", api.fmi3GetFloat32(c, &output, 1, &value, 1),
               "not allowed in Instantiated");
        expect("fmi3ExitInitializationMode before entering it", api.fmi3ExitInitializationMode(c),
               "not allowed in Instantiated");
        expect("fmi3Terminate before initialisation", api.fmi3Terminate(c), "not allowed in Instantiated");
        // The refused calls must not have harmed the instance: it still has to initialise
        // normally.
        if (!instance.initialize()) {
            failures.fail(check, "the initialisation after the refused calls failed");
            return;
        }
        if (kind == Kind::Scheduled) {
            expect("fmi3DoStep in Scheduled Execution",
                   api.fmi3DoStep(c, 0, 0.01, fmi3True, &event, &terminate, &early, &last),
                   "not allowed in Clock Activation Mode");
            expect("fmi3ActivateModelPartition on a Float32", api.fmi3ActivateModelPartition(c, output, 0.0),
                   "is no clock");
            // Time 0 is the first tick of each clock, so this activation has to be accepted right
            // after the refused ones.
            if (api.fmi3ActivateModelPartition(c, fmu.clocks.front().vr, 0.0) != fmi3OK) {
                failures.fail(check, "fmi3ActivateModelPartition at 0 after the refused calls");
            }
        } else {
            expect("fmi3EnterStepMode in Step Mode", api.fmi3EnterStepMode(c), "not allowed in Step Mode");
            expect("fmi3EnterEventMode without event mode", api.fmi3EnterEventMode(c), "eventModeUsed = false");
            if (api.fmi3DoStep(c, 0, 0.01, fmi3True, &event, &terminate, &early, &last) != fmi3OK) {
                failures.fail(check, "fmi3DoStep after the refused calls");
            }
        }
        if (api.fmi3Terminate(c) != fmi3OK) {
            failures.fail(check, "fmi3Terminate");
        }
        expect("fmi3DoStep after fmi3Terminate",
               api.fmi3DoStep(c, 0.01, 0.01, fmi3True, &event, &terminate, &early, &last), "not allowed in Terminated");
        expect("fmi3SetFloat32 after fmi3Terminate", api.fmi3SetFloat32(c, &input, 1, &one, 1),
               "not allowed in Terminated");
        // Values may still be read after termination, though they can no longer be set.
        if (api.fmi3GetFloat32(c, &output, 1, &value, 1) != fmi3OK) {
            failures.fail(check, "fmi3GetFloat32 after fmi3Terminate");
        }
        // A terminated instance is not lost: a reset takes it back to where it can be initialised
        // again.
        if (api.fmi3Reset(c) != fmi3OK || !instance.initialize()) {
            failures.fail(check, "fmi3Reset after fmi3Terminate, then a new initialisation");
        }
        expectQuiet(instance, check, failures);
    }
}

void checkInstantiation(const Api& api, const Fmu& fmu, Failures& failures)
{
    // One attempt to instantiate. A null token stands for the FMU's own, and expect is the text
    // the log has to contain if refused is true.
    struct Case {
        const char* check;
        Kind kind;
        const char* token;
        std::string resources;
        const char* expect;
        bool refused;
    };
    // Appended as it is, so resourcePath is taken to end in a separator.
    const std::string nowhere = fmu.resourcePath + "no-such-folder/";
    const std::vector<Case> cases = {
        {"a wrong instantiation token", Kind::Plain, "{00000000-0000-0000-0000-000000000000}", fmu.resourcePath,
         "does not match this FMU", true},
        {"no library in the resources", Kind::Plain, nullptr, nowhere, "no-such-folder", true},
        {"Scheduled Execution", Kind::Scheduled, nullptr, fmu.resourcePath, "no Scheduled Execution", !fmu.clocked},
        {"event mode", Kind::EventMode, nullptr, fmu.resourcePath, "no event mode", !fmu.clocked},
    };
    for (const Case& c : cases) {
        Instance instance(api, fmu, "refused", c.kind, c.token, c.resources.c_str());
        // Event mode and Scheduled Execution have to be refused by an FMU without clocks and
        // accepted by a clocked one, so the same two rows test opposite things depending on
        // fmu.clocked.
        if (!c.refused) {
            if (instance.c() == nullptr) {
                failures.fail(c.check, "refused");
            }
            continue;
        }
        // A refusal needs both a null handle and a logged reason. The failure text says which was
        // missing: an instance was made, no fitting error was logged, or both.
        if (instance.c() != nullptr || !logged(instance, c.expect)) {
            failures.fail(c.check,
                          std::string(instance.c() ? "an instance was made" : "refused") +
                              (logged(instance, c.expect) ? "" : std::string(", no error logged containing ") + c.expect));
        }
    }
    // Model exchange is no Kind of Instance, so this call gets its own log. It is refused for
    // clocked and plain FMUs alike, and the first message has to name model exchange.
    Environment environment;
    if (api.fmi3InstantiateModelExchange("me", fmu.token.c_str(), fmu.resourcePath.c_str(), fmi3False, fmi3False,
                                         &environment, logMessage) != nullptr ||
        environment.entries.empty() || environment.entries[0].message.find("model exchange") == std::string::npos) {
        failures.fail("fmi3InstantiateModelExchange", "not refused with a message");
    }
    if (std::string(api.fmi3GetVersion()) != "3.0") {
        failures.fail("fmi3GetVersion", "not \"3.0\"");
    }
}

} // namespace

// Copies only what the stimuli are built from, the base period and the variables by name; guid and
// resourceUri stay empty, so the result does not describe a loadable FMU.
fmutest::Fmu Fmu::asFmi2() const
{
    fmutest::Fmu fmu;
    fmu.basePeriod = basePeriod;
    for (const auto& [name, vr] : inputs) {
        fmu.inputs[name] = vr;
    }
    for (const auto& [name, vr] : others) {
        fmu.others[name] = vr;
    }
    return fmu;
}

// Looks up each function of the list by its own name. One that is not found leaves a null pointer
// in api and its name in the result. The checks call through api without testing the pointers, so
// they should run only when the result is empty.
std::vector<std::string> loadApi(Api& api, const std::function<void*(const char*)>& lookup)
{
    std::vector<std::string> missing;
// Each entry of the included list expands to one lookup: #name gives the text to search for, and
// name##TYPE the function type the result is cast to. The macro is undefined right after, so the
// same list can be expanded differently elsewhere.
#define FMUTEST_FUNCTION(name)                               \
    api.name = reinterpret_cast<name##TYPE*>(lookup(#name)); \
    if (api.name == nullptr) {                               \
        missing.push_back(#name);                            \
    }
#include "Functions3.inc"
#undef FMUTEST_FUNCTION
    return missing;
}

// The references need a trace under each stimulus name the checks ask for, "main", "other" and
// "main-30ms"; a missing one makes at() throw out of here instead of counting as a failure.
int runChecks(const Api& api, const Fmu& fmu, const std::map<std::string, Trace>& references)
{
    Failures failures;
    const std::map<std::string, Stimulus> all = fmutest::stimuli(fmu.asFmi2());
    checkInstantiation(api, fmu, failures);
    checkPlain(api, fmu, all, references, failures);
    checkExactValues(api, fmu, failures);
    checkInterleaved(api, fmu, all, references, failures);
    checkReset(api, fmu, all, references, failures);
    checkBadCalls(api, fmu, all, references, failures);
    checkStates(api, fmu, all, references, failures);
    checkOrder(api, fmu, failures);
    // These two need clocks: without them there would be nothing to set or activate, and
    // checkScheduled takes the first clock of the list.
    if (fmu.clocked) {
        checkEventMode(api, fmu, all, references, failures);
        checkScheduled(api, fmu, all, references, failures);
    }
    return failures.count;
}

// Writes five plain lines, then one tab-separated line for each variable and clock, in the layout
// readFacts expects; the two have to change together. Names come last on their line and must not
// contain a tab or a line break.
std::string factsText(const Fmu& fmu)
{
    std::ostringstream out;
    // Seventeen significant digits bring a binary64 value back exactly. checkEventMode relies on
    // this when it compares clock intervals without a tolerance.
    out.precision(17);
    out << fmu.token << "\n"
        << fmu.resourcePath << "\n"
        << fmu.basePeriod << "\n"
        << fmu.clocked << "\n"
        << fmu.time << "\n";
    for (const auto& [name, vr] : fmu.inputs) {
        out << "input\t" << vr << "\t" << name << "\n";
    }
    for (const auto& [name, vr] : fmu.others) {
        out << "other\t" << vr << "\t" << name << "\n";
    }
    for (const Clock& clock : fmu.clocks) {
        out << "clock\t" << clock.vr << "\t" << clock.everyTicks << "\t" << clock.firstRow << "\t" << clock.interval
            << "\t" << clock.name << "\n";
    }
    return out.str();
}

// Rebuilds what factsText wrote. Missing header lines or a line of unknown form throw
// std::runtime_error, and the number conversions throw their own exceptions on text that is no
// number.
Fmu readFacts(const std::string& text)
{
    std::istringstream in(text);
    Fmu fmu;
    std::string period, clocked, time;
    // The || reads the lines from left to right, so this order has to match the order in which
    // factsText writes them.
    if (!std::getline(in, fmu.token) || !std::getline(in, fmu.resourcePath) || !std::getline(in, period) ||
        !std::getline(in, clocked) || !std::getline(in, time)) {
        throw std::runtime_error("the facts file is incomplete");
    }
    fmu.basePeriod = std::stod(period);
    // factsText prints the bool as 1 or 0; text other than "1" counts as not clocked.
    fmu.clocked = clocked == "1";
    fmu.time = static_cast<fmi3ValueReference>(std::stoul(time));
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::stringstream stream(line);
        // Splits at tabs: "input", 3 and "In" on one line become three fields and end up as
        // inputs["In"] = 3. An empty field at the end of a line is dropped, so a clock without a
        // name has five fields and is reported as a bad line.
        for (std::string field; std::getline(stream, field, '\t');) {
            fields.push_back(field);
        }
        if (fields.size() == 3 && (fields[0] == "input" || fields[0] == "other")) {
            (fields[0] == "input" ? fmu.inputs : fmu.others)[fields[2]] =
                static_cast<fmi3ValueReference>(std::stoul(fields[1]));
        } else if (fields.size() == 6 && fields[0] == "clock") {
            Clock clock;
            clock.vr = static_cast<fmi3ValueReference>(std::stoul(fields[1]));
            clock.everyTicks = std::stoll(fields[2]);
            clock.firstRow = std::stoll(fields[3]);
            clock.interval = std::stod(fields[4]);
            clock.name = fields[5];
            fmu.clocks.push_back(clock);
        } else {
            // Also reached by an empty line, which has no fields at all.
            throw std::runtime_error("the facts file has a bad line: " + line);
        }
    }
    return fmu;
}

} // namespace fmutest3
