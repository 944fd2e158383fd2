#include "Server.h"

#include "Errors.h"
#include "ServeAssets.h"

#include <openssl/evp.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <thread>

namespace modelhost::serve {

namespace {

using Clock = std::chrono::steady_clock;

// A batch holds at most this many frames; a client that is further behind gets every n-th.
constexpr std::size_t kMaxFramesPerBatch = 1024;
// A client's sender sends at most this often (frames, status, events).
constexpr int kSendEveryMs = 10;
// A client message larger than this closes its WebSocket.
constexpr std::size_t kMaxClientMessageBytes = 16 * 1024;
// A request whose head (request line and headers) is larger gets 431.
constexpr std::size_t kMaxRequestBytes = 16 * 1024;
// A connection must have sent its whole request head this soon after it opened: one that
// holds a socket without asking anything is dropped (a browser that kept a spare one open
// opens another when it needs it).
constexpr auto kRequestTime = std::chrono::seconds(2);
// A response whose reader takes nothing for this long is dropped.
constexpr auto kWriteStallTime = std::chrono::seconds(30);
// Connections that have not sent a whole request yet: past this, the oldest is dropped, so
// a crowd of idle ones cannot keep a real request out.
constexpr std::size_t kMaxPendingConnections = 128;
// Open WebSockets (browsers watching): one more gets 503.
constexpr std::size_t kMaxWebSockets = 32;
// Connections of every kind: one more gets 503.
constexpr std::size_t kMaxConnections = 512;
// A WebSocket's sender waits while this much of what it sent is still unsent.
constexpr std::size_t kMaxQueuedBytes = 1024 * 1024;
// A download is sent from its file this much at a time.
constexpr std::size_t kFileChunkBytes = 256 * 1024;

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

void appendBytes(std::string& out, const void* data, std::size_t size)
{
    out.append(static_cast<const char*>(data), size);
}

bool equalsIgnoringCase(const std::string& a, const char* b)
{
    const std::size_t length = std::strlen(b);
    if (a.size() != length) {
        return false;
    }
    for (std::size_t i = 0; i < length; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Whether the comma-separated list `value` holds `token` (any case), as Connection: does.
bool listHolds(const std::string& value, const char* token)
{
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t end = value.find(',', start);
        if (end == std::string::npos) {
            end = value.size();
        }
        std::string item = value.substr(start, end - start);
        item.erase(0, item.find_first_not_of(" \t"));
        item.erase(item.find_last_not_of(" \t") + 1);
        if (equalsIgnoringCase(item, token)) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// The WebSocket handshake's answer to a key: base64 of the SHA-1 of key and the protocol's GUID.
std::string acceptKey(const std::string& key)
{
    const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr);
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (unsigned int i = 0; i < length; i += 3) {
        const unsigned int rest = length - i;
        const std::uint32_t group = (static_cast<std::uint32_t>(digest[i]) << 16) |
                                    (rest > 1 ? static_cast<std::uint32_t>(digest[i + 1]) << 8 : 0) |
                                    (rest > 2 ? digest[i + 2] : 0);
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += rest > 1 ? alphabet[(group >> 6) & 63] : '=';
        out += rest > 2 ? alphabet[group & 63] : '=';
    }
    return out;
}

// A frame from the server: never masked.
std::string websocketFrame(int opcode, const std::string& payload)
{
    std::string frame(1, static_cast<char>(0x80 | opcode));
    const std::uint64_t size = payload.size();
    if (size < 126) {
        frame += static_cast<char>(size);
    } else if (size <= 0xffff) {
        frame += static_cast<char>(126);
        frame += static_cast<char>(size >> 8);
        frame += static_cast<char>(size & 0xff);
    } else {
        frame += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame += static_cast<char>((size >> shift) & 0xff);
        }
    }
    return frame + payload;
}

constexpr int kOpcodeContinuation = 0x0;
constexpr int kOpcodeText = 0x1;
constexpr int kOpcodeBinary = 0x2;
constexpr int kOpcodeClose = 0x8;
constexpr int kOpcodePing = 0x9;

struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;

    // The header's value; nullptr when it is missing. `count` gets how often it is there.
    const std::string* header(const char* name, int* count = nullptr) const
    {
        const std::string* found = nullptr;
        int seen = 0;
        for (const auto& [key, value] : headers) {
            if (equalsIgnoringCase(key, name)) {
                found = found != nullptr ? found : &value;
                ++seen;
            }
        }
        if (count != nullptr) {
            *count = seen;
        }
        return found;
    }
};

// The request head in `text` (up to the blank line); false when it is not HTTP/1.x.
bool parseRequest(const std::string& text, Request& request)
{
    std::size_t lineEnd = text.find('\n');
    std::string line = text.substr(0, lineEnd);
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    if (second == std::string::npos || line.find(' ', second + 1) != std::string::npos) {
        return false;
    }
    request.method = line.substr(0, first);
    request.target = line.substr(first + 1, second - first - 1);
    const std::string version = line.substr(second + 1);
    if (request.method.empty() || request.target.empty() || request.target[0] != '/' ||
        (version != "HTTP/1.1" && version != "HTTP/1.0")) {
        return false;
    }
    while (lineEnd != std::string::npos && lineEnd + 1 < text.size()) {
        const std::size_t start = lineEnd + 1;
        lineEnd = text.find('\n', start);
        line = text.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty()) {
            break; // the blank line that ends the head
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0 || line.find_first_of(" \t") < colon) {
            return false; // no name, or a folded or spaced one
        }
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t") + 1);
        request.headers.emplace_back(line.substr(0, colon), value);
    }
    return true;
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

} // namespace

bool isLoopback(const std::string& address)
{
    return address == "localhost" || address == "::1" || address == "[::1]" || address.rfind("127.", 0) == 0;
}

bool pageAvailable()
{
    return kAssetCount > 0;
}

// One browser's WebSocket: its sender thread queues frames, the server's thread sends them.
struct Client {
    std::uint64_t id = 0;
    std::atomic<bool> closed{false};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> cursor{0}; // the next frame it reads
    std::thread sender;
    int wake = -1; // the server thread's eventfd

