/*
 * Holds the port values an XCP slave reads and writes while a session ticks. observe() stores each
 * row and has the server sample the events due. A master's write() waits in pending_ and hides the
 * row's value until taken() or a row confirms it. mutex_ guards the values and the tick.
 */
#include "XcpPorts.h"

#include "XcpServer.h"

#include <algorithm>
#include <cstring>

namespace modelhost::xcp {

std::vector<EventChannel> eventChannels(const InstanceLayout& layout)
{
    std::vector<EventChannel> events;
    for (const ModelInfo& model : layout.models) {
        // Models of one `every` share a channel: A and C at 1 and B at 10 give "A, C" and "B". The
        // index is the event number.
        auto same =
            std::find_if(events.begin(), events.end(), [&](const EventChannel& e) { return e.every == model.every; });
        if (same == events.end())
            events.push_back({model.name, model.period, model.every});
        else
            same->name += ", " + model.name;
    }
    return events;
}

XcpPorts::XcpPorts(const InstanceLayout& layout, std::function<void(std::size_t, std::uint32_t)> onWrite)
    : events_(eventChannels(layout)), onWrite_(std::move(onWrite)), latest_(layout.ports.size(), 0),
      pending_(layout.ports.size())
{
    for (std::size_t port = 0; port < layout.ports.size(); ++port)
        inputs_.push_back(port < layout.inputCount);
}

void XcpPorts::attach(Slave& slave, XcpServer& server)
{
    slave_ = &slave;
    server_ = &server;
}

void XcpPorts::reset(const std::vector<std::uint32_t>& values, std::int64_t tick)
{
    std::lock_guard lock(mutex_);
    std::copy_n(values.begin(), std::min(values.size(), latest_.size()), latest_.begin());
    std::fill(pending_.begin(), pending_.end(), std::nullopt);
    tick_ = tick;
}

void XcpPorts::taken(std::size_t port, std::uint32_t bits)
{
    std::lock_guard lock(mutex_);
    latest_[port] = bits;
    // Compared as bits. A newer write of another value stays pending: after writes of 1.0 and 2.0,
    // taken() for 1.0 leaves 2.0 waiting.
    if (pending_[port] == bits)
        pending_[port].reset();
}

void XcpPorts::observe(std::int64_t tick, std::span<const float> values)
{
    {
        std::lock_guard lock(mutex_);
        std::memcpy(latest_.data(), values.data(), std::min(values.size_bytes(), latest_.size() * sizeof(float)));
        tick_ = tick + 1;
        // A write that a row shows has been taken (where the front end does not say so itself).
        for (std::size_t port = 0; port < pending_.size(); ++port) {
            if (pending_[port] && *pending_[port] == latest_[port])
                pending_[port].reset();
        }
    }
    if (slave_ == nullptr)
        return;
    bool due = false;
    // An `every` of 10 is due at ticks 0, 10, 20; it must not be 0.
    for (const EventChannel& event : events_)
        due = due || tick % event.every == 0;
    if (!due || !slave_->daqRunning())
        return;
    // mutex_ is released by now. Holding it while waiting for the server's order lock could
    // deadlock with a command that reads a port.
    server_->sendSampled([&](std::vector<std::uint8_t>& packets) {
        for (std::size_t e = 0; e < events_.size(); ++e) {
            if (tick % events_[e].every == 0)
                slave_->sample(e, tick, values, packets);
        }
    });
}

std::uint32_t XcpPorts::read(std::size_t port) const
{
    std::lock_guard lock(mutex_);
    return pending_[port] ? *pending_[port] : latest_[port];
}

void XcpPorts::write(std::size_t port, std::uint32_t bits)
{
    {
        std::lock_guard lock(mutex_);
        pending_[port] = bits;
    }
    // Called without the lock, so onWrite_ may call taken(), which needs it.
    onWrite_(port, bits);
}

std::int64_t XcpPorts::tick() const
{
    std::lock_guard lock(mutex_);
    return tick_;
}

} // namespace modelhost::xcp
