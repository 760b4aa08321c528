// KStars itself as the INDI client: Debian's KStars, headless on its own X server and its own
// D-Bus session, with its own HOME, connects to this test's indiserver (the driver and the
// simulator) and is driven through its D-Bus INDI interface as a script of its users would.
// What counts is what reached the simulator.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Astrometry.h"
#include "ChildProcess.h"
#include "IndiRig.h"
#include "Rig.h"
#include "SkyTerms.h"

namespace {

namespace fs = std::filesystem;
const std::string kDev = "MirelundPro";

std::string tool(const char* env) {
    const char* v = std::getenv(env);
    return v ? v : "";
}

void sleepS(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// The first-run settings KStars would otherwise ask for, and a site for its sky.
void writeKStarsSettings(const std::string& config) {
    fs::create_directories(config);
    std::ofstream(config + "/kstarsrc") << "[GUI]\nRunStartupWizard=false\n"
                                        << "[TipOfDay]\nRunOnStart=false\n"
                                        << "[View]\nUseAnimatedSlewing=false\n"
                                        << "[Location]\nCityName=Mirelund test site\nProvinceName=\n"
                                        << "CountryName=\nLatitude=" << e2e::kLat << "\nLongitude=" << e2e::kLon
                                        << "\nElevation=0\nTimeZone=0\n";
    // KStars keeps passwords in a wallet, which would otherwise ask to be created.
    std::ofstream(config + "/kwalletrc") << "[Wallet]\nEnabled=false\nFirst Use=false\n";
}

// A child started with child::spawn, ended with SIGTERM (then SIGKILL) when it goes.
struct Child {
    child::Piped p;
    ~Child() {
        if (p.pid > 0) {
            ::kill(p.pid, SIGTERM);
            child::waitFor(p.pid, 10.0);
        }
        if (p.out >= 0) ::close(p.out);
    }
    std::string firstLine(double timeoutS) {
        std::string line;
        return child::readLine(p.out, p.buffered, line, timeoutS) ? line : "";
    }
};

// One D-Bus call to KStars: its answer, or empty when it failed.
std::string qdbus(const std::vector<std::string>& args, int* status = nullptr) {
    std::vector<std::string> argv = {tool("MIRELUND_QDBUS"), "org.kde.kstars"};
    argv.insert(argv.end(), args.begin(), args.end());
    child::Piped c = child::spawn(argv, "/dev/null");
    std::string out, line;
    while (child::readLine(c.out, c.buffered, line, 20.0)) out += (out.empty() ? "" : "\n") + line;
    ::close(c.out);
    const int st = child::waitFor(c.pid, 20.0);
    if (status) *status = st;
    return st == 0 ? out : "";
}

// KStars' INDI interface, /KStars/INDI org.kde.kstars.INDI.
std::string indi(const std::string& method, std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"/KStars/INDI", "org.kde.kstars.INDI." + method});
    return qdbus(args);
}

bool waitUntil(const std::function<bool()>& pred, double timeoutS, double every = 0.1) {
    const double end = indi_e2e::steadyNow() + timeoutS;
    for (;;) {
        if (pred()) return true;
        if (indi_e2e::steadyNow() > end) return false;
        sleepS(every);
    }
}

// Sets a switch vector's one element On and the others Off, as KStars' own panel does, and sends it.
void selectSwitch(const std::string& prop, const std::string& on, const std::vector<std::string>& all) {
    for (const auto& e : all) indi("setSwitch", {kDev, prop, e, e == on ? "On" : "Off"});
    EXPECT_EQ(indi("sendProperty", {kDev, prop}), "true") << prop;
}

std::string hours(double h) {
    char b[32];
    std::snprintf(b, sizeof b, "%.6f", h);
    return b;
}

