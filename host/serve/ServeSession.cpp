#include "ServeSession.h"

#include "FrameFeed.h"

#include "Errors.h"
#include "Number.h"
#include "OutputFile.h"
#include "Platform.h"
#include "Realtime.h"
#include "Recorders.h"
#include "Schedule.h"
#include "Stimulus.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace modelhost::serve {

namespace {

std::string shortest(float value)
{
    char text[kNumberTextCapacity + 1] = {};
    formatShortest(value, text);
    return text;
}

std::string hexBits(float value)
{
    char text[kNumberTextCapacity + 1] = {};
    formatHexBits(bitsOf(value), text);
    return text;
}

std::string readWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

constexpr std::size_t kMaxMessageBytes = 16 * 1024;
constexpr std::int64_t kMaxStepTicks = 100'000'000;
constexpr std::int64_t kStatusEveryNs = 200'000'000;
constexpr std::size_t kMaxEvents = 512;

} // namespace

// ---- frames ------------------------------------------------------------------------------

FrameRing::FrameRing(std::size_t columns, std::size_t capacity)
    : columns_(columns), capacity_(capacity), ticks_(capacity), stamps_(capacity), values_(capacity * columns)
{
}

void FrameRing::push(std::int64_t tick, double stampMs, const float* values)
{
    std::lock_guard lock(mutex_);
    const std::size_t slot = head_ % capacity_;
    ticks_[slot] = tick;
    stamps_[slot] = stampMs;
    std::memcpy(&values_[slot * columns_], values, columns_ * sizeof(float));
    ++head_;
}

std::uint64_t FrameRing::head() const
{
    std::lock_guard lock(mutex_);
    return head_;
}

void FrameRing::clear()
{
    std::lock_guard lock(mutex_);
    floor_ = head_; // every reader skips what was there
}

FrameRing::Batch FrameRing::read(std::uint64_t from, std::size_t maxFrames) const
{
    Batch batch;
    std::lock_guard lock(mutex_);
    batch.head = head_;
    batch.first = std::max<std::uint64_t>(head_ > capacity_ ? head_ - capacity_ : 0, floor_);
    const std::uint64_t start = std::max(from, batch.first);
    if (start >= head_) {
        return batch;
    }
    const std::uint64_t available = head_ - start;
    // A reader that is behind gets every n-th frame, at most maxFrames, ending at the newest.
    const std::uint64_t every = (available + maxFrames - 1) / maxFrames;
    for (std::uint64_t seq = head_ - 1 - (available - 1) / every * every; seq < head_; seq += every) {
        const std::size_t slot = seq % capacity_;
        batch.ticks.push_back(static_cast<double>(ticks_[slot]));
        batch.stamps.push_back(stamps_[slot]);
        batch.values.insert(batch.values.end(), values_.begin() + static_cast<std::ptrdiff_t>(slot * columns_),
                            values_.begin() + static_cast<std::ptrdiff_t>((slot + 1) * columns_));
    }
    return batch;
}

// ---- the session thread's pieces -----------------------------------------------------------

struct ServeSession::Command {
    enum class Kind { Start, Pause, Step, Reinit, Stop, Speed, Set, Hold, Record, Fresh } kind;
    std::uint64_t client = 0;
    std::int64_t count = 0; // Step
    double factor = 1.0;    // Speed
    bool fast = false;      // Speed
    bool on = false;        // Record
    std::size_t input = 0;  // Set, Hold
    std::string text;       // Set: the stimulus as typed
    std::unique_ptr<Stimulus> stimulus;
};

// The inputs' values whenever one of them changes: the session as a stimulus CSV.
class InputLog {
public:
    explicit InputLog(std::size_t inputs) : last_(inputs) {}
    void row(std::int64_t tick, std::span<const float> values)
    {
        bool changed = !any_;
        for (std::size_t i = 0; i < last_.size() && !changed; ++i) {
            changed = bitsOf(values[i]) != last_[i];
        }
        if (!changed) {
            return;
        }
        any_ = true;
        std::lock_guard lock(mutex_);
        ticks_.push_back(tick);
        for (std::size_t i = 0; i < last_.size(); ++i) {
            last_[i] = bitsOf(values[i]);
            rows_.push_back(last_[i]);
        }
    }
    // The rows so far (any thread).
    void copy(std::vector<std::int64_t>& ticks, std::vector<std::uint32_t>& rows) const
    {
        std::lock_guard lock(mutex_);
        ticks = ticks_;
        rows = rows_;
    }

private:
    mutable std::mutex mutex_;
    bool any_ = false;
    std::vector<std::int64_t> ticks_;
    std::vector<std::uint32_t> rows_;
    std::vector<std::uint32_t> last_;
};

