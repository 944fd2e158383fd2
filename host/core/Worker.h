// The library in a process of its own: modelhost starts itself again as a worker, which
// loads the library and serves a worker instance (WorkerInstance.h), or describes or
// benchmarks it. A crash, an `exit`, a hang or output of the library then ends or concerns
// the worker only.
#pragma once

#include "Bench.h"
#include "WorkerChannel.h"

#include <functional>
#include <string>
#include <string_view>

namespace modelhost {

// modelhost started as a worker: argv[1] is kWorkerArgument. Returns the process's exit code.
int workerMain(int argc, char** argv);

// What the library writes in a worker, line by line (empty: to standard error, marked as the
// library's).
using LibraryOutput = std::function<void(std::string_view line)>;

// `modelhost describe` in a worker: the datasheet (or JSON) text to print.
std::string describeInWorker(const std::string& path, bool json, const LibraryOutput& libraryOutput = {});
// `modelhost bench` in a worker: the figures as text (or JSON).
std::string benchInWorker(const BenchOptions& options, bool json, const LibraryOutput& libraryOutput = {});

} // namespace modelhost
