// The worker's channel: one block of shared memory between modelhost and a worker process it
// started. Both ends include this; nothing else does.
//
// Messages cross in two mailboxes (one each way); a message is a JSON value in CBOR, so its
// strings cross as the bytes they are (a file name or a stimulus is bytes, not necessarily
// UTF-8), and a message of any length crosses in pieces of at most a mailbox's size.
// The hot commands (advance, and the inputs set since the last command) cross in the command
// slot without a message; the rows of an advance cross in a ring that the worker fills as ticks
// complete and the parent empties into its observer. After each command the worker leaves the
// value of every port in `latest`, so the parent reads ports without asking. The step trace
// tells the parent which model and tick a crash, an exit or a hang hit.
#pragma once

#include "Platform.h"
#include "StepTrace.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace modelhost {

// The first argument that makes modelhost a worker (not a command a user types).
inline constexpr const char* kWorkerArgument = "__worker";

} // namespace modelhost

namespace modelhost::worker {

inline constexpr std::uint32_t kMagic = 0x4d48574c; // "MHWL"
inline constexpr std::size_t kMailboxBytes = std::size_t{1} << 20;
inline constexpr std::size_t kDataBytes = std::size_t{16} << 20; // the latest row, then the ring
inline constexpr std::size_t kMaxPendingSets = 64;
inline constexpr std::size_t kMaxPeriods = 8;

static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the channel needs lock-free 64-bit atomics");
static_assert(std::atomic<std::int32_t>::is_always_lock_free, "the channel needs lock-free atomics");

struct Mailbox {
    std::atomic<std::uint32_t> full{0};
    std::uint32_t size = 0; // bytes of this piece
    std::uint32_t more = 0; // 1: the message goes on in the next piece
    unsigned char data[kMailboxBytes];
};

enum class Op : std::uint32_t {
    Advance = 1, // run `ticks` ticks, rows of `periods` into the ring
    Message = 2, // a message waits in toWorker; the answer comes in toParent
    Sync = 3,    // only apply the pending sets
    Exit = 4,    // flush and end
};

enum class Answer : std::int32_t { Ok = 0, Error = 1 /* an error message waits in toParent */ };

struct PendingSet {
    std::uint32_t port;
    float value;
};

// One command at a time: the parent fills the fields and bumps `posted`; the worker answers
// and sets `done` to it.
struct CommandSlot {
    alignas(64) std::atomic<std::uint64_t> posted{0};
    Op op = Op::Sync;
    std::int64_t ticks = 0;
    std::uint32_t periodCount = 0;
    std::int64_t every[kMaxPeriods] = {};
    std::int64_t first[kMaxPeriods] = {};
    std::uint32_t pendingCount = 0;
    PendingSet pending[kMaxPendingSets] = {};
    alignas(64) std::atomic<std::uint64_t> done{0};
    Answer answer = Answer::Ok;
    std::int64_t ticksRun = 0;
    std::uint32_t stopped = 0;
    std::uint32_t overrun = 0;
    std::int64_t tick = 0; // the next tick, after the command
    std::int64_t reinits = 0;
};

struct Channel {
    std::uint32_t magic = kMagic;
    std::atomic<std::uint32_t> stop{0}; // the parent's stop request, taken by the worker
    StepTrace trace;
    CommandSlot command;
    Mailbox toWorker;
    Mailbox toParent;
    std::uint32_t portCount = 0; // set by the worker once the library is open
    std::uint32_t rowBytes = 0;
    std::uint64_t ringOffset = 0; // into data: the latest row comes first
    std::uint64_t capacity = 0;   // rows in the ring
    alignas(64) std::atomic<std::uint64_t> written{0};
    alignas(64) std::atomic<std::uint64_t> consumed{0};
    alignas(64) unsigned char data[kDataBytes];

    float* latest() { return reinterpret_cast<float*>(data); }
    unsigned char* ring() { return data + ringOffset; }
    // Lays the data out for rows of `ports` values.
    void layOut(std::size_t ports)
    {
        portCount = static_cast<std::uint32_t>(ports);
        rowBytes = static_cast<std::uint32_t>((sizeof(std::int64_t) + ports * sizeof(float) + 7) / 8 * 8);
        ringOffset = (ports * sizeof(float) + 63) / 64 * 64;
        capacity = (kDataBytes - ringOffset) / rowBytes;
    }
};

// Waiting without a lock: spin for `spin`, then nap, longer once waiting has gone on a while.
class Backoff {
public:
    // `shortNaps`: how many naps of 20 us come before the long ones.
    explicit Backoff(std::chrono::microseconds longNap = std::chrono::microseconds(200),
                     std::chrono::microseconds spin = std::chrono::microseconds(2), std::int64_t shortNaps = 2000)
        : longNap_(longNap), spinNs_(static_cast<std::int64_t>(spin.count()) * 1000), shortNaps_(shortNaps)
    {
    }
    void pause()
    {
        ++turns_;
        if (napping_ == 0) {
            if ((turns_ & 63) != 0) {
                relax();
                return;
            }
            const std::int64_t now = monotonicNanoseconds();
            if (start_ == 0) {
                start_ = now;
            }
            if (now - start_ < spinNs_) {
                return;
            }
        }
        ++napping_;
        std::this_thread::sleep_for(napping_ < shortNaps_ ? std::chrono::microseconds(20) : longNap_);
    }

private:
    static void relax()
    {
#if defined(__i386__) || defined(__x86_64__)
        __builtin_ia32_pause();
#endif
    }
    std::chrono::microseconds longNap_;
    std::int64_t spinNs_;
    std::int64_t shortNaps_;
    std::int64_t turns_ = 0;
    std::int64_t start_ = 0;
    std::int64_t napping_ = 0;
};

inline void send(Mailbox& box, const nlohmann::json& message, const std::function<void()>& check)
{
    const std::vector<std::uint8_t> bytes = nlohmann::json::to_cbor(message);
    std::size_t sent = 0;
    do {
        Backoff backoff;
        while (box.full.load(std::memory_order_acquire) != 0) {
            check();
            backoff.pause();
        }
        const std::size_t piece = std::min(kMailboxBytes, bytes.size() - sent);
        std::memcpy(box.data, bytes.data() + sent, piece);
        sent += piece;
        box.size = static_cast<std::uint32_t>(piece);
        box.more = sent < bytes.size() ? 1 : 0;
        box.full.store(1, std::memory_order_release);
    } while (sent < bytes.size());
}

// A message as its pieces arrive.
class Incoming {
public:
    // Takes the piece that waits in `box`, if any; true once the message is complete.
    bool take(Mailbox& box)
    {
        if (box.full.load(std::memory_order_acquire) == 0) {
            return false;
        }
        const bool more = box.more != 0;
        bytes_.insert(bytes_.end(), box.data, box.data + std::min<std::size_t>(box.size, kMailboxBytes));
        box.full.store(0, std::memory_order_release);
        return !more;
    }
    // The complete message; the next take() starts another.
    nlohmann::json message()
    {
        std::vector<std::uint8_t> bytes = std::move(bytes_);
        bytes_.clear();
        return nlohmann::json::from_cbor(bytes);
    }

private:
    std::vector<std::uint8_t> bytes_;
};

inline nlohmann::json receive(Mailbox& box, const std::function<void()>& check,
                              std::chrono::microseconds spin = std::chrono::microseconds(2))
{
    Incoming incoming;
    Backoff backoff(std::chrono::microseconds(200), spin);
    while (!incoming.take(box)) {
        check();
        backoff.pause();
    }
    return incoming.message();
}

} // namespace modelhost::worker
