/*
 * Answers discovery datagrams on a UDP socket so that clients learn the HTTP port. start() turns a
 * numeric address into a bound socket plus, for one interface's own address, an interface filter,
 * then hands both to a thread running loop(). That thread reads the descriptors and settings
 * without a lock, which holds because start() writes them before the thread exists and stop()
 * joins it before they change. stop() wakes the thread through a pipe, since its poll() waits
 * without a timeout.
 */
#include "Discovery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace alpaca {

// A std::thread destroyed while still joinable ends the program, so the thread is joined first.
Discovery::~Discovery() { stop(); }

namespace {

// The interface that holds ADDRESS (of FAMILY), or 0.
unsigned interfaceOf(int family, const void* address) {
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return 0;
    unsigned index = 0;
    // Ends by its condition rather than by a return, so the list is freed on a match too. Entries
    // without an address can occur and are skipped.
    for (ifaddrs* i = all; i && !index; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != family) continue;
        const bool same =
            family == AF_INET
                ? std::memcmp(&reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, address, sizeof(in_addr)) == 0
                : std::memcmp(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, address, sizeof(in6_addr)) == 0;
        if (same) index = if_nametoindex(i->ifa_name);
    }
    freeifaddrs(all);
    return index;
}

}  // namespace

bool Discovery::start(const std::string& address, int udpPort, int httpPort, std::string& error) {
    // A second start() first ends the earlier thread and closes its descriptors, so the fields
    // below have no reader while they change.
    stop();
    httpPort_ = httpPort;
    onlyInterface_ = 0;
    sockaddr_storage bindTo{};
    socklen_t bindLen = 0;
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        family_ = AF_INET;
        auto* a = reinterpret_cast<sockaddr_in*>(&bindTo);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(udpPort));
        // A loopback address or every interface is bound as it is; a broadcast never reaches
        // a socket bound to one interface's address, so for that the wildcard is bound and
        // only what arrives on that interface is answered.
        const bool loopback = (ntohl(v4.s_addr) >> 24) == 127;
        a->sin_addr = loopback || v4.s_addr == htonl(INADDR_ANY) ? v4 : in_addr{htonl(INADDR_ANY)};
        if (!loopback && v4.s_addr != htonl(INADDR_ANY)) onlyInterface_ = interfaceOf(AF_INET, &v4);
        bindLen = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        family_ = AF_INET6;
        auto* a = reinterpret_cast<sockaddr_in6*>(&bindTo);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(udpPort));
        const bool loopback = IN6_IS_ADDR_LOOPBACK(&v6), any = IN6_IS_ADDR_UNSPECIFIED(&v6);
        a->sin6_addr = loopback ? v6 : in6addr_any;
        if (!loopback && !any) onlyInterface_ = interfaceOf(AF_INET6, &v6);
        bindLen = sizeof(sockaddr_in6);
    } else {
        error = "discovery: \"" + address + "\" is not a numeric IPv4 or IPv6 address";
        return false;
    }
    auto failed = [&](const std::string& what) {
        // The text is built before close(), which may change errno.
        error = "discovery: " + what + ": " + std::strerror(errno);
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        return false;
    };
    fd_ = socket(family_, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return failed("socket");
    int one = 1;
    // On Linux this lets several UDP sockets share the port, provided each sets it before bind(),
    // so another discovery responder can run on the same computer.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family_ == AF_INET) {
        setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
        // Asks the kernel to attach the arrival interface to each datagram; arrivedOn() reads it
        // from the control data.
        setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    } else {
        // Keeps IPv4 out of the IPv6 socket, so an IPv4 responder can hold the same port beside
        // it.
        setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        setsockopt(fd_, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
    }
    if (bind(fd_, reinterpret_cast<sockaddr*>(&bindTo), bindLen) != 0)
        return failed("cannot bind UDP " + address + ":" + std::to_string(udpPort));
    if (family_ == AF_INET6 && !IN6_IS_ADDR_LOOPBACK(&v6)) {
        // Alpaca's IPv6 discovery goes to a multicast group; joined where the server serves
        // (interface 0: the system's choice), as far as the system lets us.
        ipv6_mreq group{};
        inet_pton(AF_INET6, "ff12::a1:9aca", &group.ipv6mr_multiaddr);
        group.ipv6mr_interface = onlyInterface_;
        setsockopt(fd_, IPPROTO_IPV6, IPV6_JOIN_GROUP, &group, sizeof group);
    }
    // Asked back from the kernel, because with port 0 it makes the choice. When an interface's own
    // address was given, the address read here is the wildcard, since that is what was bound.
    sockaddr_storage got{};
    socklen_t len = sizeof got;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&got), &len);
    boundPort_ = ntohs(family_ == AF_INET ? reinterpret_cast<sockaddr_in*>(&got)->sin_port
                                          : reinterpret_cast<sockaddr_in6*>(&got)->sin6_port);
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(family_,
              family_ == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&got)->sin_addr)
                                 : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&got)->sin6_addr),
              text, sizeof text);
    boundAddress_ = text;
    // The pipe must exist before the thread, which polls its read end from the first round.
    if (pipe2(wake_, O_CLOEXEC) != 0) return failed("pipe");
    thread_ = std::thread([this] { loop(); });
    return true;
}

void Discovery::stop() {
    if (thread_.joinable()) {
        char c = 'x';
        // One byte is enough: loop() returns on any event on the pipe and does not read it.
        ssize_t w = write(wake_[1], &c, 1);
        (void)w;
        thread_.join();
    }
    // Closed after the join, so loop() cannot poll a number that is closed or already reused. The
    // -1 lets stop() be called again without closing twice.
    for (int* f : {&fd_, &wake_[0], &wake_[1]})
        if (*f >= 0) {
            close(*f);
            *f = -1;
        }
}

unsigned Discovery::arrivedOn(const msghdr& msg) const {
    for (cmsghdr* c = CMSG_FIRSTHDR(const_cast<msghdr*>(&msg)); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            // Copied out, as the control data need not be aligned for the struct.
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            return static_cast<unsigned>(info.ipi_ifindex);
        }
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            return info.ipi6_ifindex;
        }
    }
    // Interface indexes start at 1, so 0 matches no filter.
    return 0;
}

void Discovery::loop() {
    static const char kAsk[] = "alpacadiscovery1";
    // Built once, as the port stays fixed while the thread runs. Port 8080 gives
    // {"AlpacaPort":8080}.
    const std::string answer = "{\"AlpacaPort\":" + std::to_string(httpPort_) + "}";
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Looked at before the socket, so waiting datagrams do not delay a stop.
        if (p[1].revents) return;
        if (!(p[0].revents & POLLIN)) continue;
        // Larger than the 16 bytes expected, so a longer datagram shows its greater length and
        // fails the check below instead of being cut to a match.
        char buf[256];
        char control[256];
        sockaddr_storage from{};
        iovec iov{buf, sizeof buf};
        msghdr msg{};
        msg.msg_name = &from;
        // recvmsg() replaces this with the real length of the sender's address, which sendto()
        // needs.
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(fd_, &msg, 0);
        if (n < 0) continue;
        const socklen_t fromLen = msg.msg_namelen;
        if (onlyInterface_ != 0 && arrivedOn(msg) != onlyInterface_) continue;
        // The datagram is the text alone; anything else is not for us.
        if (static_cast<size_t>(n) != sizeof kAsk - 1 || std::memcmp(buf, kAsk, sizeof kAsk - 1) != 0) continue;
        sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
}

}  // namespace alpaca
