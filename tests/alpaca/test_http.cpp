// The HTTP glue and discovery on real sockets, with cpp-httplib's client and a UDP socket.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <fstream>
#include <functional>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "Api.h"
#include "Discovery.h"
#include "FakeDevice.h"
#include "HttpServer.h"
#include "RawHttp.h"

using namespace alpaca;
using nlohmann::json;

namespace {

HttpOptions anyPort(HttpOptions o) {
    o.port = 0;
    return o;
}

struct Served {
    FakeDevice dev;
    Api api{dev, ServerInfo{}};
    HttpServer server;
    std::thread thread;
    // BEFORE runs before the server starts: routes, and the device's hooks, set with no thread about.
    explicit Served(HttpOptions o, const std::function<void(Served&)>& before = {})
        : server(api, anyPort(std::move(o))) {
        if (before) before(*this);
        std::string err;
        EXPECT_TRUE(server.bind(err)) << err;
        thread = std::thread([this] { server.run(); });
        server.waitUntilRunning();  // a stop before that would not reach it
    }
    ~Served() {
        server.stop();
        thread.join();
    }
    httplib::Client client() {
        httplib::Client c("127.0.0.1", server.port());
        c.set_read_timeout(5, 0);
        return c;
    }
};

// A server whose device holds every tracking-on until let go, so the requests that set tracking
// stay at work; let go however the test ends, before the server waits for its workers.
struct HeldTracking {
    explicit HeldTracking(HttpOptions o, const std::function<void(Served&)>& before = {})
        : closed(gate), s(std::move(o), [&](Served& to) {
              if (before) before(to);
              to.dev.before = [this](const std::string& what) {
                  if (what == "track on") std::lock_guard<std::mutex> wait(gate);
              };
          }) {}
    ~HeldTracking() { letGo(); }
    void letGo() {
        if (closed.owns_lock()) closed.unlock();
    }

    std::mutex gate;
    std::unique_lock<std::mutex> closed;
    Served s;
};

}  // namespace

