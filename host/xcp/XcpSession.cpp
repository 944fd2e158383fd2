/*
 * Runs one model instance for an XCP master and carries it through the master's writes, a stop
 * request and a library fault. open() checks the options and builds the instance, the ports and
 * the slave; attach() then supplies the server that run() uses to report a fault, so the calls go
 * in that order. Inside run() the instance's rows pass through Rows to the ports and the recorder.
 * Other threads reach the loop through atomic flags, running_ and the locked queue writes_, which
 * applyWrites() empties between two calls of Execution::run().
 */
#include "XcpSession.h"

#include "Errors.h"
#include "Execution.h"
#include "LocalInstance.h"
#include "Mdf4.h"
#include "Number.h"
#include "OutputFile.h"
#include "Realtime.h"
#include "Recorders.h"
#include "Run.h"
#include "RunOutputs.h"
#include "Schedule.h"
#include "WorkerInstance.h"
#include "XcpServer.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace modelhost::xcp {

// Every row of the session: the ports (latest values, DAQ) and the recording.
class XcpSession::Rows final : public RowObserver {
public:
    explicit Rows(XcpPorts& ports) : ports_(ports) {}
    void observe(std::int64_t tick, std::span<const float> values) override
    {
        ports_.observe(tick, values);
        // Null without -o, and again once commitRecording() has detached the recorder; the ports
        // go on getting rows either way.
        if (recorder != nullptr)
            recorder->observe(tick, values);
    }
    // Not owned: run() holds the recorder and must clear this pointer before it finishes or frees
    // it.
    Recorder* recorder = nullptr;

private:
    XcpPorts& ports_;
};

XcpSession::XcpSession(XcpSessionOptions options) : options_(std::move(options)) {}

// Defined here because unique_ptr<Rows> needs the complete type, which the header does not have.
XcpSession::~XcpSession() = default;

// Opens the library in this process or in a worker. Assigning instance_ destroys the instance held
// before, so run() calls this only after running_ has been cleared.
void XcpSession::openInstance()
{
    RunRequest timing;
    timing.stepTimeoutSeconds = options_.stepTimeoutSeconds;
    timing.realtimeFactor = options_.realtimeFactor;
    if (options_.inProcess) {
        instance_ = LocalInstance::open(options_.library);
    } else {
        WorkerOptions worker;
        worker.stepTimeout = options_.stepTimeoutSeconds.value_or(0.0);
        worker.paced = options_.realtimeFactor.has_value();
        worker.copyThisProcess = true;
        worker.stopRequested = [this] { return stop_.load(); };
        std::unique_ptr<WorkerInstance> worker_ = WorkerInstance::open(options_.library, worker);
        // The effective limit depends on the base period, which is known only from the layout of
        // an opened instance; hence this second setting after open().
        worker_->setStepTimeout(effectiveStepTimeout(timing, worker_->layout().basePeriod));
        instance_ = std::move(worker_);
    }
}

// Brings a newly opened instance to its starting state. It serves both open() and the restart
// after a fault, so a fresh instance gets the same reinits, settings and stimulus files as the
// first.
void XcpSession::prepareInstance()
{
    const InstanceLayout& layout = instance_->layout();
    const Schedule schedule{layout.basePeriod, TickClock(layout.basePeriod), layout.stepEvery()};
    std::vector<std::int64_t> reinits;
    for (double seconds : options_.reinitAt)
        reinits.push_back(tickAtOrAfter(seconds, schedule, "--reinit-at"));
    instance_->scheduleReinits(reinits);
    for (const std::string& note : instance_->bindInputs({options_.sets, options_.inputFiles, {}}))
        std::fprintf(stderr, "modelhost: %s\n", note.c_str());
    // Read back after bindInputs(), so the ports start from the bound values. The bits are kept
    // rather than the floats, which carries the exact binary32 pattern.
    std::vector<std::uint32_t> values;
    for (std::size_t port = 0; port < layout.ports.size(); ++port)
        values.push_back(bitsOf(instance_->get(port)));
    if (ports_)
        ports_->reset(values, instance_->tick());
    // Writes still queued were meant for the instance before this one and are discarded, not
    // applied to the new one.
    std::lock_guard lock(writesMutex_);
    writes_.clear();
}

