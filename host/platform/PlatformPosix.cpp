// Linux (and any POSIX system with dlopen): the platform side of modelhost.
#include "Platform.h"

#include "Errors.h"
#include "LibraryFile.h"
#include "StopRequests.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <sys/syscall.h>
#include <unistd.h>

extern char** environ;

namespace modelhost {

namespace {

// Why `path` did not load; `systemMessage` is the loader's own word.
[[noreturn]] void failToLoad(const std::string& path, const std::string& systemMessage)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        struct stat info {};
        bool missing = ::stat(path.c_str(), &info) != 0 && errno == ENOENT;
        failToLoadLibrary(path, missing ? LibraryFileKind::Missing : LibraryFileKind::Unreadable, systemMessage);
    }
    char magic[4] = {};
    in.read(magic, sizeof magic);
    failToLoadLibrary(path, kindFromMagic(magic, static_cast<std::size_t>(in.gcount())), systemMessage);
}

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = -1;
    }

private:
    int fd_;
};

bool writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Copies `path` to a new file of a unique name in the temporary folder; returns its name,
// or an empty string when the source cannot be read (the load then reports why).
std::string privateCopy(const std::string& path)
{
    Descriptor source(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.get() < 0) {
        return {};
    }
    std::size_t slash = path.find_last_of('/');
    std::string base = path.substr(slash == std::string::npos ? 0 : slash + 1);
    for (int attempt = 0;; ++attempt) {
        std::string copy = joinPath(temporaryFolder(), "modelhost-lib-" + uniqueToken() + "-" + base);
        Descriptor target(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700));
        if (target.get() < 0) {
            if (errno == EEXIST && attempt < 8) {
                continue;
            }
            throw RunError(path + ": cannot make a private copy in " + temporaryFolder() + ": " + std::strerror(errno));
        }
        char buffer[65536];
        for (;;) {
            ssize_t got = ::read(source.get(), buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0 || (got > 0 && !writeAll(target.get(), buffer, static_cast<std::size_t>(got)))) {
                int error = errno;
                ::unlink(copy.c_str());
                throw RunError(path + ": cannot make a private copy in " + temporaryFolder() + ": " +
                               std::strerror(error));
            }
            if (got == 0) {
                break;
            }
        }
        return copy;
    }
}

void (*interruptHandler)(int) = nullptr;
StopRequests stopRequests;
std::atomic<bool> sameStopSaid{false};

// Temporary files to remove when a late second signal ends the process: plain arrays, so that
// the signal handler reads them without locks or allocation.
constexpr int kTemporarySlots = 16;
constexpr std::size_t kTemporaryPathBytes = 4096;
char temporaryPaths[kTemporarySlots][kTemporaryPathBytes];
std::atomic<bool> temporaryUsed[kTemporarySlots];

