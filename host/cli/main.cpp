// modelhost: the command line. Parses arguments into plain option values, hands them to
// modelhost_core / modelhost_text, prints what they report, and maps errors to exit codes.
#include "Bench.h"
#include "Compare.h"
#include "Describe.h"
#include "Errors.h"
#include "FmuCommand.h"
#include "Number.h"
#include "Platform.h"
#include "Run.h"
#include "Session.h"
#include "Stimulus.h"
#include "Tables.h"

#include <CLI/CLI.hpp>

#include <atomic>
#include <cstdio>
#include <iostream>

using namespace modelhost;

namespace {

constexpr const char* kVersion = "modelhost 1.0";

const char* const kRunHelp =
    "Runs the library's models tick by tick and records them.\n"
    "\n"
    "Schedule: the base tick is the shortest period in the model table; a model whose period is n\n"
    "times it steps at ticks 0, n, 2n, ..., models in table order within a tick. Tick k is at time\n"
    "k times the shortest decimal of the base period (0.01 for a 0.01f period), from the integer k.\n"
    "--stop-time S runs the ticks before S: S = 1 on a 0.01 s base runs 100 ticks, at 0 .. 0.99 s.\n"
    "\n"
    "Each tick k: every input gets its stimulus value for tick k, then a re-init due at k calls the\n"
    "init export again (the inputs stay in the exchange buffer), then the due models step, then the\n"
    "row for tick k is recorded (ticks 0, K, 2K, ... with --decimate K). Inputs without a stimulus\n"
    "hold +0.0. --reinit-at S falls on the first tick at or after S (within a millionth of a base\n"
    "period); a multi-rate model keeps its phase across a re-init.\n"
    "\n"
    "Recording: CSV with a header `time,NAME,...` and `\\n` line ends; values in the shortest decimal\n"
    "that reads back to the same binary32 (nan, inf, -inf, -0), or bit patterns such as 0x3f800000\n"
    "with --hex; the time column is the tick's exact decimal time in either case. --record takes\n"
    "names or globs (* and ?) over inputs, outputs and signals, repeated or comma-separated; by\n"
    "default every output and signal is recorded. -o FILE.mat writes a MAT file (native build with\n"
    "libmatio only) with a double vector `time` and a single vector per column, names made valid\n"
    "identifiers (\"Model/Discrete Filter\" -> Model_Discrete_Filter); it is held in memory until\n"
    "the end: 8 + 4 x columns bytes per row. Files are written under a temporary name and renamed\n"
    "into place when complete; a failed run leaves the target untouched.\n"
    "\n"
    "--input FILE.csv: a header `time,NAME,...` naming input ports, then rows held from their time\n"
    "until the next row (zero-order hold); a row at time T applies from the first tick at or after\n"
    "T (within a millionth of a base period; a row at 0.5 applies at tick 50 of a 0.01 s base).\n"
    "Before the first row applies the input reads +0.0; rows on the same tick: the last one wins.\n"
    "An input may be given by --set or by --input, not both.\n"
    "\n"
    "--plot FILE.svg|FILE.png: inputs, outputs and signals in panels against time, drawn by\n"
    "gnuplot (native build); long runs are decimated so that each series has at most 20000 points.\n"
    "\n"
    "--realtime[=FACTOR]: tick k starts no earlier than t0 + k x base period / FACTOR on the\n"
    "monotonic clock. Lateness is how long after its deadline a tick started; a tick overruns when\n"
    "it starts more than one paced tick interval late. The report on standard error (and in\n"
    "--summary) gives ticks, overruns, lateness min/median/p99/max (percentiles within 1%) and the\n"
    "achieved factor.\n"
    "\n"
    "Ctrl-C stops at a tick boundary; the files then hold every completed tick; exit code 130.\n"
    "Exit codes: 0 done, 1 the run or the library failed, 2 bad input or usage, 130 interrupted.\n"
    "\n";

// Writes the progress bar on standard error once a run has taken a second.
class TerminalProgress final : public TickObserver {
public:
    static constexpr std::int64_t kEvery = 4096; // ticks between looks at the clock

