#pragma once
// The HTTP side of the server: Boost.Beast on one Asio event thread, feeding the request layer
// on a few worker threads. The event thread holds every connection, so idle and slow ones
// cost a socket and a small buffer each, never a thread: a stop from a new client gets a
// worker while hundreds of connections sit open.
//
// Bounds, all here so the README can state them: the request line and headers, the body,
// the connections overall and per peer address, the time a request may take to arrive and an
// answer to leave. At either connection bound the connection making no progress for longest
// is closed to make room: first one whose answer has sat unread or that waits out failed
// logins, then the one idle longest; when every one is at work, a few more are let in for one
// request each, so a stop from a new client always gets in. Requests on one connection,
// pipelined or not, are answered in order.
//
// Before a request's body is read: its framing (one Transfer-Encoding, "chunked", never with a
// Content-Length), its Host and Origin (this server's own names only, against DNS rebinding:
// HostCheck), then HTTP Basic credentials when configured. The right credentials always pass;
// wrong ones are answered later and later, per address and per user name (LoginThrottle).
// Stops (isStopRequest) are recognised here, on the event thread, and run on a lane of their
// own, never behind the other requests waiting for a worker.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Api.h"
#include "HttpRequest.h"

namespace alpaca {

struct HttpOptions {
    std::string address = "127.0.0.1";    // an address or a host name (localhost, ::1, 0.0.0.0)
    int port = 11111;                     // 0: any free port (see HttpServer::port)
    std::optional<std::string> user;      // with password: Basic authentication required
    std::string password;
    std::size_t maxHeader = 8 * 1024;     // request line and headers together
    std::size_t maxBody = 16 * 1024;
    int maxConnections = 1000;
    int maxPerPeer = 200;
    double requestTimeoutS = 10;          // for a request to arrive, from the last answer or the connect
    int workers = 8;                      // threads that run the request layer
    int stopLane = 2;                     // threads that run stops only
    int freeFailures = 5;                 // failed logins from one address or for one name before they wait
    double firstLockoutS = 1, maxLockoutS = 60;
    std::vector<std::string> allowHosts;  // names the server answers to besides its own (--allow-host)
    std::function<void(const std::string&)> log;  // warnings; none when empty
};

class HttpServer {
public:
    using Handler = std::function<Reply(const Request&)>;

    HttpServer(Api& api, HttpOptions options);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Requests whose path is PREFIX or starts with PREFIX/ go to HANDLER, not the request layer.
    // Before bind().
    void route(const std::string& prefix, Handler handler);

    bool bind(std::string& error);   // resolves the address, binds and listens
    int port() const { return port_; }
    std::string boundAddress() const { return boundAddress_; }  // numeric: 127.0.0.1, ::1, 0.0.0.0
    void run();                      // serves until stop(); returns then
    void waitUntilRunning();         // until run() has started serving
    void stop();                     // from any thread

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
    std::string boundAddress_;
};

}  // namespace alpaca
