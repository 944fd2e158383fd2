#include "WorkerInstance.h"

#include "Worker.h"
#include "WorkerLink.h"
#include "WorkerWire.h"

#include <cstring>

namespace modelhost {

using worker::Answer;
using worker::Backoff;
using worker::Channel;
using worker::Op;

class WorkerInstance::Link final : public worker::WorkerLink {
public:
    using WorkerLink::WorkerLink;
};

namespace {

// In a paced run the threads that only watch (the parent's reader of the ring, the worker's
// stop watcher) wake seldom: every wake-up on a crowded machine takes a processor from a busy
// thread just when the paced thread may need one, and costs it its turn.
constexpr std::chrono::microseconds kPacedReaderNap{5000};
// How often an advance without rows to take looks at the worker once it has waited a while.
constexpr std::chrono::microseconds kIdleReaderNap{1000};
// A command's answer is waited for by spinning this long first: a tick or a message takes the
// worker microseconds, and a nap would cost more than the command.
constexpr std::chrono::microseconds kAnswerSpin{200};

} // namespace

WorkerInstance::WorkerInstance(WorkerOptions options) : options_(std::move(options)) {}

void WorkerInstance::close()
{
    if (!link_ || ended_ || closed_) {
        return;
    }
    Channel& channel = link_->channel();
    if (channel.command.done.load(std::memory_order_acquire) == channel.command.posted.load()) {
        // The library's buffered output is flushed by the worker before it ends.
        channel.command.op = Op::Exit;
        post();
        closed_ = true;
    }
}

WorkerInstance::~WorkerInstance()
{
    try {
        close();
        if (closed_) {
            const std::int64_t until = monotonicNanoseconds() + 1000000000;
            Backoff backoff(std::chrono::microseconds(100), kAnswerSpin);
            while (!link_->process().poll() && monotonicNanoseconds() < until) {
                backoff.pause();
            }
        }
    } catch (...) {
        // Ending it is all that is left: the link kills a worker that still runs.
    }
}

std::unique_ptr<WorkerInstance> WorkerInstance::open(const std::string& path, WorkerOptions options)
{
    std::unique_ptr<WorkerInstance> instance(new WorkerInstance(std::move(options)));
    std::function<int(Channel&)> serveHere;
    if (instance->options_.copyThisProcess) {
        serveHere = [](Channel& channel) {
            prepareWorkerProcess();
            return serveWorker("run", channel);
        };
    }
    instance->link_ = std::make_unique<Link>("run", path, instance->options_.libraryOutput, instance->options_.program,
                                             std::move(serveHere));
    Channel& channel = instance->link_->channel();
    std::function<void()> loading =
        instance->link_->loadingCheck(instance->options_.stepTimeout, instance->options_.stopRequested);
    worker::send(channel.toWorker, nlohmann::json{{"library", path}}, loading);
    nlohmann::json reply = Link::parseReply(worker::receive(channel.toParent, loading));
    instance->layout_ = reply.at("layout").get<InstanceLayout>();
    return instance;
}

void WorkerInstance::checkUsable() const
{
    if (ended_ || closed_) {
        throw RunError(layout_.library + ": its worker process has ended");
    }
}

void WorkerInstance::waitDone(const std::function<void()>& check)
{
    Channel& channel = link_->channel();
    const std::uint64_t posted = channel.command.posted.load(std::memory_order_relaxed);
    Backoff backoff(std::chrono::microseconds(200), kAnswerSpin);
    while (channel.command.done.load(std::memory_order_acquire) != posted) {
        check();
        backoff.pause();
    }
    tick_ = channel.command.tick;
    reinits_ = channel.command.reinits;
}

void WorkerInstance::post()
{
    Channel& channel = link_->channel();
    channel.command.posted.fetch_add(1, std::memory_order_release);
}

nlohmann::json WorkerInstance::call(const nlohmann::json& message)
{
    checkUsable();
    Channel& channel = link_->channel();
    channel.command.op = Op::Message;
    post();
    std::function<void()> check = link_->loadingCheck();
    worker::send(channel.toWorker, message, check);
    nlohmann::json reply = worker::receive(channel.toParent, check, kAnswerSpin);
    waitDone(check);
    channel.command.pendingCount = 0;
    return Link::parseReply(std::move(reply));
}

void WorkerInstance::set(std::size_t port, float value)
{
    checkUsable();
    layout_.checkInput(port, "be set");
    Channel& channel = link_->channel();
    worker::CommandSlot& command = channel.command;
    if (command.pendingCount == worker::kMaxPendingSets) {
        command.op = Op::Sync;
        post();
        waitDone(link_->loadingCheck());
        command.pendingCount = 0;
    }
    command.pending[command.pendingCount++] = {static_cast<std::uint32_t>(port), value};
    channel.latest()[port] = value;
}

float WorkerInstance::get(std::size_t port) const
{
    if (port >= layout_.ports.size()) {
        layout_.checkInput(port, "be read");
    }
    return link_->channel().latest()[port];
}

void WorkerInstance::drive(std::size_t port, const std::string& spec, const std::string& argument)
{
    layout_.checkInput(port, "take a stimulus");
    call({{"op", "drive"}, {"port", port}, {"spec", spec}, {"argument", argument}});
}

void WorkerInstance::driveValues(std::size_t port, std::vector<float> values)
{
    layout_.checkInput(port, "take a stimulus");
    call({{"op", "driveValues"}, {"port", port}, {"values", values}});
}

std::vector<std::string> WorkerInstance::bindInputs(const InputBinding& binding)
{
    try {
        return call({{"op", "bindInputs"}, {"binding", binding}}).at("notes").get<std::vector<std::string>>();
    } catch (const std::bad_alloc&) {
        if (binding.standardInput.empty()) {
            throw;
        }
        throw InputError("--input -: standard input (" + std::to_string(binding.standardInput.size()) +
                         " bytes) needs more memory than this process may use to hand it to the worker process");
    }
}

void WorkerInstance::holdInputs()
{
    call({{"op", "holdInputs"}});
}

Snapshot WorkerInstance::snapshot()
{
    // Taken where the library runs; checked again as it arrives.
    return Snapshot::fromBytes(call({{"op", "snapshot"}}).at("bytes").get_binary(), "the worker's snapshot");
}

void WorkerInstance::restore(const Snapshot& snapshot)
{
    const nlohmann::json reply = call({{"op", "restore"}, {"bytes", nlohmann::json::binary(snapshot.bytes())}});
    tick_ = reply.at("tick").get<std::int64_t>();
    reinits_ = reply.at("reinits").get<std::int64_t>();
}

void WorkerInstance::scheduleReinits(std::vector<std::int64_t> ticks)
{
    call({{"op", "scheduleReinits"}, {"ticks", ticks}});
}

void WorkerInstance::reinitialize()
{
    call({{"op", "reinitialize"}});
    reinits_ = link_->channel().command.reinits;
}

WorkerInstance::ColumnMemory WorkerInstance::recordColumns(const std::vector<std::size_t>& ports, std::int64_t rows)
{
    for (std::size_t port : ports) {
        if (port >= layout_.ports.size()) {
            throw InputError("no port number " + std::to_string(port));
        }
    }
    nlohmann::json reply = call({{"op", "columns"}, {"ports", ports}, {"rows", rows}});
    columns_ = true;
    return {reply.at("path").get<std::string>(), reply.at("bytes").get<std::size_t>()};
}

void WorkerInstance::reopen()
{
    checkUsable();
    Channel& channel = link_->channel();
    channel.command.op = Op::Message;
    post();
    std::function<void()> loading = link_->loadingCheck(options_.stepTimeout, options_.stopRequested);
    try {
        worker::send(channel.toWorker, nlohmann::json{{"op", "open"}, {"library", layout_.library}}, loading);
        nlohmann::json reply = worker::receive(channel.toParent, loading, kAnswerSpin);
        waitDone(loading);
        channel.command.pendingCount = 0;
        layout_ = Link::parseReply(std::move(reply)).at("layout").get<InstanceLayout>();
    } catch (...) {
        ended_ = true; // whatever the load did, this instance is gone
        throw;
    }
    tick_ = 0;
    reinits_ = 0;
    columns_ = false;
    stop_.store(false, std::memory_order_relaxed);
}

bool WorkerInstance::workerEnded()
{
    return link_ && !ended_ && !closed_ && link_->process().poll().has_value();
}

std::string WorkerInstance::describeJson()
{
    return call({{"op", "describe"}}).at("json").get<std::string>();
}

void WorkerInstance::pace(const PacingOptions& options)
{
    call({{"op", "pace"}, {"options", options}});
    options_.paced = true;
}

std::optional<RealtimeReport> WorkerInstance::endPacing()
{
    if (!options_.paced || ended_) {
        return std::nullopt;
    }
    options_.paced = false;
    return call({{"op", "endPacing"}}).at("report").get<std::optional<RealtimeReport>>();
}

void WorkerInstance::requestStop()
{
    // Safe from a signal handler: two stores, one into shared memory.
    stop_.store(true, std::memory_order_relaxed);
    if (link_) {
        link_->channel().stop.store(1, std::memory_order_release);
    }
}

// The parent's side of one advance: the rows into the observer as they come, the worker
// watched for its end, its step time and a stop that it does not heed.
class WorkerInstance::AdvanceWatch {
public:
    AdvanceWatch(WorkerInstance& owner, RowObserver* rows)
        : owner_(owner), channel_(owner.link_->channel()), rows_(rows),
          posted_(channel_.command.posted.load(std::memory_order_relaxed)),
          consumed_(channel_.consumed.load(std::memory_order_relaxed)), startTick_(owner.tick_),
          lastRowTick_(owner.tick_ - 1), timeoutNs_(static_cast<std::int64_t>(owner.options_.stepTimeout * 1e9))
    {
    }

