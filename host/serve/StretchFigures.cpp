/*
 * Folds the reports of paced runs into the figures of one stretch, and the lateness maximum and
 * overruns of ended stretches into session totals. beginStretch() opens a stretch, add() merges a
 * run and endStretch() closes it. The session getters put the open stretch on top of the stored
 * totals, so it counts once, whether open or closed.
 */
#include "StretchFigures.h"

#include <algorithm>

namespace modelhost::serve {

void StretchFigures::beginStretch()
{
    endStretch();
    inStretch_ = true;
    stretch_.reset();
}

void StretchFigures::add(const RealtimeReport& run)
{
    if (!stretch_) {
        stretch_ = StretchReport{};
    }
    // Counts and maxima add up; the median is the runs' medians weighted by their ticks, the
    // p99 the highest of theirs (at least the stretch's own).
    StretchReport& into = *stretch_;
    const double before = static_cast<double>(into.ticks);
    const double added = static_cast<double>(run.ticks);
    const double total = before + added;
    // A run without ticks has no weight, and as the first run it would make total 0 and the
    // division below 0 / 0.
    if (added <= 0) {
        return;
    }
    into.latenessMedianNs = (into.latenessMedianNs * before + run.latenessMedianNs * added) / total;
    into.latenessP99Ns = std::max(into.latenessP99Ns, run.latenessP99Ns);
    into.latenessMaxNs = std::max(into.latenessMaxNs, run.latenessMaxNs);
    into.overruns += run.overruns;
    into.steps.resize(std::max(into.steps.size(), run.stepTimes.size()));
    for (std::size_t i = 0; i < run.stepTimes.size(); ++i) {
        StretchReport::Steps& steps = into.steps[i];
        steps.medianNs = (steps.medianNs * before + run.stepTimes[i].medianNs * added) / total;
        steps.p99Ns = std::max(steps.p99Ns, run.stepTimes[i].p99Ns);
        steps.maxNs = std::max(steps.maxNs, run.stepTimes[i].maxNs);
    }
    into.ticks += run.ticks;
}

void StretchFigures::endStretch()
{
    if (inStretch_ && stretch_) {
        latenessMaxNs_ = std::max(latenessMaxNs_, stretch_->latenessMaxNs);
        overruns_ += stretch_->overruns;
    }
    // Clearing the flag keeps a second endStretch() from adding the same stretch again, while
    // stretch_ stays readable.
    inStretch_ = false;
}

double StretchFigures::sessionLatenessMaxNs() const
{
    return std::max(latenessMaxNs_, inStretch_ && stretch_ ? stretch_->latenessMaxNs : 0.0);
}

std::int64_t StretchFigures::sessionOverruns() const
{
    return overruns_ + (inStretch_ && stretch_ ? stretch_->overruns : 0);
}

} // namespace modelhost::serve
