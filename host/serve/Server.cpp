#include "Server.h"

#include "Errors.h"
#include "ServeAssets.h"

#include <civetweb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>

namespace modelhost::serve {

namespace {

// A batch holds at most this many frames; a client that is further behind gets every n-th.
constexpr std::size_t kMaxFramesPerBatch = 1024;
// A client's sender sends at most this often (frames, status, events).
constexpr int kSendEveryMs = 10;
// A client message larger than this closes its WebSocket.
constexpr std::size_t kMaxClientMessageBytes = 16 * 1024;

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

} // namespace

bool isLoopback(const std::string& address)
{
    return address == "localhost" || address == "::1" || address == "[::1]" || address.rfind("127.", 0) == 0;
}

bool pageAvailable()
{
    return kAssetCount > 0;
}

struct Client {
    std::uint64_t id = 0;
    mg_connection* connection = nullptr;
    std::atomic<bool> closed{false};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> cursor{0}; // the next frame it reads
    std::thread sender;
};

struct Server::Impl {
    ServeSession& session;
    ServerOptions options;
    std::string token;
    std::string prefix; // "/TOKEN/"
    mg_context* context = nullptr;
    int port = 0;
    std::vector<std::string> hosts; // what a Host header may say
    std::mutex clientsMutex;
    std::map<const mg_connection*, std::shared_ptr<Client>> clients;
    std::atomic<std::uint64_t> nextClient{1};

    Impl(ServeSession& s, ServerOptions o) : session(s), options(std::move(o)) {}

    bool hostAllowed(const char* host) const
    {
        if (host == nullptr) {
            return false;
        }
        if (options.bind == "0.0.0.0" || options.bind == "::") {
            return true; // any address of the machine: the token guards it (a warning was printed)
        }
        return std::find(hosts.begin(), hosts.end(), std::string(host)) != hosts.end();
    }

    // Why a request is refused, or empty.
    std::string refusal(mg_connection* connection) const
    {
        const mg_request_info* request = mg_get_request_info(connection);
        const char* host = mg_get_header(connection, "Host");
        if (!hostAllowed(host)) {
            return "this server answers only requests for its own address";
        }
        const std::string uri = request->local_uri != nullptr ? request->local_uri : "";
        if (uri.size() < prefix.size() || !equalInConstantTime(uri.substr(0, prefix.size()), prefix)) {
            return "the address must hold the access token that modelhost serve printed";
        }
        const char* origin = mg_get_header(connection, "Origin");
        const bool websocket = mg_get_header(connection, "Upgrade") != nullptr;
        if (origin != nullptr || websocket) {
            // A page of another site must not drive or read the session.
            if (origin == nullptr || std::string(origin) != "http://" + std::string(host)) {
                return "requests from pages of other origins are refused";
            }
        }
        if (std::strcmp(request->request_method, "GET") != 0) {
            return "only GET requests are served";
        }
        return {};
    }

    void sendBody(mg_connection* connection, const std::string& type, const std::string& body,
                  const std::string& download = {})
    {
        const std::string charset = type.rfind("text/", 0) == 0 || type == "application/json" ? "; charset=utf-8" : "";
        std::string headers = "HTTP/1.1 200 OK\r\nContent-Type: " + type + charset +
                              "\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
                              "Content-Security-Policy: default-src 'self'; style-src 'self' 'unsafe-inline'; "
                              "img-src 'self' data:\r\nReferrer-Policy: no-referrer\r\n";
        if (!download.empty()) {
            headers += "Content-Disposition: attachment; filename=\"" + download + "\"\r\n";
        }
        headers += "Connection: close\r\n\r\n";
        mg_write(connection, headers.data(), headers.size());
        mg_write(connection, body.data(), body.size());
    }