struct ServeSession::Recording {
    std::int64_t firstTick = 0;
    std::int64_t endTick = 0;
    std::string csvPath;
    std::string matPath;
    std::FILE* csv = nullptr;
    std::unique_ptr<Recorder> csvRecorder;
    std::unique_ptr<Recorder> matRecorder;
};

// Every row of the session's ticks: into the input log, the recording and (through FrameFeed,
// decimated as fast as possible) the ring of frames for the clients.
class SessionRows final : public RowObserver {
public:
    SessionRows(FrameRing& ring, std::size_t inputs) : feed_(ring, ring.columns()), inputs_(inputs) {}
    void observe(std::int64_t tick, std::span<const float> values) override
    {
        inputs_.row(tick, values);
        if (recording != nullptr) {
            try {
                recording->csvRecorder->observe(tick, values);
                if (recording->matRecorder) {
                    recording->matRecorder->observe(tick, values);
                }
            } catch (const RunError&) {
                owner->stopRecording(); // a full scratch disk ends the recording, not the instance
            }
        }
        feed_.observe(tick, values);
        if (--untilStatus_ <= 0) {
            // The status while a long stretch of ticks runs (throttled to its own rate).
            untilStatus_ = statusEvery();
            owner->publishStatus(false, tick);
        }
    }
    const InputLog& inputs() const { return inputs_; }
    void setFeedEvery(std::int64_t every)
    {
        feed_.setEvery(every);
        if (every != feedEvery) {
            feedEvery = every;
            untilStatus_ = std::min(untilStatus_, statusEvery());
        }
    }
    std::int64_t feedEvery = 1;
    ServeSession::Recording* recording = nullptr;
    ServeSession* owner = nullptr;

private:
    FrameFeed feed_;
    InputLog inputs_;
    // Every row when each is shown (real time, steps); as fast as possible, every 65536th.
    std::int64_t statusEvery() const { return feedEvery == 1 ? 1 : 65536; }
    std::int64_t untilStatus_ = 0;
};

struct ServeSession::Instance {
    std::unique_ptr<Engine> engine;
    std::unique_ptr<SessionRows> rows;
    std::vector<std::int64_t> reinitTicks; // every re-init: the command line's and the clients'
    bool running = false;
    std::int64_t stepsLeft = 0;
    bool stopped = false;
    bool paced = false; // the engine paces the ticks now
    std::optional<std::string> fault;
    std::optional<StretchReport> stretch; // the figures of the paced stretch so far (or the last)
    double latenessMaxNs = 0.0;           // over every stretch
    std::int64_t overruns = 0;            // of the stretches before this one
    std::int64_t stretchStartTick = 0;
    std::int64_t stretchStartNs = 0;
    std::int64_t instanceNumber = 0;
};

ServeSession::ServeSession(ServeOptions options) : options_(std::move(options)), fast_(options_.fast) {}

ServeSession::~ServeSession()
{
    shutdown();
    if (!scratchFolder_.empty()) {
        std::error_code ignored;
        for (int i = 1; i <= recordingNumber_; ++i) {
            removeFileQuietly(joinPath(scratchFolder_, "recording-" + std::to_string(i) + ".csv"));
            removeFileQuietly(joinPath(scratchFolder_, "recording-" + std::to_string(i) + ".mat"));
        }
        std::remove(scratchFolder_.c_str());
    }
}

void ServeSession::open()
{
    checkInputFile("", options_.library);
    for (const std::string& input : options_.inputFiles) {
        checkInputFile("--input ", input);
    }
    if (!(std::isfinite(options_.realtimeFactor) && options_.realtimeFactor > 0.0)) {
        throw InputError("--realtime: expected a factor greater than 0 (2 runs twice as fast as the wall clock)");
    }
    checkRealtimeOptions(true, options_.priority, options_.cpus, std::nullopt);
    if (!options_.output.empty()) {
        const std::string& out = options_.output;
        const bool mat = out.size() > 4 && out.compare(out.size() - 4, 4, ".mat") == 0;
        const bool csv = out.size() > 4 && out.compare(out.size() - 4, 4, ".csv") == 0;
        if (!mat && !csv) {
            throw InputError("-o " + out + ": a recording is written as .csv or .mat");
        }
        if (mat && !matOutputAvailable()) {
            throw InputError("-o " + out + ": MAT output needs the native build with libmatio");
        }
        // Its folder must take a file now, not only at the end of the session.
        OutputFile probe(out);
    }
    libraryPath_ = options_.library;
    startInstance();
    for (const EnginePort& port : instance_->engine->layout().ports) {
        columnNames_.push_back(port.name);
        if (port.group == PortGroup::Input) {
            inputNames_.push_back(port.name);
        }
    }
    std::string pattern = joinPath(temporaryFolder(), "modelhost-serve-XXXXXX");
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        throw RunError("cannot make a scratch folder in " + temporaryFolder() + ": " + std::strerror(errno));
    }
    scratchFolder_ = buffer.data();
    thread_ = std::thread([this] { run(); });
}