TEST(AlpacaHttp, QueryForGetFormBodyForPutAndLimits) {
    Served s(HttpOptions{});
    auto c = s.client();
    auto r = c.Get("/api/v1/telescope/0/axisrates?axis=0&ClientTransactionID=9");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(json::parse(r->body)["ClientTransactionID"], 9);
    EXPECT_EQ(r->get_header_value("Content-Type").find("application/json"), 0u);

    r = c.Put("/api/v1/telescope/0/slewtocoordinatesasync", "RightAscension=1.5&Declination=%2B20",
              "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_EQ(json::parse(r->body)["ErrorNumber"], 0) << r->body;
    ASSERT_EQ(s.dev.calls.size(), 1u);
    EXPECT_EQ(s.dev.calls[0], "slewTo 1.500000 20.000000");

    // parameters of a PUT in the query are not its parameters
    r = c.Put("/api/v1/telescope/0/slewtocoordinatesasync?RightAscension=1&Declination=2", "",
              "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);

    // a body over the limit is refused whole; one at the limit is read
    r = c.Put("/api/v1/telescope/0/abortslew", std::string(HttpOptions{}.maxBody + 1, 'a'),
              "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(s.dev.calls.size(), 1u);
    r = c.Put("/api/v1/telescope/0/abortslew", "x=" + std::string(HttpOptions{}.maxBody - 2, 'a'),
              "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_NE(r->status, 413);
}

// The request line and headers are bounded before anything else is read: past the bound the
// answer is 431 and the connection ends, whatever follows; a request near the bound is served.
TEST(AlpacaHttp, HeadersAreBoundedBeforeTheRest) {
    Served s(HttpOptions{});
    const size_t bound = HttpOptions{}.maxHeader;
    struct Case {
        std::string request;
        int status;
    };
    const Case cases[] = {
        {rawhttp::get("/api/v1/telescope/0/name", "X-Pad: " + std::string(bound - 200, 'a') + "\r\n"), 200},
        {rawhttp::get("/api/v1/telescope/0/name", "X-Pad: " + std::string(bound, 'a') + "\r\n"), 431},
        {rawhttp::get("/api/v1/telescope/0/name?x=" + std::string(bound, 'a')), 431},
        {"GET /api/v1/telescope/0/name HTTP/1.1\r\n" + std::string(20, 'X') + "\r\n\r\n", 400},
    };
    for (const Case& c : cases) {
        const int fd = rawhttp::dial(s.server.port());
        std::string buf;
        ASSERT_TRUE(rawhttp::sendAll(fd, c.request));
        auto r = rawhttp::readReply(fd, buf, 5);
        ASSERT_TRUE(r) << c.status;
        EXPECT_EQ(r->status, c.status);
        if (c.status != 200) {
            EXPECT_TRUE(rawhttp::closedWithin(fd, 5)) << c.status;
        }
        ::close(fd);
    }
    // A flood of headers ends at the bound: the server stops reading and closes.
    const int fd = rawhttp::dial(s.server.port());
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string sent = "GET /api/v1/telescope/0/name HTTP/1.1\r\n";
    const std::string line = "X-Fill: " + std::string(1000, 'a') + "\r\n";
    bool open = rawhttp::sendAll(fd, sent);
    size_t total = 0;
    for (; open && total < 64 * 1024 * 1024; total += line.size()) open = rawhttp::sendAll(fd, line);
    EXPECT_FALSE(open) << "64 MiB of headers were taken";
    EXPECT_TRUE(rawhttp::closedWithin(fd, 1));
    ::close(fd);
    EXPECT_TRUE(s.dev.calls.empty());
}

// Requests sent together on one connection are all answered, in the order they came.
TEST(AlpacaHttp, PipelinedRequestsAreAnsweredInOrder) {
    Served s(HttpOptions{});
    const int fd = rawhttp::dial(s.server.port());
    std::string all, buf;
    for (int i = 1; i <= 100; ++i)
        all += i % 3 ? rawhttp::get("/api/v1/telescope/0/name?ClientTransactionID=" + std::to_string(i))
                     : rawhttp::put("/api/v1/telescope/0/abortslew", "ClientTransactionID=" + std::to_string(i));
    ASSERT_TRUE(rawhttp::sendAll(fd, all));
    for (int i = 1; i <= 100; ++i) {
        auto r = rawhttp::readReply(fd, buf, 5);
        ASSERT_TRUE(r) << "answer " << i;
        EXPECT_EQ(json::parse(r->body)["ClientTransactionID"], i);
    }
    ::close(fd);
    EXPECT_EQ(s.dev.calls.size(), 33u);
}

// Idle and slow connections end at the request timeout; one that is answered in time stays open.
TEST(AlpacaHttp, IdleAndSlowConnectionsEndAtTheTimeout) {
    HttpOptions o;
    o.requestTimeoutS = 0.3;
    Served s(o);
    const int idle = rawhttp::dial(s.server.port()), slow = rawhttp::dial(s.server.port());
    const int polled = rawhttp::dial(s.server.port());
    std::string buf;
    ASSERT_TRUE(rawhttp::sendAll(polled, rawhttp::get("/api/v1/telescope/0/name")));
    ASSERT_TRUE(rawhttp::readReply(polled, buf, 5));
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        const std::string req = rawhttp::get("/api/v1/telescope/0/name");
        for (size_t k = 0; !done && k < req.size() - 1; ++k) {
            ::send(slow, req.data() + k, 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    // each request in time keeps its connection, past the timeout
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(rawhttp::sendAll(polled, rawhttp::get("/api/v1/telescope/0/name")));
        ASSERT_TRUE(rawhttp::readReply(polled, buf, 5)) << i;
    }
    EXPECT_TRUE(rawhttp::closedWithin(idle, 5));
    EXPECT_TRUE(rawhttp::closedWithin(slow, 5));
    done = true;
    trickle.join();
    for (int fd : {idle, slow, polled}) ::close(fd);
}

// At the bound on connections, from one peer or overall, the one waiting longest for its next
// request is closed and the newcomer is served.
TEST(AlpacaHttp, AtTheConnectionBoundTheLongestWaitingMakesRoom) {
    HttpOptions o;
    o.maxPerPeer = 8;
    o.maxConnections = 12;
    Served s(o);
    struct Case {
        const char* crowd;  // where the waiting connections come from
        int count;
        const char* newcomer;
    };
    const Case cases[] = {{"127.0.0.2", 8, "127.0.0.2"}, {"127.0.0.3", 8, "127.0.0.4"}};
    std::vector<int> crowd;
    for (const Case& c : cases) {
        for (int i = 0; i < c.count; ++i) {
            crowd.push_back(rawhttp::dial(s.server.port(), c.crowd));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const int fd = rawhttp::dial(s.server.port(), c.newcomer);
        std::string buf;
        ASSERT_TRUE(rawhttp::sendAll(fd, rawhttp::get("/api/v1/telescope/0/name")));
        auto r = rawhttp::readReply(fd, buf, 5);
        ASSERT_TRUE(r) << c.crowd << " -> " << c.newcomer;
        EXPECT_EQ(r->status, 200);
        ::close(fd);
    }
    // the first of the first crowd went for the first newcomer; for the second, the 12-bound
    // took the oldest overall
    EXPECT_TRUE(rawhttp::closedWithin(crowd[0], 2));
    EXPECT_TRUE(rawhttp::closedWithin(crowd[1], 2));
    EXPECT_FALSE(rawhttp::closedWithin(crowd.back(), 0.2));
    for (int fd : crowd) ::close(fd);
}

// A second handler takes its own paths, with POST form bodies read as PUT's are (names as
// sent); everything else still goes to the request layer, and a handler that throws costs
// only its request.
TEST(AlpacaHttp, ARouteTakesItsPathsWithPostForms) {
    FakeDevice dev;
    Api api(dev, ServerInfo{});
    HttpOptions o;
    o.port = 0;
    HttpServer server(api, o);
    std::mutex m;
    std::vector<Request> seen;
    server.route("/setup", [&](const Request& r) {
        if (r.path == "/setup/fail") throw std::runtime_error("broken");
        std::lock_guard<std::mutex> l(m);
        seen.push_back(r);
        Reply reply;
        reply.body = "<p>ok</p>";
        reply.contentType = "text/html";
        return reply;
    });
    std::string err;
    ASSERT_TRUE(server.bind(err)) << err;
    std::thread t([&] { server.run(); });
    server.waitUntilRunning();
    httplib::Client c("127.0.0.1", server.port());
    auto r = c.Post("/setup/v1/telescope/0/setup", "Token=a%2Bb&SerialPort=%2Fdev%2FttyUSB0&x=1+2",
                    "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/html");
    EXPECT_EQ(c.Get("/setup")->status, 200);
    EXPECT_EQ(c.Get("/setup/fail")->status, 500);
    EXPECT_EQ(json::parse(c.Get("/api/v1/telescope/0/name")->body)["Value"], "Mirelund");
    EXPECT_EQ(c.Get("/setupx")->status, api.handle(Request{"GET", "/setupx", {}}).status);
    server.stop();
    t.join();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].params, (std::vector<std::pair<std::string, std::string>>{
                                  {"Token", "a+b"}, {"SerialPort", "/dev/ttyUSB0"}, {"x", "1 2"}}));
    EXPECT_EQ(seen[1].path, "/setup");
}

// A second server on a port in use must fail, not share the first one's connections.
TEST(AlpacaHttp, APortInUseIsRefused) {
    Served first(HttpOptions{});
    FakeDevice dev;
    Api api(dev, ServerInfo{});
    HttpOptions o;
    o.port = first.server.port();
    HttpServer second(api, o);
    std::string err;
    EXPECT_FALSE(second.bind(err));
    EXPECT_NE(err.find("in use"), std::string::npos) << err;
}

namespace {

std::string base64(const std::string& in) {
    static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (unsigned char c : in) {
        bits = (bits << 8) | c;
        count += 8;
        while (count >= 6) out += k[(bits >> (count -= 6)) & 63];
    }
    if (count) out += k[(bits << (6 - count)) & 63];
    while (out.size() % 4) out += '=';
    return out;
}

std::string tempFile(const std::string& text, mode_t mode) {
    char path[] = "/tmp/mirelund-alpaca-fileXXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    fchmod(fd, mode);
    close(fd);
    return path;
}

}  // namespace

// The credentials file: the password exactly as written, and only from a regular, small file
// that no one else can read.
TEST(AlpacaHttp, CredentialsFileRules) {
    char dir[] = "/tmp/mirelund-alpaca-credsXXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string fifo = std::string(dir) + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        const char* password;  // nullptr: refused
        const char* says;
    };
    const std::vector<Case> cases = {
        {tempFile("observer:s3cret  \n", 0600), "s3cret  ", ""},
        {tempFile("observer:pass word\r\nsecond line\n", 0400), "pass word", ""},
        {tempFile("observer:s3cret\n", 0644), nullptr, "can be read by others (mode 0644)"},
        {tempFile("observer:s3cret\n", 0640), nullptr, "chmod 600"},
        {tempFile("observer\n", 0600), nullptr, "must hold one line user:password"},
        {tempFile("observer:" + std::string(5000, 'x'), 0600), nullptr, "larger than 4096 bytes"},
        {"/dev/zero", nullptr, "a character device"},
        {fifo, nullptr, "a FIFO"},
        {dir, nullptr, "a folder"},
    };
    for (const Case& c : cases) {
        std::string user, password, err;
        const bool ok = readCredentials(c.path, user, password, err);
        EXPECT_EQ(ok, c.password != nullptr) << c.path << ": " << err;
        if (c.password) {
            EXPECT_EQ(user, "observer");
            EXPECT_EQ(password, c.password);
        } else {
            EXPECT_NE(err.find(c.says), std::string::npos) << err;
        }
        if (c.path.rfind("/tmp/mirelund-alpaca-file", 0) == 0) std::remove(c.path.c_str());
    }
    // A file handed over as systemd hands credentials: 0400 and an access list that lets one
    // more user read it, whose mask shows in the group bits.
    const std::string listed = tempFile("observer:s3cret\n", 0400);
    struct Entry {
        uint16_t tag, perm;
        uint32_t id;
    };
    struct {
        uint32_t version = 2;
        Entry e[5] = {{0x01, 4, ~0u}, {0x02, 4, 12345}, {0x04, 0, ~0u}, {0x10, 4, ~0u}, {0x20, 0, ~0u}};
    } acl;
    if (setxattr(listed.c_str(), "system.posix_acl_access", &acl, sizeof acl, 0) == 0) {
        struct stat st{};
        stat(listed.c_str(), &st);
        EXPECT_EQ(st.st_mode & 0777, 0440u);
        std::string user, password, err;
        EXPECT_TRUE(readCredentials(listed, user, password, err)) << err;
    }
    std::remove(listed.c_str());
    std::remove(fifo.c_str());
    rmdir(dir);
}

// Basic authentication: the scheme in any case, the password exact. Failed logins make their
// own answers wait, per address and per user name; the right credentials are never refused for
// them, from the guesser's address or another; the log names the user, never a password.
TEST(AlpacaHttp, BasicAuthenticationPunishesOnlyTheGuesser) {
    HttpOptions o;
    o.user.emplace("observer");
    o.password = "s3cret  ";
    o.firstLockoutS = 30;  // a locked-out answer waits far longer than this test
    std::mutex m;
    std::vector<std::string> log;
    o.log = [&](const std::string& line) {
        std::lock_guard<std::mutex> l(m);
        log.push_back(line);
    };
    Served s(o);
    auto send = [&](const std::string& authorization, const char* from = nullptr) {
        const int fd = rawhttp::dial(s.server.port(), from);
        rawhttp::sendAll(fd, rawhttp::put("/api/v1/telescope/0/abortslew", "",
                                          authorization.empty() ? "" : "Authorization: " + authorization + "\r\n"));
        return fd;
    };
    auto status = [&](const std::string& authorization, const char* from = nullptr, double waitS = 5) {
        const int fd = send(authorization, from);
        std::string buf;
        auto r = rawhttp::readReply(fd, buf, waitS);
        ::close(fd);
        return r ? r->status : 0;
    };
    const std::string right = "Basic " + base64("observer:s3cret  ");
    for (const char* scheme : {"Basic ", "basic ", "BASIC ", "bAsIc  "})
        EXPECT_EQ(status(scheme + base64("observer:s3cret  ")), 200) << scheme;
    EXPECT_EQ(status(""), 401);
    const std::string wrong[] = {"Basic " + base64("observer:s3cret"), "Basic " + base64("Observer:s3cret  "),
                                 "Bearer " + base64("observer:s3cret  "), "Basic " + base64("observer:guess1"),
                                 "Basic " + base64("observer:guess2")};
    for (const auto& w : wrong) EXPECT_EQ(status(w), 401) << w;
    // Locked out: the next guess from that address waits for its answer...
    const int held = send("Basic " + base64("observer:guess3"));
    EXPECT_FALSE(rawhttp::closedWithin(held, 0.3));
    // ...and so, past that name's free failures, does one as the same user from elsewhere, while
    // the right password goes through from the guesser's own address, from another, every time.
    EXPECT_EQ(status("Basic " + base64("observer:guess4"), "127.0.0.2"), 401);
    const int elsewhere = send("Basic " + base64("observer:guess5"), "127.0.0.4");
    for (const char* from : {static_cast<const char*>(nullptr), "127.0.0.2", "127.0.0.3"})
        for (int i = 0; i < 3; ++i) EXPECT_EQ(status(right, from), 200) << (from ? from : "127.0.0.1");
    EXPECT_FALSE(rawhttp::closedWithin(elsewhere, 0.1));
    // A guess under another name from a third address is not held for the others' failures.
    EXPECT_EQ(status("Basic " + base64("someone:else"), "127.0.0.3"), 401);
    ::close(held);
    ::close(elsewhere);
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& x) { return x.find("failed login from 127.0.0.1") == 0; }),
              6);
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& x) { return x.find("locked out") != std::string::npos; }),
              2);  // the two held ones: every lock-out is logged
    for (const auto& line : log) {
        for (const char* secret : {"s3cret", "guess"}) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    EXPECT_EQ(s.dev.seen(), std::vector<std::string>(13, "abortSlew"));
}

