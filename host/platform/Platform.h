// Everything that differs between Linux and Windows: loading a private copy of a model
// library, the monotonic clock, sleeping, Ctrl-C, terminals, files and child processes.
// One implementation per system (PlatformPosix.cpp, PlatformWindows.cpp), chosen by CMake;
// the rest of modelhost is platform-neutral.
#pragma once

#include "ImageLayout.h"
#include "hostInterface.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace modelhost {

// A loaded model library and its init export. A library of this interface keeps its model
// in static storage, so every LoadedLibrary loads a private copy of the file (under a name
// unique to this instance) and two of them opened on one path step independently. Unloads
// and removes the copy on destruction; the tables the init export returns are valid only
// while this object lives.
class LoadedLibrary {
public:
    // Throws RunError naming the file and what is wrong with it: missing, not a shared
    // library, a library for the other platform, no init export.
    static LoadedLibrary open(const std::string& path);

    LoadedLibrary(LoadedLibrary&& other) noexcept;
    LoadedLibrary& operator=(LoadedLibrary&& other) noexcept;
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;
    ~LoadedLibrary();

    // The path the library was opened by, as given.
    const std::string& path() const { return path_; }
    // The private copy that is loaded; empty once removed (Linux gives it no name at all: no
    // copy is left behind by a crash). Windows removes it on unloading, and a later load the
    // copies of processes that were ended.
    const std::string& copyPath() const { return copy_; }
    // The name under which the init export was found ("slInit", "slInit@0", ...).
    const std::string& initExportName() const { return initName_; }
    const TopTable* callInit() const { return init_(); }
    SL_InitFunction initFunction() const { return init_; }

    // Offset of an address from the start of this library's image, when it lies inside it.
    bool offsetInImage(const void* address, std::uintptr_t& offset) const;

    // The image's writable data as this copy has it mapped (for snapshots): the layout read
    // from the copy's headers when it was loaded, with the words that the loader and the
    // library's start-up code changed (ImageLayout.h), and the address of image offset 0.
    // Throws RunError when the headers could not be read that way.
    const ImageLayout& imageLayout() const;
    unsigned char* imageAddress() const { return imageAddress_; }

private:
    LoadedLibrary() = default;
    void release() noexcept;
    // Reads the layout right after loading, before the library is first called: the image
    // lies at `loadBias` plus its link-time addresses (ELF's l_addr; a PE module's handle).
    void readLayout(std::uintptr_t loadBias, std::uint64_t fileBytes, const ReadAt& read);
    void* handle_ = nullptr;
    unsigned char* imageAddress_ = nullptr;
    std::shared_ptr<const ImageLayout> layout_;
    std::string layoutError_;
    SL_InitFunction init_ = nullptr;
    std::string path_;
    std::string copy_;
    std::string initName_;
    // The copy, open while it is loaded. Linux: its descriptor, so that its /proc/self/fd name
    // stays unique to it (the loader tells libraries apart by name first). Windows: its HANDLE,
    // which does not share deletion, so that no other process's clean-up of the copies of
    // ended processes removes it.
    std::intptr_t copyDescriptor_ = -1;
};

// Monotonic clock in nanoseconds from an arbitrary origin.
std::int64_t monotonicNanoseconds();
// Sleeps until the monotonic clock reads at least `deadline` (same origin as above), or
// until `stop` becomes true. Returns at the deadline to within the system's wake-up.
void sleepUntil(std::int64_t deadline, const std::atomic<bool>& stop);

// Ctrl-C, SIGTERM and SIGHUP (on Windows Ctrl-C and Ctrl-Break) call `handler` with the
// signal's number (SIGINT's 2 on Windows) instead of ending the process, once: further such
// signals within 2 s of the first are the same stop (StopRequests.h). One after that ends
// the process at once, with 128 + its number, after removing the files registered as
// temporary and naming on standard error the outputs so lost. `handler` must be
// async-signal-safe.
void onInterrupt(void (*handler)(int signal));

