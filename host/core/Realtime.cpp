/*
 * Turns pacing options into checked settings, applies them to the process for the length of a run,
 * and renders the measured figures as text or JSON. PacedRun ties the steps together: its
 * constructor checks the options and attaches a pacer to the session, start() changes the process,
 * and finish() collects the report and then puts the process back. Bad options therefore raise
 * InputError before anything is changed, while a setting the system refuses raises RunError from
 * start().
 */
#include "Realtime.h"

#include "Errors.h"
#include "Histogram.h"
#include "Platform.h"

#include <algorithm>
#include <cstdio>

namespace modelhost {

namespace {

// Keeps to one unit whatever the size, so that the minimum, median and maximum on a line compare
// directly; duration() picks the unit instead.
std::string microseconds(double nanoseconds)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.1f us", nanoseconds / 1000);
    return text;
}

// A duration in the unit that shows it: "40 ns", "12.5 us", "25.3 ms".
std::string duration(double nanoseconds)
{
    char text[64];
    if (nanoseconds < 1000) {
        std::snprintf(text, sizeof text, "%.0f ns", nanoseconds);
    } else if (nanoseconds < 1e6) {
        std::snprintf(text, sizeof text, "%.1f us", nanoseconds / 1e3);
    } else {
        std::snprintf(text, sizeof text, "%.1f ms", nanoseconds / 1e6);
    }
    return text;
}

} // namespace

// Reads numbers and ranges separated by commas, and returns them sorted without duplicates, as
// formatCpuList needs them. "2-3,0,3" gives 0, 2, 3. Blanks are not accepted, and each error
// quotes the text and says what is wrong with it.
std::vector<int> parseCpuList(std::string_view text, int cpuCount)
{
    const std::string where = "--cpu " + std::string(text) + ": ";
    if (text.empty()) {
        throw InputError("--cpu \"\": expected CPU numbers such as 2 or 0,2-3");
    }
    std::vector<int> cpus;
    std::size_t at = 0;
    // A CPU number at `at`, moving past it.
    auto number = [&] {
        const std::size_t begin = at;
        long value = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            value = std::min<long>(value * 10 + (text[at] - '0'), 1L << 30);
            ++at;
        }
        // No digit was read. This catches an empty place wherever it occurs: "2," ends too early,
        // while ",2" and "-1" stop at an unexpected character.
        if (at == begin) {
            throw InputError(where +
                             (at < text.size() ? "unexpected '" + std::string(1, text[at]) + "'"
                                               : std::string("a CPU number is missing at the end")) +
                             "; expected CPU numbers such as 2 or 0,2-3");
        }
        // Checking each number here also bounds the range loop below, since neither end can reach
        // cpuCount.
        if (value >= cpuCount) {
            throw InputError(where + "CPU " + std::string(text.substr(begin, at - begin)) +
                             " does not exist: this machine has CPUs 0-" + std::to_string(cpuCount - 1));
        }
        return static_cast<int>(value);
    };
    for (;;) {
        const int first = number();
        int last = first;
        if (at < text.size() && text[at] == '-') {
            ++at;
            last = number();
            if (last < first) {
                throw InputError(where + "the range " + std::to_string(first) + "-" + std::to_string(last) +
                                 " runs backwards");
            }
        }
        for (int cpu = first; cpu <= last; ++cpu) {
            cpus.push_back(cpu);
        }
        if (at == text.size()) {
            break;
        }
        if (text[at] != ',') {
            throw InputError(where + "unexpected '" + std::string(1, text[at]) +
                             "'; expected CPU numbers such as 2 or 0,2-3");
        }
        // Past the comma the loop must read another number, which is why a trailing comma is an
        // error and not an empty entry.
        ++at;
    }
    std::sort(cpus.begin(), cpus.end());
    cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
    return cpus;
}

