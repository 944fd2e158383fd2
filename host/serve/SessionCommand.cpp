#include "SessionCommand.h"

#include "Errors.h"
#include "Number.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace modelhost::serve {

std::unique_ptr<SessionCommand> parseCommand(const std::string& text, const std::vector<std::string>& inputNames,
                                             float basePeriod)
{
    using Kind = SessionCommand::Kind;
    nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object() || !message.contains("op") || !message["op"].is_string()) {
        throw InputError("a message must be a JSON object with an \"op\"");
    }
    auto command = std::make_unique<SessionCommand>();
    const std::string op = message["op"].get<std::string>();
    auto inputOf = [&](SessionCommand& c) {
        if (!message.contains("input") || !message["input"].is_string()) {
            throw InputError(op + ": name the input");
        }
        const std::string name = message["input"].get<std::string>();
        auto found = std::find(inputNames.begin(), inputNames.end(), name);
        if (found == inputNames.end()) {
            std::string known;
            for (const std::string& input : inputNames) {
                known += (known.empty() ? "" : ", ") + input;
            }
            throw InputError("--set " + name + ": no input of that name; the inputs: " + known);
        }
        c.input = static_cast<std::size_t>(found - inputNames.begin());
        return name;
    };
    try {
        if (op == "start") {
            command->kind = Kind::Start;
        } else if (op == "pause") {
            command->kind = Kind::Pause;
        } else if (op == "step") {
            command->kind = Kind::Step;
            command->count = message.value("count", 1);
            if (command->count < 1 || command->count > kMaxStepTicks) {
                throw InputError("step: expected a count of 1 to " + std::to_string(kMaxStepTicks) + " ticks");
            }
        } else if (op == "reinit") {
            command->kind = Kind::Reinit;
        } else if (op == "stop") {
            command->kind = Kind::Stop;
        } else if (op == "fresh") {
            command->kind = Kind::Fresh;
        } else if (op == "speed") {
            command->kind = Kind::Speed;
            command->fast = message.value("fast", false);
            if (!command->fast) {
                // The factor goes through the command line's number reader, as --realtime=F does.
                const std::string factor = message.contains("factor") && message["factor"].is_string()
                                               ? message["factor"].get<std::string>()
                                               : std::string("1");
                const std::optional<double> value = parseBinary64(factor);
                if (!value || !(std::isfinite(*value) && *value > 0.0 && *value <= 1e6)) {
                    throw InputError("--realtime=" + factor +
                                     ": expected a factor greater than 0 (2 runs twice as fast as the wall clock)");
                }
                command->factor = *value;
            }
        } else if (op == "set") {
            command->kind = Kind::Set;
            const std::string name = inputOf(*command);
            if (!message.contains("spec") || !message["spec"].is_string()) {
                throw InputError("--set " + name + "=: expected NAME=SPEC, e.g. --set Gain=2");
            }
            command->text = message["spec"].get<std::string>();
            // The command line's parser, its message and caret: as if typed after --set.
            command->stimulus = parseStimulusSpec(command->text, "--set " + name + "=" + command->text, basePeriod);
        } else if (op == "hold") {
            command->kind = Kind::Hold;
            inputOf(*command);
        } else if (op == "record") {
            command->kind = Kind::Record;
            command->on = message.value("on", false);
        } else {
            throw InputError("unknown operation \"" + op + "\"");
        }
    } catch (const nlohmann::json::exception&) {
        throw InputError(op + ": a field has the wrong type");
    }
    return command;
}

} // namespace modelhost::serve