// The waits failures earn, in virtual time: free at first, doubling to the bound, queued
// behind each other per address and per name, forgotten after an hour's quiet.
TEST(LoginThrottle, WaitsDoubleQueueAndAreForgotten) {
    using T = LoginThrottle;
    T t(T::Policy{2, 1, 8, 4096});
    const auto t0 = T::Clock::time_point{} + std::chrono::hours(100);
    auto at = [&](double s) { return t0 + std::chrono::duration_cast<T::Clock::duration>(std::chrono::duration<double>(s)); };
    struct Step {
        double time;
        const char* address;
        const char* user;
        double wait;
    };
    const Step steps[] = {
        {0, "a", "u", 0},    {0, "a", "u", 0},
        {0, "a", "u", 1},    // past the free ones: locked out
        {0, "a", "u", 3},    // at once: behind the first wait, twice as long
        {10, "a", "v", 4},   // another name, same address: the address's count goes on
        {10, "b", "u", 4},   // another address, same name: the name's count goes on
        {10, "d", "u", 12},  // and its waits queue: 8 more, after the last one's
        {10, "c", "w", 0},   // neither: free
        {20, "a", "u", 10},  // at the bound, behind the name's queue
        {20 + 3600 + 1, "a", "u", 0},  // an hour later: afresh (so is u)
    };
    for (const Step& st : steps) {
        const auto v = t.failed(st.address, st.user, at(st.time));
        EXPECT_NEAR(v.waitS, st.wait, 1e-6) << st.time << " " << st.address << " " << st.user;
        EXPECT_EQ(v.lockedOut, st.wait > 0);
    }
    // Bounded: past the bound the longest quiet are forgotten, not the table grown.
    T small(T::Policy{0, 1, 4, 4});
    for (int i = 0; i < 100; ++i) small.failed("a" + std::to_string(i), "u" + std::to_string(i), at(i));
    EXPECT_NEAR(small.failed("a99", "u99", at(100)).waitS, 2, 1e-6);  // still remembered
}

