// The session thread and its instance: how one is opened, the loop of ticks and commands, and
// what each command does at its tick boundary.
#include "ServeSession.h"

#include "Errors.h"
#include "Execution.h"
#include "RunOutputs.h"
#include "LocalInstance.h"
#include "Number.h"
#include "OutputFile.h"
#include "Platform.h"
#include "Realtime.h"
#include "RunPlan.h"
#include "Schedule.h"
#include "SessionCommand.h"
#include "SessionRecording.h"
#include "SessionInstance.h"
#include "WorkerInstance.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace modelhost::serve {

// fast_ is read from options_, not from the parameter, which has been moved from by then. This
// relies on options_ being declared before fast_ in the class.
ServeSession::ServeSession(ServeOptions options) : options_(std::move(options)), fast_(options_.fast) {}

// The thread must have ended before the files go, since it may still be writing one. The loop
// covers each number handed out, also those of recordings that failed, because std::remove takes
// away a folder only when it is empty. The folder's name is empty if open() did not get as far as
// making it.
ServeSession::~ServeSession()
{
    shutdown();
    if (!scratchFolder_.empty()) {
        for (int i = 1; i <= recordingNumber_; ++i) {
            for (const std::string& file : recordingFiles(scratchFolder_, i)) {
                removeFileQuietly(file);
            }
        }
        std::remove(scratchFolder_.c_str());
    }
}

// Checks the options, loads the library on the caller's thread, and starts the session thread as
// the very last step. Nothing before that step runs beside run(), and an exception on the way
// leaves no thread behind.
void ServeSession::open()
{
    checkInputFile("", options_.library);
    for (const std::string& input : options_.inputFiles) {
        checkInputFile("--input ", input);
    }
    checkRealtimeFactor(options_.realtimeFactor, "--realtime");
    checkRealtimeOptions(true, options_.priority, options_.cpus, std::nullopt);
    if (!options_.output.empty()) {
        const std::string& out = options_.output;
        const bool mat = endsWithFolded(out, ".mat");
        const bool csv = endsWithFolded(out, ".csv");
        if (!mat && !csv && !endsWithFolded(out, ".mf4")) {
            throw InputError("-o " + out + ": a recording is written as .csv, .mat or .mf4");
        }
        if (mat && !matOutputAvailable()) {
            throw InputError("-o " + out + ": MAT output needs the native build with libmatio");
        }
        // As run's outputs: no file the session reads, and its folder must take a file now,
        // not only at the end of the session.
        std::vector<ReadFile> read = {{"the library", options_.library}};
        for (const std::string& input : options_.inputFiles) {
            read.push_back({"the --input file", input});
        }
        checkOutputs({{"-o", out}}, read);
        // Never committed: the probe ends with this block, and only the fact that it could be
        // opened counts.
        OutputFile probe(out);
    }
    libraryPath_ = options_.library;
    startInstance();
    // The names come from the first instance and are not gathered again for a fresh one.
    // inputNames_ is later indexed by port number, which works because the inputs are the first
    // ports of the layout.
    for (const PortInfo& port : instance_->model->layout().ports) {
        columnNames_.push_back(port.name);
        if (port.group == PortGroup::Input) {
            inputNames_.push_back(port.name);
        }
    }
    // mkdtemp replaces the X characters in place, so it needs a writable buffer that ends in a
    // null character.
    std::string pattern = joinPath(temporaryFolder(), "modelhost-serve-XXXXXX");
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        throw RunError("cannot make a scratch folder in " + temporaryFolder() + ": " + std::strerror(errno));
    }
    scratchFolder_ = buffer.data();
    // From here on instance_ belongs to the session thread until shutdown() has joined it.
    thread_ = std::thread([this] { run(); });
}

// Called for the first instance on the thread that runs open() and for each fresh one on the
// session thread.
std::unique_ptr<ModelInstance> ServeSession::openInstance()
{
    if (options_.inProcess) {
        return LocalInstance::open(libraryPath_);
    }
    WorkerOptions options;
    options.stepTimeout = options_.stepTimeoutSeconds; // the load is held to it too
    // Two sources end a load. The caller's stopRequested covers the first one, when no shutdown()
    // has been called yet; quit_ covers a fresh instance that is still loading when shutdown() is
    // called.
    options.stopRequested = [this] { return quit_.load() || (options_.stopRequested && options_.stopRequested()); };
    return WorkerInstance::open(libraryPath_, options);
}

