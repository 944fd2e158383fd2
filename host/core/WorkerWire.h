// What crosses between modelhost and its worker process besides rows: the layout, inputs,
// pacing and its report, as JSON values (sent as CBOR, WorkerChannel.h). One codec per type,
// by nlohmann's struct macros: a field added to a type is carried once it is named here.
#pragma once

#include "ModelInstance.h"
#include "RealtimeReport.h"

#include <nlohmann/json.hpp>

#include <optional>

// std::optional as the value or null.
NLOHMANN_JSON_NAMESPACE_BEGIN
template <typename T>
struct adl_serializer<std::optional<T>> {
    static void to_json(json& j, const std::optional<T>& value)
    {
        if (value) {
            j = *value;
        } else {
            j = nullptr;
        }
    }
    static void from_json(const json& j, std::optional<T>& value)
    {
        if (j.is_null()) {
            value.reset();
        } else {
            value = j.get<T>();
        }
    }
};
NLOHMANN_JSON_NAMESPACE_END

namespace modelhost {

NLOHMANN_JSON_SERIALIZE_ENUM(PortGroup,
                             {{PortGroup::Input, "input"}, {PortGroup::Output, "output"}, {PortGroup::Signal, "signal"}})
NLOHMANN_JSON_SERIALIZE_ENUM(OverrunPolicy, {{OverrunPolicy::Continue, "continue"},
                                             {OverrunPolicy::Skip, "skip"},
                                             {OverrunPolicy::Stop, "stop"}})
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ModelInfo, name, period, every, id)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(PortInfo, name, group, modelId, blockId, kind)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(InstanceLayout, library, basePeriod, version, models, ports, inputCount)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(InputSetting, name, spec, argument, bits)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(InputBinding, sets, files, standardInput)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(PacingOptions, factor, priority, cpus, onOverrun)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(StepTimeStats, model, steps, minNs, medianNs, p99Ns, maxNs)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(RealtimeReport, factor, achievedFactor, ticks, overruns, overrunThresholdNs, onOverrun,
                                   skippedDeadlines, stoppedAtTick, stoppedLatenessNs, latenessMinNs, latenessMedianNs,
                                   latenessP99Ns, latenessMaxNs, wakeMarginNs, priority, cpus, memory, stepTimes)

} // namespace modelhost