// Without credentials a request's body is never read: the answer comes after the headers.
TEST(AlpacaHttp, NoBodyIsReadBeforeAuthentication) {
    HttpOptions o;
    o.user = "observer";
    o.password = "s3cret";
    Served s(o);
    const int fd = rawhttp::dial(s.server.port());
    std::string buf;
    ASSERT_TRUE(rawhttp::sendAll(fd, "PUT /api/v1/telescope/0/abortslew HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                     "Content-Type: application/x-www-form-urlencoded\r\n"
                                     "Content-Length: 10000\r\n\r\n"));
    auto r = rawhttp::readReply(fd, buf, 5);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_TRUE(rawhttp::closedWithin(fd, 5));
    ::close(fd);
    EXPECT_TRUE(s.dev.calls.empty());
}

namespace {

bool loopbackV6() {
    const int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

// The answer to TEXT sent to ADDRESS:port over UDP, or "" when none comes.
std::string ask(const char* address, int port, const std::string& text) {
    sockaddr_storage to{};
    socklen_t len;
    int family;
    if (std::strchr(address, ':')) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&to);
        a->sin6_family = family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, address, &a->sin6_addr);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&to);
        a->sin_family = family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address, &a->sin_addr);
        len = sizeof *a;
    }
    const int fd = socket(family, SOCK_DGRAM, 0);
    sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), len);
    pollfd p{fd, POLLIN, 0};
    std::string out;
    if (poll(&p, 1, 200) == 1) {
        char buf[256];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) out.assign(buf, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

}  // namespace

