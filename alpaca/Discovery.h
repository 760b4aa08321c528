#pragma once
// Alpaca discovery: a UDP responder that answers the datagram "alpacadiscovery1" with
// {"AlpacaPort":N}, so clients on the network find the HTTP server.

#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>

namespace alpaca {

class Discovery {
public:
    Discovery() = default;
    ~Discovery();
    Discovery(const Discovery&) = delete;
    Discovery& operator=(const Discovery&) = delete;

    // Answers where the HTTP server at the numeric ADDRESS can be reached, on a thread of its
    // own: a loopback address (127.x, ::1) on loopback only; a wildcard (0.0.0.0, ::) on every
    // interface of that family; an interface's own address on that interface only. IPv4 takes
    // the broadcast datagram, IPv6 Alpaca's multicast group ff12::a1:9aca as well.
    // False with a message when the port cannot be bound.
    bool start(const std::string& address, int udpPort, int httpPort, std::string& error);
    void stop();
    int port() const { return boundPort_; }  // the bound port (useful when 0 was asked)
    const std::string& boundAddress() const { return boundAddress_; }

private:
    void loop();
    unsigned arrivedOn(const msghdr& msg) const;  // the interface a datagram came in on
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    int httpPort_ = 0;
    int boundPort_ = 0;
    int family_ = 0;
    unsigned onlyInterface_ = 0;  // 0: every interface the socket is bound to
    std::string boundAddress_;
    std::thread thread_;
};

}  // namespace alpaca
