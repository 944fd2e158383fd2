// The HTTP and WebSocket server of `modelhost serve`: the page embedded in the program, the
// session's downloads (sent from their files), and one WebSocket per browser for frames,
// status and commands. Everything lives under /TOKEN/, a random token made at start: a
// request that does not name it, names another Host than the server's own address, or (a
// WebSocket) comes from a page of another origin gets 403; one that names Host or Origin
// twice gets 400. No document root: no file of the machine can be asked for.
//
// Built on libwebsockets, whose one service thread serves every connection, HTTP and
// WebSocket: a connection that has not sent its whole request within 2 s is dropped, and when
// many wait the oldest goes first; connections and WebSockets are capped (one more gets 503).
// Every 10 ms that thread gathers each browser's news (frames, status, events) into its queue,
// which goes out as the browser takes it; nothing more is gathered for a browser whose queue
// is full, so a browser that does not read misses frames and slows no one else.
#pragma once

#include "ServeSession.h"

#include <memory>
#include <string>

namespace modelhost::serve {

struct ServerOptions {
    std::string bind = "127.0.0.1";
    int port = 0; // 0: any free port
};

// Whether `address` reaches this machine only (127.0.0.0/8, ::1, localhost).
bool isLoopback(const std::string& address);

// Whether this build has the page (its files were there when it was configured).
bool pageAvailable();

class Server {
public:
    // Throws RunError when the address cannot be bound.
    Server(ServeSession& session, const ServerOptions& options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    int port() const;
    // The page's address with its token.
    std::string url() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace modelhost::serve