// Async-signal-safe messages on standard error.
void say(const char* text, std::size_t length)
{
    while (length > 0) {
        ssize_t n = ::write(STDERR_FILENO, text, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

void say(const char* text)
{
    say(text, std::strlen(text));
}

const char* signalName(int signal)
{
    switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
    }
}

void onInterruptSignal(int signal)
{
    const int savedErrno = errno;
    switch (stopRequests.arrive(monotonicNanoseconds())) {
    case StopRequests::Verdict::First:
        if (interruptHandler != nullptr) {
            interruptHandler(signal);
        }
        break;
    case StopRequests::Verdict::Same:
        if (!sameStopSaid.exchange(true)) {
            say("modelhost: ");
            say(signalName(signal));
            say(" while stopping: the same stop (a request 2 s or more after the first ends modelhost at "
                "once)\n");
        }
        break;
    case StopRequests::Verdict::AtOnce: {
        // What is dropped is said: each unfinished output by the name it would have had.
        say("modelhost: ");
        say(signalName(signal));
        say(" while stopping: ending at once");
        bool first = true;
        for (int i = 0; i < kTemporarySlots; ++i) {
            if (!temporaryUsed[i].load()) {
                continue;
            }
            ::unlink(temporaryPaths[i]);
            const char* path = temporaryPaths[i];
            std::size_t length = std::strlen(path);
            for (std::size_t at = length; at >= 6; --at) {
                if (std::memcmp(path + at - 6, ".part-", 6) == 0) {
                    length = at - 6;
                    break;
                }
            }
            say(first ? "; not written: " : ", ");
            say(path, length);
            first = false;
        }
        say(first ? "\n" : " (the ticks completed in them are lost)\n");
        ::_exit(128 + signal);
    }
    }
    errno = savedErrno;
}

} // namespace

LoadedLibrary LoadedLibrary::open(const std::string& path)
{
    LoadedLibrary library;
    library.path_ = path;
    std::string copy = privateCopy(path);
    if (copy.empty()) {
        failToLoad(path, "cannot be read");
    }
    // The copy is loaded through a descriptor and its name removed first, so that nothing is
    // left behind even when loading it crashes; the descriptor and then the mapping keep the
    // file (and so its identity for dlopen) alive until dlclose.
    Descriptor opened(::open(copy.c_str(), O_RDONLY | O_CLOEXEC));
    ::unlink(copy.c_str());
    if (opened.get() < 0) {
        throw RunError(path + ": cannot open the private copy: " + std::strerror(errno));
    }
    const std::string byDescriptor = "/proc/self/fd/" + std::to_string(opened.get());
    void* handle = dlopen(byDescriptor.c_str(), RTLD_NOW | RTLD_LOCAL);
    copy = byDescriptor;
    library.copyDescriptor_ = opened.release();
    if (handle == nullptr) {
        const char* message = dlerror();
        std::string text = message != nullptr ? message : "unknown error";
        // dlopen names the copy; the user knows the file by its own name.
        for (std::size_t at; (at = text.find(copy)) != std::string::npos;) {
            text.replace(at, copy.size(), path);
        }
        failToLoad(path, text);
    }
    library.handle_ = handle;
    dlerror();
    void* symbol = dlsym(handle, "slInit");
    if (symbol == nullptr) {
        throw RunError(path + ": no init export (looked for slInit)");
    }
    library.init_ = reinterpret_cast<SL_InitFunction>(symbol);
    library.initName_ = "slInit";
    return library;
}

void LoadedLibrary::release() noexcept
{
    if (handle_ != nullptr) {
        dlclose(handle_);
        handle_ = nullptr;
    }
    if (copyDescriptor_ >= 0) {
        ::close(copyDescriptor_);
        copyDescriptor_ = -1;
    }
    init_ = nullptr;
}

bool LoadedLibrary::offsetInImage(const void* address, std::uintptr_t& offset) const
{
    if (handle_ == nullptr || address == nullptr) {
        return false;
    }
    Dl_info ours{};
    Dl_info theirs{};
    if (dladdr(reinterpret_cast<void*>(init_), &ours) == 0 || dladdr(address, &theirs) == 0 ||
        ours.dli_fbase != theirs.dli_fbase) {
        return false;
    }
    offset = reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(ours.dli_fbase);
    return true;
}

std::int64_t monotonicNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void sleepUntil(std::int64_t deadline, const std::atomic<bool>& stop)
{
    // The kernel wakes a sleeper some tens of microseconds late: sleep until shortly before
    // the deadline, then spin the rest.
    constexpr std::int64_t kSpin = 150000;
    std::int64_t wake = deadline - kSpin;
    if (monotonicNanoseconds() < wake) {
        timespec target{};
        target.tv_sec = static_cast<time_t>(wake / 1000000000);
        target.tv_nsec = static_cast<long>(wake % 1000000000);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &target, nullptr) == EINTR) {
            if (stop.load(std::memory_order_relaxed)) {
                return;
            }
        }
    }
    while (monotonicNanoseconds() < deadline && !stop.load(std::memory_order_relaxed)) {
    }
}

void onInterrupt(void (*handler)(int))
{
    interruptHandler = handler;
    struct sigaction action {};
    action.sa_handler = onInterruptSignal;
    sigfillset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(signal, &action, nullptr);
    }
}

void registerTemporaryFile(const std::string& path)
{
    if (path.size() >= kTemporaryPathBytes) {
        return;
    }
    for (int i = 0; i < kTemporarySlots; ++i) {
        if (!temporaryUsed[i].load()) {
            std::memcpy(temporaryPaths[i], path.c_str(), path.size() + 1);
            temporaryUsed[i].store(true);
            return;
        }
    }
}

