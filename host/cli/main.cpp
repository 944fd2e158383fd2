// modelhost: the command line. Parses arguments into plain option values, hands them to
// modelhost_core / modelhost_text, prints what they report, and maps errors to exit codes.
#include "Bench.h"
#include "Compare.h"
#include "Describe.h"
#include "Errors.h"
#include "FmuCommand.h"
#include "Number.h"
#include "OutputFile.h"
#include "Platform.h"
#include "Realtime.h"
#include "Run.h"
#include "Session.h"
#include "Stimulus.h"
#include "Worker.h"
#include "Tables.h"

#include <CLI/CLI.hpp>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <cstdio>
#include <algorithm>
#include <cmath>
#include <iostream>
#include <sstream>

using namespace modelhost;

namespace {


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
    "--summary) gives ticks, overruns, lateness min/median/p99/max (percentiles within 1%), the\n"
    "achieved factor (n/a for fewer than two ticks) and each model's step times min/median/p99/max.\n"
    "The pacer sleeps until a margin before each deadline, learned from how late the system's\n"
    "wake-ups came (20 us .. 3 ms), and spins the rest: ticks start within microseconds of their\n"
    "deadlines, for some CPU time. Memory is locked (mlockall) where the locked-memory limit allows\n"
    "(the report says what was locked) and Linux timer slack is off during the run.\n"
    "--on-overrun continue (default): late ticks run back to back until the schedule has caught up;\n"
    "skip: the schedule moves on by the deadlines missed (counted in the report), no catching up;\n"
    "stop: the run ends before the first late tick, the output committed, exit code 1.\n"
    "--priority N (1..99): the ticks run under SCHED_FIFO at N; that needs root, CAP_SYS_NICE or a\n"
    "real-time priority limit (ulimit -r) of N, else the run fails before its first tick.\n"
    "--cpu LIST (2, 0,2-3): the ticks run on these CPUs only. Both need --realtime.\n"
    "Windows: --priority puts the process in the real-time priority class (the high class without\n"
    "the privilege) and the ticking thread at time-critical, whatever N; the system timer runs at\n"
    "1 ms during the run (timeBeginPeriod); there is no memory locking.\n"
    "\n"
    "The library runs in a worker process (modelhost started again): a crash, abort, exit or hang\n"
    "of the library ends the worker only; modelhost names the fault, the model and the tick, keeps\n"
    "every tick completed before it and exits with 1. What the library prints goes to standard\n"
    "error as 'modelhost: library: ...'. --step-timeout S ends a step or init that takes longer\n"
    "than S seconds the same way (off by default; in real time 10 paced periods, at least 1 s); an\n"
    "explicit S holds the load (the library's constructors and init export) to it too. Time spent\n"
    "stopped (Ctrl-Z, SIGSTOP) does not count. A worker killed by a signal from outside while not\n"
    "in a step is reported as such.\n"
    "--in-process loads the library into modelhost itself instead (for a debugger).\n"
    "Every output target is checked before the library is loaded: its folder, that it can be\n"
    "written, gnuplot for a plot, a format this build supports, and that it is neither an --input\n"
    "file, the library nor another output. A link is written through, keeping the permissions.\n"
    "\n"
    "Ctrl-C, SIGTERM and SIGHUP stop at a tick boundary; the files then hold every completed tick;\n"
    "exit code 130, 143 or 129 (by the first). One while the library loads runs no tick: the files\n"
    "hold the header only, or nothing when the load does not end within a second. More signals\n"
    "within 2 s of the first are the same stop (timeout(1) signals modelhost and then its process\n"
    "group); one after that ends modelhost at once, removing its temporary files and naming the\n"
    "outputs lost.\n"
    "Exit codes: 0 done, 1 the run or the library failed, 2 bad input or usage (a missing file, an output\n"
    "that cannot be written, a format this build does not support), 130 interrupted (143 SIGTERM, 129 SIGHUP).\n"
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

// Ctrl-C, SIGTERM and SIGHUP ask the running run to stop at the next tick boundary; the exit
// code then tells which (128 + the signal's number).
std::atomic<RunControl*> interruptible{nullptr};
std::atomic<int> interruptedBy{0};

void stopRunningRun(int signal)
{
    interruptedBy.store(signal);
    if (RunControl* control = interruptible.load()) {
        control->requestStop();
    }
}

// Standard output that could not be written (full, closed) is a failure.
int checkedStandardOutput()
{
    std::cout.flush();
    if (!std::cout || std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "modelhost: standard output: cannot write: %s\n", std::strerror(errno));
        return kExitFailed;
    }
    return kExitOk;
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
    std::fputs(formatRealtimeText(rt).c_str(), stderr);
}

int runDescribe(const std::string& path, bool json, bool inProcess)
{
    checkInputFile("", path);
    if (inProcess) {
        std::unique_ptr<Instance> instance = Instance::open(path);
        if (json) {
            std::cout << describeAsJson(*instance->library(), instance->description()).dump(2) << '\n';
        } else {
            writeDescription(*instance->library(), instance->description(), std::cout);
        }
    } else {
        std::cout << describeInWorker(path, json);
    }
    return checkedStandardOutput();
}

