// An FMU state of the adapter (fmi2GetFMUstate and the functions after it): a snapshot of the
// instance's session (Snapshot.h) and the adapter's own time, and its serialized form.
#pragma once

#include "Snapshot.h"

#include <cstddef>
#include <vector>

namespace modelhost::fmu {

struct FmuState {
    Snapshot snapshot;
    double startTime = 0.0; // of fmi2SetupExperiment
    double clock = 0.0;     // the communication point
};

// "MHFMUS2\n", the start time and the clock (f64 each), the FNV-1a checksum of those 24
// bytes, then the snapshot's own bytes (checked by their own checksum).
std::size_t serializedSize(const FmuState& state);
std::vector<unsigned char> serialize(const FmuState& state);
// Throws InputError for bytes that are no whole, intact FMU state of this adapter.
FmuState deserialize(const unsigned char* bytes, std::size_t size);

} // namespace modelhost::fmu
