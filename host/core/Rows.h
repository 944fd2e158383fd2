// Rows: what a run produces and its observers see. A row is a completed tick and the value of
// every port at its end, inputs, outputs and signals in port order, each a binary32.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace modelhost {

class RowObserver {
public:
    virtual ~RowObserver() = default;
    // The row of tick `tick`; `values` holds every port and is valid during the call only.
    virtual void observe(std::int64_t tick, std::span<const float> values) = 0;
};

// The ticks whose rows are wanted: for each period, tick `first` and every `every`-th tick
// after it. No periods: none.
struct RowCadence {
    struct Period {
        std::int64_t every = 1;
        std::int64_t first = 0;
        bool operator==(const Period&) const = default;
    };
    std::vector<Period> periods;

    bool operator==(const RowCadence&) const = default;
    bool due(std::int64_t tick) const
    {
        for (const Period& period : periods) {
            if (tick >= period.first && (tick - period.first) % period.every == 0) {
                return true;
            }
        }
        return false;
    }
};

} // namespace modelhost
