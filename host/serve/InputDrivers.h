// What drives each input of a console session, for the page to show beside the input: the
// command line's --set or --input, a client's set or hold, or nothing (+0.0 since the start).
// The status carries it (see driversJson for its shape).
#pragma once

#include "ModelInstance.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace modelhost::serve {

struct InputDriver {
    std::string from;           // "--set", "--input", "set", "hold", "start"
    std::string spec;           // the stimulus as typed, or the --input file; empty for hold and start
    std::optional<float> value; // the value held: a constant stimulus, a hold, the start's +0.0
};

// The drivers of a fresh instance: each --set, then the --input files' columns that name an
// input (--set overrides a file), +0.0 for the rest. A file whose header cannot be read here
// (it was read whole when bound) leaves its inputs as "--input" unknown: they show as "start".
std::vector<InputDriver> startDrivers(const InstanceLayout& layout, const std::vector<InputSetting>& sets,
                                      const std::vector<std::string>& files, float basePeriod);

// A client's set of `spec` (already parsed, as `constant` when it holds one value).
InputDriver setDriver(const std::string& spec, std::optional<float> constant);

// The status's "inputs": one object per input, in the inputs' order:
//   {"name": "Gain", "from": "--set" | "--input" | "set" | "hold" | "start",
//    "spec": the stimulus as typed or the file's path (null for hold and start),
//    "value": the held value's shortest decimal and "bits" its binary32 as 0x........ (both
//    null while a stimulus that changes drives the input)}
nlohmann::json driversJson(const std::vector<InputDriver>& drivers, const InstanceLayout& layout);

} // namespace modelhost::serve
