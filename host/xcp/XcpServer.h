// XCP on Ethernet: the slave's transport. One master at a time, over TCP or UDP (both are
// offered unless one is asked for). Every packet travels behind its header: its length and a
// counter (2 bytes each, little-endian). Commands go to the Slave on this server's own thread;
// data packets of the ticks are queued by sendDaq() from any thread and sent in order. A
// master that stops reading never holds the ticks up: beyond the queue's bound, data packets
// are dropped and counted, and the master gets an EV_DAQ_OVERLOAD event once there is room.
#pragma once

#include "XcpSlave.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace modelhost::xcp {

struct XcpServerOptions {
    std::string bind = "127.0.0.1";
    int port = 5555; // 0: any free port
    bool tcp = true;
    bool udp = true;
    std::size_t queueBytes = 8u << 20; // data packets waiting to be sent, at most
};

class XcpServer {
public:
    // Listens at once (throws RunError when the address cannot be had, InputError for a bad
    // one) and answers from start() on. `onConnect` is called (on the server's thread) when a
    // master connects, before CONNECT is answered.
    XcpServer(Slave& slave, XcpServerOptions options, std::function<void()> onConnect = {});
    void start();
    ~XcpServer();
    XcpServer(const XcpServer&) = delete;
    XcpServer& operator=(const XcpServer&) = delete;

    int tcpPort() const { return tcpPort_; }
    int udpPort() const { return udpPort_; }

    // Queues packets as Slave::sample() appends them (each its length, then its bytes).
    void sendDaq(const std::vector<std::uint8_t>& packets);
    // Samples a row's data packets (`sample` appends them as Slave::sample() does) and queues
    // them in one step against the commands: a packet sampled before a command was taken goes
    // out before its answer, none after the answer to a stop.
    void sendSampled(const std::function<void(std::vector<std::uint8_t>&)>& sample);
    // Queues an event or service packet (never dropped).
    void sendEvent(std::vector<std::uint8_t> packet);

    std::uint64_t droppedPackets() const { return dropped_.load(); }
    std::uint64_t sentDaqPackets() const { return sentDaq_.load(); }

private:
    struct Impl;
    void serve();
    void wake();

    Slave& slave_;
    XcpServerOptions options_;
    std::function<void()> onConnect_;
    int tcpPort_ = 0;
    int udpPort_ = 0;
    Impl* impl_ = nullptr;

    std::mutex orderMutex_; // a command and its answer against a row's sampling and queueing
    std::vector<std::uint8_t> sampled_;
    std::mutex queueMutex_;
    std::deque<std::vector<std::uint8_t>> queue_; // packets without their header
    std::size_t queuedBytes_ = 0;
    bool overloaded_ = false;
    bool masterPresent_ = false;
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint64_t> sentDaq_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace modelhost::xcp