namespace {

// The layout as the tables' description, for the command line's column selection (its
// rules and messages); the addresses are left null.
LibraryDescription describedLayout(const EngineLayout& layout)
{
    LibraryDescription description;
    description.version = layout.version;
    for (const EnginePort& port : layout.ports) {
        PortRow row{port.group, port.modelId, port.blockId, port.kind, port.name, nullptr};
        (port.group == PortGroup::Input    ? description.inputs
         : port.group == PortGroup::Output ? description.outputs
                                           : description.signals)
            .push_back(row);
    }
    return description;
}

} // namespace

std::vector<std::size_t> ServeSession::recordedColumns(const EngineLayout& layout) const
{
    const LibraryDescription description = describedLayout(layout);
    std::vector<std::size_t> columns;
    for (const PortRow* port : selectColumns(options_.records, description)) {
        for (std::size_t i = 0; i < layout.ports.size(); ++i) {
            if (layout.ports[i].name == port->name) {
                columns.push_back(i);
            }
        }
    }
    return columns;
}

void ServeSession::startInstance()
{
    auto instance = std::make_unique<Instance>();
    instance->instanceNumber = ++instanceCount_;
    instance->engine = openEngine(libraryPath_, options_.stepTimeoutSeconds, options_.inProcess);
    Engine& engine = *instance->engine;
    const EngineLayout& layout = engine.layout();
    if (instance->instanceNumber == 1) {
        // Read by the clients' threads from now on; a fresh instance of the library has the same.
        basePeriod_ = layout.basePeriod; // as run parses stimuli: the binary32 period
        basePeriodBinary32_ = layout.basePeriod;
    }
    engine.bindInputs(options_.sets, options_.inputFiles);
    Schedule schedule{layout.basePeriod, TickClock(layout.basePeriod), {}};
    std::vector<std::int64_t> reinits;
    for (double seconds : options_.reinitAt) {
        reinits.push_back(tickAtOrAfter(seconds, schedule, "--reinit-at"));
    }
    std::sort(reinits.begin(), reinits.end());
    reinits.erase(std::unique(reinits.begin(), reinits.end()), reinits.end());
    engine.scheduleReinits(reinits);
    instance->reinitTicks = reinits;
    // A wrong --record fails at the start, with run's message.
    const std::vector<std::size_t> recorded = recordedColumns(layout);

    if (!frames_) {
        // 2^16 frames: more than ten minutes at 100 Hz.
        frames_ = std::make_unique<FrameRing>(layout.ports.size(), 65536);
    } else {
        frames_->clear();
    }
    instance->rows = std::make_unique<SessionRows>(*frames_, layout.inputCount);
    instance->rows->owner = this;

    nlohmann::json description;
    description["library"] = libraryPath_;
    description["version"] = versionText(layout.version);
    description["basePeriod"] = shortest(layout.basePeriod);
    description["basePeriodBits"] = hexBits(layout.basePeriod);
    nlohmann::json models = nlohmann::json::array();
    for (const EngineModel& model : layout.models) {
        models.push_back({{"name", model.name},
                          {"id", model.id},
                          {"period", shortest(model.period)},
                          {"periodBits", hexBits(model.period)},
                          {"every", model.every}});
    }
    description["models"] = models;
    nlohmann::json ports = nlohmann::json::array();
    for (std::size_t i = 0; i < layout.ports.size(); ++i) {
        const EnginePort& port = layout.ports[i];
        ports.push_back({{"name", port.name},
                         {"group", groupName(port.group)},
                         {"modelId", port.modelId},
                         {"blockId", port.blockId},
                         {"kind", port.kind},
                         {"column", i}});
    }
    description["ports"] = ports;
    nlohmann::json recordedNames = nlohmann::json::array();
    for (std::size_t column : recorded) {
        recordedNames.push_back(layout.ports[column].name);
    }
    description["recorded"] = recordedNames;
    description["matAvailable"] = matOutputAvailable();
    description["isolated"] = engine.isolated();
    {
        std::lock_guard lock(newsMutex_);
        description_ = description.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    instance->running = options_.start;
    instance->stretchStartNs = monotonicNanoseconds();
    {
        std::lock_guard lock(downloadMutex_);
        currentLog_ = &instance->rows->inputs();
        publishedReinits_ = instance->reinitTicks;
        publishedTick_.store(0);
    }
    currentEngine_.store(instance->engine.get());
    instance_ = std::move(instance);
}

std::string ServeSession::descriptionJson() const
{
    std::lock_guard lock(newsMutex_);
    return description_;
}

// ---- messages from clients ---------------------------------------------------------------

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
    nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object() || !message.contains("op") || !message["op"].is_string()) {
        refuse("a message must be a JSON object with an \"op\"");
        return;
    }
    auto command = std::make_unique<Command>();
    command->client = client;
    const std::string op = message["op"].get<std::string>();
    auto inputOf = [&](Command& c) {
        if (!message.contains("input") || !message["input"].is_string()) {
            throw InputError(op + ": name the input");
        }
        const std::string name = message["input"].get<std::string>();
        auto found = std::find(inputNames_.begin(), inputNames_.end(), name);
        if (found == inputNames_.end()) {
            std::string known;
            for (const std::string& input : inputNames_) {
                known += (known.empty() ? "" : ", ") + input;
            }
            throw InputError("--set " + name + ": no input of that name; the inputs: " + known);
        }
        c.input = static_cast<std::size_t>(found - inputNames_.begin());
        return name;
    };
    try {
        if (op == "start") {
            command->kind = Command::Kind::Start;
        } else if (op == "pause") {
            command->kind = Command::Kind::Pause;
        } else if (op == "step") {
            command->kind = Command::Kind::Step;
            command->count = message.value("count", 1);
            if (command->count < 1 || command->count > kMaxStepTicks) {
                throw InputError("step: expected a count of 1 to " + std::to_string(kMaxStepTicks) + " ticks");
            }
        } else if (op == "reinit") {
            command->kind = Command::Kind::Reinit;
        } else if (op == "stop") {
            command->kind = Command::Kind::Stop;
        } else if (op == "fresh") {
            command->kind = Command::Kind::Fresh;
        } else if (op == "speed") {
            command->kind = Command::Kind::Speed;
            command->fast = message.value("fast", false);
            if (!command->fast) {
                // The factor goes through the command line's number reader, as --realtime=F does.
                const std::string factor = message.contains("factor") && message["factor"].is_string()
                                               ? message["factor"].get<std::string>()
                                               : std::string("1");
                const std::optional<double> value = parseBinary64(factor);
                if (!value || !(std::isfinite(*value) && *value > 0.0 && *value <= 1e6)) {
                    throw InputError("--realtime=" + factor +
                                     ": expected a factor greater than 0 (2 runs twice as fast as the wall clock)");
                }
                command->factor = *value;
            }
        } else if (op == "set") {
            command->kind = Command::Kind::Set;
            const std::string name = inputOf(*command);
            if (!message.contains("spec") || !message["spec"].is_string()) {
                throw InputError("--set " + name + "=: expected NAME=SPEC, e.g. --set Gain=2");
            }
            command->text = message["spec"].get<std::string>();
            // The command line's parser, its message and caret: as if typed after --set.
            command->stimulus = parseStimulusSpec(command->text, "--set " + name + "=" + command->text, basePeriod_);
        } else if (op == "hold") {
            command->kind = Command::Kind::Hold;
            inputOf(*command);
        } else if (op == "record") {
            command->kind = Command::Kind::Record;
            command->on = message.value("on", false);
        } else {
            throw InputError("unknown operation \"" + op + "\"");
        }
    } catch (const InputError& error) {
        refuse(error.what());
        return;
    } catch (const nlohmann::json::exception&) {
        refuse(op + ": a field has the wrong type");
        return;
    }
    {
        std::lock_guard lock(commandMutex_);
        commands_.push_back(std::move(command));
    }
    commandReady_.notify_one();
    if (Engine* engine = currentEngine_.load()) {
        // Ends a long stretch of ticks at the next tick boundary.
        engine->requestStop();
    }
}