void XcpSession::open()
{
    if (options_.realtimeFactor)
        checkRealtimeFactor(*options_.realtimeFactor, "--realtime");
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too.
    if (options_.stepTimeoutSeconds && !(*options_.stepTimeoutSeconds >= 0.0 && *options_.stepTimeoutSeconds <= 86400.0))
        throw InputError("--step-timeout: expected a number of seconds from 0 (no limit) to 86400");
    // The output is checked before the library is loaded, so a bad -o fails without starting an
    // instance. It may be neither a stimulus file nor the library, which the recording would
    // overwrite.
    if (!options_.output.empty()) {
        if (options_.output == "-")
            throw InputError("-o -: xcp prints its address on standard output; name a file");
        checkOutputTarget("-o", options_.output);
        checkOutputFormat("-o", options_.output);
        for (const std::string& input : options_.inputFiles)
            checkNotAnInput("-o", options_.output, "the stimulus file", input);
        checkNotAnInput("-o", options_.output, "the library", options_.library);
        if (endsWithFolded(options_.output, ".mat") && !matOutputAvailable())
            throw InputError("-o " + options_.output + ": this build writes no MAT files");
    }
    openInstance();
    layout_ = instance_->layout();
    events_ = eventChannels(layout_);
    // Takes a master's write to an input. It only queues the value: the instance is set by the
    // thread in run(), between ticks. The inner block releases the lock before requestStop(), and
    // queueing comes first so that the loop finds the value when the run returns.
    ports_ = std::make_unique<XcpPorts>(layout_, [this](std::size_t port, std::uint32_t bits) {
        {
            std::lock_guard lock(writesMutex_);
            writes_.emplace_back(port, bits);
        }
        if (ModelInstance* running = running_.load())
            running->requestStop(); // the run returns at the next tick boundary, which takes the value
    });
    // Needs ports_ to exist, since it resets them to the instance's values. Rows and the slave
    // then refer to the same ports, which stay in place when the instance is replaced.
    prepareInstance();
    rows_ = std::make_unique<Rows>(*ports_);
    slave_ = std::make_unique<Slave>(*ports_, events_, Identification{}, layout_.basePeriod);
}

// Separate from open() because the A2L text contains the server's address and ports, and the
// server needs the slave that open() creates. The slave has an empty identification until this
// call. The server is not owned and must outlive run().
void XcpSession::attach(XcpServer& server, const std::string& address, int tcpPort, int udpPort)
{
    a2l_ = writeA2l(describeForA2l(layout_, address, tcpPort, udpPort));
    slave_->setIdentification({moduleName(layout_.library), a2l_});
    ports_->attach(*slave_, server);
    server_ = &server;
}

void XcpSession::applyWrites()
{
    // The queue is swapped out under the lock and worked through without it, so a master's write
    // need not wait for the set() calls and printing below. Queue order is kept: of two writes to
    // one port, the later one stays.
    std::vector<std::pair<std::size_t, std::uint32_t>> writes;
    {
        std::lock_guard lock(writesMutex_);
        writes.swap(writes_);
    }
    for (const auto& [port, bits] : writes) {
        instance_->set(port, fromBits(bits));
        ports_->taken(port, bits);
        std::fprintf(stderr, "modelhost: tick %lld: %s = %s (binary32 %s)\n", static_cast<long long>(instance_->tick()),
                     layout_.ports[port].name.c_str(), shortestText(fromBits(bits)).c_str(), hexText(bits).c_str());
    }
}

void XcpSession::stop()
{
    // The flag is set before running_ is read, while run() stores running_ before it reads the
    // flag. Whichever thread comes second sees the other's store, so a stop at start-up is not
    // lost.
    stop_.store(true);
    if (ModelInstance* running = running_.load())
        running->requestStop();
}

void XcpSession::masterConnected()
{
    // While the instance is healthy a new master joins it as it is; a restart is asked for only
    // after a fault.
    if (faulted_.load())
        fresh_.store(true);
}

