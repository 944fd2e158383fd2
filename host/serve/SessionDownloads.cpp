// What a client downloads from the session: the last finished recording, the session's
// inputs as a stimulus CSV, and the command line that replays the recording from them.
#include "ServeSession.h"

#include "SessionRecording.h"
#include "TickTime.h"

#include <fstream>
#include <sstream>

namespace modelhost::serve {

namespace {

std::string readWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

std::optional<std::string> ServeSession::recording(bool mat) const
{
    std::lock_guard lock(downloadMutex_);
    if (!lastRecording_ || (mat && lastRecording_->matPath.empty())) {
        return std::nullopt;
    }
    return readWhole(mat ? lastRecording_->matPath : lastRecording_->csvPath);
}

std::optional<std::string> ServeSession::recordingMdf() const
{
    std::lock_guard lock(downloadMutex_);
    if (!lastRecording_ || lastRecording_->mdfPath.empty()) {
        return std::nullopt;
    }
    return readWhole(lastRecording_->mdfPath);
}

std::optional<std::string> ServeSession::recordingFile(bool mat) const
{
    std::lock_guard lock(downloadMutex_);
    if (!lastRecording_ || (mat && lastRecording_->matPath.empty())) {
        return std::nullopt;
    }
    return mat ? lastRecording_->matPath : lastRecording_->csvPath;
}

std::string ServeSession::sessionStimulusCsv() const
{
    std::shared_ptr<const InputLog> log;
    {
        // The stimulus of the last recording while there is one (its instance may have been
        // followed by a fresh one); otherwise the current instance's.
        std::lock_guard lock(downloadMutex_);
        log = lastRecording_ ? lastRecording_->inputs : currentLog_;
    }
    return log->csv(inputNames_, basePeriodBinary32_);
}

std::string ServeSession::replayJson() const
{
    nlohmann::json replay;
    std::vector<std::int64_t> reinits;
    std::int64_t ticks = 0;
    std::int64_t firstTick = 0;
    std::optional<std::pair<std::int64_t, std::int64_t>> recorded;
    {
        std::lock_guard lock(downloadMutex_);
        reinits = publishedReinits_;
        ticks = publishedTick_.load();
        if (lastRecording_) {
            recorded = {lastRecording_->firstTick, lastRecording_->endTick};
            firstTick = lastRecording_->firstTick;
            ticks = lastRecording_->endTick;
            reinits = lastRecording_->reinits;
        }
    }
    TickTimeFormatter clock(basePeriodBinary32_);
    char time[TickTimeFormatter::kCapacity];
    // The re-inits in [from, to) as --reinit-at's list.
    auto reinitList = [&](std::int64_t from, std::int64_t to) {
        std::string list;
        for (std::int64_t tick : reinits) {
            if (tick >= from && tick < to) {
                *clock.format(tick, time) = '\0';
                list += (list.empty() ? " --reinit-at " : ",") + std::string(time);
            }
        }
        return list;
    };
    nlohmann::json reinitTimes = nlohmann::json::array();
    for (std::int64_t tick : reinits) {
        if (tick < ticks) {
            *clock.format(tick, time) = '\0';
            reinitTimes.push_back(time);
        }
    }
    const std::string run = "modelhost run " + libraryPath_ + " ";
    std::string command;
    if (firstTick == 0) {
        command = run + "--input session.csv --ticks " + std::to_string(ticks) + reinitList(0, ticks);
    } else {
        // A recording that started later: the ticks before it run first, unrecorded, into a
        // saved state, and the recording's ticks from that state, so that the replay holds
        // the recording's rows and no others.
        command = run + "--input session.csv --ticks " + std::to_string(firstTick) + reinitList(0, firstTick) +
                  " --no-record --save-state start.state && " + run +
                  "--start-state start.state --input session.csv --ticks " + std::to_string(ticks - firstTick) +
                  reinitList(firstTick, ticks);
    }
    for (const std::string& record : options_.records) {
        command += " --record '" + record + "'";
    }
    command += " -o replay.csv";
    replay["ticks"] = ticks;
    replay["reinitAt"] = reinitTimes;
    replay["command"] = command;
    replay["recording"] = recorded ? nlohmann::json({{"firstTick", recorded->first}, {"endTick", recorded->second}})
                                   : nlohmann::json(nullptr);
    return replay.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace modelhost::serve
