// The session with the real pieces: its threading contract (calls from several threads at once,
// the async forms returning while the worker is busy, a stop that jumps the queue) and its
// read-back of what the mount does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <iostream>
#include <thread>

#include "Rig.h"
#include "Session.h"
#include "SessionOnSim.h"

using namespace e2e;

namespace {

std::unique_ptr<host::Session> openOn(const Sim& sim, const std::string& dir) {
    std::string error;
    auto s = sessionOn(sim, dir, error);
    EXPECT_TRUE(s) << error;
    return s;
}

// Waits until pred holds or the time is up, checking every 20 ms: for what the simulator's log
// shows, which tells nobody when it changes.
template <typename P>
bool eventually(double seconds, P pred) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Waits on the snapshot sequence (no fixed sleep) until pred holds or the time is up.
template <typename P>
bool waitForSnapshot(host::Session& s, double seconds, P pred) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    unsigned long long seen = 0;
    while (std::chrono::steady_clock::now() < until) {
        auto snap = s.snapshot();
        if (pred(*snap)) return true;
        if (snap->sequence == seen) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        seen = snap->sequence;
    }
    return false;
}

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A linked session on a fast simulator, its own folder.
class SessionThreads : public ::testing::Test {
protected:
    void SetUp() override {
        dir = tempDir(std::string("session-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        sim = std::make_unique<Sim>(dir, std::vector<std::string>{"--slew-speed", "36000", "--accel", "36000"});
        s = openOn(*sim, dir);
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->link().ok());
    }
    void TearDown() override {
        s.reset();
        sim.reset();
        std::filesystem::remove_all(dir);
    }
    // Holds the worker in a job of its own until release(): work asked meanwhile queues up.
    void holdWorker() {
        held = s->post([f = release_.get_future().share()] {
            f.wait();
            return 0;
        });
    }
    void release() {
        release_.set_value();
        held.get();
    }

    std::string dir;
    std::unique_ptr<Sim> sim;
    std::unique_ptr<host::Session> s;
    std::promise<void> release_;
    std::future<int> held;
};

TEST_F(SessionThreads, CallsFromManyThreadsAllAnswer) {
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                if (s->statusAsync().get().result.ok()) ++good;
                if (s->trackingState().tracking) ++good;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 80);
}

TEST_F(SessionThreads, AStopJumpsTheQueueWhileTheAsyncFormsReturnAtOnce) {
    ASSERT_TRUE(s->startMove(host::SkyDirection::North, 5).ok());
    EXPECT_EQ(s->currentMotion(), host::Motion::Jog);
    holdWorker();
    const auto t0 = std::chrono::steady_clock::now();
    auto queued = s->post([&] { return s->currentMotion(); });
    auto status = s->statusAsync();
    auto stop = s->stopAsync();
    EXPECT_LT(since(t0), 0.1) << "the async forms return at once";
    release();
    const host::StopReport r = stop.get();
    EXPECT_EQ(r.stopped, host::Motion::Jog);
    EXPECT_TRUE(r.result.ok()) << r.result.message;
    EXPECT_EQ(queued.get(), host::Motion::None) << "the stop ran before work queued earlier";
    EXPECT_FALSE(status.get().slewing);
    EXPECT_TRUE(eventually(2, [&] { return !sim->states().back().moving; })) << "the mount stopped";
}

// A link is several driver calls (the link itself, the tracking read, the side, the tracking
// sent): a stop asked while the link is on the line goes out after the link call under way,
// before the reads and the tracking that follow it.
TEST(SessionLink, AStopCutsInBetweenTheLinksCalls) {
    const std::string dir = tempDir("session-link-stop");
    {
        Sim sim(dir, {"--reply-delay-ms", "15"});
        auto s = openOn(sim, dir);
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->link().ok());
        const size_t from = sim.received().size();
        s->setSite(host::Site{-kLat, kLon});  // the other hemisphere: the link is made again
        auto linked = s->linkAsync();
        ASSERT_TRUE(sim.waitReceived([&](const std::vector<e2e::Frame>& f) {
            for (size_t i = from; i < f.size(); ++i)
                if (f[i].frame == "<1d-1>") return true;
            return false;
        }));
        auto stopped = s->stopAsync(true);
        EXPECT_TRUE(stopped.get().result.ok());
        EXPECT_TRUE(linked.get().ok());
        const auto f = sim.received();
        size_t open = f.size(), stop = f.size(), read = f.size();
        for (size_t i = from; i < f.size(); ++i) {
            if (open == f.size() && f[i].frame == "<1d-1>") open = i;
            if (open < i && stop == f.size() && f[i].frame == "<1x>") stop = i;
            if (open < i && read == f.size() && f[i].frame == "<1t?>") read = i;
        }
        ASSERT_LT(stop, f.size()) << "no stop reached the mount";
        EXPECT_LT(stop, read) << "the stop waited for the link's reads after the link call";
    }
    std::filesystem::remove_all(dir);
}

