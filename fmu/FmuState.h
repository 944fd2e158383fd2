// An FMU state of the adapter (fmi2GetFMUstate and the functions after it): a snapshot of the
// instance's session (Snapshot.h) and the adapter's own time, and its serialized form.
#pragma once

#include "Snapshot.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace modelhost::fmu {

// With the session, the adapter's own state goes: its state-machine state, the
// start time and the communication point. The stop time stays what the instance it is set
// into was given (none when it was given none).
struct FmuState {
    Snapshot snapshot;
    double startTime = 0.0; // of fmi2SetupExperiment
    double clock = 0.0;     // the communication point
    int state = 0;          // the adapter's state-machine state, as a number
    // FMI 3.0 clocks: each clock's next base tick and whether Event Mode activated it.
    std::vector<std::int64_t> nextClockTick;
    std::vector<bool> clockSet;
};

// The states handed out, so that a pointer that is none (a stale one, or the address of the
// importer's own variable where the state itself was due) is told from one that is: each
// made by makeState(), known to isState() until freeState(). Thread-safe.
void* makeState(FmuState state);
bool isState(const void* state);
void freeState(void* state);

// The FMU state behind an importer's handle, or null with why not (to follow the function's
// name in the adapter's message) in `why`.
const FmuState* stateBehind(void* handle, std::string& why);
// Into *handle: a new state, or the one it holds overwritten.
void storeState(void** handle, FmuState taken);

// "MHFMUS2\n", the start time and the clock (f64 each), the state-machine state (u32), the
// count of clocks (u32), per clock its next tick (i64) and whether it is set (u64 0 or 1), the
// FNV-1a checksum of all that, then the snapshot's own bytes (checked by their own checksum).
std::size_t serializedSize(const FmuState& state);
std::vector<unsigned char> serialize(const FmuState& state);
// Throws InputError for bytes that are no whole, intact FMU state of this adapter.
FmuState deserialize(const unsigned char* bytes, std::size_t size);

} // namespace modelhost::fmu
