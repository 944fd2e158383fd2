/*
 * Works out what drives each input, as a record to show; the values that the ticks use are bound
 * elsewhere. startDrivers() builds one entry per input from the command line, setDriver() makes
 * the entry for a client's set, and driversJson() turns the list into JSON. All of them rely on
 * the inputs being the first ports of the layout, so that an index into the drivers is also an
 * index into the ports.
 */
#include "InputDrivers.h"

#include "Number.h"
#include "Stimulus.h"
#include "TraceCsv.h"

#include <algorithm>

namespace modelhost::serve {

InputDriver setDriver(const std::string& spec, std::optional<float> constant)
{
    return {"set", spec, constant};
}

std::vector<InputDriver> startDrivers(const InstanceLayout& layout, const std::vector<InputSetting>& sets,
                                      const std::vector<std::string>& files, float basePeriod)
{
    std::vector<InputDriver> drivers(layout.inputCount, InputDriver{"start", "", 0.0f});
    auto inputNamed = [&](const std::string& name) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < layout.inputCount; ++i) {
            if (layout.ports[i].name == name) {
                return i;
            }
        }
        return std::nullopt;
    };
    // Remembers which inputs a --set has claimed, since the files are gone through afterwards and
    // must not replace those entries.
    std::vector<bool> bySet(layout.inputCount, false);
    for (const InputSetting& set : sets) {
        if (std::optional<std::size_t> input = inputNamed(set.name)) {
            // Bound already, so it parses.
            const std::unique_ptr<Stimulus> stimulus = parseStimulusSpec(set.spec, set.argument, basePeriod);
            // A constant has the same value at every tick, so the one at tick 0 stands for all.
            // Any other stimulus gets no value, which the JSON shows as null.
            drivers[*input] = {"--set", set.spec,
                               stimulus->isConstant() ? std::optional<float>(stimulus->at(0, 0.0)) : std::nullopt};
            bySet[*input] = true;
        }
    }
    for (const std::string& file : files) {
        std::vector<std::string> columns;
        bool mat = false;
        try {
            const std::unique_ptr<TraceSource> source = TraceSource::open(file);
            columns = source->columns();
            mat = source->isMat();
        } catch (const std::exception&) {
            continue;
        }
        for (const std::string& column : columns) {
            std::optional<std::size_t> input = inputNamed(column);
            // Entered only for a MAT file's column that equals no input's own name. Each input's
            // name is converted in turn and the first match ends the search.
            for (std::size_t i = 0; mat && !input && i < layout.inputCount; ++i) {
                // A MAT file's variables are named as run names them.
                if (matVariableNames({layout.ports[i].name})[0] == column) {
                    input = i;
                }
            }
            // Only --set is guarded: when two files name the same input, the later file's entry
            // stays.
            if (input && !bySet[*input]) {
                drivers[*input] = {"--input", file, std::nullopt};
            }
        }
    }
    return drivers;
}

nlohmann::json driversJson(const std::vector<InputDriver>& drivers, const InstanceLayout& layout)
{
    nlohmann::json inputs = nlohmann::json::array();
    for (std::size_t i = 0; i < drivers.size(); ++i) {
        const InputDriver& driver = drivers[i];
        // The value goes out as text because a JSON number cannot hold NaN or an infinity; the
        // bits tell apart what the text may not, such as two NaN payloads.
        inputs.push_back({{"name", layout.ports[i].name},
                          {"from", driver.from},
                          {"spec", driver.spec.empty() ? nlohmann::json(nullptr) : nlohmann::json(driver.spec)},
                          {"value", driver.value ? nlohmann::json(shortestText(*driver.value)) : nlohmann::json(nullptr)},
                          {"bits",
                           driver.value ? nlohmann::json(hexText(bitsOf(*driver.value))) : nlohmann::json(nullptr)}});
    }
    return inputs;
}

} // namespace modelhost::serve