void unregisterTemporaryFile(const std::string& path)
{
    for (int i = 0; i < kTemporarySlots; ++i) {
        if (temporaryUsed[i].load() && path == temporaryPaths[i]) {
            temporaryUsed[i].store(false);
        }
    }
}

void ignoreBrokenPipes()
{
    std::signal(SIGPIPE, SIG_IGN);
}

bool isTerminal(std::FILE* stream)
{
    return ::isatty(::fileno(stream)) != 0;
}

void setBinaryMode(std::FILE*) {}

void renameIntoPlace(const std::string& source, const std::string& target)
{
    if (std::rename(source.c_str(), target.c_str()) != 0) {
        throw RunError(target + ": cannot write the file: " + std::strerror(errno));
    }
}

bool isSpecialFile(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
}

void removeFileQuietly(const std::string& path)
{
    ::unlink(path.c_str());
}

std::FILE* openForWriting(const std::string& path)
{
    return std::fopen(path.c_str(), "wb");
}

unsigned long processId()
{
    return static_cast<unsigned long>(::getpid());
}

std::string temporaryFolder()
{
    const char* value = std::getenv("TMPDIR");
    return value != nullptr && *value != '\0' ? value : "/tmp";
}

ProgramResult runProgram(const std::string& program, std::string_view input)
{
    // Messages go to an unnamed temporary file, so the child can never block on them.
    std::FILE* messages = std::tmpfile();
    if (messages == nullptr) {
        throw RunError("cannot create a temporary file for " + program + "'s messages: " + std::strerror(errno));
    }
    struct CloseMessages {
        std::FILE* file;
        ~CloseMessages() { std::fclose(file); }
    } closeMessages{messages};

    // A socket rather than a pipe, so a child that quits early costs a failed send, not SIGPIPE.
    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
        throw RunError("cannot start " + program + ": " + std::strerror(errno));
    }
    Descriptor ours(sockets[0]);
    Descriptor theirs(sockets[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fileno(messages), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fileno(messages), STDERR_FILENO);
    std::string name = program;
    char* argv[] = {name.data(), nullptr};
    pid_t child;
    const int spawned = posix_spawnp(&child, name.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ProgramResult result;
    if (spawned == ENOENT) {
        return result;
    }
    if (spawned != 0) {
        throw RunError("cannot start " + program + ": " + std::strerror(spawned));
    }
    result.started = true;
    theirs.reset();

    for (std::size_t sent = 0; sent < input.size();) {
        const ssize_t n = ::send(ours.get(), input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break; // the child has gone; its status and messages say why
        }
        sent += static_cast<std::size_t>(n);
    }
    ours.reset();

    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            throw RunError("waiting for " + program + ": " + std::strerror(errno));
        }
    }
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);

    std::rewind(messages);
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, messages)) > 0 && result.messages.size() < 8192) {
        result.messages.append(buffer, got);
    }
    while (!result.messages.empty() &&
           (result.messages.back() == '\n' || result.messages.back() == ' ' || result.messages.back() == '\r')) {
        result.messages.pop_back();
    }
    return result;
}

// ---- worker processes --------------------------------------------------------------------

namespace {

// The file descriptor the worker finds the shared memory at.
constexpr int kWorkerMemoryFd = 3;

} // namespace

SharedMemory SharedMemory::create(std::size_t bytes)
{
    SharedMemory memory;
    int fd = static_cast<int>(::syscall(SYS_memfd_create, "modelhost-channel", 1u /* MFD_CLOEXEC */));
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        int error = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        throw RunError(std::string("cannot make memory to share with the worker process: ") + std::strerror(error));
    }
    void* data = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
        int error = errno;
        ::close(fd);
        throw RunError(std::string("cannot map memory to share with the worker process: ") + std::strerror(error));
    }
    memory.data_ = data;
    memory.size_ = bytes;
    memory.handle_ = fd;
    return memory;
}

SharedMemory SharedMemory::attach(const std::string& handleText, std::size_t bytes)
{
    SharedMemory memory;
    int fd = std::atoi(handleText.c_str());
    void* data = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
        throw RunError(std::string("worker: cannot map the shared memory: ") + std::strerror(errno));
    }
    memory.data_ = data;
    memory.size_ = bytes;
    memory.handle_ = fd;
    return memory;
}

