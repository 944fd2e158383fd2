/*
 * Keeps the FMU states handed out as opaque pointers and turns them into bytes and back. A
 * registry of live pointers, guarded by one mutex, lets a handle be checked without dereferencing
 * it. The lock covers the registry, not a state's contents, so using a state while another thread
 * frees or overwrites it is for the caller to prevent.
 */
#include "FmuState.h"

#include "Errors.h"
#include "ImageLayout.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <unordered_set>

namespace modelhost::fmu {

namespace {

constexpr unsigned char kMagic[8] = {'M', 'H', 'F', 'M', 'U', 'S', '2', '\n'};
// The size without clocks: 8 bytes of magic, 16 of times, 8 of two counts and 8 of checksum. Each
// clock adds 16 before the checksum, so 2 clocks make 72, with the checksum at 64.
constexpr std::size_t kHeader = 40;

std::mutex statesLock;
// Call with statesLock held; the set is built on first use.
std::unordered_set<const void*>& states()
{
    static std::unordered_set<const void*> live;
    return live;
}

} // namespace

void* makeState(FmuState state)
{
    auto* made = new FmuState(std::move(state));
    const std::lock_guard<std::mutex> lock(statesLock);
    states().insert(made);
    return made;
}

bool isState(const void* state)
{
    const std::lock_guard<std::mutex> lock(statesLock);
    return state != nullptr && states().count(state) != 0;
}

// Taking the pointer out of the set decides who deletes it: of two calls with the same pointer,
// the second finds nothing and returns. Null is not in the set either.
void freeState(void* state)
{
    {
        const std::lock_guard<std::mutex> lock(statesLock);
        if (states().erase(state) == 0) {
            return;
        }
    }
    delete static_cast<FmuState*>(state);
}

const FmuState* stateBehind(void* handle, std::string& why)
{
    if (handle == nullptr || !isState(handle)) {
        why = handle == nullptr ? ": no FMU state given (a null pointer)"
                                : ": not an FMU state of this FMU (freed, or never made)";
        return nullptr;
    }
    return static_cast<const FmuState*>(handle);
}

void storeState(void** handle, FmuState taken)
{
    // Reads *handle, so it must hold a value: null, or a pointer that is looked up before it is
    // used. An unknown one is replaced by a new state, not written through.
    if (*handle != nullptr && isState(*handle)) {
        *static_cast<FmuState*>(*handle) = std::move(taken);
    } else {
        *handle = makeState(std::move(taken));
    }
}

std::size_t serializedSize(const FmuState& state)
{
    // Must match the length serialize() returns.
    return kHeader + 16 * state.nextClockTick.size() + state.snapshot.bytes().size();
}

std::vector<unsigned char> serialize(const FmuState& state)
{
    const std::size_t clocks = state.nextClockTick.size();
    std::vector<unsigned char> bytes(kHeader + 16 * clocks);
    std::memcpy(bytes.data(), kMagic, sizeof kMagic);
    std::memcpy(bytes.data() + 8, &state.startTime, 8);
    std::memcpy(bytes.data() + 16, &state.clock, 8);
    const auto machine = static_cast<std::uint32_t>(state.state);
    const auto count = static_cast<std::uint32_t>(clocks);
    std::memcpy(bytes.data() + 24, &machine, 4);
    std::memcpy(bytes.data() + 28, &count, 4);
    for (std::size_t i = 0; i < clocks; ++i) {
        // A clockSet shorter than nextClockTick counts as not set for the missing clocks.
        const std::uint64_t set = i < state.clockSet.size() && state.clockSet[i] ? 1 : 0;
        std::memcpy(bytes.data() + 32 + 16 * i, &state.nextClockTick[i], 8);
        std::memcpy(bytes.data() + 40 + 16 * i, &set, 8);
    }
    // Covers everything before its own slot, so it is computed after the clocks are filled in.
    const std::uint64_t sum = fnv1a64(bytes.data(), bytes.size() - 8);
    std::memcpy(bytes.data() + bytes.size() - 8, &sum, 8);
    bytes.insert(bytes.end(), state.snapshot.bytes().begin(), state.snapshot.bytes().end());
    return bytes;
}

FmuState deserialize(const unsigned char* bytes, std::size_t size)
{
    // The size is tested before the magic, so that a short buffer is not read past its end.
    if (bytes == nullptr || size < kHeader || std::memcmp(bytes, kMagic, sizeof kMagic) != 0) {
        throw InputError("the bytes are no serialized FMU state of this adapter");
    }
    std::uint32_t machine = 0, count = 0;
    std::memcpy(&machine, bytes + 24, 4);
    std::memcpy(&count, bytes + 28, 4);
    const std::size_t header = kHeader + 16 * static_cast<std::size_t>(count);
    // Has to come before the checksum is read, whose place depends on the count.
    if (count > 65536 || size < header) {
        throw InputError("the serialized FMU state is truncated or corrupted");
    }
    std::uint64_t sum;
    std::memcpy(&sum, bytes + header - 8, 8);
    if (sum != fnv1a64(bytes, header - 8)) {
        throw InputError("the serialized FMU state is corrupted: its checksum does not match its contents");
    }
    FmuState state;
    std::memcpy(&state.startTime, bytes + 8, 8);
    std::memcpy(&state.clock, bytes + 16, 8);
    state.state = static_cast<int>(machine);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::int64_t next = 0;
        std::uint64_t set = 0;
        std::memcpy(&next, bytes + 32 + 16 * i, 8);
        std::memcpy(&set, bytes + 40 + 16 * i, 8);
        state.nextClockTick.push_back(next);
        state.clockSet.push_back(set != 0);
    }
    // A matching checksum shows that the bytes are unchanged, not that they hold usable times.
    if (!std::isfinite(state.startTime) || !std::isfinite(state.clock)) {
        throw InputError("the serialized FMU state has a time that is not finite");
    }
    // Everything after the header belongs to the snapshot, which the header's checksum does not
    // cover.
    state.snapshot =
        Snapshot::fromBytes(std::vector<unsigned char>(bytes + header, bytes + size), "the serialized FMU state");
    return state;
}

} // namespace modelhost::fmu
