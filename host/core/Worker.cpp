#include "Worker.h"

#include "Describe.h"
#include "Errors.h"
#include "Execution.h"
#include "LocalInstance.h"
#include "Platform.h"
#include "WorkerChannel.h"
#include "WorkerLink.h"
#include "WorkerWire.h"

#include <nlohmann/json.hpp>

#if defined(__linux__)
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <sstream>
#include <thread>
#include <vector>

namespace modelhost {

using namespace worker;

namespace {

// ---- the worker's side ------------------------------------------------------------------------

// Puts each row into the ring; waits while the ring is full.
class RingSink final : public RowObserver {
public:
    explicit RingSink(Channel& channel) : channel_(channel) {}

    void observe(std::int64_t tick, std::span<const float> values) override
    {
        const std::uint64_t row = written_;
        // The parent's progress is read again only when the ring looks full: its cache line
        // stays where it is while there is room.
        if (row - consumed_ >= channel_.capacity) {
            Backoff backoff;
            while (row - (consumed_ = channel_.consumed.load(std::memory_order_acquire)) >= channel_.capacity) {
                backoff.pause();
            }
        }
        unsigned char* slot = channel_.ring() + (row % channel_.capacity) * channel_.rowBytes;
        std::memcpy(slot, &tick, sizeof tick);
        std::memcpy(slot + sizeof tick, values.data(), values.size_bytes());
        written_ = row + 1;
        channel_.written.store(written_, std::memory_order_release);
    }

private:
    Channel& channel_;
    std::uint64_t written_ = 0;
    std::uint64_t consumed_ = 0; // the parent's progress when last read
};

// Puts each row straight into columns of memory that the parent maps too (Linux): each chosen
// port's values, `rows` of room each (the rows' times follow from the cadence). The parent's
// arrays then own that memory; no row crosses the ring.
class ColumnSink final : public RowObserver {
public:
    ColumnSink(std::vector<std::size_t> ports, std::int64_t rows)
        : ports_(std::move(ports)), rows_(static_cast<std::size_t>(rows))
    {
#if defined(__linux__)
        bytes_ = std::max<std::size_t>(rows_ * ports_.size() * sizeof(float), 1);
        fd_ = static_cast<int>(::syscall(SYS_memfd_create, "modelhost-trace", 1u /* MFD_CLOEXEC */));
        if (fd_ < 0 || ::ftruncate(fd_, static_cast<off_t>(bytes_)) != 0) {
            const int error = errno;
            close();
            throw RunError(std::string("cannot make memory for the trace's columns: ") + std::strerror(error));
        }
        // Populated at once: one pass over the pages instead of a fault for each.
        void* data = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, 0);
        if (data == MAP_FAILED) {
            const int error = errno;
            close();
            throw RunError(std::string("cannot map memory for the trace's columns: ") + std::strerror(error));
        }
        data_ = static_cast<unsigned char*>(data);
        for (std::size_t i = 0; i < ports_.size(); ++i) {
            columns_.push_back(reinterpret_cast<float*>(data_ + i * rows_ * sizeof(float)));
        }
#else
        throw RunError("columns in shared memory are not supported on this system");
#endif
    }
    ColumnSink(const ColumnSink&) = delete;
    ColumnSink& operator=(const ColumnSink&) = delete;
    ~ColumnSink() override
    {
        close();
    }

