// The XCP slave's protocol layer: any stream of bytes from a master, cut into frames as the
// Ethernet transport cuts it, never crashes the slave, never writes a port that is not an
// input, and never makes a reply longer than a CTO or a data packet longer than a DTO.
#include "FuzzCommon.h"
#include "XcpSlave.h"

#include <array>
#include <span>
#include <vector>

namespace {

using namespace modelhost::xcp;

class Ports final : public PortMemory {
public:
    std::size_t portCount() const override { return values.size(); }
    bool isInput(std::size_t port) const override { return port < 3; }
    std::uint32_t read(std::size_t port) const override { return values.at(port); }
    void write(std::size_t port, std::uint32_t bits) override
    {
        FUZZ_CHECK(port < 3, "a write reached a port that is not an input");
        values.at(port) = bits;
    }
    std::int64_t tick() const override { return 7; }
    std::array<std::uint32_t, 7> values{1, 2, 3, 4, 5, 6, 7};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Ports ports;
    Slave slave(ports, {{"fast", 0.01f, 1}, {"slow", 0.02f, 2}}, {"Fuzz", "A2L text"}, 0.01f);
    const std::array<float, 7> row{1, 2, 3, 4, 5, 6, 7};
    std::span<const std::uint8_t> in(data, size);
    std::vector<std::uint8_t> reply;
    std::vector<std::uint8_t> dtos;
    std::int64_t tick = 0;
    for (;;) {
        std::span<const std::uint8_t> packet;
        const std::ptrdiff_t used = nextFrame(in, packet);
        if (used <= 0)
            break;
        in = in.subspan(static_cast<std::size_t>(used));
        reply.clear();
        if (slave.command(packet, reply)) {
            FUZZ_CHECK(!reply.empty() && reply.size() <= kMaxCto, "a reply that is empty or longer than a CTO");
        }
        for (std::size_t event = 0; event < 2; ++event) {
            dtos.clear();
            slave.sample(event, tick, row, dtos);
            for (std::size_t at = 0; at < dtos.size();) {
                FUZZ_CHECK(at + 2 <= dtos.size(), "a DTO without its length");
                const std::size_t length = dtos[at] | dtos[at + 1] << 8;
                FUZZ_CHECK(length >= 1 && length <= kMaxDto, "a DTO longer than MAX_DTO");
                at += 2 + length;
                FUZZ_CHECK(at <= dtos.size(), "a DTO shorter than its length");
            }
        }
        ++tick;
    }
    for (std::size_t port = 3; port < ports.values.size(); ++port)
        FUZZ_CHECK(ports.values[port] == port + 1, "an output changed");
    return 0;
}
