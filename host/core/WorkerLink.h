// The parent's end of a worker process: the process, its channel, and what modelhost says
// when the worker ends or hangs where it should not. Used by the worker instance and by
// describe and bench in a worker; nothing else includes it.
#pragma once

#include "Errors.h"
#include "Platform.h"
#include "WorkerChannel.h"
#include "WorkerWatch.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace modelhost {

namespace worker {

inline std::string quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

inline std::string secondsText(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

// After a stop request, how long a step (or the load) may take before its worker is ended.
inline constexpr std::int64_t kStopGraceNs = 1000000000;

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
        // The watcher looks every few milliseconds; a longer gap means it did not run itself
        // (modelhost stopped, its SIGCONT not handled yet, or starved), so the gap is not the
        // library's either.
        const bool gap = last_ != 0 && now - last_ > kWatchGapNs;
        if (continued == continued_ && !gap) {
            last_ = now;
            return {now, false};
        }
        continued_ = continued;
        last_ = monotonicNanoseconds();
        return {last_, true};
    }

private:
    static constexpr std::int64_t kWatchGapNs = 250000000;
    std::uint64_t continued_ = continuedCount();
    std::int64_t last_ = 0;
};


// The parent's end of a worker: the process, the channel, and what it says when the worker
// ends before it should.
class WorkerLink {
public:
    // With `serveHere`, the worker is a copy of this process that runs it, where that can be
    // done (WorkerProcess::fork); otherwise `program` (empty: this program) started again.
    WorkerLink(const char* command, const std::string& library, WorkerProcess::OutputHandler output,
               const std::string& program = {}, std::function<int(Channel&)> serveHere = {})
        : memory_(SharedMemory::create(sizeof(Channel))), library_(library)
    {
        channel_ = new (memory_.data()) Channel; // the memory is zero already: no memset of the ring
        if (!output) {
            output = [](std::string_view line) {
                std::fprintf(stderr, "modelhost: library: %.*s\n", static_cast<int>(line.size()), line.data());
            };
        }
        if (serveHere) {
            process_ = WorkerProcess::fork(memory_, output, [this, &serveHere] { return serveHere(*channel_); });
        }
        if (!process_) {
            process_ =
                WorkerProcess::start({kWorkerArgument, command, memory_.handleText(), std::to_string(sizeof(Channel))},
                                     memory_, std::move(output), program);
        }
    }
    WorkerLink(const WorkerLink&) = delete;
    WorkerLink& operator=(const WorkerLink&) = delete;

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
                } else if (watch->sinceStop.look(reading.now, reading.paused) > kStopGraceNs && !process_->stopped()) {
                    endWorker();
                    throw StoppedWhileLoading("the library was still loading " + secondsText(kStopGraceNs * 1e-9) +
                                              " s after the stop request; its worker process was ended and nothing "
                                              "was written");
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
            if (reply.at("error") == "library") {
                throw LibraryFailure(message);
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

} // namespace worker
} // namespace modelhost