    std::mutex mutex;
    std::condition_variable drained;
    std::string out; // frames not yet sent
    std::size_t outDone = 0;

    // Queues a frame; waits while too much is unsent. False once the connection is closed.
    bool queue(const std::string& frame, bool wait = true)
    {
        std::unique_lock lock(mutex);
        if (wait) {
            drained.wait(lock, [&] { return closed.load() || out.size() - outDone < kMaxQueuedBytes; });
        }
        if (closed.load()) {
            return false;
        }
        const bool wasEmpty = out.size() == outDone;
        out += frame;
        lock.unlock();
        if (wasEmpty) {
            const std::uint64_t one = 1;
            [[maybe_unused]] ssize_t ignored = ::write(wake, &one, sizeof one);
        }
        return true;
    }

    void close()
    {
        {
            std::lock_guard lock(mutex);
            closed.store(true);
        }
        drained.notify_all();
    }
};

namespace {

struct Connection {
    // Closing: the response is sent and the server's side shut; what the client still sends is
    // read and dropped until it closes, so the end of the response is not lost to a reset.
    enum class Stage { Request, Response, WebSocket, Closing };
    int fd = -1;
    Stage stage = Stage::Request;
    Clock::time_point since; // opened (a request), or the last progress (a response)
    std::string in;
    std::string out; // a response's head and body
    std::size_t outDone = 0;
    int file = -1; // a download's body, sent after `out`
    off_t fileOffset = 0;
    off_t fileEnd = 0;
    std::shared_ptr<Client> client; // a WebSocket's
    std::string message;            // a WebSocket message in fragments
    int messageOpcode = 0;
    bool closeWhenSent = false; // a WebSocket that answered a close
    bool done = false;

