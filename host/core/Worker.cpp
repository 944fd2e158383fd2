#include "Worker.h"

#include "Describe.h"
#include "Errors.h"
#include "Pacing.h"
#include "Platform.h"
#include "Realtime.h"
#include "RunParts.h"
#include "WorkerWatch.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace modelhost {

namespace {

// ---- the channel: one block of shared memory -----------------------------------------------
//
// Parent and worker talk through two mailboxes (a message each way: the request, the set-up
// or an error, the result) and a ring of rows that the worker fills as ticks complete and the
// parent empties into its recorders. The worker also publishes where it is (the step trace)
// and how far it has come, which is what the parent reports when the worker ends unexpectedly.
//
// A message is a JSON value in CBOR: its strings cross as the bytes they are (a file name or
// a stimulus is bytes, not necessarily UTF-8 text), and a message of any length crosses in
// pieces of at most a mailbox's size.

constexpr std::uint32_t kMagic = 0x4d48574b; // "MHWK"
constexpr std::size_t kMailboxBytes = std::size_t{1} << 20;
constexpr std::size_t kRingBytes = std::size_t{16} << 20;

static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the channel needs lock-free 64-bit atomics");
static_assert(std::atomic<std::int32_t>::is_always_lock_free, "the channel needs lock-free atomics");

struct Mailbox {
    std::atomic<std::uint32_t> full{0};
    std::uint32_t size = 0; // bytes of this piece
    std::uint32_t more = 0; // 1: the message goes on in the next piece
    unsigned char data[kMailboxBytes];
};

struct Channel {
    std::uint32_t magic = kMagic;
    std::atomic<std::uint32_t> go{0};
    std::atomic<std::uint32_t> stop{0};
    StepTrace trace;
    std::atomic<std::int64_t> ticksDone{0};
    Mailbox toWorker;
    Mailbox toParent;
    std::uint32_t rowBytes = 0;  // set by the worker before it reports ready
    std::uint64_t capacity = 0;  // rows in the ring
    alignas(64) std::atomic<std::uint64_t> written{0};
    alignas(64) std::atomic<std::uint64_t> consumed{0};
    alignas(64) unsigned char ring[kRingBytes];
};

// Waiting without a lock: spin a little, then sleep in short naps.
class Backoff {
public:
    // `longNap`: the nap once waiting has gone on for a while.
    explicit Backoff(std::chrono::microseconds longNap = std::chrono::microseconds(200)) : longNap_(longNap) {}
    void pause()
    {
        if (++turns_ < 200) {
            return;
        }
        std::this_thread::sleep_for(turns_ < 2000 ? std::chrono::microseconds(20) : longNap_);
    }
    void reset() { turns_ = 0; }

private:
    int turns_ = 0;
    std::chrono::microseconds longNap_;
};

// In a paced run the threads that only watch (the parent's reader of the ring, the worker's
// stop watcher) wake seldom: every wake-up on a crowded machine takes a processor from a busy
// thread just when the paced thread may need one, and costs it its turn.
constexpr std::chrono::microseconds kPacedReaderNap{5000};
constexpr std::chrono::milliseconds kPacedStopWatch{50};

void send(Mailbox& box, const nlohmann::json& message, const std::function<void()>& check)
{
    const std::vector<std::uint8_t> bytes = nlohmann::json::to_cbor(message);
    std::size_t sent = 0;
    do {
        Backoff backoff;
        while (box.full.load(std::memory_order_acquire) != 0) {
            check();
            backoff.pause();
        }
        const std::size_t piece = std::min(kMailboxBytes, bytes.size() - sent);
        std::memcpy(box.data, bytes.data() + sent, piece);
        sent += piece;
        box.size = static_cast<std::uint32_t>(piece);
        box.more = sent < bytes.size() ? 1 : 0;
        box.full.store(1, std::memory_order_release);
    } while (sent < bytes.size());
}

// A message as its pieces arrive.
class Incoming {
public:
    // Takes the piece that waits in `box`, if any; true once the message is complete.
    bool take(Mailbox& box)
    {
        if (box.full.load(std::memory_order_acquire) == 0) {
            return false;
        }
        const bool more = box.more != 0;
        bytes_.insert(bytes_.end(), box.data, box.data + std::min<std::size_t>(box.size, kMailboxBytes));
        box.full.store(0, std::memory_order_release);
        return !more;
    }
    // The complete message; the next take() starts another.
    nlohmann::json message()
    {
        std::vector<std::uint8_t> bytes = std::move(bytes_);
        bytes_.clear();
        return nlohmann::json::from_cbor(bytes);
    }

private:
    std::vector<std::uint8_t> bytes_;
};

nlohmann::json receive(Mailbox& box, const std::function<void()>& check)
{
    Incoming incoming;
    Backoff backoff;
    while (!incoming.take(box)) {
        check();
        backoff.pause();
    }
    return incoming.message();
}

// ---- the worker's side ------------------------------------------------------------------------

// Puts each observed tick's values into the ring; waits while the ring is full.
class RowSender final : public TickObserver {
public:
    RowSender(Channel& channel, std::vector<const float*> values) : channel_(channel), values_(std::move(values)) {}

