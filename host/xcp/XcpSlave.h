// The XCP slave's protocol layer: commands (CTOs) from one master in, responses out, and the
// DAQ lists that turn a tick's row into data packets (DTOs). No sockets and no threads here:
// XcpServer carries the packets, XcpSession runs the ticks.
//
// What a master sees as memory: every port of the layout as a 4-byte little-endian binary32,
// in row order (inputs, outputs, signals), from kPortBase at address extension 0. Nothing else
// is addressable; the A2L and the event names are uploaded through GET_ID and
// GET_DAQ_EVENT_INFO, which point the MTA at them. Only inputs may be written.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace modelhost::xcp {

inline constexpr std::uint8_t kMaxCto = 255;
inline constexpr std::uint16_t kMaxDto = 1400; // one Ethernet frame with its IP and UDP headers
inline constexpr std::uint32_t kPortBase = 0x00010000;
inline constexpr std::uint32_t kPortSize = 4;

// Limits of the dynamic DAQ configuration (checked before anything is allocated).
inline constexpr std::size_t kMaxDaqLists = 64;
inline constexpr std::size_t kMaxOdts = 0xfc; // absolute ODT numbers are PIDs 0..0xfb
inline constexpr std::size_t kMaxOdtEntries = 4096;
inline constexpr std::uint8_t kMaxOdtEntrySize = 0xf8;

namespace pid {
inline constexpr std::uint8_t kResponse = 0xff;
inline constexpr std::uint8_t kError = 0xfe;
inline constexpr std::uint8_t kEvent = 0xfd;
inline constexpr std::uint8_t kService = 0xfc;
} // namespace pid

namespace cmd {
inline constexpr std::uint8_t kConnect = 0xff;
inline constexpr std::uint8_t kDisconnect = 0xfe;
inline constexpr std::uint8_t kGetStatus = 0xfd;
inline constexpr std::uint8_t kSynch = 0xfc;
inline constexpr std::uint8_t kGetCommModeInfo = 0xfb;
inline constexpr std::uint8_t kGetId = 0xfa;
inline constexpr std::uint8_t kSetMta = 0xf6;
inline constexpr std::uint8_t kUpload = 0xf5;
inline constexpr std::uint8_t kShortUpload = 0xf4;
inline constexpr std::uint8_t kBuildChecksum = 0xf3;
inline constexpr std::uint8_t kDownload = 0xf0;
inline constexpr std::uint8_t kShortDownload = 0xed;
inline constexpr std::uint8_t kSetDaqPtr = 0xe2;
inline constexpr std::uint8_t kWriteDaq = 0xe1;
inline constexpr std::uint8_t kSetDaqListMode = 0xe0;
inline constexpr std::uint8_t kGetDaqListMode = 0xdf;
inline constexpr std::uint8_t kStartStopDaqList = 0xde;
inline constexpr std::uint8_t kStartStopSynch = 0xdd;
inline constexpr std::uint8_t kGetDaqClock = 0xdc;
inline constexpr std::uint8_t kGetDaqProcessorInfo = 0xda;
inline constexpr std::uint8_t kGetDaqResolutionInfo = 0xd9;
inline constexpr std::uint8_t kGetDaqEventInfo = 0xd7;
inline constexpr std::uint8_t kFreeDaq = 0xd6;
inline constexpr std::uint8_t kAllocDaq = 0xd5;
inline constexpr std::uint8_t kAllocOdt = 0xd4;
inline constexpr std::uint8_t kAllocOdtEntry = 0xd3;
} // namespace cmd

namespace err {
inline constexpr std::uint8_t kCmdSynch = 0x00;
inline constexpr std::uint8_t kDaqActive = 0x11;
inline constexpr std::uint8_t kCmdUnknown = 0x20;
inline constexpr std::uint8_t kCmdSyntax = 0x21;
inline constexpr std::uint8_t kOutOfRange = 0x22;
inline constexpr std::uint8_t kWriteProtected = 0x23;
inline constexpr std::uint8_t kAccessDenied = 0x24;
inline constexpr std::uint8_t kSequence = 0x29;
inline constexpr std::uint8_t kDaqConfig = 0x2a;
inline constexpr std::uint8_t kMemoryOverflow = 0x30;
} // namespace err

namespace ev {
inline constexpr std::uint8_t kDaqOverload = 0x06;
inline constexpr std::uint8_t kSessionTerminated = 0x07;
} // namespace ev

// XCP on Ethernet: every packet behind a header of its length and a counter (2 bytes each,
// little-endian). Returns the bytes the first frame of `in` takes, with its packet in
// `packet`; 0 when `in` does not hold a whole frame yet; -1 when the header cannot be a
// command's (length 0 or above kMaxCto), after which the stream cannot be trusted.
std::ptrdiff_t nextFrame(std::span<const std::uint8_t> in, std::span<const std::uint8_t>& packet);