// ---- news for clients --------------------------------------------------------------------

void ServeSession::broadcast(nlohmann::json event, std::uint64_t client)
{
    {
        std::lock_guard lock(newsMutex_);
        events_.push_back({++eventCount_, {client, event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)}});
        while (events_.size() > kMaxEvents) {
            events_.pop_front();
        }
    }
    news_.notify_all();
}

std::string ServeSession::status(std::uint64_t* version) const
{
    std::lock_guard lock(newsMutex_);
    if (version != nullptr) {
        *version = statusVersion_;
    }
    return status_;
}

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

void ServeSession::waitForNews(std::uint64_t statusVersion, std::uint64_t eventSeen, std::uint64_t frameHead,
                               int milliseconds) const
{
    std::unique_lock lock(newsMutex_);
    news_.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] {
        return statusVersion_ != statusVersion || eventCount_ != eventSeen || frames_->head() != frameHead || quit_.load();
    });
}

void ServeSession::publishStatus(bool force, std::int64_t rowTick)
{
    const std::int64_t now = monotonicNanoseconds();
    if (!force && now - lastStatusNs_ < kStatusEveryNs) {
        return;
    }
    lastStatusNs_ = now;
    Instance& in = *instance_;
    Engine& engine = *in.engine;
    // Between advances the engine's own tick; during one (from a row) the row's next tick.
    const std::int64_t tick = rowTick >= 0 ? rowTick + 1 : engine.tick();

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
    status["state"] = in.fault ? "fault" : in.stopped ? "stopped" : active ? "running" : "paused";
    status["fast"] = fast_.load();
    status["factor"] = options_.realtimeFactor;
    const double wall = static_cast<double>(now - in.stretchStartNs) * 1e-9;
    const std::int64_t ticks = tick - in.stretchStartTick;
    const bool measured = in.running && !in.fault && wall > 0 && ticks > 1;
    status["achievedFactor"] = measured ? nlohmann::json(static_cast<double>(ticks) * basePeriod_ / wall)
                                        : nlohmann::json(nullptr);
    status["ticksPerSecond"] = measured ? nlohmann::json(static_cast<double>(ticks) / wall) : nlohmann::json(nullptr);
    const StretchReport* stretch = in.stretch ? &*in.stretch : nullptr;
    status["lateness"] = {
        {"count", stretch ? stretch->ticks : 0},
        {"medianNs", stretch ? stretch->latenessMedianNs : 0.0},
        {"p99Ns", stretch ? stretch->latenessP99Ns : 0.0},
        {"maxNs", stretch ? stretch->latenessMaxNs : 0.0},
        {"sessionMaxNs", std::max(in.latenessMaxNs, stretch ? stretch->latenessMaxNs : 0.0)},
    };
    status["overruns"] = in.overruns + (in.paced && stretch ? stretch->overruns : 0);
    nlohmann::json steps = nlohmann::json::array();
    const EngineLayout& layout = engine.layout();
    for (std::size_t i = 0; i < layout.models.size(); ++i) {
        // Row i steps at the ticks k with k % every == 0.
        const std::int64_t every = layout.models[i].every;
        nlohmann::json figures = {{"model", layout.models[i].name}, {"steps", (tick + every - 1) / every}};
        if (stretch && i < stretch->steps.size()) {
            figures["medianNs"] = stretch->steps[i].medianNs;
            figures["p99Ns"] = stretch->steps[i].p99Ns;
            figures["maxNs"] = stretch->steps[i].maxNs;
        }
        steps.push_back(figures);
    }
    status["steps"] = steps;
    status["reinits"] = engine.reinitCount();
    // The ticks of the re-inits done (the last few hundred), for the charts' marks.
    nlohmann::json reinitTicks = nlohmann::json::array();
    const std::int64_t currentTick = tick;
    std::size_t firstShown = in.reinitTicks.size() > 200 ? in.reinitTicks.size() - 200 : 0;
    for (std::size_t i = firstShown; i < in.reinitTicks.size(); ++i) {
        if (in.reinitTicks[i] < currentTick) {
            reinitTicks.push_back(in.reinitTicks[i]);
        }
    }
    status["reinitTicks"] = reinitTicks;
    status["fault"] = in.fault ? nlohmann::json(*in.fault) : nlohmann::json(nullptr);
    {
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
        status_ = status.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        ++statusVersion_;
    }
    news_.notify_all();
}