    AdvanceResult watch()
    {
        // With no rows to take (they go to columns, or none are wanted) only the end is waited
        // for: after the spin, a long run is looked at every millisecond.
        Backoff backoff =
            rows_ == nullptr && !owner_.options_.paced
                ? Backoff(kIdleReaderNap, kAnswerSpin, 50)
                : Backoff(owner_.options_.paced ? kPacedReaderNap : std::chrono::microseconds(200), kAnswerSpin);
        for (;;) {
            // Rows first: whatever the worker completed is observed, however it ends.
            if (takeRows()) {
                continue;
            }
            if (channel_.command.done.load(std::memory_order_acquire) == posted_) {
                if (channel_.written.load(std::memory_order_acquire) != consumed_) {
                    continue; // the last rows, written before the answer
                }
                return answer();
            }
            const worker::WatchClock::Reading reading = clock_.read();
            if (owner_.stop_.load(std::memory_order_relaxed) && !stopSeen_) {
                stopSeen_ = true;
                sinceStop_.start(reading.now);
            }
            if (std::optional<ProcessEnd> ended = owner_.link_->process().poll()) {
                // Rows and an answer it wrote just before it ended come first.
                if (channel_.written.load(std::memory_order_acquire) != consumed_ ||
                    channel_.command.done.load(std::memory_order_acquire) == posted_) {
                    continue;
                }
                throw endedFault(*ended);
            }
            if (std::optional<AdvanceResult> ended = lookAtTheStep(reading)) {
                return *ended;
            }
            backoff.pause();
        }
    }

private:
    // Hands the rows written so far to the observer; true when there were any.
    bool takeRows()
    {
        const std::uint64_t written = channel_.written.load(std::memory_order_acquire);
        if (written == consumed_) {
            return false;
        }
        const std::size_t capacity = channel_.capacity;
        const std::size_t rowBytes = channel_.rowBytes;
        const std::size_t ports = channel_.portCount;
        for (; consumed_ < written; ++consumed_) {
            const unsigned char* slot = channel_.ring() + (consumed_ % capacity) * rowBytes;
            std::int64_t tick;
            std::memcpy(&tick, slot, sizeof tick);
            if (rows_ != nullptr) {
                rows_->observe(tick, {reinterpret_cast<const float*>(slot + sizeof tick), ports});
            }
            lastRowTick_ = tick;
            if ((consumed_ & 1023) == 1023) {
                channel_.consumed.store(consumed_ + 1, std::memory_order_release);
            }
        }
        channel_.consumed.store(consumed_, std::memory_order_release);
        return true;
    }