    int handle(mg_connection* connection)
    {
        const mg_request_info* request = mg_get_request_info(connection);
        const std::string name = std::string(request->local_uri).substr(prefix.size());
        if (name.empty() || name == "index.html") {
            return serveAsset(connection, "index.html");
        }
        if (name == "describe.json") {
            sendBody(connection, "application/json", session.descriptionJson());
        } else if (name == "status.json") {
            sendBody(connection, "application/json", session.status());
        } else if (name == "replay.json") {
            sendBody(connection, "application/json", session.replayJson());
        } else if (name == "session.csv") {
            sendBody(connection, "text/csv", session.sessionStimulusCsv(), "session.csv");
        } else if (name == "recording.csv" || name == "recording.mat") {
            const bool mat = name == "recording.mat";
            std::optional<std::string> bytes = session.recording(mat);
            if (!bytes) {
                mg_send_http_error(connection, 404, "%s", "no finished recording (in this format) yet");
                return 404;
            }
            sendBody(connection, mat ? "application/octet-stream" : "text/csv", *bytes, name);
        } else {
            return serveAsset(connection, name);
        }
        return 200;
    }

    int serveAsset(mg_connection* connection, const std::string& name)
    {
        for (std::size_t i = 0; i < kAssetCount; ++i) {
            if (name == kAssets[i].name) {
                sendBody(connection, kAssets[i].type,
                         std::string(reinterpret_cast<const char*>(kAssets[i].data), kAssets[i].size));
                return 200;
            }
        }
        mg_send_http_error(connection, 404, "%s", "not found");
        return 404;
    }