// ---- the session thread ------------------------------------------------------------------

void ServeSession::endStretch()
{
    Instance& in = *instance_;
    if (in.paced) {
        in.stretch = in.engine->endPacing();
        if (in.stretch) {
            in.latenessMaxNs = std::max(in.latenessMaxNs, in.stretch->latenessMaxNs);
            in.overruns += in.stretch->overruns;
        }
        in.paced = false;
    }
}

void ServeSession::run()
{
    publishStatus(true);
    while (!quit_.load()) {
        applyCommands();
        if (quit_.load()) {
            break;
        }
        Instance& in = *instance_;
        Engine& engine = *in.engine;
        const bool active = !in.fault && !in.stopped && (in.running || in.stepsLeft > 0);
        if (!active) {
            endStretch();
            publishStatus(false);
            std::unique_lock lock(commandMutex_);
            commandReady_.wait_for(lock, std::chrono::milliseconds(100),
                                   [&] { return !commands_.empty() || quit_.load(); });
            continue;
        }
        const bool paced = in.stepsLeft == 0 && !fast_.load();
        std::int64_t chunk = 0;
        if (!paced) {
            endStretch();
        }
        if (in.stepsLeft > 0) {
            chunk = std::min<std::int64_t>(in.stepsLeft, 100000);
        } else if (paced) {
            if (!in.paced) {
                try {
                    engine.pace({options_.realtimeFactor, options_.priority, options_.cpus, std::nullopt});
                } catch (const RunError& error) {
                    in.running = false;
                    broadcast({{"type", "error"}, {"message", std::string("modelhost: ") + error.what()}});
                    publishStatus(true);
                    continue;
                }
                in.paced = true;
                in.stretch.reset();
            }
            // Five seconds of ticks in one go (a command ends them at the next tick boundary): the
            // instance's pacing runs on between them, the figures are gathered after.
            chunk = std::max<std::int64_t>(1, static_cast<std::int64_t>(5.0 / basePeriod_ * options_.realtimeFactor));
        } else {
            chunk = 200000;
        }
        // As fast as possible, the clients see every 2000th tick (thousands a second).
        in.rows->setFeedEvery(paced || in.stepsLeft > 0 ? 1 : 2000);
        try {
            const std::int64_t done = engine.advance(chunk, *in.rows);
            if (in.stepsLeft > 0) {
                in.stepsLeft -= std::min(done, in.stepsLeft);
            }
        } catch (const RunError& error) {
            fault(error.what());
        }
        publishedTick_.store(engine.tick());
        if (in.paced && !in.fault) {
            // Between two stretches of ticks: the pacing figures so far.
            if (std::optional<StretchReport> stretch = engine.pacingSoFar()) {
                in.stretch = stretch;
            }
        }
        publishStatus(false);
    }
    endStretch();
}

