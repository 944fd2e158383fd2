/*
 * Drives an FMI 2.0 co-simulation binary through its C functions and compares what it computes
 * with reference traces as binary32 bit patterns. `stimuli` builds the input tables, stimulusCsv
 * writes them for modelhost and readTrace reads the recorded trace back. An Instance owns one
 * component and its log; a Drive takes it along a list of communication points and stops at the
 * first mismatch. runChecks builds the same tables again and hands them to the checks, which share
 * no state but the Failures they report to. loadApi has to fill the Api completely first, since
 * the checks call through its pointers without testing them.
 */
#include "Scenarios.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace fmutest {

// 17 significant digits are enough to read the same double back, so times in the CSV and in
// messages are exact.
std::string g17(double value)
{
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// Works on binary32 bit patterns: +0 and -0 differ, and any two NaNs count as the same. A NaN has
// all exponent bits set and a non-zero fraction, so 0x7fc00000 matches 0xffc00001, while infinity,
// 0x7f800000, matches itself alone.
bool sameValue(std::uint32_t a, std::uint32_t b)
{
    auto isNaN = [](std::uint32_t bits) { return (bits & 0x7f800000u) == 0x7f800000u && (bits & 0x7fffffu) != 0; };
    return a == b || (isNaN(a) && isNaN(b));
}

// ---- communication points --------------------------------------------------------------

// 0, h, 2h, ... by repeated addition, as an importer with a fixed step counts.
std::vector<double> fixedPoints(double h)
{
    std::vector<double> points;
    // The margin stops a sum that lands just short of the stop time from adding a point right
    // beside the exact one pushed below. With h = 0.03 and a stop time of 3 the loop gives 100
    // points, the last near 2.97.
    for (double t = 0.0; t < kStopTime - 1e-9; t += h) {
        points.push_back(t);
    }
    points.push_back(kStopTime);
    return points;
}

// Every base tick and every input change of `stimulus`.
std::vector<double> eventPoints(double basePeriod, const Stimulus& stimulus)
{
    std::vector<double> points;
    // Multiplied instead of summed, so the points are the same doubles that ticksBefore compares
    // with.
    for (std::int64_t k = 0; static_cast<double>(k) * basePeriod < kStopTime - 1e-9; ++k) {
        points.push_back(static_cast<double>(k) * basePeriod);
    }
    for (const auto& row : stimulus.rows) {
        points.push_back(row.first);
    }
    points.push_back(kStopTime);
    std::sort(points.begin(), points.end());
    // An input change on a tick is in the list twice, as 0.05 is with a period of 0.01. Points
    // within 1e-9 s of the last one kept are dropped, so no step has a length of about zero.
    std::vector<double> unique;
    for (double t : points) {
        if (unique.empty() || t - unique.back() > 1e-9) {
            unique.push_back(t);
        }
    }
    return unique;
}

// The inputs an importer holds at time t: the last row at or before it.
const std::vector<double>& sampleAt(const Stimulus& stimulus, double t)
{
    // The first row also serves for times before it, so the stimulus needs at least one row. The
    // scan keeps the last row that fits and therefore relies on rising times. The result refers
    // into `stimulus`, which has to outlive it.
    const std::vector<double>* values = &stimulus.rows.front().second;
    for (const auto& row : stimulus.rows) {
        if (row.first <= t + 1e-9) {
            values = &row.second;
        }
    }
    return *values;
}

// The ticks that have run once the FMU's clock reads T: those before T, a tick within a
// millionth of a base period of T counting as at T.
std::int64_t ticksBefore(double basePeriod, double T)
{
    // With a period of 0.01, T = 0.03 gives a threshold of 0.02999999: the ticks at 0, 0.01 and
    // 0.02 lie before it and the result is 3. The tick at T itself belongs to the next step. T = 0
    // gives 0.
    const double threshold = T - 1e-6 * basePeriod;
    std::int64_t n = 0;
    while (static_cast<double>(n) * basePeriod < threshold) {
        ++n;
    }
    return n;
}

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// FMI 2.0 passes reals as double, while the traces hold binary32, so a value is rounded to float
// before its bits are taken. memcpy reads them without breaking the aliasing rules.
std::uint32_t bitsOf(double value)
{
    float f = static_cast<float>(value);
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

// ---- logging -----------------------------------------------------------------------------

struct LogEntry {
    fmi2Status status;
    std::string category;
    std::string message;
};

struct Recorder {
    std::vector<LogEntry> entries;
    int foreignEnvironment = 0; // calls whose componentEnvironment was not this recorder
};

// The environment pointer is what the importer gave at instantiation.
void logger(fmi2ComponentEnvironment env, fmi2String, fmi2Status status, fmi2String category, fmi2String message, ...)
{
    // `env` has to be the Recorder that Instance put into its callbacks. The message is stored as
    // it comes, without the variable arguments worked in, so the checks search this text itself.
    // Null texts become empty ones.
    Recorder* recorder = static_cast<Recorder*>(env);
    recorder->entries.push_back({status, category ? category : "", message ? message : ""});
}

// One FMU instance with its own logger environment.
class Instance {
public:
    // A null `guid` or `resources` stands for the FMU's own. A refused instantiation does not
    // throw: it leaves the component null, and a caller has to test c() before any other call.
    Instance(const Api& api, const Fmu& fmu, const std::string& name, const char* guid = nullptr,
             fmi2Type type = fmi2CoSimulation, const char* resources = nullptr)
        : api_(api)
    {
        // The FMU gets pointers to callbacks_ and recorder_, which lie in this object, so it must
        // stay where it is; the deleted copy constructor sees to that. Both are ready before
        // fmi2Instantiate, which may already log.
        callbacks_ = {logger, std::calloc, std::free, nullptr, &recorder_};
        component_ =
            api.fmi2Instantiate(name.c_str(), type, guid ? guid : fmu.guid.c_str(),
                                resources ? resources : fmu.resourceUri.c_str(), &callbacks_, fmi2False, fmi2False);
    }
    ~Instance()
    {
        // The destructor's body runs before the members are destroyed, so the FMU can still log
        // while it is freed.
        if (component_ != nullptr) {
            api_.fmi2FreeInstance(component_);
        }
    }
    Instance(const Instance&) = delete;

    fmi2Component c() const { return component_; }
    Recorder& log() { return recorder_; }

    // setup, enter and exit initialisation: the standard sequence before stepping.
    bool initialize()
    {
        // The calls run in this order and && stops at the first that fails. The stop time is
        // defined as kStopTime, so later steps must not end after it.
        return api_.fmi2SetupExperiment(component_, fmi2False, 0.0, 0.0, fmi2True, kStopTime) == fmi2OK &&
               api_.fmi2EnterInitializationMode(component_) == fmi2OK &&
               api_.fmi2ExitInitializationMode(component_) == fmi2OK;
    }

    std::vector<std::uint32_t> read(const std::vector<fmi2ValueReference>& vrs, fmi2Status* status = nullptr)
    {
        // Filled with NaN first, so a value that the FMU leaves unwritten does not pass for a
        // plausible number such as 0.
        std::vector<double> values(vrs.size(), kNaN);
        fmi2Status s = api_.fmi2GetReal(component_, vrs.data(), vrs.size(), values.data());
        if (status != nullptr) {
            *status = s;
        }
        std::vector<std::uint32_t> bits;
        for (double v : values) {
            bits.push_back(bitsOf(v));
        }
        return bits;
    }

private:
    const Api& api_;
    Recorder recorder_;
    fmi2CallbackFunctions callbacks_{};
    fmi2Component component_ = nullptr;
};

// The order is the same at each call with the same `fmu`, so two vectors read with it can be
// compared element by element.
std::vector<fmi2ValueReference> allReferences(const Fmu& fmu)
{
    std::vector<fmi2ValueReference> vrs;
    for (const auto& [name, vr] : fmu.inputs) {
        vrs.push_back(vr);
    }
    for (const auto& [name, vr] : fmu.others) {
        vrs.push_back(vr);
    }
    return vrs;
}

// Follows the order of stimulus.names, which is also the order of the values in a row, so both
// arrays can go to fmi2SetReal together. at() throws for a name that is no input of the FMU.
std::vector<fmi2ValueReference> inputReferences(const Fmu& fmu, const Stimulus& stimulus)
{
    std::vector<fmi2ValueReference> vrs;
    for (const std::string& name : stimulus.names) {
        vrs.push_back(fmu.inputs.at(name));
    }
    return vrs;
}

// Steps one instance through its communication points, setting the inputs at each and
// checking every recorded column after each step against the reference trace.
class Drive {
public:
    // Keeps copies of `points` and `check` but references to everything else, so instance,
    // stimulus and trace have to outlive the drive.
    Drive(const Api& api, const Fmu& fmu, Instance& instance, const Stimulus& stimulus, const Trace& reference,
          std::vector<double> points, std::string check, Failures& failures)
        : api_(api), fmu_(fmu), instance_(instance), stimulus_(stimulus), reference_(reference),
          points_(std::move(points)), check_(std::move(check)), failures_(failures)
    {
        inputs_ = inputReferences(fmu, stimulus);
        // Outputs and locals hold what the last tick left; an input reads what was set last,
        // which a tick only sees from the next step on.
        for (std::size_t i = 0; i < reference.names.size(); ++i) {
            auto other = fmu.others.find(reference.names[i]);
            if (other != fmu.others.end()) {
                // The two vectors grow together: the value read for columns_[i] is compared with
                // trace column traceColumns_[i].
                columns_.push_back(other->second);
                traceColumns_.push_back(i);
            } else if (fmu.inputs.count(reference.names[i]) == 0) {
                failures_.fail(check_, "the reference column \"" + reference.names[i] + "\" is no variable of the FMU");
            }
        }
    }

    // A step needs a point after the current one, so n points make n - 1 steps. After a failure
    // next_ equals the size, which counts as done too.
    bool done() const { return next_ + 1 >= points_.size(); }
    double time() const { return points_[next_]; }

    // One communication step; false once a check failed (the drive stops there).
    bool step()
    {
        const double t = points_[next_];
        // Taken from neighbouring points instead of a fixed h, so uneven lists such as those of
        // eventPoints work as well.
        const double h = points_[next_ + 1] - t;
        const std::vector<double>& values = sampleAt(stimulus_, t);
        if (api_.fmi2SetReal(instance_.c(), inputs_.data(), inputs_.size(), values.data()) != fmi2OK) {
            return stop("fmi2SetReal at " + g17(t) + " failed");
        }
        // Read back before the step, which shows that an input holds its new value at once and not
        // after the next tick. The comparison is with the value rounded to binary32: 0.1 has to
        // read 0x3dcccccd.
        const std::vector<std::uint32_t> held = instance_.read(inputs_);
        for (std::size_t i = 0; i < inputs_.size(); ++i) {
            if (!sameValue(held[i], bitsOf(values[i]))) {
                return stop("input " + stimulus_.names[i] + " reads " + std::to_string(held[i]) + " after being set to " +
                            g17(values[i]));
            }
        }
        if (api_.fmi2DoStep(instance_.c(), t, h, fmi2True) != fmi2OK) {
            return stop("fmi2DoStep(" + g17(t) + ", " + g17(h) + ") failed");
        }
        ++next_;
        const double T = points_[next_];
        const std::int64_t ran = ticksBefore(fmu_.basePeriod, T);
        // No tick lies before this point yet, so there is no reference row to compare with.
        if (ran == 0) {
            return true;
        }
        if (static_cast<std::size_t>(ran) > reference_.rows.size()) {
            return stop("the reference has " + std::to_string(reference_.rows.size()) + " rows, " + std::to_string(ran) +
                        " ticks ran");
        }
        fmi2Status status;
        const std::vector<std::uint32_t> got = instance_.read(columns_, &status);
        if (status != fmi2OK) {
            return stop("fmi2GetReal at " + g17(T) + " failed");
        }
        // Row ran - 1 holds what the last tick left. With a period of 10 ms and steps of 1 ms the
        // points from 0.001 to 0.010 all give ran = 1 and are compared with row 0, which checks
        // that outputs hold between ticks; 0.011 gives 2 and moves on to row 1.
        const std::vector<std::uint32_t>& expected = reference_.rows[static_cast<std::size_t>(ran - 1)];
        for (std::size_t i = 0; i < columns_.size(); ++i) {
            const std::size_t column = traceColumns_[i];
            if (!sameValue(got[i], expected[column])) {
                char text[200];
                std::snprintf(text, sizeof text,
                              "at communication point %s (after tick %lld) %s is 0x%08x, "
                              "modelhost run has 0x%08x",
                              g17(T).c_str(), static_cast<long long>(ran - 1), reference_.names[column].c_str(), got[i],
                              expected[column]);
                return stop(text);
            }
        }
        ++compared_;
        return true;
    }

    // Runs to the end; true when every step matched.
    bool run()
    {
        while (!done()) {
            if (!step()) {
                return false;
            }
        }
        // Reached when no step failed; what is left to ask is whether anything was compared.
        return finish();
    }

    bool finish()
    {
        // A drive whose steps all ended before the first tick would otherwise pass without having
        // tested anything.
        if (compared_ == 0) {
            return stop("nothing was compared");
        }
        return true;
    }

private:
    bool stop(const std::string& what)
    {
        // Records the failure and moves next_ past the end, so done() becomes true and a loop
        // around step() ends as well.
        failures_.fail(check_, what);
        next_ = points_.size();
        return false;
    }

    const Api& api_;
    const Fmu& fmu_;
    Instance& instance_;
    const Stimulus& stimulus_;
    const Trace& reference_;
    std::vector<double> points_;
    std::string check_;
    Failures& failures_;
    std::vector<fmi2ValueReference> inputs_;
    std::vector<fmi2ValueReference> columns_;
    std::vector<std::size_t> traceColumns_; // where each of columns_ lies in the trace
    // The index in points_ of the time at which the instance stands.
    std::size_t next_ = 0;
    // Steps whose values were compared with a reference row and matched.
    std::int64_t compared_ = 0;
};

// Ordinary use logs nothing: no warnings, no errors.
void expectQuiet(Instance& instance, const std::string& check, Failures& failures)
{
    // Covers the entries since the log was last cleared, so a check that provokes errors has to
    // clear them before it calls this.
    for (const LogEntry& entry : instance.log().entries) {
        failures.fail(check, "logged status " + std::to_string(entry.status) + ": " + entry.message);
    }
}

// ---- the checks ----------------------------------------------------------------------------

void checkTraces(const Api& api, const Fmu& fmu, const std::map<std::string, Stimulus>& stimuli,
                 const std::map<std::string, Trace>& references, Failures& failures)
{
    struct Case {
        const char* check;
        std::vector<double> points;
        const char* reference; // modelhost run on this stimulus
    };
    const Stimulus& main = stimuli.at("main");
    // Steps of 1 ms and of 10 ms share one trace, since a change at 0.123 first reaches the tick
    // at 0.13 either way. With steps of 30 ms a change at 0.05 is set at the point 0.06 and misses
    // the tick at 0.05, so that case needs a reference from the stimulus resampled on its own
    // grid.
    const Case cases[] = {
        {"steps of 1 ms (ten per tick: outputs hold between ticks)", fixedPoints(0.001), "main"},
        {"steps of 10 ms (one tick each)", fixedPoints(0.01), "main"},
        {"steps of 30 ms (three ticks each; inputs sampled every 30 ms)", fixedPoints(0.03), "main-30ms"},
        {"steps at every tick and every input change between ticks", eventPoints(fmu.basePeriod, main), "main"},
    };
    for (const Case& c : cases) {
        Instance instance(api, fmu, "trace");
        if (instance.c() == nullptr || !instance.initialize()) {
            failures.fail(c.check, "instantiation or initialisation failed");
            continue;
        }
        const Stimulus& stimulus = std::string(c.reference) == "main-30ms" ? stimuli.at("main-30ms") : main;
        // The result of run() is not needed here: a mismatch is already in `failures`, and
        // fmi2Terminate is tried in either case.
        Drive(api, fmu, instance, stimulus, references.at(c.reference), c.points, c.check, failures).run();
        if (api.fmi2Terminate(instance.c()) != fmi2OK) {
            failures.fail(c.check, "fmi2Terminate failed");
        }
        expectQuiet(instance, c.check, failures);
    }
}

void checkInterleaved(const Api& api, const Fmu& fmu, const std::map<std::string, Stimulus>& stimuli,
                      const std::map<std::string, Trace>& references, Failures& failures)
{
    const std::string check = "two instances stepped in turn";
    Instance a(api, fmu, "a");
    Instance b(api, fmu, "b");
    if (a.c() == nullptr || b.c() == nullptr || !a.initialize() || !b.initialize()) {
        failures.fail(check, "instantiation or initialisation failed");
        return;
    }
    // The two instances get different inputs and different step lengths, so state that leaks from
    // one into the other would show up against their separate traces.
    Drive da(api, fmu, a, stimuli.at("main"), references.at("main"), eventPoints(fmu.basePeriod, stimuli.at("main")),
             check + " (a)", failures);
    Drive db(api, fmu, b, stimuli.at("other"), references.at("other"), fixedPoints(0.01), check + " (b)", failures);
    if (!stepInTurn(da, db)) {
        return;
    }
    // step() was called from outside and not through run(), so the question whether anything was
    // compared has to be asked here.
    da.finish();
    db.finish();
    expectQuiet(a, check, failures);
    expectQuiet(b, check, failures);
}

void checkReset(const Api& api, const Fmu& fmu, const std::map<std::string, Stimulus>& stimuli,
                const std::map<std::string, Trace>& references, Failures& failures)
{
    const std::string check = "fmi2Reset";
    const std::vector<fmi2ValueReference> all = allReferences(fmu);
    Instance instance(api, fmu, "reset");
    if (instance.c() == nullptr || !instance.initialize()) {
        failures.fail(check, "instantiation or initialisation failed");
        return;
    }
    // Read after initialisation, which is the point the instance must be back at after fmi2Reset
    // and a second initialisation.
    const std::vector<std::uint32_t> initial = instance.read(all);
    // Part of a run with other inputs, then back to the start.
    std::vector<double> points = fixedPoints(0.01);
    // Keeps the points 0 to about 1.0, which makes 100 steps: enough to move inputs and internal
    // state away from their start.
    points.resize(101);
    Drive(api, fmu, instance, stimuli.at("other"), references.at("other"), points, check + " (before)", failures).run();
    if (api.fmi2Reset(instance.c()) != fmi2OK || !instance.initialize()) {
        failures.fail(check, "fmi2Reset or the initialisation after it failed");
        return;
    }
    const std::vector<std::uint32_t> after = instance.read(all);
    for (std::size_t i = 0; i < all.size(); ++i) {
        // Stricter than sameValue: a NaN with other bits counts as a difference as well.
        if (after[i] != initial[i]) {
            failures.fail(check, "value reference " + std::to_string(all[i]) + " reads " + std::to_string(after[i]) +
                                     " after the reset, " + std::to_string(initial[i]) + " after instantiation");
        }
    }
    for (const auto& [name, vr] : fmu.inputs) {
        // The bits 0 stand for +0 alone; -0 would read as 0x80000000.
        if (instance.read({vr})[0] != 0u) {
            failures.fail(check, "input " + name + " is not at its start value +0 after the reset");
        }
    }
    // A whole run after the reset also finds internal state that the value references do not show.
    Drive(api, fmu, instance, stimuli.at("main"), references.at("main"), fixedPoints(0.01), check + " (after)", failures)
        .run();
    expectQuiet(instance, check, failures);
}

// Each bad call returns fmi2Error, logs an error naming the fault through the importer's
// environment, and changes nothing: the run afterwards still matches modelhost run.
void checkBadCalls(const Api& api, const Fmu& fmu, const std::map<std::string, Stimulus>& stimuli,
                   const std::map<std::string, Trace>& references, Failures& failures)
{
    const std::vector<fmi2ValueReference> all = allReferences(fmu);
    fmi2ValueReference input = fmu.inputs.begin()->second;
    // Takes the smallest reference among the others as an output and the largest as a local: with
    // outputs 4 and 5 and locals 6 and 7 these are 4 and 7.
    fmi2ValueReference output = 0, local = 0;
    bool haveOutput = false, haveLocal = false;
    for (const auto& [name, vr] : fmu.others) {
        (void)name;
        // Outputs precede locals in value-reference order.
        if (!haveOutput || vr < output) {
            output = vr;
            haveOutput = true;
        }
        if (!haveLocal || vr > local) {
            local = vr;
            haveLocal = true;
        }
    }
    const fmi2ValueReference unknown = 9999;

    struct Bad {
        const char* call;
        // `t` is the FMU's own time at the call, so an entry can be wrong in just one thing, its
        // start point, its length or its end, with the rest valid.
        std::function<fmi2Status(fmi2Component, double t)> make;
        std::function<std::string(double t)> expect; // a text the message must contain
    };
    auto text = [](std::string s) { return [s](double) { return s; }; };
    const double one = 1.0;
    // Left null for the entries that pass no state. The lambdas capture it by reference and run
    // one after another, so the deserialization that must be refused is also handed this variable.
    fmi2FMUstate state = nullptr;
    size_t size = 0;
    const fmi2Byte bytes[8] = {};
    double real = 0.0;
    fmi2Integer order[1] = {1};
    fmi2Integer integer = 0;
    fmi2Boolean boolean = 0;
    fmi2String string = nullptr;
    fmi2Status status = fmi2OK;
    const fmi2String badCategory[] = {"noSuchCategory"};
    const std::vector<Bad> bads = {
        {"fmi2SetReal on an output", [&](fmi2Component c, double) { return api.fmi2SetReal(c, &output, 1, &one); },
         text("is an output")},
        {"fmi2SetReal on a local", [&](fmi2Component c, double) { return api.fmi2SetReal(c, &local, 1, &one); },
         text("is a local")},
        {"fmi2SetReal on an unknown value reference",
         [&](fmi2Component c, double) { return api.fmi2SetReal(c, &unknown, 1, &one); }, text("value reference 9999")},
        {"fmi2SetReal of a good and a bad reference (the good one stays)",
         [&](fmi2Component c, double) {
             // The good reference comes first, so an FMU that wrote values before it had looked at
             // all references would leave 123 in the input, and the comparison with `before` would
             // show it.
             const fmi2ValueReference vrs[] = {input, unknown};
             const double values[] = {123.0, 1.0};
             return api.fmi2SetReal(c, vrs, 2, values);
         },
         text("value reference 9999")},
        {"fmi2GetReal of an unknown value reference",
         [&](fmi2Component c, double) { return api.fmi2GetReal(c, &unknown, 1, &real); }, text("value reference 9999")},
        {"fmi2DoStep with a negative step",
         [&](fmi2Component c, double t) { return api.fmi2DoStep(c, t, -0.01, fmi2True); }, text("-0.01")},
        {"fmi2DoStep with a zero step", [&](fmi2Component c, double t) { return api.fmi2DoStep(c, t, 0.0, fmi2True); },
         text("step size 0")},
        {"fmi2DoStep with a NaN step", [&](fmi2Component c, double t) { return api.fmi2DoStep(c, t, kNaN, fmi2True); },
         text("step size nan")},
        {"fmi2DoStep with an infinite step",
         [&](fmi2Component c, double t) { return api.fmi2DoStep(c, t, kInf, fmi2True); }, text("step size inf")},
        {"fmi2DoStep from a time ahead of the FMU's",
         [&](fmi2Component c, double t) { return api.fmi2DoStep(c, t + 0.25, 0.01, fmi2True); },
         [](double t) { return "point " + g17(t + 0.25) + " is not the FMU's time " + g17(t); }},
        {"fmi2DoStep from a time before the FMU's",
         [&](fmi2Component c, double t) { return api.fmi2DoStep(c, t - 0.01, 0.01, fmi2True); },
         [](double t) { return "point " + g17(t - 0.01) + " is not the FMU's time " + g17(t); }},
        {"fmi2DoStep past the stop time",
         [&](fmi2Component c, double t) { return api.fmi2DoStep(c, t, kStopTime - t + 0.01, fmi2True); },
         text("ends after the stop time 3 set by fmi2SetupExperiment")},
        {"fmi2SetupExperiment while stepping",
         [&](fmi2Component c, double) { return api.fmi2SetupExperiment(c, fmi2False, 0, 0, fmi2False, 0); },
         text("not allowed in the step complete state")},
        {"fmi2EnterInitializationMode while stepping",
         [&](fmi2Component c, double) { return api.fmi2EnterInitializationMode(c); }, text("not allowed")},
        {"fmi2ExitInitializationMode while stepping",
         [&](fmi2Component c, double) { return api.fmi2ExitInitializationMode(c); }, text("not allowed")},
        {"fmi2SetInteger", [&](fmi2Component c, double) { return api.fmi2SetInteger(c, &input, 1, &integer); },
         text("Real variables only")},
        {"fmi2GetBoolean", [&](fmi2Component c, double) { return api.fmi2GetBoolean(c, &input, 1, &boolean); },
         text("Real variables only")},
        {"fmi2SetString", [&](fmi2Component c, double) { return api.fmi2SetString(c, &input, 1, &string); },
         text("Real variables only")},
        {"fmi2SetDebugLogging with an unknown category",
         [&](fmi2Component c, double) { return api.fmi2SetDebugLogging(c, fmi2True, 1, badCategory); },
         text("noSuchCategory")},
        {"fmi2GetFMUstate without a place for it",
         [&](fmi2Component c, double) { return api.fmi2GetFMUstate(c, nullptr); }, text("no place for the state")},
        {"fmi2SetFMUstate of no state", [&](fmi2Component c, double) { return api.fmi2SetFMUstate(c, state); },
         text("no FMU state given")},
        {"fmi2SerializedFMUstateSize of no state",
         [&](fmi2Component c, double) { return api.fmi2SerializedFMUstateSize(c, state, &size); }, text("no FMU state")},
        {"fmi2DeSerializeFMUstate of bytes that are no state",
         [&](fmi2Component c, double) { return api.fmi2DeSerializeFMUstate(c, bytes, sizeof bytes, &state); },
         text("no serialized FMU state")},
        {"fmi2GetDirectionalDerivative",
         [&](fmi2Component c, double) { return api.fmi2GetDirectionalDerivative(c, &output, 1, &input, 1, &one, &real); },
         text("not supported")},
        {"fmi2SetRealInputDerivatives",
         [&](fmi2Component c, double) { return api.fmi2SetRealInputDerivatives(c, &input, 1, order, &one); },
         text("not supported")},
        {"fmi2GetRealOutputDerivatives",
         [&](fmi2Component c, double) { return api.fmi2GetRealOutputDerivatives(c, &output, 1, order, &real); },
         text("not supported")},
        {"fmi2CancelStep", [&](fmi2Component c, double) { return api.fmi2CancelStep(c); }, text("not supported")},
        {"fmi2GetStatus", [&](fmi2Component c, double) { return api.fmi2GetStatus(c, fmi2DoStepStatus, &status); },
         text("not supported")},
        {"fmi2GetIntegerStatus",
         [&](fmi2Component c, double) { return api.fmi2GetIntegerStatus(c, fmi2DoStepStatus, &integer); },
         text("not supported")},
        {"fmi2GetStringStatus",
         [&](fmi2Component c, double) { return api.fmi2GetStringStatus(c, fmi2PendingStatus, &string); },
         text("not supported")},
    };

    const std::string check = "bad calls in the middle of a run";
    Instance instance(api, fmu, "bad");
    if (instance.c() == nullptr || !instance.initialize()) {
        failures.fail(check, "instantiation or initialisation failed");
        return;
    }
    std::vector<double> points = fixedPoints(0.01);
    Drive drive(api, fmu, instance, stimuli.at("main"), references.at("main"), points, check, failures);
    // Stops at 0.5, after 50 ticks with a period of 0.01; the margin accepts a sum that falls a
    // little short of 0.5.
    while (!drive.done() && drive.time() < 0.5 - 1e-9) {
        drive.step();
    }
    // Every value before the bad calls: one that changed anything (a set applied in part) shows.
    const double t = drive.time();
    const std::vector<std::uint32_t> before = instance.read(all);
    for (const Bad& bad : bads) {
        // Cleared for each call, so a matching message can come from this call alone.
        instance.log().entries.clear();
        const fmi2Status got = bad.make(instance.c(), t);
        const std::string expect = bad.expect(t);
        bool logged = false;
        for (const LogEntry& entry : instance.log().entries) {
            // One matching entry is enough; other messages beside it do not count against the
            // call.
            logged = logged || (entry.status == fmi2Error && entry.message.find(expect) != std::string::npos);
        }
        if (got != fmi2Error) {
            failures.fail(check, std::string(bad.call) + " returned " + std::to_string(got) + ", not fmi2Error");
        }
        if (!logged) {
            std::string messages;
            for (const LogEntry& entry : instance.log().entries) {
                messages += " [" + entry.message + "]";
            }
            failures.fail(check, std::string(bad.call) + ": no error logged containing \"" + expect + "\";" +
                                     (messages.empty() ? " nothing logged" : messages));
        }
        // Compared as bits, so a NaN that did not change counts as unchanged, which a comparison
        // of doubles would deny.
        if (instance.read(all) != before) {
            failures.fail(check, std::string(bad.call) + " changed a value");
        }
    }
    // The refused steps must not have moved the FMU's clock: its last successful time is still t,
    // and it does not report itself as terminated.
    double last = -1.0;
    fmi2Boolean terminated = fmi2True;
    if (api.fmi2GetRealStatus(instance.c(), fmi2LastSuccessfulTime, &last) != fmi2OK || std::fabs(last - t) > 1e-12 ||
        api.fmi2GetBooleanStatus(instance.c(), fmi2Terminated, &terminated) != fmi2OK || terminated != fmi2False) {
        failures.fail(check, "fmi2GetRealStatus(fmi2LastSuccessfulTime) or fmi2GetBooleanStatus(fmi2Terminated)");
    }
    // Without this expectQuiet would report the errors provoked above. The rest of the drive then
    // continues from t and shows that internal state was left alone too.
    instance.log().entries.clear();
    drive.run();
    expectQuiet(instance, check + " (after them)", failures);
}

// The FMU state: get it, step on, set it and step again gives the same values as the first
// time; serialized and deserialized into another instance (stepped elsewhere first), the same
// again. Every step is also checked against modelhost run by the drive before the state.
void checkStates(const Api& api, const Fmu& fmu, const std::map<std::string, Stimulus>& stimuli,
                 const std::map<std::string, Trace>& references, Failures& failures)
{
    const std::string check = "the FMU state";
    const std::vector<fmi2ValueReference> all = allReferences(fmu);
    const Stimulus& stimulus = stimuli.at("main");
    const std::vector<fmi2ValueReference> inputs = inputReferences(fmu, stimulus);
    Instance first(api, fmu, "state");
    Instance second(api, fmu, "state, deserialized");
    if (first.c() == nullptr || second.c() == nullptr || !first.initialize() || !second.initialize()) {
        failures.fail(check, "instantiation or initialisation failed");
        return;
    }
    std::vector<double> points = fixedPoints(0.01);
    Drive drive(api, fmu, first, stimulus, references.at("main"), points, check + " (before)", failures);
    // Stops at 1.2. The 40 steps that follow end near 2.4, before the stop time, and take in the
    // input changes from 1.333 to 2.25.
    while (!drive.done() && drive.time() < 1.2 - 1e-9) {
        drive.step();
    }
    const double t0 = drive.time();
    // 40 steps of 30 ms from t0, the inputs set at each: every value after each step.
    auto stepOn = [&](Instance& instance) {
        // A failed step ends the loop early and leaves a shorter list, which does not equal a
        // complete one. `t` starts at t0 in each call, so the instance has to stand there.
        std::vector<std::vector<std::uint32_t>> seen;
        double t = t0;
        for (int i = 0; i < 40; ++i, t += 0.03) {
            const std::vector<double>& values = sampleAt(stimulus, t);
            if (api.fmi2SetReal(instance.c(), inputs.data(), inputs.size(), values.data()) != fmi2OK ||
                api.fmi2DoStep(instance.c(), t, 0.03, fmi2True) != fmi2OK) {
                failures.fail(check, "a step from " + g17(t) + " failed");
                break;
            }
            seen.push_back(instance.read(all));
        }
        return seen;
    };
    fmi2FMUstate state = nullptr;
    if (api.fmi2GetFMUstate(first.c(), &state) != fmi2OK || state == nullptr) {
        failures.fail(check, "fmi2GetFMUstate failed");
        return;
    }
    // The instance goes on for 40 steps while `state` is held. A state that merely referred to the
    // live instance would have moved with it, and the second pass would differ.
    const auto once = stepOn(first);
    if (api.fmi2SetFMUstate(first.c(), state) != fmi2OK) {
        failures.fail(check, "fmi2SetFMUstate failed");
    }
    if (stepOn(first) != once) {
        failures.fail(check, "the steps after fmi2SetFMUstate differ from the steps after fmi2GetFMUstate");
    }
    // Serializing takes two calls: one for the size, one that fills a buffer of that size.
    size_t size = 0;
    std::vector<fmi2Byte> bytes;
    if (api.fmi2SerializedFMUstateSize(first.c(), state, &size) != fmi2OK || size == 0) {
        failures.fail(check, "fmi2SerializedFMUstateSize failed");
    } else {
        bytes.resize(size);
        if (api.fmi2SerializeFMUstate(first.c(), state, bytes.data(), size) != fmi2OK) {
            failures.fail(check, "fmi2SerializeFMUstate failed");
        }
    }
    // Freed once the bytes are out, so the instances below depend on the bytes alone. The call
    // takes the address of the pointer because it has to set it to null.
    api.fmi2FreeFMUstate(first.c(), &state);
    if (state != nullptr) {
        failures.fail(check, "fmi2FreeFMUstate left the pointer set");
    }
    // The other instance runs elsewhere first.
    Drive(api, fmu, second, stimuli.at("other"), references.at("other"), fixedPoints(0.01), check + " (other)", failures)
        .run();
    // `second` has run to the stop time with other inputs, so setting the state has to take its
    // clock back to t0 as well as its values; otherwise the first step of stepOn would be refused.
    fmi2FMUstate read = nullptr;
    if (api.fmi2DeSerializeFMUstate(second.c(), bytes.data(), bytes.size(), &read) != fmi2OK ||
        api.fmi2SetFMUstate(second.c(), read) != fmi2OK) {
        failures.fail(check, "fmi2DeSerializeFMUstate or fmi2SetFMUstate into another instance failed");
    } else if (stepOn(second) != once) {
        failures.fail(check, "another instance set to the deserialized state steps differently");
    }
    // Set into an instance that was only instantiated: the state machine's state comes with it.
    Instance third(api, fmu, "state, set after instantiation");
    fmi2FMUstate again = nullptr;
    if (third.c() == nullptr || api.fmi2DeSerializeFMUstate(third.c(), bytes.data(), bytes.size(), &again) != fmi2OK ||
        api.fmi2SetFMUstate(third.c(), again) != fmi2OK) {
        failures.fail(check, "fmi2SetFMUstate right after fmi2Instantiate failed");
    } else if (stepOn(third) != once) {
        failures.fail(check, "an instance set to the state right after instantiation steps differently");
    }
    api.fmi2FreeFMUstate(third.c(), &again);
    // A cut or altered state is refused and changes nothing.
    bytes[bytes.size() / 2] ^= 0x10;
    // The first call gets the bytes with one bit flipped, the second is also one byte short. `bad`
    // has to stay null, so there is nothing to free afterwards.
    fmi2FMUstate bad = nullptr;
    if (api.fmi2DeSerializeFMUstate(second.c(), bytes.data(), bytes.size(), &bad) != fmi2Error ||
        api.fmi2DeSerializeFMUstate(second.c(), bytes.data(), bytes.size() - 1, &bad) != fmi2Error || bad != nullptr) {
        failures.fail(check, "a corrupted or truncated serialized state was taken");
    }
    api.fmi2FreeFMUstate(second.c(), &read);
    // `second` is left out because it has just been given two states to refuse.
    expectQuiet(first, check, failures);
}

// Calls out of the order of the standard's states.
void checkOrder(const Api& api, const Fmu& fmu, Failures& failures)
{
    const std::string check = "calls out of order";
    Instance instance(api, fmu, "order");
    if (instance.c() == nullptr) {
        failures.fail(check, "instantiation failed");
        return;
    }
    fmi2Component c = instance.c();
    fmi2ValueReference vr = fmu.others.begin()->second;
    double value = 0.0;
    const double one = 1.0;
    fmi2ValueReference input = fmu.inputs.begin()->second;
    // The FMU call is an argument and so has run before this body starts; its message is already
    // in the log. The log is cleared at the end so that each message counts for one call.
    auto expectError = [&](const char* call, fmi2Status status) {
        bool logged = false;
        for (const LogEntry& entry : instance.log().entries) {
            logged = logged || (entry.status == fmi2Error && entry.message.find("not allowed") != std::string::npos);
        }
        instance.log().entries.clear();
        if (status != fmi2Error || !logged) {
            failures.fail(check, std::string(call) + " returned " + std::to_string(status) +
                                     (logged ? "" : " and logged no error"));
        }
    };
    // These four calls are refused one after another on the same instance, and the ordinary
    // sequence below then has to work as if they had not been made.
    expectError("fmi2DoStep before initialisation", api.fmi2DoStep(c, 0.0, 0.01, fmi2True));
    expectError("fmi2GetReal before initialisation", api.fmi2GetReal(c, &vr, 1, &value));
    expectError("fmi2ExitInitializationMode before entering it", api.fmi2ExitInitializationMode(c));
    expectError("fmi2Terminate before initialisation", api.fmi2Terminate(c));
    // Wider than the standard on purpose (fmu/README.md): an input set before initialisation,
    // as the FMI project's compliance checker sets them, is taken and held through it.
    const double half = 0.5;
    if (api.fmi2SetReal(c, &input, 1, &half) != fmi2OK) {
        failures.fail(check, "fmi2SetReal of an input before initialisation was refused");
    }
    instance.log().entries.clear();
    // The || chain makes the calls in order and stops at the first that fails. 0.5 is exact in
    // binary32, so it comes back unchanged and can be compared with !=.
    if (!instance.initialize() || api.fmi2GetReal(c, &input, 1, &value) != fmi2OK || value != half ||
        api.fmi2DoStep(c, 0.0, 0.01, fmi2True) != fmi2OK || api.fmi2Terminate(c) != fmi2OK) {
        failures.fail(check, "the ordinary sequence failed after the refused calls, or lost the input set before it");
        return;
    }
    expectError("fmi2DoStep after fmi2Terminate", api.fmi2DoStep(c, 0.01, 0.01, fmi2True));
    expectError("fmi2SetReal after fmi2Terminate", api.fmi2SetReal(c, &input, 1, &one));
    // Values can still be read after terminating, while stepping and setting are refused.
    if (api.fmi2GetReal(c, &vr, 1, &value) != fmi2OK) {
        failures.fail(check, "fmi2GetReal after fmi2Terminate");
    }
    // Reset is allowed after terminating and starts again.
    if (api.fmi2Reset(c) != fmi2OK || !instance.initialize() || api.fmi2DoStep(c, 0.0, 0.01, fmi2True) != fmi2OK) {
        failures.fail(check, "fmi2Reset after fmi2Terminate, then a new run");
    }
}

// A defined stop time: an importer's fixed steps, summed, end exactly there (within the
// clock's tolerance); a step that ends after it is refused and changes nothing. Without a
// defined stop time its value means nothing.
void checkStopTime(const Api& api, const Fmu& fmu, Failures& failures)
{
    const std::vector<fmi2ValueReference> all = allReferences(fmu);
    struct Case {
        const char* check;
        fmi2Boolean defined;
        double stopTime;
        double h;          // the fixed step, summed from 0
        double lastEnd;    // where the last step that must succeed ends
        bool refusedAfter; // a step from there is refused
    };
    // Adding up 0.01, 0.001 or 0.03 can miss the stop time by rounding, so an exact comparison in
    // the FMU might refuse the last step. The undefined case steps on to 0.5, past its 0.3, and
    // has to succeed.
    const Case cases[] = {
        {"stop time 5.02 reached by steps of 10 ms", fmi2True, 5.02, 0.01, 5.02, true},
        {"stop time 0.3 reached by steps of 1 ms", fmi2True, 0.3, 0.001, 0.3, true},
        {"stop time 0.3 reached by steps of 30 ms", fmi2True, 0.3, 0.03, 0.3, true},
        {"stop time 0.3 not defined", fmi2False, 0.3, 0.01, 0.5, false},
    };
    for (const Case& c : cases) {
        // Set up by hand below, because initialize() would define kStopTime as the stop time.
        Instance instance(api, fmu, "stop");
        fmi2Component component = instance.c();
        if (component == nullptr ||
            api.fmi2SetupExperiment(component, fmi2False, 0.0, 0.0, c.defined, c.stopTime) != fmi2OK ||
            api.fmi2EnterInitializationMode(component) != fmi2OK || api.fmi2ExitInitializationMode(component) != fmi2OK) {
            failures.fail(c.check, "instantiation or initialisation failed");
            continue;
        }
        double t = 0.0;
        bool stepped = true;
        // Half a step of margin makes the number of steps independent of rounding: 0.3 in steps of
        // 0.03 takes ten, the last from about 0.27, and at about 0.3 the loop ends.
        while (stepped && t < c.lastEnd - c.h / 2) {
            stepped = api.fmi2DoStep(component, t, c.h, fmi2True) == fmi2OK;
            if (!stepped) {
                failures.fail(c.check, "fmi2DoStep(" + g17(t) + ", " + g17(c.h) + ") failed before the stop time");
            }
            t += c.h;
        }
        if (!stepped) {
            continue;
        }
        expectQuiet(instance, c.check, failures);
        if (!c.refusedAfter) {
            continue;
        }
        // Taken at the stop time, so it shows whether one of the refused steps below ran a tick
        // after all.
        const std::vector<std::uint32_t> before = instance.read(all);
        // Goes down to a microsecond: the tolerance that lets summed steps reach the stop time
        // must not let a step this short pass beyond it.
        for (double h : {c.h, 1e-3, 1e-6}) {
            instance.log().entries.clear();
            const fmi2Status status = api.fmi2DoStep(component, t, h, fmi2True);
            bool logged = false;
            for (const LogEntry& entry : instance.log().entries) {
                logged = logged || (entry.status == fmi2Error &&
                                    entry.message.find("after the stop time " + g17(c.stopTime)) != std::string::npos);
            }
            double last = -1.0;
            api.fmi2GetRealStatus(component, fmi2LastSuccessfulTime, &last);
            // The time is compared exactly: the FMU has to report the very sum of steps that the
            // loop above has built up.
            if (status != fmi2Error || !logged || instance.read(all) != before || last != t) {
                failures.fail(c.check, "fmi2DoStep(" + g17(t) + ", " + g17(h) + ") past the stop time returned " +
                                           std::to_string(status) + (logged ? "" : ", logged no error") +
                                           (last != t ? ", moved the FMU's time" : ""));
            }
        }
    }
}

// The folder a file URI names: "file:///tmp/x" is /tmp/x, "file:///Z:/tmp/x" is Z:/tmp/x.
std::filesystem::path pathOfUri(const std::string& uri)
{
    std::string path = uri.substr(uri.rfind("file://", 0) == 0 ? 7 : 0);
    if (path.size() >= 3 && path[0] == '/' && path[2] == ':') {
        path.erase(0, 1);
    }
    return path;
}

// The FMU's library cut short: fmi2Instantiate refuses it with a logged error before any of it
// is mapped (a truncated image would otherwise fault inside fmi2Instantiate).
void checkTruncatedLibraries(const Api& api, const Fmu& fmu, Failures& failures)
{
    namespace fs = std::filesystem;
#if defined(_WIN32)
    const char* platform = "win32";
#else
    const char* platform = "linux64";
#endif
    const fs::path resources = pathOfUri(fmu.resourceUri);
    fs::path library;
    // Keeps the last entry seen, which relies on the folder holding one library and nothing else.
    for (const fs::directory_entry& entry : fs::directory_iterator(resources / platform)) {
        library = entry.path();
    }
    std::ifstream in(library, std::ios::binary);
    const std::string whole{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::size_t n = whole.size();
    // Beside the resources folder and not in it, so the FMU's own library stays whole for the
    // checks that follow.
    const fs::path cut = resources.parent_path() / "truncated-resources";
    fs::create_directories(cut / platform);
    // The cuts go from the first 100 bytes to one byte short of the whole. The library has to be
    // larger than 1000 bytes, since n - 1000 is unsigned and would wrap.
    for (std::size_t size : {std::size_t{100}, std::size_t{1000}, n / 4, n / 2, 3 * n / 4, n - 1000, n - 1}) {
        const std::string check =
            "fmi2Instantiate on the library cut to " + std::to_string(size) + " of " + std::to_string(n) + " bytes";
        // The file is rewritten from nothing in each pass and closed at the end of the statement,
        // so it has exactly `size` bytes when the FMU opens it.
        std::ofstream(cut / platform / library.filename(), std::ios::binary)
            .write(whole.data(), static_cast<std::streamsize>(size));
        const std::string folder = cut.generic_string();
        const std::string uri = "file://" + std::string(folder.front() == '/' ? "" : "/") + folder;
        Instance instance(api, fmu, "truncated", nullptr, fmi2CoSimulation, uri.c_str());
        // The refusal happened inside the constructor, but the log belongs to the Instance and can
        // be read although there is no component.
        bool logged = false;
        for (const LogEntry& entry : instance.log().entries) {
            logged = logged ||
                     (entry.status == fmi2Error && entry.message.find(" is truncated: ") != std::string::npos &&
                      entry.message.find("but the file has " + std::to_string(size) + " bytes") != std::string::npos);
        }
        if (instance.c() != nullptr || !logged) {
            failures.fail(check, std::string(instance.c() ? "an instance was made" : "refused") +
                                     (logged ? "" : ", no error logged saying that it is truncated"));
        }
    }
    // A folder that cannot be removed is no failure of the FMU, so the error is dropped.
    std::error_code ignored;
    fs::remove_all(cut, ignored);
}

void checkInstantiation(const Api& api, const Fmu& fmu, Failures& failures)
{
    struct Case {
        const char* check;
        const char* guid;
        fmi2Type type;
        std::string resources;
        const char* expect;
    };
    const std::string nowhere = fmu.resourceUri + "/no-such-folder";
    // A null GUID stands for the FMU's own, so each case is wrong in one argument and the message
    // can be tied to it.
    const Case cases[] = {
        {"fmi2Instantiate with another GUID", "{00000000-0000-0000-0000-000000000000}", fmi2CoSimulation, fmu.resourceUri,
         "does not match this FMU"},
        {"fmi2Instantiate for model exchange", nullptr, fmi2ModelExchange, fmu.resourceUri, "co-simulation only"},
        {"fmi2Instantiate without the library", nullptr, fmi2CoSimulation, nowhere, "no-such-folder"},
    };
    for (const Case& c : cases) {
        Instance instance(api, fmu, "refused", c.guid, c.type, c.resources.c_str());
        bool logged = false;
        for (const LogEntry& entry : instance.log().entries) {
            logged = logged || (entry.status == fmi2Error && entry.message.find(c.expect) != std::string::npos);
        }
        if (instance.c() != nullptr || !logged) {
            failures.fail(c.check, std::string(instance.c() ? "an instance was made" : "refused") +
                                       (logged ? "" : std::string(", no error logged containing ") + c.expect));
        }
    }
    checkTruncatedLibraries(api, fmu, failures);
    // Wrapped in std::string so that the texts are compared and not the pointers.
    if (std::string(api.fmi2GetVersion()) != "2.0" || std::string(api.fmi2GetTypesPlatform()) != "default") {
        failures.fail("fmi2GetVersion / fmi2GetTypesPlatform", "not \"2.0\" and \"default\"");
    }
}

} // namespace

std::vector<std::string> loadApi(Api& api, const std::function<void*(const char*)>& lookup)
{
    std::vector<std::string> missing;
// Functions.inc is read with this macro in force, so each name listed there becomes one lookup.
// For fmi2DoStep it would look up "fmi2DoStep", cast the result to fmi2DoStepTYPE* and store it in
// api.fmi2DoStep. A missing function leaves a null pointer and its name in the result, so the
// caller can report all of them at once.
#define FMUTEST_FUNCTION(name)                               \
    api.name = reinterpret_cast<name##TYPE*>(lookup(#name)); \
    if (api.name == nullptr) {                               \
        missing.push_back(#name);                            \
    }
#include "Functions.inc"
#undef FMUTEST_FUNCTION
    return missing;
}

// Called once for the reference runs and again in runChecks. Both calls have to give the same
// tables, so the result depends on `fmu` alone.
std::map<std::string, Stimulus> stimuli(const Fmu& fmu)
{
    // Inputs in value-reference order.
    std::vector<std::pair<fmi2ValueReference, std::string>> inputs;
    for (const auto& [name, vr] : fmu.inputs) {
        inputs.emplace_back(vr, name);
    }
    // Pairs sort by their first member, so the order is that of the value references and does not
    // depend on the names.
    std::sort(inputs.begin(), inputs.end());
    Stimulus main;
    for (const auto& input : inputs) {
        main.names.push_back(input.second);
    }
    // One input changes at each time; times on ticks and between them (all on a 1 ms grid).
    const double times[] = {0.05, 0.123, 0.207, 0.5, 0.77, 1.0, 1.333, 1.5, 1.904, 2.0, 2.25, 2.5, 2.7, 2.85};
    // Paired by index with `times`. 3e38, set at 2.25, is close to the largest binary32 value,
    // about 3.4e38. NaN follows at 2.5 and the infinities after it, so everything before 2.5 runs
    // on finite inputs.
    const double values[] = {1.0, 2.0, -0.5, 0.25, 1.5, -3.5, 0.1, 1e3, 7.0, -2.0, 3e38, kNaN, kInf, -kInf};
    std::vector<double> current(main.names.size(), 0.0);
    main.rows.push_back({0.0, current});
    for (std::size_t j = 0; j < std::size(times); ++j) {
        // The inputs take turns. With four of them, j = 0 to 3 set one each, and j = 4, at 0.77,
        // sets the first again, from 1 to 1.5. Each row carries all inputs, so those not changed
        // keep their value.
        current[j % current.size()] = values[j];
        main.rows.push_back({times[j], current});
    }

    Stimulus other = main;
    for (auto& [time, row] : other.rows) {
        // The row at 0 stays in place, since a stimulus needs its values from the start. The
        // others move by 11 ms, so 0.05 becomes 0.061 and a change on a tick now falls between
        // two.
        if (time > 0.0) {
            time += 0.011;
        }
        for (double& v : row) {
            // 0 becomes 0.25 and 1 becomes -0.25, so this stimulus differs from "main" from the
            // first row on. 3e38 becomes about -1.5e38 and stays finite.
            v = -0.5 * v + 0.25;
        }
    }

    Stimulus sampled;
    sampled.names = main.names;
    // Holds what an importer with 30 ms steps would set: the change at 0.05 appears at 0.06. A row
    // is added when the values differ from the last one. NaN is unequal to itself, so from 2.52 on
    // each point adds a row; a repeated row leaves the inputs as they are.
    for (double t : fixedPoints(0.03)) {
        const std::vector<double>& row = sampleAt(main, t);
        if (sampled.rows.empty() || row != sampled.rows.back().second) {
            sampled.rows.push_back({t, row});
        }
    }
    return {{"main", main}, {"other", other}, {"main-30ms", sampled}};
}

std::string stimulusCsv(const Stimulus& stimulus)
{
    std::string csv = "time";
    for (const std::string& name : stimulus.names) {
        csv += "," + name;
    }
    csv += "\n";
    for (const auto& [time, row] : stimulus.rows) {
        csv += g17(time);
        for (double v : row) {
            char text[40];
            // The binary32 value exactly, as the FMU rounds what it is given.
            float f = static_cast<float>(v);
            // NaN and infinity are written by hand because the text that printf gives them, such
            // as "-nan", depends on the platform. For the rest, nine significant digits are enough
            // to read the same binary32 value back.
            if (std::isnan(f)) {
                std::snprintf(text, sizeof text, "nan");
            } else if (std::isinf(f)) {
                std::snprintf(text, sizeof text, f > 0 ? "inf" : "-inf");
            } else {
                std::snprintf(text, sizeof text, "%.9g", static_cast<double>(f));
            }
            csv += std::string(",") + text;
        }
        csv += "\n";
    }
    return csv;
}

std::int64_t referenceTicks(const Fmu& fmu)
{
    // With a period of 0.01 and a stop time of 3 this is 300: ticks 0 to 299 run, and the one at 3
    // does not. A Drive that reaches the stop time therefore needs exactly this many rows.
    return ticksBefore(fmu.basePeriod, kStopTime);
}

Trace readTrace(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error(path + ": cannot be read");
    }
    // The line is cut at each comma before quotes are stripped from a field, so a column name must
    // not contain a comma.
    auto split = [](const std::string& line) {
        std::vector<std::string> fields;
        std::stringstream stream(line);
        std::string field;
        while (std::getline(stream, field, ',')) {
            if (field.size() >= 2 && field.front() == '"' && field.back() == '"') {
                field = field.substr(1, field.size() - 2);
            }
            fields.push_back(field);
        }
        return fields;
    };
    Trace trace;
    std::string line;
    if (!std::getline(in, line)) {
        throw std::runtime_error(path + ": empty");
    }
    std::vector<std::string> header = split(line);
    // The first column is left out here and in the rows below, where i starts at 1, so rows[r][k]
    // belongs to names[k].
    trace.names.assign(header.begin() + 1, header.end());
    for (int number = 2; std::getline(in, line); ++number) {
        std::vector<std::string> fields = split(line);
        if (fields.size() != header.size()) {
            throw std::runtime_error(path + ":" + std::to_string(number) + ": " + std::to_string(fields.size()) +
                                     " fields, the header has " + std::to_string(header.size()));
        }
        std::vector<std::uint32_t> row;
        for (std::size_t i = 1; i < fields.size(); ++i) {
            char* end = nullptr;
            unsigned long bits = std::strtoul(fields[i].c_str(), &end, 16);
            // With base 16 strtoul also takes digits without "0x", so the prefix is tested
            // separately, and *end finds anything left behind the digits. "0x3f800000" is taken,
            // the bits of 1.0; "1.0" is refused.
            if (fields[i].rfind("0x", 0) != 0 || *end != '\0') {
                throw std::runtime_error(path + ":" + std::to_string(number) + ": column " + header[i] +
                                         ": not a bit pattern: " + fields[i]);
            }
            row.push_back(static_cast<std::uint32_t>(bits));
        }
        trace.rows.push_back(std::move(row));
    }
    return trace;
}

// Each check makes its own instances, so a failure in one does not disturb the next, and all of
// them run. `references` has to hold "main", "other" and "main-30ms", since the checks fetch them
// with at(), which throws for a missing key. The count is returned, and checkNativeBinary adds it
// to the test's own.
int runChecks(const Api& api, const Fmu& fmu, const std::map<std::string, Trace>& references)
{
    Failures failures;
    const std::map<std::string, Stimulus> all = stimuli(fmu);
    checkInstantiation(api, fmu, failures);
    checkTraces(api, fmu, all, references, failures);
    checkInterleaved(api, fmu, all, references, failures);
    checkReset(api, fmu, all, references, failures);
    checkBadCalls(api, fmu, all, references, failures);
    checkStates(api, fmu, all, references, failures);
    checkOrder(api, fmu, failures);
    checkStopTime(api, fmu, failures);
    return failures.count;
}

} // namespace fmutest
