// Linux (and any POSIX system with dlopen): the platform side of modelhost.
#include "Platform.h"

#include "Errors.h"
#include "LibraryFile.h"
#include "StopRequests.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <fcntl.h>
#include <poll.h>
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

#if !__GLIBC_PREREQ(2, 32)
// glibc 2.31, which the Linux FMU adapters are built against, has no signal abbreviations: the
// text is then the number and the description only.
const char* sigabbrev_np(int)
{
    return nullptr;
}
#endif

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
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        assign(other.release());
        return *this;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void assign(int fd)
    {
        reset();
        fd_ = fd;
    }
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

const char* fileTypeName(mode_t mode)
{
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO (named pipe)";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "not a plain file";
}

// Copies `path` into a new file in the temporary folder and returns a read-write descriptor
// of the copy, whose name is already gone: where the folder's file system allows, the copy
// never has one (O_TMPFILE), otherwise its name lives only while it is written, registered
// as temporary, so nothing is left behind whatever ends the process. Returns -1 when the
// source cannot be opened (the load then reports why). Throws InputError for a source that
// is not a regular file of at most maxLibraryBytes(): it is opened without blocking (a FIFO
// would wait for a writer) and looked at before anything is read.
int privateCopy(const std::string& path)
{
    Descriptor source(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (source.get() < 0) {
        return -1;
    }
    struct stat info {};
    if (::fstat(source.get(), &info) != 0) {
        return -1;
    }
    if (!S_ISREG(info.st_mode)) {
        failNotRegularFile(path, fileTypeName(info.st_mode));
    }
    const std::uint64_t limit = maxLibraryBytes();
    checkLibrarySize(path, static_cast<std::uint64_t>(info.st_size));
    ::fcntl(source.get(), F_SETFL, ::fcntl(source.get(), F_GETFL) & ~O_NONBLOCK);

    const std::string folder = temporaryFolder();
    auto cannotCopy = [&](int error) {
        throw RunError(path + ": cannot make a private copy in " + folder + ": " + std::strerror(error));
    };
    std::string named; // the copy's name while it has one
    Descriptor target;
#ifdef O_TMPFILE
    target.assign(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0700));
#endif
    if (target.get() < 0) {
        std::size_t slash = path.find_last_of('/');
        std::string base = path.substr(slash == std::string::npos ? 0 : slash + 1);
        for (int attempt = 0;; ++attempt) {
            named = joinPath(folder, "modelhost-lib-" + uniqueToken() + "-" + base);
            target.assign(::open(named.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0700));
            if (target.get() >= 0) {
                break;
            }
            if (errno != EEXIST || attempt >= 8) {
                cannotCopy(errno);
            }
        }
        registerTemporaryFile(named);
    }
    struct Unname {
        const std::string& name;
        ~Unname()
        {
            if (!name.empty()) {
                ::unlink(name.c_str());
                unregisterTemporaryFile(name);
            }
        }
    } unname{named};

    char buffer[65536];
    std::uint64_t copied = 0;
    for (;;) {
        ssize_t got = ::read(source.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 || (got > 0 && !writeAll(target.get(), buffer, static_cast<std::size_t>(got)))) {
            cannotCopy(errno);
        }
        if (got == 0) {
            break;
        }
        copied += static_cast<std::uint64_t>(got);
        if (copied > limit) {
            checkLibrarySize(path, copied); // it grew while it was copied
        }
    }
    return target.release();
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
            std::size_t length = 0;
            for (std::size_t at = std::strlen(path); at >= 6; --at) {
                if (std::memcmp(path + at - 6, ".part-", 6) == 0) {
                    length = at - 6;
                    break;
                }
            }
            if (length == 0) {
                continue; // not an output's temporary file (a spool, a private copy)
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
    Descriptor opened(privateCopy(path));
    if (opened.get() < 0) {
        failToLoad(path, "cannot be read");
    }
    // The copy is what is mapped: it must hold every part its headers name.
    struct stat copied {};
    if (::fstat(opened.get(), &copied) != 0) {
        throw RunError(path + ": cannot read the private copy: " + std::strerror(errno));
    }
    const int fd = opened.get();
    checkImageWithinFile(path, static_cast<std::uint64_t>(copied.st_size),
                         [fd](std::uint64_t offset, void* data, std::size_t size) {
                             return ::pread(fd, data, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
                         });
    // The copy is loaded through its descriptor, so that nothing is left behind even when
    // loading it crashes; the descriptor and then the mapping keep the file (and so its
    // identity for dlopen) alive until dlclose.
    const std::string copy = "/proc/self/fd/" + std::to_string(opened.get());
    void* handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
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
    // Where the image lies, and what the loader and the constructors wrote, before the
    // library is first called.
    struct link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) {
        const int fd = static_cast<int>(library.copyDescriptor_);
        const ReadAt readCopy = [fd](std::uint64_t offset, void* data, std::size_t size) {
            return ::pread(fd, data, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
        };
        library.readLayout(static_cast<std::uintptr_t>(map->l_addr), static_cast<std::uint64_t>(copied.st_size), readCopy);
    }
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
        ::close(static_cast<int>(copyDescriptor_));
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
    while (monotonicNanoseconds() < deadline && !stop.load(std::memory_order_relaxed)) {}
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

void openClosedStandardStreams()
{
    // In order: each open takes the lowest free descriptor, which is the closed one.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
            if (opened >= 0 && opened != fd) {
                ::dup2(opened, fd);
                ::close(opened);
            }
        }
    }
}

bool readerHasGone(std::FILE* stream)
{
    const int fd = ::fileno(stream);
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0 || !(S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode))) {
        return false;
    }
    // A pipe without readers polls as an error for its writer, a closed socket as hung up.
    pollfd entry{fd, POLLOUT, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & (POLLERR | POLLHUP)) != 0;
}

