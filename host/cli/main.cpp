// modelhost: the command line. Parses arguments into plain option values, hands them to
// modelhost_core / modelhost_text, prints what they report, and maps errors to exit codes.
#include "Bench.h"
#include "Compare.h"
#include "Describe.h"
#include "Errors.h"
#include "FmuCommand.h"
#if MODELHOST_HAVE_SERVE
#include "ServeCommand.h"
#endif
#include "Number.h"
#include "OutputFile.h"
#include "Platform.h"
#include "Realtime.h"
#include "Run.h"
#include "Session.h"
#include "Stimulus.h"
#include "Worker.h"
#include "Tables.h"
#include "XcpCommand.h"

#include <CLI/CLI.hpp>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <cstdio>
#include <algorithm>
#include <cmath>
#include <iostream>
#include <new>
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
    "names or globs (* and ?) over inputs, outputs and signals, repeated or comma-separated (blanks\n"
    "around a name are dropped: 'Gain, Singal'); by default every output and signal is recorded.\n"
    "-o FILE.mat writes a MAT file (native build with\n"
    "libmatio only) with a double vector `time` and a single vector per column, names made valid\n"
    "identifiers (\"Model/Discrete Filter\" -> Model_Discrete_Filter); it is held in memory until\n"
    "the end: 8 + 4 x columns bytes per row. Files are written under a temporary name and renamed\n"
    "into place when complete; a failed run leaves the target untouched.\n"
    "\n"
    "--input FILE.csv: a header `time,NAME,...` naming input ports, then rows held from their time\n"
    "until the next row (zero-order hold); a row at time T applies from the first tick at or after\n"
    "T (within a millionth of a base period; a row at 0.5 applies at tick 50 of a 0.01 s base).\n"
    "Before the first row applies the input reads +0.0; rows on the same tick: the last one wins.\n"
    "A recorded trace (CSV, hex CSV or MAT, e.g. of --record '*') replays as --input: it drives the\n"
    "inputs among its columns and leaves out its outputs and signals, saying which; a column that\n"
    "names no port is an error. --set NAME=SPEC overrides the column NAME of an --input file; two\n"
    "files may not give the same input.\n"
    "Values are NUMBERs as in SPEC below, bit patterns included, so a --hex trace given as --input\n"
    "replays bit for bit (NaN payloads, -0).\n"
    "--reinit-at takes a time or a comma-separated list of times (--reinit-at 0.5,1.5), repeatable.\n"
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
    "A trace on standard output (-o -) whose reader goes away (| head) stops the run: exit code 1.\n"
    "Exit codes: 0 done, 1 the run or the library failed, 2 bad input or usage (a missing file, an output\n"
    "that cannot be written, a format this build does not support), 130 interrupted (143 SIGTERM, 129 SIGHUP).\n"
    "\n";

