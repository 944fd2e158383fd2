// Everything that differs between Linux and Windows: loading a private copy of a model
// library, the monotonic clock, sleeping, Ctrl-C, terminals, files and child processes.
// One implementation per system (PlatformPosix.cpp, PlatformWindows.cpp), chosen by CMake;
// the rest of modelhost is platform-neutral.
#pragma once

#include "hostInterface.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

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
    // The private copy that is loaded; empty once removed (Linux removes it right after
    // loading: the mapping keeps the file alive and no copy is left behind by a crash).
    const std::string& copyPath() const { return copy_; }
    // The name under which the init export was found ("slInit", "slInit@0", ...).
    const std::string& initExportName() const { return initName_; }
    const TopTable* callInit() const { return init_(); }
    SL_InitFunction initFunction() const { return init_; }

    // Offset of an address from the start of this library's image, when it lies inside it.
    bool offsetInImage(const void* address, std::uintptr_t& offset) const;

private:
    LoadedLibrary() = default;
    void release() noexcept;
    void* handle_ = nullptr;
    SL_InitFunction init_ = nullptr;
    std::string path_;
    std::string copy_;
    std::string initName_;
};

// Monotonic clock in nanoseconds from an arbitrary origin.
std::int64_t monotonicNanoseconds();
// Sleeps until the monotonic clock reads at least `deadline` (same origin as above), or
// until `stop` becomes true. Returns at the deadline to within the system's wake-up.
void sleepUntil(std::int64_t deadline, const std::atomic<bool>& stop);

// Ctrl-C (SIGINT / console control events) calls `handler` instead of ending the process;
// a second Ctrl-C on Linux ends it at once. `handler` must be async-signal-safe.
void onInterrupt(void (*handler)());

bool isTerminal(std::FILE* stream);
// Windows text mode would turn "\n" into "\r\n"; traces are written byte for byte.
void setBinaryMode(std::FILE* stream);

// Replaces `target` by `source` in one step (both in the same folder).
// Throws RunError on failure.
void renameIntoPlace(const std::string& source, const std::string& target);
// True for an existing target that is not a plain file (a device such as /dev/null or NUL,
// a pipe): such a target is written in place, never replaced by a rename.
bool isSpecialFile(const std::string& path);
// Removes a file if it exists; errors are ignored (used on clean-up paths).
void removeFileQuietly(const std::string& path);
std::FILE* openForWriting(const std::string& path);
// A process id, to make temporary file names unique.
unsigned long processId();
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

} // namespace modelhost