void ServeSession::applyCommands()
{
    std::deque<std::unique_ptr<Command>> commands;
    {
        std::lock_guard lock(commandMutex_);
        commands.swap(commands_);
    }
    for (auto& command : commands) {
        apply(*command);
    }
    if (!commands.empty()) {
        publishStatus(true);
    }
}

void ServeSession::apply(Command& command)
{
    Instance& in = *instance_;
    Engine& engine = *in.engine;
    const std::int64_t tick = engine.tick();
    nlohmann::json event = {{"type", "applied"}, {"tick", tick}, {"client", command.client}};
    auto refuse = [&](const std::string& message) {
        broadcast({{"type", "error"}, {"message", "modelhost: " + message}}, command.client);
    };
    const bool dead = in.fault.has_value() || in.stopped;
    if (dead && command.kind != Command::Kind::Fresh && command.kind != Command::Kind::Record) {
        refuse(in.fault ? "the instance has failed; start a fresh one" : "the session is stopped; start a fresh one");
        return;
    }
    auto newStretch = [&] {
        endStretch();
        in.stretchStartTick = engine.tick();
        in.stretchStartNs = monotonicNanoseconds();
    };
    switch (command.kind) {
    case Command::Kind::Start:
        if (!in.running) {
            in.running = true;
            newStretch();
        }
        event["what"] = "start";
        break;
    case Command::Kind::Pause:
        in.running = false;
        in.stepsLeft = 0;
        endStretch();
        event["what"] = "pause";
        break;
    case Command::Kind::Step:
        in.running = false;
        in.stepsLeft += command.count;
        newStretch();
        event["what"] = "step " + std::to_string(command.count);
        break;
    case Command::Kind::Reinit: {
        // At this tick boundary, where `--reinit-at` would put it: after the tick's inputs.
        in.reinitTicks.push_back(tick);
        std::sort(in.reinitTicks.begin(), in.reinitTicks.end());
        in.reinitTicks.erase(std::unique(in.reinitTicks.begin(), in.reinitTicks.end()), in.reinitTicks.end());
        std::vector<std::int64_t> pending;
        for (std::int64_t t : in.reinitTicks) {
            if (t >= tick) {
                pending.push_back(t);
            }
        }
        engine.scheduleReinits(pending);
        {
            std::lock_guard lock(downloadMutex_);
            publishedReinits_ = in.reinitTicks;
        }
        event["what"] = "re-init";
        break;
    }
    case Command::Kind::Stop:
        in.running = false;
        in.stepsLeft = 0;
        in.stopped = true;
        endStretch();
        stopRecording();
        event["what"] = "stop";
        break;
    case Command::Kind::Speed:
        fast_.store(command.fast);
        if (!command.fast) {
            options_.realtimeFactor = command.factor;
        }
        newStretch();
        event["what"] = command.fast ? std::string("speed: as fast as possible")
                                     : "speed: real time x " + shortest(static_cast<float>(command.factor));
        break;
    case Command::Kind::Set: {
        const std::size_t port = command.input; // inputs are the first ports
        event["what"] = "set";
        event["input"] = inputNames_[port];
        event["spec"] = command.text;
        if (command.stimulus->isConstant()) {
            const float value = command.stimulus->at(tick, 0.0);
            engine.set(port, value);
            event["value"] = shortest(value);
            event["bits"] = hexBits(value);
        } else {
            engine.drive(port, command.text, "--set " + inputNames_[port] + "=" + command.text);
        }
        break;
    }
    case Command::Kind::Hold: {
        const float value = engine.get(command.input);
        engine.set(command.input, value);
        event["what"] = "hold";
        event["input"] = inputNames_[command.input];
        event["value"] = shortest(value);
        event["bits"] = hexBits(value);
        break;
    }
    case Command::Kind::Record:
        if (command.on && !recording_ && !dead) {
            try {
                startRecording();
            } catch (const std::exception& error) {
                refuse(error.what());
                return;
            }
        } else if (!command.on) {
            stopRecording();
        }
        event["what"] = command.on ? "record start" : "record stop";
        break;
    case Command::Kind::Fresh:
        endStretch();
        stopRecording();
        try {
            std::unique_ptr<Instance> old = std::move(instance_);
            try {
                startInstance();
            } catch (...) {
                instance_ = std::move(old);
                currentEngine_.store(instance_->engine.get());
                throw;
            }
        } catch (const std::exception& error) {
            refuse(std::string("a fresh instance failed: ") + error.what());
            return;
        }
        event["what"] = "fresh instance";
        break;
    }
    broadcast(std::move(event));
}

