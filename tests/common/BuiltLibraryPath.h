// Where the built library sits for a test: next to the test program, in the build's output
// folder. BRENVIK_LIBRARY_FILE_NAME is its file name, given by CMake.
#pragma once

#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <limits.h>
#include <unistd.h>
#endif

// `name` in the folder of the test program (the build's output folder).
inline std::string besideTestProgram(const std::string& name)
{
#if defined(_WIN32)
    char exe[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, exe, MAX_PATH);
    std::string path(exe, n);
    return path.substr(0, path.find_last_of("\\/") + 1) + name;
#else
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string path(exe, n > 0 ? static_cast<std::size_t>(n) : 0);
    return path.substr(0, path.find_last_of('/') + 1) + name;
#endif
}

inline std::string builtLibraryPath()
{
    return besideTestProgram(BRENVIK_LIBRARY_FILE_NAME);
}