// The ports the slave reads and writes. read() gives the value after the last whole tick
// (or an input's value written since, which the next tick takes); write() takes effect at
// the next tick boundary. Called from the thread that calls Slave::command().
class PortMemory {
public:
    virtual ~PortMemory() = default;
    virtual std::size_t portCount() const = 0;
    virtual bool isInput(std::size_t port) const = 0;
    virtual std::uint32_t read(std::size_t port) const = 0;
    virtual void write(std::size_t port, std::uint32_t bits) = 0;
    // The DAQ clock: the session's tick count.
    virtual std::int64_t tick() const = 0;
};

// One event channel: a model period; its rows are the ticks t with t % every == 0.
struct EventChannel {
    std::string name;
    float period = 0.0f; // seconds
    std::int64_t every = 1;
};

// The identifications GET_ID gives (type 1: the A2L's name without extension, 2: with it,
// 4: the A2L itself; others have none).
struct Identification {
    std::string name;
    std::string a2l;
};

// The DAQ clock's unit and ticks per base period (GET_DAQ_RESOLUTION_INFO): the smallest
// unit in which the base period is a whole number of at most 65535 units, rounded.
struct TimestampUnit {
    std::uint8_t unit = 3; // 1 µs
    std::uint16_t ticks = 1;
};
TimestampUnit timestampUnitFor(float basePeriod);
// An event's cycle (at most 255) and unit for GET_DAQ_EVENT_INFO.
void eventCycleFor(float period, std::uint8_t& cycle, std::uint8_t& unit);

class Slave {
public:
    Slave(PortMemory& memory, std::vector<EventChannel> events, Identification id, float basePeriod);

    // One command packet; the response (or error) is appended to `reply`. Returns false
    // when nothing is to be sent (a command while not connected).
    bool command(std::span<const std::uint8_t> cto, std::vector<std::uint8_t>& reply);

    // What GET_ID gives, once the server's ports are known (before it answers a master).
    void setIdentification(Identification id);

    // The transport lost its master: DAQ stops and the configuration goes, as on DISCONNECT.
    void lostMaster();

    // The row of `tick` (every port's value in row order) for event `event`: appends each DTO
    // of every running DAQ list on it to `out`, each packet as its length (2 bytes, LE) and
    // its bytes. Returns the number of packets. Thread-safe against command().
    std::size_t sample(std::size_t event, std::int64_t tick, std::span<const float> row, std::vector<std::uint8_t>& out);

    bool connected() const;
    bool daqRunning() const;
    const std::vector<EventChannel>& events() const { return events_; }

private:
    struct Entry {
        std::uint32_t offset = 0; // into the port area
        std::uint8_t size = 0;    // 0: not written yet
    };
    struct Odt {
        std::vector<Entry> entries;
        std::size_t bytes() const;
    };
    struct DaqList {
        std::vector<Odt> odts;
        bool odtsAllocated = false;
        std::uint8_t firstPid = 0;
        std::uint16_t event = 0;
        bool eventSet = false;
        bool timestamp = false;
        std::uint8_t prescaler = 1;
        std::uint8_t priority = 0;
        std::uint8_t prescaleCount = 0;
        bool selected = false;
        bool running = false;
    };
    enum class Mta { Ports, Text };
    enum class AllocStep { Freed, Lists, Odts, Entries };

    void handle(std::span<const std::uint8_t> c, std::vector<std::uint8_t>& r);
    std::uint8_t readPorts(std::uint32_t offset, std::size_t n, std::vector<std::uint8_t>& r) const;
    std::uint8_t writePorts(std::uint32_t offset, std::span<const std::uint8_t> data);
    std::uint8_t checkRange(std::uint8_t ext, std::uint32_t address, std::size_t n, std::uint32_t& offset) const;
    std::uint8_t checkList(const DaqList& list) const;
    void freeDaq();
    std::size_t portBytes() const { return memory_.portCount() * kPortSize; }

    PortMemory& memory_;
    std::vector<EventChannel> events_;
    Identification id_;
    TimestampUnit timestamp_;

    mutable std::mutex mutex_; // the DAQ lists, shared with sample()
    bool connected_ = false;
    Mta mtaArea_ = Mta::Ports;
    std::uint32_t mta_ = 0; // an offset into the port area or the text
    std::string text_;      // what GET_ID or GET_DAQ_EVENT_INFO points the MTA at
    std::vector<DaqList> lists_;
    AllocStep step_ = AllocStep::Freed;
    std::size_t odtsUsed_ = 0;
    std::size_t entriesUsed_ = 0;
    bool pointerSet_ = false;
    std::size_t ptrList_ = 0, ptrOdt_ = 0, ptrEntry_ = 0;
};

} // namespace modelhost::xcp