void ServeSession::fault(const std::string& message)
{
    Instance& in = *instance_;
    in.fault = message;
    in.running = false;
    in.stepsLeft = 0;
    in.paced = false; // the instance takes no more calls
    stopRecording();
    broadcast({{"type", "fault"}, {"message", "modelhost: " + message}, {"tick", in.engine->tick()}});
    publishStatus(true);
}

// ---- recordings ----------------------------------------------------------------------------

void ServeSession::startRecording()
{
    Instance& in = *instance_;
    const EngineLayout& layout = in.engine->layout();
    auto recording = std::make_unique<Recording>();
    const int number = ++recordingNumber_;
    recording->firstTick = in.engine->tick();
    recording->csvPath = joinPath(scratchFolder_, "recording-" + std::to_string(number) + ".csv");
    recording->csv = openForWriting(recording->csvPath);
    if (recording->csv == nullptr) {
        throw RunError("cannot write the recording in " + scratchFolder_ + ": " + std::strerror(errno));
    }
    std::vector<RecordedColumn> columns;
    for (std::size_t column : recordedColumns(layout)) {
        columns.push_back({layout.ports[column].name, column});
    }
    recording->csvRecorder = makeCsvRecorder(recording->csv, recording->csvPath, columns, layout.basePeriod, false);
    if (matOutputAvailable()) {
        recording->matPath = joinPath(scratchFolder_, "recording-" + std::to_string(number) + ".mat");
        recording->matRecorder = makeMatRecorder(recording->matPath, columns, layout.basePeriod);
    }
    in.rows->recording = recording.get();
    std::lock_guard lock(downloadMutex_);
    recording_ = std::move(recording);
}

