#pragma once
// Alpaca discovery: a UDP responder that answers the datagram "alpacadiscovery1" with
// {"AlpacaPort":N}, so clients on the network find the HTTP server.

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

    // Binds ADDRESS:udpPort (0.0.0.0 for every interface) and answers on a thread of its own.
    // False with a message when the port cannot be bound.
    bool start(const std::string& address, int udpPort, int httpPort, std::string& error);
    void stop();
    int port() const { return boundPort_; }  // the bound port (useful when 0 was asked)

private:
    void loop();
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    int httpPort_ = 0;
    int boundPort_ = 0;
    std::thread thread_;
};

}  // namespace alpaca
