// The library in a process of its own: modelhost starts itself again as a worker, which
// loads the library and runs it; the ticks come back through shared memory. A crash, an
// `exit`, a hang or output of the library then ends or concerns the worker only: every tick
// completed before it reaches the recorders of the modelhost that started it.
#pragma once

#include "Bench.h"
#include "Run.h"

#include <string>

namespace modelhost {

// The first argument that makes modelhost a worker (not a command a user types).
inline constexpr const char* kWorkerArgument = "__worker";

// modelhost started as a worker: argv[1] is kWorkerArgument. Returns the process's exit code.
int workerMain(int argc, char** argv);

// `modelhost describe` in a worker: the datasheet (or JSON) text to print.
std::string describeInWorker(const std::string& path, bool json, const RunHooks& hooks = {});
// `modelhost bench` in a worker: the figures as text (or JSON).
std::string benchInWorker(const BenchOptions& options, bool json, const RunHooks& hooks = {});

} // namespace modelhost
