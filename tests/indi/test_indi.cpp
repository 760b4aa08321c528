// The INDI driver end to end: each test runs its own simulator, indiserver (own port, socket
// and HOME) and driver, drives it as a client would, and checks the simulator's log.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "Astrometry.h"
#include "SkyTerms.h"
#include "ChildProcess.h"
#include "IndiRig.h"
#include "Rig.h"

namespace {

using indi_e2e::Client;
using indi_e2e::Server;

const std::string kDev = "MirelundPro";

void sleepS(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

std::string hours(double h) {
    char b[32];
    std::snprintf(b, sizeof b, "%.6f", h);
    return b;
}

struct Scope {
    std::string dir;
    std::unique_ptr<e2e::Sim> sim;
    std::unique_ptr<Server> server;
    Client client;

    std::string dev;
    // indiLat NaN: no site in INDI's configuration; projectIni: the project's settings file.
    explicit Scope(const std::string& name, std::vector<std::string> simOptions = {},
                   const std::string& device = kDev, int restarts = 0, double indiLat = e2e::kLat,
                   const std::string& projectIni = "")
        : dir(e2e::tempDir("indi-" + name)), dev(device) {
        sim = std::make_unique<e2e::Sim>(dir, simOptions);
        if (!projectIni.empty()) {
            std::filesystem::create_directories(dir + "/home/.config/mirelund");
            std::ofstream(dir + "/home/.config/mirelund/mirelund-host.ini") << projectIni;
        }
        server = std::make_unique<Server>(dir, dev, indiLat, e2e::kLon, std::vector<std::string>{"INDIDEV=" + dev},
                                          restarts);
        if (!client.connect(server->port())) throw std::runtime_error("no indiserver");
        client.waitFor([&] { return client.has(dev + ".DEVICE_AUTO_SEARCH.INDI_DISABLED") &&
                                    client.has(dev + ".DEVICE_PORT.PORT"); }, 10);
    }
    std::string v(const std::string& k) { return client.value(dev + "." + k); }
    double n(const std::string& k) { return client.number(dev + "." + k); }
    bool waitState(const std::string& prop, const std::string& st, double s) {
        return client.waitFor([&] { return v(prop) == st; }, s);
    }
    // The state was set after `since`, however soon a later poll set another: an Alert for a
    // refused request lasts only until the next status.
    bool waitStateSince(const std::string& prop, const std::string& st, double since, double s) {
        return client.waitFor([&] { return client.whenSet(kDev + "." + prop, st) > since; }, s);
    }
    // The first message since message number `from` that holds text; empty when none does.
    std::string saidSince(size_t from, const std::string& text) {
        const auto m = client.messages();
        for (size_t i = from; i < m.size(); ++i)
            if (m[i].find(text) != std::string::npos) return m[i];
        return "";
    }
    bool waitValue(const std::string& key, const std::string& val, double s) {
        return client.waitFor([&] { return v(key) == val; }, s);
    }
    void connect() {
        client.setText(dev, "DEVICE_PORT", "PORT", sim->device());
        client.setSwitch(dev, "CONNECTION", "CONNECT");
        ASSERT_TRUE(waitValue("CONNECTION.CONNECT", "On", 15)) << server->log();
        ASSERT_TRUE(client.waitFor([&] { return v("EQUATORIAL_EOD_COORD") == "Ok" || v("EQUATORIAL_EOD_COORD") == "Idle"; }, 5));
    }
    void gotoAndWait(double raH, double decDeg, const char* how = "TRACK") {
        client.setSwitch(kDev, "ON_COORD_SET", how);
        client.setNumber(kDev, "EQUATORIAL_EOD_COORD", {{"RA", hours(raH)}, {"DEC", hours(decDeg)}});
        ASSERT_TRUE(waitState("EQUATORIAL_EOD_COORD", "Busy", 5));
        ASSERT_TRUE(waitState("EQUATORIAL_EOD_COORD", "Ok", 90)) << server->log();
    }
    // The sky position of the simulator's axes now (observed place), and its time.
    void simSky(double& ra, double& dec, double& when) {
        sleepS(0.25);
        const auto st = sim->states();
        const auto& s = st.back();
        when = sim->startUnix() + s.t;
        e2e::axesToSky(s.a1, s.a2, when, ra, dec);
    }
    std::vector<e2e::Frame> framesAfter(double simT) {
        std::vector<e2e::Frame> out;
        for (auto& f : sim->received())
            if (f.t >= simT) out.push_back(f);
        return out;
    }
    double simNow() { return e2e::unixNow() - sim->startUnix(); }
    // Just after the last frame the simulator has received: what comes later is new.
    double mark() {
        const auto f = sim->received();
        return f.empty() ? 0.0 : f.back().t + 1e-6;
    }
};

// The latitudes the driver sent the mount (<1laDEG>), in order.
std::vector<std::string> latitudesSent(e2e::Sim& sim) {
    std::vector<std::string> out;
    for (auto& f : sim.received())
        if (f.frame.rfind("<1la", 0) == 0 && f.frame.size() > 5) out.push_back(f.frame.substr(4, f.frame.size() - 5));
    return out;
}

double observedSeparation(double raApp, double decApp, double ra, double dec, double when) {
    host::Observer obs;
    obs.site = host::Site{e2e::kLat, e2e::kLon};
    const host::Observed o = host::observedFromApparent(host::RaDec{raApp, decApp}, when, obs);
    return e2e::separationArcsec(host::mountRaFromHourAngle(o.haHours, when, obs), o.decDeg, ra, dec);
}

TEST(Indi, ConnectsWithTheSavedSiteAndReportsTheMount) {
    Scope s("connect");
    EXPECT_EQ(s.v("DEVICE_AUTO_SEARCH.INDI_DISABLED"), "On");
    EXPECT_EQ(s.v("DEVICE_BAUD_RATE.115200"), "On");
    s.connect();
    ASSERT_TRUE(s.client.waitFor([&] { return s.v("FIRMWARE_INFO.FIRMWARE").find("2.35") != std::string::npos; }, 5));
    // At the park position, the pole of the saved site's hemisphere.
    ASSERT_TRUE(s.client.waitFor([&] { return s.n("EQUATORIAL_EOD_COORD.DEC") > 89.9; }, 5));
    EXPECT_EQ(s.v("TELESCOPE_PIER_SIDE.PIER_EAST"), "On");
    const auto frames = s.sim->received();
    ASSERT_FALSE(frames.empty());
    bool north = false;
    for (auto& f : frames) north = north || f.frame == "<1d1>";
    EXPECT_TRUE(north) << "the link used the saved northern site";
}

TEST(Indi, GotoThenTrackLandsOnTheTargetAndTracks) {
    Scope s("goto");
    s.connect();
    // Both gotos end within 5" on the simulator. The first after connecting ends 25" off in
    // axis 1 (the driver's seed of its pointing offset): one corrective goto, said to the
    // client, takes it in; the second needs none.
    const double ra1 = std::fmod(e2e::lstNow() + 1.0 + 24.0, 24.0), dec1 = 40.0;
    double t = s.mark();
    const size_t said = s.client.messageCount();
    s.gotoAndWait(ra1, dec1);
    double ra = 0, dec = 0, when = 0;
    s.simSky(ra, dec, when);
    EXPECT_LT(observedSeparation(ra1, dec1, ra, dec, when), 5.0);
    auto axis1Gotos = [&](double since) {
        int n = 0;
        for (auto& f : s.framesAfter(since)) n += f.frame.rfind("<1p", 0) == 0 && f.frame != "<1p?>";
        return n;
    };
    EXPECT_EQ(axis1Gotos(t), 2);
    EXPECT_NE(s.saidSince(said, "one corrective goto brought it to"), "");
    t = s.mark();
    const double ra2 = std::fmod(e2e::lstNow() + 1.5 + 24.0, 24.0), dec2 = 45.0;
    s.gotoAndWait(ra2, dec2);
    s.simSky(ra, dec, when);
    EXPECT_LT(observedSeparation(ra2, dec2, ra, dec, when), 5.0);
    EXPECT_EQ(axis1Gotos(t), 1);
    EXPECT_EQ(s.v("TELESCOPE_TRACK_STATE.TRACK_ON"), "On");
    EXPECT_NEAR(s.sim->states().back().track1, host::kSiderealRate, 0.01);
    // The reported place is the target's apparent place.
    EXPECT_TRUE(s.client.waitFor([&] { return std::fabs(s.n("EQUATORIAL_EOD_COORD.DEC") - dec2) <= 5.0 / 3600; }, 5))
        << s.n("EQUATORIAL_EOD_COORD.DEC") << " for " << dec2;

    // Sync: the mount takes the given place as where it points.
    const double tSync = s.mark();
    s.client.setSwitch(kDev, "ON_COORD_SET", "SYNC");
    s.client.setNumber(kDev, "EQUATORIAL_EOD_COORD", {{"RA", hours(ra2)}, {"DEC", hours(dec2 + 0.1)}});
    ASSERT_TRUE(s.client.waitFor([&] { return std::fabs(s.n("EQUATORIAL_EOD_COORD.DEC") - (dec2 + 0.1)) < 5.0 / 3600; }, 5));
    // The sync went to the mount as the driver's sync of both axes, and moved nothing.
    int syncs = 0;
    for (auto& f : s.framesAfter(tSync)) {
        syncs += f.frame.rfind("<1y", 0) == 0 || f.frame.rfind("<2y", 0) == 0;
        EXPECT_EQ(f.frame.rfind("<1p", 0) == 0 && f.frame.find('?') == std::string::npos, false) << f.frame;
    }
    EXPECT_EQ(syncs, 2);
}

TEST(Indi, AbortMidSlewStopsBothAxesAtOnce) {
    Scope s("abort");
    s.connect();
    s.client.setSwitch(kDev, "ON_COORD_SET", "TRACK");
    s.client.setNumber(kDev, "EQUATORIAL_EOD_COORD",
                       {{"RA", hours(std::fmod(e2e::lstNow() + 3.0, 24.0))}, {"DEC", "10"}});
    ASSERT_TRUE(s.waitState("EQUATORIAL_EOD_COORD", "Busy", 5));
    ASSERT_TRUE(s.client.waitFor([&] { return s.sim->states().back().moving; }, 5));
    // The simulator's clock starts a little after its launch: a margin keeps the send time early.
    const double sentAt = s.simNow() - 0.05;
    s.client.setSwitch(kDev, "TELESCOPE_ABORT_MOTION", "ABORT");
    ASSERT_TRUE(s.waitState("TELESCOPE_ABORT_MOTION", "Ok", 2));
    s.client.waitFor([&] {
        int n = 0;
        for (auto& f : s.framesAfter(sentAt)) n += f.frame == "<1x>" || f.frame == "<2x>";
        return n >= 2;
    }, 2);
    double stop1 = -1, stop2 = -1;
    for (auto& f : s.framesAfter(sentAt)) {
        if (f.frame == "<1x>" && stop1 < 0) stop1 = f.t;
        if (f.frame == "<2x>" && stop2 < 0) stop2 = f.t;
    }
    std::string seen;
    for (auto& f : s.framesAfter(sentAt - 1.0)) seen += std::to_string(f.t) + " " + f.frame + "\n";
    ASSERT_GE(stop1, 0) << "sent at " << sentAt << "\n" << seen;
    ASSERT_GE(stop2, 0);
    EXPECT_LT(stop1 - sentAt, 0.3) << "abort reached the wire late";
    EXPECT_FALSE(s.sim->states().back().moving);
    EXPECT_TRUE(s.client.waitFor([&] { return s.v("EQUATORIAL_EOD_COORD") != "Busy"; }, 2));
}

// An abort drops the guide pulses still waiting their turn: the polls they held back go on.
// A goto whose line is lost (the cable pulled) is not left Busy: the session stops it and
// says what it knows, and the coordinates go Alert.
TEST(Indi, ALostLineMidSlewEndsBusyWithTheReason) {
    Scope s("lost");
    s.connect();
    s.client.setSwitch(kDev, "ON_COORD_SET", "TRACK");
    s.client.setNumber(kDev, "EQUATORIAL_EOD_COORD",
                       {{"RA", hours(std::fmod(e2e::lstNow() + 3.0, 24.0))}, {"DEC", "10"}});
    ASSERT_TRUE(s.waitState("EQUATORIAL_EOD_COORD", "Busy", 5));
    sleepS(1.0);  // well into the slew: the line is lost mid-slew, not while the goto starts
    const size_t from = s.client.messages().size();
    s.sim->kill();
    EXPECT_TRUE(s.client.waitFor([&] { return !s.saidSince(from, "could not be read").empty(); }, 20))
        << "the loss was not said";
    EXPECT_TRUE(s.waitState("EQUATORIAL_EOD_COORD", "Alert", 5));
    sleepS(1.5);
    EXPECT_NE(s.v("EQUATORIAL_EOD_COORD"), "Busy") << "Busy came back after the failure";
}

TEST(Indi, AnAbortDropsWaitingPulsesAndThePollsGoOn) {
    Scope s("abort-pulses");
    s.connect();
    for (int i = 0; i < 4; ++i) s.client.setNumber(kDev, "TELESCOPE_TIMED_GUIDE_NS", {{"TIMED_GUIDE_N", "1000"}});
    ASSERT_TRUE(s.waitState("TELESCOPE_TIMED_GUIDE_NS", "Busy", 2));
    sleepS(0.3);
    s.client.setSwitch(kDev, "TELESCOPE_ABORT_MOTION", "ABORT");
    EXPECT_TRUE(s.client.waitFor([&] { return s.v("TELESCOPE_TIMED_GUIDE_NS") != "Busy"; }, 3));
    sleepS(0.5);
    const double t0 = s.mark();
    sleepS(1.5);
    bool polled = false;
    for (auto& f : s.framesAfter(t0)) polled = polled || f.frame == "<1p?>";
    EXPECT_TRUE(polled) << "no position poll after the abort";
}

TEST(Indi, ParksAtThePoleAndUnparks) {
    Scope s("park", {"--axis1", "-40", "--axis2", "-30"});
    s.connect();
    s.client.setSwitch(kDev, "TELESCOPE_PARK", "PARK");
    ASSERT_TRUE(s.waitState("TELESCOPE_PARK", "Busy", 5));
    ASSERT_TRUE(s.waitValue("TELESCOPE_PARK.PARK", "On", 60));
    ASSERT_TRUE(s.waitState("TELESCOPE_PARK", "Ok", 60));
    s.client.waitFor([&] { return !s.sim->moving(); }, 5);
    const auto st = s.sim->states().back();
    EXPECT_NEAR(st.a1, 0.0, 0.01);
    EXPECT_NEAR(st.a2, 0.0, 0.01);
    EXPECT_EQ(st.track1, 0.0);
    // Parked: a goto, tracking, a move or a pulse is refused by the session, and its property goes
    // Alert with the session's words (not Idle with the base class's "Please unpark"); nothing
    // goes out.
    const double t0 = s.mark();
    const size_t said = s.client.messages().size();
    struct Refused {
        const char* prop;
        std::function<void()> ask;
    } refused[] = {
        {"EQUATORIAL_EOD_COORD", [&] { s.client.setNumber(kDev, "EQUATORIAL_EOD_COORD", {{"RA", "3"}, {"DEC", "30"}}); }},
        {"TELESCOPE_TRACK_STATE", [&] { s.client.setSwitch(kDev, "TELESCOPE_TRACK_STATE", "TRACK_ON"); }},
        {"TELESCOPE_TRACK_MODE", [&] { s.client.setSwitch(kDev, "TELESCOPE_TRACK_MODE", "TRACK_LUNAR"); }},
        {"TELESCOPE_MOTION_NS", [&] { s.client.setSwitch(kDev, "TELESCOPE_MOTION_NS", "MOTION_NORTH"); }},
        {"TELESCOPE_TIMED_GUIDE_WE", [&] { s.client.setNumber(kDev, "TELESCOPE_TIMED_GUIDE_WE", {{"TIMED_GUIDE_W", "200"}}); }},
    };
    for (const Refused& r : refused) {
        const size_t from = s.client.messages().size();
        const double asked = indi_e2e::steadyNow();
        r.ask();
        EXPECT_TRUE(s.waitStateSince(r.prop, "Alert", asked, 5)) << r.prop;
        EXPECT_TRUE(s.client.waitFor([&] { return !s.saidSince(from, host::kParkedWords).empty(); }, 5))
            << r.prop << " said no reason: " << [&] { std::string a; for (auto& m : s.client.messages()) a += m + "\n"; return a; }();
    }
    sleepS(0.3);
    EXPECT_EQ(s.saidSince(said, "Please unpark"), "");
    EXPECT_EQ(s.v("EQUATORIAL_EOD_COORD"), "Alert") << "the refusal stays shown until the next goto";
    for (auto& f : s.framesAfter(t0)) EXPECT_NE(f.frame.find('?'), std::string::npos) << "sent while parked: " << f.frame;
    // Unparking moves nothing and starts no tracking; then a goto goes out again.
    const double tUnpark = s.mark();
    s.client.setSwitch(kDev, "TELESCOPE_PARK", "UNPARK");
    ASSERT_TRUE(s.waitValue("TELESCOPE_PARK.UNPARK", "On", 10));
    sleepS(0.3);
    for (auto& f : s.framesAfter(tUnpark)) EXPECT_NE(f.frame.find('?'), std::string::npos) << "unpark sent " << f.frame;
    EXPECT_EQ(s.sim->states().back().track1, 0.0);
    const double tGoto = s.mark();
    s.client.setNumber(kDev, "EQUATORIAL_EOD_COORD", {{"RA", hours(std::fmod(e2e::lstNow() + 1.0, 24.0))}, {"DEC", "30"}});
    EXPECT_TRUE(s.client.waitFor([&] {
        for (auto& f : s.framesAfter(tGoto))
            if (f.frame.rfind("<1p", 0) == 0 && f.frame.find('?') == std::string::npos) return true;
        return false;
    }, 10)) << "no goto reached the mount after unparking";
}

TEST(Indi, TrackingModesSetTheAbsoluteRate) {
    Scope s("track");
    s.connect();
    struct Case {
        const char* mode;
        double axis1;
    } cases[] = {{"TRACK_LUNAR", host::kLunarRate}, {"TRACK_SOLAR", host::kSolarRate},
                 {"TRACK_SIDEREAL", host::kSiderealRate}};
    s.client.setSwitch(kDev, "TELESCOPE_TRACK_STATE", "TRACK_ON");
    for (const auto& c : cases) {
        s.client.setSwitch(kDev, "TELESCOPE_TRACK_MODE", c.mode);
        EXPECT_TRUE(s.client.waitFor([&] { return std::fabs(s.sim->states().back().track1 - c.axis1) < 0.001; }, 5))
            << c.mode << " gave " << s.sim->states().back().track1;
    }
    s.client.setSwitch(kDev, "TELESCOPE_TRACK_MODE", "TRACK_CUSTOM");
    s.client.setNumber(kDev, "TELESCOPE_TRACK_RATE", {{"TRACK_RATE_RA", "15.5"}, {"TRACK_RATE_DE", "2"}});
    // One frame per axis: the declination's rate reaches the mount after the right ascension's.
    EXPECT_TRUE(s.client.waitFor([&] {
        const auto st = s.sim->states().back();
        return std::fabs(st.track1 - 15.5) < 0.001 && std::fabs(std::fabs(st.track2) - 2.0) < 0.001;
    }, 5)) << s.sim->states().back().track1 << " " << s.sim->states().back().track2;
    // The driver ends a pulse at sidereal; the chosen rates go back at its end, custom or lunar,
    // and TELESCOPE_TRACK_MODE says what the mount was told.
    struct Pulse {
        const char* mode;
        const char* prop;
        const char* elem;
        double track1, track2;
    } pulses[] = {{"TRACK_CUSTOM", "TELESCOPE_TIMED_GUIDE_NS", "TIMED_GUIDE_N", 15.5, 2.0},
                  {"TRACK_LUNAR", "TELESCOPE_TIMED_GUIDE_WE", "TIMED_GUIDE_W", host::kLunarRate, 0.0}};
    for (const Pulse& p : pulses) {
        s.client.setSwitch(kDev, "TELESCOPE_TRACK_MODE", p.mode);
        ASSERT_TRUE(s.client.waitFor([&] {
            const auto st = s.sim->states().back();
            return std::fabs(st.track1 - p.track1) < 0.001 && std::fabs(std::fabs(st.track2) - p.track2) < 0.001;
        }, 5));
        const double t0 = s.mark(), sent = indi_e2e::steadyNow();
        s.client.setNumber(kDev, p.prop, {{p.elem, "300"}});
        ASSERT_TRUE(s.client.waitFor([&] { return s.client.whenSet(kDev + "." + p.prop, "Busy") > sent; }, 5));
        ASSERT_TRUE(s.client.waitFor([&] { return s.v(p.prop) != "Busy"; }, 5));
        sleepS(0.3);
        bool sidereal = false;  // the driver's own end of the move went out before the choice
        for (auto& f : s.framesAfter(t0)) sidereal = sidereal || f.frame == "<1ve15.041069>";
        EXPECT_TRUE(sidereal) << p.mode;
        EXPECT_NEAR(s.sim->states().back().track1, p.track1, 0.001) << p.mode << " after the pulse";
        EXPECT_NEAR(std::fabs(s.sim->states().back().track2), p.track2, 0.001) << p.mode;
        EXPECT_EQ(s.v(std::string("TELESCOPE_TRACK_MODE.") + p.mode), "On");
    }
    s.client.setSwitch(kDev, "TELESCOPE_TRACK_STATE", "TRACK_OFF");
    EXPECT_TRUE(s.client.waitFor([&] { return s.sim->states().back().track1 == 0.0; }, 5));
    EXPECT_TRUE(s.waitValue("TELESCOPE_TRACK_STATE.TRACK_OFF", "On", 5));
    // A mode chosen while off waits for tracking on.
    s.client.setSwitch(kDev, "TELESCOPE_TRACK_MODE", "TRACK_SOLAR");
    sleepS(0.5);
    EXPECT_EQ(s.sim->states().back().track1, 0.0) << "a mode does not turn tracking on";
    EXPECT_EQ(s.v("TELESCOPE_TRACK_MODE.TRACK_SOLAR"), "On");
    s.client.setSwitch(kDev, "TELESCOPE_TRACK_STATE", "TRACK_ON");
    EXPECT_TRUE(s.client.waitFor([&] { return std::fabs(s.sim->states().back().track1 - host::kSolarRate) < 0.001; }, 5));
}

// Which way the sky moves for each motion switch, on both pier sides, at three rates.
TEST(Indi, MotionMovesTheSkyTheNamedWayOnBothPierSides) {
    struct Side {
        const char* name;
        std::vector<std::string> sim;
        const char* pier;
    } sides[] = {{"normal", {"--axis1", "-60", "--axis2", "-40"}, "PIER_EAST"},
                 {"beyond", {"--axis1", "60", "--axis2", "40"}, "PIER_WEST"}};
    struct Move {
        const char* prop;
        const char* elem;
        double dRaSign, dDecSign;
    } moves[] = {{"TELESCOPE_MOTION_NS", "MOTION_NORTH", 0, +1},
                 {"TELESCOPE_MOTION_NS", "MOTION_SOUTH", 0, -1},
                 {"TELESCOPE_MOTION_WE", "MOTION_EAST", +1, 0},
                 {"TELESCOPE_MOTION_WE", "MOTION_WEST", -1, 0}};
    struct Rate {
        const char* elem;  // INDI's switch; its label is the driver's rate name
        double times;      // multiples of sidereal
    } rates[] = {{"5x", 2}, {"7x", 8}, {"9x", 32}};
    int k = 0;
    for (const auto& side : sides) {
        Scope s(std::string("motion-") + side.name, side.sim);
        s.connect();
        ASSERT_TRUE(s.waitValue(std::string("TELESCOPE_PIER_SIDE.") + side.pier, "On", 5)) << side.name;
        ++k;  // each side gives each direction another rate
        for (const auto& m : moves) {
            const Rate& r = rates[k++ % 3];
            const char* rate = r.elem;
            s.client.setSwitch(kDev, "TELESCOPE_SLEW_RATE", rate);
            double ra0, dec0, t0, ra1, dec1, t1;
            s.simSky(ra0, dec0, t0);
            const double mark = s.mark();
            s.client.setSwitch(kDev, m.prop, m.elem);
            sleepS(1.0);
            s.client.send("<newSwitchVector device='" + kDev + "' name='" + m.prop + "'><oneSwitch name='" +
                          m.elem + "'>Off</oneSwitch></newSwitchVector>\n");
            sleepS(0.5);
            s.simSky(ra1, dec1, t1);
            double dRa = (ra1 - ra0) * 15 * 3600, dDec = (dec1 - dec0) * 3600;
            if (dRa > 180 * 3600) dRa -= 360 * 3600;
            if (dRa < -180 * 3600) dRa += 360 * 3600;
            const double moved = m.dRaSign != 0 ? dRa * m.dRaSign : dDec * m.dDecSign;
            std::string frame;
            for (auto& f : s.framesAfter(mark))
                if (frame.empty() && f.frame.find('?') == std::string::npos && f.frame.find("v") != std::string::npos) frame = f.frame;
            // The table of what each switch does, for the record.
            std::printf("%-6s %-12s %-4s first frame %-16s dRA %+8.1f\"  dDec %+8.1f\"\n", side.name, m.elem, rate,
                        frame.c_str(), dRa, dDec);
            // About a second at the rate: the neighbouring rates are four times slower or faster.
            const double expected = r.times * host::kSiderealRate;
            EXPECT_GT(moved, 0.6 * expected) << side.name << " " << m.elem << " at " << rate << ": dRA " << dRa
                                             << "\" dDec " << dDec << "\"";
            EXPECT_LT(moved, 1.6 * expected) << side.name << " " << m.elem << " at " << rate;
            // The axis speed in the frame: declination at the rate; right ascension at the rate
            // less the sidereal tracking the axis already makes (east) or more (west).
            const double axisTimes = m.dRaSign != 0 ? r.times - m.dRaSign : r.times;
            const double speed = frame.size() > 4 ? std::fabs(std::atof(frame.c_str() + 3)) : 0.0;
            EXPECT_NEAR(speed, axisTimes * host::kSiderealRate, 1e-3) << side.name << " " << m.elem << ": " << frame;
        }
    }
}

// Each axis's motion is its own, as KStars and PHD2 use them: turning W/E off leaves N/S
// moving with MOTION_NORTH On, and NS and WE pulses sent together overlap and each ends on its
// own time, its property no longer Busy then.
TEST(Indi, EachAxisMovesAndStopsOnItsOwn) {
    Scope s("axes", {"--axis1", "-60", "--axis2", "-40"});
    s.connect();
    s.client.setSwitch(kDev, "TELESCOPE_SLEW_RATE", "5x");
    s.client.setSwitch(kDev, "TELESCOPE_MOTION_NS", "MOTION_NORTH");
    s.client.setSwitch(kDev, "TELESCOPE_MOTION_WE", "MOTION_WEST");
    ASSERT_TRUE(s.client.waitFor([&] { return s.sim->states().back().moving1 && s.sim->states().back().moving2; }, 5));
    s.client.send("<newSwitchVector device='" + kDev +
                  "' name='TELESCOPE_MOTION_WE'><oneSwitch name='MOTION_WEST'>Off</oneSwitch></newSwitchVector>\n");
    ASSERT_TRUE(s.client.waitFor([&] { return !s.sim->states().back().moving1; }, 5));
    sleepS(1.0);  // a few polls
    EXPECT_TRUE(s.sim->states().back().moving2) << "N/S goes on";
    EXPECT_EQ(s.v("TELESCOPE_MOTION_NS.MOTION_NORTH"), "On");
    EXPECT_EQ(s.v("TELESCOPE_MOTION_WE.MOTION_WEST"), "Off");
    // An abort stops it, and the switch says so.
    s.client.setSwitch(kDev, "TELESCOPE_ABORT_MOTION", "ABORT");
    ASSERT_TRUE(s.client.waitFor([&] { return !s.sim->states().back().moving2; }, 5));
    EXPECT_TRUE(s.waitValue("TELESCOPE_MOTION_NS.MOTION_NORTH", "Off", 5));

    sleepS(0.5);
    const size_t from = s.sim->received().size();
    const double sent = indi_e2e::steadyNow();
    s.client.setNumber(kDev, "TELESCOPE_TIMED_GUIDE_NS", {{"TIMED_GUIDE_N", "1000"}});
    s.client.setNumber(kDev, "TELESCOPE_TIMED_GUIDE_WE", {{"TIMED_GUIDE_W", "400"}});
    ASSERT_TRUE(s.client.waitFor([&] { return s.client.whenSet(kDev + ".TELESCOPE_TIMED_GUIDE_WE", "Busy") > sent; }, 5));
    ASSERT_TRUE(s.client.waitFor([&] { return s.v("TELESCOPE_TIMED_GUIDE_WE") != "Busy"; }, 5));
    const double weDone = indi_e2e::steadyNow();
    EXPECT_EQ(s.v("TELESCOPE_TIMED_GUIDE_NS"), "Busy") << "N/S still pulses";
    ASSERT_TRUE(s.client.waitFor([&] { return s.v("TELESCOPE_TIMED_GUIDE_NS") != "Busy"; }, 5));
    EXPECT_GT(indi_e2e::steadyNow() - weDone, 0.4);
    sleepS(0.2);
    const auto frames = s.sim->received();
    const e2e::AxisMoveSeen north = e2e::axisMoveSeen(frames, '2', from), west = e2e::axisMoveSeen(frames, '1', from);
    ASSERT_GE(north.end, 0);
    ASSERT_GE(west.end, 0);
    EXPECT_LT(west.start, north.start + 0.1) << "the west pulse did not wait for the north one";
    EXPECT_NEAR(west.lengthMs(), 400, 50);
    EXPECT_NEAR(north.lengthMs(), 1000, 50);
    std::printf("north 1000 ms: %.1f ms, west 400 ms: %.1f ms at the controller, west %.1f ms after north\n",
                north.lengthMs(), west.lengthMs(), (west.start - north.start) * 1000.0);
}

TEST(Indi, TheSingleArmDeviceMovesTheSkyTheNamedWay) {
    // The simulator reads its axes as a two-sided mount, so here the sky is the driver's own
    // report: north must raise the declination it reports.
    const std::string dev = "MirelundPro Single Arm";
    Scope s("single", {"--axis1", "60", "--axis2", "40"}, dev);
    s.connect();
    for (const char* elem : {"MOTION_NORTH", "MOTION_SOUTH"}) {
        s.client.setSwitch(dev, "TELESCOPE_SLEW_RATE", "7x");
        sleepS(0.5);
        const double dec0 = s.n("EQUATORIAL_EOD_COORD.DEC");
        s.client.setSwitch(dev, "TELESCOPE_MOTION_NS", elem);
        sleepS(1.0);
        s.client.send("<newSwitchVector device='" + dev + "' name='TELESCOPE_MOTION_NS'><oneSwitch name='" +
                      elem + "'>Off</oneSwitch></newSwitchVector>\n");
        sleepS(0.8);
        const double dDec = (s.n("EQUATORIAL_EOD_COORD.DEC") - dec0) * 3600;
        EXPECT_GT(std::string(elem) == "MOTION_NORTH" ? dDec : -dDec, 10.0) << elem << " dDec " << dDec;
    }
}

TEST(Indi, ASiteInTheOtherHemisphereLinksAgain) {
    Scope s("hemisphere");
    s.connect();
    const double t0 = s.mark();
    s.client.setNumber(kDev, "GEOGRAPHIC_COORD", {{"LAT", "-33.9"}, {"LONG", "18.4"}, {"ELEV", "0"}});
    ASSERT_TRUE(s.client.waitFor([&] {
        for (auto& f : s.framesAfter(t0))
            if (f.frame == "<1d-1>") return true;
        return false;
    }, 10)) << s.server->log();
    // Near the southern pole now: the park position reads as declination -90.
    EXPECT_TRUE(s.client.waitFor([&] { return s.n("EQUATORIAL_EOD_COORD.DEC") < -89.5; }, 5));
}

TEST(Indi, AClientsClockFarOffTheSystemsIsSaid) {
    Scope s("clock");
    s.connect();
    auto sendUtc = [&](double offS) {
        const std::time_t t = std::time(nullptr) + static_cast<std::time_t>(offS);
        char iso[32];
        std::strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%S", std::gmtime(&t));
        s.client.send("<newTextVector device='" + s.dev + "' name='TIME_UTC'><oneText name='UTC'>" + iso +
                      "</oneText><oneText name='OFFSET'>0</oneText></newTextVector>\n");
    };
    // KStars sends its time on connecting: a clock that agrees is taken quietly.
    size_t said = s.client.messages().size();
    sendUtc(0);
    ASSERT_TRUE(s.waitState("TIME_UTC", "Ok", 5));
    sleepS(0.3);
    EXPECT_EQ(s.saidSince(said, "clock"), "");
    said = s.client.messages().size();
    sendUtc(-3600);
    ASSERT_TRUE(s.client.waitFor([&] { return !s.saidSince(said, "clock").empty(); }, 5));
    EXPECT_NE(s.saidSince(said, "clock").find("3600 s behind"), std::string::npos) << s.saidSince(said, "clock");
}

TEST(Indi, TimedGuidePulsesLastTheirLengthAtTheController) {
    Scope s("guide");
    s.connect();
    sleepS(1.0);  // the saved settings reach the mount after the link
    // PHD2 reads and sets GUIDE_RATE; the nearest of the driver's four guide rates is taken.
    const double sent = indi_e2e::steadyNow();
    s.client.setNumber(kDev, "GUIDE_RATE", {{"GUIDE_RATE_WE", "0.3"}, {"GUIDE_RATE_NS", "0.3"}});
    ASSERT_TRUE(s.client.waitFor([&] { return s.client.whenSet(kDev + ".GUIDE_RATE", "Ok") > sent; }, 5));
    EXPECT_EQ(s.n("GUIDE_RATE.GUIDE_RATE_WE"), 0.25);
    for (int ms : {100, 500}) {
        for (const char* prop : {"TELESCOPE_TIMED_GUIDE_NS", "TELESCOPE_TIMED_GUIDE_WE"}) {
            // Within 10 ms at the controller; a machine busy with other tests may hold one
            // pulse's end up, so up to three pulses are tried and one must land.
            double best = 1e9;
            const std::string elem = std::string(prop) == "TELESCOPE_TIMED_GUIDE_NS" ? "TIMED_GUIDE_N" : "TIMED_GUIDE_W";
            const char axis = elem == "TIMED_GUIDE_N" ? '2' : '1';
            for (int attempt = 0; attempt < 3 && best > 10.0; ++attempt) {
                const double t0 = s.mark(), sent = indi_e2e::steadyNow();
                s.client.setNumber(kDev, prop, {{elem, std::to_string(ms)}});
                ASSERT_TRUE(s.client.waitFor([&] { return s.client.whenSet(kDev + "." + prop, "Busy") > sent; }, 5));
                ASSERT_TRUE(s.client.waitFor([&] { return s.v(prop) != "Busy"; }, 5));
                sleepS(0.2);
                double start = -1, end = -1;
                for (auto& f : s.framesAfter(t0)) {
                    if (f.frame.size() < 3 || f.frame[1] != axis || f.frame[2] != 'v' || f.frame.find('?') != std::string::npos)
                        continue;
                    if (start < 0) {
                        start = f.t;
                        if (axis == '2') {
                            EXPECT_NEAR(std::fabs(std::strtod(f.frame.c_str() + 3, nullptr)), 0.25 * host::kSiderealRate, 1e-3) << f.frame;
                        }
                    } else if (end < 0) {
                        end = f.t;
                    }
                }
                std::string seen;
                for (auto& f : s.framesAfter(t0)) seen += std::to_string(f.t) + " " + f.frame + "\n";
                ASSERT_GE(start, 0) << prop << " " << ms << "\n" << seen;
                ASSERT_GE(end, 0) << prop << " " << ms << "\n" << seen;
                EXPECT_GE((end - start) * 1000.0, ms - 5.0) << prop << ": cut short";
                best = std::min(best, std::fabs((end - start) * 1000.0 - ms));
                std::printf("%s %d ms: %.1f ms at the controller\n", prop, ms, (end - start) * 1000.0);
            }
            EXPECT_LE(best, 10.0) << prop << " " << ms << " ms";
        }
    }
}

TEST(Indi, LimitsAndBadInputAreRefusedWithAMessageAndNothingSent) {
    Scope s("input");
    s.connect();
    sleepS(1.0);  // the saved settings reach the mount after the link
    const double t0 = s.mark(), asked = indi_e2e::steadyNow();
    s.client.setNumber(kDev, "EQUATORIAL_EOD_COORD", {{"RA", "nan"}, {"DEC", "10"}});
    ASSERT_TRUE(s.waitStateSince("EQUATORIAL_EOD_COORD", "Alert", asked, 5));
    s.client.setNumber(kDev, "EQUATORIAL_EOD_COORD", {{"RA", "25"}, {"DEC", "10"}});
    s.client.setNumber(kDev, "EQUATORIAL_EOD_COORD", {{"RA", "5"}, {"DEC", "95"}});
    s.client.setNumber(kDev, "TELESCOPE_TRACK_RATE", {{"TRACK_RATE_RA", "inf"}, {"TRACK_RATE_DE", "0"}});
    sleepS(0.5);
    for (auto& f : s.framesAfter(t0)) EXPECT_NE(f.frame.find('?'), std::string::npos) << "sent " << f.frame << " at " << f.t << " after " << t0;
    int refused = 0;
    for (auto& m : s.client.messages()) refused += m.find("Refused") != std::string::npos;
    EXPECT_GE(refused, 3);

    // A horizon limit keeps a goto below it from going out.
    const double sent = indi_e2e::steadyNow();
    s.client.setNumber(kDev, "MOUNT_LIMITS", {{"MERIDIAN_LIMIT", "1"}, {"HORIZON_LIMIT", "20"}});
    ASSERT_TRUE(s.client.waitFor([&] { return s.client.whenSet(kDev + ".MOUNT_LIMITS", "Ok") > sent; }, 5));
    bool uploaded = false;
    for (auto& f : s.sim->received()) uploaded = uploaded || f.frame.rfind("<1lh", 0) == 0;
    EXPECT_TRUE(uploaded) << "the horizon limit reached the mount";
    const double t1 = s.mark(), low = indi_e2e::steadyNow();
    // Dec -30 at the meridian, from latitude 50: 10 degrees high.
    s.client.setNumber(kDev, "EQUATORIAL_EOD_COORD", {{"RA", hours(e2e::lstNow())}, {"DEC", "-30"}});
    ASSERT_TRUE(s.waitStateSince("EQUATORIAL_EOD_COORD", "Alert", low, 5));
    for (auto& f : s.framesAfter(t1)) EXPECT_NE(f.frame.find('?'), std::string::npos) << "sent " << f.frame;
}

TEST(Indi, ASilentMountLeavesTheDriverResponsive) {
    // The controller goes silent after some frames, as with a pulled cable: each command then
    // fails only after its three tries, about 2.2 s.
    Scope s("silent", {"--disconnect-after", "120"});
    s.connect();
    ASSERT_TRUE(s.waitState("EQUATORIAL_EOD_COORD", "Alert", 20)) << s.server->log();
    EXPECT_NE(s.saidSince(0, "No answer from the mount"), "");
    // A client's request is answered at once, though the driver's thread waits on the mount.
    const double t0 = indi_e2e::steadyNow();
    const double mark = s.simNow() - 0.05;
    s.client.setSwitch(kDev, "TELESCOPE_ABORT_MOTION", "ABORT");
    ASSERT_TRUE(s.client.waitFor([&] { return s.client.whenSet(kDev + ".TELESCOPE_ABORT_MOTION", "Ok") > t0; }, 1.0));
    const double abortOk = indi_e2e::steadyNow();
    EXPECT_LT(abortOk - t0, 0.5);
    s.client.setSwitch(kDev, "TELESCOPE_TRACK_STATE", "TRACK_OFF");
    const double t1 = indi_e2e::steadyNow();
    ASSERT_TRUE(s.client.waitFor([&] { return s.client.whenSet(kDev + ".TELESCOPE_TRACK_STATE", "Busy") > t1 ||
                                              s.client.whenSet(kDev + ".TELESCOPE_TRACK_STATE", "Idle") > t1 ||
                                              s.client.whenSet(kDev + ".TELESCOPE_TRACK_STATE", "Ok") > t1; }, 1.0));
    // The abort goes out as soon as the exchange under way has given up: ahead of the polls.
    double stop = -1;
    ASSERT_TRUE(s.client.waitFor([&] {
        for (auto& f : s.framesAfter(mark))
            if (f.frame == "<1x>") return (stop = f.t) >= 0;
        return false;
    }, 5));
    EXPECT_LT(stop - mark, 2.6);
    std::printf("silent mount: abort answered in %.0f ms, on the wire %.2f s after it was sent\n",
                (abortOk - t0) * 1000.0, stop - mark);
    // A disconnect is answered at once too; its stop and unlink wait their turn on the line.
    const double t2 = indi_e2e::steadyNow();
    s.client.setSwitch(kDev, "CONNECTION", "DISCONNECT");
    ASSERT_TRUE(s.waitValue("CONNECTION.DISCONNECT", "On", 1.0));
    EXPECT_LT(indi_e2e::steadyNow() - t2, 0.5);
}

TEST(Indi, AMountSilentFromTheStartLeavesTheDriverResponsiveWhileItLinks) {
    Scope s("silent-link", {"--disconnect-after", "0"});
    s.client.setText(kDev, "DEVICE_PORT", "PORT", s.sim->device());
    const double t0 = indi_e2e::steadyNow();
    s.client.setSwitch(kDev, "CONNECTION", "CONNECT");
    ASSERT_TRUE(s.waitState("CONNECTION", "Busy", 1.0));
    EXPECT_LT(indi_e2e::steadyNow() - t0, 0.5) << "Busy at once";
    // Another client is served while the link waits on the mount.
    Client other;
    const double t1 = indi_e2e::steadyNow();
    ASSERT_TRUE(other.connect(s.server->port()));
    other.send("<getProperties version='1.7' device='" + kDev + "'/>\n");
    ASSERT_TRUE(other.waitFor([&] { return other.has(kDev + ".CONNECTION"); }, 1.0));
    EXPECT_LT(indi_e2e::steadyNow() - t1, 0.5);
    EXPECT_EQ(s.v("CONNECTION"), "Busy") << "still linking";
    // The link gives up after its tries and says why.
    ASSERT_TRUE(s.waitState("CONNECTION", "Alert", 15)) << s.server->log();
    EXPECT_EQ(s.v("CONNECTION.DISCONNECT"), "On");
    EXPECT_NE(s.saidSince(0, "Link to"), "");
    EXPECT_FALSE(s.client.has(kDev + ".EQUATORIAL_EOD_COORD.RA")) << "no mount properties without a link";
    // A disconnect while a link runs: answered at once, and the link, when it ends, stays undone.
    const double t2 = indi_e2e::steadyNow();
    s.client.setSwitch(kDev, "CONNECTION", "CONNECT");
    ASSERT_TRUE(s.waitStateSince("CONNECTION", "Busy", t2, 1.0));
    s.client.setSwitch(kDev, "CONNECTION", "DISCONNECT");
    ASSERT_TRUE(s.waitState("CONNECTION", "Idle", 15));
    sleepS(0.3);
    EXPECT_EQ(s.v("CONNECTION.CONNECT"), "Off");
    EXPECT_EQ(s.v("CONNECTION"), "Idle");
}

TEST(Indi, APortThatDisappearsIsReportedAndAReconnectWorks) {
    Scope s("gone");
    s.connect();
    s.sim->kill();
    // The port's other end is gone: the link ends at once and CONNECTION says why.
    ASSERT_TRUE(s.waitValue("CONNECTION.DISCONNECT", "On", 15));
    EXPECT_NE(s.saidSince(0, "the serial adapter went away"), "");
    // The driver still answers at once.
    const double t0 = indi_e2e::steadyNow();
    s.client.setSwitch(kDev, "TELESCOPE_ABORT_MOTION", "ABORT");
    ASSERT_TRUE(s.client.waitFor([&] { return s.client.whenSet(kDev + ".TELESCOPE_ABORT_MOTION", "Ok") > t0 ||
                                              s.client.whenSet(kDev + ".TELESCOPE_ABORT_MOTION", "Alert") > t0; }, 1.0));
    EXPECT_LT(indi_e2e::steadyNow() - t0, 0.5);
    // A new mount on a new port: disconnect, connect again.
    s.client.setSwitch(kDev, "CONNECTION", "DISCONNECT");
    ASSERT_TRUE(s.waitValue("CONNECTION.DISCONNECT", "On", 20));
    s.sim = std::make_unique<e2e::Sim>(s.dir);
    s.connect();
    EXPECT_TRUE(s.client.waitFor([&] { return s.v("EQUATORIAL_EOD_COORD") == "Ok"; }, 5));
}

// The adapter pulled out mid-slew: the driver says so in the adapter's words at once, with
// the mount that may still move, CONNECTION goes Off, and the replugged adapter is linked
// again only when a client connects, found by its by-id name.
TEST(Indi, AnUnplugEndsTheLinkAtOnceAndAConnectFindsTheAdapterByItsName) {
    const std::string byIdDir = e2e::tempDir("indi-unplug-by-id");
    const std::string byId = byIdDir + "/usb-Mirelund_Pro-if00-port0";
    Scope s("unplug", {"--slew-speed", "3600", "--link", byId, "--unplug-after", "60", "--replug-after-ms", "300"});
    s.client.setText(kDev, "DEVICE_PORT", "PORT", byId);
    s.client.setSwitch(kDev, "CONNECTION", "CONNECT");
    ASSERT_TRUE(s.waitValue("CONNECTION.CONNECT", "On", 15)) << s.server->log();
    const size_t said = s.client.messages().size();
    s.client.setNumber(kDev, "EQUATORIAL_EOD_COORD", {{"RA", hours(e2e::lstNow() + 3.0)}, {"DEC", "-10"}});
    ASSERT_TRUE(s.waitValue("CONNECTION.DISCONNECT", "On", 20)) << s.server->log();
    const std::string gone = s.saidSince(said, "the serial adapter went away");
    EXPECT_NE(gone, "");
    EXPECT_NE(s.saidSince(said, "may still be moving"), "") << gone;
    EXPECT_EQ(s.saidSince(said, "No answer from the mount"), "") << "reported as timeouts";
    EXPECT_TRUE(s.sim->moving()) << "the simulator's mount slews on";
    // Back under the same name: nothing reaches it until a client connects.
    sleepS(0.8);
    const size_t before = s.sim->received().size();
    sleepS(1.5);
    EXPECT_EQ(s.sim->received().size(), before) << "relinked by itself";
    s.client.setSwitch(kDev, "CONNECTION", "CONNECT");
    ASSERT_TRUE(s.waitValue("CONNECTION.CONNECT", "On", 15)) << s.server->log();
    EXPECT_GT(s.sim->received().size(), before);
    std::filesystem::remove_all(byIdDir);
}

// Noise on the line: the driver's polls meet garbled replies and retry; the coordinates a
// client sees never jump (axis 2 stands, axis 1 tracks, so they stay put), and the
// simulator's log shows the noise it put on the line.
TEST(Indi, NoiseOnTheLineNeverShowsAWrongPosition) {
    Scope s("noise", {"--seed", "3", "--axis2", "-23.456789", "--vel2", "0", "--noise-framing", "0.15", "--noise-break",
                      "0.03", "--noise-garbage", "0.1"});
    s.connect();
    std::vector<double> dec;
    for (int i = 0; i < 40; ++i) {
        sleepS(0.25);
        if (s.v("EQUATORIAL_EOD_COORD") == "Ok") dec.push_back(s.n("EQUATORIAL_EOD_COORD.DEC"));
    }
    ASSERT_GT(dec.size(), 10u);
    for (double v : dec) EXPECT_NEAR(v, dec.front(), 5e-5);  // the apparent place moves 1e-5 deg in 10 s
    int garbled = 0;
    for (const auto& l : s.sim->log())
        if (!e2e::str(l, "noise").empty()) ++garbled;
    EXPECT_GT(garbled, 3);
}

// --- What KStars, Ekos and PHD2 expect ----------------------------------------------------------

// PHD2 alone never sends a site: with none known nothing goes to the mount, and CONNECTION says
// how to give one. KStars sends its site when GEOGRAPHIC_COORD appears, and that links.
TEST(Indi, WithNoSiteKnownNothingLinksUntilAClientSendsOne) {
    Scope s("nosite", {}, kDev, 0, NAN);
    const size_t said = s.client.messages().size();
    s.client.setText(kDev, "DEVICE_PORT", "PORT", s.sim->device());
    s.client.setSwitch(kDev, "CONNECTION", "CONNECT");
    ASSERT_TRUE(s.waitState("CONNECTION", "Alert", 10)) << s.server->log();
    const std::string why = s.saidSince(said, "No site is known");
    EXPECT_NE(why.find("GEOGRAPHIC_COORD"), std::string::npos) << why;
    EXPECT_NE(why.find("CONFIG_SAVE"), std::string::npos) << why;
    EXPECT_EQ(s.v("CONNECTION.CONNECT"), "Off");
    sleepS(0.5);
    EXPECT_TRUE(s.sim->received().empty()) << s.sim->received().front().frame;

    ASSERT_TRUE(s.client.waitFor([&] { return s.client.has(kDev + ".GEOGRAPHIC_COORD.LAT"); }, 5));
    s.client.setNumber(kDev, "GEOGRAPHIC_COORD", {{"LAT", "-33.9"}, {"LONG", "18.4"}, {"ELEV", "10"}});
    ASSERT_TRUE(s.waitValue("CONNECTION.CONNECT", "On", 15)) << s.server->log();
    EXPECT_EQ(s.v("CONNECTION"), "Ok");
    EXPECT_EQ(latitudesSent(*s.sim), std::vector<std::string>{"-33.900000"});
    // The site is kept in INDI's configuration for the next connect.
    const std::string saved = e2e::slurp(s.server->home() + "/.indi/" + kDev + "_config.xml");
    EXPECT_NE(saved.find("GEOGRAPHIC_COORD"), std::string::npos);
    EXPECT_NE(saved.find("-33.89"), std::string::npos) << saved;
}

// Where the site comes from: INDI's saved site, else the project's settings file (the bench
// host's and the Alpaca server's), else none.
TEST(Indi, TheSiteIsINDIsSavedOneElseTheProjectSettingsFiles) {
    const std::string ini = "[MirelundHost]\nLatitude=-12.5\nLongitude=130.8\n";
    struct Case {
        const char* name;
        double indiLat;
        std::string projectIni;
        const char* sent;
    } cases[] = {{"site-indi", 47.25, ini, "47.250000"}, {"site-file", NAN, ini, "-12.500000"}};
    for (const auto& c : cases) {
        Scope s(c.name, {}, kDev, 0, c.indiLat, c.projectIni);
        s.connect();
        EXPECT_EQ(latitudesSent(*s.sim), std::vector<std::string>{c.sent}) << c.name;
    }
}

// TELESCOPE_PARK is one of many: one switch On from the connect on, from the mount's park state;
// TELESCOPE_TRACK_STATE and _MODE show how the mount tracks from the connect on too.
TEST(Indi, TheParkAndTrackingSwitchesShowTheMountFromTheConnectOn) {
    Scope s("parkswitch", {"--axis1", "-20", "--axis2", "-10"});
    const std::string park = kDev + ".TELESCOPE_PARK.PARK", unpark = kDev + ".TELESCOPE_PARK.UNPARK";
    const std::string trackOn = kDev + ".TELESCOPE_TRACK_STATE.TRACK_ON";
    s.connect();
    ASSERT_TRUE(s.client.waitFor([&] { return s.client.has(unpark) && s.client.has(trackOn); }, 5));
    sleepS(0.5);
    EXPECT_EQ(s.v("TELESCOPE_PARK.UNPARK"), "On");
    EXPECT_EQ(s.v("TELESCOPE_PARK.PARK"), "Off");
    EXPECT_EQ(s.client.whenSet(unpark, "Off"), 0.0) << "UNPARK was Off after the connect";
    // The link leaves the mount tracking at sidereal.
    EXPECT_NEAR(s.sim->states().back().track1, host::kSiderealRate, 0.001);
    EXPECT_EQ(s.v("TELESCOPE_TRACK_STATE.TRACK_ON"), "On");
    EXPECT_EQ(s.v("TELESCOPE_TRACK_MODE.TRACK_SIDEREAL"), "On");
    EXPECT_EQ(s.client.whenSet(trackOn, "Off"), 0.0) << "TRACK_ON was Off after the connect";

    s.client.setSwitch(kDev, "TELESCOPE_PARK", "PARK");
    ASSERT_TRUE(s.waitValue("TELESCOPE_PARK.PARK", "On", 60));
    ASSERT_TRUE(s.waitState("TELESCOPE_PARK", "Ok", 60));
    EXPECT_EQ(s.sim->states().back().track1, 0.0);
    EXPECT_TRUE(s.waitValue("TELESCOPE_TRACK_STATE.TRACK_OFF", "On", 5));
    s.client.setSwitch(kDev, "CONNECTION", "DISCONNECT");
    ASSERT_TRUE(s.waitValue("CONNECTION.DISCONNECT", "On", 10));
    const double reconnect = indi_e2e::steadyNow();
    s.connect();
    sleepS(0.5);
    EXPECT_EQ(s.v("TELESCOPE_PARK.PARK"), "On");
    EXPECT_EQ(s.v("TELESCOPE_PARK.UNPARK"), "Off");
    EXPECT_LT(s.client.whenSet(park, "Off"), reconnect) << "PARK was Off after connecting to a parked mount";
    EXPECT_EQ(s.sim->states().back().track1, 0.0);
    EXPECT_EQ(s.v("TELESCOPE_TRACK_STATE.TRACK_OFF"), "On");
    EXPECT_LT(s.client.whenSet(trackOn, "On"), reconnect) << "TRACK_ON was On after connecting to a parked mount";
}

// PHD2 and Ekos read a timed guide property's values as the pulse under way: 0 once it ends.
TEST(Indi, TimedGuideValuesGoBackToZeroWhenThePulseEnds) {
    Scope s("guidezero");
    s.connect();
    for (auto [prop, elem] : {std::pair{"TELESCOPE_TIMED_GUIDE_NS", "TIMED_GUIDE_N"},
                              std::pair{"TELESCOPE_TIMED_GUIDE_WE", "TIMED_GUIDE_W"}}) {
        const double sent = indi_e2e::steadyNow();
        s.client.setNumber(kDev, prop, {{elem, "300"}});
        ASSERT_TRUE(s.client.waitFor([&] { return s.client.whenSet(kDev + "." + prop, "Busy") > sent; }, 5));
        EXPECT_EQ(s.n(std::string(prop) + "." + elem), 300.0);
        ASSERT_TRUE(s.client.waitFor([&] { return s.v(prop) != "Busy"; }, 5));
        EXPECT_EQ(s.n(std::string(prop) + "." + elem), 0.0) << prop;
    }
}

// --- Nothing left moving -------------------------------------------------------------------

// Starts a jog north (at the rate, unless none is given) and waits until the simulator's axes move.
void jogNorth(Scope& s, const char* rate = "9x") {
    if (rate) s.client.setSwitch(kDev, "TELESCOPE_SLEW_RATE", rate);
    s.client.setSwitch(kDev, "TELESCOPE_MOTION_NS", "MOTION_NORTH");
    for (int i = 0; i < 50 && !s.sim->moving(); ++i) sleepS(0.1);
    ASSERT_TRUE(s.sim->moving()) << "the jog began";
}

struct EndCase {
    const char* name;
    bool server;  // the signal goes to indiserver, else to the driver
    int signo;
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class IndiEnds : public ::testing::TestWithParam<EndCase> {};

// indiserver going away ends the driver's standard input; a signal ends the driver itself.
// Either way the jog it started is stopped before it exits.
TEST_P(IndiEnds, AJogStopsWithinASecond) {
    const EndCase c = GetParam();
    Scope s(std::string("end-") + c.name);
    s.connect();
    jogNorth(s);
    sleepS(0.5);
    const pid_t pid = c.server ? s.server->pid() : s.server->driverPid();
    ASSERT_GT(pid, 0);
    const double at = s.simNow();
    ::kill(pid, c.signo);
    sleepS(1.5);
    const double stood = s.sim->stoodAfter(at);
    ASSERT_GE(stood, 0) << "the jog went on\n" << s.server->log();
    EXPECT_LT(stood - at, 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, IndiEnds,
    ::testing::Values(EndCase{"indiserver_SIGTERM", true, SIGTERM}, EndCase{"indiserver_SIGHUP", true, SIGHUP},
                      EndCase{"indiserver_SIGKILL", true, SIGKILL}, EndCase{"driver_SIGTERM", false, SIGTERM},
                      EndCase{"driver_SIGINT", false, SIGINT}, EndCase{"driver_SIGUSR1", false, SIGUSR1}));

// The text once crashed the library as it echoed it back; now it is refused before that.
TEST(Indi, APortNameLongerThanAPathIsRefusedAndTheDriverLives) {
    Scope s("long-port");
    s.connect();
    jogNorth(s);
    const pid_t driver = s.server->driverPid();
    const size_t from = s.client.messages().size();
    const double asked = indi_e2e::steadyNow();
    s.client.setText(kDev, "DEVICE_PORT", "PORT", "/dev/" + std::string(70000, 'x'));
    ASSERT_TRUE(s.waitStateSince("DEVICE_PORT", "Alert", asked, 5)) << s.server->log();
    EXPECT_NE(s.saidSince(from, "longer than a path"), "");
    EXPECT_EQ(s.v("DEVICE_PORT.PORT"), s.sim->device());
    sleepS(0.5);
    EXPECT_EQ(s.server->driverPid(), driver) << "the driver lives on";
    // It still runs the mount: the jog it started ends when asked.
    const double at = s.simNow();
    s.client.send("<newSwitchVector device='" + kDev +
                  "' name='TELESCOPE_MOTION_NS'><oneSwitch name='MOTION_NORTH'>Off</oneSwitch></newSwitchVector>\n");
    sleepS(1.5);
    const double stood = s.sim->stoodAfter(at);
    ASSERT_GE(stood, 0);
    EXPECT_LT(stood - at, 1.0);
}

// A driver killed outright with its guardian stops nothing; indiserver starts it again, and its
// first link finds the mount moving and stops it.
TEST(Indi, AConnectAfterTheDriverWasKilledStopsTheMotionItLeft) {
    Scope s("orphan", {}, kDev, 1);
    s.connect();
    jogNorth(s);
    const pid_t killed = s.server->driverPid();
    ASSERT_GT(killed, 0);
    child::killWithGuardian(killed);
    ASSERT_TRUE(s.client.waitFor([&] {
        const pid_t now = s.server->driverPid();
        return now > 0 && now != killed && s.v("CONNECTION.CONNECT") == "Off";
    }, 10)) << s.server->log();
    ASSERT_TRUE(s.sim->moving()) << "the jog outlived its driver";
    const size_t from = s.client.messages().size();
    const double at = s.simNow();
    s.connect();
    EXPECT_TRUE(s.client.waitFor([&] { return !s.saidSince(from, "the mount was moving when linked: stopped").empty(); }, 5));
    sleepS(0.5);
    const double stood = s.sim->stoodAfter(at);
    ASSERT_GE(stood, 0) << "the jog went on";
    EXPECT_LT(stood - at, 1.5) << "within a second of the link";
}

// A value the range refuses sends nothing: before, the guider ran the pulse with the value
// from before.
TEST(Indi, NumbersOutOfRangeAreRefusedAndSendNothing) {
    Scope s("range");
    s.connect();
    s.client.setNumber(kDev, "TELESCOPE_TIMED_GUIDE_NS", {{"TIMED_GUIDE_N", "200"}, {"TIMED_GUIDE_S", "0"}});
    sleepS(1.5);  // that pulse, and the saved settings after the link, are over
    const double t0 = s.mark();
    struct Case {
        const char *prop, *elem, *value;
    } cases[] = {{"TELESCOPE_TIMED_GUIDE_NS", "TIMED_GUIDE_N", "-5"},
                 {"TELESCOPE_TIMED_GUIDE_NS", "TIMED_GUIDE_N", "1e9"},
                 {"TELESCOPE_TIMED_GUIDE_NS", "TIMED_GUIDE_S", "70000"},
                 {"TELESCOPE_TIMED_GUIDE_WE", "TIMED_GUIDE_W", "-1"},
                 {"TELESCOPE_TRACK_RATE", "TRACK_RATE_RA", "5000"},
                 {"GUIDE_RATE", "GUIDE_RATE_WE", "3"},
                 {"MOUNT_LIMITS", "HORIZON_LIMIT", "90"},
                 {"EQUATORIAL_EOD_COORD", "RA", "-1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.prop) + "." + c.elem + "=" + c.value);
        // Refused twice in a row, a property stays Alert: its next message is the answer.
        const long before = s.client.seen(kDev + "." + c.prop);
        s.client.setNumber(kDev, c.prop, {{c.elem, c.value}});
        EXPECT_TRUE(s.client.waitFor([&] { return s.client.seen(kDev + "." + c.prop) > before && s.v(c.prop) == "Alert"; }, 5));
    }
    sleepS(0.5);
    for (auto& f : s.framesAfter(t0)) EXPECT_NE(f.frame.find('?'), std::string::npos) << "sent " << f.frame;
}

TEST(Indi, AnUnknownSlewRateIsRefusedAndTheRateKept) {
    Scope s("rate-name");
    s.connect();
    s.client.setSwitch(kDev, "TELESCOPE_SLEW_RATE", "7x");
    ASSERT_TRUE(s.waitValue("TELESCOPE_SLEW_RATE.7x", "On", 5));
    const double asked = indi_e2e::steadyNow();
    const size_t from = s.client.messages().size();
    s.client.setSwitch(kDev, "TELESCOPE_SLEW_RATE", "NO_SUCH_RATE");
    ASSERT_TRUE(s.waitStateSince("TELESCOPE_SLEW_RATE", "Alert", asked, 5));
    EXPECT_EQ(s.v("TELESCOPE_SLEW_RATE.7x"), "On");
    // A move afterwards runs at that rate (8x sidereal), not at "rate index -1".
    const double t0 = s.mark();
    jogNorth(s, nullptr);
    s.client.send("<newSwitchVector device='" + kDev +
                  "' name='TELESCOPE_MOTION_NS'><oneSwitch name='MOTION_NORTH'>Off</oneSwitch></newSwitchVector>\n");
    sleepS(0.5);
    EXPECT_EQ(s.saidSince(from, "rate table"), "");
    bool moved = false;
    for (auto& f : s.framesAfter(t0))
        if (f.frame.rfind("<2v", 0) == 0 && f.frame.rfind("<2ve", 0) != 0 && f.frame.find('?') == std::string::npos)
            moved = moved || std::fabs(std::fabs(std::atof(f.frame.c_str() + 3)) - 8 * 15.04106864) < 0.01;
    EXPECT_TRUE(moved) << "no move at 8x reached the mount";
}

TEST(Indi, ConnectDisconnectConnectBackToBackEndsConnected) {
    Scope s("reconnect");
    s.client.setText(kDev, "DEVICE_PORT", "PORT", s.sim->device());
    s.client.setSwitch(kDev, "CONNECTION", "CONNECT");
    s.client.setSwitch(kDev, "CONNECTION", "DISCONNECT");
    s.client.setSwitch(kDev, "CONNECTION", "CONNECT");
    ASSERT_TRUE(s.waitValue("CONNECTION.CONNECT", "On", 15)) << s.server->log();
    sleepS(2.0);
    EXPECT_EQ(s.v("CONNECTION.CONNECT"), "On");
    EXPECT_EQ(s.v("CONNECTION"), "Ok");
    const double t0 = s.mark();
    sleepS(1.0);
    EXPECT_FALSE(s.framesAfter(t0).empty()) << "the polls go on";
}

// --- Many clients, one mount: the session decides, every property shows its answer ----------

// A goto frame that turns axis 1 (not the position query).
bool gotoSent(const std::vector<e2e::Frame>& frames) {
    for (auto& f : frames)
        if (f.frame.rfind("<1p", 0) == 0 && f.frame.find('?') == std::string::npos) return true;
    return false;
}

std::string unparkAndGoto(double raH, double decDeg) {
    return "<newSwitchVector device='" + kDev + "' name='TELESCOPE_PARK'><oneSwitch name='PARK'>Off</oneSwitch>"
           "<oneSwitch name='UNPARK'>On</oneSwitch></newSwitchVector>\n"
           "<newNumberVector device='" + kDev + "' name='EQUATORIAL_EOD_COORD'><oneNumber name='RA'>" + hours(raH) +
           "</oneNumber><oneNumber name='DEC'>" + hours(decDeg) + "</oneNumber></newNumberVector>\n";
}

// Stellarium sends its unpark and its goto in one write: the goto goes to the mount, each of
// three times, and nothing says "Please unpark".
TEST(Indi, UnparkAndAGotoInOneWriteGoTo) {
    Scope s("unpark-goto");
    s.connect();
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        s.client.setSwitch(kDev, "TELESCOPE_PARK", "PARK");
        ASSERT_TRUE(s.waitValue("TELESCOPE_PARK.PARK", "On", 60));
        ASSERT_TRUE(s.waitState("TELESCOPE_PARK", "Ok", 60)) << s.server->log();
        const double t0 = s.mark();
        const size_t from = s.client.messageCount();
        s.client.send(unparkAndGoto(std::fmod(e2e::lstNow() + 1.0, 24.0), 80.0));
        EXPECT_TRUE(s.client.waitFor([&] { return gotoSent(s.framesAfter(t0)); }, 10))
            << "no goto reached the mount\n" << s.server->log();
        EXPECT_EQ(s.saidSince(from, "Please unpark"), "");
        EXPECT_TRUE(s.waitValue("TELESCOPE_PARK.UNPARK", "On", 2)) << [&] { std::string a; auto m = s.client.messages(); for (size_t i = from; i < m.size(); ++i) a += m[i] + "\n"; return a; }();
        s.client.setSwitch(kDev, "TELESCOPE_ABORT_MOTION", "ABORT");
        ASSERT_TRUE(s.client.waitFor([&] { return !s.sim->moving(); }, 5));
    }
}

// PHD2 reads the site from GEOGRAPHIC_COORD: it shows the site the mount was linked with, from
// INDI's configuration or from the project's settings file alike.
TEST(Indi, GeographicCoordShowsTheSiteTheMountIsLinkedWith) {
    const std::string ini = "[MirelundHost]\nLatitude=-12.5\nLongitude=-130.8\n";
    struct Case {
        const char* name;
        double indiLat;
        double lat, lon;
    } cases[] = {{"geo-indi", 47.25, 47.25, e2e::kLon}, {"geo-file", NAN, -12.5, 360 - 130.8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scope s(c.name, {}, kDev, 0, c.indiLat, ini);
        s.connect();
        ASSERT_TRUE(s.client.waitFor([&] { return s.client.has(kDev + ".GEOGRAPHIC_COORD.LAT"); }, 5));
        EXPECT_NEAR(s.n("GEOGRAPHIC_COORD.LAT"), c.lat, 1e-6);
        EXPECT_NEAR(s.n("GEOGRAPHIC_COORD.LONG"), c.lon, 1e-6);
        EXPECT_EQ(s.v("GEOGRAPHIC_COORD"), "Ok");
    }
}

// TELESCOPE_TRACK_STATE turns only when tracking does: not at all through a goto (it once
// flipped On and Off once a second), once each way when a client turns it off and on.
TEST(Indi, TrackStateChangesOnlyWhenTrackingDoes) {
    Scope s("trackstate");
    s.connect();
    const std::string on = kDev + ".TELESCOPE_TRACK_STATE.TRACK_ON";
    ASSERT_TRUE(s.waitValue("TELESCOPE_TRACK_STATE.TRACK_ON", "On", 5));
    const long before = s.client.changes(on);
    s.gotoAndWait(std::fmod(e2e::lstNow() + 2.0, 24.0), 30.0);
    sleepS(0.5);
    EXPECT_EQ(s.client.changes(on), before) << "TRACK_ON turned during the goto";
    s.client.setSwitch(kDev, "TELESCOPE_TRACK_STATE", "TRACK_OFF");
    ASSERT_TRUE(s.client.waitFor([&] { return s.sim->states().back().track1 == 0.0; }, 5));
    s.client.setSwitch(kDev, "TELESCOPE_TRACK_STATE", "TRACK_ON");
    ASSERT_TRUE(s.client.waitFor([&] { return s.sim->states().back().track1 > 15.0; }, 5));
    sleepS(1.0);  // a few polls, which must turn nothing: the sleep is what is tested
    // At least the two the client asked for. A read-back window that spanned the off once read
    // the mount as stopped by itself on a starved machine (Off with Alert, then On: two more);
    // the window now starts again at every change of what the mount is told.
    EXPECT_GE(s.client.changes(on), before + 2);
    EXPECT_EQ(s.v("TELESCOPE_TRACK_STATE.TRACK_ON"), "On");
}

// A later client is sent every property the first one has, as they stand, without the base
// class's per-client configuration reads.
TEST(Indi, EveryLaterClientIsSentTheSameProperties) {
    Scope s("later-client");
    s.connect();
    ASSERT_TRUE(s.client.waitFor([&] { return s.client.has(kDev + ".FIRMWARE_INFO.FIRMWARE"); }, 5));
    sleepS(0.5);
    Client later;
    ASSERT_TRUE(later.connect(s.server->port()));
    ASSERT_TRUE(later.waitFor([&] { return later.defined() == s.client.defined(); }, 5))
        << later.defined().size() << " properties defined, not " << s.client.defined().size();
    EXPECT_EQ(later.value(kDev + ".TELESCOPE_TRACK_STATE.TRACK_ON"), "On");
    EXPECT_EQ(later.value(kDev + ".CONNECTION.CONNECT"), "On");
}

// 5 000 aborts in one write are a few stops on the line (they were 10 000 frames over 30 s):
// each joins the stop that waits to begin (that every abort gets a stop begun after it is the
// stop lane's own test, StopLane.*).
TEST(Indi, ABurstOfAbortsIsAFewStopsTheLastAfterTheLastAbort) {
    Scope s("bursts");
    s.connect();
    jogNorth(s);
    std::string aborts;
    for (int i = 0; i < 5000; ++i)
        aborts += "<newSwitchVector device='" + kDev +
                  "' name='TELESCOPE_ABORT_MOTION'><oneSwitch name='ABORT'>On</oneSwitch></newSwitchVector>\n";
    const double t0 = s.mark();
    s.client.send(aborts);
    ASSERT_TRUE(s.client.waitFor([&] { return s.client.seen(kDev + ".TELESCOPE_ABORT_MOTION") > 5000; }, 30));
    ASSERT_TRUE(s.client.waitFor([&] { return !s.sim->moving(); }, 5));
    int stops = 0;
    std::string seen;
    for (auto& f : s.framesAfter(t0)) {
        stops += f.frame.find('?') == std::string::npos;
        seen += f.frame + " ";
    }
    // While the burst is read (a few tenths of a second), at most one stop per stop exchange:
    // about 25 stops of two frames here, not one per abort.
    EXPECT_LE(stops, 250) << "a few stops, not one per abort: " << seen;
    EXPECT_GE(stops, 1) << seen;
}

// A burst of motion toggles ends as its last one without keeping the line busy, and an Off in
// it is never dropped.
TEST(Indi, ABurstOfTogglesEndsAsTheLastOne) {
    Scope s("toggles");
    s.connect();
    struct Case {
        const char* name;
        const char* last;  // the last toggle's state
        bool moving;
    } cases[] = {{"ends off", "Off", false}, {"ends on", "On", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string toggles;
        for (int i = 0; i < 2000; ++i)
            toggles += "<newSwitchVector device='" + kDev + "' name='TELESCOPE_MOTION_NS'><oneSwitch name='MOTION_NORTH'>" +
                       (i % 2 == 0 ? std::string(c.last == std::string("On") ? "Off" : "On") : std::string(c.last)) +
                       "</oneSwitch></newSwitchVector>\n";
        const double t1 = s.mark();
        s.client.send(toggles);
        ASSERT_TRUE(s.client.waitFor([&] { return s.v("TELESCOPE_MOTION_NS.MOTION_NORTH") == c.last; }, 30));
        sleepS(1.0);
        EXPECT_EQ(s.sim->moving(), c.moving);
        int moves = 0;
        for (auto& f : s.framesAfter(t1)) moves += f.frame.find('?') == std::string::npos;
        EXPECT_LT(moves, 100) << "frames for 2 000 toggles";
        s.client.setSwitch(kDev, "TELESCOPE_ABORT_MOTION", "ABORT");
        ASSERT_TRUE(s.client.waitFor([&] { return !s.sim->moving(); }, 5));
    }
}

// KStars and PHD2 wait for an answer to every property they set: a refused one comes back at
// once, Alert, with its values as they were and the words of why, and nothing reaches the mount.
TEST(Indi, EveryRefusedRequestIsAnsweredWithAlertAndItsValuesKept) {
    Scope s("refused");
    const std::string sw = "<newSwitchVector device='" + kDev + "' name='";
    struct Case {
        const char* name;
        const char* prop;
        std::string xml;
        const char* kept;  // "ELEM=value" as it must stay
    } disconnected[] = {
        {"a motion switch", "TELESCOPE_MOTION_NS",
         sw + "TELESCOPE_MOTION_NS'><oneSwitch name='MOTION_NORTH'>On</oneSwitch></newSwitchVector>",
         "MOTION_NORTH=Off"},
        {"the other axis", "TELESCOPE_MOTION_WE",
         sw + "TELESCOPE_MOTION_WE'><oneSwitch name='MOTION_WEST'>On</oneSwitch></newSwitchVector>",
         "MOTION_WEST=Off"},
        {"a sync", "EQUATORIAL_EOD_COORD",
         "<newNumberVector device='" + kDev + "' name='EQUATORIAL_EOD_COORD'><oneNumber name='RA'>3</oneNumber>"
         "<oneNumber name='DEC'>35</oneNumber></newNumberVector>",
         ""},
    };
    // Not linked: the properties that go with the link are not defined, but a client that saw
    // them before a disconnect still sets them.
    for (const Case& c : disconnected) {
        SCOPED_TRACE(c.name);
        const long before = s.client.seen(kDev + "." + c.prop);
        const size_t from = s.client.messageCount();
        s.client.send(c.xml + "\n");
        ASSERT_TRUE(s.client.waitFor([&] { return s.client.seen(kDev + "." + c.prop) > before; }, 5))
            << "no answer at all";
        EXPECT_EQ(s.v(c.prop), "Alert");
        EXPECT_NE(s.saidSince(from, "not linked to the mount (connect first)"), "") << "the session's words";
        if (*c.kept) {
            const std::string kept = c.kept;
            const size_t eq = kept.find('=');
            EXPECT_EQ(s.v(std::string(c.prop) + "." + kept.substr(0, eq)), kept.substr(eq + 1));
        }
    }
    // Linked: every switch of TRACK_STATE Off is no choice at all.
    s.connect();
    const double t0 = s.mark(), sent = indi_e2e::steadyNow();
    const std::string on = s.v("TELESCOPE_TRACK_STATE.TRACK_ON");
    s.client.send(sw + "TELESCOPE_TRACK_STATE'><oneSwitch name='TRACK_ON'>Off</oneSwitch>"
                       "<oneSwitch name='TRACK_OFF'>Off</oneSwitch></newSwitchVector>\n");
    ASSERT_TRUE(s.waitStateSince("TELESCOPE_TRACK_STATE", "Alert", sent, 5)) << "no answer";
    EXPECT_EQ(s.v("TELESCOPE_TRACK_STATE.TRACK_ON"), on);
    EXPECT_NE(s.v("TELESCOPE_TRACK_STATE.TRACK_ON"), s.v("TELESCOPE_TRACK_STATE.TRACK_OFF")) << "one of them On";
    for (auto& f : s.framesAfter(t0)) EXPECT_NE(f.frame.find('?'), std::string::npos) << "sent " << f.frame;
}

// A client waits for the answer to every hold: a repeat of the hold under way, a hold after an
// abort ended the last one, and one after a link that ended mid-hold each get Busy and move the
// mount the way they name (libindi's own handling drops the repeat and takes the others for the
// end of a hold that is long over).
TEST(Indi, EveryHoldIsAnsweredAndMovesTheMount) {
    Scope s("holds");
    s.connect();
    const std::string ns = kDev + ".TELESCOPE_MOTION_NS";
    auto hold = [&](const char* elem) {
        const long before = s.client.seen(ns);
        s.client.send("<newSwitchVector device='" + kDev + "' name='TELESCOPE_MOTION_NS'><oneSwitch name='" + elem +
                      "'>On</oneSwitch></newSwitchVector>\n");
        EXPECT_TRUE(s.client.waitFor([&] { return s.client.seen(ns) > before; }, 5)) << "no answer to " << elem;
        EXPECT_TRUE(s.client.waitFor([&] { return s.v("TELESCOPE_MOTION_NS") == "Busy"; }, 1)) << elem << " not Busy";
        EXPECT_TRUE(s.client.waitFor([&] { return s.sim->states().back().moving2; }, 5)) << elem << " does not move";
        sleepS(0.6);  // a few polls
        EXPECT_TRUE(s.sim->states().back().moving2) << elem << " ended";
        EXPECT_EQ(s.v(std::string("TELESCOPE_MOTION_NS.") + elem), "On");
    };
    auto abort = [&] {
        s.client.setSwitch(kDev, "TELESCOPE_ABORT_MOTION", "ABORT");
        ASSERT_TRUE(s.client.waitFor([&] { return !s.sim->states().back().moving2; }, 5));
        ASSERT_TRUE(s.waitValue("TELESCOPE_MOTION_NS.MOTION_SOUTH", "Off", 5));
    };
    {
        SCOPED_TRACE("the hold under way, again");
        hold("MOTION_SOUTH");
        hold("MOTION_SOUTH");
    }
    {
        SCOPED_TRACE("after an abort, the other way and the same way");
        abort();
        hold("MOTION_NORTH");
        abort();
        hold("MOTION_NORTH");
    }
    {
        SCOPED_TRACE("after a disconnect mid-hold");
        s.client.setSwitch(kDev, "CONNECTION", "DISCONNECT");
        ASSERT_TRUE(s.waitValue("CONNECTION.DISCONNECT", "On", 10));
        s.connect();
        EXPECT_TRUE(s.waitValue("TELESCOPE_MOTION_NS.MOTION_NORTH", "Off", 3)) << "a new link holds nothing";
        hold("MOTION_NORTH");
        abort();
    }
}

// ACTIVE_DEVICES naming the driver itself would have it snoop its own site in a loop (80 % CPU,
// 1 MB/s to every client, the configuration rewritten 650 times a second): refused with a
// message, and a site sent after it is one message, one save.
TEST(Indi, SnoopingItselfIsRefusedAndAnEqualSiteChangesNothing) {
    Scope s("snoop");
    s.connect();
    const size_t from = s.client.messageCount();
    const double asked = indi_e2e::steadyNow();
    s.client.send("<newTextVector device='" + kDev + "' name='ACTIVE_DEVICES'><oneText name='ACTIVE_GPS'>" + kDev +
                  "</oneText><oneText name='ACTIVE_DOME'>Dome Simulator</oneText></newTextVector>\n");
    ASSERT_TRUE(s.waitStateSince("ACTIVE_DEVICES", "Alert", asked, 5));
    EXPECT_NE(s.saidSince(from, "cannot name this driver itself"), "");
    EXPECT_NE(s.v("ACTIVE_DEVICES.ACTIVE_GPS"), kDev);
    const std::string config = s.server->home() + "/.indi/" + kDev + "_config.xml";
    const long geoBefore = s.client.seen(kDev + ".GEOGRAPHIC_COORD");
    s.client.setNumber(kDev, "GEOGRAPHIC_COORD", {{"LAT", "50.5"}, {"LONG", "10"}, {"ELEV", "100"}});
    ASSERT_TRUE(s.client.waitFor([&] { return std::fabs(s.n("GEOGRAPHIC_COORD.LAT") - 50.5) < 1e-6; }, 5));
    sleepS(0.3);  // its one save
    const auto saved = std::filesystem::last_write_time(config);
    sleepS(1.0);
    EXPECT_LE(s.client.seen(kDev + ".GEOGRAPHIC_COORD") - geoBefore, 2);
    EXPECT_EQ(std::filesystem::last_write_time(config), saved) << "the configuration was written again";
}

// An elevation out of the session's range is refused and never saved: once, ELEV=1e300 went
// into the configuration and every goto after it failed with "altitude -nan".
TEST(Indi, ASiteOutOfRangeIsRefusedAndGotosGoOn) {
    Scope s("elev");
    s.connect();
    struct Case {
        const char *lat, *lon, *elev;
    } cases[] = {{"50", "10", "1e300"}, {"50", "10", "-1000"}, {"95", "10", "0"}, {"50", "400", "0"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.lat) + " " + c.lon + " " + c.elev);
        const long before = s.client.seen(kDev + ".GEOGRAPHIC_COORD");
        s.client.setNumber(kDev, "GEOGRAPHIC_COORD", {{"LAT", c.lat}, {"LONG", c.lon}, {"ELEV", c.elev}});
        EXPECT_TRUE(s.client.waitFor([&] {
            return s.client.seen(kDev + ".GEOGRAPHIC_COORD") > before && s.v("GEOGRAPHIC_COORD") == "Alert";
        }, 5));
    }
    EXPECT_NEAR(s.n("GEOGRAPHIC_COORD.LAT"), e2e::kLat, 1e-6);
    const std::string saved = e2e::slurp(s.server->home() + "/.indi/" + kDev + "_config.xml");
    EXPECT_EQ(saved.find("1e+300"), std::string::npos) << saved;
    const double t0 = s.mark();
    const size_t from = s.client.messageCount();
    s.client.setNumber(kDev, "EQUATORIAL_EOD_COORD", {{"RA", hours(std::fmod(e2e::lstNow() + 1.0, 24.0))}, {"DEC", "30"}});
    EXPECT_TRUE(s.client.waitFor([&] { return gotoSent(s.framesAfter(t0)); }, 10)) << s.server->log();
    EXPECT_EQ(s.saidSince(from, "nan"), "");
}

// One client's 20 000 nested elements (libindi's reader once spent 16 s on them), or a hundred
// clients starting at once (each getProperties answered to every client held another client's
// abort in indiserver for 14 s and more): another client's abort still stops the mount, and the
// driver lives on. How soon is measured by bench/perf_indi_load. The nested case goes last:
// indiserver passes such a message on re-indented, hundreds of megabytes that the driver must
// read through before anything another client sends after it.
TEST(Indi, AnAbortGetsThroughOtherClientsLoad) {
    Scope s("abort-load");
    s.connect();
    const pid_t driver = s.server->driverPid();
    struct Case {
        const char* name;
        std::function<void(std::vector<std::unique_ptr<Client>>&)> load;
    } cases[] = {
        {"a hundred clients starting", [&](std::vector<std::unique_ptr<Client>>& others) {
             for (int i = 0; i < 100; ++i) {
                 others.push_back(std::make_unique<Client>());  // each sends its getProperties
                 ASSERT_TRUE(others.back()->connect(s.server->port()));
             }
         }},
        {"nested", [&](std::vector<std::unique_ptr<Client>>& others) {
             std::string x = "<newSwitchVector device='" + kDev + "' name='TELESCOPE_MOTION_NS'>";
             for (int i = 0; i < 20000; ++i) x += "<a>";
             for (int i = 0; i < 20000; ++i) x += "</a>";
             others.push_back(std::make_unique<Client>());
             ASSERT_TRUE(others.back()->connect(s.server->port()));
             others.back()->send(x + "</newSwitchVector>\n");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        jogNorth(s);
        std::vector<std::unique_ptr<Client>> others;
        c.load(others);
        const double at = s.simNow();
        s.client.setSwitch(kDev, "TELESCOPE_ABORT_MOTION", "ABORT");
        ASSERT_TRUE(s.client.waitFor([&] { return s.sim->stoodAfter(at) >= 0; }, 20)) << "the jog went on\n" << s.server->log().substr(s.server->log().size() > 3000 ? s.server->log().size() - 3000 : 0);
        std::printf("%s: the mount stood %.0f ms after the abort was sent\n", c.name, (s.sim->stoodAfter(at) - at) * 1e3);
    }
    EXPECT_EQ(s.server->driverPid(), driver);
}

// The controller stops tracking by itself (as at its limit): the session reads back what the
// mount does, and TELESCOPE_TRACK_STATE goes Off with Alert and its words, once; tracking
// chosen again reaches the mount.
TEST(Indi, TheMountStoppingTrackingByItselfShowsTrackOffWithAlert) {
    Scope s("readback", {"--axis1", "-40", "--axis2", "-30", "--stop-tracking-at", "3"});
    s.connect();
    ASSERT_TRUE(s.waitValue("TELESCOPE_TRACK_STATE.TRACK_ON", "On", 5));
    ASSERT_TRUE(s.waitState("TELESCOPE_TRACK_STATE", "Alert", 20)) << "TRACK_ON stayed while the mount stood";
    EXPECT_EQ(s.v("TELESCOPE_TRACK_STATE.TRACK_OFF"), "On");
    EXPECT_EQ(s.sim->states().back().track1, 0.0);
    const std::string words = "the mount stopped tracking: its axes stood still";
    EXPECT_NE(s.saidSince(0, words), "");
    sleepS(3.0);  // another read-back window: said once
    int said = 0;
    for (auto& m : s.client.messages()) said += m.find(words) != std::string::npos;
    EXPECT_EQ(said, 1);
    s.client.setSwitch(kDev, "TELESCOPE_TRACK_STATE", "TRACK_ON");
    EXPECT_TRUE(s.client.waitFor([&] { return s.sim->states().back().track1 > 15.0; }, 5)) << "tracking chosen again";
    EXPECT_TRUE(s.waitValue("TELESCOPE_TRACK_STATE.TRACK_ON", "On", 5));
}

}  // namespace