const char* const kCompareHelp =
    "Reads two traces of modelhost run: CSV or MAT (native build with libmatio; another build says\n"
    "MAT is not supported, exit 2), in any mix. CSV values are read as run writes them and as\n"
    "--input reads them: decimals, inf, nan, hex floats, and bit patterns (0x and 1 to 8 hex digits,\n"
    "as --hex writes them). A MAT file is known by its name (.mat) or, for a named file, its header.\n"
    "Columns are matched by name (a MAT variable against the CSV column it was named after:\n"
    "Model_Discrete_Filter against \"Model/Discrete Filter\"); --columns and --ignore choose them. A\n"
    "chosen column that only one file holds is a difference, named in the verdict.\n"
    "\n"
    "Rows are matched by their time, the tick's exact decimal time in both files. Rows that one\n"
    "file has and the other lacks are a difference, except when one file records one row in K of\n"
    "the other from the first (a run with --decimate K): then the rows both record are compared and\n"
    "a note says how many. Times must increase within a file.\n"
    "\n"
    "A value passes when its bits are equal (any NaN equals any NaN, with --bits only the same bit\n"
    "pattern; +0 and -0 differ) or, with tolerances, when it is within any one of them:\n"
    "|a - b| <= X, or |a - b| <= Y x max(|a|, |b|), or at most N binary32 steps apart (+0 and -0\n"
    "are 0 steps apart). NaN still equals only NaN and an infinity only the same infinity: NaN\n"
    "against inf is a difference, counted under NaN/inf, with no distance in ulps.\n"
    "--tol 'regulator=ulps:2' --tol 'Model*=abs:1e-6,rel:1e-5' gives the signals whose names match\n"
    "(names or globs of * and ?; the first --tol that matches applies) their own tolerance;\n"
    "--abs-tol, --rel-tol and --ulps are the tolerance of the rest (none: bit for bit). A --tol,\n"
    "--columns or --ignore that matches no column is bad input.\n"
    "--tube WIDTH: a value outside its tolerance still passes when it lies within the range of the\n"
    "other trace's finite values in the WIDTH compared rows before and after (widened by the\n"
    "tolerance), each trace against the other: a signal shifted by up to WIDTH rows passes, a spike\n"
    "does not.\n"
    "\n"
    "The verdict: the headline, the first difference (its data row among the rows compared, its\n"
    "time and its line in each file, a row of a MAT file), and a table of the signals: verdict,\n"
    "tolerance, rows compared, rows outside, NaN/inf mismatches, max abs, max rel and max ulps\n"
    "over finite pairs, and the tick and time of the first row outside. A tick is the time over\n"
    "the finest time step of the two files (the tick itself for a run recorded at every tick).\n"
    "Reference packages (modelhost fmu --reference): a B named <Model>_ref.csv with <Model>_ref.opt\n"
    "beside it is taken as the reference: its RelTol is the default tolerance unless one is given,\n"
    "times match within a millionth of its StepSize (--time-tol sets another window), and A, an\n"
    "importer's result, may hold more rows and columns than B; B's must all be in A.\n"
    "\n"
    "--report FILE.json: the same as JSON. --junit FILE.xml: a JUnit report, one test case a\n"
    "signal (and one for rows and columns when they differ), each failure naming tick, time and\n"
    "values. --plot FILE.svg|FILE.png: per failing signal both traces overlaid and the difference\n"
    "b - a with the band its tolerance allows, the first failure marked (gnuplot, native build).\n"
    "\n"
    "Exit codes: 0 the traces agree, 1 they differ (a signal outside its tolerance, columns or rows\n"
    "only in one file), 2 bad input or usage (a file that cannot be read or is no trace, a malformed\n"
    "tolerance, a pattern that matches nothing). Output to a reader that goes away (| head) ends\n"
    "quietly with the verdict's code.\n";

// Writes the progress bar on standard error once a run has taken a second.
class TerminalProgress final : public RowObserver {
public:
    static constexpr std::int64_t kEvery = 4096; // ticks between looks at the clock

    explicit TerminalProgress(std::int64_t total) : total_(total), started_(monotonicNanoseconds()) {}

    void observe(std::int64_t done, std::span<const float>) override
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

// Standard output that could not be written (a full disk, /dev/full) is a failure, exit 1.
// A reader that went away (`modelhost describe LIB | head -1`) is not: what it wanted it has
// read, so modelhost ends quietly with the exit code it would have had.
int checkedStandardOutput()
{
    std::cout.flush();
    const bool failed = !std::cout || std::fflush(stdout) != 0 || std::ferror(stdout);
    if (!failed) {
        return kExitOk;
    }
    const int error = errno;
    if (readerHasGone(stdout)) {
        return kExitOk;
    }
    std::fprintf(stderr, "modelhost: standard output: cannot write: %s\n", std::strerror(error != 0 ? error : EIO));
    return kExitFailed;
}

// Help text that reads as usage: a positional taking one or two files shows as "LIB [LIB]",
// not CLI11's "LIB(1x)".
class HelpFormatter final : public CLI::Formatter {
public:
    std::string make_option_usage(const CLI::Option* option) const override
    {
        const int most = option->get_expected_max();
        if (most <= 1 || most >= CLI::detail::expected_max_vector_size) {
            return CLI::Formatter::make_option_usage(option);
        }
        const std::string name = make_option_name(option, true);
        std::string usage = name;
        for (int i = 1; i < option->get_expected_min(); ++i) {
            usage += " " + name;
        }
        for (int i = std::max(1, option->get_expected_min()); i < most; ++i) {
            usage += " [" + name + "]";
        }
        return usage;
    }
};

// CLI11's own words for a usage error, as a modelhost message: "Could not convert: --decimate
// = x" becomes "--decimate x: expected a whole number".
std::string usageMessage(const CLI::ParseError& error)
{
    std::string text = error.what();
    const std::string convert = "Could not convert: ";
    const std::size_t equals = text.find(" = ");
    if (text.rfind(convert, 0) == 0 && equals != std::string::npos) {
        const std::string option = text.substr(convert.size(), equals - convert.size());
        const std::string value = text.substr(equals + 3);
        const bool whole = option == "--decimate" || option == "--priority" || option == "--ulps" || option == "--ticks";
        return option + " " + value + (whole ? ": expected a whole number" : ": expected a number");
    }
    // "--ticks: 1 required N missing" becomes "--ticks: expected N after it".
    const std::string missing = " missing";
    const std::size_t required = text.find(": 1 required ");
    if (required != std::string::npos && text.size() > missing.size() &&
        text.compare(text.size() - missing.size(), missing.size(), missing) == 0) {
        const std::size_t type = required + std::string(": 1 required ").size();
        return text.substr(0, required) + ": expected " + text.substr(type, text.size() - missing.size() - type) +
               " after it";
    }
    return text;
}

// The whole of standard input (for --input -). More than memory holds is bad input, said so.
std::string readStandardInput()
{
    std::string text;
    try {
        char buffer[65536];
        std::size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
            text.append(buffer, got);
        }
    } catch (const std::bad_alloc&) {
        throw InputError("--input -: standard input is larger than the memory this process may use (" +
                         std::to_string(text.size()) + " bytes read)");
    }
    if (std::ferror(stdin)) {
        throw InputError(std::string("--input -: cannot read standard input: ") + std::strerror(errno));
    }
    return text;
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
            // Valid JSON also for names that are not UTF-8: such bytes read as U+FFFD.
            std::cout << describeAsJson(*instance->library(), instance->description())
                             .dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
                      << '\n';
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
            std::cout << benchJson(result).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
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
    // Before any file is opened: none may land on a closed standard stream's descriptor.
    openClosedStandardStreams();
    if (argc > 1 && std::strcmp(argv[1], kWorkerArgument) == 0) {
        return workerMain(argc, argv);
    }
    // Every output byte for byte: no "\r\n" from Windows text mode.
    setBinaryMode(stdout);
    ignoreBrokenPipes();