// Joins runs of neighbouring numbers: 0, 1, 2, 5 gives "0-2,5". The input must be sorted and free
// of duplicates, because a run grows only while the next number is exactly one higher. An empty
// list gives empty text.
std::string formatCpuList(const std::vector<int>& cpus)
{
    std::string text;
    for (std::size_t i = 0; i < cpus.size();) {
        std::size_t j = i;
        while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) {
            ++j;
        }
        text += text.empty() ? "" : ",";
        text += std::to_string(cpus[i]);
        if (j > i) {
            text += "-";
            text += std::to_string(cpus[j]);
        }
        i = j + 1;
    }
    return text;
}

void checkRealtimeFactor(double factor, const std::string& given)
{
    // Written as a negated range test so that NaN, which fails both comparisons, is rejected as
    // well.
    if (!(factor >= kMinRealtimeFactor && factor <= kMaxRealtimeFactor)) {
        char range[64];
        std::snprintf(range, sizeof range, "from %g to %g", kMinRealtimeFactor, kMaxRealtimeFactor);
        throw InputError(given + ": expected a factor " + range + " (2 runs twice as fast as the wall clock)");
    }
}

// Without `realtime`, any pacing option given is an error, since it would otherwise have no
// effect. `onOverrun` is looked at only for that check and is not part of the settings returned;
// PacedRun passes it to the pacer itself.
RealtimeSettings checkRealtimeOptions(bool realtime, std::optional<int> priority, const std::string& cpus,
                                      std::optional<OverrunPolicy> onOverrun)
{
    if (!realtime) {
        // Only the first misplaced option is named, in the order priority, CPUs, overrun policy.
        const char* option = priority ? "--priority" : !cpus.empty() ? "--cpu" : onOverrun ? "--on-overrun" : nullptr;
        if (option != nullptr) {
            throw InputError(std::string(option) + " applies to a paced run only: add --realtime");
        }
        return {};
    }
    RealtimeSettings settings;
    if (priority && (*priority < kMinRealtimePriority || *priority > kMaxRealtimePriority)) {
        throw InputError("--priority " + std::to_string(*priority) + ": expected " + std::to_string(kMinRealtimePriority) +
                         " to " + std::to_string(kMaxRealtimePriority) + " (higher runs first)");
    }
    settings.priority = priority;
    if (!cpus.empty()) {
        settings.cpus = parseCpuList(cpus, cpuCount());
    }
    return settings;
}

// Applies the settings one after another. Failing to lock memory is only noted for the report, but
// a refused CPU list or priority ends the set-up with a RunError.
RealtimeEnvironment::RealtimeEnvironment(const RealtimeSettings& settings)
{
    beginFineTimer();
    if (settings.lockMemory) {
        std::string why = lockMemory();
        // Anything but "not locked" holds some pages that must be let go again.
        locked_ = why.rfind("not locked", 0) != 0;
        memory_ = why.empty() ? "locked" : why;
    } else {
        memory_ = "not locked";
    }
    if (!settings.cpus.empty()) {
        const std::string list = formatCpuList(settings.cpus);
        if (std::string why = setCpuAffinity(settings.cpus); !why.empty()) {
            // The destructor does not run for an object whose constructor throws, so the steps
            // already taken must be undone by hand before the throw.
            undo();
            throw RunError("--cpu " + list + ": " + why);
        }
        cpus_ = list;
    }
    if (settings.priority) {
        if (std::string why = setRealtimePriority(*settings.priority); !why.empty()) {
            undo();
            throw RunError("--priority " + std::to_string(*settings.priority) + ": " + why);
        }
        priority_ = settings.priority;
    }
}

RealtimeEnvironment::~RealtimeEnvironment()
{
    undo();
}

// Goes back in the reverse order of the constructor. It also runs after a partial set-up, so the
// restore calls can come without a matching change before them.
void RealtimeEnvironment::undo() noexcept
{
    restorePriority();
    restoreCpuAffinity();
    if (locked_) {
        unlockMemory();
        locked_ = false;
    }
    endFineTimer();
}