// Builds the new state in a local and moves it into instance_ at the end, so a load or a check
// that throws never leaves a half-built instance there. The Fresh command relies on this when it
// puts the old instance back.
void ServeSession::startInstance()
{
    auto instance = std::make_unique<InstanceState>();
    instance->instanceNumber = ++instanceCount_;
    instance->model = openInstance();
    // Null for an instance inside this process; run() tests for that before it asks whether the
    // worker has ended.
    instance->worker = dynamic_cast<WorkerInstance*>(instance->model.get());
    ModelInstance& model = *instance->model;
    const InstanceLayout& layout = model.layout();
    if (instance->instanceNumber == 1) {
        // Read by the clients' threads from now on; a fresh instance of the library has the same.
        basePeriod_ = layout.basePeriod; // as run parses stimuli: the binary32 period
        basePeriodBinary32_ = layout.basePeriod;
        // A session has no length: the plan of no ticks gives run's columns, checks and messages
        // (a wrong --record fails at the start).
        RunOptions plan;
        plan.ticks = 0;
        plan.records = options_.records;
        recorded_ = makeRunPlan(plan, layout).columns;
    }
    model.bindInputs({options_.sets, options_.inputFiles, {}});
    instance->drivers = startDrivers(layout, options_.sets, options_.inputFiles, layout.basePeriod);
    const Schedule schedule = layout.schedule();
    std::vector<std::int64_t> reinits;
    for (double seconds : options_.reinitAt) {
        reinits.push_back(tickAtOrAfter(seconds, schedule, "--reinit-at"));
    }
    // Two times can fall on the same tick, which must be listed once. std::unique drops only equal
    // neighbours, so the sort has to come first.
    std::sort(reinits.begin(), reinits.end());
    reinits.erase(std::unique(reinits.begin(), reinits.end()), reinits.end());
    model.scheduleReinits(reinits);
    instance->reinitTicks = reinits;

    // The ring is made once and then cleared, not replaced, so a fresh instance feeds the same
    // object. Its size counts frames, not time: at 1000 Hz with a frame for each tick it holds
    // about 65 seconds.
    if (!frames_) {
        // 2^16 frames: more than ten minutes at 100 Hz.
        frames_ = std::make_unique<FrameRing>(layout.ports.size(), 65536);
    } else {
        frames_->clear();
    }
    // The callback publishes the status from within a run, with the tick of the row. Without it
    // the status would stand still until the chunk returns, which in real time can take five
    // seconds.
    instance->rows = std::make_unique<SessionRows>(*frames_, std::make_shared<InputLog>(layout.inputCount),
                                                   [this](std::int64_t tick) { publishStatus(false, tick); });
    // The rows report a failed recording here; stopRecording then finishes it, tells the clients
    // the reason and removes its files.
    instance->rows->recordingFailed = [this] { stopRecording(); };
    instance->execution = std::make_unique<Execution>(model);
    instance->execution->addObserver(*instance->rows, 1);
    // The tap is optional and may decline by returning null. The observer stays the property of
    // whoever supplied it and must live as long as the execution.
    if (options_.rowTap) {
        if (RowObserver* tap = options_.rowTap(model)) {
            instance->execution->addObserver(*tap, 1);
        }
    }
    const std::string description = describe(layout);
    {
        std::lock_guard lock(newsMutex_);
        description_ = description;
    }
    instance->running = options_.start;
    instance->stretchStartNs = monotonicNanoseconds();
    {
        // The log, the re-init ticks and the tick count change together under the lock, so a
        // reader that holds it does not pair the old instance's log with the new one's tick.
        std::lock_guard lock(downloadMutex_);
        currentLog_ = instance->rows->inputs();
        publishedReinits_ = instance->reinitTicks;
        publishedTick_.store(0);
    }
    // A plain pointer beside instance_, so that shutdown() can ask the instance to stop from
    // another thread while the session thread is inside a run.
    currentInstance_.store(instance->model.get());
    instance_ = std::move(instance);
}