    CLI::App app{"modelhost: describes, runs, records, compares and benchmarks model libraries that export "
                 "the slInit interface"};
    app.formatter(std::make_shared<HelpFormatter>());
    // Options start with '-' on every platform: "/path/to/lib" is a file, also on Windows.
    app.allow_windows_style_options(false);
    app.set_version_flag("--version", kModelhostVersion);
    app.require_subcommand(1);
    app.footer("Exit codes: 0 done, 1 the run or the library failed (or compare found differences), 2 bad input "
               "or usage (a missing file, an output that cannot be written), 130 interrupted (143 SIGTERM, 129 SIGHUP).\n"
               "A library must be a regular file of at most 1 GiB; the environment variable MODELHOST_MAX_LIBRARY_SIZE "
               "sets another limit (bytes, or a number with K, M or G).");

    // describe
    std::string describePath;
    bool describeJson = false;
    CLI::App* describe = app.add_subcommand("describe", "What the library's tables say: version bytes, models, "
                                                        "ports by group, host blocks");
    describe->add_option("LIB", describePath, "the model library (.so natively, .dll on Windows)")
        ->required()
        ->type_name("FILE");
    describe->add_flag("--json", describeJson, "the same facts as JSON");
    bool describeInProcess = false;
    describe->add_flag("--in-process", describeInProcess,
                       "load the library into modelhost itself, not into a worker process (for debugging)");
    describe->footer("Exit codes: 0 done, 1 the library cannot be loaded or its tables are wrong, 2 bad usage or a\n"
                     "missing file. Output to a reader that goes away (| head) ends quietly with 0; any other\n"
                     "error writing standard output is 1.");