std::vector<std::string> XcpSession::run()
{
    std::vector<std::string> written;
    std::unique_ptr<OutputFile> file;
    std::unique_ptr<Recorder> recorder;
    if (!options_.output.empty()) {
        // One column per port, in port order, so a column's index is also the index into the row.
        std::vector<RecordedColumn> columns;
        for (std::size_t port = 0; port < layout_.ports.size(); ++port)
            columns.push_back({layout_.ports[port].name, port});
        const bool mat = endsWithFolded(options_.output, ".mat");
        const bool mdf = endsWithFolded(options_.output, ".mf4");
        // CSV is written through the file's stream, while the MAT and MF4 recorders are given its
        // writing path.
        file = std::make_unique<OutputFile>(options_.output, !mat && !mdf);
        if (mdf) {
            std::vector<MdfChannel> channels;
            for (const PortInfo& port : layout_.ports)
                channels.push_back({port.name, std::string(groupName(port.group)) + " of " + layout_.library +
                                                   ", block id " + std::to_string(port.blockId) + ", kind " +
                                                   std::to_string(port.kind) + "; every tick"});
            MdfWriteOptions mdfOptions;
            mdfOptions.toolVersion = MODELHOST_VERSION;
            mdfOptions.headerText = "modelhost xcp session of " + layout_.library;
            mdfOptions.headerProperties = {{"library", options_.library},
                                           {"libraryVersion", versionText(layout_.version)},
                                           {"basePeriod", shortestText(layout_.basePeriod)}};
            recorder =
                makeMdfRecorder(file->writingPath(), columns, channels, layout_.basePeriod, mdfOptions, options_.output);
        } else {
            recorder = mat ? makeMatRecorder(file->writingPath(), columns, layout_.basePeriod, -1, options_.output)
                           : makeCsvRecorder(file->stream(), options_.output, columns, layout_.basePeriod, false);
        }
        rows_->recorder = recorder.get();
    }
    // Ends the recording once. The recorder is detached first, so no later row reaches a finished
    // one, then finished before the file is committed. The reset makes a second call do nothing:
    // after a fault, the call at the end of run() adds no file and the fresh instance is not
    // recorded.
    const auto commitRecording = [&] {
        if (!recorder)
            return;
        rows_->recorder = nullptr;
        recorder->finish();
        file->commit();
        written.push_back(options_.output);
        recorder.reset();
    };

    while (!stop_.load()) {
        if (faulted_.load()) {
            // With no instance to tick, the loop polls every 20 ms for a new master or a stop.
            if (!fresh_.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            try {
                openInstance();
                prepareInstance();
                std::fprintf(stderr, "modelhost: a fresh instance of %s for the new master\n", options_.library.c_str());
            } catch (const std::exception& failed) {
                std::fprintf(stderr, "modelhost: no fresh instance: %s\n", failed.what());
                // faulted_ stays set, so the loop goes back to waiting, and the next master to
                // connect causes another try.
                fresh_.store(false);
                continue;
            }
            fresh_.store(false);
            faulted_.store(false);
        }
        // Built anew for each instance, as it is bound to the one it is given.
        Execution execution(*instance_);
        execution.addObserver(*rows_, 1);
        running_.store(instance_.get());
        if (stop_.load())
            instance_->requestStop(); // a stop that came before the instance was running
        // One turn per run of ticks. A master's write ends the run early; the next turn applies it
        // and carries on with the same instance.
        while (!stop_.load()) {
            applyWrites();
            if (options_.realtimeFactor)
                instance_->pace({*options_.realtimeFactor, options_.priority, options_.cpus, std::nullopt});
            // In practice no limit: 2^50 ticks of 1 ms would last over 35,000 years. The run ends
            // by a stop request or a failure.
            ExecutionResult result = execution.run(std::int64_t{1} << 50);
            for (const std::string& note : result.notes)
                std::fprintf(stderr, "modelhost: %s\n", note.c_str());
            if (const std::optional<RealtimeReport>& paced = result.counts.realtime; paced && paced->ticks > 0) {
                std::fprintf(stderr,
                             "modelhost: real time x %s: %lld ticks, lateness median %.1f us, p99 %.1f us, max %.1f us, "
                             "%lld overruns\n",
                             shortestText(static_cast<float>(paced->factor)).c_str(), static_cast<long long>(paced->ticks),
                             paced->latenessMedianNs / 1e3, paced->latenessP99Ns / 1e3, paced->latenessMaxNs / 1e3,
                             static_cast<long long>(paced->overruns));
            }
            if (result.failure) {
                const std::string& message = *result.failure;
                std::fprintf(stderr, "modelhost: %s\n", message.c_str());
                std::fprintf(stderr, "modelhost: the instance has ended; a master that connects again gets a fresh one\n");
                std::vector<std::uint8_t> text{pid::kService, 0x01};
                // Two bytes stand before the message and a zero follows it, so at most kMaxCto - 3
                // characters fit in a packet of kMaxCto bytes. A longer message is cut.
                text.insert(text.end(), message.begin(),
                            message.begin() +
                                static_cast<std::ptrdiff_t>(std::min<std::size_t>(message.size(), kMaxCto - 3)));
                text.push_back(0);
                server_->sendEvent(std::move(text));
                server_->sendEvent({pid::kEvent, ev::kSessionTerminated});
                // Cleared before the instance can be replaced, so later stops and writes no longer
                // pick up the ended one.
                running_.store(nullptr);
                faulted_.store(true);
                commitRecording(); // the rows before the fault are the recording
                break;
            }
        }
        running_.store(nullptr);
        // An instance that failed has already ended; only one that was stopped is closed here.
        if (!faulted_.load())
            instance_->close();
    }
    commitRecording();
    return written;
}

} // namespace modelhost::xcp
