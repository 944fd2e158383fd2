// Why a library file did not load, told the same way on every system (used by the platform
// files only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace modelhost {

enum class LibraryFileKind { Missing, Unreadable, Elf, WindowsImage, Other };

// From the first `got` bytes of a file that could be read.
LibraryFileKind kindFromMagic(const char* magic, std::size_t got);

// Throws the RunError naming the file and what is wrong with it: missing, unreadable, a
// library of the other system, a library that the loader refused (`systemMessage`), or no
// shared library at all.
[[noreturn]] void failToLoadLibrary(const std::string& path, LibraryFileKind kind, const std::string& systemMessage);

// The largest library file modelhost copies and loads: 1 GiB, or what the environment
// variable MODELHOST_MAX_LIBRARY_SIZE says (bytes, or a whole number with K, M or G for
// binary units). Throws InputError naming the variable when its value is no such size.
inline constexpr const char* kMaxLibrarySizeVariable = "MODELHOST_MAX_LIBRARY_SIZE";
std::uint64_t maxLibraryBytes();

// Throws InputError naming `path`: the file is `what` ("a FIFO", "a character device", ...),
// not a regular file.
[[noreturn]] void failNotRegularFile(const std::string& path, const char* what);
// Throws InputError naming `path` when `bytes` is more than maxLibraryBytes().
void checkLibrarySize(const std::string& path, std::uint64_t bytes);

// Reads exactly `size` bytes at `offset` of a file; false when it cannot.
using ReadAt = std::function<bool(std::uint64_t offset, void* data, std::size_t size)>;
// Checks an ELF or PE image of `fileBytes` bytes against its own headers before it is mapped:
// header sizes that a loader accepts, and every header table, program segment and section
// within the file. A file cut short would otherwise load and fault (SIGBUS) on the first
// access to a page beyond its end. Throws RunError naming `path` ("PATH is truncated: segment
// 2 ends at byte X but the file has Y bytes"). Only this system's kind (ELF on Linux, PE on
// Windows) is checked; other files are left to the loader, which tells what they are.
void checkImageWithinFile(const std::string& path, std::uint64_t fileBytes, const ReadAt& read);

} // namespace modelhost