// Completes the pacer's own figures with each model's step times and the process settings.
// `environment` may be null, in which case priority, CPUs and memory stay as the pacer's report
// left them.
RealtimeReport fillRealtimeReport(const RealtimePacer& pacer, const Session& session,
                                  const RealtimeEnvironment* environment)
{
    RealtimeReport report = pacer.report();
    const std::vector<ModelRow>& models = session.description().models;
    for (std::size_t row = 0; row < models.size(); ++row) {
        StepTimeStats stats;
        stats.model = models[row].name;
        try {
            const NanosecondHistogram& times = session.stepTimes(row);
            stats.steps = times.total();
            stats.minNs = times.min();
            stats.medianNs = times.quantile(0.5);
            stats.p99Ns = times.quantile(0.99);
            stats.maxNs = times.max();
        } catch (const std::out_of_range&) {
            // A model without timings is left out of the list altogether, unlike one that was
            // timed but made no steps, which appears with a count of 0.
            continue; // the session did not time its steps
        }
        report.stepTimes.push_back(stats);
    }
    if (environment != nullptr) {
        report.priority = environment->priority();
        report.cpus = environment->cpus();
        report.memory = environment->memory();
    }
    return report;
}

PacedRun::PacedRun(const PacingOptions& options, Session& session)
{
    settings_ = checkRealtimeOptions(true, options.priority, options.cpus, options.onOverrun);
    // The period is in seconds and the pacer wants nanoseconds: 0.001 s becomes 1000000. The
    // factor goes in separately and is not applied here.
    pacer_.emplace(session.schedule().clock.decimalPeriod() * 1e9, options.factor,
                   options.onOverrun.value_or(OverrunPolicy::Continue));
    // The session gets the address of the pacer held inside this object, so this object must stay
    // in place and alive while the session paces by it.
    session.setPacer(&*pacer_);
    session.timeSteps(true);
}

// Does nothing on an object without a pacer, so a caller need not tell paced from unpaced runs. If
// the set-up throws, `environment_` stays empty and finish() reports nothing.
void PacedRun::start()
{
    if (pacer_) {
        environment_.emplace(settings_);
    }
}

std::optional<RealtimeReport> PacedRun::finish(const Session& session)
{
    // Not paced, or the set-up failed before the first tick: nothing to report.
    if (!pacer_ || !environment_) {
        return std::nullopt;
    }
    RealtimeReport report = fillRealtimeReport(*pacer_, session, environment_ ? &*environment_ : nullptr);
    // Priority, affinity and memory are restored only after the report has read them from the
    // environment. A second call finds it empty and returns nothing.
    environment_.reset();
    return report;
}

