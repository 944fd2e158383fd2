// The pacing figures of a console session: a stretch of paced ticks (from a start or a change
// of speed to the next pause) runs as many paced runs of the instance, each ended by a
// command or after a few seconds; their reports add up to the stretch's figures, and the
// stretches to the session's.
#pragma once

#include "RealtimeReport.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace modelhost::serve {

// The figures of one paced stretch of ticks.
struct StretchReport {
    std::int64_t ticks = 0;
    double latenessMedianNs = 0.0;
    double latenessP99Ns = 0.0;
    double latenessMaxNs = 0.0;
    std::int64_t overruns = 0;
    struct Steps {
        double medianNs = 0.0;
        double p99Ns = 0.0;
        double maxNs = 0.0;
    };
    std::vector<Steps> steps; // per model row
};

class StretchFigures {
public:
    // Paced ticks start: a stretch begins (the one before, if any, ends).
    void beginStretch();
    // A paced run of the stretch ended with this report.
    void add(const RealtimeReport& run);
    // The stretch ended: its figures count for the session; the next one starts empty.
    void endStretch();

    // The current stretch's figures so far, or the last one's after it ended; none before
    // any paced run reported.
    const StretchReport* stretch() const { return stretch_ ? &*stretch_ : nullptr; }
    bool inStretch() const { return inStretch_; }
    // Over every stretch of the session, this one included.
    double sessionLatenessMaxNs() const;
    std::int64_t sessionOverruns() const;

private:
    std::optional<StretchReport> stretch_;
    bool inStretch_ = false;
    double latenessMaxNs_ = 0.0; // of the stretches before this one
    std::int64_t overruns_ = 0;
};

} // namespace modelhost::serve
