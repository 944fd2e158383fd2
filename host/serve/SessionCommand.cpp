/*
 * Turns the text of one client message into a checked SessionCommand, or throws InputError with
 * the words the client gets back. The "op" field picks a branch, which sets the kind and the
 * fields that kind uses; the rest keep their defaults. No session state is touched here, so
 * ServeSession::receive can call this before it takes the lock on the command queue.
 */
#include "SessionCommand.h"

#include "Errors.h"
#include "Number.h"
#include "Realtime.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace modelhost::serve {

std::unique_ptr<SessionCommand> parseCommand(const std::string& text, const std::vector<std::string>& inputNames,
                                             float basePeriod)
{
    using Kind = SessionCommand::Kind;
    // With exceptions turned off by the last argument, malformed text comes back as a discarded
    // value, so one check covers bad JSON, a non-object and a missing "op".
    nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object() || !message.contains("op") || !message["op"].is_string()) {
        throw InputError("a message must be a JSON object with an \"op\"");
    }
    auto command = std::make_unique<SessionCommand>();
    const std::string op = message["op"].get<std::string>();
    // Sets the command's input index and returns the name, which the "set" branch needs for its
    // messages. An unknown name is refused with the list of known ones.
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
        // The position in inputNames doubles as the port number: with inputs Gain and Bias, "Bias"
        // gives 1.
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
            // A whole number of ticks, as --ticks takes: 1.5 or true is no count (JSON has
            // no integer type of its own; nlohmann keeps whether the text had a fraction).
            const nlohmann::json count = message.value("count", nlohmann::json(1));
            // The integer test must come first, since get would turn 1.5 into 1. A value too large
            // for 64 signed bits is refused too: 18446744073709551615 converts to -1, which is
            // below 1.
            if (!count.is_number_integer() || count.get<std::int64_t>() < 1 || count.get<std::int64_t>() > kMaxStepTicks) {
                throw InputError("step: expected a count of 1 to " + std::to_string(kMaxStepTicks) + " ticks");
            }
            command->count = count.get<std::int64_t>();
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
                // The factor as the page's box holds it (text, through the command line's number
                // reader, as --realtime=F) or as a JSON number; run's range and message.
                const nlohmann::json factor = message.value("factor", nlohmann::json("1"));
                // Stays empty when the text is no number; it then goes to the range check as NaN,
                // and the dereference after it relies on that check throwing.
                std::optional<double> value;
                std::string given;
                if (factor.is_string()) {
                    given = factor.get<std::string>();
                    value = parseBinary64(given);
                } else if (factor.is_number()) {
                    given = factor.dump();
                    value = factor.get<double>();
                } else {
                    throw InputError("speed: expected the factor as a number or its text, e.g. \"2\"");
                }
                checkRealtimeFactor(value.value_or(std::nan("")), "--realtime=" + given);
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
            // Only the index is needed here, so the returned name is dropped.
            inputOf(*command);
        } else if (op == "record") {
            command->kind = Kind::Record;
            // A message without "on" counts as off.
            command->on = message.value("on", false);
        } else {
            throw InputError("unknown operation \"" + op + "\"");
        }
    } catch (const nlohmann::json::exception&) {
        // Reached when value() finds a field of another type, such as "fast" given as a string.
        throw InputError(op + ": a field has the wrong type");
    }
    return command;
}

} // namespace modelhost::serve