// Discovery answers where the HTTP server is: its family and address, loopback only when it is
// on loopback; and the HTTP server resolves a name to the address discovery then takes.
TEST(AlpacaDiscovery, FollowsTheServersAddress) {
    struct Case {
        const char* listen;
        const char* bound;
        const char* answeredAt;
        const char* silentAt;  // nullptr: none to try
    };
    const Case cases[] = {{"127.0.0.1", "127.0.0.1", "127.0.0.1", nullptr},
                          {"::1", "::1", "::1", "127.0.0.1"},
                          {"0.0.0.0", "0.0.0.0", "127.0.0.1", "::1"}};
    for (const Case& c : cases) {
        if (std::strchr(c.listen, ':') && !loopbackV6()) continue;  // no IPv6 on this machine
        Discovery d;
        std::string err;
        ASSERT_TRUE(d.start(c.listen, 0, 4321, err)) << err;
        EXPECT_EQ(d.boundAddress(), c.bound);
        EXPECT_EQ(json::parse(ask(c.answeredAt, d.port(), "alpacadiscovery1")), json({{"AlpacaPort", 4321}}))
            << c.listen;
        if (c.silentAt && (std::strchr(c.silentAt, ':') == nullptr || loopbackV6())) {
            EXPECT_EQ(ask(c.silentAt, d.port(), "alpacadiscovery1"), "") << c.listen << " at " << c.silentAt;
        }
        d.stop();
    }
}

// --listen takes a name: the server listens on the address it resolves to (the one discovery
// then takes), and a name that resolves to nothing is an error that names it. A machine whose
// /etc/hosts is empty resolves no loopback name: that one case is skipped there, and says why.
TEST(AlpacaDiscovery, TheServerListensOnTheAddressANameResolvesTo) {
    FakeDevice dev;
    Api api(dev, ServerInfo{});
    HttpOptions o;
    o.port = 0;
    o.address = "no-such-host.invalid";  // .invalid never resolves (RFC 6761)
    {
        HttpServer server(api, o);
        std::string err;
        EXPECT_FALSE(server.bind(err));
        EXPECT_NE(err.find("cannot listen on no-such-host.invalid: "), std::string::npos) << err;
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo("localhost", nullptr, &hints, &found) != 0)
        GTEST_SKIP() << "\"localhost\" does not resolve on this machine (no line for it in /etc/hosts)";
    freeaddrinfo(found);
    o.address = "localhost";
    HttpServer server(api, o);
    std::string err;
    ASSERT_TRUE(server.bind(err)) << err;
    EXPECT_TRUE(server.boundAddress() == "127.0.0.1" || server.boundAddress() == "::1") << server.boundAddress();
}

TEST(AlpacaDiscovery, AnswersTheQuestionOnly) {
    Discovery d;
    std::string err;
    ASSERT_TRUE(d.start("127.0.0.1", 0, 4321, err)) << err;
    EXPECT_EQ(ask("127.0.0.1", d.port(), "alpacadiscovery2"), "");
    EXPECT_EQ(ask("127.0.0.1", d.port(), "alpacadiscovery1x"), "");
    EXPECT_EQ(json::parse(ask("127.0.0.1", d.port(), "alpacadiscovery1")), json({{"AlpacaPort", 4321}}));
    d.stop();
}

