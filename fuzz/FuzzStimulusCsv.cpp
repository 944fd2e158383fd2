// The stimulus CSV reader: any bytes either read as named stimuli or are rejected with an
// InputError that names the file; every stimulus read gives a value at every reachable tick.
#include "Errors.h"
#include "FuzzCommon.h"
#include "Stimulus.h"

#include <string_view>
#include <vector>

using namespace brenvik_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const double basePeriod = basePeriodFrom(data[0]);
    const std::string_view content(reinterpret_cast<const char*>(data + 1), size - 1);

    std::vector<modelhost::NamedStimulus> stimuli;
    try {
        stimuli = modelhost::readStimulusCsvText(content, "fuzz.csv", basePeriod);
    } catch (const modelhost::InputError& error) {
        FUZZ_CHECK(std::string_view(error.what()).find("fuzz.csv") != std::string_view::npos,
                   "the error does not name the file");
        return 0;
    }

    const modelhost::TickClock clock(basePeriod);
    for (auto& named : stimuli) {
        FUZZ_CHECK(named.stimulus != nullptr, "a name without a stimulus");
        for (std::int64_t tick : kProbeTicks) {
            const float value = named.stimulus->at(tick, clock.timeOf(tick));
            FUZZ_CHECK(sameValue(value, named.stimulus->at(tick, clock.timeOf(tick))),
                       "a tick's value changed when asked again");
        }
    }
    return 0;
}