    // run
    RunRequest run;
    std::vector<std::string> runSets;
    bool runQuiet = false;
    std::string runTicks; // read by hand: CLI11 clamps a count beyond 2^63 - 1 without a word
    double stopTime = -1.0;
    std::string realtime;
    int priority = 0;
    std::string onOverrun;
    std::vector<std::string> reinitAtTexts; // comma lists, read by hand as --record's are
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
    addRepeatable(runApp, "--reinit-at", reinitAtTexts,
                  "call the init export again before these times' steps (comma-separated or repeated)")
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
    auto* onOverrunOption =
        runApp->add_option("--on-overrun", onOverrun, "real time: what a tick late by more than one interval does")
            ->type_name("continue|skip|stop");
    runApp->add_option("--summary", run.summary, "write the run's counts (and the real-time report) as JSON")
        ->type_name("FILE.json");
    runApp->add_flag("--no-record", run.noRecord, "record nothing and format nothing (--summary still writes the counts)");
    bool runNoSync = false;
    runApp->add_flag("--no-sync", runNoSync,
                     "rename the outputs into place without syncing them and their folder to the disk first "
                     "(faster; a power cut may then lose a file reported as written)");
    runApp->add_flag("--in-process", run.inProcess,
                     "run the library inside modelhost, not in a worker process (for debugging: a fault in the "
                     "library then ends modelhost)");
    double stepTimeout = 0.0;
    auto* stepTimeoutOption =
        runApp
            ->add_option("--step-timeout", stepTimeout,
                         "fail the run when one step (or init) takes longer than this; 0: no limit (the default; "
                         "in real time 10 paced periods, at least 1 s)")
            ->type_name("SECONDS");
    runApp
        ->add_option("--save-state", run.saveState,
                     "write the state after the last tick (or at --save-state-at) as a snapshot for --start-state")
        ->type_name("FILE");
    double saveStateAt = 0.0;
    auto* saveStateAtOption = runApp
                                  ->add_option("--save-state-at", saveStateAt,
                                               "the state for --save-state at this time of the run, not at its end")
                                  ->type_name("SECONDS");
    runApp
        ->add_option("--start-state", run.startState,
                     "start from a state that --save-state wrote (the same library): the time column goes on from it, "
                     "--ticks counts from it")
        ->type_name("FILE");
    runApp->add_flag("-q,--quiet", runQuiet, "no progress bar and no notes on standard error");

    // compare
    CompareOptions compare;
    double absTol = 0.0;
    double relTol = 0.0;
    std::uint32_t ulps = 0;
    std::vector<std::string> compareTolerances;
    CLI::App* compareApp = app.add_subcommand("compare", "Compare two traces written by run (CSV, hex CSV or MAT): a "
                                                         "verdict per signal, exit 1 when they differ");
    compareApp->add_option("A", compare.a, "first trace: CSV, hex CSV or MAT")->required()->type_name("FILE");
    compareApp->add_option("B", compare.b, "second trace: CSV, hex CSV or MAT")->required()->type_name("FILE");
    compareApp->footer(kCompareHelp);
    addRepeatable(compareApp, "--columns", compare.columns,
                  "compare only these columns (names or globs, comma-separated "
                  "or repeated)")
        ->type_name("NAME|GLOB");
    addRepeatable(compareApp, "--ignore", compare.ignore, "leave these columns out (names or globs)")
        ->type_name("NAME|GLOB");
    addRepeatable(compareApp, "--tol", compareTolerances,
                  "the tolerance of the signals matching NAME (repeatable; the first match applies): ulps:N, abs:X, "
                  "rel:Y, comma-separated, or bits")
        ->type_name("NAME=SPEC");
    auto* absOption =
        compareApp->add_option("--abs-tol", absTol, "default: values within this absolute difference pass")->type_name("X");
    auto* relOption =
        compareApp->add_option("--rel-tol", relTol, "default: values within this relative difference pass")->type_name("Y");
    auto* ulpsOption = compareApp
                           ->add_option("--ulps", ulps,
                                        "default: values within this many binary32 steps pass (any one tolerance "
                                        "suffices)")
                           ->type_name("N");
    compareApp->add_flag("--bits", compare.bits, "a NaN equals only a NaN of the same bit pattern");
    compareApp
        ->add_option("--tube", compare.tube,
                     "also pass a value within the range of the other trace's values in "
                     "the WIDTH rows before and after")
        ->type_name("WIDTH");
    compareApp
        ->add_option("--time-tol", compare.timeTolerance,
                     "rows match when their times are this close (default "
                     "0: the exact tick times)")
        ->type_name("SECONDS");
    compareApp->add_flag("--no-reference-options", compare.noReferenceOptions,
                         "compare a B named *_ref.csv as any trace, without its _ref.opt");
    compareApp->add_option("--report", compare.report, "write the verdicts as JSON")->type_name("FILE.json");
    compareApp->add_option("--junit", compare.junit, "write the verdicts as a JUnit XML report, one test case a signal")
        ->type_name("FILE.xml");
    compareApp
        ->add_option("--plot", compare.plot,
                     "draw each failing signal: both traces and the difference with its "
                     "tolerance band (gnuplot)")
        ->type_name("FILE.svg|FILE.png");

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
    benchApp->footer("Exit codes: 0 done, 1 the library failed (did not load, crashed, hung), 2 bad input or usage.\n"
                     "Output to a reader that goes away (| head) ends quietly with 0.");