// How many times this process has been continued after a job-control stop (Ctrl-Z, SIGSTOP,
// then SIGCONT), counted from the first call; a watch over another process's time leaves
// the time stopped out. Always 0 on Windows.
std::uint64_t continuedCount();

// Files that a late second Ctrl-C removes before it ends the process (at most a few at a time).
void registerTemporaryFile(const std::string& path);
void unregisterTemporaryFile(const std::string& path);

// Writing to a closed pipe fails with an error instead of ending the process (POSIX).
void ignoreBrokenPipes();
// Standard input, output and error that the caller left closed read and write the null device
// instead, so that no file opened later takes their place (POSIX descriptors 0 to 2).
void openClosedStandardStreams();
// After a write to `stream` failed: whether `stream` is a pipe (or socket) whose reading end
// has gone, as in `modelhost describe LIB | head -1`, rather than a file that could not be
// written. Asks the descriptor itself, not errno, which other calls may have left behind.
bool readerHasGone(std::FILE* stream);

bool isTerminal(std::FILE* stream);
// Windows text mode would turn "\n" into "\r\n"; traces are written byte for byte.
void setBinaryMode(std::FILE* stream);

// Replaces `target` by `source` in one step (both in the same folder). Durable: the folder's
// new entry is on the disk when it returns (POSIX: the folder is synced after the rename;
// Windows: the move is written through). Throws RunError on failure.
void renameIntoPlace(const std::string& source, const std::string& target, bool durable = true);
// Writes what `stream` buffers and makes the file's contents durable (fsync,
// FlushFileBuffers). "" when done, else why not.
std::string syncFile(std::FILE* stream);
// The same for a file written by someone else (a library, a child program), by its name.
std::string syncFileAt(const std::string& path);
// "" when the caller may write the existing file `path` (its own permission, checked with
// the effective ids as the system checks an open: root may), else why not ("Permission
// denied", "Read-only file system").
std::string writeAccessError(const std::string& path);
// True for an existing target that is not a plain file (a device such as /dev/null or NUL,
// a pipe): such a target is written in place, never replaced by a rename.
bool isSpecialFile(const std::string& path);
// Removes a file if it exists; errors are ignored (used on clean-up paths).
void removeFileQuietly(const std::string& path);
std::FILE* openForWriting(const std::string& path);
// A scratch file in `folder` that never shows under a name, open for reading and writing, so
// that nothing is left behind whatever ends the process (SIGKILL included): Linux makes it
// without a name (O_TMPFILE) where the file system allows, else removes its name right after
// creating it; Windows deletes it when its last handle closes. Null (errno set) on failure.
std::FILE* openScratchFile(const std::string& folder);
// A new file in `folder` without a name yet, for an output that is to get one once complete
// (nameUnnamedFile): nothing is left behind by a process that is killed before. Null where
// the system or the file system cannot do that (Windows, no O_TMPFILE): the caller then
// writes under a temporary name.
std::FILE* openUnnamedFile(const std::string& folder);
// Gives a file of openUnnamedFile the name `path` (which must not exist). "" when done, else why not.
std::string nameUnnamedFile(std::FILE* file, const std::string& path);
// A process id, to make temporary file names unique.
unsigned long processId();
// Whether a process of this id runs now (one that may not be signalled or opened counts as
// running): a temporary file named for an ended process is a leftover.
bool processRunning(unsigned long id);
// A text unique to this call across processes and runs: process id, a counter and random
// bits ("4711-3-9f2c61d0a4b3e785"), for temporary names.
std::string uniqueToken();
// A folder for scratch files (TMPDIR, TEMP, /tmp).
std::string temporaryFolder();
// `folder` + separator + `name`.
std::string joinPath(const std::string& folder, const std::string& name);