SharedMemory::~SharedMemory()
{
    if (data_ != nullptr) {
        ::munmap(data_, size_);
    }
    if (handle_ >= 0) {
        ::close(static_cast<int>(handle_));
    }
}

std::string SharedMemory::handleText() const
{
    return std::to_string(kWorkerMemoryFd);
}

std::string ProcessEnd::text() const
{
    if (!byFault) {
        return "exit status " + std::to_string(code);
    }
    const char* name = sigabbrev_np(static_cast<int>(code));
    const char* description = strsignal(static_cast<int>(code));
    std::string text = "signal " + std::to_string(code);
    if (name != nullptr) {
        text += std::string(" (SIG") + name + (description != nullptr ? std::string(", ") + description : "") + ")";
    }
    return text;
}

int ProcessEnd::shellCode() const
{
    return byFault ? 128 + static_cast<int>(code) : static_cast<int>(code);
}

bool ProcessEnd::bySignalSent() const
{
    if (!byFault) {
        return false;
    }
    switch (static_cast<int>(code)) {
    case SIGKILL:
    case SIGTERM:
    case SIGINT:
    case SIGHUP:
    case SIGQUIT:
    case SIGUSR1:
    case SIGUSR2:
        return true;
    default:
        return false;
    }
}

struct WorkerProcess::State {
    pid_t pid = -1;
    std::optional<ProcessEnd> end;
    std::thread reader;
};

std::unique_ptr<WorkerProcess> WorkerProcess::start(const std::vector<std::string>& arguments,
                                                    const SharedMemory& memory, OutputHandler onOutput)
{
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) {
        throw RunError(std::string("cannot start the worker process: ") + std::strerror(errno));
    }
    Descriptor readEnd(output[0]);
    Descriptor writeEnd(output[1]);

    char self[4096];
    ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        throw RunError(std::string("cannot start the worker process: cannot find this program: ") +
                       std::strerror(errno));
    }
    self[length] = '\0';

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, static_cast<int>(memory.handle_), kWorkerMemoryFd);
    std::vector<std::string> words{self};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, self, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        throw RunError(std::string("cannot start the worker process: ") + std::strerror(spawned));
    }
    writeEnd.reset();

    std::unique_ptr<WorkerProcess> worker(new WorkerProcess);
    worker->state_ = std::make_unique<State>();
    worker->state_->pid = pid;
    int fd = readEnd.release(); // the reader thread owns it now
    worker->state_->reader = std::thread([fd, onOutput = std::move(onOutput)] {
        std::string pending;
        char buffer[4096];
        for (;;) {
            ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                break;
            }
            pending.append(buffer, static_cast<std::size_t>(got));
            for (std::size_t newline; (newline = pending.find('\n')) != std::string::npos;) {
                onOutput(std::string_view(pending).substr(0, newline));
                pending.erase(0, newline + 1);
            }
        }
        if (!pending.empty()) {
            onOutput(pending);
        }
        ::close(fd);
    });
    return worker;
}

namespace {

ProcessEnd endOf(int status)
{
    ProcessEnd end;
    if (WIFSIGNALED(status)) {
        end.byFault = true;
        end.code = static_cast<unsigned>(WTERMSIG(status));
    } else {
        end.code = static_cast<unsigned>(WEXITSTATUS(status));
    }
    return end;
}

} // namespace

std::optional<ProcessEnd> WorkerProcess::poll()
{
    if (!state_->end) {
        int status = 0;
        pid_t done = ::waitpid(state_->pid, &status, WNOHANG);
        if (done == state_->pid) {
            state_->end = endOf(status);
        }
    }
    if (state_->end && state_->reader.joinable()) {
        state_->reader.join();
    }
    return state_->end;
}

ProcessEnd WorkerProcess::wait()
{
    while (!state_->end) {
        int status = 0;
        pid_t done = ::waitpid(state_->pid, &status, 0);
        if (done == state_->pid) {
            state_->end = endOf(status);
        } else if (done < 0 && errno != EINTR) {
            state_->end = ProcessEnd{};
        }
    }
    if (state_->reader.joinable()) {
        state_->reader.join();
    }
    return *state_->end;
}

