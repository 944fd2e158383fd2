// The --set SPEC parser: any text either makes a stimulus or is rejected with an InputError;
// a stimulus gives a value at every tick the runner can reach, the same value when asked again.
#include "Errors.h"
#include "FuzzCommon.h"
#include "Stimulus.h"

#include <memory>
#include <string>
#include <string_view>

using namespace brenvik_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const double basePeriod = basePeriodFrom(data[0]);
    const std::string_view spec(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string argument = "--set Singal=" + std::string(spec);

    std::unique_ptr<modelhost::Stimulus> stimulus;
    try {
        stimulus = modelhost::parseStimulusSpec(spec, argument, basePeriod);
    } catch (const modelhost::InputError& error) {
        FUZZ_CHECK(std::string_view(error.what()).find("--set Singal=") != std::string_view::npos,
                   "the error does not name the argument");
        return 0;
    }
    FUZZ_CHECK(stimulus != nullptr, "no stimulus and no error");

    const modelhost::TickClock clock(basePeriod);
    float first = 0.0f;
    for (std::int64_t tick : kProbeTicks) {
        const float value = stimulus->at(tick, clock.timeOf(tick));
        FUZZ_CHECK(sameValue(value, stimulus->at(tick, clock.timeOf(tick))), "a tick's value changed when asked again");
        if (tick == 0)
            first = value;
        if (stimulus->isConstant())
            FUZZ_CHECK(sameValue(value, first), "a constant stimulus changed");
    }
    return 0;
}
