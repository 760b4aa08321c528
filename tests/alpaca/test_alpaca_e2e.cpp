// End to end: mirelund-alpaca as its own process on the simulator's pseudo-terminal, the
// plug-in loaded by dlopen, driven with cpp-httplib's client and a UDP socket. Where motion is
// involved, what counts is what the simulator received.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <optional>
#include <set>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <erfa.h>

#include "Api.h"
#include "Text.h"
#include "Astrometry.h"
#include "ChildProcess.h"
#include "FreePort.h"
#include "HttpCrowds.h"
#include "RawHttp.h"
#include "Rig.h"
#include "Sky.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

using loopback::freePort;

using Params = std::vector<std::pair<std::string, std::string>>;

// How late the page's keep-alive may be before its watchdog ends the jog (SessionPanel's).
constexpr double kPageKeepAliveS = 1.0;

std::string number(double v) {
    char b[40];
    std::snprintf(b, sizeof b, "%.10f", v);
    return b;
}

// The server as a child process, with its own ports and settings file.
class Server {
public:
    // withSite false: no --lat/--lon, the site comes from the settings file.
    Server(const std::string& dir, const std::string& tty, std::vector<std::string> extra = {}, bool withSite = true)
        : withSite_(withSite) {
        // A free port can be taken by another test between the choice and the bind: try again.
        for (int attempt = 0;; ++attempt) {
            httpPort_ = freePort(SOCK_STREAM);
            udpPort_ = freePort(SOCK_DGRAM);
            if (start(dir, tty, extra) || attempt == 4) return;
        }
    }
    bool start(const std::string& dir, const std::string& tty, const std::vector<std::string>& extra) {
        std::vector<std::string> argv = {MIRELUND_ALPACA, "--plugin", MIRELUND_PLUGIN, "--port", tty,
                                         "--config", dir + "/alpaca.ini", "--http-port", std::to_string(httpPort_),
                                         "--discovery-port", std::to_string(udpPort_)};
        if (withSite_)
            argv.insert(argv.end(), {"--lat", std::to_string(e2e::kLat), "--lon", std::to_string(e2e::kLon)});
        argv.insert(argv.end(), extra.begin(), extra.end());
        errPath_ = dir + "/server-stderr.txt";
        child::Piped server = child::spawn(argv, errPath_);
        if (server.pid < 0) throw std::runtime_error("the server could not be started");
        pid_ = server.pid;
        std::string line;
        const bool ok = child::readLine(server.out, server.buffered, line, 20.0);
        close(server.out);
        if (ok && line.find("listening") != std::string::npos) return true;
        int st = 0;
        if (waitpid(pid_, &st, 0) == pid_) pid_ = -1;
        const std::string why = e2e::slurp(errPath_);
        if (why.find("cannot listen") == std::string::npos && why.find("cannot bind") == std::string::npos)
            throw std::runtime_error("the server did not start: " + e2e::slurp(errPath_));
        return false;
    }
    ~Server() { finish(); }

    // The signal, then the exit status (-1 when it had to be killed).
    int finish(int signo = SIGTERM) {
        if (pid_ <= 0) return status_;
        kill(pid_, signo);
        for (int i = 0; i < 200; ++i) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            std::this_thread::sleep_for(50ms);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return status_ = -1;
    }

    int httpPort() const { return httpPort_; }
    int udpPort() const { return udpPort_; }
    std::string stderrText() const { return e2e::slurp(errPath_); }

private:
    pid_t pid_ = -1;
    int status_ = -1;
    int httpPort_ = 0, udpPort_ = 0;
    std::string errPath_;
    bool withSite_ = true;
};

class Client {
public:
    explicit Client(int port, std::string clientId = "7") : c_("127.0.0.1", port), id_(std::move(clientId)) {
        c_.set_read_timeout(30, 0);
    }

    // The reply to a GET or PUT: the HTTP status, and the JSON envelope when there is one.
    std::pair<int, json> raw(const std::string& method, const std::string& member, const Params& params) {
        const std::string path = member[0] == '/' ? member : "/api/v1/telescope/0/" + member;
        httplib::Params p(params.begin(), params.end());
        p.emplace("ClientID", id_);
        p.emplace("ClientTransactionID", std::to_string(++tx_));
        httplib::Result r = method == "GET" ? c_.Get(path.c_str(), p, httplib::Headers{}) : c_.Put(path.c_str(), p);
        if (!r) return {0, json()};
        json j = r->status == 200 ? json::parse(r->body, nullptr, false) : json();
        if (r->status == 200) {
            EXPECT_TRUE(j.is_object()) << member << ": " << r->body;
            EXPECT_EQ(j.value("ClientTransactionID", 0u), tx_) << member;
            EXPECT_TRUE(j.contains("ServerTransactionID") && j.contains("ErrorNumber") && j.contains("ErrorMessage"))
                << member << ": " << r->body;
        }
        return {r->status, j};
    }
    // The request exactly as given: no ClientID or ClientTransactionID added.
    std::pair<int, json> exact(const std::string& method, const std::string& member, const Params& params) {
        const std::string path = "/api/v1/telescope/0/" + member;
        httplib::Params p(params.begin(), params.end());
        httplib::Result r = method == "GET" ? c_.Get(path.c_str(), p, httplib::Headers{}) : c_.Put(path.c_str(), p);
        if (!r) return {0, json()};
        return {r->status, r->status == 200 ? json::parse(r->body, nullptr, false) : json(r->body)};
    }
    json ok(const std::string& method, const std::string& member, const Params& params = {}) {
        auto [status, j] = raw(method, member, params);
        EXPECT_EQ(status, 200) << method << " " << member;
        EXPECT_EQ(j.value("ErrorNumber", -1), 0) << method << " " << member << ": " << j.value("ErrorMessage", "");
        return j.contains("Value") ? j["Value"] : json();
    }
    int error(const std::string& method, const std::string& member, const Params& params = {}) {
        auto [status, j] = raw(method, member, params);
        EXPECT_EQ(status, 200) << method << " " << member;
        EXPECT_FALSE(j.value("ErrorMessage", "").empty()) << member;
        return j.value("ErrorNumber", -1);
    }
    int status(const std::string& method, const std::string& member, const Params& params = {}) {
        return raw(method, member, params).first;
    }
    httplib::Client& http() { return c_; }

    void connect() {
        ok("PUT", "connect");
        for (int i = 0; i < 200 && ok("GET", "connecting") == true; ++i) std::this_thread::sleep_for(50ms);
        ASSERT_EQ(ok("GET", "connected"), true);
    }
    // Polls a boolean member until it reads `want`; false on timeout.
    bool waitFor(const std::string& member, bool want, double timeoutS) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutS);
        while (std::chrono::steady_clock::now() < until) {
            if (ok("GET", member) == want) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

private:
    httplib::Client c_;
    std::string id_;
    unsigned tx_ = 0;
};

// One open setup page: its token, and the POSTs its script makes.
class Page {
public:
    explicit Page(int port) : c_("127.0.0.1", port) {
        c_.set_read_timeout(30, 0);
        httplib::Result r = c_.Get("/setup/api/token");
        if (r && r->status == 200) token_ = json::parse(r->body, nullptr, false).value("token", "");
        EXPECT_FALSE(token_.empty()) << "the page is handed its token";
    }
    // {ok, message} of an action.
    std::pair<bool, std::string> post(const std::string& action, const Params& params = {}) {
        httplib::Params p(params.begin(), params.end());
        p.emplace("token", token_);
        httplib::Result r = c_.Post(("/setup/api/" + action).c_str(), httplib::Headers{{"X-Mirelund-Token", token_}}, p);
        if (!r || r->status != 200) return {false, r ? "HTTP " + std::to_string(r->status) + " " + r->body : "no answer"};
        const json j = json::parse(r->body, nullptr, false);
        return {j.value("ok", false), j.value("message", "")};
    }
    json state() {
        httplib::Result r = c_.Get("/setup/api/state");
        return r ? json::parse(r->body, nullptr, false) : json();
    }

private:
    httplib::Client c_;
    std::string token_;
};