// Which names the server answers to: a Host header's name (port, brackets, case and a trailing
// dot aside) and an Origin's must be loopback, the address the connection came in on, or one
// added; anything else is refused, a malformed Host too.
TEST(HostCheck, NamesHeadersAndOrigins) {
    HostCheck hosts;
    hosts.allow("Pier.Example.ORG");
    hosts.allow("[fd00::5]");
    struct Case {
        const char* host;    // nullptr: no header
        const char* origin;  // nullptr: no header
        const char* local;
        bool allowed;
    };
    const Case cases[] = {
        {"127.0.0.1:11111", nullptr, "127.0.0.1", true},
        {"localhost:11111", "http://localhost:11111", "127.0.0.1", true},
        {"LOCALHOST.", nullptr, "127.0.0.1", true},
        {"[::1]:11111", "http://[::1]:11111", "::1", true},
        {"127.8.9.10", nullptr, "127.0.0.1", true},
        {"ip6-localhost", nullptr, "::1", true},
        {"192.168.1.5:11111", nullptr, "192.168.1.5", true},  // NINA by address: the one it reached
        {"192.168.1.6:11111", nullptr, "192.168.1.5", false},  // another machine's address
        {"pier.example.org:11111", "https://pier.example.org", "192.168.1.5", true},
        {"[FD00::5]:80", nullptr, "192.168.1.5", true},
        {nullptr, nullptr, "127.0.0.1", true},                 // no browser sends no Host
        {"127.0.0.1:11111", "null", "127.0.0.1", true},        // a file's page: left to the page's rules
        {"evil.example:11111", "http://evil.example:11111", "127.0.0.1", false},  // after a rebinding
        {"evil.example", nullptr, "127.0.0.1", false},
        {"localhost.evil.example", nullptr, "127.0.0.1", false},
        {"127.0.0.1.evil.example", nullptr, "127.0.0.1", false},
        {"x.localhost", nullptr, "127.0.0.1", false},
        {"127.0.0.1:11111", "http://evil.example:11111", "127.0.0.1", false},   // another site's page
        {"127.0.0.1:11111", "http://127.0.0.1.evil.example", "127.0.0.1", false},
        {"127.0.0.1:11111", "ftp://127.0.0.1", "127.0.0.1", false},
        {"127.0.0.1:11111", "http://user@127.0.0.1", "127.0.0.1", false},
        {"", nullptr, "127.0.0.1", false},
        {"127.0.0.1:port", nullptr, "127.0.0.1", false},
        {"::1", nullptr, "::1", false},  // an IPv6 Host goes in brackets
        {"evil.example:11111@127.0.0.1", nullptr, "127.0.0.1", false},
        {"127.0.0.1 evil.example", nullptr, "127.0.0.1", false},
    };
    for (const Case& c : cases) {
        const std::string host = c.host ? c.host : "", origin = c.origin ? c.origin : "";
        const std::string why = hosts.refusal(c.host ? &host : nullptr, c.origin ? &origin : nullptr, c.local);
        EXPECT_EQ(why.empty(), c.allowed) << (c.host ? c.host : "(none)") << " " << (c.origin ? c.origin : "")
                                          << ": " << why;
        EXPECT_EQ(why.find('\n'), std::string::npos);
    }
    // The machine's own names, and each with .local.
    char name[256] = {};
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    HostCheck own;
    own.allowOwnNames();
    for (const std::string& n : {std::string(name), std::string(name) + ".local"}) {
        const std::string h = n + ":11111";
        EXPECT_EQ(own.refusal(&h, nullptr, "192.168.1.5"), "") << h;
    }
}

// On the wire: a request for another name is answered 421 with the reason, and nothing of it
// runs; one from another site's page 403; the connection ends; each name is logged once.
TEST(AlpacaHttp, OnlyItsOwnNamesAreAnswered) {
    HttpOptions o;
    o.allowHosts = {"observatory.lan"};
    std::mutex m;
    std::vector<std::string> log;
    o.log = [&](const std::string& line) {
        std::lock_guard<std::mutex> l(m);
        log.push_back(line);
    };
    Served s(o);
    const std::string port = std::to_string(s.server.port());
    struct Case {
        std::string headers;
        int status;
    };
    const std::vector<Case> cases = {
        {"Host: evil.example:" + port + "\r\nOrigin: http://evil.example:" + port + "\r\n", 421},
        {"Host: evil.example:" + port + "\r\n", 421},
        {"Host: 127.0.0.1:" + port + "\r\nOrigin: http://evil.example:" + port + "\r\n", 403},
        {"Host: observatory.lan:" + port + "\r\nOrigin: http://observatory.lan:" + port + "\r\n", 200},
        {"Host: 127.0.0.1:" + port + "\r\n", 200},
    };
    for (const Case& c : cases)
        for (int round = 0; round < 2; ++round) {
            const int fd = rawhttp::dial(s.server.port());
            // In one write, with a second request behind it: refused, neither runs.
            const std::string req = "PUT /api/v1/telescope/0/abortslew HTTP/1.1\r\n" + c.headers +
                                    "Content-Length: 0\r\n\r\n" + rawhttp::put("/api/v1/telescope/0/abortslew", "");
            ASSERT_TRUE(rawhttp::sendAll(fd, req));
            std::string buf;
            auto r = rawhttp::readReply(fd, buf, 5);
            ASSERT_TRUE(r) << c.headers;
            EXPECT_EQ(r->status, c.status) << c.headers << r->body;
            if (c.status == 200) {
                EXPECT_TRUE(rawhttp::readReply(fd, buf, 5));
            } else {
                EXPECT_EQ(r->body.find('\n'), std::string::npos);
                EXPECT_NE(r->body.find("evil.example"), std::string::npos) << r->body;
                EXPECT_TRUE(rawhttp::closedWithin(fd, 5));
            }
            ::close(fd);
        }
    EXPECT_EQ(s.dev.seen().size(), 2u * 2u * 2u);  // the two allowed cases, twice, two requests each
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ(log.size(), 2u) << "one line per refused name (evil.example as a Host, and as an Origin)";
}