    // Where the parent finds the memory, and its size.
    nlohmann::json place() const
    {
#if defined(__linux__)
        return {{"path", "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_)}, { "bytes", bytes_ }};
#else
        return {};
#endif
    }

    void observe(std::int64_t, std::span<const float> values) override
    {
        if (written_ == rows_) {
            return; // no room: the parent asked for fewer rows than the cadence gives
        }
        for (std::size_t i = 0; i < ports_.size(); ++i) {
            columns_[i][written_] = values[ports_[i]];
        }
        ++written_;
    }

private:
    void close()
    {
#if defined(__linux__)
        if (data_ != nullptr) {
            ::munmap(data_, bytes_);
            data_ = nullptr;
        }
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
#endif
    }

    std::vector<std::size_t> ports_;
    std::size_t rows_;
    std::size_t bytes_ = 0;
    int fd_ = -1;
    unsigned char* data_ = nullptr;
    std::vector<float*> columns_;
    std::size_t written_ = 0;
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
    } catch (const LibraryFailure& error) {
        reply("library", error.what());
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


// The worker's main loop: a local instance that runs the parent's commands, its rows into the
// ring.
class Server {
public:
    explicit Server(Channel& channel) : channel_(channel), sink_(channel) {}
    ~Server()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        wake_.notify_all();
        if (watcher_.joinable()) {
            watcher_.join();
        }
    }

    void serve()
    {
        if (!answering(channel_, [&] { open(); })) {
            return;
        }
        // The parent's stop request reaches the session from a thread of its own, so that it
        // also ends a paced wait.
        watcher_ = std::thread([this] { watchStop(); });
        std::uint64_t handled = channel_.command.done.load(std::memory_order_relaxed);
        for (;;) {
            Backoff backoff(std::chrono::microseconds(200), kIdleSpin);
            while (channel_.command.posted.load(std::memory_order_acquire) == handled) {
                backoff.pause();
            }
            ++handled;
            CommandSlot& command = channel_.command;
            command.answer = Answer::Ok;
            const Op op = command.op;
            if (op == Op::Exit) {
                return;
            }
            const bool ok = answering(channel_, [&] {
                applyPendingSets();
                if (op == Op::Advance) {
                    advance();
                } else if (op == Op::Message) {
                    nlohmann::json reply = handle(receive(channel_.toWorker, [] {}));
                    send(channel_.toParent, reply, [] {});
                }
            });
            if (!ok && op != Op::Message) {
                command.answer = Answer::Error; // the message waits in toParent
            }
            instance_->readRow(channel_.latest());
            command.tick = instance_->tick();
            command.reinits = instance_->reinitCount();
            command.done.store(handled, std::memory_order_release);
        }
    }

private:
    // Long enough for a front end's next command after a short one (a tick, then a few port
    // reads) to find the worker still spinning.
    static constexpr std::chrono::microseconds kIdleSpin{100};

    void open()
    {
        nlohmann::json request = receive(channel_.toWorker, [] {});
        channel_.trace.row.store(StepTrace::kInit, std::memory_order_release);
        instance_ = LocalInstance::open(request.at("library").get<std::string>());
        channel_.trace.row.store(-1, std::memory_order_release);
        instance_->session().traceSteps(&channel_.trace);
        channel_.layOut(instance_->layout().ports.size());
        instance_->readRow(channel_.latest());
        send(channel_.toParent, nlohmann::json{{"layout", instance_->layout()}}, [] {});
    }

    void watchStop()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!finished_) {
            if (channel_.stop.exchange(0, std::memory_order_acq_rel) != 0) {
                std::lock_guard<std::mutex> lock(instanceLock_);
                instance_->requestStop();
            }
            wake_.wait_for(lock, paced_.load() ? std::chrono::milliseconds(50) : std::chrono::milliseconds(1));
        }
    }

    void applyPendingSets()
    {
        CommandSlot& command = channel_.command;
        for (std::uint32_t i = 0; i < command.pendingCount && i < kMaxPendingSets; ++i) {
            instance_->set(command.pending[i].port, command.pending[i].value);
        }
    }

    void advance()
    {
        CommandSlot& command = channel_.command;
        if (channel_.stop.exchange(0, std::memory_order_acq_rel) != 0) {
            instance_->requestStop(); // asked for before the ticks: none runs
        }
        RowCadence cadence;
        for (std::uint32_t i = 0; i < command.periodCount && i < kMaxPeriods; ++i) {
            cadence.periods.push_back({command.every[i], command.first[i]});
        }
        command.ticksRun = 0;
        command.stopped = 0;
        command.overrun = 0;
        // Rows for columns go there for this advance only.
        std::unique_ptr<ColumnSink> columns = std::move(columns_);
        RowObserver* sink = columns ? static_cast<RowObserver*>(columns.get()) : &sink_;
        const AdvanceOutcome outcome = advanceInstance(*instance_, command.ticks, sink, cadence);
        if (outcome.failure) {
            throw LibraryFailure(*outcome.failure); // the parent's "library" error
        }
        command.ticksRun = outcome.ticks;
        command.stopped = outcome.interrupted || outcome.overrun ? 1 : 0;
        command.overrun = outcome.overrun ? 1 : 0;
    }