class Alpaca : public ::testing::Test {
protected:
    void start(std::vector<std::string> simExtra = {}) {
        dir = e2e::tempDir(std::string("alpaca-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        tty = dir + "/tty";
        simExtra.insert(simExtra.end(), {"--link", tty});
        sim = std::make_unique<e2e::Sim>(dir, simExtra);
        server = std::make_unique<Server>(dir, tty);
        client = std::make_unique<Client>(server->httpPort());
    }
    void SetUp() override { start({"--slew-speed", "36000", "--accel", "36000"}); }
    void TearDown() override {
        if (server) {
            EXPECT_EQ(server->finish(), 128 + SIGTERM) << server->stderrText();
        }
        server.reset();
        sim.reset();
        if (!HasFailure()) std::filesystem::remove_all(dir);
    }
    // Commands the simulator received since `from` that start with one of the prefixes
    // (queries, with their '?', are left out).
    std::vector<e2e::Frame> frames(size_t from, std::initializer_list<const char*> prefixes) {
        std::vector<e2e::Frame> out;
        auto all = sim->received();
        for (size_t i = from; i < all.size(); ++i)
            for (const char* p : prefixes)
                if (all[i].frame.find('?') == std::string::npos)
                    if (all[i].frame.rfind(p, 0) == 0) {
                        out.push_back(all[i]);
                        break;
                    }
        return out;
    }
    size_t mark() const { return sim->received().size(); }
    // Whether a frame from the host starting with prefix (queries included) came at or after from.
    bool sawFrame(size_t from, const char* prefix) const {
        const auto all = sim->received();
        for (size_t i = from; i < all.size(); ++i)
            if (all[i].frame.rfind(prefix, 0) == 0) return true;
        return false;
    }
    // Waits until the server's status monitor has read the mount once more: what the connect or
    // the last request set off has been seen.
    bool polled() {
        const size_t from = mark();
        return until([&] { return sawFrame(from, "<1p?"); });
    }
    // Waits until the simulator's log shows a state; false when it did not come in time.
    template <typename Pred>
    bool simShows(Pred wanted, double timeoutS = 5.0) {
        return until([&] {
            const auto states = sim->states();
            return !states.empty() && wanted(states.back());
        }, timeoutS);
    }
    bool simTracks(double track1) {
        return simShows([&](const e2e::SimState& s) { return std::fabs(s.track1 - track1) < 0.001; });
    }
    bool simAtPark() {
        return simShows([](const e2e::SimState& s) { return std::fabs(s.a1) < 1e-6 && std::fabs(s.a2) < 1e-6; });
    }
    // Waits for what the simulator's log or a front end shows; false when it did not come in time.
    template <typename Pred>
    static bool until(Pred done, double timeoutS = 5.0) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutS);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    // How far the simulator's axes point, at its own time, from an apparent place at that time.
    double simOffFrom(double raApp, double decApp) {
        const auto states = sim->states();
        if (states.empty()) return INFINITY;
        const e2e::SimState& st = states.back();
        const double when = sim->startUnix() + st.t;
        double ra = 0, dec = 0;
        e2e::axesToSky(st.a1, st.a2, when, ra, dec);
        host::Observer obs;
        obs.site = host::Site{e2e::kLat, e2e::kLon};
        const host::Observed o = host::observedFromApparent(host::RaDec{raApp, decApp}, when, obs);
        return e2e::separationArcsec(host::mountRaFromHourAngle(o.haHours, when, obs), o.decDeg, ra, dec);
    }

    std::string dir, tty;
    std::unique_ptr<e2e::Sim> sim;
    std::unique_ptr<Server> server;
    std::unique_ptr<Client> client;
};

// Every member answers with a well-formed envelope before and after connecting; what needs the
// mount says "not connected" first, and nothing reaches the line until the client connects.
TEST_F(Alpaca, EveryReadAnswersAndConnectLinks) {
    const std::vector<std::string> reads = {
        "alignmentmode", "altitude", "aperturearea", "aperturediameter", "athome", "atpark", "azimuth",
        "canfindhome", "canpark", "canpulseguide", "cansetdeclinationrate", "cansetguiderates", "cansetpark",
        "cansetpierside", "cansetrightascensionrate", "cansettracking", "canslew", "canslewaltaz",
        "canslewaltazasync", "canslewasync", "cansync", "cansyncaltaz", "canunpark", "declination",
        "declinationrate", "doesrefraction", "equatorialsystem", "focallength", "guideratedeclination",
        "guideraterightascension", "ispulseguiding", "rightascension", "rightascensionrate", "sideofpier",
        "siderealtime", "siteelevation", "sitelatitude", "sitelongitude", "slewing", "slewsettletime",
        "targetdeclination", "targetrightascension", "tracking", "trackingrate", "trackingrates", "utcdate",
        "connected", "connecting", "description", "devicestate", "driverinfo", "driverversion",
        "interfaceversion", "name", "supportedactions", "axisrates", "canmoveaxis", "destinationsideofpier"};
    const Params extra = {{"Axis", "0"}, {"RightAscension", "1"}, {"Declination", "10"}};
    const std::set<int> before = {0, 0x400, 0x407, 0x40B}, after = {0, 0x400, 0x40B};
    for (const auto& m : reads) {
        auto [status, j] = client->raw("GET", m, extra);
        ASSERT_EQ(status, 200) << m;
        EXPECT_TRUE(before.count(j["ErrorNumber"])) << m << ": " << j;
    }
    EXPECT_EQ(client->error("GET", "rightascension"), 0x407);
    EXPECT_EQ(client->error("PUT", "park"), 0x407);
    EXPECT_EQ(mark(), 0u) << "nothing reaches the mount before connect";

    client->connect();
    EXPECT_EQ(frames(0, {"<1d"}).size(), 1u) << "the link sequence went out";
    for (const auto& m : reads) {
        auto [status, j] = client->raw("GET", m, extra);
        ASSERT_EQ(status, 200) << m;
        EXPECT_TRUE(after.count(j["ErrorNumber"])) << m << ": " << j;
    }
    EXPECT_EQ(client->ok("GET", "equatorialsystem"), 1);
    EXPECT_EQ(client->ok("GET", "doesrefraction"), true);
    EXPECT_EQ(client->ok("GET", "cansetpierside"), false);
    EXPECT_NEAR(client->ok("GET", "declination").get<double>(), 90.0, 0.1) << "the simulator starts at the pole";
    EXPECT_EQ(client->ok("GET", "axisrates", {{"Axis", "1"}}).size(), 13u);

    client->ok("PUT", "connected", {{"Connected", "false"}});
    EXPECT_EQ(client->ok("GET", "connected"), false);
    EXPECT_EQ(client->error("GET", "declination"), 0x407);
}

TEST_F(Alpaca, GotoAsyncPollSlewingThenSync) {
    client->connect();
    const double ra = std::fmod(e2e::lstNow() - 1.0 + 24.0, 24.0), dec = 30.0;
    client->ok("PUT", "slewtocoordinatesasync", {{"RightAscension", number(ra)}, {"Declination", number(dec)}});
    EXPECT_EQ(client->ok("GET", "slewing"), true) << "slewing reads true as soon as the slew was accepted";
    ASSERT_TRUE(client->waitFor("slewing", false, 60));
    EXPECT_NEAR(client->ok("GET", "targetrightascension").get<double>(), ra, 1e-9);
    // The client's place is apparent; the simulator holds the observed (refracted) one, so
    // compare through the server's own reading, which must agree with the target.
    auto readsNear = [&](double wantRa, double wantDec) {
        return until([&] {
            return e2e::separationArcsec(client->ok("GET", "rightascension"), client->ok("GET", "declination"), wantRa,
                                         wantDec) < 5.0;
        });
    };
    EXPECT_TRUE(readsNear(ra, dec));
    EXPECT_EQ(client->ok("GET", "sideofpier"), 0) << "west of the meridian: the normal side";
    // On the simulator too, within 5": the first goto after connecting ends 25" off in axis 1
    // (the driver's seed), and one corrective goto, logged, takes it in.
    EXPECT_TRUE(until([&] { return simOffFrom(ra, dec) < 5.0; })) << simOffFrom(ra, dec);
    EXPECT_EQ(frames(0, {"<1p"}).size(), 2u);
    EXPECT_NE(server->stderrText().find("one corrective goto brought it to"), std::string::npos)
        << server->stderrText();
    // A later goto needs none.
    size_t m = mark();
    const double ra2 = std::fmod(ra + 0.3, 24.0), dec2 = 35.0;
    client->ok("PUT", "slewtocoordinatesasync", {{"RightAscension", number(ra2)}, {"Declination", number(dec2)}});
    ASSERT_TRUE(client->waitFor("slewing", false, 60));
    EXPECT_TRUE(until([&] { return simOffFrom(ra2, dec2) < 5.0; })) << simOffFrom(ra2, dec2);
    EXPECT_EQ(frames(m, {"<1p"}).size(), 1u);

    const double syncRa = std::fmod(ra + 0.01, 24.0), syncDec = dec + 0.1;
    client->ok("PUT", "synctocoordinates", {{"RightAscension", number(syncRa)}, {"Declination", number(syncDec)}});
    EXPECT_FALSE(frames(0, {"<1y", "<2y"}).empty()) << "the sync reached the controller";
    EXPECT_TRUE(readsNear(syncRa, syncDec));
}

// A client's abort goes ahead of the queued reads; SIGTERM stops a slew before the server ends.
TEST_F(Alpaca, AbortMidSlewAndStopOnSigterm) {
    TearDown();
    start();  // the simulator's own slew speed: a long slew
    client->connect();
    const double ra = std::fmod(e2e::lstNow() + 3.0 + 24.0, 24.0);
    client->ok("PUT", "slewtocoordinatesasync", {{"RightAscension", number(ra)}, {"Declination", "-10"}});
    ASSERT_TRUE(until([&] { return sim->moving(); }));
    ASSERT_EQ(client->ok("GET", "slewing"), true);
    size_t m = mark();
    client->ok("PUT", "abortslew");
    EXPECT_EQ(frames(m, {"<1x", "<2x"}).size(), 2u) << "both axes told to stop before the abort returned";
    EXPECT_TRUE(client->waitFor("slewing", false, 2));

    client->ok("PUT", "slewtocoordinatesasync", {{"RightAscension", number(ra)}, {"Declination", "-10"}});
    ASSERT_TRUE(until([&] { return sim->moving(); }));
    m = mark();
    EXPECT_EQ(server->finish(), 128 + SIGTERM) << server->stderrText();
    EXPECT_EQ(frames(m, {"<1x", "<2x"}).size(), 2u) << "SIGTERM stopped the slew";
    server.reset();
}

// Every signal that ends the server by default stops what it started first: its SSH session
// closing (SIGHUP), a stray SIGUSR1, SIGQUIT, during a slew or a 512x MoveAxis.
TEST_F(Alpaca, EveryEndingSignalStopsTheMountFirst) {
    struct Case {
        int signo;
        bool slew;
    };
    for (const Case c : {Case{SIGHUP, true}, Case{SIGUSR1, false}, Case{SIGHUP, false}, Case{SIGUSR1, true},
                         Case{SIGQUIT, false}, Case{SIGALRM, true}}) {
        SCOPED_TRACE(std::string(strsignal(c.signo)) + (c.slew ? " during a slew" : " during MoveAxis"));
        TearDown();
        start({"--slew-speed", "3600", "--accel", "3600"});
        client->connect();
        if (c.slew)
            client->ok("PUT", "slewtocoordinatesasync",
                       {{"RightAscension", number(std::fmod(e2e::lstNow() + 3.0 + 24.0, 24.0))}, {"Declination", "-10"}});
        else
            client->ok("PUT", "moveaxis", {{"Axis", "0"}, {"Rate", number(512 * 15.04106864 / 3600)}});
        ASSERT_TRUE(until([&] { return sim->moving(); }));
        ASSERT_EQ(client->ok("GET", "slewing"), true);
        const double at = e2e::unixNow() - sim->startUnix();
        EXPECT_EQ(server->finish(c.signo), 128 + c.signo) << server->stderrText();
        EXPECT_TRUE(until([&] { return !sim->moving(); }));
        double lastMoving = -1;
        for (const e2e::SimState& st : sim->states())
            if (st.moving) lastMoving = st.t;
        EXPECT_LT(lastMoving - at, 1.0) << "both axes stood within a second";
        EXPECT_FALSE(sim->states().back().moving);
        server.reset();
    }
}

// A host killed mid-jog with its guardian leaves the mount moving; the server's connect finds
// that and stops it.
TEST_F(Alpaca, AConnectStopsMotionAKilledHostLeftRunning) {
    {
        e2e::Host killed(dir, {"--port", tty});
        ASSERT_TRUE(killed.run("link", 30.0));
        ASSERT_TRUE(killed.send("jog 0 8x 30"));
        ASSERT_TRUE(until([&] { return sim->moving(); }));
        child::killWithGuardian(killed.pid());
        killed.finish(5.0);
    }
    ASSERT_TRUE(sim->moving()) << "the jog outlived its host";
    const double at = e2e::unixNow() - sim->startUnix();
    client->connect();
    ASSERT_TRUE(until([&] { return sim->stoodAfter(at) >= 0; })) << "the jog went on";
    const double stood = sim->stoodAfter(at);
    EXPECT_LT(stood - at, 1.0);
    EXPECT_NE(server->stderrText().find("the mount was moving when linked: stopped"), std::string::npos)
        << server->stderrText();
}

// A slew the session loses sight of (the line goes, as a pulled cable) does not read Slewing
// true for ever: the next reads answer with the failure, and none says true after it.
TEST_F(Alpaca, SlewingAnswersALostLineWithTheFailure) {
    TearDown();
    start();  // the simulator's own slew speed: a long slew
    client->connect();
    const double ra = std::fmod(e2e::lstNow() + 3.0 + 24.0, 24.0);
    client->ok("PUT", "slewtocoordinatesasync", {{"RightAscension", number(ra)}, {"Declination", "-10"}});
    ASSERT_TRUE(until([&] { return sim->moving(); }));
    ASSERT_EQ(client->ok("GET", "slewing"), true);
    sim->kill();
    bool failed = false, trueAfter = false;
    std::string words;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
        auto [status, j] = client->raw("GET", "slewing", {});
        ASSERT_EQ(status, 200);
        if (j.value("ErrorNumber", 0) != 0) {
            failed = true;
            words = j.value("ErrorMessage", "");
        } else if (j.value("Value", false) && failed) {
            trueAfter = true;
        }
        if (failed && !trueAfter && std::chrono::steady_clock::now() + 17s > until) break;
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_TRUE(failed) << "slewing never answered the lost line";
    EXPECT_FALSE(trueAfter) << "slewing read true after the failure";
    std::printf("slewing after the line was lost: %s\n", words.c_str());
    server->finish();
}

// The adapter pulled out mid-slew, and plugged back in under the same name: the reads answer
// with the adapter's words and the mount that may still move, Connected turns false at once
// and stays so (nothing reaches the replugged device) until a client connects again.
TEST_F(Alpaca, AnUnplugEndsTheLinkAndOnlyAConnectLinksTheReplug) {
    TearDown();
    start({"--slew-speed", "3600", "--unplug-after", "60", "--replug-after-ms", "300"});
    client->connect();
    const double ra = std::fmod(e2e::lstNow() + 3.0 + 24.0, 24.0);
    client->ok("PUT", "slewtocoordinatesasync", {{"RightAscension", number(ra)}, {"Declination", "-10"}});
    std::string words;
    for (int i = 0; i < 200 && words.empty(); ++i) {
        auto [status, j] = client->raw("GET", "slewing", {});
        ASSERT_EQ(status, 200);
        if (j.value("ErrorNumber", 0) != 0) words = j.value("ErrorMessage", "");
        else std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(words.find("the serial adapter went away"), std::string::npos) << words;
    EXPECT_NE(words.find("may still be moving"), std::string::npos) << words;
    EXPECT_EQ(client->ok("GET", "connected"), false);
    EXPECT_TRUE(sim->moving()) << "the simulator's mount slews on";
    std::this_thread::sleep_for(800ms);  // back under the same name by now
    const size_t before = mark();
    for (int i = 0; i < 8; ++i) {
        client->raw("GET", "rightascension", {});
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(client->ok("GET", "connected"), false);
    EXPECT_EQ(mark(), before) << "a frame reached the replugged device unasked";
    client->ok("PUT", "connected", {{"Connected", "true"}});
    EXPECT_EQ(client->ok("GET", "connected"), true);
    EXPECT_GT(mark(), before);
}

// Noise on the line (framing errors, breaks, bursts of garbage): a read may fail, and says
// so; none reads a position the mount does not hold. Axis 2 stands and axis 1 tracks, so every
// declination and right ascension read is the same, and one cut short by noise would differ.
TEST_F(Alpaca, NoiseOnTheLineNeverReadsAWrongPosition) {
    TearDown();
    start({"--seed", "3", "--axis2", "-23.456789", "--vel2", "0", "--noise-framing", "0.15", "--noise-break", "0.03",
           "--noise-garbage", "0.1"});
    client->connect();
    std::vector<double> ra, dec;
    for (int i = 0; i < 30; ++i) {
        for (const char* member : {"rightascension", "declination"}) {
            auto [status, j] = client->raw("GET", member, {});
            ASSERT_EQ(status, 200);
            if (j.value("ErrorNumber", 0) == 0) (member[0] == 'r' ? ra : dec).push_back(j["Value"].get<double>());
        }
        std::this_thread::sleep_for(100ms);  // past the server's status, so each read is a new one
    }
    ASSERT_GT(ra.size(), 10u);
    ASSERT_GT(dec.size(), 10u);
    for (double v : ra) EXPECT_NEAR(v, ra.front(), 0.001);
    for (double v : dec) EXPECT_NEAR(v, dec.front(), 5e-5);  // the apparent place moves 1e-5 deg in 10 s
    int garbled = 0;
    for (const auto& l : sim->log())
        if (!e2e::str(l, "noise").empty()) ++garbled;
    EXPECT_GT(garbled, 3);
}

TEST_F(Alpaca, ParkUnparkAndTheParkedErrors) {
    client->connect();
    client->ok("PUT", "slewtocoordinatesasync",
               {{"RightAscension", number(std::fmod(e2e::lstNow() - 1.0 + 24.0, 24.0))}, {"Declination", "40"}});
    ASSERT_TRUE(client->waitFor("slewing", false, 60));
    client->ok("PUT", "park");
    ASSERT_TRUE(client->waitFor("atpark", true, 60));
    EXPECT_EQ(client->ok("GET", "slewing"), false);
    EXPECT_TRUE(simAtPark()) << "the axes at the park position";

    // Whatever would turn an axis is refused with ParkedException, in words for a client (no
    // command to type), before anything reaches the mount; a rate of 0 too.
    const size_t m = mark();
    const std::pair<const char*, Params> refused[] = {
        {"slewtocoordinatesasync", {{"RightAscension", "1"}, {"Declination", "10"}}},
        {"synctocoordinates", {{"RightAscension", "1"}, {"Declination", "10"}}},
        {"moveaxis", {{"Axis", "0"}, {"Rate", number(15.04106864 * 2 / 3600)}}},
        {"moveaxis", {{"Axis", "0"}, {"Rate", "0"}}},
        {"moveaxis", {{"Axis", "1"}, {"Rate", "0"}}},
        {"pulseguide", {{"Direction", "0"}, {"Duration", "100"}}},
        {"tracking", {{"Tracking", "true"}}},
        {"rightascensionrate", {{"RightAscensionRate", "0.0"}}},
        {"declinationrate", {{"DeclinationRate", "0.0"}}},
        {"abortslew", {}},
    };
    for (const auto& [member, params] : refused) {
        auto [status, j] = client->raw("PUT", member, params);
        EXPECT_EQ(j.value("ErrorNumber", -1), 0x408) << member << ": " << j.dump();
        const std::string words = j.value("ErrorMessage", "");
        EXPECT_EQ(words.find_first_of("`"), std::string::npos) << member << ": " << words;
        EXPECT_EQ(words.find("--"), std::string::npos) << member << ": " << words;
    }
    EXPECT_TRUE(frames(m, {"<1p", "<2p", "<1v", "<2v", "<1y", "<2y", "<1x", "<2x"}).empty());
    EXPECT_EQ(client->ok("GET", "atpark"), true);
    EXPECT_EQ(client->ok("GET", "tracking"), false);

    client->ok("PUT", "unpark");
    EXPECT_EQ(client->ok("GET", "atpark"), false);
}

// While the park's goto runs, whatever would move or redirect the axes is refused as
// "parking", and none of it reaches the mount: the park goes on to the park position, and is
// parked there. Only an abort ends a park short, and that one is not parked.
TEST_F(Alpaca, WhileParkingNothingButAnAbortEndsThePark) {
    TearDown();
    start({"--axis1", "40", "--axis2", "40", "--slew-speed", "36000", "--accel", "36000"});
    client->connect();
    Client other(server->httpPort());
    client->ok("PUT", "park");
    const size_t m = mark();
    const std::pair<const char*, Params> refused[] = {
        {"synctocoordinates", {{"RightAscension", number(e2e::lstNow())}, {"Declination", "60"}}},
        {"slewtocoordinatesasync", {{"RightAscension", number(e2e::lstNow())}, {"Declination", "60"}}},
        {"moveaxis", {{"Axis", "1"}, {"Rate", number(15.04106864 * 8 / 3600)}}},
        {"pulseguide", {{"Direction", "0"}, {"Duration", "200"}}},
        {"tracking", {{"Tracking", "true"}}},
    };
    for (const auto& [member, params] : refused) {
        auto [status, j] = other.raw("PUT", member, params);
        EXPECT_EQ(j.value("ErrorNumber", -1), 0x40B) << member << ": " << j.dump();
        EXPECT_NE(j.value("ErrorMessage", "").find("the mount is parking"), std::string::npos) << member << ": " << j.dump();
    }
    EXPECT_TRUE(frames(m, {"<1p", "<2p", "<1v", "<2v", "<1y", "<2y", "<1x", "<2x"}).empty());
    EXPECT_EQ(other.ok("GET", "slewing"), true) << "the park's goto runs on";
    ASSERT_TRUE(client->waitFor("atpark", true, 60));
    EXPECT_TRUE(simAtPark()) << "the axes at the park position";

    // Away again, and a park aborted on its way: not parked, with the mount standing short of it.
    client->ok("PUT", "unpark");
    client->ok("PUT", "slewtocoordinatesasync",
               {{"RightAscension", number(std::fmod(e2e::lstNow() - 3.0 + 24.0, 24.0))}, {"Declination", "20"}});
    ASSERT_TRUE(client->waitFor("slewing", false, 60));
    const size_t parking = mark();
    client->ok("PUT", "park");
    ASSERT_TRUE(until([&] { return !frames(parking, {"<1p"}).empty() && sim->moving(); })) << "the park's goto is under way";
    other.ok("PUT", "abortslew");
    ASSERT_TRUE(client->waitFor("slewing", false, 10));
    ASSERT_TRUE(until([&] { return !sim->moving(); }));
    // The next status polls after the axes stood still find the mount short of the park.
    ASSERT_TRUE(polled());
    ASSERT_TRUE(polled());
    EXPECT_EQ(client->ok("GET", "atpark"), false);
    EXPECT_EQ(other.ok("GET", "atpark"), false);
    const e2e::SimState shortOf = sim->states().back();
    EXPECT_GT(std::fabs(shortOf.a1) + std::fabs(shortOf.a2), 1.0) << "the abort came after the park had ended";
}

// An abort taken while a status poll is under way reaches the mount between the poll's driver
// calls, not after the rest of it: slow replies make the poll several exchanges long, and only
// the rest of the call under way (the position read: <2p?> <1t?> <2t?> at most) comes before
// both axes' stops.
TEST_F(Alpaca, AnAbortCutsIntoAStatusPollUnderWay) {
    TearDown();
    start({"--reply-delay-ms", "120"});
    client->connect();
    Client other(server->httpPort());
    for (int round = 0; round < 3; ++round) {
        // The server's own poll begins with the position read.
        const size_t from = mark();
        size_t begun = 0;
        for (int i = 0; i < 400 && !begun; ++i) {
            const auto all = sim->received();
            for (size_t k = from; k < all.size() && !begun; ++k)
                if (all[k].frame.rfind("<1p?", 0) == 0) begun = k + 1;
            if (!begun) std::this_thread::sleep_for(5ms);
        }
        ASSERT_GT(begun, 0u) << "round " << round << ": no status poll seen";
        other.ok("PUT", "abortslew");
        const auto all = sim->received();
        std::vector<std::string> before;
        std::set<char> stopped;
        for (size_t k = begun; k < all.size() && stopped.size() < 2; ++k) {
            const std::string& f = all[k].frame;
            if (f.size() > 2 && f[2] == 'x') stopped.insert(f[1]);
            else if (stopped.empty()) before.push_back(f);
        }
        ASSERT_EQ(stopped.size(), 2u) << "round " << round << ": both axes told to stop";
        std::string seen;
        for (const auto& f : before) seen += f + " ";
        EXPECT_LE(before.size(), 3u) << "round " << round << ": the stops came after " << seen;
        ASSERT_TRUE(polled()) << "round " << round << ": the polls go on after the abort";
    }
}

// park, unpark, a goto and another client's abort at once: the abort is the session's to
// decide, not a status copy's that still says parked, so it reaches the mount after the goto
// and the mount stands. Parked with nothing in flight, the abort is ParkedException and sends
// nothing.
TEST_F(Alpaca, AnAbortRightAfterUnparkAndGotoStopsTheSlew) {
    TearDown();
    start();  // the simulator's own slew speed: the goto is still running when the abort comes
    client->connect();
    Client other(server->httpPort());
    client->ok("PUT", "park");
    ASSERT_TRUE(client->waitFor("atpark", true, 120));  // the status copies have seen the park

    size_t m = mark();
    EXPECT_EQ(other.error("PUT", "abortslew"), 0x408) << "parked, nothing in flight";
    EXPECT_TRUE(frames(m, {"<1x", "<2x"}).empty());

    for (int round = 0; round < 3; ++round) {
        m = mark();
        client->ok("PUT", "unpark");
        const double ra = std::fmod(e2e::lstNow() + 3.0 + 24.0, 24.0);
        client->ok("PUT", "slewtocoordinatesasync", {{"RightAscension", number(ra)}, {"Declination", "-10"}});
        auto [status, j] = other.raw("PUT", "abortslew", {});
        EXPECT_EQ(status, 200);
        EXPECT_EQ(j.value("ErrorNumber", -1), 0) << "round " << round << ": " << j.value("ErrorMessage", "");
        const auto gotos = frames(m, {"<1p", "<2p"}), stops = frames(m, {"<1x", "<2x"});
        ASSERT_FALSE(gotos.empty()) << "round " << round;
        ASSERT_EQ(stops.size(), 2u) << "round " << round << ": both axes told to stop";
        EXPECT_GE(stops.front().t, gotos.back().t) << "the stop came after the goto";
        EXPECT_TRUE(client->waitFor("slewing", false, 3)) << "round " << round;
        EXPECT_TRUE(until([&] { return sim->stoodAfter(stops.back().t) >= 0; }))
            << "round " << round << ": the mount kept slewing";
        EXPECT_EQ(client->ok("GET", "atpark"), false);
    }
}

// The page's jog and an Alpaca client's move at once: each is its owner's. Releasing the page's
// north jog, or its watchdog ending it, leaves the client's move on the other axis running, as
// the simulator sees it.
TEST_F(Alpaca, APagesJogReleaseLeavesAnotherClientsMoveRunning) {
    client->connect();
    Page page(server->httpPort());
    const std::string rate = number(15.04106864 * 8 / 3600);
    for (const bool byWatchdog : {false, true}) {
        SCOPED_TRACE(byWatchdog ? "the watchdog ends the jog" : "the page releases the jog");
        client->ok("PUT", "moveaxis", {{"Axis", "0"}, {"Rate", rate}});
        const auto jog = page.post("jog", {{"direction", "north"}, {"rate", "8"}});
        ASSERT_TRUE(jog.first) << jog.second;
        ASSERT_TRUE(page.post("jog-alive").first);
        ASSERT_TRUE(simShows([](const e2e::SimState& st) { return st.moving1 && st.moving2; }));
        // The watchdog's case: no keep-alive for longer than it waits, so the jog ends by itself.
        if (byWatchdog) std::this_thread::sleep_for(std::chrono::duration<double>(2 * kPageKeepAliveS));
        else ASSERT_TRUE(page.post("jog-stop").first);
        EXPECT_TRUE(simShows([](const e2e::SimState& st) { return !st.moving2 && st.moving1; }))
            << "the page's jog ended, the other client's move goes on";
        EXPECT_EQ(client->ok("GET", "slewing"), true);
        client->ok("PUT", "moveaxis", {{"Axis", "0"}, {"Rate", "0"}});
        EXPECT_TRUE(simShows([](const e2e::SimState& st) { return !st.moving1; }));
    }
}

// Two Alpaca clients, each with its own ClientID, move one axis each: a MoveAxis 0 from the one
// ends only its own move and sends nothing for the other's axis; a third client's abort ends both.
TEST_F(Alpaca, AnotherClientsMoveAxisZeroLeavesAClientsMoveRunning) {
    client->connect();
    Client other(server->httpPort(), "8"), third(server->httpPort(), "9");
    const std::string rate = number(15.04106864 * 8 / 3600);
    client->ok("PUT", "moveaxis", {{"Axis", "0"}, {"Rate", rate}});
    other.ok("PUT", "moveaxis", {{"Axis", "1"}, {"Rate", rate}});
    ASSERT_TRUE(until([&] { return sim->states().back().moving1 && sim->states().back().moving2; }));

    size_t m = mark();
    other.ok("PUT", "moveaxis", {{"Axis", "0"}, {"Rate", "0"}});
    client->ok("PUT", "moveaxis", {{"Axis", "1"}, {"Rate", "0"}});
    EXPECT_TRUE(frames(m, {"<1", "<2"}).empty()) << "nothing reached the mount for another client's axis";
    EXPECT_EQ(third.ok("GET", "slewing"), true);

    // Each ends its own: the driver's end stops both axes, and the other's move starts again.
    m = mark();
    client->ok("PUT", "moveaxis", {{"Axis", "0"}, {"Rate", "0"}});
    ASSERT_TRUE(until([&] { return !sim->states().back().moving1; }));
    EXPECT_TRUE(until([&] { return sim->states().back().moving2; })) << "the other client's move goes on";
    EXPECT_FALSE(frames(m, {"<2v"}).empty()) << "the declination move was started again";

    client->ok("PUT", "moveaxis", {{"Axis", "0"}, {"Rate", rate}});
    ASSERT_TRUE(until([&] { return sim->states().back().moving1; }));
    m = mark();
    third.ok("PUT", "abortslew");
    EXPECT_EQ(frames(m, {"<1x", "<2x"}).size(), 2u) << "the abort reached both axes before it returned";
    EXPECT_TRUE(until([&] { return !sim->moving(); }));
    EXPECT_EQ(client->ok("GET", "slewing"), false);
    EXPECT_EQ(other.ok("GET", "slewing"), false);
}

// Another client's abort while the page jogs ends the jog at the mount, and the page stops saying
// "jogging": its keep-alives are refused and its state reads no jog.
TEST_F(Alpaca, AnotherClientsAbortEndsThePagesJog) {
    client->connect();
    Page page(server->httpPort());
    ASSERT_TRUE(page.post("jog", {{"direction", "east"}, {"rate", "8"}}).first);
    ASSERT_TRUE(simShows([](const e2e::SimState& st) { return st.moving1; }));
    ASSERT_TRUE(page.post("jog-alive").first);
    EXPECT_EQ(page.state().value("jogging", false), true);
    const size_t m = mark();
    client->ok("PUT", "abortslew");
    EXPECT_EQ(frames(m, {"<1x", "<2x"}).size(), 2u) << "the abort reached both axes";
    EXPECT_TRUE(simShows([](const e2e::SimState& st) { return !st.moving1; }));
    EXPECT_FALSE(page.post("jog-alive").first) << "the page's jog has ended";
    EXPECT_EQ(page.state().value("jogging", true), false);
}

// Two pages: the second page's jog on the axis the first one jogs is refused, and its release
// after the refusal ends nothing; its keep-alives keep only its own jog alive, so the first
// page's jog ends by its watchdog once that page goes quiet.
TEST_F(Alpaca, ASecondPagesRefusedJogAndKeepAlivesLeaveTheFirstPagesJog) {
    client->connect();
    Page first(server->httpPort()), second(server->httpPort());
    ASSERT_TRUE(first.post("jog", {{"direction", "north"}, {"rate", "8"}}).first);
    ASSERT_TRUE(simShows([](const e2e::SimState& st) { return st.moving2; }));
    const size_t m = mark();
    EXPECT_FALSE(second.post("jog", {{"direction", "south"}, {"rate", "8"}}).first);
    second.post("jog-stop");  // what the page's script does after a refused jog
    EXPECT_TRUE(first.post("jog-alive").first);
    EXPECT_TRUE(frames(m, {"<1", "<2"}).empty()) << "nothing reached the mount for the second page";
    EXPECT_TRUE(sim->states().back().moving2) << "the first page's jog goes on";

    // Only the second page speaks now: the first page's jog ends by its own watchdog.
    const auto quietFrom = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - quietFrom < 2s) {
        EXPECT_FALSE(second.post("jog-alive").first);
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_TRUE(simShows([](const e2e::SimState& st) { return !st.moving2; }))
        << "another page's keep-alives kept the jog alive";
    EXPECT_FALSE(first.post("jog-alive").first);
}

TEST_F(Alpaca, TrackingRatesReachTheController) {
    client->connect();
    EXPECT_EQ(client->ok("GET", "trackingrates"), json::array({0, 1, 2}));
    struct Case {
        int rate;
        double track1;  // arcseconds per second on the right-ascension axis
    };
    for (const Case c : {Case{1, 14.511415}, Case{2, 15.0}, Case{0, 15.041069}}) {
        client->ok("PUT", "trackingrate", {{"TrackingRate", std::to_string(c.rate)}});
        EXPECT_EQ(client->ok("GET", "trackingrate"), c.rate);
        EXPECT_TRUE(simTracks(c.track1)) << "rate " << c.rate << ": " << sim->states().back().track1;
    }
    // Offsets in ASCOM's units: seconds of right ascension per sidereal second, arcseconds per second.
    client->ok("PUT", "rightascensionrate", {{"RightAscensionRate", "0.1"}});
    client->ok("PUT", "declinationrate", {{"DeclinationRate", "2.5"}});
    EXPECT_NEAR(client->ok("GET", "rightascensionrate").get<double>(), 0.1, 1e-6);
    EXPECT_NEAR(client->ok("GET", "declinationrate").get<double>(), 2.5, 1e-6);
    EXPECT_TRUE(simShows([](const e2e::SimState& st) {
        return std::fabs(st.track1 - (15.041069 - 0.1 * 15 * 1.00273790935)) < 0.001 && std::fabs(st.track2 - 2.5) < 0.001;
    }));

    // Off keeps the offsets for the next time it is on; offsets set while off are kept and do
    // not turn tracking on.
    client->ok("PUT", "tracking", {{"Tracking", "false"}});
    EXPECT_EQ(client->ok("GET", "tracking"), false);
    EXPECT_TRUE(simTracks(0.0));
    size_t m = mark();
    client->ok("PUT", "declinationrate", {{"DeclinationRate", "-1.5"}});
    EXPECT_EQ(client->ok("GET", "tracking"), false);
    EXPECT_NEAR(client->ok("GET", "declinationrate").get<double>(), -1.5, 1e-6) << "read back as set";
    EXPECT_TRUE(frames(m, {"<1ve", "<2ve"}).empty()) << "nothing sent while tracking is off";
    client->ok("PUT", "tracking", {{"Tracking", "true"}});
    EXPECT_TRUE(simShows([](const e2e::SimState& st) {  // declination signed by the side of the pier
        return std::fabs(st.track1 - (15.041069 - 0.1 * 15 * 1.00273790935)) < 0.001 &&
               std::fabs(std::fabs(st.track2) - 1.5) < 0.001;
    }));

    // Lunar holds through a guide pulse, which the driver ends at sidereal.
    client->ok("PUT", "trackingrate", {{"TrackingRate", "1"}});
    client->ok("PUT", "pulseguide", {{"Direction", "0"}, {"Duration", "300"}});
    ASSERT_TRUE(client->waitFor("ispulseguiding", false, 5));
    EXPECT_TRUE(simTracks(14.511415)) << "the pulse ended at lunar";
    EXPECT_EQ(client->ok("GET", "trackingrate"), 1);
}

// What changes nothing sends nothing: many clients repeating tracking true and the rate the
// mount already runs, and a guide pulse of 0 ms.
TEST_F(Alpaca, RepeatedTrackingCallsAndAnEmptyPulseSendNothing) {
    client->connect();
    client->ok("PUT", "tracking", {{"Tracking", "true"}});
    client->ok("PUT", "trackingrate", {{"TrackingRate", "0"}});
    const size_t m = mark();
    std::vector<std::thread> clients;
    std::atomic<int> failed{0};
    for (int c = 0; c < 3; ++c)
        clients.emplace_back([&] {
            Client one(server->httpPort());
            for (int i = 0; i < 20; ++i) {
                if (one.raw("PUT", "tracking", {{"Tracking", "true"}}).second.value("ErrorNumber", -1) != 0) ++failed;
                if (one.raw("PUT", "trackingrate", {{"TrackingRate", "0"}}).second.value("ErrorNumber", -1) != 0) ++failed;
            }
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(failed.load(), 0);
    client->ok("PUT", "pulseguide", {{"Direction", "0"}, {"Duration", "0"}});
    EXPECT_EQ(client->ok("GET", "ispulseguiding"), false);
    // Nothing later either: the polls go on, and still no move or stop went out.
    ASSERT_TRUE(polled());
    const auto sent = frames(m, {"<1v", "<2v", "<1x", "<2x"});
    EXPECT_TRUE(sent.empty()) << sent.size() << " frames, the first " << (sent.empty() ? "" : sent.front().frame);
    EXPECT_EQ(client->ok("GET", "tracking"), true);
    EXPECT_NEAR(sim->states().back().track1, 15.041069, 0.001);
}

// The controller stops tracking by itself (as at its limit): the session reads back what the
// mount does, Tracking reads false, the server says why once, and choosing tracking again
// reaches the mount.
TEST_F(Alpaca, TheMountStoppingTrackingByItselfIsReadBack) {
    TearDown();
    start({"--slew-speed", "36000", "--accel", "36000", "--stop-tracking-at", "3"});
    client->connect();
    client->ok("PUT", "tracking", {{"Tracking", "true"}});
    EXPECT_EQ(client->ok("GET", "tracking"), true);
    ASSERT_TRUE(client->waitFor("tracking", false, 15)) << "the mount stood still, Tracking stayed true";
    bool stopped = false;
    for (const auto& line : sim->log()) stopped = stopped || e2e::str(line, "event") == "tracking-stopped";
    ASSERT_TRUE(stopped) << "the simulator stopped tracking";
    EXPECT_EQ(sim->states().back().track1, 0.0);
    // Said once: another read-back window passes (the wait is what is tested) without a second word.
    std::this_thread::sleep_for(2500ms);
    const std::string said = server->stderrText();
    const std::string words = "the mount stopped tracking: its axes stood still";
    ASSERT_NE(said.find(words), std::string::npos) << said;
    EXPECT_EQ(said.find(words, said.find(words) + 1), std::string::npos) << "said once: " << said;

    const size_t m = mark();
    client->ok("PUT", "tracking", {{"Tracking", "true"}});
    EXPECT_FALSE(frames(m, {"<1ve", "<2ve"}).empty()) << "tracking chosen again is sent, though the driver held it";
    EXPECT_EQ(client->ok("GET", "tracking"), true);
    EXPECT_TRUE(simTracks(15.041069));
}

// A sync that puts the mount past its meridian limit (beyond the pole after a goto east, then
// synced to a place three hours west): the controller stops tracking there by itself, and
// Tracking reads false.
TEST_F(Alpaca, ASyncPastTheMeridianLimitShowsTrackingOff) {
    client->connect();
    client->ok("PUT", "slewtocoordinatesasync",
               {{"RightAscension", number(std::fmod(e2e::lstNow() + 2.0, 24.0))}, {"Declination", "10"}});
    ASSERT_TRUE(client->waitFor("slewing", false, 60));
    EXPECT_EQ(client->ok("GET", "sideofpier"), 1) << "beyond the pole";
    ASSERT_EQ(client->ok("GET", "tracking"), true);
    const double ra = std::fmod(e2e::lstNow() - 3.0 + 24.0, 24.0);  // three hours past the meridian
    client->ok("PUT", "synctocoordinates", {{"RightAscension", number(ra)}, {"Declination", "10"}});
    const auto until = std::chrono::steady_clock::now() + 5s;
    bool limit = false;
    while (!limit && std::chrono::steady_clock::now() < until) {
        for (const auto& line : sim->log()) limit = limit || e2e::str(line, "event") == "limit";
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(limit) << "the simulator's controller stopped at its limit";
    EXPECT_EQ(sim->states().back().track1, 0.0);
    EXPECT_TRUE(client->waitFor("tracking", false, 10)) << "Tracking stayed true while the mount stood";
}

// Both axes, both ways, at two of the rates: the move frame and its velocity; rate 0 ends it.
TEST_F(Alpaca, MoveAxisBothAxesBothWaysTwoRates) {
    client->connect();
    // Away from the pole, where a move north would take the mount over to the other side.
    client->ok("PUT", "slewtocoordinatesasync",
               {{"RightAscension", number(std::fmod(e2e::lstNow() - 1.0 + 24.0, 24.0))}, {"Declination", "30"}});
    ASSERT_TRUE(client->waitFor("slewing", false, 60));
    const json rates = client->ok("GET", "axisrates", {{"Axis", "0"}});
    ASSERT_EQ(rates.size(), 13u);
    const double sidereal = 15.041069;
    for (int rateIndex : {4, 7}) {  // 2x and 16x
        const double degPerSec = rates[rateIndex]["Maximum"];
        const double x = degPerSec * 3600.0;
        struct Case {
            int axis, sign;
            const char* frame;
            double velocity;
        };
        // On the normal side in the north: east (right ascension up) turns the RA axis slower
        // than sidereal, north (declination up) turns the declination axis up.
        ASSERT_EQ(client->ok("GET", "sideofpier"), 0);
        for (const Case c : {Case{0, +1, "<1v", sidereal - x}, Case{0, -1, "<1v", sidereal + x},
                             Case{1, +1, "<2v", +x}, Case{1, -1, "<2v", -x}}) {
            const size_t m = mark();
            client->ok("PUT", "moveaxis", {{"Axis", std::to_string(c.axis)}, {"Rate", number(c.sign * degPerSec)}});
            EXPECT_EQ(client->ok("GET", "slewing"), true);
            auto sent = frames(m, {c.frame});
            ASSERT_FALSE(sent.empty()) << c.axis << " " << c.sign;
            EXPECT_NEAR(std::stod(sent.front().frame.substr(3)), c.velocity, 1e-5) << sent.front().frame;
            client->ok("PUT", "moveaxis", {{"Axis", std::to_string(c.axis)}, {"Rate", "0"}});
            EXPECT_FALSE(frames(m, {c.axis == 0 ? "<1ve" : "<2ve"}).empty()) << "the move ended";
            EXPECT_EQ(client->ok("GET", "slewing"), false);
        }
    }
    EXPECT_EQ(client->error("PUT", "moveaxis", {{"Axis", "0"}, {"Rate", "0.5"}}), 0x401);
}

// Each axis's motion is its own: stopping one axis leaves the other moving, and pulses on the
// two axes sent together overlap and each ends on its own time, as the simulator saw them.
TEST_F(Alpaca, EachAxisMovesAndStopsOnItsOwn) {
    client->connect();
    client->ok("PUT", "slewtocoordinatesasync",
               {{"RightAscension", number(std::fmod(e2e::lstNow() - 1.0 + 24.0, 24.0))}, {"Declination", "30"}});
    ASSERT_TRUE(client->waitFor("slewing", false, 60));
    const std::string rate = number(15.04106864 * 2 / 3600);
    client->ok("PUT", "moveaxis", {{"Axis", "0"}, {"Rate", rate}});
    client->ok("PUT", "moveaxis", {{"Axis", "1"}, {"Rate", rate}});
    EXPECT_TRUE(simShows([](const e2e::SimState& st) { return st.moving1 && st.moving2; }));
    client->ok("PUT", "moveaxis", {{"Axis", "0"}, {"Rate", "0"}});
    EXPECT_TRUE(simShows([](const e2e::SimState& st) { return !st.moving1 && st.moving2; }))
        << "the primary axis stopped, the secondary axis goes on";
    EXPECT_EQ(client->ok("GET", "slewing"), true);
    client->ok("PUT", "moveaxis", {{"Axis", "1"}, {"Rate", "0"}});
    EXPECT_TRUE(simShows([](const e2e::SimState& st) { return !st.moving2; }));
    EXPECT_EQ(client->ok("GET", "slewing"), false);

    const size_t m = mark();
    client->ok("PUT", "pulseguide", {{"Direction", "0"}, {"Duration", "1000"}});
    client->ok("PUT", "pulseguide", {{"Direction", "3"}, {"Duration", "400"}});
    EXPECT_EQ(client->ok("GET", "ispulseguiding"), true);
    ASSERT_TRUE(client->waitFor("ispulseguiding", false, 5));
    ASSERT_TRUE(until([&] {
        const auto all = sim->received();
        return e2e::axisMoveSeen(all, '2', m).end >= 0 && e2e::axisMoveSeen(all, '1', m).end >= 0;
    })) << "both pulses ended at the controller";
    const auto seen = sim->received();
    const e2e::AxisMoveSeen north = e2e::axisMoveSeen(seen, '2', m), west = e2e::axisMoveSeen(seen, '1', m);
    ASSERT_GE(north.end, 0);
    ASSERT_GE(west.end, 0);
    EXPECT_LT(west.start, north.start + 0.1) << "the west pulse did not wait for the north one";
    EXPECT_NEAR(west.lengthMs(), 400, 50);
    EXPECT_NEAR(north.lengthMs(), 1000, 50) << "the north pulse went on past the west one's end";
    EXPECT_GT(north.end, west.end + 0.4);
    std::printf("north 1000 ms: %.1f ms, west 400 ms: %.1f ms at the controller, west %.1f ms after north\n",
                north.lengthMs(), west.lengthMs(), (west.start - north.start) * 1000.0);
}

// The pulse's length as the controller saw it, from the move frame to the frame that ends it.
TEST_F(Alpaca, PulseGuidesLastTheirTimeAtTheController) {
    client->connect();
    struct Case {
        int direction;
        int ms;
        const char* start;
        const char* end;
    };
    for (const Case c : {Case{0, 100, "<2v", "<2ve"}, Case{3, 500, "<1v", "<1ve"}, Case{1, 500, "<2v", "<2ve"},
                         Case{2, 100, "<1v", "<1ve"}}) {
        // Within 10 ms at the controller; a machine busy with other tests may hold one pulse's
        // end up, so up to three pulses are tried and one must land. None may be cut short.
        double best = 1e9;
        for (int attempt = 0; attempt < 3 && best > 10.0; ++attempt) {
            const size_t m = mark();
            client->ok("PUT", "pulseguide", {{"Direction", std::to_string(c.direction)}, {"Duration", std::to_string(c.ms)}});
            EXPECT_EQ(client->ok("GET", "ispulseguiding"), true);
            ASSERT_TRUE(client->waitFor("ispulseguiding", false, 5));
            auto f = frames(m, {c.start});
            ASSERT_GE(f.size(), 2u) << "direction " << c.direction;
            EXPECT_EQ(f[1].frame.rfind(c.end, 0), 0u) << f[1].frame;
            const double length = (f[1].t - f[0].t) * 1000.0;
            EXPECT_GE(length, c.ms - 5.0) << "direction " << c.direction << ": cut short";
            best = std::min(best, std::fabs(length - c.ms));
        }
        EXPECT_LE(best, 10.0) << "direction " << c.direction << " " << c.ms << " ms";
    }
    // Other motion waits for a running pulse, and so does a pulse on the same axis, but one on
    // the other axis runs alongside; an abort ends them both at once.
    client->ok("PUT", "pulseguide", {{"Direction", "2"}, {"Duration", "2000"}});
    EXPECT_EQ(client->error("PUT", "park"), 0x40B);
    EXPECT_EQ(client->error("PUT", "pulseguide", {{"Direction", "2"}, {"Duration", "100"}}), 0x40B);
    client->ok("PUT", "pulseguide", {{"Direction", "0"}, {"Duration", "2000"}});
    client->ok("PUT", "abortslew");
    EXPECT_TRUE(client->waitFor("ispulseguiding", false, 1));
    // however early the abort came, the pulse's move is not left running
    EXPECT_TRUE(simShows([](const e2e::SimState& st) { return !st.moving && std::fabs(st.track1 - 15.041069) < 0.001; }));
}

// ConformU's rules for ITelescopeV4, one row each, in the order they run (some rows set what a
// later row reads). Then what reached the mount: no refused value, and tracking never went off.
TEST_F(Alpaca, ConformURules) {
    client->connect();
    ASSERT_TRUE(polled());
    const size_t m = mark(), statesFrom = sim->states().size();
    struct Row {
        const char* method;
        const char* member;
        Params params;  // exactly as sent
        int http;
        int number = 0;           // with HTTP 200
        json value = json();      // null: not checked
        long long echo = -1;      // the ClientTransactionID echoed; -1: not checked
    };
    const std::vector<Row> rows = {
        // targets read before any was set: invalid operation
        {"GET", "targetrightascension", {}, 200, 0x40B},
        {"GET", "targetdeclination", {}, 200, 0x40B},
        // ClientID and ClientTransactionID: uint32, 0 included, on GET and PUT
        {"GET", "tracking", {{"ClientID", "-12345"}}, 400},
        {"GET", "tracking", {{"ClientID", "NASDAQ"}}, 400},
        {"GET", "tracking", {{"ClientID", "0"}, {"ClientTransactionID", "0"}}, 200, 0, json(), 0},
        {"PUT", "tracking", {{"Tracking", "true"}, {"ClientID", "0"}, {"ClientTransactionID", "0"}}, 200, 0, json(), 0},
        {"GET", "tracking", {{"ClientTransactionID", "qweqwe"}}, 400},
        {"GET", "tracking", {{"ClientTransactionID", "-1"}}, 400},
        {"GET", "tracking", {{"ClientTransactionID", "-0"}}, 400},  // no sign on an unsigned number
        {"GET", "tracking", {{"ClientTransactionID", "4294967296"}}, 400},
        {"GET", "tracking", {{"clientid", "-12345"}}, 400},  // a query's names in any case
        {"PUT", "tracking", {{"Tracking", "true"}, {"ClientID", "-12345"}}, 400},
        {"PUT", "tracking", {{"Tracking", "true"}, {"ClientTransactionID", "qweqwe"}}, 400},
        {"GET", "tracking", {{"ClientID", "4294967295"}, {"ClientTransactionID", "4294967295"}}, 200, 0, true,
         4294967295LL},
        {"GET", "tracking", {{"cLIENTtRANSACTIONiD", "42"}}, 200, 0, true, 42},
        // a PUT form's names exactly: a wrongly cased one is absent
        {"PUT", "tracking", {{"tRACKING", "False"}}, 400},
        {"PUT", "tracking", {{"Tracking", "true"}, {"clienttransactionid", "55"}}, 200, 0, json(), 0},
        {"PUT", "tracking", {{"Tracking", "true"}, {"clientid", "-1"}}, 200, 0},
        {"GET", "tracking", {}, 200, 0, true},
        // offsets: read back exactly as set, and bounded at a degree a minute
        {"PUT", "rightascensionrate", {{"RightAscensionRate", "0.01"}}, 200, 0},
        {"GET", "rightascensionrate", {}, 200, 0, 0.01},
        {"PUT", "rightascensionrate", {{"RightAscensionRate", "-0.123456789"}}, 200, 0},
        {"GET", "rightascensionrate", {}, 200, 0, -0.123456789},
        {"PUT", "declinationrate", {{"DeclinationRate", "59.5"}}, 200, 0},
        {"GET", "declinationrate", {}, 200, 0, 59.5},
        {"PUT", "rightascensionrate", {{"RightAscensionRate", "200"}}, 200, 0x401},
        {"PUT", "rightascensionrate", {{"RightAscensionRate", "4"}}, 200, 0x401},
        {"PUT", "declinationrate", {{"DeclinationRate", "3600"}}, 200, 0x401},
        {"PUT", "declinationrate", {{"DeclinationRate", "-60.5"}}, 200, 0x401},
        {"GET", "rightascensionrate", {}, 200, 0, -0.123456789},
        {"PUT", "rightascensionrate", {{"RightAscensionRate", "0"}}, 200, 0},
        {"PUT", "declinationrate", {{"DeclinationRate", "0"}}, 200, 0},
    };
    for (const Row& r : rows) {
        auto [status, j] = client->exact(r.method, r.member, r.params);
        std::string what = std::string(r.method) + " " + r.member;
        for (const auto& p : r.params) what += " " + p.first + "=" + p.second;
        EXPECT_EQ(status, r.http) << what << ": " << j;
        if (status != 200 || r.http != 200) continue;
        EXPECT_EQ(j.value("ErrorNumber", -1), r.number) << what << ": " << j;
        if (!r.value.is_null()) {
            EXPECT_EQ(j["Value"], r.value) << what;
        }
        if (r.echo >= 0) {
            EXPECT_EQ(j.value("ClientTransactionID", -1LL), r.echo) << what;
        }
    }
    // No rate beyond the bound went out, and tracking stayed on throughout.
    for (const auto& f : frames(m, {"<1v", "<2v"}))
        if (f.frame.find('e') == std::string::npos) {
            const double v = std::stod(f.frame.substr(3));
            EXPECT_LE(std::fabs(f.frame[1] == '1' ? v - 15.041069 : v), 60.5) << f.frame;
        }
    const auto states = sim->states();
    for (size_t i = statesFrom; i < states.size(); ++i) EXPECT_NE(states[i].track1, 0.0) << "tracking went off";
}

// Parked: every move is refused, a stop (rate 0) included, and nothing goes out (ConformU's rule).
TEST_F(Alpaca, ParkedEveryMoveAxisIsRefusedAStopToo) {
    client->connect();
    client->ok("PUT", "park");
    ASSERT_TRUE(client->waitFor("atpark", true, 60));
    const size_t parked = mark();
    const double rate = client->ok("GET", "axisrates", {{"Axis", "0"}})[3]["Maximum"];
    for (const char* axis : {"0", "1"})
        for (const std::string& r : {std::string("0"), number(rate), number(-rate)})
            EXPECT_EQ(client->error("PUT", "moveaxis", {{"Axis", axis}, {"Rate", r}}), 0x408) << axis << " " << r;
    EXPECT_TRUE(frames(parked, {"<1v", "<2v", "<1x", "<2x"}).empty());
}

// Either guide rate sets both to the nearest of the driver's four, saved in the settings file;
// reads give the rate in force, and a pulse runs at it on the controller.
TEST_F(Alpaca, GuideRatesTakeTheNearestOfTheFourSavedAndInForce) {
    client->connect();
    EXPECT_EQ(client->ok("GET", "cansetguiderates"), true);
    const double sidereal = 15.04106864 / 3600.0;  // degrees per second
    struct Row {
        const char* member;
        const char* param;
        double asked, inForce;  // multiples of sidereal
        int index;              // as the settings file keeps it
    };
    for (const Row& r : {Row{"guideraterightascension", "GuideRateRightAscension", 0.3, 0.25, 1},
                         Row{"guideratedeclination", "GuideRateDeclination", 0.9, 1.0, 3},
                         Row{"guideraterightascension", "GuideRateRightAscension", 0.12, 0.1, 0},
                         Row{"guideratedeclination", "GuideRateDeclination", 0.45, 0.5, 2}}) {
        client->ok("PUT", r.member, {{r.param, number(r.asked * sidereal)}});
        for (const char* m : {"guideraterightascension", "guideratedeclination"})
            EXPECT_NEAR(client->ok("GET", m).get<double>(), r.inForce * sidereal, 1e-9) << m << " after " << r.asked;
        const std::string ini = e2e::slurp(dir + "/alpaca.ini");
        EXPECT_NE(ini.find("GuideRate=" + std::to_string(r.index)), std::string::npos) << ini;
        const size_t m = mark();
        client->ok("PUT", "pulseguide", {{"Direction", "0"}, {"Duration", "50"}});
        ASSERT_TRUE(client->waitFor("ispulseguiding", false, 5));
        const auto f = frames(m, {"<2v"});
        ASSERT_FALSE(f.empty());
        EXPECT_NEAR(std::fabs(std::stod(f.front().frame.substr(3))), r.inForce * 15.041069, 1e-4) << f.front().frame;
    }
    for (const char* bad : {"0", "-0.001", "1", "NaN"})
        EXPECT_EQ(client->error("PUT", "guideraterightascension", {{"GuideRateRightAscension", bad}}), 0x401) << bad;
    EXPECT_NEAR(client->ok("GET", "guideratedeclination").get<double>(), 0.5 * sidereal, 1e-9);
}

// The site's setters: validated, saved, and a latitude in the other hemisphere links again,
// after which the driver reads the pole it parks at as the southern one.
TEST_F(Alpaca, SiteSettersValidateSaveAndLinkAgainAcrossTheEquator) {
    client->connect();
    const size_t links = frames(0, {"<1d"}).size();
    struct Row {
        const char* member;
        const char* param;
        const char* value;
        int number;
    };
    for (const Row& r : {Row{"sitelatitude", "SiteLatitude", "91", 0x401}, Row{"sitelongitude", "SiteLongitude", "-181", 0x401},
                         Row{"siteelevation", "SiteElevation", "-301", 0x401},
                         Row{"siteelevation", "SiteElevation", "10001", 0x401},
                         Row{"sitelatitude", "SiteLatitude", "47.5", 0}, Row{"sitelongitude", "SiteLongitude", "-3.25", 0},
                         Row{"siteelevation", "SiteElevation", "420", 0}}) {
        auto [status, j] = client->raw("PUT", r.member, {{r.param, r.value}});
        EXPECT_EQ(status, 200);
        EXPECT_EQ(j.value("ErrorNumber", -1), r.number) << r.member << "=" << r.value << ": " << j;
    }
    EXPECT_EQ(client->ok("GET", "sitelatitude"), 47.5);
    EXPECT_EQ(client->ok("GET", "sitelongitude"), -3.25);
    EXPECT_EQ(client->ok("GET", "siteelevation"), 420.0);
    const std::string ini = e2e::slurp(dir + "/alpaca.ini");
    for (const char* line : {"Latitude=47.5", "Longitude=-3.25", "Elevation=420"})
        EXPECT_NE(ini.find(line), std::string::npos) << line << " in " << ini;
    EXPECT_EQ(frames(0, {"<1d"}).size(), links) << "the same hemisphere: no new link";
    EXPECT_NEAR(client->ok("GET", "declination").get<double>(), 90.0, 0.1);

    // Across the equator the link is made again, and the user's tracking choice outlives it.
    client->ok("PUT", "tracking", {{"Tracking", "true"}});
    client->ok("PUT", "sitelatitude", {{"SiteLatitude", "-33.9"}});
    EXPECT_EQ(frames(0, {"<1d"}).size(), links + 1) << "linked again for the southern hemisphere";
    EXPECT_EQ(client->ok("GET", "connected"), true);
    EXPECT_EQ(client->ok("GET", "tracking"), true);
    EXPECT_TRUE(simShows([](const e2e::SimState& st) { return std::fabs(std::fabs(st.track1) - 15.041069) < 0.001; }))
        << "the mount tracks after the new link";
    EXPECT_NEAR(client->ok("GET", "declination").get<double>(), -90.0, 0.1) << "the parked pole is the south one";
    EXPECT_NE(e2e::slurp(dir + "/alpaca.ini").find("Latitude=-33.9"), std::string::npos);
}

// Slewing stays true for the settle time after the axes stop, as the simulator saw them stop.
TEST_F(Alpaca, SlewingStaysTrueForTheSettleTime) {
    client->connect();
    EXPECT_EQ(client->ok("GET", "slewsettletime"), 0);
    EXPECT_EQ(client->error("PUT", "slewsettletime", {{"SlewSettleTime", "-1"}}), 0x401);
    client->ok("PUT", "slewsettletime", {{"SlewSettleTime", "2"}});
    EXPECT_EQ(client->ok("GET", "slewsettletime"), 2);
    client->ok("PUT", "slewtocoordinatesasync",
               {{"RightAscension", number(std::fmod(e2e::lstNow() - 1.0 + 24.0, 24.0))}, {"Declination", "40"}});
    double lastTrue = 0, firstFalse = 0;
    for (int i = 0; i < 600 && firstFalse == 0; ++i) {
        if (client->ok("GET", "slewing") == true) lastTrue = e2e::unixNow();
        else firstFalse = e2e::unixNow();
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_GT(firstFalse, 0.0);
    // When the axes stopped: the first state after the last one that moved.
    const auto states = sim->states();
    double stopped = 0;
    for (size_t i = states.size(); i-- > 0;)
        if (states[i].moving) {
            ASSERT_LT(i + 1, states.size());
            stopped = sim->startUnix() + states[i + 1].t;
            break;
        }
    ASSERT_GT(stopped, 0.0) << "the axes moved";
    EXPECT_GE(lastTrue - stopped, 1.5) << "Slewing was still true near the end of the settle time";
    EXPECT_LE(firstFalse - stopped, 3.5) << "and false soon after it";

    // An aborted slew has nothing to settle.
    client->ok("PUT", "slewtocoordinatesasync",
               {{"RightAscension", number(std::fmod(e2e::lstNow() + 1.0 + 24.0, 24.0))}, {"Declination", "10"}});
    client->ok("PUT", "abortslew");
    EXPECT_TRUE(client->waitFor("slewing", false, 1.0));
}

// SiderealTime is the apparent sidereal time at the site; UTCDate is the system clock's and
// cannot be set (the host keeps the system clock).
TEST_F(Alpaca, SiderealTimeIsApparentAndUtcDateIsTheSystemClock) {
    const double t = e2e::unixNow();
    const double got = client->ok("GET", "siderealtime");
    const host::ErfaInstant i = host::erfaInstant(t);
    auto local = [](double radians) { return std::fmod(radians * 12.0 / M_PI + e2e::kLon / 15.0 + 48.0, 24.0); };
    const double apparent = local(eraGst06a(i.ut11, i.ut12, i.tt1, i.tt2));
    const double mean = local(eraGmst06(i.ut11, i.ut12, i.tt1, i.tt2));
    auto seconds = [](double a, double b) { return std::fabs(std::remainder(a - b, 24.0)) * 3600.0; };
    EXPECT_LT(seconds(got, apparent), 0.05) << "the mean time is " << seconds(apparent, mean) << " s off";

    const auto utc = host::parseUtc(client->ok("GET", "utcdate").get<std::string>(), true);
    ASSERT_TRUE(utc);
    EXPECT_NEAR(*utc, e2e::unixNow(), 2.0);
    EXPECT_EQ(client->error("PUT", "utcdate", {{"UTCDate", "2016-03-04T17:45:31.1234567Z"}}), 0x400);
}

// What cannot be interpreted is 400; values out of range are 0x401; none of it reaches the mount.
TEST_F(Alpaca, BadInputGetsTheRightErrorAndSendsNothing) {
    client->connect();
    ASSERT_TRUE(polled());
    const size_t m = mark();
    const char* motion[] = {"<1p", "<2p", "<1v", "<2v", "<1y", "<2y", "<1x", "<2x"};
    struct Case {
        const char* method;
        const char* member;
        Params params;
        int http, number;
    };
    const std::vector<Case> cases = {
        {"PUT", "slewtocoordinatesasync", {{"RightAscension", "1"}}, 400, 0},
        {"PUT", "slewtocoordinatesasync", {{"RightAscension", "one"}, {"Declination", "0"}}, 400, 0},
        {"PUT", "slewtocoordinatesasync", {{"RightAscension", "NaN"}, {"Declination", "0"}}, 200, 0x401},
        {"PUT", "slewtocoordinatesasync", {{"RightAscension", "24.5"}, {"Declination", "0"}}, 200, 0x401},
        {"PUT", "slewtocoordinatesasync", {{"RightAscension", "1"}, {"Declination", "-95"}}, 200, 0x401},
        {"PUT", "synctocoordinates", {{"RightAscension", "1"}, {"Declination", "1e400"}}, 400, 0},
        {"PUT", "moveaxis", {{"Axis", "0"}, {"Rate", "3"}}, 200, 0x401},
        {"PUT", "moveaxis", {{"Axis", "x"}, {"Rate", "0"}}, 400, 0},
        {"PUT", "pulseguide", {{"Direction", "5"}, {"Duration", "100"}}, 200, 0x401},
        {"PUT", "pulseguide", {{"Direction", "0"}}, 400, 0},
        {"PUT", "slewtocoordinates", {{"RightAscension", "1"}, {"Declination", "0"}}, 200, 0x400},
        {"GET", "slewtoaltazasync", {}, 400, 0},
        {"GET", "nosuchmember", {}, 400, 0},
        {"GET", "RightAscension", {}, 400, 0},
        {"GET", "/api/v1/telescope/1/rightascension", {}, 400, 0},
        {"GET", "/api/v1/telescope/0/../0/rightascension", {}, 400, 0},
        {"GET", "/api/v1/telescope/0/%2e%2e/rightascension", {}, 400, 0},
    };
    for (const Case& c : cases) {
        auto [status, j] = client->raw(c.method, c.member, c.params);
        EXPECT_EQ(status, c.http) << c.method << " " << c.member;
        if (c.http == 200) {
            EXPECT_EQ(j.value("ErrorNumber", -1), c.number) << c.member << ": " << j;
        }
    }
    // an oversized body is refused whole
    auto r = client->http().Put("/api/v1/telescope/0/slewtocoordinatesasync",
                                "RightAscension=1&Declination=0&Pad=" + std::string(70 * 1024, 'x'),
                                "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    for (const char* p : motion) EXPECT_TRUE(frames(m, {p}).empty()) << p;
}

// Four clients poll while a fifth slews: every answer arrives, and the server's ids never repeat.
TEST_F(Alpaca, FourClientsPollWhileOneSlews) {
    client->connect();
    std::atomic<bool> done{false};
    std::vector<std::vector<std::uint32_t>> ids(4);
    std::vector<int> failures(4, 0);
    std::vector<std::thread> pollers;
    for (int i = 0; i < 4; ++i)
        pollers.emplace_back([&, i] {
            httplib::Client c("127.0.0.1", server->httpPort());
            c.set_read_timeout(30, 0);
            for (int n = 0; !done; ++n) {
                const char* member = n % 2 ? "/api/v1/telescope/0/slewing" : "/api/v1/telescope/0/rightascension";
                auto r = c.Get(member);
                json j = r && r->status == 200 ? json::parse(r->body, nullptr, false) : json();
                if (!j.is_object() || j.value("ErrorNumber", -1) != 0) ++failures[i];
                else ids[i].push_back(j["ServerTransactionID"]);
            }
        });
    client->ok("PUT", "slewtocoordinatesasync",
               {{"RightAscension", number(std::fmod(e2e::lstNow() + 2.0 + 24.0, 24.0))}, {"Declination", "20"}});
    EXPECT_TRUE(client->waitFor("slewing", false, 60));
    done = true;
    for (auto& t : pollers) t.join();
    std::set<std::uint32_t> all;
    size_t total = 0;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(failures[i], 0) << "client " << i;
        EXPECT_GT(ids[i].size(), 10u) << "client " << i;
        total += ids[i].size();
        all.insert(ids[i].begin(), ids[i].end());
    }
    EXPECT_EQ(all.size(), total) << "server transaction ids are unique across clients";
}

TEST_F(Alpaca, DiscoveryAndManagement) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(server->udpPort()));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    const char ask[] = "alpacadiscovery1";
    sendto(fd, ask, sizeof ask - 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    char buf[256];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    close(fd);
    ASSERT_GT(n, 0);
    EXPECT_EQ(json::parse(std::string(buf, static_cast<size_t>(n))), json({{"AlpacaPort", server->httpPort()}}));

    EXPECT_EQ(client->ok("GET", "/management/apiversions"), json::array({1}));
    EXPECT_FALSE(client->ok("GET", "/management/v1/description")["ServerName"].get<std::string>().empty());
    const json devices = client->ok("GET", "/management/v1/configureddevices");
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]["DeviceType"], "Telescope");
    const std::string id = devices[0]["UniqueID"];
    EXPECT_EQ(id.size(), 36u);
    // the same id after a restart: it is kept in the settings file
    EXPECT_EQ(server->finish(), 128 + SIGTERM);
    server = std::make_unique<Server>(dir, tty);
    client = std::make_unique<Client>(server->httpPort());
    EXPECT_EQ(client->ok("GET", "/management/v1/configureddevices")[0]["UniqueID"], id);
}

// The controller vanishes: reads fail with a driver error; once it is back, a reconnect works.
TEST_F(Alpaca, SimulatorKilledThenReconnect) {
    client->connect();
    EXPECT_NEAR(client->ok("GET", "declination").get<double>(), 90.0, 0.1);
    sim->kill();
    int number = 0;
    std::string words;
    for (int i = 0; i < 100 && number == 0; ++i) {
        auto [status, j] = client->raw("GET", "rightascension", {});
        ASSERT_EQ(status, 200);
        number = j["ErrorNumber"];
        words = j.value("ErrorMessage", "");
        if (number == 0) std::this_thread::sleep_for(100ms);
    }
    // The port's other end went away: the link is over, and the words say why.
    EXPECT_EQ(number, 0x407) << words;
    EXPECT_NE(words.find("the serial adapter went away"), std::string::npos) << words;
    EXPECT_EQ(client->ok("GET", "connected"), false);

    sim = std::make_unique<e2e::Sim>(dir, std::vector<std::string>{"--link", tty});
    client->ok("PUT", "connected", {{"Connected", "false"}});
    client->ok("PUT", "connected", {{"Connected", "true"}});
    EXPECT_NEAR(client->ok("GET", "declination").get<double>(), 90.0, 0.1);
}

}  // namespace

// One client disconnects while another connects, over and over: whatever order the two land
// in, Connected must say what the mount is (a position reads when it says true), and a
// connect afterwards must link.
TEST_F(Alpaca, ConnectAndDisconnectAtOnceAgreeWithTheMount) {
    Client other(server->httpPort());
    for (int round = 0; round < 60; ++round) {
        std::thread disconnecting([&] { other.ok("PUT", "connected", {{"Connected", "false"}}); });
        client->ok("PUT", "connect");
        disconnecting.join();
        for (int i = 0; i < 200 && client->ok("GET", "connecting") == true; ++i) std::this_thread::sleep_for(10ms);
        if (client->ok("GET", "connected") == true) {
            auto [status, j] = client->raw("GET", "declination", {});
            ASSERT_EQ(j.value("ErrorNumber", -1), 0) << "round " << round << ": connected, but " << j;
        }
        other.ok("PUT", "connected", {{"Connected", "false"}});
    }
    client->connect();
    EXPECT_NEAR(client->ok("GET", "declination").get<double>(), 90.0, 0.1);
}

// The site is --lat/--lon, else the settings file's (the one the bench host and the INDI driver
// read); with neither the server refuses to start (78, a configuration error), and never links
// at latitude 0.
TEST(AlpacaSite, TheSiteIsGivenElseTheSettingsFilesElseTheServerDoesNotStart) {
    const std::string dir = e2e::tempDir("alpaca-site");
    e2e::Sim sim(dir, {"--link", dir + "/tty"});
    const child::Piped refused =
        child::spawn({MIRELUND_ALPACA, "--plugin", MIRELUND_PLUGIN, "--port", dir + "/tty", "--config",
                      dir + "/alpaca.ini", "--http-port", std::to_string(freePort(SOCK_STREAM)), "--discovery-port", "0"},
                     dir + "/refused.txt");
    ASSERT_GT(refused.pid, 0);
    EXPECT_EQ(child::waitFor(refused.pid, 20), 78);  // EX_CONFIG: the service does not restart on it
    ::close(refused.out);
    const std::string why = e2e::slurp(dir + "/refused.txt");
    EXPECT_NE(why.find("no observing site is known"), std::string::npos) << why;
    EXPECT_NE(why.find("--lat"), std::string::npos) << why;
    EXPECT_NE(why.find("LATITUDE and LONGITUDE in /etc/default/mirelund-alpaca"), std::string::npos) << why;

    std::ofstream(dir + "/alpaca.ini", std::ios::app) << "[MirelundHost]\nLatitude=-12.5\nLongitude=130.8\n";
    {
        Server server(dir, dir + "/tty", {}, false);
        Client client(server.httpPort());
        EXPECT_NEAR(client.ok("GET", "sitelatitude").get<double>(), -12.5, 1e-9);
        client.connect();
        EXPECT_EQ(server.finish(), 128 + SIGTERM) << server.stderrText();
    }
    std::vector<std::string> sent;
    for (const auto& f : sim.received())
        if (f.frame.rfind("<1la", 0) == 0 && f.frame.size() > 5) sent.push_back(f.frame);
    EXPECT_EQ(sent, std::vector<std::string>{"<1la-12.500000>"});
    if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir);
}

// A stop from a new client gets through while hundreds of connections from elsewhere sit idle
// or trickle their headers and 64 clients poll on kept-open connections: the abort reaches the
// mount, and every poller is answered meanwhile.
TEST_F(Alpaca, AStopGetsThroughIdleSlowAndPollingConnections) {
    rlimit nofile{};
    getrlimit(RLIMIT_NOFILE, &nofile);
    nofile.rlim_cur = std::min<rlim_t>(nofile.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &nofile);
    client->connect();
    const int port = server->httpPort();
    std::vector<int> idle, slow;
    for (int i = 0; i < 400; ++i) idle.push_back(rawhttp::dial(port, "127.0.0.2"));
    for (int i = 0; i < 100; ++i) slow.push_back(rawhttp::dial(port, "127.0.0.3"));
    EXPECT_EQ(std::count(idle.begin(), idle.end(), -1) + std::count(slow.begin(), slow.end(), -1), 0);
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        static const char kReq[] = "GET /api/v1/telescope/0/name HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        for (size_t k = 0; !done; ++k) {
            for (int fd : slow) ::send(fd, kReq + k % (sizeof kReq - 1), 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(200ms);
        }
    });
    std::vector<std::atomic<int>> answers(64);
    std::vector<std::thread> pollers;
    for (int i = 0; i < 64; ++i)
        pollers.emplace_back([&, i] {
            int fd = -1;
            std::string buf;
            while (!done) {
                if (fd < 0) fd = rawhttp::dial(port, "127.0.0.4");
                if (fd < 0) continue;
                std::optional<rawhttp::Reply> r;
                if (rawhttp::sendAll(fd, rawhttp::get("/api/v1/telescope/0/rightascension"))) r = rawhttp::readReply(fd, buf, 10);
                if (r && r->status == 200) {
                    ++answers[static_cast<size_t>(i)];
                } else {
                    ::close(fd);
                    fd = -1;
                    buf.clear();
                }
            }
            if (fd >= 0) ::close(fd);
        });
    client->ok("PUT", "slewtocoordinatesasync",
               {{"RightAscension", number(std::fmod(e2e::lstNow() + 3.0 + 24.0, 24.0))}, {"Declination", "20"}});
    const size_t m = mark();
    const int fd = rawhttp::dial(port);
    ASSERT_GE(fd, 0);
    std::string buf;
    ASSERT_TRUE(rawhttp::sendAll(fd, rawhttp::put("/api/v1/telescope/0/abortslew", "ClientTransactionID=5")));
    auto r = rawhttp::readReply(fd, buf, 10);
    ::close(fd);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(json::parse(r->body).value("ErrorNumber", -1), 0) << r->body;
    EXPECT_TRUE(until([&] { return !frames(m, {"<1x"}).empty(); })) << "the abort did not reach the mount";
    EXPECT_TRUE(until([&] { return std::all_of(answers.begin(), answers.end(), [](const auto& a) { return a > 0; }); }, 10))
        << "a poller was never answered";
    done = true;
    trickle.join();
    for (auto& t : pollers) t.join();
    for (int i = 0; i < 64; ++i) EXPECT_GT(answers[static_cast<size_t>(i)].load(), 0) << "poller " << i;
    for (int f : idle) ::close(f);
    for (int f : slow) ::close(f);
}