// Periods are given twice, as the shortest decimal text and as the hexadecimal bits, so that a
// reader can show the one and rely on the other for the exact value. A port's column is its index
// in the layout, the same number that recorded_ holds.
std::string ServeSession::describe(const InstanceLayout& layout) const
{
    nlohmann::json description;
    description["library"] = libraryPath_;
    description["version"] = versionText(layout.version);
    description["basePeriod"] = shortestText(layout.basePeriod);
    description["basePeriodBits"] = hexText(bitsOf(layout.basePeriod));
    nlohmann::json models = nlohmann::json::array();
    for (const ModelInfo& model : layout.models) {
        models.push_back({{"name", model.name},
                          {"id", model.id},
                          {"period", shortestText(model.period)},
                          {"periodBits", hexText(bitsOf(model.period))},
                          {"every", model.every}});
    }
    description["models"] = models;
    nlohmann::json ports = nlohmann::json::array();
    for (std::size_t i = 0; i < layout.ports.size(); ++i) {
        const PortInfo& port = layout.ports[i];
        ports.push_back({{"name", port.name},
                         {"group", groupName(port.group)},
                         {"modelId", port.modelId},
                         {"blockId", port.blockId},
                         {"kind", port.kind},
                         {"column", i}});
    }
    description["ports"] = ports;
    nlohmann::json recordedNames = nlohmann::json::array();
    for (std::size_t column : recorded_) {
        recordedNames.push_back(layout.ports[column].name);
    }
    description["recorded"] = recordedNames;
    description["matAvailable"] = matOutputAvailable();
    description["isolated"] = !options_.inProcess;
    // By default dump() throws on text that is not valid UTF-8, which a file path may well
    // contain. With replace, such bytes become the replacement character. The indent of -1 keeps
    // the text on one line.
    return description.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Returns a copy made under the lock, because a fresh instance replaces the text on the session
// thread.
std::string ServeSession::descriptionJson() const
{
    std::lock_guard lock(newsMutex_);
    return description_;
}

// ---- the session thread ------------------------------------------------------------------

void ServeSession::endStretch()
{
    InstanceState& in = *instance_;
    // run() sets paced together with beginStretch(), so each begin gets one end, and callers may
    // call this without knowing whether a stretch is open.
    if (in.paced) {
        in.figures.endStretch();
        in.paced = false;
    }
}

// Each round applies the waiting commands and then either waits or runs one chunk of ticks.
// Commands are therefore applied between runs, never in the middle of a tick, and on this thread
// alone, which is why the instance itself needs no lock.
void ServeSession::run()
{
    publishStatus(true);
    while (!quit_.load()) {
        applyCommands();
        // Asked again because applying commands can take long, for instance to load a fresh
        // instance, and no further chunk should start after a shutdown.
        if (quit_.load()) {
            break;
        }
        // Taken anew in each round: a Fresh command replaces the instance, so a reference kept
        // from the round before could dangle.
        InstanceState& in = *instance_;
        ModelInstance& model = *in.model;
        const bool active = !in.fault && !in.stopped && (in.running || in.stepsLeft > 0);
        if (!active) {
            endStretch();
            if (!in.fault && !in.stopped && in.worker != nullptr && in.worker->workerEnded()) {
                // The worker ended while no tick ran (a thread of the library ended it, or a
                // signal from outside): a run of no ticks says how, and the session shows the
                // fault as any other, with a fresh instance to start.
                const ExecutionResult result = in.execution->run(0);
                // fault() sets in.fault, so the next round does not come through this branch
                // again.
                fault(result.failure.value_or(libraryPath_ + ": its worker process has ended"));
                continue;
            }
            publishStatus(false);
            // A command or a shutdown wakes the wait at once. The limit of 100 ms is needed
            // because nobody notifies when the worker ends by itself: the loop has to come round
            // and look.
            std::unique_lock lock(commandMutex_);
            commandReady_.wait_for(lock, std::chrono::milliseconds(100),
                                   [&] { return !commands_.empty() || quit_.load(); });
            continue;
        }
        // Requested steps run unpaced, even in a session set to real time.
        const bool paced = in.stepsLeft == 0 && !fast_.load();
        // The most ticks one run may do. Paced, it is five seconds' worth: a period of 0.01 at
        // factor 2 gives 5 / 0.01 * 2 = 1000. At factor 0.001 the same sum is 0.5, which truncates
        // to 0, so a minimum of 1 keeps the session moving.
        std::int64_t chunk = 0;
        if (!paced) {
            endStretch();
        }
        // A step of 250000 ticks is run as 100000, 100000 and 50000, with a look at the commands
        // in between.
        if (in.stepsLeft > 0) {
            chunk = std::min<std::int64_t>(in.stepsLeft, 100000);
        } else if (paced) {
            // The stretch begins once, while pace() is called before each chunk, so a factor
            // changed by a Speed command takes effect with the next one.
            if (!in.paced) {
                in.paced = true;
                in.figures.beginStretch();
            }
            try {
                // Each paced run ends with its report (Execution); the stretch adds them up.
                model.pace({options_.realtimeFactor, options_.priority, options_.cpus, std::nullopt});
            } catch (const RunError& error) {
                // Pacing that cannot be set up is no fault of the library. The session just pauses
                // with its instance intact, and the clients may start it again or choose another
                // speed.
                in.running = false;
                endStretch();
                broadcast({{"type", "error"}, {"message", std::string("modelhost: ") + error.what()}});
                publishStatus(true);
                continue;
            }
            // Five seconds of ticks in one go (a command ends them at the next tick boundary).
            chunk = std::max<std::int64_t>(1, static_cast<std::int64_t>(5.0 / basePeriod_ * options_.realtimeFactor));
        } else {
            chunk = 200000;
        }
        // As fast as possible, the clients see every 2000th tick (thousands a second).
        in.rows->setFeedEvery(paced || in.stepsLeft > 0 ? 1 : 2000);
        const std::int64_t before = model.tick();
        try {
            ExecutionResult result = in.execution->run(chunk);
            // A run can end before its chunk is done, so the ticks really made are subtracted: of
            // 100 steps with 30 made, 70 remain. The minimum keeps the count from going below
            // zero.
            if (in.stepsLeft > 0) {
                in.stepsLeft -= std::min(model.tick() - before, in.stepsLeft);
            }
            if (in.paced && result.counts.realtime) {
                in.figures.add(*result.counts.realtime);
            }
            if (result.failure) {
                fault(*result.failure);
            } else if (!result.notes.empty()) {
                // A worker ended after a stop request that the library did not heed: the
                // instance takes no more calls.
                fault(result.notes.front());
            }
        } catch (const RunError& error) {
            fault(error.what());
        }
        // Also reached after a fault, so the published tick includes the ticks that ran before it.
        publishedTick_.store(model.tick());
        publishStatus(false);
    }
    endStretch();
}

// Takes the whole queue in one swap and applies it, in order of arrival, without the lock.
// Applying can load a library, and whoever adds a command meanwhile must not wait for that. The
// status is then published once for the batch.
void ServeSession::applyCommands()
{
    std::deque<std::unique_ptr<SessionCommand>> commands;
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

// Runs at a tick boundary on the session thread. A command that is carried out ends in one
// "applied" event for the clients; one that is refused returns early, with an error addressed to
// its sender.
void ServeSession::apply(SessionCommand& command)
{
    using Kind = SessionCommand::Kind;
    InstanceState& in = *instance_;
    ModelInstance& model = *in.model;
    // in, model and tick describe the instance as it was when the command was reached. After a
    // successful Fresh the two references no longer refer to a living object, so nothing after
    // that point may use them; the event carries the old instance's tick.
    const std::int64_t tick = model.tick();
    nlohmann::json event = {{"type", "applied"}, {"tick", tick}, {"client", command.client}};
    auto refuse = [&](const std::string& message) {
        broadcast({{"type", "error"}, {"message", "modelhost: " + message}}, command.client);
    };
    // A fault or a Stop is final for an instance. Fresh is still let through because it replaces
    // the instance, and Record because finishing a recording makes no tick.
    const bool dead = in.fault.has_value() || in.stopped;
    if (dead && command.kind != Kind::Fresh && command.kind != Kind::Record) {
        refuse(in.fault ? "the instance has failed; start a fresh one" : "the session is stopped; start a fresh one");
        return;
    }
    // Gives the stretch a new start in ticks and in time. Otherwise a span that included a pause
    // or another speed would be measured as one.
    auto newStretch = [&] {
        endStretch();
        in.stretchStartTick = model.tick();
        in.stretchStartNs = monotonicNanoseconds();
    };
    switch (command.kind) {
    case Kind::Start:
        if (!in.running) {
            in.running = true;
            newStretch();
        }
        event["what"] = "start";
        break;
    case Kind::Pause:
        in.running = false;
        in.stepsLeft = 0;
        endStretch();
        event["what"] = "pause";
        break;
    case Kind::Step:
        in.running = false;
        // Steps add up: 10 and then 5 before any has run leave 15. Clearing running makes the
        // session halt when they are used up.
        in.stepsLeft += command.count;
        newStretch();
        event["what"] = "step " + std::to_string(command.count);
        break;
    case Kind::Reinit:
        reinitNow();
        event["what"] = "re-init";
        break;
    case Kind::Stop:
        in.running = false;
        in.stepsLeft = 0;
        in.stopped = true;
        endStretch();
        stopRecording();
        event["what"] = "stop";
        break;
    case Kind::Speed:
        // Switching to fast leaves the last real-time factor as it was.
        fast_.store(command.fast);
        if (!command.fast) {
            options_.realtimeFactor = command.factor;
        }
        newStretch();
        event["what"] = command.fast ? std::string("speed: as fast as possible")
                                     : "speed: real time x " + shortestText(static_cast<float>(command.factor));
        break;
    case Kind::Set:
    case Kind::Hold: driveInput(command, event); break;
    case Kind::Record:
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
    case Kind::Fresh:
        // Both calls work on instance_, so they must come before it is moved away: the recording
        // still needs its rows and its re-init ticks.
        endStretch();
        stopRecording();
        try {
            // The old instance is kept while the new one loads, and released only after
            // currentInstance_ points to the new one. If the load throws, the old one is put back
            // together with that pointer, and the client is told why.
            std::unique_ptr<InstanceState> old = std::move(instance_);
            try {
                startInstance();
            } catch (...) {
                instance_ = std::move(old);
                currentInstance_.store(instance_->model.get());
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

void ServeSession::reinitNow()
{
    // At this tick boundary, where `--reinit-at` would put it: after the tick's inputs.
    InstanceState& in = *instance_;
    const std::int64_t tick = in.model->tick();
    in.reinitTicks.push_back(tick);
    std::sort(in.reinitTicks.begin(), in.reinitTicks.end());
    in.reinitTicks.erase(std::unique(in.reinitTicks.begin(), in.reinitTicks.end()), in.reinitTicks.end());
    // The full list is kept for recordings and downloads, but the model gets only the ticks not
    // yet passed. At tick 500 a list of 100 and 800 becomes 100, 500, 800, and 500 and 800 are
    // scheduled. Two requests at the same tick count once.
    std::vector<std::int64_t> pending;
    for (std::int64_t t : in.reinitTicks) {
        if (t >= tick) {
            pending.push_back(t);
        }
    }
    in.model->scheduleReinits(pending);
    std::lock_guard lock(downloadMutex_);
    publishedReinits_ = in.reinitTicks;
}

// Changes what drives one input and notes it in drivers and in the event. A held or constant value
// is set directly and reported with its value and bits; a stimulus that varies is handed to the
// model as text and has no single value to report.
void ServeSession::driveInput(const SessionCommand& command, nlohmann::json& event)
{
    InstanceState& in = *instance_;
    ModelInstance& model = *in.model;
    const std::size_t port = command.input; // inputs are the first ports
    std::optional<float> held;
    if (command.kind == SessionCommand::Kind::Hold) {
        // Reads the present value and sets it again, which turns whatever drove the input into a
        // constant at that value.
        held = model.get(port);
        model.set(port, *held);
        in.drivers[port] = {"hold", "", held};
        event["what"] = "hold";
        event["input"] = inputNames_[port];
    } else {
        event["what"] = "set";
        event["input"] = inputNames_[port];
        event["spec"] = command.text;
        if (command.stimulus->isConstant()) {
            held = command.stimulus->at(model.tick(), 0.0);
            model.set(port, *held);
        } else {
            model.drive(port, command.text, "--set " + inputNames_[port] + "=" + command.text);
        }
        in.drivers[port] = setDriver(command.text, held);
    }
    if (held) {
        event["value"] = shortestText(*held);
        event["bits"] = hexText(bitsOf(*held));
    }
}

// Ends the instance but not the session: with running and stepsLeft cleared and the fault set,
// run() goes idle and still takes the Fresh and Record commands. The text of the fault stays with
// the instance until a fresh one replaces it.
void ServeSession::fault(const std::string& message)
{
    InstanceState& in = *instance_;
    in.fault = message;
    in.running = false;
    in.stepsLeft = 0;
    endStretch(); // the instance takes no more calls: its pacing ended with it
    const bool recording = recording_ != nullptr;
    stopRecording();
    if (recording) {
        std::lock_guard lock(downloadMutex_);
        lastRecording_->endedByFault = true;
    }
    broadcast({{"type", "fault"}, {"message", "modelhost: " + message}, {"tick", in.model->tick()}});
    publishStatus(true);
}

// ---- recordings ----------------------------------------------------------------------------

void ServeSession::startRecording()
{
    // Runs between ticks, so the first row it gets is a whole one. The rows write through a plain
    // pointer, which stays good when ownership moves into recording_, as the object itself does
    // not move.
    InstanceState& in = *instance_;
    std::unique_ptr<Recording> recording =
        beginRecording(scratchFolder_, ++recordingNumber_, in.model->layout(), recorded_, in.model->tick(),
                       endsWithFolded(options_.output, ".mf4"));
    recording->inputs = in.rows->inputs();
    in.rows->recording = recording.get();
    std::lock_guard lock(downloadMutex_);
    recording_ = std::move(recording);
}

// Harmless when nothing is being recorded. The recording is taken out under the lock but finished
// outside it, so that readers do not wait for its files. It runs on the session thread, or in
// shutdown() once that thread has been joined.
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
    // The rows must let go before the recording is finished, or a later tick would write into it.
    instance_->rows->recording = nullptr;
    recording->reinits = instance_->reinitTicks;
    const std::string failure = finishRecording(*recording);
    // The text after the last ": " is what the page gets: "run.csv: No space left on device"
    // becomes "No space left on device". A message without that separator is sent whole.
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

// Sets quit_ first, then asks the instance to end its run and wakes an idle loop, so the join does
// not wait for a whole chunk. Once joined, the caller's thread may touch the instance. A second
// call returns the same list of files without repeating the work.
std::vector<std::string> ServeSession::shutdown()
{
    if (!thread_.joinable()) {
        return written_;
    }
    quit_.store(true);
    if (ModelInstance* instance = currentInstance_.load()) {
        instance->requestStop();
    }
    commandReady_.notify_all();
    news_.notify_all();
    thread_.join();
    // The recording still running is finished; it, or one that a library fault ended, goes to -o.
    bool wasRecording = false;
    bool endedByFault = false;
    {
        // Asked after the join, when the session thread can no longer change the answer. A
        // recording that a client ended in the ordinary way does not go to -o.
        std::lock_guard lock(downloadMutex_);
        wasRecording = recording_ != nullptr;
        endedByFault = lastRecording_ && lastRecording_->endedByFault;
    }
    if (wasRecording) {
        stopRecording();
    }
    if ((wasRecording || endedByFault) && !options_.output.empty()) {
        const bool mat = endsWithFolded(options_.output, ".mat");
        // Each of these supplies the bytes in the format that the suffix of -o asks for; anything
        // but .mf4 and .mat is CSV here, as open() refused other endings. Without bytes, no file
        // is written or listed.
        std::optional<std::string> bytes = endsWithFolded(options_.output, ".mf4") ? recordingMdf() : recording(mat);
        if (bytes) {
            // Committed only after every byte was accepted. A short write throws before that, and
            // the name is not added to written_.
            OutputFile file(options_.output);
            if (std::fwrite(bytes->data(), 1, bytes->size(), file.stream()) != bytes->size()) {
                throw RunError(options_.output + ": cannot write");
            }
            file.commit();
            written_.push_back(options_.output);
        }
    }
    return written_;
}

} // namespace modelhost::serve
