// The HTTP glue and discovery on real sockets, with cpp-httplib's client and a UDP socket.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "Api.h"
#include "Discovery.h"
#include "FakeDevice.h"
#include "HttpServer.h"

using namespace alpaca;
using nlohmann::json;

namespace {

struct Served {
    FakeDevice dev;
    Api api{dev, ServerInfo{}};
    HttpServer server;
    std::thread thread;
    explicit Served(HttpOptions o) : server(api, [&] { o.port = 0; return o; }()) {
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

    // a body over 64 KiB is refused whole
    r = c.Put("/api/v1/telescope/0/abortslew", std::string(70 * 1024, 'a'), "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(s.dev.calls.size(), 1u);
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

TEST(AlpacaHttp, BasicAuthenticationWhenConfigured) {
    char path[] = "/tmp/mirelund-alpaca-credsXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream(path) << "observer:s3cret\n";
    HttpOptions o;
    o.user.emplace();
    std::string err;
    ASSERT_TRUE(readCredentials(path, *o.user, o.password, err)) << err;
    std::remove(path);
    EXPECT_EQ(*o.user, "observer");
    Served s(o);
    auto c = s.client();
    auto r = c.Get("/api/v1/telescope/0/name");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    c.set_basic_auth("observer", "wrong");
    EXPECT_EQ(c.Get("/api/v1/telescope/0/name")->status, 401);
    c.set_basic_auth("observer", "s3cret");
    r = c.Get("/api/v1/telescope/0/name");
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(json::parse(r->body)["Value"], "Mirelund");
}

TEST(AlpacaDiscovery, AnswersTheQuestionOnly) {
    Discovery d;
    std::string err;
    ASSERT_TRUE(d.start("127.0.0.1", 0, 4321, err)) << err;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(d.port()));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    auto ask = [&](const std::string& text) -> std::string {
        sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) != 1) return "";
        char buf[256];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    };
    EXPECT_EQ(ask("alpacadiscovery2"), "");
    EXPECT_EQ(ask("alpacadiscovery1x"), "");
    EXPECT_EQ(json::parse(ask("alpacadiscovery1")), json({{"AlpacaPort", 4321}}));
    close(fd);
    d.stop();
}
