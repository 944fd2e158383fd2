// The XCP slave's protocol layer against what a master may send: the normal flow, and every
// length, count, address and order that does not fit, each answered with its error and
// nothing changed.
#include "XcpSlave.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

namespace modelhost::xcp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Eight ports: four inputs, then four outputs, each holding 0x11000000 + its index.
class FakePorts final : public PortMemory {
public:
    // Distinct contents per port show which port and which byte a reply came from: port 5 holds
    // 0x11000005, served as the bytes 05 00 00 11.
    FakePorts()
    {
        for (std::size_t i = 0; i < bits.size(); ++i)
            bits[i] = 0x11000000u + static_cast<std::uint32_t>(i);
    }
    std::size_t portCount() const override { return bits.size(); }
    bool isInput(std::size_t port) const override { return port < 4; }
    // at() throws on an index outside the eight ports, so a slave that reaches too far fails the
    // test instead of touching other memory. write() relies on the same check.
    std::uint32_t read(std::size_t port) const override { return bits.at(port); }
    void write(std::size_t port, std::uint32_t value) override
    {
        bits.at(port) = value;
        // Counted even when the value stays the same, so a test can tell a refused write from one
        // that happened to store equal bits.
        ++writes;
    }
    // A constant, so the reply to GET_DAQ_CLOCK can be compared exactly. The timestamps of sampled
    // rows come from the tick passed to sample(), not from here.
    std::int64_t tick() const override { return 0x1234567; }
    std::array<std::uint32_t, 8> bits{};
    int writes = 0;
};

