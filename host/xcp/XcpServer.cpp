/*
 * Carries XCP packets between the slave and one master on TCP or UDP. A single thread in serve()
 * waits in select(), cuts incoming bytes into frames, hands the packets to the slave and sends
 * what is queued. Other threads do not touch the master's socket: they add to queue_ through
 * sendSampled(), sendDaq() or sendEvent() and wake the thread with a datagram. queueMutex_ guards
 * the queue and masterPresent_. orderMutex_ keeps sampling and command handling apart, and is
 * taken first where both are needed. The ports are known after construction, but nothing is
 * answered before start().
 */
#include "XcpServer.h"

#include "Errors.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace modelhost::xcp {
namespace {

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
void closeSocket(Socket s)
{
    closesocket(s);
}
bool wouldBlock()
{
    return WSAGetLastError() == WSAEWOULDBLOCK;
}
void setNonBlocking(Socket s)
{
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
}
std::string socketError()
{
    return "socket error " + std::to_string(WSAGetLastError());
}
using Length = int;
// Winsock must be started before the first socket call and released after the last, so Impl holds
// one of these for its whole life.
struct SocketLibrary {
    SocketLibrary()
    {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~SocketLibrary() { WSACleanup(); }
};
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
void closeSocket(Socket s)
{
    ::close(s);
}
// EINTR counts as well: a call interrupted by a signal is to be tried again and is no reason to
// drop the master.
bool wouldBlock()
{
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}
void setNonBlocking(Socket s)
{
    ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK);
}
std::string socketError()
{
    return std::strerror(errno);
}
using Length = socklen_t;
struct SocketLibrary {};
#endif

// 64u << 10 is 65536 bytes. With that much still unsent to a TCP master, flush() takes no further
// packets from the queue.
constexpr std::size_t kMaxOutBuffer = 64u << 10;

// inet_pton() accepts numeric addresses only, so a host name such as "localhost" ends in the
// InputError.
sockaddr_in addressOf(const std::string& bind, int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, bind.c_str(), &address.sin_addr) != 1)
        throw InputError("--bind " + bind + ": expected an IPv4 address such as 127.0.0.1 or 0.0.0.0");
    return address;
}

Socket openSocket(int type, const sockaddr_in& address, const char* what)
{
    const Socket s = ::socket(AF_INET, type, 0);
    if (s == kNoSocket)
        throw RunError(std::string("xcp: cannot open the ") + what + " socket: " + socketError());
    if (type == SOCK_STREAM) {
        int on = 1;
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    }
    if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // The text is fetched before the socket is closed, because closing may overwrite the error
        // code.
        const std::string error = socketError();
        closeSocket(s);
        throw RunError(std::string("xcp: cannot listen on ") + what + " port " + std::to_string(ntohs(address.sin_port)) +
                       ": " + error);
    }
    if (type == SOCK_STREAM && ::listen(s, 4) != 0) {
        const std::string error = socketError();
        closeSocket(s);
        throw RunError(std::string("xcp: cannot listen on TCP: ") + error);
    }
    // The one serving thread must not hang in accept() or recv() when what select() reported is
    // gone by the time of the call.
    setNonBlocking(s);
    return s;
}

