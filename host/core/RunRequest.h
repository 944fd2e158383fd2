// The command line's run as typed values: what `modelhost run` was asked for, and what it
// reports back.
#pragma once

#include "Execution.h"
#include "ModelInstance.h"
#include "Pacing.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace modelhost {

struct RunRequest {
    std::string library;
    std::optional<std::int64_t> ticks;
    std::optional<double> stopTime;
    std::vector<InputSetting> sets;
    std::vector<std::string> inputFiles; // stimulus CSVs
    std::vector<double> reinitAt;        // seconds
    std::vector<std::string> records;    // names or globs, each possibly comma-separated
    std::int64_t decimate = 1;
    std::string output = "-"; // "-" is standard output; *.mat writes a MAT file, *.mf4 an MDF 4 file
    bool hex = false;
    bool compress = false; // an MDF 4 output (.mf4) in deflate-compressed blocks
    std::string plot;      // *.svg or *.png; empty: no plot
    std::optional<double> realtimeFactor;
    std::optional<int> priority;            // real time: SCHED_FIFO (Windows: real-time class) at this priority
    std::string cpus;                       // real time: run the ticks on these CPUs ("2", "0,2-3"); empty: any
    std::optional<OverrunPolicy> onOverrun; // real time: what an overrun does; none: continue
    std::string summary;                    // JSON report; empty: none
    bool noRecord = false;                  // record nothing, format nothing
    bool sync = true;                       // outputs synced to the disk before and after their rename
    // The library runs in a worker process unless inProcess: a fault, a hang or an exit in
    // the library then ends the worker only, and every completed tick is kept.
    bool inProcess = false;
    // A step (or init) that takes longer fails the run. None: no limit, but in real time
    // 10 paced periods (at least 1 s); 0: no limit.
    std::optional<double> stepTimeoutSeconds;
    std::string standardInput; // the text of `--input -`, read by the front end
    // Snapshots (Snapshot.h): --save-state writes the state after the last tick, or at
    // saveStateAt (every tick before it done); --start-state starts from one.
    std::string saveState;
    std::optional<double> saveStateAt; // seconds
    std::string startState;
    std::vector<std::string> commandLine; // for the summary
};

struct RunReport {
    // Set when the library failed during the ticks (a fault, an exit, a step over its time
    // limit): the outputs hold every tick completed before it and are committed; the front
    // end reports this and fails.
    std::optional<std::string> failure;
    std::vector<std::string> notes; // for the front end to pass on (e.g. a worker that was ended)
    RunCounts counts;
    std::vector<std::string> modelNames;
    std::int64_t rowsWritten = 0;
    std::vector<std::string> filesWritten;
    // The snapshot for --save-state (Snapshot's bytes); empty when none was taken (the run
    // failed or stopped before its tick).
    std::vector<unsigned char> state;
};

// "modelhost 1.1": the project's version, set in CMake.
inline constexpr const char* kModelhostVersion = "modelhost " MODELHOST_VERSION;

} // namespace modelhost
