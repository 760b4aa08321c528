// End to end: the simulator on a pseudo-terminal, the bench host as its own process, the
// plug-in loaded by dlopen. What each test reads back is what the simulator saw and held.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <regex>

#include "Rig.h"

using namespace e2e;

namespace {

// Takes an index from mark() and returns the text of the frames received after it, without their
// times. An index at or past the end gives an empty list, which the "sends nothing" checks rely
// on.
std::vector<std::string> framesSince(const Sim& sim, size_t from) {
    std::vector<std::string> out;
    auto all = sim.received();
    for (size_t i = from; i < all.size(); ++i) out.push_back(all[i].frame);
    return out;
}

// A session: a fresh simulator (fast slews, so the tests take seconds) and a host on it.
class Session : public ::testing::Test {
protected:
    // The simulator has to exist before the host, because the host's --port is the device name the
    // simulator reports. Derived fixtures pass further simulator switches in simExtra, and the
    // slew settings are appended after them, so such a session differs from the plain one only in
    // those switches.
    void start(std::vector<std::string> simExtra = {}) {
        dir = tempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        simExtra.insert(simExtra.end(), {"--slew-speed", "36000", "--accel", "36000"});
        sim = std::make_unique<Sim>(dir, simExtra);
        // Raw coordinates in and out: these tests compare them with the simulator's axes.
        host = std::make_unique<Host>(dir, std::vector<std::string>{"--port", sim->device(),
                                                                    "--slew-timeout", "60",
                                                                    "--coordinates", "mount"});
    }
    void SetUp() override { start(); }
    // The host goes first, while the device it was started on still has its simulator behind it.
    void TearDown() override {
        host.reset();
        sim.reset();
        if (!HasFailure()) std::filesystem::remove_all(dir);  // kept for a look when it failed
    }

    // Runs a command that is expected to succeed and returns its report. It uses EXPECT because
    // gtest's ASSERT macros need a void function, so a failure is recorded and the test carries
    // on: with no report the caller gets an empty Json, with a failed command the report itself.
    // Tests that expect a failure call host->run directly.
    Json ok(const std::string& command, double timeoutS = 60.0) {
        auto j = host->run(command, timeoutS);
        EXPECT_TRUE(j) << command << ": no report\n" << host->stderrText();
        if (!j) return {};
        EXPECT_TRUE(flag(*j, "ok")) << command << ": " << str(*j, "error") << "\n" << host->stderrText();
        return *j;
    }
    // The number of frames received so far, which is also the index of the next one. Take it just
    // before a command and hand it to framesSince() just after.
    size_t mark() const { return sim->received().size(); }

    // Where the simulator points now: a state it logged after the last report, which has
    // its axes standing.
    void simSky(double& ra, double& dec) {
        const auto s = sim->stateNow();
        ASSERT_TRUE(s);
        EXPECT_FALSE(s->moving);
        axesToSky(s->a1, s->a2, sim->startUnix() + s->t, ra, dec);
    }
    SimState simNow() {
        const auto s = sim->stateNow();
        EXPECT_TRUE(s) << "the simulator logged no state";
        return s ? *s : SimState{};
    }

