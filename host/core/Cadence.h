// The one place cadence is counted: which ticks an observer sees. A RowCadence (Rows.h) names
// periods, each tick `first` and every `every`-th after it; a TickCadence follows them from a
// tick on, one tick at a time. The Execution keeps one per observer of its rows; the Session
// keeps one for the ticks it hands out in an advance.
#pragma once

#include "Errors.h"
#include "Rows.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace modelhost {

class TickCadence {
public:
    static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

    // Tick `first` and every `every`-th after it, from the first of those at or after `from`
    // (first < 0: from `from` itself). InputError for every < 1.
    void add(std::int64_t every, std::int64_t first, std::int64_t from)
    {
        if (every < 1) {
            throw InputError("an observer sees every tick or every n-th (n >= 1)");
        }
        std::int64_t next = first < 0 ? from : first;
        if (next < from) {
            next += (from - next + every - 1) / every * every;
        }
        periods_.push_back({every, next});
    }
    // The periods of `cadence` from `from` on, in place of those it had.
    void assign(const RowCadence& cadence, std::int64_t from)
    {
        periods_.clear();
        for (const RowCadence::Period& period : cadence.periods) {
            add(period.every, period.first, from);
        }
    }

    void clear() { periods_.clear(); }
    bool empty() const { return periods_.empty(); }
    // The next tick due; kNever when none.
    std::int64_t next() const
    {
        std::int64_t next = kNever;
        for (const Period& period : periods_) {
            next = std::min(next, period.next);
        }
        return next;
    }
    // Whether `tick` is due; every period due at it moves on to its next tick, so a tick that
    // more than one period names is seen once.
    bool take(std::int64_t tick)
    {
        bool due = false;
        for (Period& period : periods_) {
            if (period.next == tick) {
                period.next += period.every;
                due = true;
            }
        }
        return due;
    }
    // Its periods from their next ticks on into `cadence`, each once.
    void addTo(RowCadence& cadence) const
    {
        for (const Period& period : periods_) {
            const RowCadence::Period from{period.every, period.next};
            if (std::find(cadence.periods.begin(), cadence.periods.end(), from) == cadence.periods.end()) {
                cadence.periods.push_back(from);
            }
        }
    }

private:
    struct Period {
        std::int64_t every;
        std::int64_t next;
    };
    std::vector<Period> periods_;
};

} // namespace modelhost
