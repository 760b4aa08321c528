// The request layer on the real session in one process, against the simulator: for the
// interleavings that cannot be forced from outside the server.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Api.h"
#include "Rig.h"
#include "Session.h"
#include "SessionDevice.h"
#include "SessionPanel.h"

using nlohmann::json;

namespace {

struct InProcess : ::testing::Test {
    std::string dir;
    std::unique_ptr<e2e::Sim> sim;
    std::unique_ptr<host::Session> session;
    std::unique_ptr<alpaca::SessionDevice> device;
    std::unique_ptr<alpaca::Api> api;

    void SetUp() override {
        dir = e2e::tempDir(std::string("alpaca-inproc-") +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        sim = std::make_unique<e2e::Sim>(dir);
        host::SessionConfig c;
        c.pluginPath = MIRELUND_PLUGIN;
        c.configPath = dir + "/alpaca.ini";
        c.portForThisRun = sim->device();
        c.latitudeDeg = e2e::kLat;
        c.longitudeDeg = e2e::kLon;
        c.log = std::make_shared<host::Log>(stderr, false);
        c.log->setQuiet(true);
        std::string error;
        session = host::Session::open(c, error);
        ASSERT_TRUE(session) << error;
        device = std::make_unique<alpaca::SessionDevice>(*session, false);
        api = std::make_unique<alpaca::Api>(*device, alpaca::ServerInfo{});
    }
    void TearDown() override {
        api.reset();
        device.reset();
        session.reset();
        sim.reset();
        if (!HasFailure()) std::filesystem::remove_all(dir);
    }
    json call(const char* method, const char* member, std::vector<std::pair<std::string, std::string>> p = {}) {
        alpaca::Reply r = api->handle({method, std::string("/api/v1/telescope/0/") + member, std::move(p)});
        EXPECT_EQ(r.status, 200) << member << ": " << r.body;
        return json::parse(r.body, nullptr, false);
    }
    // Link-sequence frames the simulator received.
    size_t links() const {
        size_t n = 0;
        for (const auto& f : sim->received())
            if (f.frame.rfind("<1d", 0) == 0) ++n;
        return n;
    }
};

// A status read that began while linked finishes after a client's disconnect; a connect that
// follows must open the line again, and Connected must say what the plug-in's link is.
TEST_F(InProcess, StatusReadAcrossADisconnectThenAConnectLinks) {
    ASSERT_EQ(call("PUT", "connected", {{"Connected", "true"}})["ErrorNumber"], 0);
    ASSERT_TRUE(session->linked());
    const size_t linksBefore = links();
    device->setPollInterval(3600);  // only this test's read
    bool once = false;
    device->setAfterStatusRead([&] {
        if (once) return;
        once = true;
        EXPECT_EQ(call("PUT", "connected", {{"Connected", "false"}})["ErrorNumber"], 0);
    });
    // The read's own answer may be either; what follows is what counts.
    call("GET", "declination");
    ASSERT_TRUE(once);
    device->setAfterStatusRead({});
    EXPECT_FALSE(session->linked());
    EXPECT_EQ(call("GET", "connected")["Value"], false) << "the line is closed";

    const json put = call("PUT", "connected", {{"Connected", "true"}});
    EXPECT_EQ(put["ErrorNumber"], 0) << put;
    EXPECT_TRUE(session->linked()) << "PUT connected=true answered OK: the plug-in's link must be open";
    EXPECT_EQ(links(), linksBefore + 1) << "the connect sent the link sequence again";
    EXPECT_EQ(call("GET", "connected")["Value"], true);
    const json dec = call("GET", "declination");
    EXPECT_EQ(dec["ErrorNumber"], 0) << dec;
}

// Clients as a user's evening has them, at once on one session: Alpaca clients moving, guiding,
// reading and aborting, two pages jogging with their keep-alives (and the page's watchdog), the
// site read while it changes. Each snapshot a reader sees is newer than the last it saw; after
// the last abort nothing moves, and every page's jog has ended.
TEST_F(InProcess, ManyClientsAtOnceOnOneSession) {
    ASSERT_EQ(call("PUT", "connected", {{"Connected", "true"}})["ErrorNumber"], 0);
    device->setPollInterval(0.05);
    alpaca::web::SessionPanel panel(*session);
    const std::string rate = std::to_string(15.04106864 * 8 / 3600);
    std::atomic<bool> quit{false};
    std::atomic<int> older{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {  // a client that moves the right-ascension axis and ends it
        while (!quit) {
            call("PUT", "moveaxis", {{"Axis", "0"}, {"Rate", rate}});
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            call("PUT", "moveaxis", {{"Axis", "0"}, {"Rate", "0"}});
        }
    });
    threads.emplace_back([&] {  // a guider
        while (!quit) {
            call("PUT", "pulseguide", {{"Direction", "0"}, {"Duration", "20"}});
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
    });
    for (const char* page : {"first page", "second page"})
        threads.emplace_back([&, page] {  // a page holding north, with keep-alives, then letting go
            while (!quit) {
                panel.jogStart(page, "north", "8");
                for (int i = 0; i < 3 && !quit; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    panel.jogAlive(page);
                }
                if (std::string(page) == "first page") panel.jogStop(page);  // the second goes quiet
                panel.state();
            }
        });
    threads.emplace_back([&] {  // readers, of the site too while it changes
        unsigned long long last = 0;
        while (!quit) {
            for (const char* m : {"declination", "slewing", "ispulseguiding", "tracking", "sitelatitude"})
                call("GET", m);
            const unsigned long long seq = session->snapshot()->sequence;
            if (seq < last) ++older;
            last = seq;
        }
    });
    threads.emplace_back([&] {
        while (!quit) {
            call("PUT", "sitelongitude", {{"SiteLongitude", "10.5"}});
            call("PUT", "sitelongitude", {{"SiteLongitude", std::to_string(e2e::kLon)}});
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    threads.emplace_back([&] {  // now and then, another client's abort
        while (!quit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            call("PUT", "abortslew");
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    quit = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(call("PUT", "abortslew")["ErrorNumber"], 0);
    EXPECT_EQ(older.load(), 0) << "a snapshot older than one seen before";
    const auto snap = session->snapshot();
    EXPECT_EQ(snap->axes[0].use, host::Motion::None);
    EXPECT_EQ(snap->axes[1].use, host::Motion::None);
    EXPECT_FALSE(panel.jogAlive("first page").ok);
    EXPECT_FALSE(panel.jogAlive("second page").ok);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_FALSE(sim->moving()) << "the mount stands after the last abort";
}

// A driver that finds its link closed says so as "not connected", not as a mount failure.
TEST(FailureOf, ALinkFoundClosedIsNotConnected) {
    host::Result closed;
    closed.code = 215;  // the driver's "not linked"
    closed.message = "not linked to the mount";
    closed.hint = host::Hint::Link;
    EXPECT_EQ(alpaca::failureOf(closed, "the guide pulse").number(), alpaca::kNotConnected);
    host::Result silent;
    silent.code = 3;
    silent.message = "no valid reply";
    EXPECT_EQ(alpaca::failureOf(silent, "the guide pulse").number(), alpaca::kDriverError + 3);
}

}  // namespace
