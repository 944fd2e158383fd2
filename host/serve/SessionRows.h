// Every row of a console session's ticks: into the input log, the recording (if one runs) and,
// through FrameFeed (decimated as fast as possible), the ring of frames for the clients; now
// and then a status while a long stretch of ticks runs.
#pragma once

#include "Errors.h"
#include "FrameFeed.h"
#include "FrameRing.h"
#include "InputLog.h"
#include "Rows.h"
#include "SessionRecording.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

namespace modelhost::serve {

class SessionRows final : public RowObserver {
public:
    // `status` is called with the row's tick, at most as often as statusEvery() says.
    SessionRows(FrameRing& ring, std::shared_ptr<InputLog> inputs, std::function<void(std::int64_t)> status)
        : feed_(ring, ring.columns()), inputs_(std::move(inputs)), status_(std::move(status))
    {
    }

    void observe(std::int64_t tick, std::span<const float> values) override
    {
        inputs_->row(tick, values);
        if (recording != nullptr) {
            try {
                recording->observe(tick, values);
            } catch (const RunError&) {
                recordingFailed(); // a full scratch disk ends the recording, not the instance
            }
        }
        feed_.observe(tick, values);
        if (--untilStatus_ <= 0) {
            untilStatus_ = statusEvery();
            status_(tick);
        }
    }

    const std::shared_ptr<InputLog>& inputs() const { return inputs_; }
    void setFeedEvery(std::int64_t every)
    {
        feed_.setEvery(every);
        if (every != feedEvery_) {
            feedEvery_ = every;
            untilStatus_ = std::min(untilStatus_, statusEvery());
        }
    }

    Recording* recording = nullptr;        // the recording in progress, if any
    std::function<void()> recordingFailed; // its write failed: it ends (the session's stopRecording)

private:
    // Every row when each is shown (real time, steps); as fast as possible, every 65536th.
    std::int64_t statusEvery() const { return feedEvery_ == 1 ? 1 : 65536; }

    FrameFeed feed_;
    std::shared_ptr<InputLog> inputs_;
    std::function<void(std::int64_t)> status_;
    std::int64_t feedEvery_ = 1;
    std::int64_t untilStatus_ = 0;
};

} // namespace modelhost::serve