// Framing: one Transfer-Encoding, "chunked", and never beside a Content-Length. Anything else
// is refused and the connection closed, so the bytes after it are never read as a request.
TEST(AlpacaHttp, FramingIsStrict) {
    Served s(HttpOptions{});
    const std::string smuggled = rawhttp::put("/api/v1/telescope/0/slewtocoordinatesasync",
                                              "RightAscension=1&Declination=2");
    const std::string chunk = "5\r\nx=1&y\r\n0\r\n\r\n";
    const std::string head = "PUT /api/v1/telescope/0/abortslew HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Content-Type: application/x-www-form-urlencoded\r\n";
    struct Case {
        std::string headers;
        std::string body;
        int status;  // 200: served, the smuggled request too
    };
    const std::vector<Case> cases = {
        {"Transfer-Encoding: chunked\r\n", chunk, 200},
        {"Transfer-Encoding:  Chunked \r\n", chunk, 200},
        {"Transfer-Encoding: chunked, gzip\r\n", chunk, 501},
        {"Transfer-Encoding: gzip, chunked\r\n", chunk, 501},
        {"Transfer-Encoding: xchunked\r\n", chunk, 501},
        {"Transfer-Encoding: gzip\r\n", chunk, 501},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunk, 400},
        {"Transfer-Encoding: gzip\r\nContent-Length: 3\r\n", "x=1", 400},
        {"Content-Length: 3\r\nTransfer-Encoding: gzip\r\n", "x=1", 400},
        {"Transfer-Encoding: chunked\r\nContent-Length: 14\r\n", chunk, 400},
        {"Content-Length: 14\r\nTransfer-Encoding: chunked\r\n", chunk, 400},
        {"Content-Length: 3\r\nContent-Length: 4\r\n", "x=1", 400},
    };
    for (const Case& c : cases) {
        const size_t before = s.dev.seen().size();
        const int fd = rawhttp::dial(s.server.port());
        ASSERT_TRUE(rawhttp::sendAll(fd, head + c.headers + "\r\n" + c.body + smuggled));
        std::string buf;
        auto r = rawhttp::readReply(fd, buf, 5);
        ASSERT_TRUE(r) << c.headers;
        EXPECT_EQ(r->status, c.status) << c.headers << r->body;
        if (c.status == 200) {
            auto second = rawhttp::readReply(fd, buf, 5);
            ASSERT_TRUE(second) << c.headers;
            EXPECT_EQ(s.dev.seen().size(), before + 2) << c.headers;
        } else {
            EXPECT_TRUE(rawhttp::closedWithin(fd, 5)) << c.headers;
            EXPECT_EQ(s.dev.seen().size(), before) << c.headers;
        }
        ::close(fd);
    }
}

