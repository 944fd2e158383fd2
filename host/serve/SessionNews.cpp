// What passes between the session and its clients: their messages in, and out the events
// (changes applied, errors for one client, faults) and the status a few times a second.
#include "ServeSession.h"

#include "Errors.h"
#include "Platform.h"
#include "SessionCommand.h"
#include "SessionInstance.h"
#include "SessionRecording.h"
#include "TickTime.h"

#include <algorithm>
#include <chrono>

namespace modelhost::serve {

namespace {

// Checked before the JSON is parsed: 16384 bytes pass, 16385 are refused.
constexpr std::size_t kMaxMessageBytes = 16 * 1024;
constexpr std::int64_t kStatusEveryNs = 200'000'000;
// How far a client may fall behind before it misses events.
constexpr std::size_t kMaxEvents = 512;

} // namespace

// Checks a client's message on the calling thread and queues the command for the session; nothing
// is applied here. A refusal becomes an error event addressed to the sending client, and leaves
// the queue as it was.
void ServeSession::receive(std::uint64_t client, const std::string& text)
{
    auto refuse = [&](const std::string& message) {
        broadcast({{"type", "error"}, {"message", "modelhost: " + message}}, client);
    };
    if (text.size() > kMaxMessageBytes) {
        refuse("message of " + std::to_string(text.size()) + " bytes refused: at most " +
               std::to_string(kMaxMessageBytes));
        return;
    }
    std::unique_ptr<SessionCommand> command;
    try {
        command = parseCommand(text, inputNames_, basePeriodBinary32_);
    } catch (const InputError& error) {
        refuse(error.what());
        return;
    }
    // parseCommand does not know the sender and leaves this at 0.
    command->client = client;
    {
        std::lock_guard lock(commandMutex_);
        commands_.push_back(std::move(command));
    }
    commandReady_.notify_one();
    // The command is queued before the stop is requested, so that when the stretch ends the
    // command is already there to be found. The pointer may be null, and then there is no stretch
    // to end.
    if (ModelInstance* instance = currentInstance_.load()) {
        // Ends a long stretch of ticks at the next tick boundary.
        instance->requestStop();
    }
}

// Numbers the event and stores it with its client's number. Bytes that are not valid UTF-8 are
// replaced when the JSON is written; by default dump would throw on them.
void ServeSession::broadcast(nlohmann::json event, std::uint64_t client)
{
    {
        std::lock_guard lock(newsMutex_);
        events_.push_back({++eventCount_, {client, event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)}});
        // Dropping old events leaves the numbering alone, so readers' marks stay valid. After 600
        // events, 89 to 600 remain, and a reader that had seen 50 misses 51 to 88.
        while (events_.size() > kMaxEvents) {
            events_.pop_front();
        }
    }
    news_.notify_all();
}

// Copies text and version under one lock, so the version belongs to the text returned and can be
// handed to waitForNews.
std::string ServeSession::status(std::uint64_t* version) const
{
    std::lock_guard lock(newsMutex_);
    if (version != nullptr) {
        *version = statusVersion_;
    }
    return status_;
}

// Returns the kept events numbered above `seen`, for whichever client they are meant; the caller
// has to look at each event's client. `seen` moves up under the same lock as the copying, so an
// event added meanwhile is neither lost nor given twice.
std::vector<SessionEvent> ServeSession::eventsSince(std::uint64_t& seen) const
{
    std::vector<SessionEvent> events;
    std::lock_guard lock(newsMutex_);
    for (const auto& [number, event] : events_) {
        if (number > seen) {
            events.push_back(event);
        }
    }
    seen = eventCount_;
    return events;
}

// Returns once the status, events or frames differ from what the caller has seen, on quitting, or
// at the timeout. The condition is tested before sleeping, so news that came before the call is
// not slept through. It does not tell which of these happened: the caller looks again.
void ServeSession::waitForNews(std::uint64_t statusVersion, std::uint64_t eventSeen, std::uint64_t frameHead,
                               int milliseconds) const
{
    std::unique_lock lock(newsMutex_);
    news_.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] {
        return statusVersion_ != statusVersion || eventCount_ != eventSeen || frames_->head() != frameHead || quit_.load();
    });
}

