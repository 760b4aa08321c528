#include "Discovery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace alpaca {

Discovery::~Discovery() { stop(); }

bool Discovery::start(const std::string& address, int udpPort, int httpPort, std::string& error) {
    stop();
    httpPort_ = httpPort;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(udpPort));
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
        error = "discovery: \"" + address + "\" is not an IPv4 address";
        return false;
    }
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        error = std::string("discovery: socket: ") + std::strerror(errno);
        return false;
    }
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        error = "discovery: cannot bind UDP " + address + ":" + std::to_string(udpPort) + ": " +
                std::strerror(errno);
        close(fd_);
        fd_ = -1;
        return false;
    }
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    boundPort_ = ntohs(a.sin_port);
    if (pipe2(wake_, O_CLOEXEC) != 0) {
        error = std::string("discovery: pipe: ") + std::strerror(errno);
        close(fd_);
        fd_ = -1;
        return false;
    }
    thread_ = std::thread([this] { loop(); });
    return true;
}

void Discovery::stop() {
    if (thread_.joinable()) {
        char c = 'x';
        ssize_t w = write(wake_[1], &c, 1);
        (void)w;
        thread_.join();
    }
    for (int* f : {&fd_, &wake_[0], &wake_[1]})
        if (*f >= 0) {
            close(*f);
            *f = -1;
        }
}

void Discovery::loop() {
    static const char kAsk[] = "alpacadiscovery1";
    const std::string answer = "{\"AlpacaPort\":" + std::to_string(httpPort_) + "}";
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[1].revents) return;
        if (!(p[0].revents & POLLIN)) continue;
        char buf[256];
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) continue;
        // The datagram is the text alone; anything else is not for us.
        if (static_cast<size_t>(n) != sizeof kAsk - 1 || std::memcmp(buf, kAsk, sizeof kAsk - 1) != 0) continue;
        sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
}

}  // namespace alpaca