// Asks the system for the number, as a socket bound to port 0 gets a free one that only
// getsockname() can tell.
int portOf(Socket s)
{
    sockaddr_in address{};
    Length length = sizeof address;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

bool samePeer(const sockaddr_in& a, const sockaddr_in& b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

} // namespace

// At most one of `client` and `udpMaster` is set; that is the master. There is no lock: once
// started, only serve() uses these members, except for wakeIn and wakeAddress, which wake() reads
// and nobody changes.
struct XcpServer::Impl {
    SocketLibrary library;
    Socket listener = kNoSocket;
    Socket udp = kNoSocket;
    Socket wakeIn = kNoSocket; // a datagram to itself wakes the server's select()
    sockaddr_in wakeAddress{};
    Socket client = kNoSocket; // the TCP master
    bool udpMaster = false;
    sockaddr_in udpPeer{};
    std::vector<std::uint8_t> in;  // TCP bytes not yet a whole frame
    std::vector<std::uint8_t> out; // TCP bytes not yet sent
    std::uint16_t counter = 0;

    // The body runs before the members are destroyed, so the sockets are closed while `library`
    // still keeps the socket library up.
    ~Impl()
    {
        for (Socket s : {listener, udp, wakeIn, client}) {
            if (s != kNoSocket)
                closeSocket(s);
        }
    }
};

XcpServer::XcpServer(Slave& slave, XcpServerOptions options, std::function<void()> onConnect)
    : slave_(slave), options_(std::move(options)), onConnect_(std::move(onConnect)), impl_(new Impl)
{
    try {
        const sockaddr_in address = addressOf(options_.bind, options_.port);
        if (options_.tcp) {
            impl_->listener = openSocket(SOCK_STREAM, address, "TCP");
            tcpPort_ = portOf(impl_->listener);
        }
        if (options_.udp) {
            // Both on one port number when the port is chosen by the system.
            sockaddr_in udpAddress = address;
            if (options_.port == 0 && tcpPort_ != 0)
                udpAddress.sin_port = htons(static_cast<std::uint16_t>(tcpPort_));
            impl_->udp = openSocket(SOCK_DGRAM, udpAddress, "UDP");
            udpPort_ = portOf(impl_->udp);
        }
        // Bound to the loopback address on a port of the system's choice, which is read back to
        // give wake() its target.
        impl_->wakeIn = openSocket(SOCK_DGRAM, addressOf("127.0.0.1", 0), "wake-up");
        impl_->wakeAddress = addressOf("127.0.0.1", portOf(impl_->wakeIn));
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the sockets
        // opened so far are closed here.
        delete impl_;
        throw;
    }
}

void XcpServer::start()
{
    thread_ = std::thread([this] { serve(); });
}

XcpServer::~XcpServer()
{
    // Set before the wake-up, so the thread finds it when select() returns. The join must precede
    // the delete, because serve() works on impl_ to its end.
    stop_.store(true);
    if (thread_.joinable()) {
        wake();
        thread_.join();
    }
    delete impl_;
}

void XcpServer::wake()
{
    const char byte = 0;
    ::sendto(impl_->wakeIn, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&impl_->wakeAddress),
             sizeof impl_->wakeAddress);
}

// `packets` is a sequence of records, each a two-byte length, low byte first, and that many bytes.
// With 08 00 in front, the length is 8 and the next record starts 10 bytes on. Without a master
// everything is discarded and not counted as dropped.
void XcpServer::sendDaq(const std::vector<std::uint8_t>& packets)
{
    if (packets.empty())
        return;
    {
        std::lock_guard lock(queueMutex_);
        if (!masterPresent_)
            return;
        for (std::size_t at = 0; at + 2 <= packets.size();) {
            const std::size_t length = packets[at] | packets[at + 1] << 8;
            at += 2;
            // A packet that would exceed the limit is dropped and counted. The first one that fits
            // again is preceded by a single overload event, so the master learns of the gap at the
            // place where it occurred.
            if (queuedBytes_ + length > options_.queueBytes) {
                overloaded_ = true;
                dropped_.fetch_add(1);
            } else {
                if (overloaded_) {
                    queue_.push_back({pid::kEvent, ev::kDaqOverload});
                    queuedBytes_ += queue_.back().size();
                    overloaded_ = false;
                }
                queue_.emplace_back(packets.begin() + static_cast<std::ptrdiff_t>(at),
                                    packets.begin() + static_cast<std::ptrdiff_t>(at + length));
                queuedBytes_ += length;
            }
            at += length;
        }
    }
    wake();
}

void XcpServer::sendSampled(const std::function<void(std::vector<std::uint8_t>&)>& sample)
{
    // Sampling and queuing are one step under this lock, so the answer to a command cannot
    // overtake data that was sampled before it. `sample` runs with the lock held and must not call
    // sendSampled() itself.
    std::lock_guard order(orderMutex_);
    sampled_.clear();
    sample(sampled_);
    sendDaq(sampled_);
}

// The packet counts towards queuedBytes_ but is not held to the queueBytes limit, so an event is
// queued even when data packets are being dropped.
void XcpServer::sendEvent(std::vector<std::uint8_t> packet)
{
    {
        std::lock_guard lock(queueMutex_);
        if (!masterPresent_)
            return;
        queue_.push_back(std::move(packet));
        queuedBytes_ += queue_.back().size();
    }
    wake();
}