// Builds the status as JSON text and publishes it under a new version. It reads the instance's
// state without a lock, so it belongs on the session thread. A negative rowTick means no row is
// being handled, and the tick then comes from the model.
void ServeSession::publishStatus(bool force, std::int64_t rowTick)
{
    const std::int64_t now = monotonicNanoseconds();
    if (!force && now - lastStatusNs_ < kStatusEveryNs) {
        return;
    }
    // A forced status restarts the interval as well.
    lastStatusNs_ = now;
    InstanceState& in = *instance_;
    ModelInstance& model = *in.model;
    // Between runs the instance's own tick; during one (from a row) the row's next tick.
    const std::int64_t tick = rowTick >= 0 ? rowTick + 1 : model.tick();

    nlohmann::json status;
    status["type"] = "status";
    status["instance"] = in.instanceNumber;
    status["tick"] = tick;
    {
        TickTimeFormatter clock(basePeriodBinary32_);
        char text[TickTimeFormatter::kCapacity];
        *clock.format(tick, text) = '\0';
        status["time"] = text;
    }
    const bool active = in.running || in.stepsLeft > 0;
    // The order matters: a fault hides a stop, and a stop hides running.
    status["state"] = in.fault ? "fault" : in.stopped ? "stopped" : active ? "running" : "paused";
    status["fast"] = fast_.load();
    status["factor"] = options_.realtimeFactor;
    const double wall = static_cast<double>(now - in.stretchStartNs) * 1e-9;
    const std::int64_t ticks = tick - in.stretchStartTick;
    // Single steps leave `running` false and so report null, as does a stretch too short to
    // measure. For example, 5000 ticks of 0.001 s in 2.5 s of wall time give a factor of 2 and
    // 2000 ticks per second.
    const bool measured = in.running && !in.fault && wall > 0 && ticks > 1;
    status["achievedFactor"] = measured ? nlohmann::json(static_cast<double>(ticks) * basePeriod_ / wall)
                                        : nlohmann::json(nullptr);
    status["ticksPerSecond"] = measured ? nlohmann::json(static_cast<double>(ticks) / wall) : nlohmann::json(nullptr);
    const StretchReport* stretch = in.figures.stretch();
    status["lateness"] = {
        {"count", stretch ? stretch->ticks : 0},
        {"medianNs", stretch ? stretch->latenessMedianNs : 0.0},
        {"p99Ns", stretch ? stretch->latenessP99Ns : 0.0},
        {"maxNs", stretch ? stretch->latenessMaxNs : 0.0},
        {"sessionMaxNs", in.figures.sessionLatenessMaxNs()},
    };
    status["overruns"] = in.figures.sessionOverruns();
    nlohmann::json steps = nlohmann::json::array();
    const InstanceLayout& layout = model.layout();
    for (std::size_t i = 0; i < layout.models.size(); ++i) {
        // Row i steps at the ticks k with k % every == 0.
        const std::int64_t every = layout.models[i].every;
        // Rounding up counts the multiples of `every` below `tick`, tick 0 included: with every =
        // 4 and tick = 9 the steps were at 0, 4 and 8, and (9 + 3) / 4 = 3.
        nlohmann::json figures = {{"model", layout.models[i].name}, {"steps", (tick + every - 1) / every}};
        if (stretch && i < stretch->steps.size()) {
            figures["medianNs"] = stretch->steps[i].medianNs;
            figures["p99Ns"] = stretch->steps[i].p99Ns;
            figures["maxNs"] = stretch->steps[i].maxNs;
        }
        steps.push_back(figures);
    }
    status["steps"] = steps;
    status["reinits"] = model.reinitCount();
    // The ticks of the re-inits done (the last few hundred), for the charts' marks.
    nlohmann::json reinitTicks = nlohmann::json::array();
    // The size is compared first because the subtraction is unsigned and would wrap below 200
    // entries; with 250, the first shown is 50.
    std::size_t firstShown = in.reinitTicks.size() > 200 ? in.reinitTicks.size() - 200 : 0;
    for (std::size_t i = firstShown; i < in.reinitTicks.size(); ++i) {
        // A re-init at the tick still to come is left out until that tick has run.
        if (in.reinitTicks[i] < tick) {
            reinitTicks.push_back(in.reinitTicks[i]);
        }
    }
    status["reinitTicks"] = reinitTicks;
    status["fault"] = in.fault ? nlohmann::json(*in.fault) : nlohmann::json(nullptr);
    // What drives each input now (InputDrivers.h gives the shape), for the page to show.
    status["inputs"] = driversJson(in.drivers, layout);
    {
        // Released before newsMutex_ is taken below, so this function holds one lock at a time.
        std::lock_guard lock(downloadMutex_);
        status["recording"] = recording_ ? nlohmann::json({{"firstTick", recording_->firstTick}})
                                         : nlohmann::json(nullptr);
        status["lastRecording"] = lastRecording_ ? nlohmann::json({{"firstTick", lastRecording_->firstTick},
                                                                   {"endTick", lastRecording_->endTick},
                                                                   {"mat", !lastRecording_->matPath.empty()}})
                                                 : nlohmann::json(nullptr);
    }
    {
        std::lock_guard lock(newsMutex_);
        // Text and version change together under the lock, as status() and waitForNews expect.
        status_ = status.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        ++statusVersion_;
    }
    news_.notify_all();
}

} // namespace modelhost::serve
