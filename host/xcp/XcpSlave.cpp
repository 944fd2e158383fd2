/*
 * Answers XCP command packets and turns rows of port values into DAQ packets, without knowing the
 * transport. nextFrame() cuts a packet out of received bytes, command() passes it to handle(), and
 * sample() appends data packets for the lists that handle() has set up. One mutex covers commands
 * and sampling, so a row never sees a half-changed list. A master builds its lists in a fixed
 * order: free, allocate lists, ODTs and entries, fill the entries, set the mode, start. Reads and
 * writes of memory share one transfer address, which points into the ports or into a text.
 */
#include "XcpSlave.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace modelhost::xcp {
namespace {

// Reads little-endian: bytes 34 12 give 0x1234. There is no bounds check here, so callers make
// sure of the length first.
std::uint16_t word(std::span<const std::uint8_t> c, std::size_t at)
{
    return static_cast<std::uint16_t>(c[at] | c[at + 1] << 8);
}

std::uint32_t dword(std::span<const std::uint8_t> c, std::size_t at)
{
    // Each byte is widened before its shift; as an int, a top byte of 0x80 or more would not fit
    // after a shift by 24.
    return static_cast<std::uint32_t>(c[at]) | static_cast<std::uint32_t>(c[at + 1]) << 8 |
           static_cast<std::uint32_t>(c[at + 2]) << 16 | static_cast<std::uint32_t>(c[at + 3]) << 24;
}

void putWord(std::vector<std::uint8_t>& r, std::uint16_t v)
{
    r.push_back(static_cast<std::uint8_t>(v));
    r.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Low byte first, whatever the host's own order: 0x01020304 goes out as 04 03 02 01.
void putDword(std::vector<std::uint8_t>& r, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        r.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void error(std::vector<std::uint8_t>& r, std::uint8_t code)
{
    r.push_back(pid::kError);
    r.push_back(code);
}

// The XCP time units 1 ns (0) .. 1 s (9), in seconds.
constexpr double kUnitSeconds[] = {1e-9, 1e-8, 1e-7, 1e-6, 1e-5, 1e-4, 1e-3, 1e-2, 1e-1, 1.0};

// Mode bits of SET_DAQ_LIST_MODE and GET_DAQ_LIST_MODE.
constexpr std::uint8_t kModeSelected = 0x01; // GET: selected; SET: alternating (not offered)
// SET_DAQ_LIST_MODE refuses this bit, the DTO counter and PID-off; they are named so that the
// refusal can be spelled out.
constexpr std::uint8_t kModeStim = 0x02;
constexpr std::uint8_t kModeDtoCounter = 0x08;
constexpr std::uint8_t kModeTimestamp = 0x10;
constexpr std::uint8_t kModePidOff = 0x20;
// Reported by GET_DAQ_LIST_MODE alone. In a SET it falls outside the accepted mask and is refused.
constexpr std::uint8_t kModeRunning = 0x40;

constexpr std::size_t kTimestampSize = 4;

} // namespace

// Returns the bytes consumed, 0 when more must arrive, or -1 for a length that cannot be a
// command. A 2-byte packet needs 6 bytes in the buffer and returns 6. The counter in bytes 2 and 3
// is not looked at. `packet` is a view into `in`, so it must be used before the buffer changes.
std::ptrdiff_t nextFrame(std::span<const std::uint8_t> in, std::span<const std::uint8_t>& packet)
{
    if (in.size() < 4)
        return 0;
    const std::size_t length = word(in, 0);
    if (length == 0 || length > kMaxCto)
        return -1;
    if (in.size() < 4 + length)
        return 0;
    packet = in.subspan(4, length);
    return static_cast<std::ptrdiff_t>(4 + length);
}

// Picks the finest unit in which the period fits 16 bits. For 0.01 s the units 1, 10 and 100 ns
// give 10,000,000, 1,000,000 and 100,000, all too large; 1 us gives 10,000, so the result is {3,
// 10000}. Rounding absorbs the error of a float such as 0.01.
TimestampUnit timestampUnitFor(float basePeriod)
{
    for (std::uint8_t unit = 0; unit < 10; ++unit) {
        const double ticks = std::round(static_cast<double>(basePeriod) / kUnitSeconds[unit]);
        if (ticks >= 1.0 && ticks <= 65535.0)
            return {unit, static_cast<std::uint16_t>(ticks)};
    }
    // Reached when no unit fits, as with a period above 65535 s; the largest value that can be
    // expressed stands in.
    return {9, 65535};
}

// The same search with a one-byte count: 0.01 s is 1000 units of 10 us, too many, then 100 units
// of 100 us, so cycle is 100 and unit is 5.
void eventCycleFor(float period, std::uint8_t& cycle, std::uint8_t& unit)
{
    for (std::uint8_t u = 0; u < 10; ++u) {
        const double n = std::round(static_cast<double>(period) / kUnitSeconds[u]);
        if (n >= 1.0 && n <= 255.0) {
            cycle = static_cast<std::uint8_t>(n);
            unit = u;
            return;
        }
    }
    cycle = 255;
    unit = 9;
}

// Entries not yet written have size 0 and add nothing, so the sum is also usable while a list is
// being filled.
std::size_t Slave::Odt::bytes() const
{
    std::size_t n = 0;
    for (const Entry& entry : entries)
        n += entry.size;
    return n;
}

Slave::Slave(PortMemory& memory, std::vector<EventChannel> events, Identification id, float basePeriod)
    : memory_(memory), events_(std::move(events)), id_(std::move(id)), timestamp_(timestampUnitFor(basePeriod))
{
}

void Slave::setIdentification(Identification id)
{
    // GET_ID copies from id_ into text_, so a text the master is already uploading is not changed
    // by this.
    std::lock_guard lock(mutex_);
    id_ = std::move(id);
}

bool Slave::connected() const
{
    std::lock_guard lock(mutex_);
    return connected_;
}

bool Slave::daqRunning() const
{
    std::lock_guard lock(mutex_);
    return std::any_of(lists_.begin(), lists_.end(), [](const DaqList& l) { return l.running; });
}

// The effect of DISCONNECT without an answer, for a connection that ended by itself. Running lists
// are dropped with it, so sample() yields nothing for the next master until it sets up its own.
void Slave::lostMaster()
{
    std::lock_guard lock(mutex_);
    connected_ = false;
    freeDaq();
}

// Returns to the one state from which ALLOC_DAQ is accepted. The caller must hold mutex_, except
// that nothing here checks it.
void Slave::freeDaq()
{
    lists_.clear();
    step_ = AllocStep::Freed;
    odtsUsed_ = 0;
    entriesUsed_ = 0;
    pointerSet_ = false;
}

// Returns whether there is an answer in `r`; a refused command also returns true, with an error
// packet. False means silence, for an empty packet or one from a master that has not connected.
bool Slave::command(std::span<const std::uint8_t> c, std::vector<std::uint8_t>& r)
{
    if (c.empty())
        return false;
    std::lock_guard lock(mutex_);
    if (!connected_ && c[0] != cmd::kConnect)
        return false; // a slave that is not connected answers CONNECT only
    handle(c, r);
    return true;
}

// Returns 0 when the n bytes at the address lie within the ports, and sets `offset` from their
// start. Differences are compared rather than sums, so a large n cannot wrap round: with 12 port
// bytes and offset 8, n = 4 passes and n = 5 is out of range.
std::uint8_t Slave::checkRange(std::uint8_t ext, std::uint32_t address, std::size_t n, std::uint32_t& offset) const
{
    if (ext != 0 || address < kPortBase || address - kPortBase >= portBytes())
        return err::kAccessDenied;
    offset = address - kPortBase;
    if (n > portBytes() - offset)
        return err::kOutOfRange;
    return 0;
}

// Takes bytes out of each port's bits by shifting, which gives little-endian order on any host.
// With 4-byte ports, offset 6 is port 1, bits 16 to 23. The range must have passed checkRange().
std::uint8_t Slave::readPorts(std::uint32_t offset, std::size_t n, std::vector<std::uint8_t>& r) const
{
    for (std::size_t at = offset; at < offset + n; ++at) {
        const std::uint32_t bits = memory_.read(at / kPortSize);
        r.push_back(static_cast<std::uint8_t>(bits >> (8 * (at % kPortSize))));
    }
    return 0;
}

// Writes a byte range that may start or end inside a port. With 4-byte ports, 4 bytes at offset 6
// touch ports 1 and 2: the upper half of one and the lower half of the other. `data` must not be
// empty, since the last port is worked out from size - 1.
std::uint8_t Slave::writePorts(std::uint32_t offset, std::span<const std::uint8_t> data)
{
    const std::size_t first = offset / kPortSize;
    const std::size_t last = (offset + data.size() - 1) / kPortSize;
    for (std::size_t port = first; port <= last; ++port) {
        if (!memory_.isInput(port))
            return err::kWriteProtected; // checked for every port before any is written
    }
    for (std::size_t port = first; port <= last; ++port) {
        // The present value is the base, so bytes outside the range keep their contents, and each
        // port is written once, as a whole.
        std::uint32_t bits = memory_.read(port);
        for (std::size_t b = 0; b < kPortSize; ++b) {
            const std::size_t at = port * kPortSize + b;
            if (at >= offset && at < offset + data.size()) {
                bits &= ~(0xffu << (8 * b));
                bits |= static_cast<std::uint32_t>(data[at - offset]) << (8 * b);
            }
        }
        memory_.write(port, bits);
    }
    return 0;
}

// Decides whether a list can run: its ODTs are allocated, an event is set, each entry is filled
// and each ODT fits in one packet.
std::uint8_t Slave::checkList(const DaqList& list) const
{
    if (!list.odtsAllocated || !list.eventSet)
        return err::kDaqConfig;
    for (std::size_t o = 0; o < list.odts.size(); ++o) {
        const Odt& odt = list.odts[o];
        if (std::any_of(odt.entries.begin(), odt.entries.end(), [](const Entry& e) { return e.size == 0; }))
            return err::kDaqConfig;
        // One byte goes to the PID, and the first ODT also carries the timestamp. WRITE_DAQ cannot
        // count those 4 bytes, because the mode may be set after the entries are written.
        const std::size_t room = kMaxDto - 1 - (o == 0 && list.timestamp ? kTimestampSize : 0);
        if (odt.bytes() > room)
            return err::kDaqConfig;
    }
    return 0;
}

// Carries out one command and appends its answer. command() calls it with mutex_ held and at least
// one byte in `c`.
void Slave::handle(std::span<const std::uint8_t> c, std::vector<std::uint8_t>& r)
{
    // Checks the length before a command's fields are read. On false the error answer is already
    // in `r`, so the caller just returns.
    const auto need = [&](std::size_t n) {
        if (c.size() >= n)
            return true;
        error(r, err::kCmdSyntax);
        return false;
    };
    // Taken before the command acts; the allocation commands refuse to change the lists while any
    // of them runs.
    const bool running = std::any_of(lists_.begin(), lists_.end(), [](const DaqList& l) { return l.running; });

    switch (c[0]) {
    case cmd::kConnect:
        connected_ = true;
        r.push_back(pid::kResponse);
        r.push_back(0x05); // resources: calibration and DAQ
        r.push_back(0x80); // little-endian, byte granularity, no block mode, GET_COMM_MODE_INFO offered
        r.push_back(kMaxCto);
        putWord(r, kMaxDto);
        r.push_back(0x01); // protocol layer version
        r.push_back(0x01); // transport layer version
        return;
    case cmd::kDisconnect:
        connected_ = false;
        freeDaq();
        r.push_back(pid::kResponse);
        return;
    case cmd::kGetStatus:
        r.push_back(pid::kResponse);
        r.push_back(running ? 0x40 : 0x00);
        r.push_back(0x00); // no resource is protected
        r.push_back(0x00);
        putWord(r, 0);
        return;
    // The protocol defines this error as the normal answer to SYNCH, so it does not signal a
    // failure.
    case cmd::kSynch: error(r, err::kCmdSynch); return;
    case cmd::kGetCommModeInfo: r.insert(r.end(), {pid::kResponse, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}); return;
    case cmd::kGetId: {
        if (!need(2))
            return;
        // The chosen text is not in the answer, which gives its length; the master fetches it with
        // UPLOAD from the transfer address set below. An unknown type gets a positive answer with
        // length 0.
        switch (c[1]) {
        case 1: text_ = id_.name; break;
        case 2: text_ = id_.name + ".a2l"; break;
        case 4: text_ = id_.a2l; break;
        default: text_.clear(); break;
        }
        mtaArea_ = Mta::Text;
        mta_ = 0;
        r.insert(r.end(), {pid::kResponse, 0x00, 0x00, 0x00});
        putDword(r, static_cast<std::uint32_t>(text_.size()));
        return;
    }
    case cmd::kSetMta:
        if (!need(8))
            return;
        // Any address may be set; an access outside the ports is refused when it is made.
        mtaArea_ = Mta::Ports;
        // 0xffffffff marks an address outside the ports. The commands that use the address test
        // for it and pass 0 instead, because adding kPortBase would wrap round to the address just
        // below the base.
        mta_ = c[3] == 0 && dword(c, 4) >= kPortBase ? dword(c, 4) - kPortBase : 0xffffffffu;
        r.push_back(pid::kResponse);
        return;
    case cmd::kUpload:
    case cmd::kShortUpload: {
        const bool isShort = c[0] == cmd::kShortUpload;
        if (!need(isShort ? 8 : 2))
            return;
        const std::size_t n = c[1];
        // The answer's first byte is the response code, which leaves kMaxCto - 1 for data.
        if (n == 0 || n > kMaxCto - 1u) {
            error(r, err::kOutOfRange);
            return;
        }
        if (isShort) {
            std::uint32_t offset = 0;
            if (const std::uint8_t e = checkRange(c[3], dword(c, 4), n, offset)) {
                error(r, e);
                return;
            }
            r.push_back(pid::kResponse);
            readPorts(offset, n, r);
            mtaArea_ = Mta::Ports;
            // Moves the transfer address past the bytes read, so a plain UPLOAD can go on from
            // there.
            mta_ = offset + static_cast<std::uint32_t>(n);
            return;
        }
        if (mtaArea_ == Mta::Text) {
            // The remaining length is compared, so the sum cannot overflow. A 10-byte text can be
            // read as 7 and then 3 bytes; a further byte is out of range.
            if (mta_ > text_.size() || n > text_.size() - mta_) {
                error(r, err::kOutOfRange);
                return;
            }
            r.push_back(pid::kResponse);
            r.insert(r.end(), text_.begin() + mta_, text_.begin() + mta_ + n);
            mta_ += static_cast<std::uint32_t>(n);
            return;
        }
        std::uint32_t offset = 0;
        if (const std::uint8_t e = checkRange(0, mta_ == 0xffffffffu ? 0 : kPortBase + mta_, n, offset)) {
            error(r, e);
            return;
        }
        r.push_back(pid::kResponse);
        readPorts(offset, n, r);
        mta_ = offset + static_cast<std::uint32_t>(n);
        return;
    }
    case cmd::kDownload:
    case cmd::kShortDownload: {
        const bool isShort = c[0] == cmd::kShortDownload;
        // SHORT_DOWNLOAD carries its own address in bytes 4 to 7, so its data start at 8 instead
        // of 2.
        const std::size_t head = isShort ? 8 : 2;
        if (!need(head))
            return;
        const std::size_t n = c[1];
        if (n == 0 || n > kMaxCto - head) {
            error(r, err::kOutOfRange);
            return;
        }
        // The count is the master's claim; this makes sure that the bytes have arrived before
        // subspan() takes them.
        if (!need(head + n))
            return;
        std::uint32_t offset = 0;
        if (isShort) {
            if (const std::uint8_t e = checkRange(c[3], dword(c, 4), n, offset)) {
                error(r, e);
                return;
            }
        } else if (mtaArea_ == Mta::Text) {
            error(r, err::kWriteProtected);
            return;
        } else if (const std::uint8_t e = checkRange(0, mta_ == 0xffffffffu ? 0 : kPortBase + mta_, n, offset)) {
            error(r, e);
            return;
        }
        if (const std::uint8_t e = writePorts(offset, c.subspan(head, n))) {
            error(r, e);
            return;
        }
        // Reached only after the write succeeded: a refused DOWNLOAD leaves the transfer address
        // alone and can be repeated.
        mtaArea_ = Mta::Ports;
        mta_ = offset + static_cast<std::uint32_t>(n);
        r.push_back(pid::kResponse);
        return;
    }
    case cmd::kBuildChecksum: {
        if (!need(8))
            return;
        const std::uint32_t size = dword(c, 4);
        std::uint32_t offset = 0;
        if (mtaArea_ == Mta::Text) {
            error(r, err::kAccessDenied);
            return;
        }
        if (const std::uint8_t e = checkRange(0, mta_ == 0xffffffffu ? 0 : kPortBase + mta_, size, offset)) {
            error(r, e);
            return;
        }
        // The sum reads whole ports, so both the start and the size must be multiples of 4.
        // checkRange() comes first because it yields the offset tested here.
        if (size == 0 || size % 4 != 0 || offset % 4 != 0) {
            error(r, err::kOutOfRange);
            return;
        }
        // XCP_ADD_44: the sum of the little-endian double words, modulo 2^32.
        std::uint32_t sum = 0;
        // Ports holding 1.0 and 2.0 add 0x3f800000 and 0x40000000, giving 0x7f800000. Unsigned
        // addition supplies the modulo.
        for (std::uint32_t at = offset; at < offset + size; at += 4)
            sum += memory_.read(at / kPortSize);
        mta_ = offset + size;
        r.insert(r.end(), {pid::kResponse, 0x06, 0x00, 0x00});
        putDword(r, sum);
        return;
    }
    case cmd::kGetDaqProcessorInfo:
        // Dynamic, prescaler and timestamps; overload told by an event packet.
        r.insert(r.end(), {pid::kResponse, 0x93});
        putWord(r, static_cast<std::uint16_t>(kMaxDaqLists));
        putWord(r, static_cast<std::uint16_t>(events_.size()));
        r.push_back(0x00); // MIN_DAQ: no predefined lists
        r.push_back(0x30); // absolute ODT numbers, one address extension for all
        return;
    case cmd::kGetDaqResolutionInfo:
        r.insert(r.end(), {pid::kResponse, 0x01, kMaxOdtEntrySize, 0x01, 0x00});
        // The unit sits in the upper four bits and the size in the lower: unit 3 gives 0x34.
        r.push_back(static_cast<std::uint8_t>(timestamp_.unit << 4 | 0x04)); // 4-byte timestamps, not fixed
        putWord(r, timestamp_.ticks);
        return;
    case cmd::kGetDaqEventInfo: {
        if (!need(4))
            return;
        const std::size_t e = word(c, 2);
        if (e >= events_.size()) {
            error(r, err::kOutOfRange);
            return;
        }
        std::uint8_t cycle = 0, unit = 0;
        eventCycleFor(events_[e].period, cycle, unit);
        // The answer has one byte for the name's length, hence the cut at 255. The name itself is
        // fetched with UPLOAD, which replaces any text GET_ID had prepared.
        text_ = events_[e].name.substr(0, 255);
        mtaArea_ = Mta::Text;
        mta_ = 0;
        r.insert(r.end(), {pid::kResponse, 0x84, 0xff, static_cast<std::uint8_t>(text_.size()), cycle, unit, 0x00});
        return;
    }
    // Accepted while lists run, unlike the allocation commands; it ends them by removing them.
    case cmd::kFreeDaq:
        freeDaq();
        r.push_back(pid::kResponse);
        return;
    case cmd::kAllocDaq: {
        if (!need(4))
            return;
        if (running) {
            error(r, err::kDaqActive);
            return;
        }
        // Lists can be allocated once per FREE_DAQ, so an existing configuration is not
        // overwritten by a second request.
        if (step_ != AllocStep::Freed) {
            error(r, err::kSequence);
            return;
        }
        const std::size_t n = word(c, 2);
        if (n > kMaxDaqLists) {
            error(r, err::kMemoryOverflow);
            return;
        }
        lists_.assign(n, DaqList{});
        step_ = AllocStep::Lists;
        r.push_back(pid::kResponse);
        return;
    }
    case cmd::kAllocOdt: {
        if (!need(5))
            return;
        if (running) {
            error(r, err::kDaqActive);
            return;
        }
        // Several lists may get their ODTs one after another, but none once the first entries have
        // been allocated. From then on the PIDs no longer change.
        if (step_ != AllocStep::Lists && step_ != AllocStep::Odts) {
            error(r, err::kSequence);
            return;
        }
        const std::size_t list = word(c, 2);
        const std::size_t n = c[4];
        if (list >= lists_.size()) {
            error(r, err::kOutOfRange);
            return;
        }
        // A flag rather than a test for an empty vector, so that a list given 0 ODTs also counts
        // as done.
        if (lists_[list].odtsAllocated) {
            error(r, err::kSequence);
            return;
        }
        if (n > kMaxOdts - odtsUsed_) {
            error(r, err::kMemoryOverflow);
            return;
        }
        lists_[list].odts.assign(n, Odt{});
        lists_[list].odtsAllocated = true;
        odtsUsed_ += n;
        // PIDs follow the lists' order, whatever order their ODTs were allocated in.
        std::size_t pid = 0;
        // Renumbered after each allocation. Lists with 2, none yet and 3 ODTs start at 0, 2 and 2;
        // when the middle one gets 1, the last moves to 3.
        for (DaqList& each : lists_) {
            each.firstPid = static_cast<std::uint8_t>(pid);
            pid += each.odts.size();
        }
        step_ = AllocStep::Odts;
        r.push_back(pid::kResponse);
        return;
    }
    case cmd::kAllocOdtEntry: {
        if (!need(6))
            return;
        if (running) {
            error(r, err::kDaqActive);
            return;
        }
        if (step_ != AllocStep::Odts && step_ != AllocStep::Entries) {
            error(r, err::kSequence);
            return;
        }
        const std::size_t list = word(c, 2);
        const std::size_t odt = c[4];
        const std::size_t n = c[5];
        if (list >= lists_.size() || odt >= lists_[list].odts.size()) {
            error(r, err::kOutOfRange);
            return;
        }
        Odt& target = lists_[list].odts[odt];
        if (!target.entries.empty()) {
            error(r, err::kSequence);
            return;
        }
        if (n > kMaxOdtEntries - entriesUsed_) {
            error(r, err::kMemoryOverflow);
            return;
        }
        target.entries.assign(n, Entry{});
        entriesUsed_ += n;
        step_ = AllocStep::Entries;
        r.push_back(pid::kResponse);
        return;
    }
    case cmd::kSetDaqPtr: {
        if (!need(6))
            return;
        const std::size_t list = word(c, 2);
        const std::size_t odt = c[4];
        const std::size_t entry = c[5];
        // Tested from the outside in, so each index is used only after it has been found valid.
        if (list >= lists_.size() || odt >= lists_[list].odts.size() || entry >= lists_[list].odts[odt].entries.size()) {
            error(r, err::kOutOfRange);
            return;
        }
        if (lists_[list].running) {
            error(r, err::kDaqActive);
            return;
        }
        pointerSet_ = true;
        ptrList_ = list;
        ptrOdt_ = odt;
        ptrEntry_ = entry;
        r.push_back(pid::kResponse);
        return;
    }
    case cmd::kWriteDaq: {
        if (!need(8))
            return;
        // WRITE_DAQ moves the pointer on by itself, so it may stand one past the last entry; it
        // does not pass on to the next ODT, which needs a new SET_DAQ_PTR.
        if (!pointerSet_ || ptrList_ >= lists_.size() || ptrOdt_ >= lists_[ptrList_].odts.size() ||
            ptrEntry_ >= lists_[ptrList_].odts[ptrOdt_].entries.size()) {
            error(r, err::kSequence); // no pointer, or past the ODT's last entry
            return;
        }
        if (lists_[ptrList_].running) {
            error(r, err::kDaqActive);
            return;
        }
        const std::uint8_t bitOffset = c[1];
        const std::uint8_t size = c[2];
        // A bit offset of 0xff means whole bytes; selecting a single bit is not offered.
        if (bitOffset != 0xff || size == 0 || size > kMaxOdtEntrySize) {
            error(r, err::kOutOfRange);
            return;
        }
        std::uint32_t offset = 0;
        if (const std::uint8_t e = checkRange(c[3], dword(c, 4), size, offset)) {
            error(r, e);
            return;
        }
        Odt& odt = lists_[ptrList_].odts[ptrOdt_];
        // The entry's old size is taken out, as it is being replaced. Rewriting one of two 4-byte
        // entries with 2 bytes gives 8 - 4 + 2 = 6.
        if (odt.bytes() - odt.entries[ptrEntry_].size + size > kMaxDto - 1u) {
            error(r, err::kOutOfRange); // the ODT would not fit in one DTO
            return;
        }
        odt.entries[ptrEntry_] = {offset, size};
        ++ptrEntry_;
        r.push_back(pid::kResponse);
        return;
    }
    case cmd::kSetDaqListMode: {
        if (!need(8))
            return;
        const std::uint8_t mode = c[1];
        const std::size_t list = word(c, 2);
        const std::size_t event = word(c, 4);
        const std::uint8_t prescaler = c[6];
        // The first mask catches modes that are known but not offered, the second any bit without
        // a meaning here. A prescaler counts from 1, so 0 is refused.
        if (list >= lists_.size() || event >= events_.size() || prescaler == 0 ||
            (mode & (kModeSelected | kModeStim | kModeDtoCounter | kModePidOff)) != 0 ||
            (mode & ~(kModeSelected | kModeStim | kModeDtoCounter | kModeTimestamp | kModePidOff)) != 0) {
            error(r, err::kOutOfRange);
            return;
        }
        if (lists_[list].running) {
            error(r, err::kDaqActive);
            return;
        }
        DaqList& target = lists_[list];
        target.timestamp = (mode & kModeTimestamp) != 0;
        target.event = static_cast<std::uint16_t>(event);
        target.eventSet = true;
        target.prescaler = prescaler;
        target.priority = c[7];
        r.push_back(pid::kResponse);
        return;
    }
    case cmd::kGetDaqListMode: {
        if (!need(4))
            return;
        const std::size_t list = word(c, 2);
        if (list >= lists_.size()) {
            error(r, err::kOutOfRange);
            return;
        }
        const DaqList& l = lists_[list];
        r.push_back(pid::kResponse);
        r.push_back(static_cast<std::uint8_t>((l.selected ? kModeSelected : 0) | (l.timestamp ? kModeTimestamp : 0) |
                                              (l.running ? kModeRunning : 0)));
        r.push_back(0x00);
        r.push_back(0x00);
        putWord(r, l.event);
        r.push_back(l.prescaler);
        r.push_back(l.priority);
        return;
    }
    case cmd::kStartStopDaqList: {
        if (!need(4))
            return;
        const std::uint8_t mode = c[1];
        const std::size_t list = word(c, 2);
        if (list >= lists_.size() || mode > 2) {
            error(r, err::kOutOfRange);
            return;
        }
        DaqList& l = lists_[list];
        // Starting and selecting both require a complete list, since START_STOP_SYNCH later starts
        // the selected lists without checking. Stopping needs no check.
        if (mode != 0) {
            if (const std::uint8_t e = checkList(l)) {
                error(r, e);
                return;
            }
        }
        if (mode == 0)
            l.running = false;
        else if (mode == 1) {
            l.running = true;
            // The count starts at zero, so a list with prescaler 3 sends its first packets on the
            // third event after the start.
            l.prescaleCount = 0;
        } else
            l.selected = true;
        r.push_back(pid::kResponse);
        // Tells the master which PIDs to expect: this one for the first ODT, counting up from
        // there.
        r.push_back(l.firstPid);
        return;
    }
    case cmd::kStartStopSynch: {
        if (!need(2))
            return;
        const std::uint8_t mode = c[1];
        if (mode > 2) {
            error(r, err::kOutOfRange);
            return;
        }
        // Mode 0 stops every list, 1 starts the selected ones and 2 stops them. Modes 1 and 2 use
        // up the selection, so the next synchronous start needs a new one; mode 0 leaves it.
        for (DaqList& l : lists_) {
            if (mode == 0)
                l.running = false;
            else if (l.selected) {
                l.running = mode == 1;
                l.prescaleCount = 0;
            }
            if (mode != 0)
                l.selected = false;
        }
        r.push_back(pid::kResponse);
        return;
    }
    case cmd::kGetDaqClock:
        r.insert(r.end(), {pid::kResponse, 0x00, 0x00, 0x00});
        // The low 32 bits of the tick, the same form in which sample() stamps its packets, so the
        // master can compare the two.
        putDword(r, static_cast<std::uint32_t>(memory_.tick()));
        return;
    default: error(r, err::kCmdUnknown); return;
    }
}

// Appends one packet per ODT for each running list of this event whose prescaler is due, and
// returns their number. Each packet is preceded by its 2-byte length, without the transport's
// counter. The row is read as raw bytes, so entry offsets assume its floats lie in port order.
std::size_t Slave::sample(std::size_t event, std::int64_t tick, std::span<const float> row, std::vector<std::uint8_t>& out)
{
    std::lock_guard lock(mutex_);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(row.data());
    const std::size_t rowBytes = row.size_bytes();
    std::size_t packets = 0;
    for (DaqList& list : lists_) {
        if (!list.running || list.event != event)
            continue;
        // With prescaler 3 the count goes 1, 2, 3: two events are passed over and the third is
        // sampled, after which it starts again.
        if (++list.prescaleCount < list.prescaler)
            continue;
        list.prescaleCount = 0;
        for (std::size_t o = 0; o < list.odts.size(); ++o) {
            const Odt& odt = list.odts[o];
            // The length leaves out its own two bytes. A first ODT with a timestamp and two 4-byte
            // entries gives 1 + 4 + 8 = 13; the same entries in a later ODT give 9.
            const std::size_t length = 1 + (o == 0 && list.timestamp ? kTimestampSize : 0) + odt.bytes();
            putWord(out, static_cast<std::uint16_t>(length));
            out.push_back(static_cast<std::uint8_t>(list.firstPid + o));
            if (o == 0 && list.timestamp)
                putDword(out, static_cast<std::uint32_t>(tick));
            for (const Entry& entry : odt.entries) {
                for (std::size_t b = 0; b < entry.size; ++b) {
                    const std::size_t at = entry.offset + b;
                    // A row shorter than an entry expects yields zeros, so the packet still has
                    // the length announced above and nothing is read past the row.
                    out.push_back(at < rowBytes ? bytes[at] : 0);
                }
            }
            ++packets;
        }
    }
    return packets;
}

} // namespace modelhost::xcp