// What a child program did: whether it could be started at all, its exit status (128 + the
// signal number when a signal ended it) and the start of what it wrote on standard output
// and standard error (up to 8 KiB, trailing blanks and line ends removed).
struct ProgramResult {
    bool started = false;
    int exitStatus = 0;
    std::string messages;
};
// Runs `program`, searched on PATH, without a shell and without arguments, with `input` on
// its standard input. started is false when no such program exists (always on Windows,
// where modelhost starts no programs). Throws RunError for other failures to start it.
ProgramResult runProgram(const std::string& program, std::string_view input);

// ---- worker processes --------------------------------------------------------------------

// A block of memory shared with a worker process, zero at creation.
class SharedMemory {
public:
    // Throws RunError when the system refuses.
    static SharedMemory create(std::size_t bytes);
    // In the worker: the block that `handleText` names (what the parent's handleText() gave).
    static SharedMemory attach(const std::string& handleText, std::size_t bytes);

    SharedMemory(SharedMemory&& other) noexcept;
    SharedMemory& operator=(SharedMemory&& other) = delete;
    SharedMemory(const SharedMemory&) = delete;
    ~SharedMemory();

    void* data() const { return data_; }
    std::size_t size() const { return size_; }
    // How a worker started by WorkerProcess::start finds this block.
    std::string handleText() const;

private:
    friend class WorkerProcess;
    SharedMemory() = default;
    void* data_ = nullptr;
    std::size_t size_ = 0;
    std::intptr_t handle_ = -1; // a file descriptor, or a HANDLE on Windows
};

// How a process ended: its exit status, or the signal (POSIX) or exception (Windows) that
// ended it.
struct ProcessEnd {
    bool byFault = false; // a signal or an exception, not an exit
    unsigned code = 0;    // exit status, signal number or exception code
    // "exit status 3", "signal 11 (SIGSEGV, segmentation fault)",
    // "exception 0xc0000005 (access violation)".
    std::string text() const;
    // The exit code a shell would show for it (128 + signal for a signal).
    int shellCode() const;
    // A signal that the process's own faults never raise (SIGKILL, SIGTERM, SIGQUIT, ...):
    // sent by another process or by the system (the out-of-memory killer), unless the process
    // sent it to itself. Always false on Windows, where such an end reads as an exit status.
    bool bySignalSent() const;
};

// This program started again as a worker, with `arguments` after the program name and
// `memory` reachable through its handleText(). Its standard input reads nothing; what it
// writes on standard output and standard error arrives, line by line, at `onOutput` (called
// on a thread of its own; lines cut as OutputLines does). Once the worker has ended, what it
// left in the pipe is read without waiting: a process that the library started and that
// still holds the pipe does not hold up poll() or wait(). Ctrl-C reaches the worker as well
// as the parent: the worker is expected to ignore it (prepareWorkerProcess).
class WorkerProcess {
public:
    using OutputHandler = std::function<void(std::string_view line)>;
    // `program`: the modelhost program to start (empty: this program).
    static std::unique_ptr<WorkerProcess> start(const std::vector<std::string>& arguments, const SharedMemory& memory,
                                                OutputHandler onOutput, const std::string& program = {});
    // The worker as a copy of this process (POSIX fork, no program started again: the
    // libraries this process has loaded are not loaded again): the copy runs `body` with the
    // same standard streams as a started worker, and ends with its result. Null where that
    // cannot be done safely: on Windows, and in a process that runs more than one thread.
    static std::unique_ptr<WorkerProcess> fork(const SharedMemory& memory, OutputHandler onOutput,
                                               const std::function<int()>& body);
    ~WorkerProcess(); // kills the worker if it still runs, and waits for it

    // The end, once the worker has ended (all its output delivered); empty while it runs.
    std::optional<ProcessEnd> poll();
    ProcessEnd wait();
    void kill();
    // True while the worker is stopped by job control or a debugger (POSIX; false on Windows).
    bool stopped();

    struct State;

private:
    WorkerProcess() = default;
    std::unique_ptr<State> state_;
};