bool isTerminal(std::FILE* stream)
{
    return ::isatty(::fileno(stream)) != 0;
}

void setBinaryMode(std::FILE*) {}

void renameIntoPlace(const std::string& source, const std::string& target, bool durable)
{
    if (std::rename(source.c_str(), target.c_str()) != 0) {
        throw RunError(target + ": cannot write the file: " + std::strerror(errno));
    }
    if (!durable) {
        return;
    }
    // The new entry lasts once the folder holding it is synced.
    const std::size_t slash = target.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0 || ::fsync(descriptor) != 0) {
        const int error = errno;
        if (descriptor >= 0) {
            ::close(descriptor);
        }
        // Some file systems cannot sync a folder at all; the rename itself has happened.
        if (error != EINVAL && error != EROFS) {
            throw RunError(target + ": the file is in place, but its folder " + folder +
                           " cannot be synced to the disk: " + std::strerror(error));
        }
        return;
    }
    ::close(descriptor);
}

std::string syncFile(std::FILE* stream)
{
    if (std::fflush(stream) != 0 || std::ferror(stream)) {
        return std::strerror(errno != 0 ? errno : EIO);
    }
    if (::fsync(::fileno(stream)) != 0 && errno != EINVAL && errno != EROFS) {
        return std::strerror(errno);
    }
    return "";
}

std::string syncFileAt(const std::string& path)
{
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return std::strerror(errno);
    }
    std::string result;
    if (::fsync(descriptor) != 0 && errno != EINVAL && errno != EROFS) {
        result = std::strerror(errno);
    }
    ::close(descriptor);
    return result;
}

std::string writeAccessError(const std::string& path)
{
    // The effective ids, as open() checks them: root may write a file of mode 444.
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
        return std::strerror(errno);
    }
    return "";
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
    case SIGUSR2: return true;
    default: return false;
    }
}

struct WorkerProcess::State {
    pid_t pid = -1;
    std::optional<ProcessEnd> end;
    std::thread reader;
    int wake = -1;     // a byte here tells the reader that the worker has ended
    int wakeRead = -1; // the reader's end, closed after the reader (a write to it never finds it closed)
    void stopReading();
};

namespace {

// What the reader takes from the pipe once the worker has ended: everything the worker wrote
// is there by then; more can come only from processes it left behind.
constexpr std::size_t kDrainBytes = std::size_t{4} << 20;

// Reads the worker's output until the pipe's last writer closes it or, once `wake` is
// readable (the worker has ended), until the pipe holds nothing more.
void readWorkerOutput(int fd, int wake, OutputLines lines)
{
    char buffer[65536];
    pollfd watched[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (watched[1].revents != 0) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            for (std::size_t drained = 0; drained < kDrainBytes;) {
                const ssize_t got = ::read(fd, buffer, sizeof buffer);
                if (got < 0 && errno == EINTR) {
                    continue;
                }
                if (got <= 0) {
                    break;
                }
                lines.add(std::string_view(buffer, static_cast<std::size_t>(got)));
                drained += static_cast<std::size_t>(got);
            }
            break;
        }
        if (watched[0].revents != 0) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            if (got <= 0) {
                break;
            }
            lines.add(std::string_view(buffer, static_cast<std::size_t>(got)));
        }
    }
    lines.finish();
    ::close(fd);
}

} // namespace

void WorkerProcess::State::stopReading()
{
    if (wake >= 0) {
        const char byte = 1;
        while (::write(wake, &byte, 1) < 0 && errno == EINTR) {}
    }
    if (reader.joinable()) {
        reader.join();
    }
    if (wake >= 0) {
        ::close(wake);
        wake = -1;
    }
    if (wakeRead >= 0) {
        ::close(wakeRead);
        wakeRead = -1;
    }
}