void WorkerProcess::kill()
{
    if (!state_->end) {
        ::kill(state_->pid, SIGKILL);
    }
}

bool WorkerProcess::stopped()
{
    if (state_->end) {
        return false;
    }
    // The state is the field after the parenthesised command name: T stopped, t traced.
    std::ifstream stat("/proc/" + std::to_string(state_->pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && (text[close + 2] == 'T' || text[close + 2] == 't');
}

namespace {

std::atomic<std::uint64_t> continues{0};

void onContinue(int)
{
    continues.fetch_add(1);
}

} // namespace

std::uint64_t continuedCount()
{
    // Installed on first use, and only where nobody else (an embedding interpreter) handles
    // SIGCONT.
    static const bool installed = [] {
        struct sigaction current {};
        if (sigaction(SIGCONT, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
            current.sa_handler != SIG_DFL) {
            return false;
        }
        struct sigaction action {};
        action.sa_handler = onContinue;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        return sigaction(SIGCONT, &action, nullptr) == 0;
    }();
    (void)installed;
    return continues.load();
}

WorkerProcess::~WorkerProcess()
{
    if (state_) {
        kill();
        wait();
    }
}

void prepareWorkerProcess()
{
    // Ctrl-C from the terminal reaches the whole process group: the parent decides.
    // So do SIGTERM and SIGHUP: timeout(1) and a closing terminal signal the group too.
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGTERM, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1) {
        std::_Exit(1); // the parent has gone already
    }
}

bool programExists(const std::string& program)
{
    const char* path = std::getenv("PATH");
    if (path == nullptr || program.empty() || program.find('/') != std::string::npos) {
        return false;
    }
    std::string folders = path;
    std::size_t start = 0;
    for (;;) {
        std::size_t colon = folders.find(':', start);
        std::string folder = folders.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        std::string candidate = joinPath(folder.empty() ? "." : folder, program);
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
        if (colon == std::string::npos) {
            return false;
        }
        start = colon + 1;
    }
}

bool sameFile(const std::string& a, const std::string& b)
{
    struct stat first {};
    struct stat second {};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

// ---- real time ----------------------------------------------------------------------------

namespace {

// What the thread had before a paced run changed it.
struct SavedRealtimeState {
    bool scheduling = false;
    int policy = SCHED_OTHER;
    sched_param param{};
    bool affinity = false;
    cpu_set_t cpus{};
    bool slack = false;
    int timerSlack = 0;
};
SavedRealtimeState savedRealtime;

// "0-2,5": the CPUs of a set, for messages.
std::string cpuSetText(const cpu_set_t& set)
{
    std::string text;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) {
            continue;
        }
        int last = cpu;
        while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) {
            ++last;
        }
        text += (text.empty() ? "" : ",") + std::to_string(cpu) + (last > cpu ? "-" + std::to_string(last) : "");
        cpu = last;
    }
    return text;
}

// The effective capability bit `bit` of this process, from /proc (no libcap needed).
bool hasCapability(int bit)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("CapEff:", 0) == 0) {
            return ((std::stoull(line.substr(7), nullptr, 16) >> bit) & 1) != 0;
        }
    }
    return false;
}

std::string limitText(rlim_t value, const char* unit, rlim_t scale)
{
    return value == RLIM_INFINITY ? std::string("unlimited") : std::to_string(value / scale) + unit;
}

} // namespace

void sleepCoarse(std::int64_t wake, const std::atomic<bool>& stop)
{
    // In slices, so that a stop from another thread is seen; a signal ends a slice at once.
    constexpr std::int64_t kSlice = 20000000;
    for (;;) {
        const std::int64_t now = monotonicNanoseconds();
        if (now >= wake || stop.load(std::memory_order_relaxed)) {
            return;
        }
        const std::int64_t until = std::min(wake, now + kSlice);
        timespec target{};
        target.tv_sec = static_cast<time_t>(until / 1000000000);
        target.tv_nsec = static_cast<long>(until % 1000000000);
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &target, nullptr);
    }
}

int cpuCount()
{
    const long count = ::sysconf(_SC_NPROCESSORS_CONF);
    return count > 0 ? static_cast<int>(count) : 1;
}