    void observe(std::int64_t tick) override
    {
        if (tick == lastTick_) {
            return; // another period's observer sent this tick already
        }
        lastTick_ = tick;
        const std::uint64_t row = written_;
        Backoff backoff;
        while (row - channel_.consumed.load(std::memory_order_acquire) >= channel_.capacity) {
            backoff.pause();
        }
        unsigned char* slot = channel_.ring + (row % channel_.capacity) * channel_.rowBytes;
        std::memcpy(slot, &tick, sizeof tick);
        float* out = reinterpret_cast<float*>(slot + sizeof tick);
        for (std::size_t i = 0; i < values_.size(); ++i) {
            out[i] = *values_[i];
        }
        written_ = row + 1;
        channel_.written.store(written_, std::memory_order_release);
    }

private:
    Channel& channel_;
    std::vector<const float*> values_;
    std::uint64_t written_ = 0;
    std::int64_t lastTick_ = -1;
};

// How far the worker has come, for the parent's progress display and messages.
class TickCounter final : public TickObserver {
public:
    TickCounter(Channel& channel, std::int64_t firstTick) : channel_(channel), firstTick_(firstTick) {}
    void observe(std::int64_t tick) override { channel_.ticksDone.store(tick - firstTick_, std::memory_order_relaxed); }

private:
    Channel& channel_;
    std::int64_t firstTick_;
};

// The answer to the parent for the exception being handled, however it came. One that came
// out of a step is the library's own: the worker ends as for any other fault of the library,
// and the parent names the model and the tick and keeps the ticks before.
void replyError(Channel& channel)
{
    auto reply = [&](const char* kind, const std::string& message) {
        send(channel.toParent, nlohmann::json{{"error", kind}, {"message", message}}, [] {});
    };
    auto fromLibrary = [&](const char* what) {
        if (channel.trace.row.load(std::memory_order_acquire) < 0) {
            return;
        }
        std::fprintf(stderr, "modelhost: worker: an exception came out of the library's step: %s\n", what);
        std::fflush(stderr);
        std::_Exit(kExitFailed);
    };
    try {
        throw;
    } catch (const InputError& error) {
        reply("input", error.what());
    } catch (const RunError& error) {
        reply("run", error.what());
    } catch (const std::bad_alloc&) {
        fromLibrary("out of memory");
        reply("run", "the worker process ran out of memory");
    } catch (const std::exception& error) {
        fromLibrary(error.what());
        reply("run", std::string("internal error in the worker process: ") + error.what());
    } catch (...) {
        fromLibrary("of an unknown type");
        reply("run", "internal error in the worker process: an exception of an unknown type");
    }
}

// Runs `work`; an error from it becomes the answer to the parent. Returns whether the work
// went through.
template <class Work>
bool answering(Channel& channel, Work&& work)
{
    try {
        work();
        return true;
    } catch (...) {
        replyError(channel);
    }
    return false;
}

void workerRun(Channel& channel)
{
    auto nothing = [] {};
    RunRequest request;
    std::unique_ptr<Session> session;
    RunSetup setup;
    std::vector<std::size_t> rowPorts;
    if (!answering(channel, [&] {
            request = requestFromJson(receive(channel.toWorker, nothing));
            channel.trace.row.store(StepTrace::kInit, std::memory_order_release);
            session = std::make_unique<Session>(Instance::open(request.library));
            channel.trace.row.store(-1, std::memory_order_release);
            setup = prepareSession(*session, request);
        })) {
        return;
    }
    // The plot needs every port; otherwise the recorded columns are enough.
    if (!request.plot.empty()) {
        for (std::size_t i = 0; i < setup.ports.size(); ++i) {
            rowPorts.push_back(i);
        }
    } else {
        rowPorts = setup.recorded;
    }
    channel.rowBytes = static_cast<std::uint32_t>((sizeof(std::int64_t) + rowPorts.size() * sizeof(float) + 7) / 8 * 8);
    channel.capacity = kRingBytes / channel.rowBytes;
    send(channel.toParent, nlohmann::json{{"setup", setupToJson(setup)}, {"rowPorts", rowPorts}}, nothing);

    Backoff backoff;
    while (channel.go.load(std::memory_order_acquire) == 0 && channel.stop.load(std::memory_order_acquire) == 0) {
        backoff.pause();
    }

    std::vector<const float*> values;
    for (std::size_t index : rowPorts) {
        values.push_back(session->port(index).address);
    }
    RowSender sender(channel, values);
    if (!request.noRecord) {
        session->addObserver(sender, request.decimate);
    }
    if (!request.plot.empty()) {
        session->addObserver(sender, plotEvery(setup));
    }
    TickCounter counter(channel, setup.firstTick);
    session->addObserver(counter, 1024);
    session->traceSteps(&channel.trace);

    // A pacing set-up that fails (a priority the system refuses) is the run's error, as it is
    // in process: the answer instead of a result.
    std::optional<PacedRun> paced;
    if (!answering(channel, [&] { paced.emplace(request, *session); })) {
        return;
    }
    if (channel.stop.load(std::memory_order_acquire) != 0) {
        session->requestStop(); // asked for before the first tick: none runs
    }

    // The parent's stop request reaches the session from a thread of its own, so that it also
    // ends a paced wait.
    std::atomic<bool> finished{false};
    std::thread watcher([&] {
        while (!finished.load()) {
            if (channel.stop.load(std::memory_order_relaxed) != 0) {
                session->requestStop();
                return;
            }
            std::this_thread::sleep_for(request.realtimeFactor ? kPacedStopWatch : std::chrono::milliseconds(1));
        }
    });
    RunReport report;
    const bool ran = answering(channel, [&] { runTicks(*session, setup, *paced, report); });
    finished.store(true);
    watcher.join();
    if (!ran) {
        return;
    }
    channel.ticksDone.store(report.counts.ticksRun, std::memory_order_relaxed);
    nlohmann::json result{{"counts", countsToJson(report.counts)},
                          {"failure", report.failure.value_or("")},
                          {"state", nlohmann::json::binary(std::move(report.state))}};
    send(channel.toParent, result, nothing);
}

void workerDescribe(Channel& channel)
{
    auto nothing = [] {};
    answering(channel, [&] {
        nlohmann::json request = receive(channel.toWorker, nothing);
        channel.trace.row.store(StepTrace::kInit, std::memory_order_release);
        std::unique_ptr<Instance> instance = Instance::open(request.at("library").get<std::string>());
        channel.trace.row.store(-1, std::memory_order_release);
        std::ostringstream text;
        writeDescription(*instance->library(), instance->description(), text);
        std::string json = describeAsJson(*instance->library(), instance->description())
                               .dump(2, ' ', false, nlohmann::json::error_handler_t::replace) +
                           "\n";
        send(channel.toParent, nlohmann::json{{"text", text.str()}, {"json", json}}, nothing);
    });
}

void workerBench(Channel& channel)
{
    auto nothing = [] {};
    answering(channel, [&] {
        nlohmann::json request = receive(channel.toWorker, nothing);
        BenchOptions options;
        options.library = request.at("library").get<std::string>();
        options.ticks = request.at("ticks").get<std::int64_t>();
        options.repeats = request.at("repeats").get<int>();
        BenchWatch watch;
        watch.trace = &channel.trace;
        watch.loaded = [&](const std::vector<std::string>& models) {
            send(channel.toParent, nlohmann::json{{"models", models}}, nothing);
        };
        channel.trace.row.store(StepTrace::kInit, std::memory_order_release);
        BenchResult result = runBench(options, watch);
        std::ostringstream text;
        writeBenchText(result, text);
        send(channel.toParent,
             nlohmann::json{
                 {"text", text.str()},
                 {"json", benchJson(result).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n"}},
             nothing);
    });
}

// ---- the parent's side ------------------------------------------------------------------------

std::string quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

std::string secondsText(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

// After a stop request, how long a step (or the load) may take before its worker is ended.
constexpr std::int64_t kStopGraceNs = 1000000000;

// The clock for watching the worker, and whether modelhost was stopped (Ctrl-Z) since the
// last reading. After a continue the clock is read again, so that the stop lies before the
// reading, wherever in the last look it came.
class WatchClock {
public:
    struct Reading {
        std::int64_t now;
        bool paused;
    };
    Reading read()
    {
        const std::int64_t now = monotonicNanoseconds();
        const std::uint64_t continued = continuedCount();
        if (continued == continued_) {
            return {now, false};
        }
        continued_ = continued;
        return {monotonicNanoseconds(), true};
    }

private:
    std::uint64_t continued_ = continuedCount();
};

// A run's stop request came while the worker was still loading the library, and the load
// did not end within the grace period: the worker was ended, nothing is written.
struct StoppedWhileLoading {};

// The parent's end of a worker: the process, the channel, and what it says when the worker
// ends before it should.
class WorkerLink {
public:
    WorkerLink(const char* command, const std::string& library, const RunHooks& hooks)
        : memory_(SharedMemory::create(sizeof(Channel))), library_(library)
    {
        channel_ = new (memory_.data()) Channel; // the memory is zero already: no memset of the ring
        WorkerProcess::OutputHandler output = hooks.libraryOutput;
        if (!output) {
            output = [](std::string_view line) {
                std::fprintf(stderr, "modelhost: library: %.*s\n", static_cast<int>(line.size()), line.data());
            };
        }
        process_ = WorkerProcess::start({kWorkerArgument, command, memory_.handleText(), std::to_string(sizeof(Channel))},
                                        memory_, std::move(output));
    }

    ~WorkerLink()
    {
        process_.reset(); // kills a worker that still runs, before the channel goes
        channel_->~Channel();
    }

    Channel& channel() { return *channel_; }
    WorkerProcess& process() { return *process_; }

    // Throws RunError when the worker has ended while it was loading the library.
    std::function<void()> loadingCheck()
    {
        return [this] {
            if (std::optional<ProcessEnd> end = process_->poll()) {
                const bool inInit = channel_->trace.row.load(std::memory_order_acquire) == StepTrace::kInit;
                throw RunError(library_ + ": the library ended its worker process while it was loaded" +
                               (inInit ? " (in the init export or the tables)" : "") + ": " + end->text());
            }
        };
    }

    // loadingCheck() for a run: the library's constructors and init export are also held to
    // the step time-out (`timeout` seconds, 0: none), and a stop request (`stopRequested`)
    // ends a load that takes longer than the grace period with StoppedWhileLoading.
    std::function<void()> loadingCheck(double timeout, std::function<bool()> stopRequested)
    {
        struct Watch {
            WatchClock clock;
            StepWatch load;
            bool stopSeen = false;
            PausableTimer sinceStop;
        };
        auto watch = std::make_shared<Watch>();
        const auto timeoutNs = static_cast<std::int64_t>(timeout * 1e9);
        return [this, watch, timeout, timeoutNs, ended = loadingCheck(), stopRequested = std::move(stopRequested)] {
            ended();
            const WatchClock::Reading reading = watch->clock.read();
            const std::int32_t row = channel_->trace.row.load(std::memory_order_acquire);
            const std::int64_t inRow = watch->load.look(reading.now, row, 0, reading.paused);
            if (row == StepTrace::kInit && timeoutNs > 0 && inRow > timeoutNs) {
                if (process_->stopped()) {
                    watch->load.restart(reading.now);
                } else {
                    endWorker();
                    throw RunError(library_ + ": the library did not return within the step time-out of " +
                                   secondsText(timeout) +
                                   " s while it was loaded (in its constructors or the init export); its worker "
                                   "process was ended");
                }
            }
            if (stopRequested && stopRequested()) {
                if (!watch->stopSeen) {
                    watch->stopSeen = true;
                    watch->sinceStop.start(reading.now);
                } else if (watch->sinceStop.look(reading.now, reading.paused) > kStopGraceNs &&
                           !process_->stopped()) {
                    endWorker();
                    throw StoppedWhileLoading{};
                }
            }
        };
    }

    void endWorker()
    {
        process_->kill();
        process_->wait();
    }

    // Where the worker was, for a message: "in the step of model "Model" at tick 12".
    // `completed`: the ticks it had completed.
    std::string position(const std::vector<std::string>& models, std::int64_t completed) const
    {
        const std::int32_t row = channel_->trace.row.load(std::memory_order_acquire);
        const std::int64_t tick = channel_->trace.tick.load(std::memory_order_relaxed);
        if (row >= 0 && static_cast<std::size_t>(row) < models.size()) {
            return "in the step of model " + quoted(models[static_cast<std::size_t>(row)]) + " at tick " +
                   std::to_string(tick);
        }
        if (row == StepTrace::kInit) {
            return "in the init export (re-init at tick " + std::to_string(tick) + ")";
        }
        return completed > 0 ? "between steps, after tick " + std::to_string(completed - 1) : "before the first tick";
    }

    // Throws RunError when the worker has ended during a benchmark, naming where it was.
    std::function<void()> benchCheck(const std::vector<std::string>& models)
    {
        return [this, models] {
            if (std::optional<ProcessEnd> end = process_->poll()) {
                const std::int32_t row = channel_->trace.row.load(std::memory_order_acquire);
                const std::int64_t tick = channel_->trace.tick.load(std::memory_order_relaxed);
                std::string where = "during the measurements";
                if (row >= 0 && static_cast<std::size_t>(row) < models.size()) {
                    where = "in the step of model " + quoted(models[static_cast<std::size_t>(row)]) + " at tick " +
                            std::to_string(tick) + " of a measurement";
                } else if (row == StepTrace::kInit) {
                    where = "in the init export (the re-init before a measurement)";
                }
                throw RunError(library_ + ": the library ended its worker process " + where + ": " + end->text());
            }
        };
    }

    // Throws InputError or RunError for an error reply.
    static nlohmann::json parseReply(nlohmann::json reply)
    {
        if (reply.contains("error")) {
            std::string message = reply.at("message").get<std::string>();
            if (reply.at("error") == "input") {
                throw InputError(message);
            }
            throw RunError(message);
        }
        return reply;
    }

private:
    SharedMemory memory_;
    std::string library_;
    Channel* channel_ = nullptr;
    std::unique_ptr<WorkerProcess> process_;
};

// The front end's view of a run in a worker.
class WorkerControl final : public RunControl {
public:
    void requestStop() override { stop.store(true, std::memory_order_relaxed); }
    void watchProgress(TickObserver& observer, std::int64_t each) override
    {
        progress = &observer;
        every = each;
    }
    void unwatchProgress(TickObserver& observer) override
    {
        if (progress == &observer) {
            progress = nullptr;
        }
    }

    std::atomic<bool> stop{false};
    TickObserver* progress = nullptr;
    std::int64_t every = 1;
};

} // namespace

RunReport executeRunInWorker(const RunRequest& request, const RunHooks& hooks)
{
    WorkerLink link("run", request.library, hooks);
    Channel& channel = link.channel();
    // Only an explicit --step-timeout holds the load to a limit: the real-time default is in
    // paced periods, which the tables have not told yet.
    const double loadTimeout = request.stepTimeoutSeconds.value_or(0.0);
    std::function<void()> loading = link.loadingCheck(loadTimeout, hooks.stopRequested);
    nlohmann::json reply;
    try {
        try {
            send(channel.toWorker, requestToJson(request), loading);
        } catch (const std::bad_alloc&) {
            if (request.standardInput.empty()) {
                throw;
            }
            throw InputError("--input -: standard input (" + std::to_string(request.standardInput.size()) +
                             " bytes) needs more memory than this process may use to hand it to the worker process");
        }
        reply = WorkerLink::parseReply(receive(channel.toParent, loading));
    } catch (const StoppedWhileLoading&) {
        RunReport report;
        report.counts.interrupted = true;
        report.notes.push_back("the library was still loading " + secondsText(kStopGraceNs * 1e-9) +
                               " s after the stop request; its worker process was ended and nothing was written");
        return report;
    }
    RunSetup setup = setupFromJson(reply.at("setup"));
    std::vector<std::size_t> rowPorts = reply.at("rowPorts").get<std::vector<std::size_t>>();

    // The recorders read each row's values here, as they read a library's addresses in process.
    std::vector<float> staging(setup.ports.size(), 0.0f);
    std::vector<const float*> values;
    for (const float& value : staging) {
        values.push_back(&value);
    }
    RunOutputs outputs(request, setup, values);
    struct Due {
        TickObserver* observer;
        std::int64_t every;
        std::int64_t next;
    };
    std::vector<Due> due;
    for (const RunOutputs::Slot& slot : outputs.observers()) {
        due.push_back({slot.observer, slot.every, setup.firstTick}); // a started state's first tick
    }

    RunReport report;
    report.notes = setup.notes;
    report.modelNames = setup.modelNames;
    RunCounts& counts = report.counts;
    WorkerControl control;
    bool finished = false;
    {
        FrontEndAround frontEnd(hooks, control, setup.ticks);
        WatchClock clock;
        bool stopSent = false;
        PausableTimer sinceStop;
        if (control.stop.load(std::memory_order_relaxed)) {
            // Asked for before the first tick (while the library loaded): the worker runs none.
            channel.stop.store(1, std::memory_order_release);
            stopSent = true;
            sinceStop.start(clock.read().now);
        }
        const std::int64_t started = monotonicNanoseconds();
        channel.go.store(1, std::memory_order_release);

        const std::size_t capacity = channel.capacity;
        const std::size_t rowBytes = channel.rowBytes;
        std::uint64_t consumed = 0;
        std::int64_t lastRowTick = -1;
        std::int64_t nextProgress = 0;
        // How long the worker has been in the step it was in when last looked at.
        StepWatch stepWatch;
        const double timeout = effectiveStepTimeout(request, setup.basePeriod);
        const auto timeoutNs = static_cast<std::int64_t>(timeout * 1e9);
        auto completed = [&] {
            return ticksCompleted(channel.trace.row.load(std::memory_order_acquire),
                                  channel.trace.tick.load(std::memory_order_relaxed), lastRowTick);
        };
        Backoff backoff(request.realtimeFactor ? kPacedReaderNap : std::chrono::microseconds(200));
        Incoming incoming;
        bool haveResult = false;
        for (;;) {
            // Rows first: whatever the worker completed is recorded, however it ends.
            const std::uint64_t written = channel.written.load(std::memory_order_acquire);
            for (; consumed < written; ++consumed) {
                const unsigned char* slot = channel.ring + (consumed % capacity) * rowBytes;
                std::int64_t tick;
                std::memcpy(&tick, slot, sizeof tick);
                const float* row = reinterpret_cast<const float*>(slot + sizeof tick);
                for (std::size_t i = 0; i < rowPorts.size(); ++i) {
                    staging[rowPorts[i]] = row[i];
                }
                for (Due& slotDue : due) {
                    if (slotDue.next == tick) {
                        slotDue.observer->observe(tick);
                        slotDue.next += slotDue.every;
                    }
                }
                lastRowTick = tick;
                if ((consumed & 1023) == 1023) {
                    channel.consumed.store(consumed + 1, std::memory_order_release);
                }
            }
            channel.consumed.store(consumed, std::memory_order_release);
            if (written != consumed) {
                continue;
            }
            if (control.progress != nullptr) {
                const std::int64_t done = channel.ticksDone.load(std::memory_order_relaxed);
                if (done >= nextProgress) {
                    control.progress->observe(done);
                    nextProgress = done + control.every;
                }
            }
            if (haveResult) {
                break; // and every row written before the result is in
            }
            if (incoming.take(channel.toParent)) {
                // The worker wrote its last row before its result: take the rows once more.
                // An error instead (the pacing could not be set up) fails the run, as in process.
                nlohmann::json result = WorkerLink::parseReply(incoming.message());
                counts = countsFromJson(result.at("counts"));
                report.state = result.at("state").get_binary(); // the snapshot the worker took
                std::string failure = result.at("failure").get<std::string>();
                if (!failure.empty()) {
                    report.failure = failure;
                }
                finished = true;
                haveResult = true;
                continue;
            }
            const WatchClock::Reading reading = clock.read();
            if (control.stop.load(std::memory_order_relaxed) && !stopSent) {
                channel.stop.store(1, std::memory_order_release);
                stopSent = true;
                sinceStop.start(reading.now);
            }
            if (std::optional<ProcessEnd> end = link.process().poll()) {
                // Rows and a result it sent just before it ended come first.
                if (channel.written.load(std::memory_order_acquire) != consumed ||
                    channel.toParent.full.load(std::memory_order_acquire) != 0) {
                    continue;
                }
                // Ended without its result. Rows written before are in. A signal that no fault
                // raises, outside the library's code, came from outside; in a step it may be
                // either.
                const std::int32_t row = channel.trace.row.load(std::memory_order_acquire);
                const std::string position = link.position(setup.modelNames, completed());
                if (end->bySignalSent() && row == -1) {
                    report.failure = "the worker process was killed by a signal from outside " + position + ": " +
                                     end->text();
                } else if (end->bySignalSent()) {
                    report.failure = "the worker process was ended by " + end->text() + " " + position +
                                     ", a signal from outside or from the library";
                } else {
                    report.failure = "the library ended its worker process " + position + ": " + end->text();
                }
                break;
            }
            const std::int32_t row = channel.trace.row.load(std::memory_order_acquire);
            const std::int64_t tick = channel.trace.tick.load(std::memory_order_relaxed);
            const std::int64_t inStepNs = stepWatch.look(reading.now, row, tick, reading.paused);
            const bool inStep = row >= 0 || row == StepTrace::kInit;
            const bool overTime = inStep && timeoutNs > 0 && inStepNs > timeoutNs;
            const bool overGrace = stopSent && sinceStop.look(reading.now, reading.paused) > kStopGraceNs;
            if ((overTime || overGrace) && link.process().stopped()) {
                // Stopped (Ctrl-Z on the worker alone, a debugger): not the library's time.
                stepWatch.restart(reading.now);
                sinceStop.start(reading.now);
            } else if (overTime) {
                std::string position = link.position(setup.modelNames, completed());
                link.endWorker();
                report.failure = "the library did not return within the step time-out of " + secondsText(timeout) +
                                 " s " + position + "; its worker process was ended";
                break;
            } else if (overGrace) {
                std::string position = link.position(setup.modelNames, completed());
                link.endWorker();
                counts.interrupted = true;
                report.notes.push_back("the library did not return " + position +
                                       " after the stop request; its worker process was ended");
                break;
            }
            backoff.pause();
            continue;
        }
        if (!finished) {
            counts.wallSeconds = static_cast<double>(monotonicNanoseconds() - started) * 1e-9;
            // Every tick the recorders saw is complete, and so are the ticks the worker had
            // stepped past: the count agrees with the rows recorded.
            counts.ticksRun = completed();
            for (std::int64_t every : setup.stepEvery) {
                counts.stepsPerRow.push_back((counts.ticksRun + every - 1) / every);
            }
        }
    }
    return outputs.finish(request, setup, std::move(report));
}

std::string describeInWorker(const std::string& path, bool json, const RunHooks& hooks)
{
    WorkerLink link("describe", path, hooks);
    Channel& channel = link.channel();
    send(channel.toWorker, nlohmann::json{{"library", path}}, link.loadingCheck());
    nlohmann::json reply = WorkerLink::parseReply(receive(channel.toParent, link.loadingCheck()));
    return reply.at(json ? "json" : "text").get<std::string>();
}

std::string benchInWorker(const BenchOptions& options, bool json, const RunHooks& hooks)
{
    WorkerLink link("bench", options.library, hooks);
    Channel& channel = link.channel();
    send(channel.toWorker,
         nlohmann::json{{"library", options.library}, {"ticks", options.ticks}, {"repeats", options.repeats}},
         link.loadingCheck());
    // The models' names once the library is loaded, then the figures.
    nlohmann::json loaded = WorkerLink::parseReply(receive(channel.toParent, link.loadingCheck()));
    const auto models = loaded.at("models").get<std::vector<std::string>>();
    nlohmann::json reply = WorkerLink::parseReply(receive(channel.toParent, link.benchCheck(models)));
    return reply.at(json ? "json" : "text").get<std::string>();
}

int workerMain(int argc, char** argv)
{
    prepareWorkerProcess();
    if (argc != 5) {
        std::fprintf(stderr, "modelhost: %s is for modelhost's own use\n", kWorkerArgument);
        return 2;
    }
    const std::string command = argv[2];
    const std::size_t bytes = std::strtoull(argv[4], nullptr, 10);
    if (bytes != sizeof(Channel)) {
        std::fprintf(stderr, "modelhost: the worker's channel does not match this build\n");
        return 2;
    }
    // Nothing escapes as an abort, which the parent would take for the library's doing.
    Channel* channel = nullptr;
    try {
        SharedMemory memory = SharedMemory::attach(argv[3], bytes);
        channel = static_cast<Channel*>(memory.data());
        if (channel->magic != kMagic) {
            std::fprintf(stderr, "modelhost: the worker's channel does not match this build\n");
            return 2;
        }
        if (command == "run") {
            workerRun(*channel);
        } else if (command == "describe") {
            workerDescribe(*channel);
        } else if (command == "bench") {
            workerBench(*channel);
        } else {
            return 2;
        }
        // The parent has what it needs; the library's static destructors do not matter any more.
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(0);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "modelhost: worker: %s\n", error.what());
    } catch (...) {
        std::fprintf(stderr, "modelhost: worker: an exception of an unknown type\n");
    }
    std::fflush(stderr);
    std::_Exit(kExitFailed);
}

} // namespace modelhost
