// A recording of a console session: the recorded columns of every tick from the one it
// started at, written as it goes into the session's scratch folder as CSV (and MAT where
// this build writes MAT), finished when it is switched off, the session stops or the instance
// ends. What it recorded stays downloadable until the next recording replaces it.
#pragma once

#include "InputLog.h"
#include "ModelInstance.h"
#include "Recorders.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace modelhost::serve {

struct Recording final : RowObserver {
    std::int64_t firstTick = 0;
    std::int64_t endTick = 0; // one past the last recorded tick, once finished
    std::string csvPath;
    std::string matPath; // empty: no MAT file (none in this build, or it failed)
    std::FILE* csv = nullptr;
    std::unique_ptr<Recorder> csvRecorder;
    std::unique_ptr<Recorder> matRecorder;
    std::string mdfPath; // empty: no MDF 4 file (only for a session whose -o is one)
    std::unique_ptr<Recorder> mdfRecorder;
    bool endedByFault = false; // the library failed while it ran: -o takes it at the server's stop
    // What replays it: its instance's input log and re-inits (kept when a fresh instance
    // follows, until this recording is replaced by the next).
    std::shared_ptr<const InputLog> inputs;
    std::vector<std::int64_t> reinits;

    void observe(std::int64_t tick, std::span<const float> values) override;
};

// Starts recording `columns` of `layout` from tick `firstTick` on, into files numbered
// `number` in `folder`, also as MDF 4 with `mdf`. Throws RunError when the folder takes no file.
std::unique_ptr<Recording> beginRecording(const std::string& folder, int number, const InstanceLayout& layout,
                                          const std::vector<std::size_t>& columns, std::int64_t firstTick,
                                          bool mdf = false);

// Finishes the files; the recording then holds the ticks written. Returns why a file could
// not be finished (empty: both are whole).
std::string finishRecording(Recording& recording);

// The names a recording numbered `number` has in its folder, for the clean-up at the end.
std::vector<std::string> recordingFiles(const std::string& folder, int number);

} // namespace modelhost::serve
