/*
 * Collects input rows tick by tick, dropping those that repeat the last one logged, and writes
 * them out as CSV on request. The session thread alone touches any_ and last_, so row() compares
 * without the lock and takes it only to append to ticks_ and rows_, which csv() reads.
 */
#include "InputLog.h"

#include "Recorders.h"
#include "Number.h"
#include "TickTime.h"

namespace modelhost::serve {

void InputLog::row(std::int64_t tick, std::span<const float> values)
{
    // Bits are compared, not floats: a change from +0.0 to -0.0 counts, and an unchanged NaN does
    // not.
    bool changed = !any_;
    for (std::size_t i = 0; i < last_.size() && !changed; ++i) {
        changed = bitsOf(values[i]) != last_[i];
    }
    if (!changed) {
        return;
    }
    any_ = true;
    std::lock_guard lock(mutex_);
    ticks_.push_back(tick);
    for (std::size_t i = 0; i < last_.size(); ++i) {
        last_[i] = bitsOf(values[i]);
        rows_.push_back(last_[i]);
    }
}

std::string InputLog::csv(const std::vector<std::string>& names, float basePeriod) const
{
    std::vector<std::int64_t> ticks;
    std::vector<std::uint32_t> rows;
    {
        // Only the copy is made under the lock, so that the slow formatting does not hold up the
        // session thread.
        std::lock_guard lock(mutex_);
        ticks = ticks_;
        rows = rows_;
    }
    std::string text = "time";
    for (const std::string& name : names) {
        text += ',';
        text += csvField(name);
    }
    text += "\n";
    TickTimeFormatter clock(basePeriod);
    char time[TickTimeFormatter::kCapacity];
    // rows is flat with names.size() as its stride, so there must be one name per logged input:
    // with 3 names, row 2 starts at index 6.
    for (std::size_t row = 0; row < ticks.size(); ++row) {
        *clock.format(ticks[row], time) = '\0';
        text += time;
        for (std::size_t i = 0; i < names.size(); ++i) {
            text += ',';
            text += hexText(rows[row * names.size() + i]);
        }
        text += "\n";
    }
    return text;
}

} // namespace modelhost::serve