    AdvanceResult answer()
    {
        const worker::CommandSlot& answer = channel_.command;
        owner_.tick_ = answer.tick;
        owner_.reinits_ = answer.reinits;
        if (answer.answer == Answer::Error) {
            Link::parseReply(worker::receive(channel_.toParent, owner_.link_->loadingCheck()));
        }
        AdvanceResult result;
        result.ticks = answer.ticksRun;
        result.stopped = answer.stopped != 0;
        result.overrun = answer.overrun != 0;
        if (result.stopped) {
            owner_.stop_.store(false, std::memory_order_relaxed);
        }
        return result;
    }

    std::int32_t traceRow() const { return channel_.trace.row.load(std::memory_order_acquire); }
    std::int64_t traceTick() const { return channel_.trace.tick.load(std::memory_order_relaxed); }
    std::int64_t completed() const { return ticksCompleted(traceRow(), traceTick(), lastRowTick_); }
    std::string position() const { return owner_.link_->position(owner_.layout_.modelNames(), completed()); }
    // The model whose step runs now; empty outside a step.
    std::string modelInStep() const
    {
        const std::int32_t row = traceRow();
        const std::vector<ModelInfo>& models = owner_.layout_.models;
        return row >= 0 && static_cast<std::size_t>(row) < models.size() ? models[static_cast<std::size_t>(row)].name
                                                                         : std::string();
    }
    // The instance ends here: it takes no more calls.
    void endInstance()
    {
        owner_.tick_ = completed();
        owner_.ended_ = true;
    }