    std::string dir;
    std::unique_ptr<Sim> sim;
    std::unique_ptr<Host> host;
};

TEST_F(Session, LinkSequenceAsTheSimulatorSawIt) {
    ok("link");
    EXPECT_EQ(framesSince(*sim, 0),
              (std::vector<std::string>{"<1d1>", "<1zs?>", "<1a?>", "<2a?>", "<1v?>", "<2v?>",
                                        "<1ve15.041069>", "<2ve0.000000>", "<1zv?>",
                                        "<1la50.000000>", "<1lt18.000000>", "<1lh-3.000000>",
                                        // is an axis moving that nothing here started?
                                        "<1t?>", "<2t?>"}));
    const Json fw = ok("firmware");
    EXPECT_EQ(str(fw, "firmware"), "2.35");
}

TEST_F(Session, UnlinkingSendsNothingAndLeavesTheSessionUnlinked) {
    ok("link");
    const size_t before = mark();
    ok("unlink");
    EXPECT_EQ(mark(), before) << "unlinking sends nothing";
    auto after = host->run("status");
    ASSERT_TRUE(after);
    EXPECT_EQ(num(*after, "result"), 215);
}

TEST_F(Session, GotoEndsOnTargetAndReportsThePierSide) {
    ok("link");
    // West of the meridian, then east of it (beyond the pole). Every goto ends within 5". The
    // first slew after linking ends 25" off in axis 1 (the driver's seed of its pointing
    // offset), so it takes one corrective goto, a second goto frame per axis; the driver has
    // learnt the offset for the later ones.
    struct Target {
        double ha, dec;
        bool beyond, corrected;
    };
    for (const Target& t : {Target{1.0, 30.0, false, true}, Target{-1.5, 60.0, true, false},
                            Target{2.0, 10.0, false, false}}) {
        const double ra = std::fmod(lstNow() - t.ha + 24.0, 24.0);
        const size_t m = mark();
        const Json g = ok("goto " + hours(ra) + " " + degrees(t.dec), 90.0);
        double simRa = 0, simDec = 0;
        simSky(simRa, simDec);
        EXPECT_LT(separationArcsec(simRa, simDec, ra, t.dec), 5.0)
            << "HA " << t.ha << ": simulator at " << simRa << " " << simDec;
        EXPECT_LT(num(g, "error_arcsec"), 5.0) << "HA " << t.ha;
        EXPECT_EQ(flag(g, "corrected"), t.corrected) << "HA " << t.ha;
        int gotos = 0;
        for (const std::string& f : framesSince(*sim, m)) gotos += f.rfind("<1p", 0) == 0 && f != "<1p?>";
        EXPECT_EQ(gotos, t.corrected ? 2 : 1) << "HA " << t.ha;
        if (t.corrected) {
            EXPECT_NEAR(num(g, "first_error_arcsec"), 25.0 * std::cos(t.dec * M_PI / 180.0), 2.0);
        }
        const Json s = ok("status");
        EXPECT_EQ(flag(s, "beyond_pole"), t.beyond) << "HA " << t.ha;
        EXPECT_EQ(simNow().a2 > 0, t.beyond);
        EXPECT_LT(separationArcsec(num(s, "ra_hours"), num(s, "dec_degrees"), simRa, simDec), 2.0);
        EXPECT_TRUE(flag(s, "tracking"));
    }
}

TEST_F(Session, ParkAndUnpark) {
    ok("link");
    ok("goto " + hours(lstNow() - 1.0) + " +40");
    const Json p = ok("park", 90.0);
    EXPECT_TRUE(flag(p, "parked"));
    const SimState s = simNow();
    EXPECT_NEAR(s.a1, 0.0, 1e-6);
    EXPECT_NEAR(s.a2, 0.0, 1e-6);
    EXPECT_EQ(s.track1, 0.0) << "tracking stops for the park";
    const Json st = ok("status");
    EXPECT_TRUE(flag(st, "parked"));
    EXPECT_NEAR(num(st, "dec_degrees"), 90.0, 1e-6);
    const size_t before = mark();
    const Json u = ok("unpark");
    EXPECT_FALSE(flag(u, "parked"));
    EXPECT_EQ(mark(), before) << "unparking sends nothing";
    EXPECT_FALSE(flag(ok("status"), "parked"));
}

TEST_F(Session, AJogMovesItsAxisForTheTimeAsked) {
    ok("link");
    ok("track on");
    const double a2Before = simNow().a2;
    const size_t m = mark();
    ok("jog 0 2x 1");  // the driver's raw direction 0: axis 2 down
    auto jog = sim->received();
    ASSERT_EQ(framesSince(*sim, m),
              (std::vector<std::string>{"<2v-30.082137>", "<1ve15.041069>", "<2ve0.000000>"}));
    EXPECT_NEAR(jog[m + 1].t - jog[m].t, 1.0, 0.25) << "the move lasts the time asked";
    EXPECT_NEAR((simNow().a2 - a2Before) * 3600.0, -30.08, 6.0);
}

TEST_F(Session, AGuidePulseRunsAtTheGuideRateForItsLength) {
    ok("link");
    ok("settings --guide-rate 2");  // 0.5x
    ok("track on");
    const size_t m = mark();
    const Json g = ok("guide 2 500");  // raw direction 2: axis 1 faster than sidereal
    EXPECT_EQ(num(g, "rate_index"), 2);
    auto pulse = sim->received();
    ASSERT_EQ(framesSince(*sim, m),
              (std::vector<std::string>{"<1v22.561603>", "<1ve15.041069>", "<2ve0.000000>"}));
    EXPECT_NEAR(pulse[m + 1].t - pulse[m].t, 0.5, 0.2);
}

TEST_F(Session, TrackingOffSiderealAndCustom) {
    ok("link");
    struct Case {
        const char* command;
        std::vector<std::string> frames;
        bool on;
        double raRate, decRate, simTrack1;
    };
    const Case cases[] = {
        {"track off", {"<1ve0.000000>", "<2ve0.000000>"}, false, 15.0410681, 0.0, 0.0},
        {"track on", {"<1ve15.041069>", "<2ve0.000000>"}, true, 0.0, 0.0, 15.041069},
        {"track 1.0 2.0", {"<1ve14.041069>", "<2ve2.000000>"}, true, 1.0, 2.0, 14.041069},
    };
    for (const Case& c : cases) {
        const size_t m = mark();
        const Json j = ok(c.command);
        EXPECT_EQ(framesSince(*sim, m), c.frames) << c.command;
        EXPECT_EQ(flag(j, "tracking"), c.on) << c.command;
        EXPECT_NEAR(num(j, "ra_rate"), c.raRate, 1e-6) << c.command;
        EXPECT_NEAR(num(j, "dec_rate"), c.decRate, 1e-6) << c.command;
        EXPECT_NEAR(simNow().track1, c.simTrack1, 1e-6) << c.command;
        EXPECT_EQ(flag(ok("status"), "tracking"), c.on) << c.command;
    }
}

// The chosen rate holds through what the driver ends at sidereal: a guide pulse, a jog and a
// goto each end with the chosen rate sent again, as the simulator received it and holds it.
TEST_F(Session, TheChosenTrackingRateHoldsThroughPulsesJogsAndGotos) {
    ok("link");
    ok("settings --guide-rate 2");
    struct Case {
        const char* choose;
        const char* move;
        std::string lastTwo[2];  // the frames that end the move: the choice going back
        double track1, track2;
    };
    const std::string gotoThere = "goto " + hours(lstNow() - 1.0) + " +30";
    const Case cases[] = {
        {"track lunar", "guide north 300", {"<1ve14.511415>", "<2ve0.000000>"}, 14.511415, 0.0},
        {"track solar", "jog west 2x 0.5", {"<1ve15.000000>", "<2ve0.000000>"}, 15.0, 0.0},
        {"track rate 15.041069 5", "guide south 200", {"<1ve15.041069>", "<2ve-5.000000>"}, 15.041069, -5.0},
        {"track lunar", gotoThere.c_str(), {"<1ve14.511415>", "<2ve0.000000>"}, 14.511415, 0.0},
    };
    for (const Case& c : cases) {
        ok(c.choose);
        const size_t m = mark();
        ok(c.move, 90.0);
        std::vector<std::string> sent;
        for (std::string f : framesSince(*sim, m))
            if (f.find('?') == std::string::npos) {
                // Beyond the pole the driver signs a zero declination rate: -0 is 0.
                if (f == "<2ve-0.000000>") f = "<2ve0.000000>";
                sent.push_back(f);
            }
        ASSERT_GE(sent.size(), 2u) << c.move;
        EXPECT_EQ(sent[sent.size() - 2], c.lastTwo[0]) << c.choose << ", " << c.move;
        EXPECT_EQ(sent[sent.size() - 1], c.lastTwo[1]) << c.choose << ", " << c.move;
        const SimState held = simNow();
        EXPECT_NEAR(held.track1, c.track1, 1e-6) << c.move;
        EXPECT_NEAR(std::fabs(held.track2), std::fabs(c.track2), 1e-6) << c.move;
        const Json st = ok("status");
        EXPECT_NEAR(num(st, "ra_rate_absolute"), c.track1, 1e-6) << "status says what the mount was told";
    }
}

// Re-choosing the rate the mount has sends nothing (a client repeating its call many times a
// second); rates given while off are kept and sent by the next `track on`, not before.
TEST_F(Session, ARateChosenAgainOrWhileOffSendsNothingUntilTrackingIsOn) {
    ok("link");
    ok("track lunar");
    size_t m = mark();
    ok("track lunar");
    EXPECT_TRUE(framesSince(*sim, m).empty()) << "lunar again: nothing changed";
    ok("track off");
    m = mark();
    const Json off = ok("track rate 15.5 1");
    EXPECT_FALSE(flag(off, "tracking"));
    EXPECT_EQ(str(off, "rate_mode"), "custom");
    EXPECT_TRUE(framesSince(*sim, m).empty()) << "nothing sent while tracking is off";
    ok("track on");
    EXPECT_EQ(framesSince(*sim, m), (std::vector<std::string>{"<1ve15.500000>", "<2ve1.000000>"}));
    ok("track off");
    ok("track on");
    EXPECT_NEAR(simNow().track1, 15.5, 1e-6) << "turning tracking off kept the rates";
}

TEST_F(Session, SyncThenStatus) {
    ok("link");
    const double ra = std::fmod(lstNow() - 2.0 + 24.0, 24.0);
    const size_t m = mark();
    ok("sync " + hours(ra) + " +20.5");
    const auto frames = framesSince(*sim, m);
    // One frame per axis and no query among them; it also protects the two indexed reads below.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].rfind("<1y", 0), 0u);
    EXPECT_EQ(frames[1].rfind("<2y", 0), 0u);
    const Json s = ok("status");
    // The target's right ascension stays valid through these reads because linking started
    // sidereal tracking. The sync is checked twice, in the host's report and on the simulator's
    // axes.
    EXPECT_LT(separationArcsec(num(s, "ra_hours"), num(s, "dec_degrees"), ra, 20.5), 2.0);
    double simRa = 0, simDec = 0;
    simSky(simRa, simDec);
    EXPECT_LT(separationArcsec(simRa, simDec, ra, 20.5), 2.0);
}

TEST_F(Session, SettingsWhileLinkedReachTheMountAndTheFile) {
    ok("link");
    const size_t m = mark();
    const Json j = ok("settings --guide-rate 2 --meridian 1.5 --horizon 5");
    EXPECT_TRUE(flag(j, "accepted"));
    // The same four frames, in the same order, that end the setup part of linking. The limits
    // don't go out as typed: meridian 1.5 arrives as 25.5 and horizon 5 as 2, where linking sent
    // 18 and -3.
    EXPECT_EQ(framesSince(*sim, m), (std::vector<std::string>{"<1zv?>", "<1la50.000000>",
                                                              "<1lt25.500000>", "<1lh2.000000>"}));
    const std::string ini = slurp(dir + "/host.ini");
    EXPECT_NE(ini.find("[MirelundMount]"), std::string::npos) << ini;
    // The newline is part of each search, so that HorizonLimit=5 is not satisfied by
    // HorizonLimit=50.
    for (const char* line : {"GuideRate=2\n", "HPMeridian=1.5\n", "HorizonLimit=5\n"})
        EXPECT_NE(ini.find(line), std::string::npos) << line << " in\n" << ini;
    // The driver now guides at the new rate.
    EXPECT_EQ(num(ok("guide north 100"), "rate_index"), 2);
}

TEST_F(Session, BadInputSendsNothing) {
    ok("link");
    const size_t m = mark();
    // Several sit right at an edge: 24:00:00 is already outside, since hours stop short of 24, and
    // +90:00:01 is one arcsecond too far.
    const char* bad[] = {"goto 24:00:00 +10",     "goto 12:00:00 +90:00:01", "goto vega +38",
                         "sync 10:00 -95",         "jog north 13 1",          "jog up 2x 1",
                         "jog north 3x 1",         "guide west 0",            "track fast",
                         "settings --meridian 9",  "settings --guide-rate 4", "frobnicate"};
    for (const char* c : bad) {
        auto j = host->run(c);
        ASSERT_TRUE(j) << c;
        EXPECT_FALSE(flag(*j, "ok")) << c;
        EXPECT_TRUE(flag(*j, "bad_input")) << c;
        EXPECT_FALSE(str(*j, "error").empty()) << c;
    }
    // Checked once after the whole list, so a single frame from any of these commands fails the
    // test.
    EXPECT_EQ(mark(), m) << "bad input reached the mount";
    // Exit status 2 stands for bad input; SimulatorKilledMidSession expects 1 for commands that
    // were well formed but failed.
    EXPECT_EQ(host->finish(), 2);
}

// Runs the host once per case with the command on its command line, with no simulator and no port
// given: the words must be refused on their own merits, with the reason on stderr.
TEST(Once, CommandLineBadInputExitsNonZeroWithTheReason) {
    const std::string dir = tempDir("once-bad");
    struct Case {
        std::vector<std::string> words;
        const char* reason;
    };
    const Case cases[] = {{{"goto", "24:00", "+10"}, "outside 0 to 24 hours"},
                          {{"goto", "12:00", "+91"}, "beyond +/-90"},
                          {{"jog", "north", "99", "1"}, "outside the rate table"},
                          {{"launch"}, "unknown command \"launch\""}};
    for (const Case& c : cases) {
        // The settings file is put in the test's own directory.
        std::vector<std::string> args = {"--no-gui", "--lat", "50", "--lon", "10", "--config", dir + "/h.ini"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        std::string out, err;
        EXPECT_EQ(runHostOnce(args, out, err), 2) << c.words[0];
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    }
    std::filesystem::remove_all(dir);
}

TEST_F(Session, SimulatorKilledMidSession) {
    ok("link");
    ok("status");
    // Only the simulator process is ended. The Sim object stays, so its device name can still be
    // looked up in the host's log below.
    sim->kill();
    const auto t0 = std::chrono::steady_clock::now();
    // The 20 s limit is there to catch a hang, which shows as a missing report; the tighter 4 s
    // bound is checked separately.
    auto s = host->run("status", 20.0);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(s) << "the host hung";
    EXPECT_FALSE(flag(*s, "ok"));
    EXPECT_EQ(num(*s, "result"), 206);
    EXPECT_LT(took, 4.0) << "three tries bound the wait";
    auto g = host->run("goto " + hours(lstNow() - 1) + " +30", 20.0);
    ASSERT_TRUE(g);
    EXPECT_FALSE(flag(*g, "ok"));
    EXPECT_NE(host->stderrText().find(sim->device()), std::string::npos)
        << "the log names the device:\n" << host->stderrText();
    // Must succeed with nothing answering on the line, so that the host can be pointed at another
    // port.
    ok("unlink");

    // A local object, so it is destroyed before TearDown runs; the host is therefore unlinked and
    // finished within the test, while this simulator is still alive.
    Sim fresh(dir, {"--slew-speed", "36000", "--accel", "36000"});
    ok("port " + fresh.device());
    ok("link");
    const Json st = ok("status");
    EXPECT_NEAR(num(st, "dec_degrees"), 90.0, 1e-3) << "a fresh mount at its pole";
    EXPECT_FALSE(fresh.received().empty());
    ok("unlink");
    EXPECT_EQ(host->finish(), 1) << "the failed commands show in the exit status";
}

// The same session under seeded faults on the line: late replies, duplicates, stray bytes,
// error replies and the '#' form.
class FaultySession : public Session {
protected:
    void SetUp() override {
        start({"--seed", "7", "--fault-late", "0.02", "--fault-dup", "0.03", "--fault-stray", "0.03",
               "--fault-error", "0.02", "--fault-hash", "0.03"});
    }
};

TEST_F(FaultySession, CompletesAndReportsOnlyHeldPositions) {
    // Reports are collected during the session and judged at the end, against the simulator's full
    // record of states.
    std::vector<Json> statuses;
    ok("link");
    statuses.push_back(ok("status"));
    ok("goto " + hours(lstNow() - 1.0) + " +30", 90.0);
    statuses.push_back(ok("status"));
    ok("goto " + hours(lstNow() + 1.5) + " +60", 90.0);
    statuses.push_back(ok("status"));
    ok("jog north 4x 1");
    ok("guide east 300");
    statuses.push_back(ok("status"));
    ok("track 1.0 2.0");
    statuses.push_back(ok("status"));
    ok("track on");
    ok("park", 90.0);
    statuses.push_back(ok("status"));
    ok("unpark");
    ok("unlink");

    int faults = 0;
    // Counts the simulator's outgoing entries that carry a named fault. Without this check the
    // test could pass on a line where nothing went wrong.
    for (const auto& j : sim->log())
        if (str(j, "dir") == "tx" && str(j, "fault") != "none" && !str(j, "fault").empty()) ++faults;
    EXPECT_GT(faults, 3) << "the faults did happen";

    // Every reported position is one the simulator held, at the simulator's own time.
    const auto states = sim->states();
    for (const Json& s : statuses) {
        const double ra = num(s, "ra_hours"), dec = num(s, "dec_degrees"), when = num(s, "time_unix");
        // If no state falls inside the time window, best stays at 1e9 and the check fails instead
        // of passing for want of data.
        double best = 1e9;
        for (const SimState& st : states) {
            const double tu = sim->startUnix() + st.t;
            // Allows 3 s either way between the reported time and a state's time; the closest
            // position within that window counts.
            if (std::fabs(tu - when) > 3.0) continue;
            double sra = 0, sdec = 0;
            axesToSky(st.a1, st.a2, tu, sra, sdec);
            best = std::min(best, separationArcsec(ra, dec, sra, sdec));
        }
        EXPECT_LT(best, 10.0) << "status at " << str(s, "utc") << " RA " << ra << " Dec " << dec;
    }
}

// A controller that answers everything in the '#' form: positions, motion flags and the link's
// speeds must read as they do in the plain form, so a goto ends where it was sent.
class HashFormSession : public Session {
protected:
    void SetUp() override { start({"--hash-form"}); }
};

TEST_F(HashFormSession, GotoAndStatusReadTheValuesAfterTheHash) {
    ok("link");
    ok("goto " + hours(lstNow() - 2.0) + " +40", 90.0);
    const Json status = ok("status");
    double ra = 0, dec = 0;
    simSky(ra, dec);
    // Looser than in the plain session: this test is after values misread from the '#' form, not
    // the last arcseconds.
    EXPECT_LT(separationArcsec(num(status, "ra_hours"), num(status, "dec_degrees"), ra, dec), 60.0);
    EXPECT_NEAR(num(status, "dec_degrees"), 40.0, 0.05);
    ok("park", 90.0);
    EXPECT_TRUE(flag(ok("status"), "parked"));
}

}  // namespace