namespace {

// The pipes between modelhost and a worker: its output, and the reader's wake-up.
struct WorkerPipes {
    Descriptor readEnd;
    Descriptor outputForWorker;
    Descriptor wakeRead;
    Descriptor wakeWrite;
};

WorkerPipes workerPipes()
{
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) {
        throw RunError(std::string("cannot start the worker process: ") + std::strerror(errno));
    }
    WorkerPipes pipes{Descriptor(output[0]), Descriptor(-1), Descriptor(-1), Descriptor(-1)};
    Descriptor writeEnd(output[1]);
    int wakePipe[2];
    if (::pipe2(wakePipe, O_CLOEXEC) != 0) {
        throw RunError(std::string("cannot start the worker process: ") + std::strerror(errno));
    }
    pipes.wakeRead = Descriptor(wakePipe[0]);
    pipes.wakeWrite = Descriptor(wakePipe[1]);
    // What the worker gets is moved to descriptors 0 to 3: none of them may be a source (a caller
    // that runs with a standard stream closed has its files there).
    pipes.outputForWorker = Descriptor(::fcntl(writeEnd.get(), F_DUPFD_CLOEXEC, 10));
    if (pipes.outputForWorker.get() < 0) {
        throw RunError(std::string("cannot start the worker process: ") + std::strerror(errno));
    }
    return pipes;
}

// The parent's end of a worker that runs as `pid`.
std::unique_ptr<WorkerProcess::State> watchWorker(pid_t pid, WorkerPipes& pipes, WorkerProcess::OutputHandler onOutput)
{
    pipes.outputForWorker.reset();
    auto state = std::make_unique<WorkerProcess::State>();
    state->pid = pid;
    // The reader thread owns the output's read end now; the wake pipe's stays with the state.
    state->wakeRead = pipes.wakeRead.release();
    state->reader =
        std::thread(readWorkerOutput, pipes.readEnd.release(), state->wakeRead, OutputLines(std::move(onOutput)));
    state->wake = pipes.wakeWrite.release();
    return state;
}

// Whether this process runs one thread: only then is a forked copy safe to run on.
bool singleThreaded()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            return std::atoi(line.c_str() + 8) == 1;
        }
    }
    return false;
}

} // namespace

std::unique_ptr<WorkerProcess> WorkerProcess::fork(const SharedMemory&, OutputHandler onOutput,
                                                   const std::function<int()>& body)
{
    if (!singleThreaded()) {
        return nullptr;
    }
    WorkerPipes pipes = workerPipes();
    // Nothing buffered may be written twice, by both copies.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw RunError(std::string("cannot start the worker process: ") + std::strerror(errno));
    }
    if (pid == 0) {
        // The copy: the standard streams of a started worker, the parent's ends closed.
        const int nothing = ::open("/dev/null", O_RDONLY);
        ::dup2(nothing, STDIN_FILENO);
        ::dup2(pipes.outputForWorker.get(), STDOUT_FILENO);
        ::dup2(pipes.outputForWorker.get(), STDERR_FILENO);
        for (int fd :
             {nothing, pipes.outputForWorker.get(), pipes.readEnd.get(), pipes.wakeRead.get(), pipes.wakeWrite.get()}) {
            if (fd > STDERR_FILENO) {
                ::close(fd);
            }
        }
        std::_Exit(body());
    }
    std::unique_ptr<WorkerProcess> worker(new WorkerProcess);
    worker->state_ = watchWorker(pid, pipes, std::move(onOutput));
    return worker;
}