void ServeSession::stopRecording()
{
    std::unique_ptr<Recording> recording;
    {
        std::lock_guard lock(downloadMutex_);
        recording = std::move(recording_);
    }
    if (!recording) {
        return;
    }
    instance_->rows->recording = nullptr;
    recording->endTick = recording->firstTick + recording->csvRecorder->rowsWritten();
    std::string failure;
    try {
        recording->csvRecorder->finish();
        recording->endTick = recording->firstTick + recording->csvRecorder->rowsWritten();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    std::fclose(recording->csv);
    recording->csv = nullptr;
    if (recording->matRecorder) {
        try {
            recording->matRecorder->finish();
        } catch (const std::exception& error) {
            failure = failure.empty() ? error.what() : failure; // the first failure says why
            recording->matPath.clear();
        }
    }
    if (!failure.empty()) {
        // The reason only: the scratch file's name means nothing to the page. A recording
        // cut short is not offered.
        broadcast({{"type", "error"},
                   {"message",
                    "modelhost: the recording failed: " +
                        failure.substr(failure.rfind(": ") == std::string::npos ? 0 : failure.rfind(": ") + 2)}});
        removeFileQuietly(recording->csvPath);
        removeFileQuietly(recording->matPath);
        return;
    }
    std::lock_guard lock(downloadMutex_);
    lastRecording_ = std::move(recording);
}

std::optional<std::string> ServeSession::recording(bool mat) const
{
    std::lock_guard lock(downloadMutex_);
    if (!lastRecording_ || (mat && lastRecording_->matPath.empty())) {
        return std::nullopt;
    }
    return readWhole(mat ? lastRecording_->matPath : lastRecording_->csvPath);
}

std::optional<std::string> ServeSession::recordingFile(bool mat) const
{
    std::lock_guard lock(downloadMutex_);
    if (!lastRecording_ || (mat && lastRecording_->matPath.empty())) {
        return std::nullopt;
    }
    return mat ? lastRecording_->matPath : lastRecording_->csvPath;
}

std::string ServeSession::sessionStimulusCsv() const
{
    std::vector<std::int64_t> ticks;
    std::vector<std::uint32_t> rows;
    {
        std::lock_guard lock(downloadMutex_);
        currentLog_->copy(ticks, rows);
    }
    std::string text = "time";
    for (const std::string& name : inputNames_) {
        text += ',';
        text += csvField(name);
    }
    text += "\n";
    TickTimeFormatter clock(basePeriodBinary32_);
    char time[TickTimeFormatter::kCapacity];
    char bits[kNumberTextCapacity + 1];
    for (std::size_t row = 0; row < ticks.size(); ++row) {
        *clock.format(ticks[row], time) = '\0';
        text += time;
        for (std::size_t i = 0; i < inputNames_.size(); ++i) {
            text += ',';
            // The formatter writes no terminating zero: its end is returned.
            text.append(bits, formatHexBits(rows[row * inputNames_.size() + i], bits));
        }
        text += "\n";
    }
    return text;
}

std::string ServeSession::replayJson() const
{
    nlohmann::json replay;
    std::vector<std::int64_t> reinits;
    std::int64_t ticks = 0;
    std::optional<std::pair<std::int64_t, std::int64_t>> recorded;
    {
        std::lock_guard lock(downloadMutex_);
        reinits = publishedReinits_;
        ticks = publishedTick_.load();
        if (lastRecording_) {
            recorded = {lastRecording_->firstTick, lastRecording_->endTick};
            ticks = lastRecording_->endTick;
        }
    }
    TickTimeFormatter clock(basePeriodBinary32_);
    char time[TickTimeFormatter::kCapacity];
    std::string reinitList;
    nlohmann::json reinitTimes = nlohmann::json::array();
    for (std::int64_t tick : reinits) {
        if (tick >= ticks) {
            continue;
        }
        *clock.format(tick, time) = '\0';
        reinitTimes.push_back(time);
        if (!reinitList.empty()) {
            reinitList += ',';
        }
        reinitList += time;
    }
    std::string command = "modelhost run " + libraryPath_ + " --input session.csv --ticks " + std::to_string(ticks);
    if (!reinitList.empty()) {
        command += " --reinit-at " + reinitList;
    }
    for (const std::string& record : options_.records) {
        command += " --record '" + record + "'";
    }
    command += " -o replay.csv";
    replay["ticks"] = ticks;
    replay["reinitAt"] = reinitTimes;
    replay["command"] = command;
    replay["recording"] = recorded ? nlohmann::json({{"firstTick", recorded->first}, {"endTick", recorded->second}})
                                   : nlohmann::json(nullptr);
    return replay.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<std::string> ServeSession::shutdown()
{
    if (!thread_.joinable()) {
        return written_;
    }
    quit_.store(true);
    if (Engine* engine = currentEngine_.load()) {
        engine->requestStop();
    }
    commandReady_.notify_all();
    news_.notify_all();
    thread_.join();
    bool wasRecording = false;
    {
        std::lock_guard lock(downloadMutex_);
        wasRecording = recording_ != nullptr;
    }
    if (wasRecording) {
        stopRecording();
        if (!options_.output.empty()) {
            const bool mat = options_.output.size() > 4 &&
                             options_.output.compare(options_.output.size() - 4, 4, ".mat") == 0;
            std::optional<std::string> bytes = recording(mat);
            if (bytes) {
                OutputFile file(options_.output);
                if (std::fwrite(bytes->data(), 1, bytes->size(), file.stream()) != bytes->size()) {
                    throw RunError(options_.output + ": cannot write");
                }
                file.commit();
                written_.push_back(options_.output);
            }
        }
    }
    return written_;
}

} // namespace modelhost::serve