    explicit TerminalProgress(std::int64_t total) : total_(total), started_(monotonicNanoseconds()) {}

    void observe(std::int64_t done) override
    {
        std::int64_t now = monotonicNanoseconds();
        if (now - started_ < 1000000000 || now - lastDrawn_ < 100000000 || total_ <= 0) {
            return;
        }
        lastDrawn_ = now;
        shown_ = true;
        constexpr int kWidth = 30;
        double fraction = static_cast<double>(done) / static_cast<double>(total_);
        int filled = static_cast<int>(fraction * kWidth);
        char bar[kWidth + 1];
        for (int i = 0; i < kWidth; ++i) {
            bar[i] = i < filled ? '#' : '.';
        }
        bar[kWidth] = '\0';
        std::fprintf(stderr, "\rmodelhost: [%s] %3d%%  %lld / %lld ticks", bar, static_cast<int>(fraction * 100),
                     static_cast<long long>(done), static_cast<long long>(total_));
        std::fflush(stderr);
    }

    void clear()
    {
        if (shown_) {
            std::fprintf(stderr, "\r%-78s\r", "");
            std::fflush(stderr);
        }
    }

private:
    std::int64_t total_;
    std::int64_t started_;
    std::int64_t lastDrawn_ = 0;
    bool shown_ = false;
};

// Ctrl-C asks the running session to stop at the next tick boundary.
std::atomic<Session*> interruptible{nullptr};
std::atomic<bool> interrupted{false};

void stopRunningSession()
{
    interrupted.store(true);
    if (Session* session = interruptible.load()) {
        session->requestStop();
    }
}

// Lists --record takes repeated options; CLI11 must not eat the library argument after one.
template <typename T>
CLI::Option* addRepeatable(CLI::App* app, const std::string& name, std::vector<T>& values, const std::string& help)
{
    return app->add_option(name, values, help)->allow_extra_args(false);
}

void reportError(const char* kind, const std::exception& error)
{
    std::fprintf(stderr, "modelhost: %s%s\n", kind, error.what());
}

void printRealtime(const RealtimeReport& rt)
{
    std::fprintf(stderr,
                 "modelhost: real time x%g: %lld ticks, %lld overruns (started more than %.0f us late), "
                 "lateness min %.1f us, median %.1f us, p99 %.1f us, max %.1f us; achieved factor %.4g\n",
                 rt.factor, static_cast<long long>(rt.ticks), static_cast<long long>(rt.overruns),
                 rt.overrunThresholdNs / 1000, rt.latenessMinNs / 1000, rt.latenessMedianNs / 1000,
                 rt.latenessP99Ns / 1000, rt.latenessMaxNs / 1000, rt.achievedFactor);
}

int runDescribe(const std::string& path, bool json)
{
    std::unique_ptr<Instance> instance = Instance::open(path);
    if (json) {
        std::cout << describeAsJson(*instance->library(), instance->description()).dump(2) << '\n';
    } else {
        writeDescription(*instance->library(), instance->description(), std::cout);
    }
    std::cout.flush();
    return kExitOk;
}

int runRun(const RunRequest& request, bool quiet)
{
    std::unique_ptr<TerminalProgress> progress;
    RunHooks hooks;
    hooks.beforeFirstTick = [&](Session& session, std::int64_t ticks) {
        if (!quiet && isTerminal(stderr)) {
            progress = std::make_unique<TerminalProgress>(ticks);
            session.addObserver(*progress, TerminalProgress::kEvery);
        }
        interruptible.store(&session);
        onInterrupt(stopRunningSession);
        // A Ctrl-C that came while the run was being set up.
        if (interrupted.load()) {
            session.requestStop();
        }
    };
    hooks.afterLastTick = [&](Session& session) {
        interruptible.store(nullptr);
        if (progress) {
            session.removeObserver(*progress);
            progress->clear();
        }
    };
    RunReport report = executeRun(request, hooks);
    const RunCounts& counts = report.counts;
    if (counts.realtime) {
        printRealtime(*counts.realtime);
    }
    if (!quiet) {
        for (const std::string& file : report.filesWritten) {
            std::fprintf(stderr, "modelhost: wrote %s\n", file.c_str());
        }
    }
    if (counts.interrupted) {
        std::fprintf(stderr, "modelhost: interrupted after %lld of the run's ticks; the output holds every completed tick\n",
                     static_cast<long long>(counts.ticksRun));
        return kExitInterrupted;
    }
    return kExitOk;
}

int runBenchCommand(const BenchOptions& options, bool json)
{
    BenchResult result = runBench(options);
    if (json) {
        std::cout << benchJson(result).dump(2) << '\n';
    } else {
        writeBenchText(result, std::cout);
    }
    return kExitOk;
}

} // namespace