// Builds one line of pacing figures and, if any model was timed, a second line of step times. The
// parenthesis opened in `head` is closed only after the optional count of skipped deadlines.
std::string formatRealtimeText(const RealtimeReport& rt)
{
    char head[512];
    std::snprintf(head, sizeof head,
                  "modelhost: real time x%g: %lld ticks, %lld overruns (started more than %s late; on overrun: %s",
                  rt.factor, static_cast<long long>(rt.ticks), static_cast<long long>(rt.overruns),
                  duration(rt.overrunThresholdNs).c_str(), overrunPolicyName(rt.onOverrun));
    std::string text = head;
    if (rt.onOverrun == OverrunPolicy::Skip) {
        text += ", " + std::to_string(rt.skippedDeadlines) + " deadlines skipped";
    }
    text += "), lateness min " + microseconds(rt.latenessMinNs) + ", median " + microseconds(rt.latenessMedianNs) +
            ", p99 " + microseconds(rt.latenessP99Ns) + ", max " + microseconds(rt.latenessMaxNs) + "; achieved factor ";
    if (rt.achievedFactor) {
        char factor[32];
        std::snprintf(factor, sizeof factor, "%.4g", *rt.achievedFactor);
        text += factor;
    } else {
        text += "n/a";
    }
    text += "; " + (rt.priority ? "priority " + std::to_string(*rt.priority) : std::string("normal priority"));
    if (!rt.cpus.empty()) {
        text += ", CPUs " + rt.cpus;
    }
    if (!rt.memory.empty()) {
        text += ", memory " + rt.memory;
    }
    text += "\n";
    if (!rt.stepTimes.empty()) {
        text += "modelhost: step times:";
        for (std::size_t i = 0; i < rt.stepTimes.size(); ++i) {
            const StepTimeStats& s = rt.stepTimes[i];
            // Without steps there are no times to show, so the model gets "no steps" in place of
            // figures.
            if (s.steps == 0) {
                text += (i > 0 ? "; " : " ") + s.model + " no steps";
                continue;
            }
            text += (i > 0 ? "; " : " ") + s.model + " min " + microseconds(s.minNs) + ", median " +
                    microseconds(s.medianNs) + ", p99 " + microseconds(s.p99Ns) + ", max " + microseconds(s.maxNs) +
                    " (" + std::to_string(s.steps) + " steps)";
        }
        text += "\n";
    }
    return text;
}

// Keeps the same keys in every report: a figure that does not apply, such as the priority of a
// normal run, is null and not left out. Times stay in nanoseconds here, where the text form scales
// them.
nlohmann::ordered_json realtimeJson(const RealtimeReport& rt)
{
    nlohmann::ordered_json steps = nlohmann::ordered_json::object();
    for (const StepTimeStats& s : rt.stepTimes) {
        // A default-built JSON value is null, so a model without steps shows null times beside its
        // count of 0 and no misleading zeros.
        auto figure = [&](double value) { return s.steps > 0 ? nlohmann::ordered_json(value) : nlohmann::ordered_json(); };
        steps[s.model] = {{"steps", s.steps},
                          {"min", figure(s.minNs)},
                          {"median", figure(s.medianNs)},
                          {"p99", figure(s.p99Ns)},
                          {"max", figure(s.maxNs)}};
    }
    return {
        {"factor", rt.factor},
        {"achievedFactor", rt.achievedFactor ? nlohmann::ordered_json(*rt.achievedFactor) : nlohmann::ordered_json()},
        {"ticks", rt.ticks},
        {"overruns", rt.overruns},
        {"overrunThresholdNs", rt.overrunThresholdNs},
        {"onOverrun", overrunPolicyName(rt.onOverrun)},
        {"skippedDeadlines", rt.skippedDeadlines},
        {"stoppedAtTick", rt.stoppedAtTick ? nlohmann::ordered_json(*rt.stoppedAtTick) : nlohmann::ordered_json()},
        {"latenessNs",
         {{"min", rt.latenessMinNs}, {"median", rt.latenessMedianNs}, {"p99", rt.latenessP99Ns}, {"max", rt.latenessMaxNs}}},
        {"wakeMarginNs", rt.wakeMarginNs},
        {"priority", rt.priority ? nlohmann::ordered_json(*rt.priority) : nlohmann::ordered_json()},
        {"cpus", rt.cpus.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(rt.cpus)},
        {"memory", rt.memory},
        {"stepTimesNs", steps},
    };
}

std::string overrunStopMessage(const RealtimeReport& rt, std::int64_t ticksCompleted)
{
    // An empty result means the run was not stopped by an overrun, so a caller can test the text
    // itself.
    if (!rt.stoppedAtTick) {
        return {};
    }
    return "tick " + std::to_string(*rt.stoppedAtTick) + " could start only " + duration(rt.stoppedLatenessNs) +
           " after its deadline, more than one tick interval (" + duration(rt.overrunThresholdNs) +
           "): the run stopped there (--on-overrun stop); the output holds the " + std::to_string(ticksCompleted) +
           " completed ticks";
}

} // namespace modelhost