TEST_F(SessionThreads, APulseThatDoesNotBlockIsCutShortByAStop) {
    const auto p0 = std::chrono::steady_clock::now();
    auto pulse = s->guidePulseAsync(host::SkyDirection::East, 5000);
    EXPECT_LT(since(p0), 0.1);
    ASSERT_TRUE(waitForSnapshot(*s, 2, [](const host::Snapshot& n) {
        return n.axis(host::MountAxis::Ra).use == host::Motion::Guide;
    }));
    EXPECT_EQ(s->currentMotion(), host::Motion::Guide);
    EXPECT_EQ(s->stop().stopped, host::Motion::Guide);
    EXPECT_EQ(pulse.get().refusal, host::Refusal::Busy) << "the pulse was cut short";
    EXPECT_LT(since(p0), 1.5);
}

// A stop that runs before the pulse's own start (it jumps the queue while the worker is busy):
// the pulse was asked before the stop, so it never starts.
TEST_F(SessionThreads, APulseAskedBeforeAStopThatRanFirstNeverStarts) {
    holdWorker();
    const size_t before = sim->received().size();
    auto late = s->guidePulseAsync(host::SkyDirection::North, 5000);  // queued behind the hold
    auto early = s->stopAsync();
    release();
    EXPECT_EQ(early.get().stopped, host::Motion::None) << "the stop ran first";
    EXPECT_EQ(late.get().refusal, host::Refusal::Busy) << "the pulse was dropped";
    EXPECT_EQ(s->currentMotion(), host::Motion::None);
    const auto frames = sim->received();
    for (size_t i = before; i < frames.size(); ++i)
        EXPECT_NE(frames[i].frame.compare(0, 3, "<2v"), 0) << "a move went out: " << frames[i].frame;
}

// A goto followed only by status polls, as an INDI timer would: it ends with the session's
// motion cleared.
TEST_F(SessionThreads, AGotoSeenOnlyByStatusPollsEnds) {
    host::Target t{host::Coordinates::Mount, {std::fmod(lstNow() - 1.0 + 24.0, 24.0), 30.0}};
    ASSERT_TRUE(s->startGoto(t).result.ok());
    bool ended = false;
    for (int i = 0; i < 120 && !ended; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));  // the poll period under test
        const host::Status st = s->status();
        ended = !st.slewing && st.motion == host::Motion::None;
    }
    EXPECT_TRUE(ended);
}

TEST_F(SessionThreads, NotLinkedIsTheOneTextEveryFrontEndShows) {
    ASSERT_TRUE(s->unlink().ok());
    const host::Status st = s->status();
    EXPECT_EQ(st.result.code, 215);
    EXPECT_EQ(st.result.message, "not linked to the mount");
    EXPECT_EQ(st.result.hint, host::Hint::Link);
}

}  // namespace

namespace {

// The site moved across the equator while a declination rate is chosen, either way a front end
// does it (the session's own site change, or a new site and a link again, as INDI does): the new
// link keeps the choice, and the mount's declination runs at it (read back from the mount's place
// and on the simulator's axes), so nothing says it stopped tracking.
class AcrossTheEquator : public ::testing::TestWithParam<bool> {};

TEST_P(AcrossTheEquator, ADeclinationRateHolds) {
    const bool linkAgain = GetParam();
    const std::string dir = tempDir(linkAgain ? "session-equator-link" : "session-equator-site");
    {
        Sim sim(dir, {"--slew-speed", "36000", "--accel", "36000"});
        auto s = openOn(sim, dir);
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->link().ok());
        host::Target t{host::Coordinates::Mount, {std::fmod(lstNow() - 1.0 + 24.0, 24.0), 30.0}};
        ASSERT_TRUE(s->startGoto(t).result.ok());
        ASSERT_TRUE(s->waitForMotion(60, nullptr, {}, 0.1).ok());
        ASSERT_TRUE(s->setTrackingRates(15.041067, 5.0).ok());
        if (linkAgain) {
            s->setSite(host::Site{-kLat, kLon});
            ASSERT_TRUE(s->link().ok());
        } else {
            ASSERT_TRUE(s->changeSite(-kLat, kLon, std::nullopt).ok());
        }
        host::Status first = s->status(), last = first;
        ASSERT_TRUE(first.result.ok()) << first.result.message;
        for (int i = 0; i < 24; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            last = s->status();
            EXPECT_EQ(last.trackingStopped, "") << "after " << (i + 1) * 0.25 << " s";
        }
        const double decRate = (last.mount.decDeg - first.mount.decDeg) * 3600.0 / (last.unixTime - first.unixTime);
        EXPECT_NEAR(decRate, 5.0, 1.0) << "the declination runs at the chosen rate";
        EXPECT_NEAR(last.decRate, 5.0, 1e-6);
        // On the simulator's axes: in the south, declination is a2 - 90 on the normal side and
        // -90 - a2 beyond the pole.
        const auto states = sim.states();
        ASSERT_GE(states.size(), 2u);
        const e2e::SimState &a = states[states.size() / 2], &b = states.back();
        auto dec = [](double a2) { return a2 < 0 ? -90.0 - a2 : a2 - 90.0; };
        EXPECT_NEAR((dec(b.a2) - dec(a.a2)) * 3600.0 / (b.t - a.t), 5.0, 1.0) << "on the mount itself";
    }
    std::filesystem::remove_all(dir);
}
INSTANTIATE_TEST_SUITE_P(SessionReadBack, AcrossTheEquator, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return i.param ? std::string("ANewSiteAndALinkAgain") : std::string("ASiteChange");
                         });

}  // namespace