std::string setRealtimePriority(int priority)
{
    SavedRealtimeState before = savedRealtime;
    if (pthread_getschedparam(pthread_self(), &before.policy, &before.param) != 0) {
        before.policy = SCHED_OTHER;
        before.param = {};
    }
    sched_param wanted{};
    wanted.sched_priority = priority;
    const int error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &wanted);
    if (error == EPERM) {
        rlimit limit{};
        ::getrlimit(RLIMIT_RTPRIO, &limit);
        return "SCHED_FIFO at priority " + std::to_string(priority) +
               " is not permitted (this process may use real-time priorities up to " +
               limitText(limit.rlim_cur, "", 1) +
               "): run as root, grant the program CAP_SYS_NICE (setcap cap_sys_nice+ep), or raise the limit "
               "(ulimit -r, rtprio in /etc/security/limits.conf)";
    }
    if (error == EINVAL) {
        return "priority " + std::to_string(priority) + " is outside SCHED_FIFO's range " +
               std::to_string(sched_get_priority_min(SCHED_FIFO)) + ".." +
               std::to_string(sched_get_priority_max(SCHED_FIFO));
    }
    if (error != 0) {
        return std::string("SCHED_FIFO: ") + std::strerror(error);
    }
    if (!savedRealtime.scheduling) {
        savedRealtime.policy = before.policy;
        savedRealtime.param = before.param;
        savedRealtime.scheduling = true;
    }
    return {};
}

void restorePriority()
{
    if (savedRealtime.scheduling) {
        pthread_setschedparam(pthread_self(), savedRealtime.policy, &savedRealtime.param);
        savedRealtime.scheduling = false;
    }
}

std::string setCpuAffinity(const std::vector<int>& cpus)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        return std::string("cannot read this thread's CPUs: ") + std::strerror(errno);
    }
    cpu_set_t wanted;
    CPU_ZERO(&wanted);
    for (int cpu : cpus) {
        if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed)) {
            return "CPU " + std::to_string(cpu) + " is not available to this process (it may run on " +
                   cpuSetText(allowed) + ")";
        }
        CPU_SET(cpu, &wanted);
    }
    if (sched_setaffinity(0, sizeof wanted, &wanted) != 0) {
        return "cannot run on CPUs " + cpuSetText(wanted) + ": " + std::strerror(errno);
    }
    if (!savedRealtime.affinity) {
        savedRealtime.cpus = allowed;
        savedRealtime.affinity = true;
    }
    return {};
}

void restoreCpuAffinity()
{
    if (savedRealtime.affinity) {
        sched_setaffinity(0, sizeof savedRealtime.cpus, &savedRealtime.cpus);
        savedRealtime.affinity = false;
    }
}

std::string lockMemory()
{
    rlimit limit{};
    ::getrlimit(RLIMIT_MEMLOCK, &limit);
    // Future pages too only where no limit applies: under a limit, MCL_FUTURE would make
    // later allocations fail once it is reached.
    constexpr int kCapIpcLock = 14;
    if (limit.rlim_cur == RLIM_INFINITY || hasCapability(kCapIpcLock)) {
        if (::mlockall(MCL_CURRENT | MCL_FUTURE) == 0) {
            return {};
        }
        return std::string("not locked: mlockall: ") + std::strerror(errno);
    }
    const std::string limitNote =
        " (locked-memory limit " + limitText(limit.rlim_cur, " KiB", 1024) + ": ulimit -l, or CAP_IPC_LOCK)";
    if (::mlockall(MCL_CURRENT) == 0) {
        return "pages of now locked, later ones not" + limitNote;
    }
    return "not locked: needs more than the limit" + limitNote;
}

void unlockMemory()
{
    ::munlockall();
}

void beginFineTimer()
{
    // Timer slack lets the kernel delay a normal thread's wake-up by up to 50 us to batch
    // timers: none while paced.
    const int slack = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    if (slack >= 0 && ::prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0) == 0 && !savedRealtime.slack) {
        savedRealtime.timerSlack = slack;
        savedRealtime.slack = true;
    }
}

void endFineTimer()
{
    if (savedRealtime.slack) {
        ::prctl(PR_SET_TIMERSLACK, savedRealtime.timerSlack, 0, 0, 0);
        savedRealtime.slack = false;
    }
}

} // namespace modelhost