    ~Connection()
    {
        if (file >= 0) {
            ::close(file);
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

} // namespace

struct Server::Impl {
    ServeSession& session;
    ServerOptions options;
    std::string token;
    std::string prefix; // "/TOKEN/"
    int port = 0;
    std::vector<std::string> hosts; // what a Host header may say
    std::vector<int> listeners;
    int wake = -1;
    std::atomic<bool> stopping{false};
    std::thread thread;
    std::list<std::unique_ptr<Connection>> connections; // the server thread's
    std::mutex clientsMutex;
    std::map<std::uint64_t, std::shared_ptr<Client>> clients;
    std::atomic<std::uint64_t> nextClient{1};

    Impl(ServeSession& s, ServerOptions o) : session(s), options(std::move(o)) {}

    ~Impl()
    {
        for (int fd : listeners) {
            ::close(fd);
        }
        if (wake >= 0) {
            ::close(wake);
        }
    }

    bool hostAllowed(const std::string* host) const
    {
        if (host == nullptr) {
            return false;
        }
        if (options.bind == "0.0.0.0" || options.bind == "::") {
            return true; // any address of the machine: the token guards it (a warning was printed)
        }
        return std::find(hosts.begin(), hosts.end(), *host) != hosts.end();
    }

    // The path of the request without its query.
    static std::string pathOf(const Request& request) { return request.target.substr(0, request.target.find('?')); }

    // The refusal of a request (a whole response), or empty.
    std::string refusal(const Request& request) const
    {
        int hostCount = 0;
        int originCount = 0;
        const std::string* host = request.header("Host", &hostCount);
        const std::string* origin = request.header("Origin", &originCount);
        if (hostCount > 1 || originCount > 1) {
            // Two of them may be read differently by a proxy in front and by this server.
            return refusalResponse(400, "Bad Request", "a request may name one Host and one Origin only");
        }
        if (!hostAllowed(host)) {
            return refusalResponse(403, "Forbidden", "this server answers only requests for its own address");
        }
        const std::string uri = pathOf(request);
        if (uri.size() < prefix.size() || !equalInConstantTime(uri.substr(0, prefix.size()), prefix)) {
            return refusalResponse(403, "Forbidden",
                                   "the address must hold the access token that modelhost serve printed");
        }
        const bool websocket = request.header("Upgrade") != nullptr;
        if (origin != nullptr || websocket) {
            // A page of another site must not drive or read the session.
            if (origin == nullptr || *origin != "http://" + *host) {
                return refusalResponse(403, "Forbidden", "requests from pages of other origins are refused");
            }
        }
        if (request.method != "GET") {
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

    // The answer to a request that passed the checks; a download is left in the connection's file.
    void answer(Connection& connection, const Request& request)
    {
        const std::string name = pathOf(request).substr(prefix.size());
        if (name.empty() || name == "index.html") {
            connection.out = asset("index.html");
        } else if (name == "describe.json") {
            connection.out = body("application/json", session.descriptionJson());
        } else if (name == "status.json") {
            connection.out = body("application/json", session.status());
        } else if (name == "replay.json") {
            connection.out = body("application/json", session.replayJson());
        } else if (name == "session.csv") {
            connection.out = body("text/csv", session.sessionStimulusCsv(), "session.csv");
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
                connection.out = refusalResponse(404, "Not Found", "no finished recording (in this format) yet");
                return;
            }
            connection.file = file;
            connection.fileEnd = info.st_size;
            connection.out =
                response(200, "OK", mat ? "application/octet-stream" : "text/csv", static_cast<std::size_t>(info.st_size),
                         "Content-Disposition: attachment; filename=\"" + name + "\"\r\n");
        } else {
            connection.out = asset(name);
        }
    }

    std::size_t openWebSockets()
    {
        std::lock_guard lock(clientsMutex);
        return clients.size();
    }

    // A whole request head has come: answer it, or make the connection a WebSocket.
    void onRequest(Connection& connection, std::size_t headEnd)
    {
        Request request;
        const std::string head = connection.in.substr(0, headEnd);
        connection.in.erase(0, headEnd);
        connection.stage = Connection::Stage::Response;
        connection.since = Clock::now();
        if (!parseRequest(head, request)) {
            connection.out = refusalResponse(400, "Bad Request", "a malformed request");
            return;
        }
        connection.out = refusal(request);
        if (!connection.out.empty()) {
            return;
        }
        const std::string* upgrade = request.header("Upgrade");
        if (pathOf(request) != prefix + "ws") {
            answer(connection, request);
            return;
        }
        const std::string* key = request.header("Sec-WebSocket-Key");
        const std::string* version = request.header("Sec-WebSocket-Version");
        const std::string* connectionHeader = request.header("Connection");
        if (upgrade == nullptr || !equalsIgnoringCase(*upgrade, "websocket") || connectionHeader == nullptr ||
            !listHolds(*connectionHeader, "upgrade") || key == nullptr || key->size() != 24 || version == nullptr ||
            *version != "13") {
            connection.out = refusalResponse(400, "Bad Request", "ws is a WebSocket (version 13) only");
            return;
        }
        if (openWebSockets() >= kMaxWebSockets) {
            connection.out = refusalResponse(503, "Service Unavailable",
                                             "too many pages watch this session (" + std::to_string(kMaxWebSockets) +
                                                 "); close one and reload");
            return;
        }
        auto client = std::make_shared<Client>();
        client->id = nextClient++;
        client->wake = wake;
        client->out = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: " +
                      acceptKey(*key) + "\r\n\r\n";
        connection.out.clear();
        connection.stage = Connection::Stage::WebSocket;
        connection.client = client;
        {
            std::lock_guard lock(clientsMutex);
            clients[client->id] = client;
        }
        client->sender = std::thread([this, client] { send(*client); });
        readFrames(connection); // what came right after the head
    }

    // The WebSocket messages in the connection's input; marks it done when it must be closed.
    void readFrames(Connection& connection)
    {
        std::string& in = connection.in;
        Client& client = *connection.client;
        while (in.size() >= 2 && !connection.closeWhenSent) {
            const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
            const bool fin = (byte(0) & 0x80) != 0;
            const int opcode = byte(0) & 0x0f;
            const bool masked = (byte(1) & 0x80) != 0;
            std::uint64_t length = byte(1) & 0x7f;
            std::size_t head = 2;
            if (length == 126) {
                if (in.size() < 4) {
                    return;
                }
                length = (static_cast<std::uint64_t>(byte(2)) << 8) | byte(3);
                head = 4;
            } else if (length == 127) {
                if (in.size() < 10) {
                    return;
                }
                length = 0;
                for (std::size_t i = 2; i < 10; ++i) {
                    length = (length << 8) | byte(i);
                }
                head = 10;
            }
            if (!masked || length > kMaxClientMessageBytes || (byte(0) & 0x70) != 0) {
                connection.done = true; // not a browser's frame, or too large: the connection goes
                return;
            }
            if (in.size() < head + 4 + length) {
                return;
            }
            std::string payload = in.substr(head + 4, length);
            for (std::size_t i = 0; i < payload.size(); ++i) {
                payload[i] = static_cast<char>(payload[i] ^ in[head + (i & 3)]);
            }
            in.erase(0, head + 4 + length);
            if (opcode == kOpcodeClose) {
                client.queue(websocketFrame(kOpcodeClose, payload.substr(0, 2)), false);
                connection.closeWhenSent = true;
                return;
            }
            if (opcode == kOpcodePing) {
                client.queue(websocketFrame(0xA, payload), false);
                continue;
            }
            if (opcode >= 0x8) {
                continue; // a pong
            }
            if (opcode != kOpcodeContinuation) {
                connection.message.clear();
                connection.messageOpcode = opcode;
            }
            connection.message += payload;
            if (connection.message.size() > kMaxClientMessageBytes) {
                connection.done = true;
                return;
            }
            if (fin && connection.messageOpcode == kOpcodeText) {
                session.receive(client.id, connection.message); // binary messages are ignored
            }
            if (fin) {
                connection.message.clear();
            }
        }
    }

    void closeClient(Connection& connection)
    {
        std::shared_ptr<Client> client = std::move(connection.client);
        if (!client) {
            return;
        }
        {
            std::lock_guard lock(clientsMutex);
            clients.erase(client->id);
        }
        client->close();
        if (client->sender.joinable()) {
            client->sender.join();
        }
    }

    // Sends what can go now; false when the connection is finished or broken.
    bool writeSome(Connection& connection)
    {
        if (connection.stage == Connection::Stage::WebSocket) {
            Client& client = *connection.client;
            std::unique_lock lock(client.mutex);
            while (client.outDone < client.out.size()) {
                const ssize_t sent = ::send(connection.fd, client.out.data() + client.outDone,
                                            client.out.size() - client.outDone, MSG_NOSIGNAL);
                if (sent < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK) {
                        break;
                    }
                    return false;
                }
                client.outDone += static_cast<std::size_t>(sent);
            }
            const bool empty = client.outDone == client.out.size();
            if (empty || client.outDone > kMaxQueuedBytes) {
                client.out.erase(0, client.outDone);
                client.outDone = 0;
            }
            lock.unlock();
            client.drained.notify_all();
            return !(empty && connection.closeWhenSent);
        }
        while (connection.outDone < connection.out.size()) {
            const ssize_t sent = ::send(connection.fd, connection.out.data() + connection.outDone,
                                        connection.out.size() - connection.outDone, MSG_NOSIGNAL);
            if (sent < 0) {
                return errno == EAGAIN || errno == EWOULDBLOCK;
            }
            connection.outDone += static_cast<std::size_t>(sent);
            connection.since = Clock::now();
        }
        while (connection.file >= 0 && connection.fileOffset < connection.fileEnd) {
            const std::size_t chunk = static_cast<std::size_t>(std::min<off_t>(connection.fileEnd - connection.fileOffset,
                                                                               static_cast<off_t>(kFileChunkBytes)));
            const ssize_t sent = ::sendfile(connection.fd, connection.file, &connection.fileOffset, chunk);
            if (sent < 0) {
                return errno == EAGAIN || errno == EWOULDBLOCK;
            }
            if (sent == 0) {
                return false; // the file became shorter than it was
            }
            connection.since = Clock::now();
        }
        ::shutdown(connection.fd, SHUT_WR);
        connection.stage = Connection::Stage::Closing;
        connection.since = Clock::now();
        return true;
    }

    bool wantsToWrite(const Connection& connection) const
    {
        if (connection.stage == Connection::Stage::WebSocket) {
            std::lock_guard lock(connection.client->mutex);
            return connection.client->outDone < connection.client->out.size();
        }
        return connection.stage == Connection::Stage::Response;
    }

    // Reads what came; false when the connection is finished or broken.
    bool readSome(Connection& connection)
    {
        char buffer[16384];
        for (;;) {
            const ssize_t got = ::recv(connection.fd, buffer, sizeof buffer, 0);
            if (got < 0) {
                return errno == EAGAIN || errno == EWOULDBLOCK;
            }
            if (got == 0) {
                return false;
            }
            if (connection.stage == Connection::Stage::Response || connection.stage == Connection::Stage::Closing) {
                continue; // a body or what follows the request is not read
            }
            connection.in.append(buffer, static_cast<std::size_t>(got));
            if (connection.stage == Connection::Stage::Request) {
                std::size_t end = connection.in.find("\r\n\r\n");
                std::size_t endLength = 4;
                if (end == std::string::npos) {
                    end = connection.in.find("\n\n");
                    endLength = 2;
                }
                if (end == std::string::npos || end + endLength > kMaxRequestBytes) {
                    if (connection.in.size() > kMaxRequestBytes) {
                        connection.stage = Connection::Stage::Response;
                        connection.since = Clock::now();
                        connection.out =
                            refusalResponse(431, "Request Header Fields Too Large", "the request is too large");
                        return true;
                    }
                    continue;
                }
                onRequest(connection, end + endLength);
                if (connection.stage != Connection::Stage::WebSocket) {
                    return true;
                }
            } else {
                readFrames(connection);
                if (connection.done) {
                    return false;
                }
            }
        }
    }

    void accept(int listener)
    {
        for (;;) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                return; // none waiting (or out of descriptors: the next poll tries again)
            }
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            if (connections.size() >= kMaxConnections) {
                const std::string busy = refusalResponse(503, "Service Unavailable", "too many connections");
                [[maybe_unused]] ssize_t ignored = ::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL);
                ::close(fd);
                continue;
            }
            std::size_t pending = 0;
            for (const auto& connection : connections) {
                pending += connection->stage == Connection::Stage::Request && !connection->done ? 1 : 0;
            }
            if (pending >= kMaxPendingConnections) {
                // The oldest connection that has asked nothing yet makes room (connections are in
                // the order they came).
                for (auto& connection : connections) {
                    if (connection->stage == Connection::Stage::Request && !connection->done) {
                        connection->done = true;
                        break;
                    }
                }
            }
            auto connection = std::make_unique<Connection>();
            connection->fd = fd;
            connection->since = Clock::now();
            connections.push_back(std::move(connection));
        }
    }

