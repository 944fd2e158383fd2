#include "Server.h"

#include "Errors.h"
#include "ServeAssets.h"

#include <libwebsockets.h>

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace modelhost::serve {

namespace {

// A batch holds at most this many frames; a client that is further behind gets every n-th.
constexpr std::size_t kMaxFramesPerBatch = 1024;
// Each client's frames, status and events are gathered this often.
constexpr int kSendEveryMs = 10;
// A client message larger than this closes its WebSocket.
constexpr std::size_t kMaxClientMessageBytes = 16 * 1024;
// A request whose head (request line and headers) is larger is refused.
constexpr unsigned short kMaxRequestBytes = 16 * 1024;
// A connection must have sent its whole request head this soon after it opened: one that
// holds a socket without asking anything is dropped (a browser that kept a spare one open
// opens another when it needs it).
constexpr int kRequestSeconds = 2;
// A response whose reader takes nothing for this long is dropped.
constexpr int kWriteStallSeconds = 30;
// Connections that have not sent a whole request yet: past this, the oldest is dropped, so
// a crowd of idle ones cannot keep a real request out.
constexpr std::size_t kMaxWaitingConnections = 128;
// Open WebSockets (browsers watching): one more gets 503.
constexpr std::size_t kMaxWebSockets = 32;
// Connections of every kind: one more gets 503.
constexpr std::size_t kMaxConnections = 512;
// Nothing new is gathered for a WebSocket while this much of what it was given is unsent.
constexpr std::size_t kMaxQueuedBytes = 1024 * 1024;
// A response is sent this much at a time (a download from its file).
constexpr std::size_t kChunkBytes = 64 * 1024;

std::string randomToken()
{
    std::random_device device;
    std::string token;
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) {
        token += digits[device() & 15];
    }
    return token;
}

bool equalInConstantTime(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

std::string response(int code, const char* reason, const std::string& type, std::size_t length,
                     const std::string& extra = {})
{
    const std::string charset = type.rfind("text/", 0) == 0 || type == "application/json" ? "; charset=utf-8" : "";
    return "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nContent-Type: " + type + charset +
           "\r\nContent-Length: " + std::to_string(length) +
           "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
           "Content-Security-Policy: default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:\r\n"
           "Referrer-Policy: no-referrer\r\n" +
           extra + "Connection: close\r\n\r\n";
}

std::string refusalResponse(int code, const char* reason, const std::string& why)
{
    const std::string body = "modelhost serve: " + why + "\n";
    return response(code, reason, "text/plain", body.size()) + body;
}


// A message for a WebSocket, with the room in front that the library writes its frame head into.
struct Message {
    std::vector<unsigned char> bytes;
    bool binary = false;

    Message(const void* data, std::size_t size, bool isBinary) : bytes(LWS_PRE + size), binary(isBinary)
    {
        std::memcpy(bytes.data() + LWS_PRE, data, size);
    }
    std::size_t size() const { return bytes.size() - LWS_PRE; }
};

// One browser's WebSocket (the service thread's only).
struct Client {
    std::uint64_t id = 0;
    lws* wsi = nullptr;
    std::uint64_t dropped = 0;
    std::uint64_t sent = 0;
    std::uint64_t cursor = 0; // the next frame it reads
    std::uint64_t statusVersion = 0;
    std::uint64_t eventSeen = 0;
    std::deque<Message> out; // messages not yet given to the library
    std::size_t queuedBytes = 0;
    std::string message; // a message from the browser, in fragments

    void queue(const std::string& text, bool binary = false)
    {
        out.emplace_back(text.data(), text.size(), binary);
        queuedBytes += text.size();
    }
};

// An HTTP response in progress: its head and body from memory, then a download's file.
struct Response {
    std::string out;
    std::size_t outDone = 0;
    int file = -1;
    off_t fileOffset = 0;
    off_t fileEnd = 0;
    bool finished = false;             // all handed to the library: the connection closes once it is sent
    std::vector<unsigned char> buffer; // one piece, with the room in front that the library asks for

    ~Response()
    {
        if (file >= 0) {
            ::close(file);
        }
    }
};

// How often the request names header `token` (the library keeps each time as a fragment), and
// the first value.
int headerCount(lws* wsi, lws_token_indexes token, std::string* first)
{
    std::vector<char> buffer(static_cast<std::size_t>(std::max(lws_hdr_total_length(wsi, token), 0)) + 1);
    int count = 0;
    for (;; ++count) {
        const int length = lws_hdr_copy_fragment(wsi, buffer.data(), static_cast<int>(buffer.size()), token, count);
        if (length < 0) {
            return count;
        }
        if (count == 0) {
            first->assign(buffer.data(), static_cast<std::size_t>(length));
        }
    }
}

} // namespace

bool isLoopback(const std::string& address)
{
    return address == "localhost" || address == "::1" || address == "[::1]" || address.rfind("127.", 0) == 0;
}

bool pageAvailable()
{
    return kAssetCount > 0;
}

struct Server::Impl {
    ServeSession& session;
    ServerOptions options;
    std::string token;
    std::string prefix; // "/TOKEN/"
    int port = 0;
    std::vector<std::string> hosts; // what a Host header may say
    std::string iface;              // the numeric address to listen on; empty: every address
    lws_context* context = nullptr;
    std::atomic<bool> stopping{false};
    std::thread thread;

    // The service thread's own state.
    std::unordered_set<lws*> connections;
    std::list<lws*> waiting; // connections that have asked nothing yet, the oldest first
    std::unordered_map<lws*, std::list<lws*>::iterator> waitingAt;
    std::unordered_map<lws*, Response> responses;
    std::map<std::uint64_t, Client> clients; // by id, in the order they came
    std::unordered_map<lws*, std::uint64_t> clientOf;
    std::uint64_t nextClient = 1;
    struct Tick {
        lws_sorted_usec_list_t sul{}; // first: the timer's callback gets its address
        Impl* impl = nullptr;
    } tick;

    Impl(ServeSession& s, ServerOptions o) : session(s), options(std::move(o)) {}

    bool anyAddress() const { return options.bind == "0.0.0.0" || options.bind == "::"; }

    bool hostAllowed(const std::string& host) const
    {
        if (anyAddress()) {
            return true; // any address of the machine: the token guards it (a warning was printed)
        }
        return std::find(hosts.begin(), hosts.end(), host) != hosts.end();
    }

    static std::string uriOf(lws* wsi)
    {
        const int length = lws_hdr_total_length(wsi, WSI_TOKEN_GET_URI);
        if (length <= 0) {
            return {};
        }
        std::string uri(static_cast<std::size_t>(length) + 1, '\0');
        lws_hdr_copy(wsi, uri.data(), length + 1, WSI_TOKEN_GET_URI);
        uri.resize(static_cast<std::size_t>(length));
        return uri;
    }

    // The refusal of a request (a whole response), or empty.
    std::string refusal(lws* wsi, bool websocket) const
    {
        std::string host;
        std::string origin;
        const int hostCount = headerCount(wsi, WSI_TOKEN_HOST, &host);
        const int originCount = headerCount(wsi, WSI_TOKEN_ORIGIN, &origin);
        if (hostCount > 1 || originCount > 1) {
            // Two of them may be read differently by a proxy in front and by this server.
            return refusalResponse(400, "Bad Request", "a request may name one Host and one Origin only");
        }
        if (hostCount == 0 || !hostAllowed(host)) {
            return refusalResponse(403, "Forbidden", "this server answers only requests for its own address");
        }
        const std::string uri = uriOf(wsi);
        if (uri.size() < prefix.size() || !equalInConstantTime(uri.substr(0, prefix.size()), prefix)) {
            return refusalResponse(403, "Forbidden",
                                   "the address must hold the access token that modelhost serve printed");
        }
        if (originCount > 0 || websocket) {
            // A page of another site must not drive or read the session.
            if (originCount == 0 || origin != "http://" + host) {
                return refusalResponse(403, "Forbidden", "requests from pages of other origins are refused");
            }
        }
        if (lws_hdr_total_length(wsi, WSI_TOKEN_GET_URI) <= 0) {
            return refusalResponse(403, "Forbidden", "only GET requests are served");
        }
        return {};
    }

    static std::string body(const std::string& type, const std::string& content, const std::string& download = {})
    {
        const std::string extra = download.empty() ? std::string()
                                                   : "Content-Disposition: attachment; filename=\"" + download + "\"\r\n";
        return response(200, "OK", type, content.size(), extra) + content;
    }

    static std::string asset(const std::string& name)
    {
        for (std::size_t i = 0; i < kAssetCount; ++i) {
            if (name == kAssets[i].name) {
                return body(kAssets[i].type, std::string(reinterpret_cast<const char*>(kAssets[i].data), kAssets[i].size));
            }
        }
        return refusalResponse(404, "Not Found", "not found");
    }

    // The answer to a request that passed the checks; a download is left in the response's file.
    void answer(Response& out, const std::string& name)
    {
        if (name.empty() || name == "index.html") {
            out.out = asset("index.html");
        } else if (name == "describe.json") {
            out.out = body("application/json", session.descriptionJson());
        } else if (name == "status.json") {
            out.out = body("application/json", session.status());
        } else if (name == "replay.json") {
            out.out = body("application/json", session.replayJson());
        } else if (name == "session.csv") {
            out.out = body("text/csv", session.sessionStimulusCsv(), "session.csv");
        } else if (name == "recording.csv" || name == "recording.mat") {
            // Sent from its file as the reader takes it, never held whole.
            const bool mat = name == "recording.mat";
            const std::optional<std::string> path = session.recordingFile(mat);
            const int file = path ? ::open(path->c_str(), O_RDONLY | O_CLOEXEC) : -1;
            struct stat info {};
            if (file < 0 || ::fstat(file, &info) != 0) {
                if (file >= 0) {
                    ::close(file);
                }
                out.out = refusalResponse(404, "Not Found", "no finished recording (in this format) yet");
                return;
            }
            out.file = file;
            out.fileEnd = info.st_size;
            out.out =
                response(200, "OK", mat ? "application/octet-stream" : "text/csv", static_cast<std::size_t>(info.st_size),
                         "Content-Disposition: attachment; filename=\"" + name + "\"\r\n");
        } else {
            out.out = asset(name);
        }
    }

    // Starts sending `text` (a whole response) on an HTTP connection.
    void respond(lws* wsi, std::string text)
    {
        Response& out = responses[wsi];
        out.out = std::move(text);
        lws_set_timeout(wsi, PENDING_TIMEOUT_HTTP_CONTENT, kWriteStallSeconds);
        lws_callback_on_writable(wsi);
    }

    // Sends the next piece of the response; -1 once it is all sent (the connection closes).
    int writeResponse(lws* wsi)
    {
        auto found = responses.find(wsi);
        if (found == responses.end()) {
            return 0;
        }
        Response& out = found->second;
        if (out.finished) {
            return -1; // the library has sent the last piece
        }
        out.buffer.resize(LWS_PRE + kChunkBytes);
        unsigned char* const start = out.buffer.data() + LWS_PRE;
        std::size_t size = 0;
        if (out.outDone < out.out.size()) {
            size = std::min(kChunkBytes, out.out.size() - out.outDone);
            std::memcpy(start, out.out.data() + out.outDone, size);
            out.outDone += size;
        } else if (out.file >= 0 && out.fileOffset < out.fileEnd) {
            const std::size_t wanted =
                static_cast<std::size_t>(std::min<off_t>(out.fileEnd - out.fileOffset, static_cast<off_t>(kChunkBytes)));
            const ssize_t got = ::pread(out.file, start, wanted, out.fileOffset);
            if (got <= 0) {
                return -1; // the file became shorter than it was, or cannot be read
            }
            size = static_cast<std::size_t>(got);
            out.fileOffset += got;
        }
        const bool last = out.outDone == out.out.size() && (out.file < 0 || out.fileOffset >= out.fileEnd);
        if (size > 0 && lws_write(wsi, start, size, last ? LWS_WRITE_HTTP_FINAL : LWS_WRITE_HTTP) < 0) {
            return -1;
        }
        out.finished = last;
        lws_set_timeout(wsi, PENDING_TIMEOUT_HTTP_CONTENT, kWriteStallSeconds);
        lws_callback_on_writable(wsi); // the next piece, or the close once the last is sent
        return 0;
    }

    // A request that the library has parsed: refused, or answered.
    int onHttp(lws* wsi)
    {
        std::string text = refusal(wsi, false);
        if (text.empty()) {
            const std::string uri = uriOf(wsi);
            Response& out = responses[wsi];
            answer(out, uri.substr(prefix.size()));
            text = std::move(out.out);
        }
        respond(wsi, std::move(text));
        return 0;
    }

    // An upgrade to a WebSocket: 0 lets it go on; 1: refused with a response of our own.
    int onUpgrade(lws* wsi)
    {
        std::string text = refusal(wsi, true);
        if (text.empty() && uriOf(wsi) != prefix + "ws") {
            text = refusalResponse(400, "Bad Request", "only ws is a WebSocket");
        }
        if (text.empty() && clients.size() >= kMaxWebSockets) {
            text = refusalResponse(503, "Service Unavailable",
                                   "too many pages watch this session (" + std::to_string(kMaxWebSockets) +
                                       "); close one and reload");
        }
        if (text.empty()) {
            return 0;
        }
        std::vector<unsigned char> buffer(LWS_PRE + text.size());
        std::memcpy(buffer.data() + LWS_PRE, text.data(), text.size());
        if (lws_write(wsi, buffer.data() + LWS_PRE, text.size(), LWS_WRITE_HTTP_FINAL) < 0) {
            return -1;
        }
        return 1;
    }

    void onEstablished(lws* wsi)
    {
        lws_set_timeout(wsi, NO_PENDING_TIMEOUT, 0);
        const std::uint64_t id = nextClient++;
        Client& client = clients[id];
        client.id = id;
        client.wsi = wsi;
        clientOf[wsi] = id;
        session.eventsSince(client.eventSeen); // what happened before it came is not news
        // The history still in the ring, up to 10 s at 100 Hz, so a new page starts with a chart.
        const std::uint64_t head = session.frames().head();
        client.cursor = head > 1000 ? head - 1000 : 0;
        client.queue("{\"type\":\"hello\",\"client\":" + std::to_string(id) +
                     ",\"description\":" + session.descriptionJson() + "}");
        lws_callback_on_writable(wsi);
    }

    Client* clientFor(lws* wsi)
    {
        const auto found = clientOf.find(wsi);
        return found == clientOf.end() ? nullptr : &clients.at(found->second);
    }

    // A piece of a message from a browser; -1 closes its WebSocket.
    int onReceive(lws* wsi, const void* data, std::size_t size)
    {
        Client* client = clientFor(wsi);
        if (client == nullptr) {
            return -1;
        }
        client->message.append(static_cast<const char*>(data), size);
        if (client->message.size() > kMaxClientMessageBytes) {
            return -1; // too large: the connection goes
        }
        if (lws_is_final_fragment(wsi) && lws_remaining_packet_payload(wsi) == 0) {
            if (!lws_frame_is_binary(wsi)) {
                session.receive(client->id, client->message); // binary messages are ignored
            }
            client->message.clear();
        }
        return 0;
    }

    // Hands the library the next message for a browser.
    int writeClient(lws* wsi)
    {
        Client* client = clientFor(wsi);
        if (client == nullptr || client->out.empty()) {
            return 0;
        }
        Message& message = client->out.front();
        if (lws_write(wsi, message.bytes.data() + LWS_PRE, message.size(),
                      message.binary ? LWS_WRITE_BINARY : LWS_WRITE_TEXT) < static_cast<int>(message.size())) {
            return -1;
        }
        client->queuedBytes -= message.size();
        client->out.pop_front();
        if (!client->out.empty()) {
            lws_callback_on_writable(wsi);
        }
        return 0;
    }

    void onClosed(lws* wsi)
    {
        asked(wsi);
        const auto found = clientOf.find(wsi);
        if (found != clientOf.end()) {
            clients.erase(found->second);
            clientOf.erase(found);
        }
        responses.erase(wsi);
    }

    std::string clientsJson() const
    {
        std::string list = "[";
        const std::uint64_t head = session.frames().head();
        for (const auto& [id, client] : clients) {
            if (list.size() > 1) {
                list += ",";
            }
            // A client whose browser does not read has missed what its next batch cannot hold.
            const std::uint64_t pending = head - std::min(head, client.cursor);
            const std::uint64_t dropped =
                client.dropped + (pending > kMaxFramesPerBatch ? pending - kMaxFramesPerBatch : 0);
            list += "{\"id\":" + std::to_string(client.id) + ",\"dropped\":" + std::to_string(dropped) +
                    ",\"sent\":" + std::to_string(client.sent) + "}";
        }
        return list + "]";
    }

    // One client's news: the newest frames (decimated when it is behind), the status and the
    // events for it. Nothing is gathered while its browser has not taken what it was given, so a
    // browser that does not read slows no one else: it misses frames instead.
    void gather(Client& client)
    {
        if (client.queuedBytes >= kMaxQueuedBytes) {
            return;
        }
        const bool wasEmpty = client.out.empty();
        for (const SessionEvent& event : session.eventsSince(client.eventSeen)) {
            if (event.client == 0 || event.client == client.id) {
                client.queue(event.json);
            }
        }
        const FrameRing& ring = session.frames();
        FrameRing::Batch batch = ring.read(client.cursor, kMaxFramesPerBatch);
        if (batch.head != client.cursor) {
            // Frames that left the ring before this client read them, and frames left out by decimation.
            client.dropped += (batch.head - client.cursor) - batch.ticks.size();
            client.cursor = batch.head;
            if (!batch.ticks.empty()) {
                std::string message;
                const std::uint32_t header[4] = {1, static_cast<std::uint32_t>(ring.columns()),
                                                 static_cast<std::uint32_t>(batch.ticks.size()), 0};
                const double dropped = static_cast<double>(client.dropped);
                const auto append = [&message](const void* data, std::size_t size) {
                    message.append(static_cast<const char*>(data), size);
                };
                append(header, sizeof header);
                append(&dropped, sizeof dropped);
                append(batch.ticks.data(), batch.ticks.size() * sizeof(double));
                append(batch.stamps.data(), batch.stamps.size() * sizeof(double));
                append(batch.values.data(), batch.values.size() * sizeof(float));
                client.queue(message, true);
                client.sent += batch.ticks.size();
            }
        }
        std::uint64_t version = 0;
        const std::string status = session.status(&version);
        if (version != client.statusVersion && status.size() > 2) {
            client.statusVersion = version;
            client.queue("{\"client\":" + std::to_string(client.id) + ",\"clients\":" + clientsJson() + "," +
                         status.substr(1));
        }
        if (wasEmpty && !client.out.empty()) {
            lws_callback_on_writable(client.wsi);
        }
    }

    static void onTick(lws_sorted_usec_list_t* sul)
    {
        Impl& impl = *reinterpret_cast<Tick*>(sul)->impl;
        for (auto& [id, client] : impl.clients) {
            impl.gather(client);
        }
        lws_sul_schedule(impl.context, 0, &impl.tick.sul, onTick, kSendEveryMs * LWS_US_PER_MS);
    }

    // A connection has come: one over the limit gets 503 before it is read.
    bool admit(const lws_filter_network_conn_args& connection) const
    {
        if (connections.size() < kMaxConnections) {
            return true;
        }
        const std::string busy = refusalResponse(503, "Service Unavailable", "too many connections");
        [[maybe_unused]] ssize_t ignored = ::send(connection.accept_fd, busy.data(), busy.size(), MSG_NOSIGNAL);
        return false;
    }

    // A new connection waits for its request; when too many wait, the oldest goes.
    void onAccepted(lws* wsi)
    {
        if (waiting.size() >= kMaxWaitingConnections) {
            lws* oldest = waiting.front();
            asked(oldest);
            lws_set_timeout(oldest, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
        }
        waitingAt[wsi] = waiting.insert(waiting.end(), wsi);
    }

    // The connection has sent its request (or is gone).
    void asked(lws* wsi)
    {
        const auto found = waitingAt.find(wsi);
        if (found != waitingAt.end()) {
            waiting.erase(found->second);
            waitingAt.erase(found);
        }
    }

    static int callback(lws* wsi, lws_callback_reasons reason, void* user, void* in, std::size_t size)
    {
        Impl* impl = static_cast<Impl*>(lws_context_user(lws_get_context(wsi)));
        switch (reason) {
        case LWS_CALLBACK_FILTER_NETWORK_CONNECTION:
            return impl->admit(*static_cast<lws_filter_network_conn_args*>(user)) ? 0 : 1;
        case LWS_CALLBACK_WSI_CREATE: impl->connections.insert(wsi); return 0;
        case LWS_CALLBACK_SERVER_NEW_CLIENT_INSTANTIATED: impl->onAccepted(wsi); return 0;
        case LWS_CALLBACK_WSI_DESTROY:
            impl->connections.erase(wsi);
            impl->onClosed(wsi);
            return 0;
        case LWS_CALLBACK_HTTP: impl->asked(wsi); return impl->onHttp(wsi);
        case LWS_CALLBACK_HTTP_BODY: return 0; // a body is not read
        case LWS_CALLBACK_HTTP_WRITEABLE: return impl->writeResponse(wsi);
        case LWS_CALLBACK_HTTP_CONFIRM_UPGRADE: impl->asked(wsi); return impl->onUpgrade(wsi);
        case LWS_CALLBACK_ESTABLISHED: impl->onEstablished(wsi); return 0;
        case LWS_CALLBACK_RECEIVE: return impl->onReceive(wsi, in, size);
        case LWS_CALLBACK_SERVER_WRITEABLE: return impl->writeClient(wsi);
        case LWS_CALLBACK_CLOSED:
        case LWS_CALLBACK_CLOSED_HTTP: impl->onClosed(wsi); return 0;
        default: return 0;
        }
    }

    // What --bind names, as a numeric address, and the Host values that name this server.
    void resolve()
    {
        std::string address = options.bind;
        if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
            address = address.substr(1, address.size() - 2);
        }
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE;
        addrinfo* found = nullptr;
        if (::getaddrinfo(address.c_str(), nullptr, &hints, &found) != 0) {
            throw RunError(listenFailure());
        }
        std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
        char numeric[NI_MAXHOST] = {};
        if (::getnameinfo(found->ai_addr, found->ai_addrlen, numeric, sizeof numeric, nullptr, 0, NI_NUMERICHOST) != 0) {
            throw RunError(listenFailure());
        }
        iface = anyAddress() ? std::string() : std::string(numeric);
    }

    std::string listenFailure() const
    {
        return "--bind " + options.bind + " --port " + std::to_string(options.port) +
               ": cannot listen there (the port is taken or the address is not this machine's)";
    }

    void listen()
    {
        resolve();
        static const lws_protocols protocols[] = {
            // A whole chunk goes to the socket at once: the library copies what it is given beyond
            // tx_packet_size, and a download would cost that much memory again.
            {"modelhost", &Impl::callback, 0, kMaxClientMessageBytes, 0, nullptr, kChunkBytes},
            {nullptr, nullptr, 0, 0, 0, nullptr, 0},
        };
        lws_context_creation_info info{};
        info.port = options.port;
        info.iface = iface.empty() ? nullptr : iface.c_str();
        info.protocols = protocols;
        info.user = this;
        info.gid = -1;
        info.uid = -1;
        info.server_string = "modelhost";
        info.options = LWS_SERVER_OPTION_SKIP_SERVER_CANONICAL_NAME;
        if (options.bind.find(':') == std::string::npos) {
            info.options |= LWS_SERVER_OPTION_DISABLE_IPV6;
        }
        info.timeout_secs = kRequestSeconds;
        info.timeout_secs_ah_idle = kRequestSeconds;
        info.keepalive_timeout = kRequestSeconds;
        info.max_http_header_data = kMaxRequestBytes;
        info.max_http_header_pool = static_cast<unsigned short>(kMaxConnections);
        info.fd_limit_per_thread = static_cast<unsigned int>(kMaxConnections) + 16;
        context = lws_create_context(&info);
        if (context == nullptr) {
            throw RunError(listenFailure());
        }
        lws_vhost* vhost = lws_get_vhost_by_name(context, "default");
        port = vhost != nullptr ? lws_get_vhost_listen_port(vhost) : 0;
        if (port <= 0) {
            throw RunError(listenFailure());
        }
        std::string hostPort(1, ':');
        hostPort += std::to_string(port);
        std::string name = options.bind;
        if (name.find(':') != std::string::npos && name.front() != '[') {
            name = "[" + name + "]";
        }
        for (const char* host : {"127.0.0.1", "localhost", "[::1]", name.c_str()}) {
            hosts.push_back(std::string(host) + hostPort);
        }
    }

    void loop()
    {
        tick.impl = this;
        lws_sul_schedule(context, 0, &tick.sul, onTick, kSendEveryMs * LWS_US_PER_MS);
        while (!stopping.load()) {
            if (lws_service(context, 0) < 0) {
                return;
            }
        }
    }
};

Server::Server(ServeSession& session, const ServerOptions& options) : impl_(std::make_unique<Impl>(session, options))
{
    Impl& impl = *impl_;
    impl.token = randomToken();
    impl.prefix = "/" + impl.token + "/";
    lws_set_log_level(0, nullptr); // failures are reported as modelhost's own
    try {
        impl.listen();
    } catch (...) {
        if (impl.context != nullptr) {
            lws_context_destroy(impl.context);
        }
        throw;
    }
    impl.thread = std::thread([&impl] { impl.loop(); });
}

Server::~Server()
{
    Impl& impl = *impl_;
    impl.stopping.store(true);
    lws_cancel_service(impl.context); // wakes the service thread from its wait
    if (impl.thread.joinable()) {
        impl.thread.join();
    }
    lws_context_destroy(impl.context);
}

int Server::port() const
{
    return impl_->port;
}

std::string Server::url() const
{
    const bool ipv6 = impl_->options.bind.find(':') != std::string::npos;
    std::string host = impl_->options.bind == "0.0.0.0"             ? "127.0.0.1"
                       : ipv6 && impl_->options.bind.front() != '[' ? "[" + impl_->options.bind + "]"
                                                                    : impl_->options.bind;
    return "http://" + host + ":" + std::to_string(impl_->port) + impl_->prefix;
}

} // namespace modelhost::serve