int runRun(const RunRequest& request, bool quiet)
{
    std::unique_ptr<TerminalProgress> progress;
    onInterrupt(stopRunningRun);
    RunHooks hooks;
    hooks.beforeFirstTick = [&](RunControl& control, std::int64_t ticks) {
        if (!quiet && isTerminal(stderr)) {
            progress = std::make_unique<TerminalProgress>(ticks);
            control.watchProgress(*progress, TerminalProgress::kEvery);
        }
        interruptible.store(&control);
        // A signal that came while the run was being set up.
        if (interruptedBy.load() != 0) {
            control.requestStop();
        }
    };
    hooks.stopRequested = [] { return interruptedBy.load() != 0; };
    hooks.afterLastTick = [&](RunControl& control) {
        interruptible.store(nullptr);
        if (progress) {
            control.unwatchProgress(*progress);
            progress->clear();
        }
    };
    RunReport report = executeRun(request, hooks);
    const RunCounts& counts = report.counts;
    for (const std::string& note : report.notes) {
        std::fprintf(stderr, "modelhost: %s\n", note.c_str());
    }
    if (counts.realtime) {
        printRealtime(*counts.realtime);
    }
    if (!quiet) {
        for (const std::string& file : report.filesWritten) {
            std::fprintf(stderr, "modelhost: wrote %s\n", file.c_str());
        }
    }
    if (counts.realtime && counts.realtime->stoppedAtTick) {
        std::fprintf(stderr, "modelhost: %s\n", overrunStopMessage(*counts.realtime, counts.ticksRun).c_str());
        return kExitFailed;
    }
    if (report.failure) {
        std::fprintf(stderr, "modelhost: %s; the output holds the %lld ticks completed before\n", report.failure->c_str(),
                     static_cast<long long>(counts.ticksRun));
        return kExitFailed;
    }
    if (counts.interrupted) {
        if (counts.ticksRun == 0) {
            std::fprintf(stderr, "modelhost: interrupted before the run's first tick; no tick ran\n");
        } else {
            std::fprintf(stderr,
                         "modelhost: interrupted after %lld of the run's ticks; the output holds every completed tick\n",
                         static_cast<long long>(counts.ticksRun));
        }
        int signal = interruptedBy.load();
        return signal != 0 ? 128 + signal : kExitInterrupted;
    }
    return kExitOk;
}