namespace {

// Nobody polls: the session's own low-rate read-back still finds that the controller stopped
// tracking by itself, and says so in the snapshot every front end shows.
TEST(SessionReadBack, TheMountStoppingIsFoundWhileNobodyPolls) {
    const std::string dir = tempDir("session-idle-readback");
    {
        Sim sim(dir, {"--stop-tracking-at", "2"});
        auto s = openOn(sim, dir);
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->link().ok());
        ASSERT_TRUE(s->setTrackingOn(true).ok());
        ASSERT_TRUE(waitForSnapshot(*s, 30, [](const host::Snapshot& n) { return !n.trackingStopped.empty(); }))
            << "no read-back while idle";
        const std::string words = s->snapshot()->trackingStopped;
        EXPECT_EQ(words.rfind("the mount stopped tracking: ", 0), 0u) << words;
        EXPECT_EQ(sim.states().back().track1, 0.0) << "the simulator did stop";
    }
    std::filesystem::remove_all(dir);
}

// A front end that polls once a second gets no exchange added by the idle read-back.
TEST(SessionReadBack, AFrontEndPollingOftenGetsNoExtraExchange) {
    const std::string dir = tempDir("session-readback-extra");
    {
        Sim sim(dir);
        auto s = openOn(sim, dir);
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->link().ok());
        ASSERT_TRUE(s->setTrackingOn(true).ok());
        s->status();
        size_t before = sim.received().size();
        s->status();
        const size_t onePoll = sim.received().size() - before;
        ASSERT_GT(onePoll, 0u);
        before = sim.received().size();
        for (int i = 0; i < 8; ++i) {
            // The front end's poll period is the thing under test here.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            s->status();
        }
        EXPECT_EQ(sim.received().size() - before, 8 * onePoll) << "the front end's 8 polls and nothing else";
        std::cerr << "one poll: " << onePoll << " frames\n";
    }
    std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// A goto forced below the horizon limits: where it ends, the controller and the driver's limit
// monitor stop tracking by themselves. The status that first shows the goto ended already says
// so, in place of a plain end.
TEST(SessionReadBack, AGotoThatEndsWithTheMountNotTrackingSaysSoAtItsEnd) {
    const std::string dir = tempDir("session-goto-readback");
    {
        Sim sim(dir, {"--slew-speed", "36000", "--accel", "36000"});
        auto s = openOn(sim, dir);
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->link().ok());
        host::Target t{host::Coordinates::Mount, {std::fmod(lstNow() - 5.5 + 24.0, 24.0), -30.0}};
        ASSERT_TRUE(s->startGoto(t, true).result.ok());
        host::Status st;
        for (int i = 0; i < 600; ++i) {
            st = s->status();
            if (!st.slewing && st.motion == host::Motion::None) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a front end's poll period
        }
        ASSERT_EQ(st.motion, host::Motion::None) << "the goto ended";
        EXPECT_EQ(sim.states().back().track1, 0.0) << "the mount stands";
        EXPECT_EQ(st.trackingStopped.rfind("the mount stopped tracking: ", 0), 0u)
            << "said with the goto's end: '" << st.trackingStopped << "'";
    }
    std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// A link that finds the mount standing (it was parked) takes tracking as off, not the placeholder
// rate the driver holds while off: tracking turned on afterwards runs at sidereal.
TEST(SessionTracking, TrackingOnAfterALinkThatFoundTheMountStillRunsAtSidereal) {
    const std::string dir = tempDir("session-adopt-still");
    {
        Sim sim(dir, {"--slew-speed", "36000", "--accel", "36000"});
        auto s = openOn(sim, dir);
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->link().ok());
        ASSERT_TRUE(s->startPark().ok());
        ASSERT_TRUE(s->waitForMotion(60, nullptr, {}, 0.1).ok());
        ASSERT_TRUE(s->unlink().ok());
        ASSERT_TRUE(s->link().ok());
        ASSERT_TRUE(s->unpark().ok());
        ASSERT_TRUE(s->setTrackingOn(true).ok());
        EXPECT_TRUE(eventually(2, [&] { return std::fabs(sim.states().back().track1 - 15.041069) < 0.001; }))
            << "the RA axis tracks at " << sim.states().back().track1;
        EXPECT_EQ(s->trackingState().trackingMode, host::TrackingMode::Sidereal);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
