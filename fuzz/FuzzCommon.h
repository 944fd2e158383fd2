// Helpers shared by the fuzz targets.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace brenvik_fuzz {

// A property that must hold for every input: report and abort, so libFuzzer keeps the input.
#define FUZZ_CHECK(condition, what)                                                            \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, __FILE__, __LINE__); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (false)

inline bool sameValue(float a, float b)
{
    return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// Base periods the readers are exercised with: the library's own, and others that stress the
// tick arithmetic (tiny, large, not a short decimal).
inline double basePeriodFrom(std::uint8_t selector)
{
    static constexpr float kPeriods[] = {0.01f, 0.001f, 1.0f, 0.5f, 1e-6f, 0.3f, 1e-30f, 3e38f};
    return static_cast<double>(kPeriods[selector % (sizeof kPeriods / sizeof kPeriods[0])]);
}

// Ticks at which stimuli are evaluated: the start, the first few, and far ones up to the
// largest tick the runner can reach.
inline constexpr std::int64_t kProbeTicks[] = {
    0, 1, 2, 49, 50, 51, 99, 100, 12345, 1LL << 31, 1LL << 40, 1LL << 53, (1LL << 62) - 1};

} // namespace brenvik_fuzz
