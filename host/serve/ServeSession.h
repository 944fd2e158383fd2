// The session behind `modelhost serve`: one instance of a library stepped by a thread of its
// own, in real time (times a factor) or as fast as it can, driven by commands that clients
// send at any moment and that take effect at the next tick boundary, in the order the
// session received them. Every change is logged with its tick, so the whole session can be
// handed out as a stimulus CSV plus re-init times that `modelhost run` replays bit for bit.
//
// The session thread drives a ModelInstance (a worker instance, or a local one with
// --in-process) through one Execution; the recorded columns are the run plan's. The clients
// never touch the instance: the session thread writes each shown tick into a ring of frames
// that every client reads at its own pace (FrameRing), and publishes its status as a JSON
// text a few times a second (SessionNews.cpp), what drives each input among it.
#pragma once

#include "FrameRing.h"
#include "InputLog.h"
#include "ModelInstance.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace modelhost::serve {

struct ServeOptions {
    std::string library;
    std::vector<InputSetting> sets;
    std::vector<std::string> inputFiles;
    std::vector<double> reinitAt;
    std::vector<std::string> records; // the recorded columns (default: outputs and signals)
    double realtimeFactor = 1.0;      // the speed a session starts with
    std::optional<int> priority;      // real time: SCHED_FIFO at this priority for the ticking thread
    std::string cpus;                 // real time: the ticking thread on these CPUs
    bool fast = false;                // as fast as possible instead
    bool start = false;               // tick from the start (otherwise paused until a client starts it)
    std::string output;               // -o: a recording running at shutdown or ended by a fault goes there
    double stepTimeoutSeconds = 1.0;  // a step that takes longer is a hang (0: no limit)
    bool inProcess = false;           // the library in this process, not in a worker (for a debugger)
    // Asked now and then while a worker loads the library: true ends a load that takes longer
    // than the grace period (as for run), and open() throws StoppedWhileLoading.
    std::function<bool()> stopRequested;
    // Another observer of every row of each instance the session opens (an XCP slave's tap),
    // asked for when the instance is opened; null: none.
    std::function<RowObserver*(ModelInstance&)> rowTap;
};

// One event for the clients: a change applied, an error for one client, a fault.
struct SessionEvent {
    std::uint64_t client = 0; // 0: every client; otherwise only this one
    std::string json;
};

struct Recording;
struct SessionCommand;

class ServeSession {
public:
    explicit ServeSession(ServeOptions options);
    ~ServeSession();
    ServeSession(const ServeSession&) = delete;
    ServeSession& operator=(const ServeSession&) = delete;

    // Opens the instance and applies the command line's stimuli and re-inits (InputError,
    // RunError), then starts the session thread.
    void open();

    // The library, its models and ports, as the page shows them (JSON).
    std::string descriptionJson() const;
    const FrameRing& frames() const { return *frames_; }
    // The shown columns: every port, inputs, outputs, signals.
    std::size_t columnCount() const { return columnNames_.size(); }

    // A message from client `client` (JSON text). Bad input is answered to that client
    // only, with the command line's wording; good commands wait for the next tick boundary.
    void receive(std::uint64_t client, const std::string& text);

    // The latest status (JSON object text) and its version; events since `seen`.
    std::string status(std::uint64_t* version = nullptr) const;
    std::vector<SessionEvent> eventsSince(std::uint64_t& seen) const;
    // Wakes whoever waits for news (status, events, frames).
    void waitForNews(std::uint64_t statusVersion, std::uint64_t eventSeen, std::uint64_t frameHead,
                     int milliseconds) const;

    // Downloads: the finished recording (CSV, MAT), the session as a stimulus CSV, and the
    // replay's command line. Empty optional: there is none (yet).
    std::optional<std::string> recording(bool mat) const;
    // The same as MDF 4, for a session whose -o is an .mf4 file (none otherwise).
    std::optional<std::string> recordingMdf() const;
    // The finished recording's file, to be sent from disk (it stays until the session ends).
    std::optional<std::string> recordingFile(bool mat) const;
    std::string sessionStimulusCsv() const;
    std::string replayJson() const;

    // Stops the session thread: a recording in progress is finished (and written to
    // options.output when given). Returns what was written, for the front end.
    std::vector<std::string> shutdown();
    bool fastMode() const { return fast_.load(); }

private:
    struct InstanceState;

    void run();
    void applyCommands();
    void apply(SessionCommand& command);
    void reinitNow();
    void driveInput(const SessionCommand& command, nlohmann::json& event);
    void startInstance();
    std::unique_ptr<ModelInstance> openInstance();
    std::string describe(const InstanceLayout& layout) const;
    void endStretch();
    // Publishes the status (at most every 200 ms unless forced); `rowTick` >= 0: from the row of
    // that tick, during an advance, when the engine may not be asked.
    void publishStatus(bool force, std::int64_t rowTick = -1);
    void broadcast(nlohmann::json event, std::uint64_t client = 0);
    void startRecording();
    void stopRecording();
    void fault(const std::string& message);

    ServeOptions options_;
    std::vector<std::string> columnNames_;
    std::vector<std::string> inputNames_;
    double basePeriod_ = 0.01;
    float basePeriodBinary32_ = 0.01f;
    std::unique_ptr<FrameRing> frames_;

    // Set by open(), read by the session thread and (for descriptions) by any thread.
    std::string description_;
    std::string libraryPath_;

    mutable std::mutex commandMutex_;
    std::condition_variable commandReady_;
    std::deque<std::unique_ptr<SessionCommand>> commands_;

    mutable std::mutex newsMutex_;
    mutable std::condition_variable news_;
    std::string status_ = "{}";
    std::uint64_t statusVersion_ = 0;
    std::deque<std::pair<std::uint64_t, SessionEvent>> events_; // numbered from 1
    std::uint64_t eventCount_ = 0;

    // The session thread's own state.
    std::unique_ptr<InstanceState> instance_;
    std::vector<std::size_t> recorded_; // the recorded ports: run's selection of options.records
    std::thread thread_;
    std::atomic<bool> quit_{false};
    std::atomic<bool> fast_{false};
    std::int64_t lastStatusNs_ = 0;
    std::int64_t instanceCount_ = 0;

    std::atomic<ModelInstance*> currentInstance_{nullptr}; // for stop requests from any thread
    std::atomic<std::int64_t> publishedTick_{0};

    mutable std::mutex downloadMutex_;
    std::shared_ptr<const InputLog> currentLog_;
    std::vector<std::int64_t> publishedReinits_;
    std::unique_ptr<Recording> recording_;     // in progress
    std::unique_ptr<Recording> lastRecording_; // finished
    std::string scratchFolder_;
    int recordingNumber_ = 0;
    std::vector<std::string> written_;
};

} // namespace modelhost::serve