    // The worker ended without its answer; the rows written before are in. A signal that no
    // fault raises, outside the library's code, came from outside; in a step it may be either.
    LibraryFault endedFault(const ProcessEnd& ended)
    {
        const std::string where = position();
        std::string message;
        if (ended.bySignalSent() && traceRow() == -1) {
            message = "the worker process was killed by a signal from outside " + where + ": " + ended.text();
        } else if (ended.bySignalSent()) {
            message = "the worker process was ended by " + ended.text() + " " + where +
                      ", a signal from outside or from the library";
        } else {
            message = "the library ended its worker process " + where + ": " + ended.text();
        }
        LibraryFault fault(message, modelInStep(), traceTick());
        endInstance();
        return fault;
    }

    // A step over its time-out is a fault; a stop that the library does not heed within the
    // grace period ends the worker (the result says so).
    std::optional<AdvanceResult> lookAtTheStep(const worker::WatchClock::Reading& reading)
    {
        const std::int32_t row = traceRow();
        const std::int64_t tick = traceTick();
        const std::int64_t inStepNs = stepWatch_.look(reading.now, row, tick, reading.paused);
        const bool inStep = row >= 0 || row == StepTrace::kInit;
        const bool overTime = inStep && timeoutNs_ > 0 && inStepNs > timeoutNs_;
        const bool overGrace = stopSeen_ && sinceStop_.look(reading.now, reading.paused) > worker::kStopGraceNs;
        if ((overTime || overGrace) && owner_.link_->process().stopped()) {
            // Stopped (Ctrl-Z on the worker alone, a debugger): not the library's time.
            stepWatch_.restart(reading.now);
            sinceStop_.start(reading.now);
        } else if (overTime) {
            const std::string where = position();
            LibraryFault fault("the library did not return within the step time-out of " +
                                   worker::secondsText(owner_.options_.stepTimeout) + " s " + where +
                                   "; its worker process was ended",
                               modelInStep(), tick);
            owner_.link_->endWorker();
            endInstance();
            throw fault;
        } else if (overGrace) {
            const std::string where = position();
            owner_.link_->endWorker();
            endInstance();
            AdvanceResult result;
            result.ticks = owner_.tick_ - startTick_;
            result.stopped = true;
            result.endedNote =
                "the library did not return " + where + " after the stop request; its worker process was ended";
            return result;
        }
        return std::nullopt;
    }

    WorkerInstance& owner_;
    Channel& channel_;
    RowObserver* rows_;
    const std::uint64_t posted_;
    std::uint64_t consumed_;
    const std::int64_t startTick_;
    std::int64_t lastRowTick_;
    const std::int64_t timeoutNs_;
    worker::WatchClock clock_;
    bool stopSeen_ = false;
    PausableTimer sinceStop_;
    StepWatch stepWatch_;
};

AdvanceResult WorkerInstance::advance(std::int64_t ticks, RowObserver* rows, const RowCadence& cadence)
{
    checkUsable();
    if (cadence.periods.size() > worker::kMaxPeriods) {
        throw RunError("a worker instance takes rows of at most " + std::to_string(worker::kMaxPeriods) + " periods");
    }
    worker::CommandSlot& command = link_->channel().command;
    command.op = Op::Advance;
    command.ticks = ticks;
    command.periodCount = rows != nullptr || columns_ ? static_cast<std::uint32_t>(cadence.periods.size()) : 0;
    columns_ = false;
    for (std::size_t i = 0; i < command.periodCount; ++i) {
        command.every[i] = cadence.periods[i].every;
        command.first[i] = cadence.periods[i].first;
    }
    post();
    AdvanceResult result = AdvanceWatch(*this, rows).watch();
    command.pendingCount = 0;
    return result;
}

} // namespace modelhost
