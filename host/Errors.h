// Error kinds of modelhost, mapped to exit codes by the command-line layer.
#pragma once

#include <stdexcept>
#include <string>

namespace modelhost {

// Bad input or usage: arguments, stimulus files, specs, unknown names. Exit code 2.
struct InputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A library that cannot be loaded or whose tables cannot be right, or a run that failed. Exit code 1.
struct RunError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The library failed while ticks ran (a re-init that returned another table; LibraryFault: a
// crash, an exit or a hang of a worker's library): the ticks before it are good, so a run
// keeps and commits them. Exit code 1; in Python a RunError with its `kind`.
struct LibraryFailure : RunError {
    using RunError::RunError;
};

// A stop request came while a worker was still loading the library, and the load did not end
// within the grace period: the worker was ended. what() says so, for the user.
struct StoppedWhileLoading : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInterrupted = 130;

} // namespace modelhost
