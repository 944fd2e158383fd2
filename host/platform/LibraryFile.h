// Why a library file did not load, told the same way on every system (used by the platform
// files only).
#pragma once

#include <cstddef>
#include <string>

namespace modelhost {

enum class LibraryFileKind { Missing, Unreadable, Elf, WindowsImage, Other };

// From the first `got` bytes of a file that could be read.
LibraryFileKind kindFromMagic(const char* magic, std::size_t got);

// Throws the RunError naming the file and what is wrong with it: missing, unreadable, a
// library of the other system, a library that the loader refused (`systemMessage`), or no
// shared library at all.
[[noreturn]] void failToLoadLibrary(const std::string& path, LibraryFileKind kind, const std::string& systemMessage);

} // namespace modelhost
