// Everything that differs between Linux and Windows: loading a model library, the monotonic
// clock, pacing, Ctrl-C, terminals and files. The rest of modelhost is platform-neutral.
#pragma once

#include "hostInterface.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace modelhost {

// A loaded model library and its init export. Unloads on destruction; the tables the
// init export returns are valid only while this object lives.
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

    const std::string& path() const { return path_; }
    // The name under which the init export was found ("slInit", "slInit@0", ...).
    const std::string& initExportName() const { return initName_; }
    const TopTable* callInit() const { return init_(); }
    SL_InitFunction initFunction() const { return init_; }

    // Offset of an address from the start of this library's image, when it lies inside it.
    bool offsetInImage(const void* address, std::uintptr_t& offset) const;

private:
    LoadedLibrary() = default;
    void* handle_ = nullptr;
    SL_InitFunction init_ = nullptr;
    std::string path_;
    std::string initName_;
};

// Monotonic clock in nanoseconds from an arbitrary origin.
std::int64_t monotonicNanoseconds();
// Sleeps until the monotonic clock reads at least `deadline` (same origin as above).
void sleepUntil(std::int64_t deadline);

// Ctrl-C (SIGINT / console control events) sets a flag instead of ending the process.
void installInterruptHandler();
bool interruptRequested();
// For tests: pretend Ctrl-C was pressed.
void requestInterrupt();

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
// A folder for scratch files (TMPDIR, TEMP, /tmp).
std::string temporaryFolder();

} // namespace modelhost