    nlohmann::json handle(const nlohmann::json& message)
    {
        const std::string op = message.at("op").get<std::string>();
        nlohmann::json reply = nlohmann::json::object();
        if (op == "drive") {
            instance_->drive(message.at("port").get<std::size_t>(), message.at("spec").get<std::string>(),
                             message.at("argument").get<std::string>());
        } else if (op == "driveValues") {
            instance_->driveValues(message.at("port").get<std::size_t>(), message.at("values").get<std::vector<float>>());
        } else if (op == "bindInputs") {
            reply["notes"] = instance_->bindInputs(message.at("binding").get<InputBinding>());
        } else if (op == "holdInputs") {
            instance_->holdInputs();
        } else if (op == "scheduleReinits") {
            instance_->scheduleReinits(message.at("ticks").get<std::vector<std::int64_t>>());
        } else if (op == "columns") {
            columns_ = std::make_unique<ColumnSink>(message.at("ports").get<std::vector<std::size_t>>(),
                                                    message.at("rows").get<std::int64_t>());
            reply = columns_->place();
        } else if (op == "open") {
            // A fresh instance of the library in place of this one (a sweep's next case).
            channel_.trace.row.store(StepTrace::kInit, std::memory_order_release);
            std::unique_ptr<LocalInstance> fresh = LocalInstance::open(message.at("library").get<std::string>());
            channel_.trace.row.store(-1, std::memory_order_release);
            {
                std::lock_guard<std::mutex> lock(instanceLock_);
                instance_ = std::move(fresh);
            }
            instance_->session().traceSteps(&channel_.trace);
            channel_.layOut(instance_->layout().ports.size());
            reply["layout"] = instance_->layout();
        } else if (op == "reinitialize") {
            instance_->reinitialize();
        } else if (op == "describe") {
            const LoadedModel& opened = instance_->session().loaded();
            reply["json"] = describeAsJson(*opened.library(), opened.description())
                                .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        } else if (op == "pace") {
            instance_->pace(message.at("options").get<PacingOptions>());
            paced_.store(true);
        } else if (op == "snapshot") {
            reply["bytes"] = nlohmann::json::binary(instance_->snapshot().bytes());
        } else if (op == "restore") {
            instance_->restore(Snapshot::fromBytes(message.at("bytes").get_binary(), "the snapshot"));
            reply["tick"] = instance_->tick();
            reply["reinits"] = instance_->reinitCount();
        } else if (op == "endPacing") {
            reply["report"] = instance_->endPacing();
            paced_.store(false);
        } else {
            throw RunError("the worker process was sent an unknown command " + op);
        }
        return reply;
    }

    Channel& channel_;
    RingSink sink_;
    std::unique_ptr<ColumnSink> columns_; // the next advance's rows, when the parent asked for columns
    std::unique_ptr<LocalInstance> instance_;
    std::mutex instanceLock_; // instance_ as the stop watcher sees it, when "open" replaces it
    std::thread watcher_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool finished_ = false; // guarded by mutex_
    std::atomic<bool> paced_{false};
};

void workerDescribe(Channel& channel)
{
    auto nothing = [] {};
    answering(channel, [&] {
        nlohmann::json request = receive(channel.toWorker, nothing);
        channel.trace.row.store(StepTrace::kInit, std::memory_order_release);
        std::unique_ptr<LoadedModel> instance = LoadedModel::open(request.at("library").get<std::string>());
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

} // namespace

std::string describeInWorker(const std::string& path, bool json, const LibraryOutput& libraryOutput)
{
    WorkerLink link("describe", path, libraryOutput);
    Channel& channel = link.channel();
    send(channel.toWorker, nlohmann::json{{"library", path}}, link.loadingCheck());
    nlohmann::json reply = WorkerLink::parseReply(receive(channel.toParent, link.loadingCheck()));
    return reply.at(json ? "json" : "text").get<std::string>();
}

std::string benchInWorker(const BenchOptions& options, bool json, const LibraryOutput& libraryOutput)
{
    WorkerLink link("bench", options.library, libraryOutput);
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

int serveWorker(const std::string& command, Channel& channel)
{
    // Nothing escapes as an abort, which the parent would take for the library's doing.
    try {
        if (command == "run") {
            Server(channel).serve();
        } else if (command == "describe") {
            workerDescribe(channel);
        } else if (command == "bench") {
            workerBench(channel);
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
    try {
        SharedMemory memory = SharedMemory::attach(argv[3], bytes);
        Channel* channel = static_cast<Channel*>(memory.data());
        if (channel->magic != kMagic) {
            std::fprintf(stderr, "modelhost: the worker's channel does not match this build\n");
            return 2;
        }
        return serveWorker(command, *channel);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "modelhost: worker: %s\n", error.what());
    }
    std::fflush(stderr);
    std::_Exit(kExitFailed);
}

} // namespace modelhost