// A worker's output cut into lines as it arrives: the bytes in whatever pieces they come, each
// line out once its line end is seen (without the "\n" or "\r\n"), the rest by finish(). A
// line longer than kMaxLineBytes is cut there and marked (" ... (line cut at 4096 bytes)"),
// the rest of it up to its line end dropped: a library that writes without line ends costs
// time and memory in proportion to what it writes, never more.
class OutputLines {
public:
    static constexpr std::size_t kMaxLineBytes = 4096;
    explicit OutputLines(WorkerProcess::OutputHandler onLine) : onLine_(std::move(onLine)) {}
    void add(std::string_view bytes);
    void finish();

private:
    void endLine();
    void cut();
    WorkerProcess::OutputHandler onLine_;
    std::string line_;
    bool dropping_ = false; // the current line was cut: its rest is dropped
};

// Called first in a worker: Ctrl-C and console events go to the parent only, the worker
// ends with its parent, and a fault ends it without a crash dialog or debugger.
void prepareWorkerProcess();

// True when a program of this name is found on PATH (always false on Windows, where
// modelhost starts no programs but itself).
bool programExists(const std::string& program);

// The same file (by identity, not by spelling: links, "./", case on Windows): false when
// either does not exist.
bool sameFile(const std::string& a, const std::string& b);

// ---- real time ----------------------------------------------------------------------------
// Sleeps until about `wake` without spinning: the system may wake it late by its wake-up
// latency. Returns early once `stop` is true (at once on a signal, otherwise within 20 ms).
void sleepCoarse(std::int64_t wake, const std::atomic<bool>& stop);
// CPUs the machine has (numbered 0 .. cpuCount() - 1).
int cpuCount();
// How crowded the processors are, as the system tells it, for a pacer that decides whether
// a busy wait would keep its processor. A figure the system does not tell is -1 (Windows
// tells none of them).
struct ProcessorLoad {
    // How long the calling thread has waited so far, ready to run, for a processor.
    std::int64_t readyWaitNs = -1;
    // Threads of the whole machine running or ready to run, the caller included, and the
    // processors they share; both -1 when the caller may run on fewer processors than the
    // machine has (the count then says nothing about the caller's own).
    int readyThreads = -1;
    int processors = -1;
    // The calling thread runs at a real-time priority: no normal thread takes its processor.
    bool realtime = false;
};
ProcessorLoad processorLoad();
// Asks the system for time slices of about `nanoseconds` for the calling thread at normal
// priority, so that its scheduler lets the thread preempt a busy one as soon as it wakes
// (Linux 6.12 and later take the request; elsewhere, and at a real-time priority, it does
// nothing); 0 asks for the system's own slice again. restoreProcessorSlice() puts back
// what the thread had before the first request.
void requestProcessorSlice(std::int64_t nanoseconds);
void restoreProcessorSlice();
// Fixed real-time priority `priority` (1 .. 99) for the calling thread: SCHED_FIFO on Linux;
// on Windows the process in the real-time priority class (the system gives the high class
// instead without the privilege) and the thread time-critical. Returns "" when done, else
// why not, for a message. restorePriority() puts back what the thread had before.
std::string setRealtimePriority(int priority);
void restorePriority();
// Runs the calling thread only on these CPUs (threads it starts later inherit that on
// Linux). "" when done, else why not. restoreCpuAffinity() puts back the previous set.
std::string setCpuAffinity(const std::vector<int>& cpus);
void restoreCpuAffinity();
// Locks the process's pages in memory (mlockall: current and, where the limit allows, future
// pages). "" when done, else why not (Windows has no such call). unlockMemory() undoes it.
std::string lockMemory();
void unlockMemory();
// Windows: the system timer at 1 ms (timeBeginPeriod) while a run is paced; elsewhere nothing.
void beginFineTimer();
void endFineTimer();

} // namespace modelhost
