// The ports of a running session as an XCP slave sees them: the value of each after the last
// whole tick (a write waiting for the next tick boundary reads as written), and the tap on
// the session's rows that feeds the latest values and the DAQ lists of the events due at
// each tick. Shared by `modelhost xcp` and `modelhost serve --xcp`; what a write does is the
// front end's (`onWrite`, called on the server's thread).
#pragma once

#include "ModelInstance.h"
#include "Rows.h"
#include "XcpSlave.h"

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace modelhost::xcp {

class XcpServer;

// The event channels of a layout: one per distinct model period, in model order.
std::vector<EventChannel> eventChannels(const InstanceLayout& layout);

class XcpPorts final : public PortMemory, public RowObserver {
public:
    XcpPorts(const InstanceLayout& layout, std::function<void(std::size_t port, std::uint32_t bits)> onWrite);

    // Where the DAQ packets of the rows go (before the first row).
    void attach(Slave& slave, XcpServer& server);

    // A fresh start: every port's value before the first tick, from `tick` on.
    void reset(const std::vector<std::uint32_t>& values, std::int64_t tick);
    // The write of `port` has been taken by the session: reads see the rows again.
    void taken(std::size_t port, std::uint32_t bits);

    // RowObserver: the row of each tick.
    void observe(std::int64_t tick, std::span<const float> values) override;

    // PortMemory
    std::size_t portCount() const override { return inputs_.size(); }
    bool isInput(std::size_t port) const override { return inputs_[port]; }
    std::uint32_t read(std::size_t port) const override;
    void write(std::size_t port, std::uint32_t bits) override;
    std::int64_t tick() const override;

private:
    std::vector<EventChannel> events_;
    std::vector<bool> inputs_;
    std::function<void(std::size_t, std::uint32_t)> onWrite_;
    Slave* slave_ = nullptr;
    XcpServer* server_ = nullptr;
    std::vector<std::uint8_t> packets_;

    mutable std::mutex mutex_;
    std::vector<std::uint32_t> latest_;
    std::vector<std::optional<std::uint32_t>> pending_;
    std::int64_t tick_ = 0;
};

} // namespace modelhost::xcp