    std::string clientsJson()
    {
        std::string list = "[";
        const std::uint64_t head = session.frames().head();
        std::lock_guard lock(clientsMutex);
        for (const auto& [connection, client] : clients) {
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

    bool write(Client& client, int opcode, const std::string& data)
    {
        mg_lock_connection(client.connection);
        const int written = mg_websocket_write(client.connection, opcode, data.data(), data.size());
        mg_unlock_connection(client.connection);
        return written > 0;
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
        if (!write(client, MG_WEBSOCKET_OPCODE_TEXT, hello)) {
            return;
        }
        while (!client.closed.load()) {
            session.waitForNews(statusVersion, eventSeen, cursor, kSendEveryMs);
            const auto started = std::chrono::steady_clock::now();
            for (const SessionEvent& event : session.eventsSince(eventSeen)) {
                if ((event.client == 0 || event.client == client.id) &&
                    !write(client, MG_WEBSOCKET_OPCODE_TEXT, event.json)) {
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
                    if (!write(client, MG_WEBSOCKET_OPCODE_BINARY, message)) {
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
                if (!write(client, MG_WEBSOCKET_OPCODE_TEXT, message)) {
                    return;
                }
            }
            std::this_thread::sleep_until(started + std::chrono::milliseconds(kSendEveryMs));
        }
    }
};

namespace {

int authorize(mg_connection* connection, void* data)
{
    auto& impl = *static_cast<Server::Impl*>(data);
    const std::string why = impl.refusal(connection);
    if (why.empty()) {
        return 1;
    }
    const std::string body = "modelhost serve: " + why + "\n";
    const std::string headers = "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    mg_write(connection, headers.data(), headers.size());
    mg_write(connection, body.data(), body.size());
    return 0;
}

int handleRequest(mg_connection* connection, void* data)
{
    return static_cast<Server::Impl*>(data)->handle(connection);
}

int websocketConnect(const mg_connection*, void*)
{
    return 0; // checked by authorize() already
}

void websocketReady(mg_connection* connection, void* data)
{
    auto& impl = *static_cast<Server::Impl*>(data);
    auto client = std::make_shared<Client>();
    client->id = impl.nextClient++;
    client->connection = connection;
    {
        std::lock_guard lock(impl.clientsMutex);
        impl.clients[connection] = client;
    }
    client->sender = std::thread([&impl, client] { impl.send(*client); });
}

int websocketData(mg_connection* connection, int bits, char* data, std::size_t length, void* cbdata)
{
    auto& impl = *static_cast<Server::Impl*>(cbdata);
    const int opcode = bits & 0x0f;
    if (opcode == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE) {
        return 0;
    }
    if (opcode != MG_WEBSOCKET_OPCODE_TEXT) {
        return 1; // pings are answered by the server; binary and continuations are ignored
    }
    std::shared_ptr<Client> client;
    {
        std::lock_guard lock(impl.clientsMutex);
        auto found = impl.clients.find(connection);
        if (found == impl.clients.end()) {
            return 0;
        }
        client = found->second;
    }
    if (length > kMaxClientMessageBytes) {
        return 0; // closes the connection
    }
    impl.session.receive(client->id, std::string(data, length));
    return 1;
}

void websocketClose(const mg_connection* connection, void* data)
{
    auto& impl = *static_cast<Server::Impl*>(data);
    std::shared_ptr<Client> client;
    {
        std::lock_guard lock(impl.clientsMutex);
        auto found = impl.clients.find(connection);
        if (found == impl.clients.end()) {
            return;
        }
        client = found->second;
        impl.clients.erase(found);
    }
    client->closed.store(true);
    if (client->sender.joinable()) {
        client->sender.join();
    }
}

} // namespace

Server::Server(ServeSession& session, const ServerOptions& options) : impl_(std::make_unique<Impl>(session, options))
{
    Impl& impl = *impl_;
    impl.token = randomToken();
    impl.prefix = std::string(1, '/');
    impl.prefix += impl.token;
    impl.prefix += '/';
    mg_init_library(0);
    const bool ipv6 = options.bind.find(':') != std::string::npos;
    const std::string listen = (ipv6 ? "[" + options.bind + "]" : options.bind) + ":" + std::to_string(options.port);
    const char* settings[] = {"listening_ports",
                              listen.c_str(),
                              "num_threads",
                              "64",
                              "request_timeout_ms",
                              "30000",
                              "websocket_timeout_ms",
                              "3600000",
                              "max_request_size",
                              "16384",
                              "enable_directory_listing",
                              "no",
                              nullptr};
    mg_callbacks callbacks{};
    callbacks.log_message = [](const mg_connection*, const char*) { return 1; }; // no log of its own on stderr
    impl.context = mg_start(&callbacks, nullptr, settings);
    if (impl.context == nullptr) {
        throw RunError("--bind " + options.bind + " --port " + std::to_string(options.port) +
                       ": cannot listen there (the port is taken or the address is not this machine's)");
    }
    mg_server_port ports[4];
    if (mg_get_server_ports(impl.context, 4, ports) < 1) {
        mg_stop(impl.context);
        throw RunError("the server listens on no port");
    }
    impl.port = ports[0].port;
    std::string port(1, ':');
    port += std::to_string(impl.port);
    std::string bound = options.bind;
    if (ipv6) {
        bound.insert(bound.begin(), '[');
        bound += ']';
    }
    for (const char* host : {"127.0.0.1", "localhost", "[::1]", bound.c_str()}) {
        impl.hosts.push_back(std::string(host) + port);
    }
    mg_set_auth_handler(impl.context, "/", authorize, &impl);
    mg_set_websocket_handler(impl.context, (impl.prefix + "ws").c_str(), websocketConnect, websocketReady, websocketData,
                             websocketClose, &impl);
    mg_set_request_handler(impl.context, "/", handleRequest, &impl);
}

Server::~Server()
{
    if (impl_->context != nullptr) {
        {
            std::lock_guard lock(impl_->clientsMutex);
            for (auto& [connection, client] : impl_->clients) {
                client->closed.store(true);
            }
        }
        mg_stop(impl_->context);
        // Senders of connections that civetweb did not close: their sockets are closed now,
        // so a write they wait in returns.
        std::vector<std::shared_ptr<Client>> left;
        {
            std::lock_guard lock(impl_->clientsMutex);
            for (auto& [connection, client] : impl_->clients) {
                left.push_back(client);
            }
        }
        for (const std::shared_ptr<Client>& client : left) {
            if (client->sender.joinable()) {
                client->sender.join();
            }
        }
        mg_exit_library();
    }
}

int Server::port() const
{
    return impl_->port;
}

std::string Server::url() const
{
    const bool ipv6 = impl_->options.bind.find(':') != std::string::npos;
    std::string host = impl_->options.bind == "0.0.0.0" ? "127.0.0.1"
                       : ipv6                           ? "[" + impl_->options.bind + "]"
                                                        : impl_->options.bind;
    return "http://" + host + ":" + std::to_string(impl_->port) + impl_->prefix;
}

} // namespace modelhost::serve