// Lowest byte first, the byte order the slave announces in its CONNECT reply: 0x11000005 becomes
// 05 00 00 11.
Bytes le32(std::uint32_t v)
{
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

// Takes the first part by value so it can be extended and returned; calls nest to build a packet
// from header, address and data.
Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The whole packet is eight bytes: command, two zero bytes, address extension, then the address.
// Setting an address outside the ports still succeeds; the error comes from the command that uses
// it.
Bytes setMta(std::uint32_t address, std::uint8_t ext = 0)
{
    return cat({cmd::kSetMta, 0, 0, ext}, le32(address));
}

// Address of the first byte of port i. Adding 1 to 3 lands inside that port, and port(8) is the
// first address behind the last one.
constexpr std::uint32_t port(std::size_t i)
{
    return kPortBase + static_cast<std::uint32_t>(i) * kPortSize;
}

// Each test gets its own ports and its own unconnected slave. The ports are declared ahead of the
// slave because its constructor receives them, and members are built in the order of declaration.
class SlaveTest : public ::testing::Test {
protected:
    // The second identification text is 603 bytes long, more than one UPLOAD can return, so
    // reading it takes several commands; the END marker shows that the last piece arrived whole.
    SlaveTest()
        : slave(ports, {{"fast", 0.01f, 1}, {"slow", 0.03f, 3}}, {"Brenvik", std::string(600, 'x') + "END"}, 0.01f)
    {
    }
    // Runs one command against the slave. The reply starts empty on each call, and answered keeps
    // what command() returned, so silence can be told from a reply.
    Bytes send(const Bytes& packet)
    {
        Bytes reply;
        answered = slave.command(packet, reply);
        return reply;
    }
    // An empty reply makes at(0) throw, which also fails the test. A failing ASSERT, by contrast,
    // leaves just this helper and not the calling test.
    void connect() { ASSERT_EQ(send({cmd::kConnect, 0}).at(0), pid::kResponse); }
    // One DAQ list on event 0: ODT 0 holds outputs 4 and 5, with timestamps.
    void configureList(std::uint8_t mode = 0x10, std::uint8_t prescaler = 1)
    {
        // The order matters: lists, then ODTs, then entries, and the pointer before the first
        // WRITE_DAQ; other orders are refused with a sequence error. The second WRITE_DAQ sends no
        // new pointer and relies on the first having moved it to the next entry.
        for (const Bytes& c :
             {Bytes{cmd::kFreeDaq}, Bytes{cmd::kAllocDaq, 0, 1, 0}, Bytes{cmd::kAllocOdt, 0, 0, 0, 1},
              Bytes{cmd::kAllocOdtEntry, 0, 0, 0, 0, 2}, Bytes{cmd::kSetDaqPtr, 0, 0, 0, 0, 0},
              cat({cmd::kWriteDaq, 0xff, 4, 0}, le32(port(4))), cat({cmd::kWriteDaq, 0xff, 4, 0}, le32(port(5))),
              Bytes{cmd::kSetDaqListMode, mode, 0, 0, 0, 0, prescaler, 0}})
            ASSERT_EQ(send(c), Bytes{pid::kResponse}) << int(c[0]);
    }

    FakePorts ports;
    Slave slave;
    bool answered = false;
};

TEST_F(SlaveTest, AnswersNothingButConnectUntilConnected)
{
    // DISCONNECT is among the ignored commands too. Silence is checked both ways: no reply bytes,
    // and command() reporting that there was nothing to answer.
    for (const Bytes& c : {Bytes{cmd::kGetStatus}, setMta(port(0)), Bytes{cmd::kUpload, 4}, Bytes{cmd::kDisconnect}}) {
        EXPECT_TRUE(send(c).empty());
        EXPECT_FALSE(answered);
    }
    // The DTO size is split with its low byte first: 1400, the size the ODT test below counts
    // with, would be sent as 0x78 0x05.
    const Bytes reply = send({cmd::kConnect, 0});
    // Calibration and DAQ; Intel byte order, byte granularity, optional info; MAX_CTO, MAX_DTO; versions.
    EXPECT_EQ(reply, (Bytes{0xff, 0x05, 0x80, 255, kMaxDto & 0xff, kMaxDto >> 8, 1, 1}));
    EXPECT_EQ(send({cmd::kDisconnect}), Bytes{pid::kResponse});
    EXPECT_FALSE(slave.connected());
}

TEST_F(SlaveTest, ShortOrMalformedCommandsAreSyntaxErrors)
{
    connect();
    // No MTA, list or pointer has been set up here, yet the expected error is the syntax one. The
    // slave therefore has to check the length before it looks at state or at the fields
    // themselves.
    const Bytes truncated[] = {
        {cmd::kGetId},
        {cmd::kSetMta, 0, 0, 0, 0x00, 0x00, 0x01},
        {cmd::kUpload},
        {cmd::kShortUpload, 4, 0, 0, 0, 0, 1},
        {cmd::kDownload},
        {cmd::kDownload, 4, 1, 2, 3}, // four bytes announced, three sent
        {cmd::kShortDownload, 4, 0, 0, 0, 0, 1, 0, 1, 2},
        {cmd::kBuildChecksum, 0, 0, 0, 4},
        {cmd::kGetDaqEventInfo, 0, 0},
        {cmd::kAllocDaq, 0, 1},
        {cmd::kAllocOdt, 0, 0, 0},
        {cmd::kAllocOdtEntry, 0, 0, 0, 0},
        {cmd::kSetDaqPtr, 0, 0, 0, 0},
        {cmd::kWriteDaq, 0xff, 4, 0, 0, 0, 1},
        {cmd::kSetDaqListMode, 0x10, 0, 0, 0, 0, 1},
        {cmd::kGetDaqListMode, 0, 0},
        {cmd::kStartStopDaqList, 1, 0},
        {cmd::kStartStopSynch},
    };
    for (const Bytes& c : truncated)
        EXPECT_EQ(send(c), (Bytes{pid::kError, err::kCmdSyntax})) << "command 0x" << std::hex << int(c[0]);
    // The downloads with missing data must not have stored the bytes that did arrive.
    EXPECT_EQ(ports.writes, 0);
}

TEST_F(SlaveTest, UnknownCommandsAndSynch)
{
    connect();
    for (std::uint8_t c : {0x00, 0x7f, 0xc0, 0xf7, 0xf8, 0xeb, 0xd2})
        EXPECT_EQ(send({c}), (Bytes{pid::kError, err::kCmdUnknown})) << int(c);
    // SYNCH has no positive response: its regular answer is an error packet with its own code,
    // which must stay distinct from the one for unknown commands.
    EXPECT_EQ(send({cmd::kSynch}), (Bytes{pid::kError, err::kCmdSynch}));
}

TEST_F(SlaveTest, ReadsReachOnlyThePorts)
{
    connect();
    struct Case {
        const char* what;
        Bytes setup;
        Bytes command;
        Bytes reply;
    };
    // The start address decides the error: a start outside the ports is denied, while a start
    // inside with an end beyond them is out of range. Two bytes from port(1) + 3 are the top byte
    // of port 1, 0x11, and the lowest byte of port 2, 0x02. A count of 255 fails because the
    // response byte would make it 256, one more than a CTO.
    const Case cases[] = {
        {"a whole port", setMta(port(5)), {cmd::kUpload, 4}, cat({0xff}, le32(0x11000005))},
        {"across ports, unaligned", setMta(port(1) + 3), {cmd::kUpload, 2}, {0xff, 0x11, 0x02}},
        {"the last byte", setMta(port(7) + 3), {cmd::kUpload, 1}, {0xff, 0x11}},
        {"one past the end", setMta(port(7) + 1), {cmd::kUpload, 4}, {0xfe, err::kOutOfRange}},
        {"below the ports", setMta(kPortBase - 1), {cmd::kUpload, 1}, {0xfe, err::kAccessDenied}},
        {"after the ports", setMta(port(8)), {cmd::kUpload, 1}, {0xfe, err::kAccessDenied}},
        {"another extension", setMta(port(0), 1), {cmd::kUpload, 1}, {0xfe, err::kAccessDenied}},
        {"address 0xffffffff", setMta(0xffffffffu), {cmd::kUpload, 1}, {0xfe, err::kAccessDenied}},
        {"no elements", setMta(port(0)), {cmd::kUpload, 0}, {0xfe, err::kOutOfRange}},
        {"more than a CTO holds", setMta(port(0)), {cmd::kUpload, 255}, {0xfe, err::kOutOfRange}},
        {"short upload", {}, cat({cmd::kShortUpload, 4, 0, 0}, le32(port(6))), cat({0xff}, le32(0x11000006))},
        {"short upload past the end", {}, cat({cmd::kShortUpload, 8, 0, 0}, le32(port(7))), {0xfe, err::kOutOfRange}},
        {"short upload, wrong extension", {}, cat({cmd::kShortUpload, 4, 0, 2}, le32(port(0))), {0xfe, err::kAccessDenied}},
    };
    for (const Case& c : cases) {
        // SHORT_UPLOAD carries its own address, so those cases have no setup. For the others
        // SET_MTA must succeed even with a bad address, which leaves the refusal to the UPLOAD.
        if (!c.setup.empty()) {
            ASSERT_EQ(send(c.setup), Bytes{pid::kResponse}) << c.what;
        }
        EXPECT_EQ(send(c.command), c.reply) << c.what;
    }
}

TEST_F(SlaveTest, UploadsFollowTheMta)
{
    connect();
    send(setMta(port(0)));
    // Two identical commands with no SET_MTA between them: the first returns port 0 and must
    // advance the address by its four bytes for the second to return port 1.
    EXPECT_EQ(send({cmd::kUpload, 4}), cat({0xff}, le32(0x11000000)));
    EXPECT_EQ(send({cmd::kUpload, 4}), cat({0xff}, le32(0x11000001))); // the MTA moved on
}

TEST_F(SlaveTest, WritesReachOnlyInputsAndChangeNothingWhenRefused)
{
    connect();
    struct Case {
        const char* what;
        Bytes command;
        Bytes reply;
    };
    // The eight-byte case starts in input 3 and runs into output 4, so the whole range has to be
    // checked before the first byte is stored. With 248 data bytes, the eight header bytes would
    // bring the packet to 256; the count is refused as out of range although the data is absent.
    const Case cases[] = {
        {"an output", cat({cmd::kShortDownload, 4, 0, 0}, cat(le32(port(4)), le32(1))), {0xfe, err::kWriteProtected}},
        {"an input and an output",
         cat({cmd::kShortDownload, 8, 0, 0}, cat(le32(port(3)), cat(le32(1), le32(2)))),
         {0xfe, err::kWriteProtected}},
        {"past the ports", cat({cmd::kShortDownload, 4, 0, 0}, cat(le32(port(8)), le32(1))), {0xfe, err::kAccessDenied}},
        {"more than a CTO holds", cat({cmd::kShortDownload, 248, 0, 0}, le32(port(0))), {0xfe, err::kOutOfRange}},
        {"no bytes", cat({cmd::kShortDownload, 0, 0, 0}, le32(port(0))), {0xfe, err::kOutOfRange}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(send(c.command), c.reply) << c.what;
    EXPECT_EQ(ports.writes, 0);
    // Input 3 was a legal target by itself; its old value shows that the mixed write was not
    // carried out in part.
    EXPECT_EQ(ports.bits[3], 0x11000003u);

    // A write to an input, whole and by its bytes; the A2L's MTA is not writable.
    EXPECT_EQ(send(cat({cmd::kShortDownload, 4, 0, 0}, cat(le32(port(1)), le32(0x7fc00007)))), Bytes{pid::kResponse});
    // This bit pattern is a NaN with a payload. It must arrive unchanged, so the value has to
    // travel as bits and not through float arithmetic.
    EXPECT_EQ(ports.bits[1], 0x7fc00007u);
    send(setMta(port(2) + 1));
    EXPECT_EQ(send({cmd::kDownload, 2, 0xaa, 0xbb}), Bytes{pid::kResponse});
    // Bytes 1 and 2 of 0x11000002 are replaced by 0xaa and 0xbb, while the lowest and highest
    // bytes keep 0x02 and 0x11. A partial write has to merge with what the port held.
    EXPECT_EQ(ports.bits[2], 0x11bbaa02u);
    // GET_ID moves the MTA from the port to the identification text, so the next DOWNLOAD aims at
    // the text and is refused.
    send({cmd::kGetId, 4});
    EXPECT_EQ(send({cmd::kDownload, 1, 0}), (Bytes{pid::kError, err::kWriteProtected}));
}

TEST_F(SlaveTest, GetIdUploadsTheA2lAndEventNames)
{
    connect();
    const Bytes head = send({cmd::kGetId, 4});
    // The reply gives just the length; the text itself is fetched through the MTA that GET_ID has
    // set.
    ASSERT_EQ(head, cat({0xff, 0, 0, 0}, le32(603)));
    std::string text;
    while (text.size() < 603) {
        // A CTO of 255 bytes leaves 254 for data after the response byte, so 603 bytes arrive as
        // 254, 254 and 95.
        const std::size_t n = std::min<std::size_t>(254, 603 - text.size());
        const Bytes part = send({cmd::kUpload, static_cast<std::uint8_t>(n)});
        // This has to stop the test on an error or a short reply; otherwise wrong bytes would be
        // appended as text, or the loop might never reach 603.
        ASSERT_EQ(part.size(), n + 1);
        text.append(part.begin() + 1, part.end());
    }
    EXPECT_EQ(text.substr(600), "END");
    EXPECT_EQ(send({cmd::kUpload, 1}), (Bytes{0xfe, err::kOutOfRange})) << "past the end of the text";
    EXPECT_EQ(send({cmd::kGetId, 1}), cat({0xff, 0, 0, 0}, le32(7)));
    EXPECT_EQ(send({cmd::kUpload, 7}), (Bytes{0xff, 'B', 'r', 'e', 'n', 'v', 'i', 'k'}));
    // A missing identification is a normal reply with length zero, not an error.
    EXPECT_EQ(send({cmd::kGetId, 3}), cat({0xff, 0, 0, 0}, le32(0))) << "no URL";
    // Event 1: DAQ, consistent per event, 30 ms as 30 x 1 ms; its name from the MTA.
    EXPECT_EQ(send({cmd::kGetDaqEventInfo, 0, 1, 0}), (Bytes{0xff, 0x84, 0xff, 4, 30, 6, 0}));
    // The fourth byte of the event reply is the length of the name, 4, and the command leaves the
    // MTA at the name's first character.
    EXPECT_EQ(send({cmd::kUpload, 4}), (Bytes{0xff, 's', 'l', 'o', 'w'}));
    EXPECT_EQ(send({cmd::kGetDaqEventInfo, 0, 2, 0}), (Bytes{0xfe, err::kOutOfRange}));
}

TEST_F(SlaveTest, ChecksumIsTheSumOfTheDoubleWords)
{
    connect();
    send(setMta(port(0)));
    // Eight ports of four bytes make the 32 bytes requested, and the expected sum is 8 *
    // 0x11000000 + 28 = 0x8800001c.
    std::uint32_t sum = 0;
    for (std::uint32_t i = 0; i < 8; ++i)
        sum += 0x11000000u + i;
    EXPECT_EQ(send(cat({cmd::kBuildChecksum, 0, 0, 0}, le32(32))), cat({0xff, 0x06, 0, 0}, le32(sum)));
    // Nothing to sum, a size that is no multiple of four, one double word beyond the ports, and a
    // size whose end address would wrap around 32 bits.
    for (std::uint32_t size : {0u, 3u, 36u, 0xffffffffu}) {
        send(setMta(port(0)));
        EXPECT_EQ(send(cat({cmd::kBuildChecksum, 0, 0, 0}, le32(size))), (Bytes{0xfe, err::kOutOfRange})) << size;
    }
}

TEST_F(SlaveTest, DynamicDaqRefusesWhatDoesNotFitOrComesOutOfOrder)
{
    connect();
    struct Case {
        const char* what;
        Bytes command;
        std::uint8_t error;
    };
    // Each case from a freshly freed configuration with one list of one ODT of two entries
    // allocated, unless the case itself comes earlier in the sequence.
    const Case cases[] = {
        {"a second ALLOC_DAQ", {cmd::kAllocDaq, 0, 1, 0}, err::kSequence},
        {"ODTs once entries are allocated", {cmd::kAllocOdt, 0, 0, 0, 1}, err::kSequence},
        {"entries for an ODT that is not there", {cmd::kAllocOdtEntry, 0, 0, 0, 1, 1}, err::kOutOfRange},
        {"the pointer past the entries", {cmd::kSetDaqPtr, 0, 0, 0, 0, 2}, err::kOutOfRange},
        {"the pointer on a list that is not there", {cmd::kSetDaqPtr, 0, 5, 0, 0, 0}, err::kOutOfRange},
        {"WRITE_DAQ with a bit offset", cat({cmd::kWriteDaq, 0, 4, 0}, le32(port(4))), err::kOutOfRange},
        {"WRITE_DAQ of no bytes", cat({cmd::kWriteDaq, 0xff, 0, 0}, le32(port(4))), err::kOutOfRange},
        {"WRITE_DAQ outside the ports", cat({cmd::kWriteDaq, 0xff, 4, 0}, le32(0x1000)), err::kAccessDenied},
        {"WRITE_DAQ past the last port", cat({cmd::kWriteDaq, 0xff, 8, 0}, le32(port(7))), err::kOutOfRange},
        {"WRITE_DAQ at extension 1", cat({cmd::kWriteDaq, 0xff, 4, 1}, le32(port(4))), err::kAccessDenied},
        {"a mode on an event that is not there", {cmd::kSetDaqListMode, 0x10, 0, 0, 2, 0, 1, 0}, err::kOutOfRange},
        {"a STIM list", {cmd::kSetDaqListMode, 0x02, 0, 0, 0, 0, 1, 0}, err::kOutOfRange},
        {"PID_OFF", {cmd::kSetDaqListMode, 0x20, 0, 0, 0, 0, 1, 0}, err::kOutOfRange},
        {"prescaler 0", {cmd::kSetDaqListMode, 0x10, 0, 0, 0, 0, 0, 0}, err::kOutOfRange},
        {"a mode of a list that is not there", {cmd::kSetDaqListMode, 0x10, 1, 0, 0, 0, 1, 0}, err::kOutOfRange},
        {"starting a list whose entries are not written", {cmd::kStartStopDaqList, 1, 0, 0}, err::kDaqConfig},
        {"START_STOP_DAQ_LIST mode 3", {cmd::kStartStopDaqList, 3, 0, 0}, err::kOutOfRange},
        {"START_STOP_SYNCH mode 3", {cmd::kStartStopSynch, 3}, err::kOutOfRange},
        {"GET_DAQ_LIST_MODE of a list that is not there", {cmd::kGetDaqListMode, 0, 1, 0}, err::kOutOfRange},
    };
    // FREE_DAQ at the head of the setup clears what the previous case left behind. The setup ends
    // with the pointer on the first entry and nothing written, which the WRITE_DAQ cases and the
    // one about starting an unwritten list depend on.
    for (const Case& c : cases) {
        for (const Bytes& setup : {Bytes{cmd::kFreeDaq}, Bytes{cmd::kAllocDaq, 0, 1, 0}, Bytes{cmd::kAllocOdt, 0, 0, 0, 1},
                                   Bytes{cmd::kAllocOdtEntry, 0, 0, 0, 0, 2}, Bytes{cmd::kSetDaqPtr, 0, 0, 0, 0, 0}})
            ASSERT_EQ(send(setup), Bytes{pid::kResponse}) << c.what;
        EXPECT_EQ(send(c.command), (Bytes{pid::kError, c.error})) << c.what;
    }

    struct Limit {
        const char* what;
        std::vector<Bytes> commands; // from a freed configuration; the last one fails
        std::uint8_t error;
    };
    // The limits count across the whole configuration: 200 ODTs in one list and 53 in another are
    // 253 together, and the second request is the one refused.
    const Limit limits[] = {
        {"ODTs before lists", {{cmd::kAllocOdt, 0, 0, 0, 1}}, err::kSequence},
        {"entries before ODTs", {{cmd::kAllocDaq, 0, 1, 0}, {cmd::kAllocOdtEntry, 0, 0, 0, 0, 1}}, err::kSequence},
        {"lists after ODTs",
         {{cmd::kAllocDaq, 0, 1, 0}, {cmd::kAllocOdt, 0, 0, 0, 1}, {cmd::kAllocDaq, 0, 1, 0}},
         err::kSequence},
        {"ODTs after entries",
         {{cmd::kAllocDaq, 0, 2, 0},
          {cmd::kAllocOdt, 0, 0, 0, 1},
          {cmd::kAllocOdtEntry, 0, 0, 0, 0, 1},
          {cmd::kAllocOdt, 0, 1, 0, 1}},
         err::kSequence},
        {"ODTs for a list that is not there", {{cmd::kAllocDaq, 0, 1, 0}, {cmd::kAllocOdt, 0, 1, 0, 1}}, err::kOutOfRange},
        {"ODTs for one list twice",
         {{cmd::kAllocDaq, 0, 1, 0}, {cmd::kAllocOdt, 0, 0, 0, 1}, {cmd::kAllocOdt, 0, 0, 0, 1}},
         err::kSequence},
        {"65 lists", {{cmd::kAllocDaq, 0, 65, 0}}, err::kMemoryOverflow},
        {"65535 lists", {{cmd::kAllocDaq, 0, 0xff, 0xff}}, err::kMemoryOverflow},
        {"253 ODTs",
         {{cmd::kAllocDaq, 0, 2, 0}, {cmd::kAllocOdt, 0, 0, 0, 200}, {cmd::kAllocOdt, 0, 1, 0, 53}},
         err::kMemoryOverflow},
        {"4097 entries",
         [] {
             // An entry count is a single byte, so 4097 entries need several ODTs: 16 * 255 =
             // 4080, and 17 more in the last one.
             std::vector<Bytes> c{{cmd::kAllocDaq, 0, 1, 0}, {cmd::kAllocOdt, 0, 0, 0, 17}};
             for (std::uint8_t odt = 0; odt < 17; ++odt)
                 c.push_back({cmd::kAllocOdtEntry, 0, 0, 0, odt, odt < 16 ? std::uint8_t{255} : std::uint8_t{17}});
             return c;
         }(),
         err::kMemoryOverflow},
        {"WRITE_DAQ with no pointer",
         {{cmd::kAllocDaq, 0, 1, 0}, cat({cmd::kWriteDaq, 0xff, 4, 0}, le32(port(4)))},
         err::kSequence},
    };
    for (const Limit& l : limits) {
        ASSERT_EQ(send({cmd::kFreeDaq}), Bytes{pid::kResponse});
        // The commands before the last have to succeed, so the expected error belongs to the last
        // one and not to a broken preparation.
        for (std::size_t i = 0; i + 1 < l.commands.size(); ++i)
            ASSERT_EQ(send(l.commands[i]), Bytes{pid::kResponse}) << l.what << " step " << i;
        EXPECT_EQ(send(l.commands.back()), (Bytes{pid::kError, l.error})) << l.what;
    }
}

TEST_F(SlaveTest, AnOdtThatWouldNotFitOneDtoIsRefused)
{
    connect();
    // Entries of the whole port area (32 bytes): 43 of them fill 1376 bytes, a 44th would
    // make 1408 and the PID, more than a DTO of 1400 holds.
    for (const Bytes& c : {Bytes{cmd::kFreeDaq}, Bytes{cmd::kAllocDaq, 0, 1, 0}, Bytes{cmd::kAllocOdt, 0, 0, 0, 1},
                           Bytes{cmd::kAllocOdtEntry, 0, 0, 0, 0, 44}, Bytes{cmd::kSetDaqPtr, 0, 0, 0, 0, 0}})
        ASSERT_EQ(send(c), Bytes{pid::kResponse});
    for (int i = 0; i < 43; ++i)
        ASSERT_EQ(send(cat({cmd::kWriteDaq, 0xff, 32, 0}, le32(port(0)))), Bytes{pid::kResponse}) << i;
    EXPECT_EQ(send(cat({cmd::kWriteDaq, 0xff, 32, 0}, le32(port(0)))), (Bytes{pid::kError, err::kOutOfRange}));
    // The refused entry must leave the pointer where it was, on the 44th and last entry. Four
    // bytes still fit there: 1376 + 4 = 1380, and the PID.
    EXPECT_EQ(send(cat({cmd::kWriteDaq, 0xff, 4, 0}, le32(port(0)))), Bytes{pid::kResponse});
}

TEST_F(SlaveTest, ARunningListSamplesItsEventsRowsWithTheTickAsTimestamp)
{
    connect();
    configureList();
    // Mode 2 selects the list without starting it; START_STOP_SYNCH with mode 1 then starts what
    // is selected. The mode read back in between is 0x11: the configured 0x10 plus the selected
    // bit.
    EXPECT_EQ(send({cmd::kStartStopDaqList, 2, 0, 0}), (Bytes{0xff, 0x00})) << "selected; first PID 0";
    EXPECT_EQ(send({cmd::kGetDaqListMode, 0, 0, 0}), (Bytes{0xff, 0x11, 0, 0, 0, 0, 1, 0}));
    EXPECT_EQ(send({cmd::kStartStopSynch, 1}), Bytes{pid::kResponse});
    EXPECT_TRUE(slave.daqRunning());
    EXPECT_EQ(send({cmd::kGetStatus}).at(1), 0x40) << "DAQ running";
    // While a list runs, the reason given is the active DAQ, although the allocation would also be
    // out of sequence.
    EXPECT_EQ(send({cmd::kAllocDaq, 0, 1, 0}), (Bytes{pid::kError, err::kDaqActive}));

    std::array<float, 8> row{};
    // These are signalling NaNs: loading and storing one through the x87 unit would set its quiet
    // bit and change 0x7fa00004 to 0x7fe00004.
    for (std::size_t i = 0; i < row.size(); ++i)
        row[i] = std::bit_cast<float>(0x7fa00000u + static_cast<std::uint32_t>(i)); // NaN payloads travel as they are
    Bytes out;
    EXPECT_EQ(slave.sample(1, 9, row, out), 0u) << "not its event";
    EXPECT_EQ(slave.sample(0, 0x10203, row, out), 1u);
    // The length 13 is the PID, four timestamp bytes and two values of four bytes. The row is
    // indexed by port, so ports 4 and 5 give the patterns ending in 4 and 5.
    EXPECT_EQ(out, cat(cat({13, 0, 0x00}, le32(0x10203)), cat(le32(0x7fa00004), le32(0x7fa00005))));

    EXPECT_EQ(send({cmd::kStartStopSynch, 0}), Bytes{pid::kResponse});
    out.clear();
    EXPECT_EQ(slave.sample(0, 1, row, out), 0u) << "stopped";
    EXPECT_EQ(send({cmd::kGetDaqClock}), cat({0xff, 0, 0, 0}, le32(0x1234567)));
}

TEST_F(SlaveTest, PrescalerAndDisconnectAndALostMaster)
{
    connect();
    configureList(0x00, 3);
    // Mode 1 starts this list directly, with no START_STOP_SYNCH.
    ASSERT_EQ(send({cmd::kStartStopDaqList, 1, 0, 0}), (Bytes{0xff, 0x00}));
    std::array<float, 8> row{};
    Bytes out;
    std::size_t packets = 0;
    for (int tick = 0; tick < 9; ++tick)
        packets += slave.sample(0, tick, row, out);
    EXPECT_EQ(packets, 3u) << "every third row";
    // The packets are appended to the same buffer: three times two length bytes, one PID and two
    // four-byte values, 33 bytes in all.
    EXPECT_EQ(out.size(), 3u * (2 + 1 + 8)) << "no timestamp";

    // The connection ends here without a DISCONNECT, and the slave still has to stop the list and
    // drop its configuration.
    slave.lostMaster();
    EXPECT_FALSE(slave.connected());
    EXPECT_FALSE(slave.daqRunning()) << "a master that went away leaves no DAQ running";
    connect();
    EXPECT_EQ(send({cmd::kGetDaqListMode, 0, 0, 0}), (Bytes{0xfe, err::kOutOfRange})) << "its configuration went too";
}

TEST(XcpFrames, HeaderLengthsAreChecked)
{
    struct Case {
        Bytes in;
        std::ptrdiff_t used;
    };
    // The header is four bytes, with the payload length in the first two, low byte first. A result
    // of 0 means wait for more bytes, -1 a length that can never be valid, and a positive result
    // the bytes consumed. A length of 0 or 256 is refused from the header alone.
    const Case cases[] = {
        {{}, 0},
        {{1, 0, 0}, 0},
        {{1, 0, 0, 0}, 0},
        {{1, 0, 5, 0, 0xff}, 5},
        {{2, 0, 0, 0, 0xff, 0}, 6},
        {{0, 0, 0, 0}, -1},
        {{0, 1, 0, 0}, -1},   // 256: more than a command can be
        {{0xff, 0, 0, 0}, 0}, // 255: waits for its bytes
        {{0xff, 0xff, 0, 0}, -1},
    };
    for (const Case& c : cases) {
        std::span<const std::uint8_t> packet;
        EXPECT_EQ(nextFrame(c.in, packet), c.used) << c.in.size();
        if (c.used > 0) {
            // The packet handed out excludes the header: 5 bytes consumed leave a payload of 1.
            EXPECT_EQ(packet.size(), static_cast<std::size_t>(c.used - 4));
        }
    }
}

TEST(XcpUnits, TimestampAndEventCycles)
{
    // In the next finer unit, 100 ns, the count would be 100000, too large for 16 bits. The 100 s
    // case is alike: it would need 100000 steps of 1 ms.
    EXPECT_EQ(timestampUnitFor(0.01f).unit, 3); // 10000 x 1 us
    EXPECT_EQ(timestampUnitFor(0.01f).ticks, 10000);
    EXPECT_EQ(timestampUnitFor(1e-9f).unit, 0);
    EXPECT_EQ(timestampUnitFor(100.0f).unit, 7); // 10000 x 10 ms
    std::uint8_t cycle = 0, unit = 0;
    // The cycle is a single byte, so 10 ms cannot be given as 1000 x 10 us and becomes 100 x 100
    // us; 0.25 s becomes 250 x 1 ms, since 2500 x 100 us would not fit.
    eventCycleFor(0.01f, cycle, unit);
    EXPECT_EQ(cycle, 100);
    EXPECT_EQ(unit, 5); // 100 x 100 us
    eventCycleFor(0.25f, cycle, unit);
    EXPECT_EQ(cycle, 250);
    EXPECT_EQ(unit, 6);
}

} // namespace
} // namespace modelhost::xcp
