/*
 * Writes one recording to several files side by side: CSV always, MAT where the build can write
 * it, and MDF on request. beginRecording opens the files and makes the recorders, observe hands
 * each tick's row to those that exist, and finishRecording completes them and reports the first
 * failure. An empty MAT or MDF path means there is no such file to offer, which the downloads rely
 * on.
 */
#include "SessionRecording.h"

#include "Errors.h"
#include "Mdf4.h"
#include "Platform.h"

#include <cerrno>
#include <cstring>

namespace modelhost::serve {

// The CSV recorder is not tested for null because beginRecording always makes one; the other two
// are optional.
void Recording::observe(std::int64_t tick, std::span<const float> values)
{
    csvRecorder->observe(tick, values);
    if (matRecorder) {
        matRecorder->observe(tick, values);
    }
    if (mdfRecorder) {
        mdfRecorder->observe(tick, values);
    }
}

// Callers rely on the order CSV, MAT, MDF. Number 3 gives recording-3.csv and so on, whether or
// not each file gets written.
std::vector<std::string> recordingFiles(const std::string& folder, int number)
{
    const std::string stem = joinPath(folder, "recording-" + std::to_string(number));
    return {stem + ".csv", stem + ".mat", stem + ".mf4"};
}

// `columns` holds indexes into layout.ports and must be within it, as they are not checked. Throws
// RunError when the CSV file cannot be opened.
std::unique_ptr<Recording> beginRecording(const std::string& folder, int number, const InstanceLayout& layout,
                                          const std::vector<std::size_t>& columns, std::int64_t firstTick, bool mdf)
{
    auto recording = std::make_unique<Recording>();
    const std::vector<std::string> files = recordingFiles(folder, number);
    recording->firstTick = firstTick;
    recording->csvPath = files[0];
    recording->csv = openForWriting(recording->csvPath);
    if (recording->csv == nullptr) {
        throw RunError("cannot write the recording in " + folder + ": " + std::strerror(errno));
    }
    std::vector<RecordedColumn> recorded;
    for (std::size_t column : columns) {
        recorded.push_back({layout.ports[column].name, column});
    }
    recording->csvRecorder = makeCsvRecorder(recording->csv, recording->csvPath, recorded, layout.basePeriod, false);
    // Without MAT output both path and recorder stay unset.
    if (matOutputAvailable()) {
        recording->matPath = files[1];
        recording->matRecorder = makeMatRecorder(recording->matPath, recorded, layout.basePeriod);
    }
    if (mdf) {
        std::vector<MdfChannel> channels;
        for (std::size_t column : columns) {
            const PortInfo& port = layout.ports[column];
            // Channels are added in the order of `recorded`, so the two lists match entry by
            // entry.
            channels.push_back({port.name, std::string(groupName(port.group)) + " of " + layout.library + ", block id " +
                                               std::to_string(port.blockId) + ", kind " + std::to_string(port.kind) +
                                               "; every tick"});
        }
        MdfWriteOptions options;
        options.toolVersion = MODELHOST_VERSION;
        options.headerText = "modelhost serve recording of " + layout.library + " from tick " + std::to_string(firstTick);
        recording->mdfPath = files[2];
        recording->mdfRecorder =
            makeMdfRecorder(recording->mdfPath, recorded, std::move(channels), layout.basePeriod, options);
    }
    return recording;
}

// Returns an empty string on success. A failure in one file does not keep the others from being
// finished, so each recorder has its own try block.
std::string finishRecording(Recording& recording)
{
    // Set before finish() so that it holds a value even if that throws, then again afterwards in
    // case finishing changed the row count. The end is exclusive: 50 rows from tick 100 give 150.
    recording.endTick = recording.firstTick + recording.csvRecorder->rowsWritten();
    std::string failure;
    try {
        recording.csvRecorder->finish();
        recording.endTick = recording.firstTick + recording.csvRecorder->rowsWritten();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    // Closed only after the CSV recorder has finished, since that recorder was made on this
    // handle.
    std::fclose(recording.csv);
    recording.csv = nullptr;
    if (recording.matRecorder) {
        try {
            recording.matRecorder->finish();
        } catch (const std::exception& error) {
            failure = failure.empty() ? error.what() : failure; // the first failure says why
            // Clearing the path withdraws the failed file from the downloads and from the status.
            recording.matPath.clear();
        }
    }
    if (recording.mdfRecorder) {
        try {
            recording.mdfRecorder->finish();
        } catch (const std::exception& error) {
            failure = failure.empty() ? error.what() : failure;
            recording.mdfPath.clear();
        }
    }
    return failure;
}

} // namespace modelhost::serve