int runBenchCommand(const BenchOptions& options, bool json, bool inProcess)
{
    checkInputFile("", options.library);
    if (inProcess) {
        BenchResult result = runBench(options);
        if (json) {
            std::cout << benchJson(result).dump(2) << '\n';
        } else {
            writeBenchText(result, std::cout);
        }
    } else {
        std::cout << benchInWorker(options, json);
    }
    return checkedStandardOutput();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], kWorkerArgument) == 0) {
        return workerMain(argc, argv);
    }
    // Every output byte for byte: no "\r\n" from Windows text mode.
    setBinaryMode(stdout);
    ignoreBrokenPipes();

    CLI::App app{"modelhost: describes, runs, records, compares and benchmarks model libraries that export "
                 "the slInit interface"};
    // Options start with '-' on every platform: "/path/to/lib" is a file, also on Windows.
    app.allow_windows_style_options(false);
    app.set_version_flag("--version", kModelhostVersion);
    app.require_subcommand(1);
    app.footer("Exit codes: 0 done, 1 the run or the library failed (or compare found differences), 2 bad input "
               "or usage (a missing file, an output that cannot be written), 130 interrupted (143 SIGTERM, 129 SIGHUP).");

    // describe
    std::string describePath;
    bool describeJson = false;
    CLI::App* describe = app.add_subcommand("describe", "What the library's tables say: version bytes, models, "
                                                        "ports by group, host blocks");
    describe->add_option("LIB", describePath, "the model library (.so natively, .dll on Windows)")->required()->type_name("FILE");
    describe->add_flag("--json", describeJson, "the same facts as JSON");
    bool describeInProcess = false;
    describe->add_flag("--in-process", describeInProcess,
                       "load the library into modelhost itself, not into a worker process (for debugging)");

    // run
    RunRequest run;
    std::vector<std::string> runSets;
    bool runQuiet = false;
    std::string runTicks; // read by hand: CLI11 clamps a count beyond 2^63 - 1 without a word
    double stopTime = -1.0;
    std::string realtime;
    int priority = 0;
    std::string onOverrun;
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
    auto* priorityOption =
        runApp->add_option("--priority", priority, "real time: run the ticks under SCHED_FIFO at N (1..99; see below)")
            ->type_name("N");
    runApp->add_option("--cpu", run.cpus, "real time: run the ticks on these CPUs only (2, 0,2-3)")->type_name("LIST");
    runApp->add_option("--on-overrun", onOverrun, "real time: what a tick late by more than one interval does")
        ->check(CLI::IsMember({"continue", "skip", "stop"}))
        ->type_name("continue|skip|stop");
    runApp->add_option("--summary", run.summary, "write the run's counts (and the real-time report) as JSON")
        ->type_name("FILE.json");
    runApp->add_flag("--no-record", run.noRecord, "record nothing and format nothing (with --plot and --summary still)");
    runApp->add_flag("--in-process", run.inProcess,
                     "run the library inside modelhost, not in a worker process (for debugging: a fault in the "
                     "library then ends modelhost)");
    double stepTimeout = 0.0;
    auto* stepTimeoutOption =
        runApp->add_option("--step-timeout", stepTimeout,
                           "fail the run when one step (or init) takes longer than this; 0: no limit (the default; "
                           "in real time 10 paced periods, at least 1 s)")
            ->type_name("SECONDS");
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
    compareApp->footer("A value passes when its bits are equal (any NaN equals any NaN; +0 and -0 differ) or, with\n"
                       "tolerances, when it is within any one of them: |a - b| <= X, or |a - b| <= Y x max(|a|, |b|),\n"
                       "or at most N binary32 steps apart (+0 and -0 are 0 steps apart). NaN still equals only NaN\n"
                       "and an infinity only the same infinity. The time column takes --abs-tol and --rel-tol only.\n"
                       "The first difference is named by its data row (counted from 1 after the header), the row's\n"
                       "time and its line in each file.");
    auto* absOption =
        compareApp->add_option("--abs-tol", absTol, "values within this absolute difference pass")->type_name("X");
    auto* relOption =
        compareApp->add_option("--rel-tol", relTol, "values within this relative difference pass")->type_name("Y");
    auto* ulpsOption =
        compareApp->add_option("--ulps", ulps, "values within this many binary32 steps pass (any one tolerance suffices)")
            ->type_name("N");

    // bench
    BenchOptions bench;
    bool benchJsonOutput = false;
    CLI::App* benchApp = app.add_subcommand("bench", "Time each model's step through the table and modelhost's run "
                                                     "loop with and without CSV recording");
    benchApp->add_option("LIB", bench.library, "the model library")->required()->type_name("FILE");
    benchApp->add_option("--ticks", bench.ticks, "ticks per measurement")->capture_default_str()->type_name("N");
    benchApp->add_flag("--json", benchJsonOutput, "figures as JSON");
    bool benchInProcess = false;
    benchApp->add_flag("--in-process", benchInProcess,
                       "measure in modelhost itself, not in a worker process (the figures are the same)");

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
            return runDescribe(describePath, describeJson, describeInProcess);
        }
        if (runApp->parsed()) {
            if (ticksOption->count() > 0) {
                std::int64_t ticks = 0;
                const char* end = runTicks.data() + runTicks.size();
                const auto [stop, error] = std::from_chars(runTicks.data(), end, ticks);
                const bool negative = !runTicks.empty() && runTicks[0] == '-';
                if (stop == end && error == std::errc::result_out_of_range && !negative) {
                    throw InputError("--ticks " + runTicks + ": at most 4611686018427387904 (2^62, about 4.6e18)");
                }
                if (runTicks.empty() || stop != end || (error != std::errc() && !negative)) {
                    throw InputError("--ticks " + runTicks + ": expected a whole number of ticks");
                }
                run.ticks = error == std::errc() ? ticks : -1;
            }
            if (stopOption->count() > 0) {
                run.stopTime = stopTime;
            }
            if (realtimeOption->count() > 0) {
                // A bare --realtime reads "true".
                run.realtimeFactor = realtime == "true" ? 1.0 : parseBinary64(realtime).value_or(-1.0);
            }
            if (priorityOption->count() > 0) {
                run.priority = priority;
            }
            if (!onOverrun.empty()) {
                run.onOverrun = onOverrun == "stop" ? OverrunPolicy::Stop
                                : onOverrun == "skip" ? OverrunPolicy::Skip
                                                      : OverrunPolicy::Continue;
            }
            for (const std::string& set : runSets) {
                std::size_t equals = set.find('=');
                if (equals == std::string::npos || equals == 0) {
                    throw InputError("--set " + set + ": expected NAME=SPEC, e.g. --set Gain=2");
                }
                run.sets.push_back({set.substr(0, equals), set.substr(equals + 1), "--set " + set});
            }
            if (std::find(run.inputFiles.begin(), run.inputFiles.end(), "-") != run.inputFiles.end()) {
                // --input -: the stimulus comes on standard input, read whole before the run.
                setBinaryMode(stdin);
                std::ostringstream text;
                text << std::cin.rdbuf();
                run.standardInput = text.str();
            }
            if (stepTimeoutOption->count() > 0) {
                run.stepTimeoutSeconds = stepTimeout;
            }
            run.commandLine.assign(argv, argv + argc);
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
            return runBenchCommand(bench, benchJsonOutput, benchInProcess);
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