    // fmu
    fmu::FmuCommand fmuCommand = fmu::addFmuCommand(app);
    fmuCommand.app->footer(fmuCommand.app->get_footer() +
                           "\n\nExit codes: 0 written, 1 the library or the packaging failed, 2 bad input or usage.");

#if MODELHOST_HAVE_SERVE
    serve::ServeCommand serveCommand = serve::addServeCommand(app);
    CLI::App* serveApp = serveCommand.app;
#else
    CLI::App* serveApp = nullptr;
#endif

    xcp::XcpCommand xcpCommand = xcp::addXcpCommands(app);

    auto isCommand = [&](const char* name) {
        for (const CLI::App* command :
             {describe, runApp, compareApp, benchApp, fmuCommand.app, serveApp, xcpCommand.xcp, xcpCommand.a2l}) {
            if (command == nullptr) {
                continue;
            }
            if (command->check_name(name)) {
                return true;
            }
        }
        return false;
    };
    if (argc > 1 && argv[1][0] != '-' && !isCommand(argv[1])) {
        std::fprintf(stderr,
                     "modelhost: unknown command '%s'; the commands are describe, run, compare, bench, fmu%s, xcp and a2l\n",
                     argv[1], serveApp != nullptr ? ", serve" : "");
        return kExitUsage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == 0) {
            // --help or --version: the text on standard output, which must be written.
            app.exit(error);
            return checkedStandardOutput();
        }
        std::string help = "modelhost --help";
        for (const CLI::App* command :
             {describe, runApp, compareApp, benchApp, fmuCommand.app, serveApp, xcpCommand.xcp, xcpCommand.a2l}) {
            if (command != nullptr && command->parsed()) {
                help = "modelhost " + command->get_name() + " --help";
            }
        }
        std::fprintf(stderr, "modelhost: %s (see %s)\n", usageMessage(error).c_str(), help.c_str());
        return kExitUsage;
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
                    throw InputError("--ticks " + runTicks + ": " + kTickLimitText);
                }
                if (runTicks.empty() || stop != end || (error != std::errc() && !negative)) {
                    throw InputError("--ticks " + runTicks + ": expected a whole number of ticks");
                }
                run.ticks = error == std::errc() ? ticks : -1;
            }
            if (stopOption->count() > 0) {
                run.stopTime = stopTime;
            }
            if (saveStateAtOption->count() > 0) {
                run.saveStateAt = saveStateAt;
            }
            if (realtimeOption->count() > 0) {
                // A bare --realtime reads "true".
                run.realtimeFactor = realtime == "true" ? 1.0 : parseBinary64(realtime).value_or(-1.0);
            }
            if (priorityOption->count() > 0) {
                run.priority = priority;
            }
            if (onOverrunOption->count() > 0) {
                if (onOverrun != "continue" && onOverrun != "skip" && onOverrun != "stop") {
                    throw InputError("--on-overrun '" + onOverrun + "': expected continue, skip or stop");
                }
                run.onOverrun = onOverrun == "stop"   ? OverrunPolicy::Stop
                                : onOverrun == "skip" ? OverrunPolicy::Skip
                                                      : OverrunPolicy::Continue;
            }
            for (const std::string& list : reinitAtTexts) {
                for (const std::string& item : splitList(list)) {
                    const std::optional<double> seconds = parseBinary64(item);
                    if (item.empty()) {
                        throw InputError("--reinit-at '" + list + "': empty time in the list");
                    }
                    if (!seconds) {
                        throw InputError("--reinit-at '" + list + "': '" + item +
                                         "' is not a time: expected a number of seconds such as 0.5");
                    }
                    run.reinitAt.push_back(*seconds);
                }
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
                run.standardInput = readStandardInput();
            }
            if (stepTimeoutOption->count() > 0) {
                run.stepTimeoutSeconds = stepTimeout;
            }
            run.sync = !runNoSync;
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
            for (const std::string& tolerance : compareTolerances) {
                compare.tolerances.push_back(parseSignalTolerance(tolerance));
            }
            const int verdict = compareTraces(compare, std::cout, std::cerr);
            const int written = checkedStandardOutput();
            return written == kExitOk ? verdict : written;
        }
        if (benchApp->parsed()) {
            return runBenchCommand(bench, benchJsonOutput, benchInProcess);
        }
        if (fmuCommand.app->parsed()) {
            return fmu::runFmuCommand(fmuCommand);
        }
#if MODELHOST_HAVE_SERVE
        if (serveApp->parsed()) {
            return serve::runServeCommand(serveCommand);
        }
#endif
        if (xcpCommand.xcp->parsed()) {
            return xcp::runXcpCommand(xcpCommand);
        }
        if (xcpCommand.a2l->parsed()) {
            return xcp::runA2lCommand(xcpCommand);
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
