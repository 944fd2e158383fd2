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

std::string ServeSession::sessionStimulusCsv() const
{
    std::shared_ptr<const InputLog> log;
    {
        std::lock_guard lock(downloadMutex_);
        log = currentLog_;
    }
    return log->csv(inputNames_, basePeriodBinary32_);
}

std::string ServeSession::replayJson() const
{
    nlohmann::json replay;
    std::vector<std::int64_t> reinits;
    std::int64_t ticks = 0;
    std::optional<std::pair<std::int64_t, std::int64_t>> recorded;
    {
        std::lock_guard lock(downloadMutex_);
        reinits = publishedReinits_;
        ticks = publishedTick_.load();
        if (lastRecording_) {
            recorded = {lastRecording_->firstTick, lastRecording_->endTick};
            ticks = lastRecording_->endTick;
        }
    }
    TickTimeFormatter clock(basePeriodBinary32_);
    char time[TickTimeFormatter::kCapacity];
    std::string reinitList;
    nlohmann::json reinitTimes = nlohmann::json::array();
    for (std::int64_t tick : reinits) {
        if (tick >= ticks) {
            continue;
        }
        *clock.format(tick, time) = '\0';
        reinitTimes.push_back(time);
        if (!reinitList.empty()) {
            reinitList += ',';
        }
        reinitList += time;
    }
    std::string command = "modelhost run " + libraryPath_ + " --input session.csv --ticks " + std::to_string(ticks);
    if (!reinitList.empty()) {
        command += " --reinit-at " + reinitList;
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
