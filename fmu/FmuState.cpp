#include "FmuState.h"

#include "Errors.h"
#include "ImageLayout.h"

#include <cmath>
#include <cstring>

namespace modelhost::fmu {

namespace {

constexpr unsigned char kMagic[8] = {'M', 'H', 'F', 'M', 'U', 'S', '2', '\n'};
constexpr std::size_t kHeader = 32;

} // namespace

std::size_t serializedSize(const FmuState& state)
{
    return kHeader + state.snapshot.bytes().size();
}

std::vector<unsigned char> serialize(const FmuState& state)
{
    std::vector<unsigned char> bytes(kHeader);
    std::memcpy(bytes.data(), kMagic, sizeof kMagic);
    std::memcpy(bytes.data() + 8, &state.startTime, 8);
    std::memcpy(bytes.data() + 16, &state.clock, 8);
    const std::uint64_t sum = fnv1a64(bytes.data(), 24);
    std::memcpy(bytes.data() + 24, &sum, 8);
    bytes.insert(bytes.end(), state.snapshot.bytes().begin(), state.snapshot.bytes().end());
    return bytes;
}

FmuState deserialize(const unsigned char* bytes, std::size_t size)
{
    if (bytes == nullptr || size < kHeader || std::memcmp(bytes, kMagic, sizeof kMagic) != 0) {
        throw InputError("the bytes are no serialized FMU state of this adapter");
    }
    std::uint64_t sum;
    std::memcpy(&sum, bytes + 24, 8);
    if (sum != fnv1a64(bytes, 24)) {
        throw InputError("the serialized FMU state is corrupted: its checksum does not match its contents");
    }
    FmuState state;
    std::memcpy(&state.startTime, bytes + 8, 8);
    std::memcpy(&state.clock, bytes + 16, 8);
    if (!std::isfinite(state.startTime) || !std::isfinite(state.clock)) {
        throw InputError("the serialized FMU state has a time that is not finite");
    }
    state.snapshot =
        Snapshot::fromBytes(std::vector<unsigned char>(bytes + kHeader, bytes + size), "the serialized FMU state");
    return state;
}

} // namespace modelhost::fmu