void XcpServer::serve()
{
    Impl& s = *impl_;
    std::vector<std::uint8_t> reply;
    std::vector<std::uint8_t> datagram(65536);

    // Puts the four-byte Ethernet header in front: length, then counter, both low byte first. A
    // packet of 8 bytes at counter 258 starts with 08 00 02 01. The counter goes from 65535 back
    // to 0.
    const auto frame = [&](const std::vector<std::uint8_t>& packet, std::vector<std::uint8_t>& into) {
        into.push_back(static_cast<std::uint8_t>(packet.size()));
        into.push_back(static_cast<std::uint8_t>(packet.size() >> 8));
        into.push_back(static_cast<std::uint8_t>(s.counter));
        into.push_back(static_cast<std::uint8_t>(s.counter >> 8));
        ++s.counter;
        into.insert(into.end(), packet.begin(), packet.end());
    };
    // Emptying the queue on every change keeps packets meant for one master from reaching the
    // next.
    const auto setMaster = [&](bool present) {
        std::lock_guard lock(queueMutex_);
        masterPresent_ = present;
        queue_.clear();
        queuedBytes_ = 0;
        overloaded_ = false;
    };
    // Bytes half received or half sent belong to the lost connection, so both buffers go with it.
    // Callers must not use positions in s.in afterwards.
    const auto dropMaster = [&] {
        if (s.client != kNoSocket)
            closeSocket(s.client);
        s.client = kNoSocket;
        s.udpMaster = false;
        s.in.clear();
        s.out.clear();
        slave_.lostMaster();
        setMaster(false);
    };
    // One command packet; its answer is queued behind the data packets sampled before it.
    const auto command = [&](std::span<const std::uint8_t> packet) {
        std::lock_guard order(orderMutex_);
        // All this comes before the slave sees the CONNECT: the callback can prepare the session,
        // and the new master starts with counter 0 and an empty queue. A CONNECT while the slave
        // is already connected skips it.
        if (!packet.empty() && packet[0] == cmd::kConnect && !slave_.connected()) {
            if (onConnect_)
                onConnect_();
            s.counter = 0;
            setMaster(true);
        }
        reply.clear();
        const bool answered = slave_.command(packet, reply);
        if (!packet.empty() && packet[0] == cmd::kDisconnect)
            setMaster(false); // what was still queued goes; the answer alone follows
        if (answered) {
            // masterPresent_ is deliberately not consulted, as it is already false when the answer
            // to DISCONNECT is queued.
            std::lock_guard lock(queueMutex_);
            queue_.push_back(reply);
            queuedBytes_ += reply.size();
        }
    };
    const auto sendUdp = [&](const std::vector<std::uint8_t>& packet) {
        std::vector<std::uint8_t> bytes;
        frame(packet, bytes);
        ::sendto(s.udp, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 0,
                 reinterpret_cast<const sockaddr*>(&s.udpPeer), sizeof s.udpPeer);
    };
    // The queued packets in order, while the TCP buffer has room.
    const auto flush = [&] {
        const bool tcp = s.client != kNoSocket;
        if (!tcp && !s.udpMaster)
            return;
        std::deque<std::vector<std::uint8_t>> batch;
        {
            // The lock covers only the move into `batch`, so threads that queue packets do not
            // wait for the network.
            std::lock_guard lock(queueMutex_);
            while (!queue_.empty() && (!tcp || s.out.size() < kMaxOutBuffer)) {
                queuedBytes_ -= queue_.front().size();
                batch.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
        }
        for (const std::vector<std::uint8_t>& packet : batch) {
            tcp ? frame(packet, s.out) : sendUdp(packet);
            // Data packets begin with an identifier below those reserved for service, event, error
            // and response packets. They are counted when framed, which for TCP may be before they
            // are sent.
            if (!packet.empty() && packet[0] < pid::kService)
                sentDaq_.fetch_add(1);
        }
        while (tcp && !s.out.empty()) {
            const auto sent =
                ::send(s.client, reinterpret_cast<const char*>(s.out.data()), static_cast<int>(s.out.size()), 0);
            // A full socket buffer leaves the rest in s.out for a later pass; any other failure
            // means the connection is gone.
            if (sent <= 0) {
                if (sent < 0 && wouldBlock())
                    break;
                dropMaster();
                return;
            }
            s.out.erase(s.out.begin(), s.out.begin() + sent);
        }
    };

    while (!stop_.load()) {
        fd_set readable, writable;
        FD_ZERO(&readable);
        FD_ZERO(&writable);
        Socket highest = s.wakeIn;
        const auto watch = [&](Socket socket, fd_set& set) {
            if (socket == kNoSocket)
                return;
            FD_SET(socket, &set);
            highest = std::max(highest, socket);
        };
        watch(s.wakeIn, readable);
        watch(s.listener, readable);
        watch(s.udp, readable);
        watch(s.client, readable);
        // Watched only while bytes are waiting. An idle TCP socket is nearly always writable, and
        // select() would return at once each time.
        if (!s.out.empty())
            watch(s.client, writable);
        // 200000 microseconds, so the loop looks at stop_ and the queue at least five times a
        // second even without a wake-up.
        timeval timeout{0, 200000};
        if (::select(static_cast<int>(highest + 1), &readable, &writable, nullptr, &timeout) < 0)
            continue;
        if (FD_ISSET(s.wakeIn, &readable)) {
            // Reads until nothing is left, so many wake-ups since the last pass cost a single one.
            while (::recv(s.wakeIn, reinterpret_cast<char*>(datagram.data()), static_cast<int>(datagram.size()), 0) > 0) {
            }
        }
        if (s.listener != kNoSocket && FD_ISSET(s.listener, &readable)) {
            const Socket accepted = ::accept(s.listener, nullptr, nullptr);
            if (accepted != kNoSocket) {
                if (s.client != kNoSocket || s.udpMaster) {
                    closeSocket(accepted); // one master at a time
                } else {
                    setNonBlocking(accepted);
                    int on = 1;
                    ::setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
                    s.client = accepted;
                }
            }
        }
        if (s.client != kNoSocket && FD_ISSET(s.client, &readable)) {
            const auto got =
                ::recv(s.client, reinterpret_cast<char*>(datagram.data()), static_cast<int>(datagram.size()), 0);
            if (got == 0 || (got < 0 && !wouldBlock())) {
                dropMaster();
            } else if (got > 0) {
                s.in.insert(s.in.end(), datagram.begin(), datagram.begin() + got);
                std::size_t at = 0;
                for (;;) {
                    std::span<const std::uint8_t> packet;
                    // Negative means the framing is broken, 0 that the frame is not complete yet,
                    // and a positive value is the number of bytes it took. A partial frame stays
                    // in s.in until more arrives.
                    const std::ptrdiff_t used = nextFrame(std::span(s.in).subspan(at), packet);
                    if (used < 0) {
                        dropMaster(); // a stream whose framing is lost cannot be trusted again
                        break;
                    }
                    if (used == 0)
                        break;
                    command(packet);
                    at += static_cast<std::size_t>(used);
                }
                // After dropMaster() s.in is empty and `at` may lie beyond its end. Otherwise the
                // frames handled are removed in one go.
                if (s.client != kNoSocket)
                    s.in.erase(s.in.begin(), s.in.begin() + static_cast<std::ptrdiff_t>(at));
            }
        }
        if (s.udp != kNoSocket && FD_ISSET(s.udp, &readable)) {
            sockaddr_in peer{};
            Length length = sizeof peer;
            const auto got = ::recvfrom(s.udp, reinterpret_cast<char*>(datagram.data()),
                                        static_cast<int>(datagram.size()), 0, reinterpret_cast<sockaddr*>(&peer), &length);
            const bool fromMaster = s.udpMaster && samePeer(peer, s.udpPeer);
            // Datagrams are ignored while a TCP master is there. With a connected UDP master, only
            // those from its own address and port count.
            if (got > 0 && s.client == kNoSocket && (fromMaster || !s.udpMaster || !slave_.connected())) {
                const std::span<const std::uint8_t> bytes(datagram.data(), static_cast<std::size_t>(got));
                std::size_t at = 0;
                for (;;) {
                    std::span<const std::uint8_t> packet;
                    const std::ptrdiff_t used = nextFrame(bytes.subspan(at), packet);
                    if (used <= 0)
                        break; // the rest of a datagram that is not a whole frame is dropped
                    if (!fromMaster) {
                        if (packet[0] != cmd::kConnect)
                            break; // only CONNECT makes a sender the master
                        s.udpMaster = true;
                        s.udpPeer = peer;
                    }
                    command(packet);
                    at += static_cast<std::size_t>(used);
                }
                if (s.udpMaster && !slave_.connected()) {
                    flush(); // the answer to DISCONNECT still goes to the master
                    s.udpMaster = false;
                }
            }
        }
        // Runs on every pass, so answers to the commands just handled and packets queued by other
        // threads leave in queue order.
        flush();
    }
}

} // namespace modelhost::xcp
