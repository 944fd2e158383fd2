#include "WorkerInstance.h"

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
// A command's answer is waited for by spinning this long first: a tick or a message takes the
// worker microseconds, and a nap would cost more than the command.
constexpr std::chrono::microseconds kAnswerSpin{200};

} // namespace

WorkerInstance::WorkerInstance(WorkerOptions options) : options_(std::move(options)) {}

WorkerInstance::~WorkerInstance()
{
    if (link_ && !ended_) {
        // The library's buffered output is flushed by the worker before it ends.
        try {
            Channel& channel = link_->channel();
            if (channel.command.done.load(std::memory_order_acquire) == channel.command.posted.load()) {
                channel.command.op = Op::Exit;
                channel.command.posted.fetch_add(1, std::memory_order_release);
                const std::int64_t until = monotonicNanoseconds() + 1000000000;
                while (!link_->process().poll() && monotonicNanoseconds() < until) {
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
            }
        } catch (...) {
            // Ending it is all that is left: the link kills a worker that still runs.
        }
    }
}

std::unique_ptr<WorkerInstance> WorkerInstance::open(const std::string& path, WorkerOptions options)
{
    std::unique_ptr<WorkerInstance> instance(new WorkerInstance(std::move(options)));
    instance->link_ = std::make_unique<Link>("run", path, instance->options_.libraryOutput, instance->options_.program);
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
    if (ended_) {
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

void WorkerInstance::scheduleReinits(std::vector<std::int64_t> ticks)
{
    call({{"op", "scheduleReinits"}, {"ticks", ticks}});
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

AdvanceResult WorkerInstance::advance(std::int64_t ticks, RowObserver* rows, const RowCadence& cadence)
{
    checkUsable();
    if (cadence.periods.size() > worker::kMaxPeriods) {
        throw RunError("a worker instance takes rows of at most " + std::to_string(worker::kMaxPeriods) + " periods");
    }
    worker::CommandSlot& command = link_->channel().command;
    command.op = Op::Advance;
    command.ticks = ticks;
    command.periodCount = rows != nullptr ? static_cast<std::uint32_t>(cadence.periods.size()) : 0;
    for (std::size_t i = 0; i < command.periodCount; ++i) {
        command.every[i] = cadence.periods[i].every;
        command.first[i] = cadence.periods[i].first;
    }
    post();
    AdvanceResult result = watchAdvance(rows);
    command.pendingCount = 0;
    return result;
}

// The parent's side of an advance: the rows into the observer as they come, the worker
// watched for its end, its step time and a stop that it does not heed.
AdvanceResult WorkerInstance::watchAdvance(RowObserver* rows)
{
    Channel& channel = link_->channel();
    const std::uint64_t posted = channel.command.posted.load(std::memory_order_relaxed);
    const std::size_t capacity = channel.capacity;
    const std::size_t rowBytes = channel.rowBytes;
    const std::size_t ports = channel.portCount;
    std::uint64_t consumed = channel.consumed.load(std::memory_order_relaxed);
    const std::int64_t startTick = tick_;
    std::int64_t lastRowTick = tick_ - 1;
    worker::WatchClock clock;
    bool stopSeen = false;
    PausableTimer sinceStop;
    StepWatch stepWatch;
    const auto timeoutNs = static_cast<std::int64_t>(options_.stepTimeout * 1e9);
    auto completed = [&] {
        return ticksCompleted(channel.trace.row.load(std::memory_order_acquire),
                              channel.trace.tick.load(std::memory_order_relaxed), lastRowTick);
    };
    // Ends the instance at `ticks` completed ticks.
    auto end = [&](std::int64_t ticks) {
        ended_ = true;
        tick_ = ticks;
    };
    Backoff backoff(options_.paced ? kPacedReaderNap : std::chrono::microseconds(200), kAnswerSpin);
    for (;;) {
        // Rows first: whatever the worker completed is observed, however it ends.
        const std::uint64_t written = channel.written.load(std::memory_order_acquire);
        for (; consumed < written; ++consumed) {
            const unsigned char* slot = channel.ring() + (consumed % capacity) * rowBytes;
            std::int64_t tick;
            std::memcpy(&tick, slot, sizeof tick);
            if (rows != nullptr) {
                rows->observe(tick, {reinterpret_cast<const float*>(slot + sizeof tick), ports});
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
        if (channel.command.done.load(std::memory_order_acquire) == posted) {
            if (channel.written.load(std::memory_order_acquire) != consumed) {
                continue; // the last rows, written before the answer
            }
            const worker::CommandSlot& answer = channel.command;
            tick_ = answer.tick;
            reinits_ = answer.reinits;
            if (answer.answer == Answer::Error) {
                Link::parseReply(worker::receive(channel.toParent, link_->loadingCheck()));
            }
            AdvanceResult result;
            result.ticks = answer.ticksRun;
            result.stopped = answer.stopped != 0;
            result.overrun = answer.overrun != 0;
            if (result.stopped) {
                stop_.store(false, std::memory_order_relaxed);
            }
            return result;
        }
        const worker::WatchClock::Reading reading = clock.read();
        if (stop_.load(std::memory_order_relaxed) && !stopSeen) {
            stopSeen = true;
            sinceStop.start(reading.now);
        }
        if (std::optional<ProcessEnd> ended = link_->process().poll()) {
            // Rows and an answer it wrote just before it ended come first.
            if (channel.written.load(std::memory_order_acquire) != consumed ||
                channel.command.done.load(std::memory_order_acquire) == posted) {
                continue;
            }
            // Ended without its answer. Rows written before are in. A signal that no fault
            // raises, outside the library's code, came from outside; in a step it may be either.
            const std::int32_t row = channel.trace.row.load(std::memory_order_acquire);
            const std::string position = link_->position(layout_.modelNames(), completed());
            const std::string model = row >= 0 && static_cast<std::size_t>(row) < layout_.models.size()
                                          ? layout_.models[static_cast<std::size_t>(row)].name
                                          : std::string();
            const std::int64_t at = channel.trace.tick.load(std::memory_order_relaxed);
            std::string message;
            if (ended->bySignalSent() && row == -1) {
                message = "the worker process was killed by a signal from outside " + position + ": " + ended->text();
            } else if (ended->bySignalSent()) {
                message = "the worker process was ended by " + ended->text() + " " + position +
                          ", a signal from outside or from the library";
            } else {
                message = "the library ended its worker process " + position + ": " + ended->text();
            }
            end(completed());
            throw LibraryFault(message, model, at);
        }
        const std::int32_t row = channel.trace.row.load(std::memory_order_acquire);
        const std::int64_t tick = channel.trace.tick.load(std::memory_order_relaxed);
        const std::int64_t inStepNs = stepWatch.look(reading.now, row, tick, reading.paused);
        const bool inStep = row >= 0 || row == StepTrace::kInit;
        const bool overTime = inStep && timeoutNs > 0 && inStepNs > timeoutNs;
        const bool overGrace = stopSeen && sinceStop.look(reading.now, reading.paused) > worker::kStopGraceNs;
        if ((overTime || overGrace) && link_->process().stopped()) {
            // Stopped (Ctrl-Z on the worker alone, a debugger): not the library's time.
            stepWatch.restart(reading.now);
            sinceStop.start(reading.now);
        } else if (overTime) {
            const std::string position = link_->position(layout_.modelNames(), completed());
            const std::string model =
                row >= 0 && static_cast<std::size_t>(row) < layout_.models.size() ? layout_.models[static_cast<std::size_t>(row)].name : "";
            link_->endWorker();
            end(completed());
            throw LibraryFault("the library did not return within the step time-out of " +
                                   worker::secondsText(options_.stepTimeout) + " s " + position +
                                   "; its worker process was ended",
                               model, tick);
        } else if (overGrace) {
            const std::string position = link_->position(layout_.modelNames(), completed());
            link_->endWorker();
            end(completed());
            AdvanceResult result;
            result.ticks = tick_ - startTick;
            result.stopped = true;
            result.endedNote = "the library did not return " + position + " after the stop request; its worker process was ended";
            return result;
        }
        backoff.pause();
    }
}

} // namespace modelhost