// The stop is privileged past everything a busy or hostile network brings at once, on the
// simulator's log: a script guessing the password from the same address (locked out), 200
// connections from that address that pipeline and never read (the per-address bound), and 200
// kept-open clients flooding PUT tracking=true. The right client's abortslew from a new
// connection is let in, never refused for the guesser, and reaches the mount.
TEST_F(Alpaca, AStopGetsInPastAGuesserBlockedConnectionsAndAFlood) {
    rlimit nofile{};
    getrlimit(RLIMIT_NOFILE, &nofile);
    nofile.rlim_cur = std::min<rlim_t>(nofile.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &nofile);
    ASSERT_EQ(server->finish(), 128 + SIGTERM);
    const std::string auth = dir + "/auth";
    { std::ofstream(auth) << "observer:clear skies\n"; }
    chmod(auth.c_str(), 0600);
    server = std::make_unique<Server>(dir, tty, std::vector<std::string>{"--auth-file", auth});
    const int port = server->httpPort();
    const std::string base = "/api/v1/telescope/0/";
    auto credentials = [](const std::string& pair) { return rawhttp::basicAuth(pair); };
    const std::string right = credentials("observer:clear skies");
    auto call = [&](const std::string& request) -> std::optional<rawhttp::Reply> {
        const int fd = rawhttp::dial(port, "127.0.0.1");
        if (fd < 0) return std::nullopt;
        std::string buf;
        std::optional<rawhttp::Reply> r;
        if (rawhttp::sendAll(fd, request)) r = rawhttp::readReply(fd, buf, 10);
        ::close(fd);
        return r;
    };
    auto r = call(rawhttp::put(base + "connected", "Connected=true", right));
    ASSERT_TRUE(r && r->status == 200);
    bool linked = false;
    for (int i = 0; i < 300 && !linked; ++i) {
        r = call(rawhttp::get(base + "connected", right));
        linked = r && r->status == 200 && json::parse(r->body).value("Value", false);
        if (!linked) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(linked);

    for (int i = 0; i < 5; ++i) {
        r = call(rawhttp::get(base + "name", credentials("observer:guess" + std::to_string(i))));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 401);
    }
    // The guesser goes on, a try every fifth of a second, never waiting for the answer.
    std::atomic<bool> done{false};
    std::thread guesser([&] {
        for (int i = 0; !done; ++i) {
            const int fd = rawhttp::dial(port, "127.0.0.1");
            rawhttp::sendAll(fd, rawhttp::get(base + "name", credentials("observer:again" + std::to_string(i))));
            std::this_thread::sleep_for(200ms);
            ::close(fd);
        }
    });
    crowds::Flood flood(port, 200, "127.0.0.2", rawhttp::put(base + "tracking", "Tracking=true", right));
    // Each of the 200 sends three requests that take the mount's time and reads nothing: all of
    // them stay at work, queued behind the flood, for seconds.
    auto stuck = crowds::blocked(port, 200, "127.0.0.1", rawhttp::put(base + "tracking", "Tracking=true", right), 3);
    EXPECT_EQ(stuck.size(), 200u);
    ASSERT_TRUE(until([&] { return flood.answers() > 0; }, 10)) << "the flood is served";
    const long floodBefore = flood.answers();
    const size_t m = mark();
    r = call(rawhttp::put(base + "abortslew", "ClientTransactionID=5", right));
    ASSERT_TRUE(r) << "the stop was not let in";
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(json::parse(r->body).value("ErrorNumber", -1), 0) << r->body;
    EXPECT_TRUE(until([&] { return !frames(m, {"<1x"}).empty(); })) << "the abort did not reach the mount";
    EXPECT_TRUE(until([&] { return flood.answers() > floodBefore; }, 10)) << "the flood was not served meanwhile";
    EXPECT_GE(flood.clients(), 200u);
    done = true;
    guesser.join();
    flood.stop();
    for (int fd : stuck) ::close(fd);
}

