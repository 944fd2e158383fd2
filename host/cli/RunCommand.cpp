/*
 * Defines the run subcommand, from its options and help to the exit code. addRunCommand binds the
 * options; after parsing, runRunCommand turns them into a RunRequest, reading by hand what CLI11
 * cannot judge, and runAndReport executes it. Hooks tie the running RunControl to two outside
 * parties: the terminal progress bar and the signal callback, which share two atomics with the
 * hooks. Notes, reports and errors go to standard error, because standard output may carry the
 * trace.
 */
#include "RunCommand.h"

#include "CommandLine.h"
#include "Errors.h"
#include "Inputs.h"
#include "Number.h"
#include "Platform.h"
#include "Realtime.h"
#include "Run.h"
#include "Stimulus.h"
#include "TickTime.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace modelhost::cli {

namespace {

// First part of the footer; addRunCommand appends kStimulusHelp, and the empty line at the end
// keeps the two apart. The text states defaults, limits and exit codes that users rely on, so it
// has to change together with the behaviour it describes.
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
    "that reads back to the same binary32 (nan, -nan for a NaN with its sign bit set, inf, -inf, -0),\n"
    "or bit patterns such as 0x3f800000 with --hex; the time column is the tick's exact decimal time\n"
    "in either case. --record takes names or globs (* and ?) over inputs, outputs and signals,\n"
    "repeated or comma-separated (blanks around a name are dropped: 'Gain, Singal'); by default\n"
    "every output and signal is recorded.\n"
    "-o FILE.mat writes a MAT file (native build with\n"
    "libmatio only) with a double vector `time` and a single vector per column, names made valid\n"
    "identifiers (\"Model/Discrete Filter\" -> Model_Discrete_Filter); its rows wait in a spool file\n"
    "beside it, which has no name (a killed run leaves none), so memory stays flat however long the\n"
    "run and the disk needs room for twice the file. -o FILE.mf4 writes an MDF 4 file (the time as\n"
    "float64 and one FLOAT32 channel per column, the bits as they are, names as they are; --compress\n"
    "for deflate blocks) as the rows come, in flat memory; while the run records, FILE.mf4.part-* is\n"
    "a readable unfinalized MDF file, at most a second behind, that a killed run leaves behind. Any\n"
    "other name is CSV, except that of a binary format modelhost does not write (.h5, .parquet,\n"
    ".xlsx, ...), which is refused. Files are written without a name, or under a temporary one, and\n"
    "renamed into place when complete; a failed run leaves the target untouched.\n"
    "\n"
    "--input FILE.csv: a header `time,NAME,...` naming input ports, then rows held from their time\n"
    "until the next row (zero-order hold); a row at time T applies from the first tick at or after\n"
    "T (within a millionth of a base period; a row at 0.5 applies at tick 50 of a 0.01 s base).\n"
    "Before the first row applies the input reads +0.0; rows on the same tick: the last one wins.\n"
    "A recorded trace (CSV, MAT or MDF 4, e.g. of --record '*') replays as --input: it drives the\n"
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

// Writes the progress bar on standard error once a run has taken a second.
class TerminalProgress final : public RowObserver {
public:
    // Handed to watchProgress as the interval. A larger value costs less per tick but makes the
    // bar of a slow run coarser: at 1000 ticks a second, 4096 ticks are about four seconds between
    // looks.
    static constexpr std::int64_t kEvery = 4096; // ticks between looks at the clock

    // The object is made in the beforeFirstTick hook, so the first second is measured from there
    // and the time spent loading the library does not count.
    explicit TerminalProgress(std::int64_t total) : total_(total), started_(monotonicNanoseconds()) {}

    // Draws from the tick count alone; the row's values are not needed, so that parameter has no
    // name.
    void observe(std::int64_t done, std::span<const float>) override
    {
        std::int64_t now = monotonicNanoseconds();
        // All times are nanoseconds: nothing is drawn in the first second, and after that at most
        // ten times a second. A total of zero or less is turned away here, before it can become
        // the divisor below.
        if (now - started_ < 1000000000 || now - lastDrawn_ < 100000000 || total_ <= 0) {
            return;
        }
        lastDrawn_ = now;
        shown_ = true;
        constexpr int kWidth = 30;
        double fraction = static_cast<double>(done) / static_cast<double>(total_);
        // Rounds down, so the bar is full only at the end: 2500 of 10000 ticks give a fraction of
        // 0.25, 7 of the 30 cells (7.5 cut off) and 25%.
        int filled = static_cast<int>(fraction * kWidth);
        // One char more than the cells, for the terminator that %s needs.
        char bar[kWidth + 1];
        for (int i = 0; i < kWidth; ++i) {
            bar[i] = i < filled ? '#' : '.';
        }
        bar[kWidth] = '\0';
        // The carriage return at the front, with no newline at the end, makes each drawing
        // overwrite the one before on the same terminal line.
        std::fprintf(stderr, "\rmodelhost: [%s] %3d%%  %lld / %lld ticks", bar, static_cast<int>(fraction * 100),
                     static_cast<long long>(done), static_cast<long long>(total_));
        std::fflush(stderr);
    }