    void loop()
    {
        std::vector<pollfd> polled;
        while (!stopping.load()) {
            polled.clear();
            polled.push_back({wake, POLLIN, 0});
            for (int fd : listeners) {
                polled.push_back({fd, POLLIN, 0});
            }
            const std::size_t first = polled.size();
            for (const auto& connection : connections) {
                // A response's reader is not read: one that goes is seen by the write failing.
                short events = connection->stage == Connection::Stage::Response ? 0 : POLLIN;
                if (wantsToWrite(*connection)) {
                    events |= POLLOUT;
                }
                polled.push_back({connection->fd, events, 0});
            }
            if (::poll(polled.data(), polled.size(), 200) < 0 && errno != EINTR) {
                return;
            }
            if (polled[0].revents & POLLIN) {
                std::uint64_t count = 0;
                [[maybe_unused]] ssize_t ignored = ::read(wake, &count, sizeof count);
            }
            const auto now = Clock::now();
            std::size_t index = first;
            for (auto& connection : connections) {
                const short events = polled[index++].revents;
                Connection& c = *connection;
                if (c.done) {
                    continue;
                }
                if ((events & (POLLIN | POLLHUP | POLLERR)) != 0 && !readSome(c)) {
                    c.done = true;
                    continue;
                }
                if (c.stage != Connection::Stage::Request && (wantsToWrite(c) || (events & POLLOUT) != 0)) {
                    if (!writeSome(c)) {
                        c.done = true;
                        continue;
                    }
                }
                if ((c.stage == Connection::Stage::Request && now - c.since > kRequestTime) ||
                    (c.stage == Connection::Stage::Response && now - c.since > kWriteStallTime) ||
                    (c.stage == Connection::Stage::Closing && now - c.since > kRequestTime)) {
                    c.done = true;
                }
            }
            for (std::size_t i = 1; i < first; ++i) {
                if (polled[i].revents & POLLIN) {
                    accept(polled[i].fd);
                }
            }
            for (auto it = connections.begin(); it != connections.end();) {
                if ((*it)->done) {
                    closeClient(**it);
                    it = connections.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }

    std::string clientsJson()
    {
        std::string list = "[";
        const std::uint64_t head = session.frames().head();
        std::lock_guard lock(clientsMutex);
        for (const auto& [id, client] : clients) {
            if (list.size() > 1) {
                list += ",";
            }
            // A client whose sender waits for its browser has missed what its next batch cannot hold.
            const std::uint64_t pending = head - std::min(head, client->cursor.load());
            const std::uint64_t dropped =
                client->dropped.load() + (pending > kMaxFramesPerBatch ? pending - kMaxFramesPerBatch : 0);
            list += "{\"id\":" + std::to_string(client->id) + ",\"dropped\":" + std::to_string(dropped) +
                    ",\"sent\":" + std::to_string(client->sent.load()) + "}";
        }
        return list + "]";
    }

    static bool write(Client& client, int opcode, const std::string& data)
    {
        return client.queue(websocketFrame(opcode, data));
    }

    // One client's stream: the newest frames (decimated when it is behind), the status and
    // the events for it. It blocks only itself when the browser does not read.
    void send(Client& client)
    {
        std::uint64_t statusVersion = 0;
        std::uint64_t eventSeen = 0;
        session.eventsSince(eventSeen); // what happened before it came is not news
        const FrameRing& ring = session.frames();
        // The history still in the ring, up to 10 s at 100 Hz, so a new page starts with a chart.
        const std::uint64_t head = ring.head();
        std::uint64_t cursor = head > 1000 ? head - 1000 : 0;
        client.cursor.store(cursor);
        std::string hello = "{\"type\":\"hello\",\"client\":" + std::to_string(client.id) +
                            ",\"description\":" + session.descriptionJson() + "}";
        if (!write(client, kOpcodeText, hello)) {
            return;
        }
        while (!client.closed.load()) {
            session.waitForNews(statusVersion, eventSeen, cursor, kSendEveryMs);
            const auto started = Clock::now();
            for (const SessionEvent& event : session.eventsSince(eventSeen)) {
                if ((event.client == 0 || event.client == client.id) && !write(client, kOpcodeText, event.json)) {
                    return;
                }
            }
            FrameRing::Batch batch = ring.read(cursor, kMaxFramesPerBatch);
            if (batch.head != cursor) {
                // Frames that left the ring before this client read them, and frames left out by decimation.
                client.dropped += (batch.head - cursor) - batch.ticks.size();
                cursor = batch.head;
                client.cursor.store(cursor);
                if (!batch.ticks.empty()) {
                    std::string message;
                    const std::uint32_t header[4] = {1, static_cast<std::uint32_t>(ring.columns()),
                                                     static_cast<std::uint32_t>(batch.ticks.size()), 0};
                    const double dropped = static_cast<double>(client.dropped.load());
                    appendBytes(message, header, sizeof header);
                    appendBytes(message, &dropped, sizeof dropped);
                    appendBytes(message, batch.ticks.data(), batch.ticks.size() * sizeof(double));
                    appendBytes(message, batch.stamps.data(), batch.stamps.size() * sizeof(double));
                    appendBytes(message, batch.values.data(), batch.values.size() * sizeof(float));
                    if (!write(client, kOpcodeBinary, message)) {
                        return;
                    }
                    client.sent += batch.ticks.size();
                }
            }
            std::uint64_t version = 0;
            const std::string status = session.status(&version);
            if (version != statusVersion && status.size() > 2) {
                statusVersion = version;
                const std::string message =
                    "{\"client\":" + std::to_string(client.id) + ",\"clients\":" + clientsJson() + "," + status.substr(1);
                if (!write(client, kOpcodeText, message)) {
                    return;
                }
            }
            std::this_thread::sleep_until(started + std::chrono::milliseconds(kSendEveryMs));
        }
    }

    void listen()
    {
        const bool ipv6 = options.bind.find(':') != std::string::npos;
        const std::string failed = "--bind " + options.bind + " --port " + std::to_string(options.port) +
                                   ": cannot listen there (the port is taken or the address is not this machine's)";
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
        addrinfo* found = nullptr;
        std::string address = options.bind;
        if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
            address = address.substr(1, address.size() - 2);
        }
        if (::getaddrinfo(address.c_str(), std::to_string(options.port).c_str(), &hints, &found) != 0) {
            throw RunError(failed);
        }
        std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
        const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int one = 1;
        if (fd < 0) {
            throw RunError(failed);
        }
        listeners.push_back(fd);
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
            throw RunError(failed);
        }
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
        port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                           : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        std::string hostPort(1, ':');
        hostPort += std::to_string(port);
        std::string name = options.bind;
        if (ipv6 && name.front() != '[') {
            name = "[" + name + "]";
        }
        for (const char* host : {"127.0.0.1", "localhost", "[::1]", name.c_str()}) {
            hosts.push_back(std::string(host) + hostPort);
        }
    }
};

Server::Server(ServeSession& session, const ServerOptions& options) : impl_(std::make_unique<Impl>(session, options))
{
    Impl& impl = *impl_;
    impl.token = randomToken();
    impl.prefix = "/" + impl.token + "/";
    impl.wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl.wake < 0) {
        throw RunError(std::string("the server cannot start: ") + std::strerror(errno));
    }
    impl.listen();
    impl.thread = std::thread([&impl] { impl.loop(); });
}

Server::~Server()
{
    Impl& impl = *impl_;
    impl.stopping.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(impl.wake, &one, sizeof one);
    if (impl.thread.joinable()) {
        impl.thread.join();
    }
    for (auto& connection : impl.connections) {
        ::shutdown(connection->fd, SHUT_RDWR);
        impl.closeClient(*connection);
    }
    impl.connections.clear();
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