// Files named on the command line that are not what they should be stop the server at once
// with the reason, before it serves anything: no hang on a FIFO, no flood from a device.
TEST(AlpacaFiles, UnfitFilesAreRefusedAtOnceWithTheReason) {
    const std::string dir = e2e::tempDir("alpaca-files");
    const std::string fifo = dir + "/fifo", open644 = dir + "/auth-644", big = dir + "/settings-big.ini";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    { std::ofstream(open644) << "observer:s3cret\n"; }
    chmod(open644.c_str(), 0644);
    { std::ofstream(big) << std::string(2 * 1024 * 1024, ';'); }
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {{"--auth-file", open644}, "can be read by others"},
        {{"--auth-file", "/dev/zero"}, "character device"},
        {{"--auth-file", fifo}, "a FIFO"},
        {{"--config", "/dev/zero"}, "character device"},
        {{"--config", fifo}, "a FIFO"},
        {{"--config", big}, "larger than"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {MIRELUND_ALPACA, "--plugin", MIRELUND_PLUGIN, "--port", dir + "/none",
                                         "--http-port", std::to_string(freePort(SOCK_STREAM)), "--discovery-port", "0"};
        if (c.args[0] != "--config") argv.insert(argv.end(), {"--config", dir + "/alpaca.ini"});
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const std::string err = dir + "/stderr.txt";
        std::remove(err.c_str());
        child::Piped p = child::spawn(argv, err);
        const int status = child::waitFor(p.pid, 10);
        close(p.out);
        EXPECT_GT(status, 0) << c.args[1];
        EXPECT_NE(e2e::slurp(err).find(c.says), std::string::npos) << c.args[1] << ": " << e2e::slurp(err);
    }
    std::filesystem::remove_all(dir);
}

// The page unparks and an API client reads AtPark at once: the answer is the session's state
// after the unpark, not the API's status copy from before it.
TEST_F(Alpaca, AtParkReadRightAfterThePagesUnparkIsFalse) {
    client->connect();
    Page page(server->httpPort());
    client->ok("PUT", "park");
    ASSERT_TRUE(client->waitFor("atpark", true, 30));
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(client->ok("GET", "atpark"), true);  // the copy is fresh and says parked
        ASSERT_TRUE(page.post("unpark").first);
        EXPECT_EQ(client->ok("GET", "atpark"), false) << "round " << round;
        client->ok("PUT", "park");
        ASSERT_TRUE(client->waitFor("atpark", true, 30));
    }
}