std::unique_ptr<WorkerProcess> WorkerProcess::start(const std::vector<std::string>& arguments, const SharedMemory& memory,
                                                    OutputHandler onOutput, const std::string& program)
{
    WorkerPipes pipes = workerPipes();
    Descriptor memoryForWorker(::fcntl(static_cast<int>(memory.handle_), F_DUPFD_CLOEXEC, 10));
    if (memoryForWorker.get() < 0) {
        throw RunError(std::string("cannot start the worker process: ") + std::strerror(errno));
    }

    char self[4096];
    if (program.empty()) {
        ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (length <= 0) {
            throw RunError(std::string("cannot start the worker process: cannot find this program: ") +
                           std::strerror(errno));
        }
        self[length] = '\0';
    } else if (program.size() < sizeof self) {
        std::memcpy(self, program.c_str(), program.size() + 1);
    } else {
        throw RunError("cannot start the worker process: its program's path is too long: " + program);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipes.outputForWorker.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipes.outputForWorker.get(), STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, memoryForWorker.get(), kWorkerMemoryFd);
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
    memoryForWorker.reset();

    std::unique_ptr<WorkerProcess> worker(new WorkerProcess);
    worker->state_ = watchWorker(pid, pipes, std::move(onOutput));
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
    if (state_->end) {
        state_->stopReading();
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
    state_->stopReading();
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
    bool slice = false;
    std::uint64_t sliceNs = 0;
};
SavedRealtimeState savedRealtime;

// The system's sched_attr (its first version), for sched_getattr and sched_setattr, which
// the C library does not wrap.
struct SchedulingAttributes {
    std::uint32_t size = sizeof(SchedulingAttributes);
    std::uint32_t policy = 0;
    std::uint64_t flags = 0;
    std::int32_t nice = 0;
    std::uint32_t priority = 0;
    std::uint64_t runtime = 0; // at normal priority: the slice asked for (0: the system's)
    std::uint64_t deadline = 0;
    std::uint64_t period = 0;
    std::uint32_t utilMin = 0;
    std::uint32_t utilMax = 0;
};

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
        // Appended piece by piece: g++ 12 warns (-Wrestrict) about the concatenated form.
        if (!text.empty()) {
            text += ',';
        }
        text += std::to_string(cpu);
        if (last > cpu) {
            text += '-';
            text += std::to_string(last);
        }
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

namespace {

// A small file of /proc read again from its start: "" when it cannot be read.
class ProcText {
public:
    explicit ProcText(const char* path) : fd_(::open(path, O_RDONLY | O_CLOEXEC)) {}
    ~ProcText()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    ProcText(const ProcText&) = delete;
    ProcText& operator=(const ProcText&) = delete;
    const char* read()
    {
        const ssize_t got = fd_ < 0 ? -1 : ::pread(fd_, text_, sizeof text_ - 1, 0);
        text_[got > 0 ? got : 0] = '\0';
        return text_;
    }

private:
    int fd_;
    char text_[128];
};

} // namespace

ProcessorLoad processorLoad()
{
    ProcessorLoad load;
    // "run time, time waited on a run queue, time slices", in nanoseconds.
    thread_local ProcText schedstat("/proc/thread-self/schedstat");
    long long ran = 0;
    long long waited = 0;
    if (std::sscanf(schedstat.read(), "%lld %lld", &ran, &waited) == 2) {
        load.readyWaitNs = waited;
    }
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) >= online) {
        // "1.02 0.85 0.61 3/512 4242": after the load averages, the threads running or ready
        // to run, of all the threads.
        static ProcText loadavg("/proc/loadavg");
        double averages[3];
        int ready = 0;
        int threads = 0;
        if (std::sscanf(loadavg.read(), "%lf %lf %lf %d/%d", &averages[0], &averages[1], &averages[2], &ready,
                        &threads) == 5) {
            load.readyThreads = ready;
            load.processors = static_cast<int>(online);
        }
    }
    const int policy = sched_getscheduler(0);
    load.realtime = policy == SCHED_FIFO || policy == SCHED_RR;
    return load;
}

namespace {

// The calling thread's slice at normal priority (the system's own when none was asked for);
// none at a real-time priority or where the system does not tell.
std::optional<std::uint64_t> processorSlice(SchedulingAttributes& attributes)
{
    if (::syscall(SYS_sched_getattr, 0, &attributes, sizeof attributes, 0) != 0 ||
        (attributes.policy != SCHED_OTHER && attributes.policy != SCHED_BATCH)) {
        return std::nullopt;
    }
    return attributes.runtime;
}

bool setProcessorSlice(SchedulingAttributes attributes, std::uint64_t nanoseconds)
{
    attributes.size = sizeof attributes;
    attributes.flags &= 0x01; // SCHED_FLAG_RESET_ON_FORK; the rest would ask for more than a slice
    attributes.runtime = nanoseconds;
    return ::syscall(SYS_sched_setattr, 0, &attributes, 0) == 0;
}

} // namespace

void requestProcessorSlice(std::int64_t nanoseconds)
{
    SchedulingAttributes attributes;
    const std::optional<std::uint64_t> before = processorSlice(attributes);
    if (before && setProcessorSlice(attributes, static_cast<std::uint64_t>(std::max<std::int64_t>(nanoseconds, 0))) &&
        !savedRealtime.slice) {
        savedRealtime.sliceNs = *before;
        savedRealtime.slice = true;
    }
}

void restoreProcessorSlice()
{
    if (!savedRealtime.slice) {
        return;
    }
    savedRealtime.slice = false;
    // The system tells its own slice as if it had been asked for: ask for the system's own,
    // and for the one the thread had only where that differs from it.
    SchedulingAttributes attributes;
    if (processorSlice(attributes) && setProcessorSlice(attributes, 0) &&
        processorSlice(attributes) != savedRealtime.sliceNs) {
        setProcessorSlice(attributes, savedRealtime.sliceNs);
    }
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
               " is not permitted (this process may use real-time priorities up to " + limitText(limit.rlim_cur, "", 1) +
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