    void clear()
    {
        // A run that ended before the first drawing has nothing to erase, and writing the blanks
        // anyway would disturb a clean line.
        if (shown_) {
            // Overwrites the bar with 78 blanks and returns to the first column, so the next
            // message starts on an empty line. The bar's fixed parts take 59 columns, which leaves
            // 19 for the digits of both counts; a wider kWidth needs a wider field here.
            std::fprintf(stderr, "\r%-78s\r", "");
            std::fflush(stderr);
        }
    }

private:
    std::int64_t total_;
    std::int64_t started_;
    // Clock reading of the last drawing. It starts at 0 so that the first drawing is normally held
    // back by the one-second rule alone.
    std::int64_t lastDrawn_ = 0;
    bool shown_ = false;
};

// Ctrl-C, SIGTERM and SIGHUP ask the running run to stop at the next tick boundary; the exit
// code then tells which (128 + the signal's number).
std::atomic<RunControl*> interruptible{nullptr};
// The signal's number, or 0 while none has come. Nothing here sets it back to 0, so a later run in
// the same process would be stopped before its first tick.
std::atomic<int> interruptedBy{0};

void stopRunningRun(int signal)
{
    // The number is stored before the pointer is read, while beforeFirstTick stores the pointer
    // before it reads the number. With these sequentially consistent atomics at least one side
    // sees the other, so a signal between the two steps is not lost.
    interruptedBy.store(signal);
    // Null before the first tick and after the last one. The stored number then is the only trace
    // of the signal, and the hooks pick it up.
    if (RunControl* control = interruptible.load()) {
        control->requestStop();
    }
}

// The whole of standard input (for --input -). More than memory holds is bad input, said so.
std::string readStandardInput()
{
    // Declared outside the try block so that the handler can still say how many bytes had been
    // read.
    std::string text;
    try {
        char buffer[65536];
        std::size_t got;
        // A short count is no end by itself; reading goes on until fread returns 0, which happens
        // at the end of the input and on an error alike.
        while ((got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
            text.append(buffer, got);
        }
    } catch (const std::bad_alloc&) {
        throw InputError("--input -: standard input is larger than the memory this process may use (" +
                         std::to_string(text.size()) + " bytes read)");
    }
    // Tells the two cases apart. Without this test a read error halfway would pass for a complete,
    // shorter stimulus.
    if (std::ferror(stdin)) {
        throw InputError(std::string("--input -: cannot read standard input: ") + std::strerror(errno));
    }
    return text;
}

// --ticks N, read by hand: CLI11 clamps a count beyond 2^63 - 1 without a word. A negative
// count gives -1, which the run refuses with its own message.
std::int64_t tickCount(const std::string& text)
{
    std::int64_t ticks = 0;
    const char* end = text.data() + text.size();
    // from_chars takes no leading blanks and no plus sign, and stop shows where the number ended:
    // for "12x" it points at the x, for "+5" at the start, and both are refused below because stop
    // is not end.
    const auto [stop, error] = std::from_chars(text.data(), end, ticks);
    const bool negative = !text.empty() && text[0] == '-';
    // Out of range is a matter of its own only when the whole text was digits:
    // "99999999999999999999" gets the limit message, whereas the same digits followed by a letter
    // fall through to the next test.
    if (stop == end && error == std::errc::result_out_of_range && !negative) {
        throw InputError("--ticks " + text + ": " + kTickLimitText);
    }
    // A negative number too large for 64 bits passes this test on purpose, so that it is refused
    // as a negative count and not as a malformed one. A lone "-" does not pass, as from_chars
    // stops at its start.
    if (text.empty() || stop != end || (error != std::errc() && !negative)) {
        throw InputError("--ticks " + text + ": expected a whole number of ticks");
    }
    // A negative count that fits comes back as it is, "-5" as -5; -1 stands in for one below the
    // 64-bit range, where ticks was not written.
    return error == std::errc() ? ticks : -1;
}

// One --reinit-at: a time or a comma-separated list of them.
void printRealtime(const RealtimeReport& rt)
{
    // Goes to standard error because with "-o -" the trace itself is on standard output.
    std::fputs(formatRealtimeText(rt).c_str(), stderr);
}

// Executes the request and reports in a fixed order: notes, real-time figures, files written, then
// the one message that explains an early end. Errors thrown by executeRun are not caught here and
// reach the caller without any of these messages.
int runAndReport(const RunRequest& request, bool quiet)
{
    // Declared ahead of the hooks, which capture it by reference: it is filled before the first
    // tick and has to outlive the run that reports to it.
    std::unique_ptr<TerminalProgress> progress;
    // Installed before executeRun, so a signal during loading is already recorded, although there
    // is no RunControl to stop yet.
    onInterrupt(stopRunningRun);
    RunHooks hooks;
    hooks.beforeFirstTick = [&](RunControl& control, std::int64_t ticks) {
        // The bar is drawn only for a person at a terminal. In a log file the carriage returns
        // would pile up as one long line.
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
    // Lets the run ask about a signal at times when no RunControl is published, for example while
    // it is being set up.
    hooks.stopRequested = [] { return interruptedBy.load() != 0; };
    hooks.afterLastTick = [&](RunControl& control) {
        // Withdraws the pointer first, so that a signal after the last tick finds null and not a
        // control whose run is over.
        interruptible.store(nullptr);
        if (progress) {
            // Detached before the line is cleared; in the other order one more drawing could put
            // the bar back on the screen.
            control.unwatchProgress(*progress);
            progress->clear();
        }
    };
    RunReport report = executeRun(request, hooks);
    const RunCounts& counts = report.counts;
    // -q: no notes (what an --input leaves out, re-inits before a --start-state), unless the
    // run stopped early or failed: then they say what became of it.
    const bool notes = !quiet || counts.interrupted || report.failure;
    // The conditional makes a temporary vector in either case, a copy of the notes or an empty
    // one; the range-for keeps it alive for the whole loop.
    for (const std::string& note : notes ? report.notes : std::vector<std::string>()) {
        std::fprintf(stderr, "modelhost: %s\n", note.c_str());
    }
    // Printed even with --quiet, since pacing figures are the result of a real-time run and not a
    // remark about it.
    if (counts.realtime) {
        printRealtime(*counts.realtime);
    }
    if (!quiet) {
        for (const std::string& file : report.filesWritten) {
            std::fprintf(stderr, "modelhost: wrote %s\n", file.c_str());
        }
    }
    // The causes of an early end are tested in order of rank. A run stopped for an overrun reports
    // that and exits with the failure code, even if a signal came as well.
    if (counts.realtime && counts.realtime->stoppedAtTick) {
        std::fprintf(stderr, "modelhost: %s\n", overrunStopMessage(*counts.realtime, counts.ticksRun).c_str());
        return kExitFailed;
    }
    // Ranks above an interruption: when the library failed and a signal also arrived, the failure
    // is named and the exit code is that of a failure.
    if (report.failure) {
        std::fprintf(stderr, "modelhost: %s; the output holds the %lld ticks completed before\n", report.failure->c_str(),
                     static_cast<long long>(counts.ticksRun));
        return kExitFailed;
    }
    if (counts.interrupted) {
        // Zero ticks get their own wording, because there are no completed ticks in the output to
        // speak of.
        if (counts.ticksRun == 0) {
            std::fprintf(stderr, "modelhost: interrupted before the run's first tick; no tick ran\n");
        } else {
            std::fprintf(stderr,
                         "modelhost: interrupted after %lld of the run's ticks; the output holds every completed tick\n",
                         static_cast<long long>(counts.ticksRun));
        }
        // SIGINT, number 2, gives 130 and SIGTERM, number 15, gives 143. With no signal recorded
        // the stop came from elsewhere, and the general code for an interrupted run is used.
        int signal = interruptedBy.load();
        return signal != 0 ? 128 + signal : kExitInterrupted;
    }
    return kExitOk;
}

} // namespace

// What CLI11 fills while parsing. Options that need no second look write straight into run; the
// rest wait in fields of their own until runRunCommand checks or converts them.
struct RunCommandOptions {
    RunRequest run;
    std::vector<std::string> sets;
    bool quiet = false;
    std::string ticks; // read by hand: CLI11 clamps a count beyond 2^63 - 1 without a word
    double stopTime = -1.0;
    // Text and not a number, because a bare --realtime and one with a factor arrive through the
    // same flag: "true" for the first, for example "2" for the second.
    std::string realtime;
    int priority = 0;
    std::string onOverrun;
    std::vector<std::string> reinitAtTexts; // comma lists, read by hand as --record's are
    bool noSync = false;
    double stepTimeout = 0.0;
    // A time of 0 is a possible request, so this initial value cannot mean "not given";
    // saveStateAtOption answers that.
    double saveStateAt = 0.0;
    // Given or not: these go into the request only when given.
    CLI::Option* ticksOption = nullptr;
    // Owned by the app, like the other option pointers here. They are valid for as long as the app
    // is, and runRunCommand needs them after parsing.
    CLI::Option* stopOption = nullptr;
    CLI::Option* realtimeOption = nullptr;
    CLI::Option* priorityOption = nullptr;
    CLI::Option* onOverrunOption = nullptr;
    CLI::Option* stepTimeoutOption = nullptr;
    CLI::Option* saveStateAtOption = nullptr;
};

RunCommand addRunCommand(CLI::App& app)
{
    RunCommand command{nullptr, std::make_shared<RunCommandOptions>()};
    // Each option below refers to a field of this heap object, so command can be returned by value
    // without leaving CLI11 with dangling references.
    RunCommandOptions& o = *command.options;
    CLI::App* runApp = app.add_subcommand("run", "Run the library's models and record them");
    // The std::string is needed for the concatenation: two C strings cannot be added.
    runApp->footer(std::string(kRunHelp) + kStimulusHelp);
    runApp->add_option("LIB", o.run.library, "the model library")->required()->type_name("FILE");
    o.ticksOption = runApp->add_option("--ticks", o.ticks, "number of base ticks to run")->type_name("N");
    o.stopOption =
        runApp->add_option("--stop-time", o.stopTime, "run the ticks before this time (seconds)")->type_name("SECONDS");
    // Both set the length of the run, so giving the two together is a usage error raised by CLI11
    // during parsing.
    o.ticksOption->excludes(o.stopOption);
    // The repeatable lists take one value per occurrence. "--set u=1 LIB" therefore leaves LIB for
    // the positional argument and does not read it as a second stimulus.
    addRepeatable(runApp, "--set", o.sets, "a stimulus for an input port (repeatable; SPEC below)")->type_name("NAME=SPEC");
    addRepeatable(runApp, "--input", o.run.inputFiles, "stimulus CSV: time,NAME,... rows held until the next (repeatable)")
        ->type_name("FILE.csv");
    addRepeatable(runApp, "--reinit-at", o.reinitAtTexts,
                  "call the init export again before these times' steps (comma-separated or repeated)")
        ->type_name("SECONDS");
    addRepeatable(runApp, "--record", o.run.records, "columns, comma-separated or repeated (default: outputs and signals)")
        ->type_name("NAME|GLOB");
    runApp->add_option("--decimate", o.run.decimate, "record every K-th tick (ticks 0, K, 2K, ...)")->type_name("K");
    runApp
        ->add_option("-o,--output", o.run.output,
                     "output file: .csv, .mat for a MAT file, .mf4 for an MDF 4 file; - is standard output")
        ->capture_default_str()
        ->type_name("FILE");
    runApp->add_flag("--hex", o.run.hex, "values as binary32 bit patterns (0x3f800000) for exact comparison");
    runApp->add_flag("--compress", o.run.compress, "an .mf4 output in deflate-compressed blocks (DZ)");
    runApp->add_option("--plot", o.run.plot, "also draw inputs, outputs and signals into FILE.svg or FILE.png")
        ->type_name("FILE");
    // A flag and not an option, so that it takes a factor only in the form --realtime=2. In
    // "--realtime LIB" the library stays the positional argument. option_text puts the optional
    // factor into the help, which a flag would not show.
    o.realtimeOption =
        runApp->add_flag("--realtime", o.realtime, "pace ticks to the wall clock, FACTOR times as fast (default 1)")
            ->option_text("[=FACTOR]");
    o.priorityOption =
        runApp->add_option("--priority", o.priority, "real time: run the ticks under SCHED_FIFO at N (1..99; see below)")
            ->type_name("N");
    runApp->add_option("--cpu", o.run.cpus, "real time: run the ticks on these CPUs only (2, 0,2-3)")->type_name("LIST");
    // Taken as free text; the three permitted words are checked in runRunCommand, which also words
    // the error.
    o.onOverrunOption =
        runApp->add_option("--on-overrun", o.onOverrun, "real time: what a tick late by more than one interval does")
            ->type_name("continue|skip|stop");
    runApp->add_option("--summary", o.run.summary, "write the run's counts (and the real-time report) as JSON")
        ->type_name("FILE.json");
    runApp->add_flag("--no-record", o.run.noRecord,
                     "record nothing and format nothing (--summary still writes the counts)");
    runApp->add_flag("--no-sync", o.noSync,
                     "rename the outputs into place without syncing them and their folder to the disk first "
                     "(faster; a power cut may then lose a file reported as written)");
    runApp->add_flag("--in-process", o.run.inProcess,
                     "run the library inside modelhost, not in a worker process (for debugging: a fault in the "
                     "library then ends modelhost)");
    o.stepTimeoutOption =
        runApp
            ->add_option("--step-timeout", o.stepTimeout,
                         "fail the run when one step (or init) takes longer than this; 0: no limit (the default; "
                         "in real time 10 paced periods, at least 1 s)")
            ->type_name("SECONDS");
    runApp
        ->add_option("--save-state", o.run.saveState,
                     "write the state after the last tick (or at --save-state-at) as a snapshot for --start-state")
        ->type_name("FILE");
    o.saveStateAtOption = runApp
                              ->add_option("--save-state-at", o.saveStateAt,
                                           "the state for --save-state at this time of the run, not at its end")
                              ->type_name("SECONDS");
    runApp
        ->add_option("--start-state", o.run.startState,
                     "start from a state that --save-state wrote (the same library): the time column goes on from it, "
                     "--ticks counts from it")
        ->type_name("FILE");
    runApp->add_flag("-q,--quiet", o.quiet, "no progress bar and no notes on standard error");

    command.app = runApp;
    return command;
}

int runRunCommand(const RunCommand& command, const std::vector<std::string>& commandLine)
{
    const RunCommandOptions& o = *command.options;
    // A copy, because the command is const. The fields that need conversion are completed in it,
    // while the parsed options stay as they were.
    RunRequest request = o.run;
    // From here on a value enters the request only if its option was given. Otherwise the request
    // keeps its own initial value, by which the run can tell "not given" from a number that
    // happens to equal the default.
    if (o.ticksOption->count() > 0) {
        request.ticks = tickCount(o.ticks);
    }
    if (o.stopOption->count() > 0) {
        request.stopTime = o.stopTime;
    }
    if (o.saveStateAtOption->count() > 0) {
        request.saveStateAt = o.saveStateAt;
    }
    // "--realtime=0.5" gives a factor of 0.5. Text that is no number becomes -1.0, which is not a
    // usable factor, so no error is raised at this point.
    if (o.realtimeOption->count() > 0) {
        // A bare --realtime reads "true".
        request.realtimeFactor = o.realtime == "true" ? 1.0 : parseBinary64(o.realtime).value_or(-1.0);
    }
    if (o.priorityOption->count() > 0) {
        request.priority = o.priority;
    }
    if (o.onOverrunOption->count() > 0) {
        // Has to come before the mapping below, whose last branch turns every word other than stop
        // and skip into Continue.
        if (o.onOverrun != "continue" && o.onOverrun != "skip" && o.onOverrun != "stop") {
            throw InputError("--on-overrun '" + o.onOverrun + "': expected continue, skip or stop");
        }
        request.onOverrun = o.onOverrun == "stop"   ? OverrunPolicy::Stop
                            : o.onOverrun == "skip" ? OverrunPolicy::Skip
                                                    : OverrunPolicy::Continue;
    }
    // All occurrences feed one list: "--reinit-at 0.5,1.5 --reinit-at 3" hands over two texts, and
    // both go into request.reinitAt.
    for (const std::string& list : o.reinitAtTexts) {
        addReinitTimes(list, request.reinitAt);
    }
    // Parsed in command-line order; a malformed SPEC ends the command here, before the run starts.
    for (const std::string& set : o.sets) {
        request.sets.push_back(parseSetArgument(set));
    }
    // Only a name that is exactly "-" means standard input. It is read once, however often it is
    // listed, because a second read would find nothing left.
    if (std::find(request.inputFiles.begin(), request.inputFiles.end(), "-") != request.inputFiles.end()) {
        // --input -: the stimulus comes on standard input, read whole before the run.
        setBinaryMode(stdin);
        request.standardInput = readStandardInput();
    }
    // An explicit 0 and a missing option are different requests: 0 turns the limit off, while
    // without the option a real-time run gets a limit of its own.
    if (o.stepTimeoutOption->count() > 0) {
        request.stepTimeoutSeconds = o.stepTimeout;
    }
    // The flag is negative and the request's field positive, so syncing stays on unless --no-sync
    // is given.
    request.sync = !o.noSync;
    request.commandLine = commandLine;
    return runAndReport(request, o.quiet);
}

} // namespace modelhost::cli
