// The inputs of a console session whenever one of them changes, with the tick it changed at:
// what `modelhost run --input` needs to drive a fresh instance through the same ticks.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace modelhost::serve {

class InputLog {
public:
    explicit InputLog(std::size_t inputs) : last_(inputs) {}

    // A completed tick's row (the inputs first): logged when an input's bits changed since
    // the last row logged, and always for the first. The session thread only.
    void row(std::int64_t tick, std::span<const float> values);

    // The log as a stimulus CSV: a time column, then the inputs by `names`, as hex bits, so
    // that a replay gets every input's bits (NaN payloads too). Any thread.
    std::string csv(const std::vector<std::string>& names, float basePeriod) const;

private:
    mutable std::mutex mutex_;
    bool any_ = false;
    std::vector<std::int64_t> ticks_;
    std::vector<std::uint32_t> rows_;
    std::vector<std::uint32_t> last_;
};

} // namespace modelhost::serve