TEST(KStars, DrivesTheMountThroughItsDBusInterface) {
    for (const char* t : {"MIRELUND_KSTARS", "MIRELUND_QDBUS", "MIRELUND_XVFB", "MIRELUND_DBUS_DAEMON", "MIRELUND_IMPORT"})
        ASSERT_TRUE(fs::exists(tool(t))) << t << " \"" << tool(t) << "\" is not installed (./run installs it)";
    const double started = indi_e2e::steadyNow();
    const std::string dir = e2e::tempDir("kstars");
    const std::string shot = dir + "/kstars-sky.png";
    // Once every program here has ended: the picture stays, the rest goes unless something failed.
    struct Tidy {
        std::string dir, keep;
        ~Tidy() {
            if (::testing::Test::HasFailure()) return;
            for (const auto& e : fs::directory_iterator(dir))
                if (e.path() != keep) fs::remove_all(e.path());
        }
    } tidy{dir, shot};
    const std::string home = dir + "/kstars-home";
    writeKStarsSettings(home + "/.config");
    for (const char* d : {"/.local/share", "/.cache", "/runtime"}) fs::create_directories(home + d);
    fs::permissions(home + "/runtime", fs::perms::owner_all);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home + "/runtime").c_str(), 1);
    ::unsetenv("QT_QPA_PLATFORM");
    ::unsetenv("SESSION_MANAGER");

    // The mount, and the driver under its own indiserver with a fresh configuration: no site.
    e2e::Sim sim(dir, {"--slew-speed", "36000", "--accel", "36000"});
    // INDI's own polling period, as KStars' users have it.
    indi_e2e::Server server(dir, kDev, NAN, 0, {"INDIDEV=" + kDev}, 0, 1000);

    // A display of its own (Xvfb picks a free one and says which) and a D-Bus session of its own.
    Child x{child::spawn({tool("MIRELUND_XVFB"), "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten",
                          "tcp", "-nolisten", "unix"},
                         dir + "/xvfb.log")};
    const std::string display = x.firstLine(20);
    ASSERT_FALSE(display.empty()) << e2e::slurp(dir + "/xvfb.log");
    ::setenv("DISPLAY", (":" + display).c_str(), 1);
    Child bus{child::spawn({tool("MIRELUND_DBUS_DAEMON"), "--session", "--nofork", "--print-address=1",
                            "--address=unix:path=" + dir + "/bus"},
                           dir + "/dbus.log")};
    const std::string address = bus.firstLine(20);
    ASSERT_FALSE(address.empty()) << e2e::slurp(dir + "/dbus.log");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    Child kstars{child::spawn({tool("MIRELUND_KSTARS")}, dir + "/kstars.log")};
    ASSERT_TRUE(waitUntil([] { int st = -1; qdbus({"/KStars/INDI"}, &st); return st == 0; }, 90, 0.25))
        << e2e::slurp(dir + "/kstars.log");
    auto phase = [&](const char* what) { std::printf("%5.1f s  %s\n", indi_e2e::steadyNow() - started, what); };
    phase("KStars answers on D-Bus");

    ASSERT_EQ(indi("connect", {"127.0.0.1", std::to_string(server.port())}), "true");
    ASSERT_TRUE(waitUntil([] { return indi("getDevices").find(kDev) != std::string::npos; }, 20));
    ASSERT_TRUE(waitUntil([] { return indi("getProperties", {kDev}).find(kDev + ".DEVICE_PORT.PORT") != std::string::npos; }, 20));

    // The port, then connect: KStars sends its site when GEOGRAPHIC_COORD appears, which links.
    ASSERT_EQ(indi("setText", {kDev, "DEVICE_PORT", "PORT", sim.device()}), "true");
    ASSERT_EQ(indi("sendProperty", {kDev, "DEVICE_PORT"}), "true");
    selectSwitch("CONNECTION", "CONNECT", {"CONNECT", "DISCONNECT"});
    ASSERT_TRUE(waitUntil([] {
        return indi("getPropertyState", {kDev, "CONNECTION"}) == "Ok" && indi("getSwitch", {kDev, "CONNECTION", "CONNECT"}) == "On";
    }, 30)) << server.log();
    ASSERT_TRUE(waitUntil([] { return indi("getProperties", {kDev}).find(kDev + ".TELESCOPE_PARK.PARK") != std::string::npos; }, 10));
    phase("connected");
    auto latitudes = [&] {
        std::vector<std::string> out;
        for (auto& f : sim.received())
            if (f.frame.rfind("<1la", 0) == 0 && f.frame.size() > 5) out.push_back(f.frame);
        return out;
    };
    EXPECT_EQ(latitudes(), std::vector<std::string>{"<1la50.000000>"}) << "linked at KStars' site, never latitude 0";
    // One park switch On from the connect on, as KStars' mount box reads it.
    EXPECT_EQ(indi("getSwitch", {kDev, "TELESCOPE_PARK", "UNPARK"}), "On");
    EXPECT_EQ(indi("getSwitch", {kDev, "TELESCOPE_PARK", "PARK"}), "Off");

    // The site, sent as a script would.
    indi("setNumber", {kDev, "GEOGRAPHIC_COORD", "LAT", std::to_string(e2e::kLat)});
    indi("setNumber", {kDev, "GEOGRAPHIC_COORD", "LONG", std::to_string(e2e::kLon)});
    indi("setNumber", {kDev, "GEOGRAPHIC_COORD", "ELEV", "0"});
    ASSERT_EQ(indi("sendProperty", {kDev, "GEOGRAPHIC_COORD"}), "true");
    ASSERT_TRUE(waitUntil([] { return indi("getPropertyState", {kDev, "GEOGRAPHIC_COORD"}) == "Ok"; }, 10));
    EXPECT_NEAR(std::strtod(indi("getNumber", {kDev, "GEOGRAPHIC_COORD", "LAT"}).c_str(), nullptr), e2e::kLat, 1e-6);

    // A goto that tracks, an hour west of the meridian. KStars' D-Bus setNumber fills its own
    // copy of the property and sendProperty sends that copy: a position update from the driver
    // in between overwrites the copy, and KStars then sends the mount's own position as the
    // target. That is KStars' race, not the driver's: the values are checked before they go, and
    // a goto that went out overwritten is sent again.
    const double ra = std::fmod(e2e::lstNow() - 1.0 + 24.0, 24.0), dec = 40.0;
    auto offTarget = [&] {
        const auto st = sim.states().back();
        const double when = sim.startUnix() + st.t;
        double simRa = 0, simDec = 0;
        e2e::axesToSky(st.a1, st.a2, when, simRa, simDec);
        host::Observer obs;
        obs.site = host::Site{e2e::kLat, e2e::kLon};
        const host::Observed o = host::observedFromApparent(host::RaDec{ra, dec}, when, obs);
        return e2e::separationArcsec(host::mountRaFromHourAngle(o.haHours, when, obs), o.decDeg, simRa, simDec);
    };
    selectSwitch("ON_COORD_SET", "TRACK", {"TRACK", "SLEW", "SYNC"});
    double off = 1e9;
    for (int attempt = 0; attempt < 3 && off > 3600; ++attempt) {
        const size_t before = sim.received().size();
        for (int i = 0; i < 5; ++i) {
            indi("setNumber", {kDev, "EQUATORIAL_EOD_COORD", "RA", hours(ra)});
            indi("setNumber", {kDev, "EQUATORIAL_EOD_COORD", "DEC", hours(dec)});
            if (std::fabs(std::strtod(indi("getNumber", {kDev, "EQUATORIAL_EOD_COORD", "RA"}).c_str(), nullptr) - ra) < 1e-5)
                break;
        }
        ASSERT_EQ(indi("sendProperty", {kDev, "EQUATORIAL_EOD_COORD"}), "true");
        ASSERT_TRUE(waitUntil([] { return indi("getPropertyState", {kDev, "EQUATORIAL_EOD_COORD"}) == "Busy"; }, 10));
        ASSERT_TRUE(waitUntil([] { return indi("getPropertyState", {kDev, "EQUATORIAL_EOD_COORD"}) == "Ok"; }, 120, 0.25))
            << server.log();
        bool gotoSent = false;
        const auto frames = sim.received();
        for (size_t i = before; i < frames.size(); ++i)
            gotoSent = gotoSent || (frames[i].frame.rfind("<1p", 0) == 0 && frames[i].frame.find('?') == std::string::npos);
        EXPECT_TRUE(gotoSent) << "no goto reached the mount";
        sleepS(0.3);
        off = offTarget();
        if (off > 3600) std::printf("KStars sent an overwritten target (the mount is %.1f deg off): again\n", off / 3600);
    }
    phase("the goto ended");
    EXPECT_LT(off, 60.0) << "the mount ended " << off << "\" from the target";
    EXPECT_NEAR(sim.states().back().track1, host::kSiderealRate, 0.01) << "ON_COORD_SET TRACK tracks";

    // The sky map on the target, with the telescope's marker, as a picture.
    qdbus({"/KStars", "org.kde.kstars.setRaDec", hours(ra), hours(dec)});
    qdbus({"/KStars", "org.kde.kstars.zoom", "1200"});
    qdbus({"/kstars/MainWindow_1", "org.kde.KMainWindow.activateAction", "show_control_panel"});
    sleepS(1.5);
    child::Piped imp = child::spawn({tool("MIRELUND_IMPORT"), "-window", "root", shot}, dir + "/import.log");
    EXPECT_EQ(child::waitFor(imp.pid, 30), 0) << e2e::slurp(dir + "/import.log");
    ::close(imp.out);
    EXPECT_GT(fs::exists(shot) ? fs::file_size(shot) : 0, 10000u) << shot;

    phase("screenshot taken");
    // Park: both axes at the pole, tracking off, and the switch says so.
    selectSwitch("TELESCOPE_PARK", "PARK", {"PARK", "UNPARK"});
    ASSERT_TRUE(waitUntil([] {
        return indi("getSwitch", {kDev, "TELESCOPE_PARK", "PARK"}) == "On" &&
               indi("getPropertyState", {kDev, "TELESCOPE_PARK"}) == "Ok";
    }, 120, 0.25)) << server.log();
    EXPECT_EQ(indi("getSwitch", {kDev, "TELESCOPE_PARK", "UNPARK"}), "Off");
    sleepS(0.3);
    const auto st = sim.states().back();
    EXPECT_NEAR(st.a1, 0.0, 0.01);
    EXPECT_NEAR(st.a2, 0.0, 0.01);
    EXPECT_EQ(st.track1, 0.0);
    phase("parked");
    std::printf("the sky map: %s\n", shot.c_str());
}

}  // namespace
