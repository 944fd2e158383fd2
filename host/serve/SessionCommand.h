// A command from a console client, read from its JSON message and checked with the command
// line's rules and wording before it waits for the session's next tick boundary.
#pragma once

#include "Stimulus.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace modelhost::serve {

struct SessionCommand {
    enum class Kind { Start, Pause, Step, Reinit, Stop, Speed, Set, Hold, Record, Fresh } kind = Kind::Start;
    std::uint64_t client = 0;
    std::int64_t count = 0; // Step
    double factor = 1.0;    // Speed
    bool fast = false;      // Speed
    bool on = false;        // Record
    std::size_t input = 0;  // Set, Hold: the input's port (inputs are the first ports)
    std::string text;       // Set: the stimulus as typed
    std::unique_ptr<Stimulus> stimulus;
};

// The largest Step a client may ask for.
inline constexpr std::int64_t kMaxStepTicks = 100'000'000;

// The command of message `text` (a JSON object with an "op") for a session of these inputs
// and base period. Throws InputError with the message for the client.
std::unique_ptr<SessionCommand> parseCommand(const std::string& text, const std::vector<std::string>& inputNames,
                                             float basePeriod);

} // namespace modelhost::serve