// Stops take their own lane: with every worker held by a slow request and more queued behind
// them, an abortslew, a moveaxis at rate 0 and the page's Abort are still answered; other
// requests wait their turn.
TEST(AlpacaHttp, StopsHaveTheirOwnLane) {
    struct Case {
        Request r;
        bool stop;
    };
    const Case kinds[] = {
        {{"PUT", "/api/v1/telescope/0/abortslew", {}}, true},
        {{"PUT", "/api/v1/telescope/0/moveaxis", {{"Axis", "0"}, {"Rate", "0"}}}, true},
        {{"PUT", "/api/v1/telescope/0/moveaxis", {{"Axis", "1"}, {"Rate", "0.0"}}}, true},
        {{"PUT", "/api/v1/telescope/0/moveaxis", {{"Axis", "0"}, {"Rate", "2"}}}, false},
        {{"PUT", "/api/v1/telescope/0/moveaxis", {{"Axis", "0"}, {"rate", "0"}}}, false},
        {{"GET", "/api/v1/telescope/0/abortslew", {}}, false},
        {{"POST", "/setup/api/abort", {}}, true},
        {{"POST", "/setup/api/park", {}}, false},
        {{"PUT", "/api/v1/telescope/0/tracking", {{"Tracking", "false"}}}, false},
    };
    for (const Case& c : kinds) EXPECT_EQ(isStopRequest(c.r), c.stop) << c.r.method << " " << c.r.path;

    HttpOptions o;
    o.workers = 2;
    std::atomic<int> pageAborts{0};
    HeldTracking held(o, [&](Served& to) {
        to.server.route("/setup", [&](const Request& r) {
            if (r.path == "/setup/api/abort") ++pageAborts;
            return Reply{};
        });
    });
    Served& s = held.s;
    std::vector<int> slow;
    for (int i = 0; i < 6; ++i) {
        slow.push_back(rawhttp::dial(s.server.port()));
        ASSERT_TRUE(rawhttp::sendAll(slow.back(), rawhttp::put("/api/v1/telescope/0/tracking", "Tracking=true")));
    }
    const std::string stops[] = {rawhttp::put("/api/v1/telescope/0/abortslew", ""),
                                 rawhttp::put("/api/v1/telescope/0/moveaxis", "Axis=1&Rate=0"),
                                 "POST /setup/api/abort HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"};
    for (const std::string& stop : stops) {
        const int fd = rawhttp::dial(s.server.port());
        std::string buf;
        ASSERT_TRUE(rawhttp::sendAll(fd, stop));
        auto r = rawhttp::readReply(fd, buf, 5);
        ASSERT_TRUE(r) << stop;
        EXPECT_EQ(r->status, 200) << stop;
        ::close(fd);
    }
    EXPECT_EQ(pageAborts, 1);
    // The slow ones are still held, and are answered once let go.
    const int other = rawhttp::dial(s.server.port());
    std::string buf;
    ASSERT_TRUE(rawhttp::sendAll(other, rawhttp::get("/api/v1/telescope/0/name")));
    EXPECT_FALSE(rawhttp::readReply(other, buf, 0.3));
    held.letGo();
    for (int fd : slow) {
        std::string b;
        EXPECT_TRUE(rawhttp::readReply(fd, b, 5));
        ::close(fd);
    }
    EXPECT_TRUE(rawhttp::readReply(other, buf, 5));
    ::close(other);
    const auto calls = s.dev.seen();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], "abortSlew");
    EXPECT_EQ(calls[1], "stopAxis 1");
}

// At the bound on one address's connections, those that make no progress of their own go first:
// answers left unread, before connections merely idle; and when every one is at work, a new one
// still gets in, for one request.
TEST(AlpacaHttp, ConnectionsThatDoNotReadMakeRoom) {
    HttpOptions o;
    o.maxPerPeer = 6;
    o.requestTimeoutS = 60;
    HeldTracking held(o, [](Served& to) {
        to.server.route("/big", [](const Request&) {
            Reply r;
            r.body.assign(4 << 20, 'x');  // more than any socket buffer holds
            r.contentType = "text/plain";
            return r;
        });
    });
    Served& s = held.s;
    std::vector<int> newcomers;  // kept open, so each takes a place
    auto newcomer = [&](const std::string& request, bool* close = nullptr) {
        const int fd = rawhttp::dial(s.server.port());
        std::string buf;
        rawhttp::sendAll(fd, request);
        auto r = rawhttp::readReply(fd, buf, 5);
        newcomers.push_back(fd);
        if (r && close) *close = r->close;
        return r ? r->status : 0;
    };
    // Two idle, then four that pipeline and never read.
    std::vector<int> crowd;
    for (int i = 0; i < 2; ++i) crowd.push_back(rawhttp::dial(s.server.port()));
    for (int i = 0; i < 4; ++i) {
        crowd.push_back(rawhttp::dial(s.server.port()));
        int small = 4096;
        setsockopt(crowd.back(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        rawhttp::sendAll(crowd.back(), "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // their answers stay unread
    for (int i = 0; i < 4; ++i) EXPECT_EQ(newcomer(rawhttp::get("/api/v1/telescope/0/name")), 200) << i;
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(rawhttp::closedWithin(crowd[static_cast<size_t>(i)], 0.05)) << "idle " << i;
    for (int i = 2; i < 6; ++i) EXPECT_TRUE(rawhttp::closedWithin(crowd[static_cast<size_t>(i)], 5)) << "stalled " << i;
    for (int fd : crowd) ::close(fd);
    for (int fd : newcomers) ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Every one at work: the stop still comes in, and its connection ends after the answer.
    std::vector<int> busy;
    for (int i = 0; i < 6; ++i) {
        busy.push_back(rawhttp::dial(s.server.port()));
        rawhttp::sendAll(busy.back(), rawhttp::put("/api/v1/telescope/0/tracking", "Tracking=true"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    bool close = false;
    EXPECT_EQ(newcomer(rawhttp::put("/api/v1/telescope/0/abortslew", ""), &close), 200);
    EXPECT_TRUE(close);
    held.letGo();
    for (int fd : busy) {
        std::string b;
        EXPECT_TRUE(rawhttp::readReply(fd, b, 5));
        ::close(fd);
    }
}