int main(int argc, char** argv)
{
    // Every output byte for byte: no "\r\n" from Windows text mode.
    setBinaryMode(stdout);

    CLI::App app{"modelhost: describes, runs, records, compares and benchmarks model libraries that export "
                 "the slInit interface"};
    // Options start with '-' on every platform: "/path/to/lib" is a file, also on Windows.
    app.allow_windows_style_options(false);
    app.set_version_flag("--version", kVersion);
    app.require_subcommand(1);
    app.footer("Exit codes: 0 done, 1 the run or the library failed (or compare found differences), 2 bad input "
               "or usage, 130 interrupted.");

    // describe
    std::string describePath;
    bool describeJson = false;
    CLI::App* describe = app.add_subcommand("describe", "What the library's tables say: version bytes, models, "
                                                        "ports by group, host blocks");
    describe->add_option("LIB", describePath, "the model library (.so natively, .dll on Windows)")->required()->type_name("FILE");
    describe->add_flag("--json", describeJson, "the same facts as JSON");

    // run
    RunRequest run;
    std::vector<std::string> runSets;
    bool runQuiet = false;
    std::int64_t runTicks = -1;
    double stopTime = -1.0;
    std::string realtime;
    CLI::App* runApp = app.add_subcommand("run", "Run the library's models and record them");
    runApp->footer(std::string(kRunHelp) + kStimulusHelp);
    runApp->add_option("LIB", run.library, "the model library")->required()->type_name("FILE");
    auto* ticksOption = runApp->add_option("--ticks", runTicks, "number of base ticks to run")->type_name("N");
    auto* stopOption =
        runApp->add_option("--stop-time", stopTime, "run the ticks before this time (seconds)")->type_name("SECONDS");
    ticksOption->excludes(stopOption);
    addRepeatable(runApp, "--set", runSets, "a stimulus for an input port (repeatable; SPEC below)")->type_name("NAME=SPEC");
    addRepeatable(runApp, "--input", run.inputFiles, "stimulus CSV: time,NAME,... rows held until the next (repeatable)")
        ->type_name("FILE.csv");
    addRepeatable(runApp, "--reinit-at", run.reinitAt, "call the init export again before this time's steps (repeatable)")
        ->type_name("SECONDS");
    addRepeatable(runApp, "--record", run.records, "columns, comma-separated or repeated (default: outputs and signals)")
        ->type_name("NAME|GLOB");
    runApp->add_option("--decimate", run.decimate, "record every K-th tick (ticks 0, K, 2K, ...)")->type_name("K");
    runApp->add_option("-o,--output", run.output, "output file: .csv, or .mat for a MAT file; - is standard output")
        ->capture_default_str()
        ->type_name("FILE");
    runApp->add_flag("--hex", run.hex, "values as binary32 bit patterns (0x3f800000) for exact comparison");
    runApp->add_option("--plot", run.plot, "also draw inputs, outputs and signals into FILE.svg or FILE.png")
        ->type_name("FILE");
    auto* realtimeOption =
        runApp->add_flag("--realtime", realtime, "pace ticks to the wall clock, FACTOR times as fast (default 1)")
              ->option_text("[=FACTOR]");
    runApp->add_option("--summary", run.summary, "write the run's counts (and the real-time report) as JSON")
        ->type_name("FILE.json");
    runApp->add_flag("-q,--quiet", runQuiet, "no progress bar and no notes on standard error");

    // compare
    CompareOptions compare;
    double absTol = 0.0;
    double relTol = 0.0;
    std::uint32_t ulps = 0;
    CLI::App* compareApp = app.add_subcommand("compare", "Compare two traces written by run: bit-exact by default "
                                                         "(NaN equals NaN), exit 1 when they differ");
    compareApp->add_option("A", compare.a, "first trace CSV")->required()->type_name("FILE");
    compareApp->add_option("B", compare.b, "second trace CSV")->required()->type_name("FILE");
    auto* absOption =
        compareApp->add_option("--abs-tol", absTol, "values within this absolute difference pass")->type_name("X");
    auto* relOption =
        compareApp->add_option("--rel-tol", relTol, "values within this relative difference pass")->type_name("Y");
    auto* ulpsOption =
        compareApp->add_option("--ulps", ulps, "values within this many binary32 steps pass")->type_name("N");

    // bench
    BenchOptions bench;
    bool benchJsonOutput = false;
    CLI::App* benchApp = app.add_subcommand("bench", "Time each model's step through the table and modelhost's run "
                                                     "loop with and without CSV recording");
    benchApp->add_option("LIB", bench.library, "the model library")->required()->type_name("FILE");
    benchApp->add_option("--ticks", bench.ticks, "ticks per measurement")->capture_default_str()->type_name("N");
    benchApp->add_flag("--json", benchJsonOutput, "figures as JSON");

    // fmu
    fmu::FmuCommand fmuCommand = fmu::addFmuCommand(app);

    auto isCommand = [&](const char* name) {
        for (const CLI::App* command : {describe, runApp, compareApp, benchApp, fmuCommand.app}) {
            if (command->check_name(name)) {
                return true;
            }
        }
        return false;
    };
    if (argc > 1 && argv[1][0] != '-' && !isCommand(argv[1])) {
        std::fprintf(stderr, "modelhost: unknown command '%s'; the commands are describe, run, compare, bench and fmu\n",
                     argv[1]);
        return kExitUsage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        int code = app.exit(error);
        return code == 0 ? kExitOk : kExitUsage;
    }

    try {
        if (describe->parsed()) {
            return runDescribe(describePath, describeJson);
        }
        if (runApp->parsed()) {
            if (ticksOption->count() > 0) {
                run.ticks = runTicks;
            }
            if (stopOption->count() > 0) {
                run.stopTime = stopTime;
            }
            if (realtimeOption->count() > 0) {
                // A bare --realtime reads "true".
                run.realtimeFactor = realtime == "true" ? 1.0 : parseBinary64(realtime).value_or(-1.0);
            }
            for (const std::string& set : runSets) {
                std::size_t equals = set.find('=');
                if (equals == std::string::npos || equals == 0) {
                    throw InputError("--set " + set + ": expected NAME=SPEC, e.g. --set Gain=2");
                }
                run.sets.push_back({set.substr(0, equals), set.substr(equals + 1), "--set " + set});
            }
            return runRun(run, runQuiet);
        }
        if (compareApp->parsed()) {
            if (absOption->count() > 0) {
                compare.absTol = absTol;
            }
            if (relOption->count() > 0) {
                compare.relTol = relTol;
            }
            if (ulpsOption->count() > 0) {
                compare.ulps = ulps;
            }
            return compareTraces(compare, std::cout, std::cerr);
        }
        if (benchApp->parsed()) {
            return runBenchCommand(bench, benchJsonOutput);
        }
        if (fmuCommand.app->parsed()) {
            return fmu::runFmuCommand(fmuCommand);
        }
    } catch (const InputError& error) {
        reportError("", error);
        return kExitUsage;
    } catch (const RunError& error) {
        reportError("", error);
        return kExitFailed;
    } catch (const std::exception& error) {
        reportError("internal error: ", error);
        return kExitFailed;
    }
    return kExitUsage;
}
