// The bench host's real services: sky and time, serial line on a pty.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <erfa.h>

#include "Astrometry.h"
#include "HostTestSupport.h"
#include "SerialPort.h"
#include "Sky.h"
#include "Waiting.h"

using namespace host;
using namespace hosttest;

namespace {

// ---- sky and time ----

TEST(Sky, SiderealTimeIsApparentWithUt1AndTt) {
    // 2026-12-24 16:00:00 UTC, written out by hand: UT1 = UTC (DUT1 unknown, 0), TT = UTC +
    // 37 s of leap seconds + 32.184 s.
    const double t = *parseUtc("2026-12-24T16:00:00");
    // ERFA takes a date in two parts: 2461398.5 is the Julian date of that day's midnight, and
    // 16/24 = 0.6667 is the fraction since then. Kept apart, the small part does not lose digits
    // to the large one. TT runs 69.184 s ahead, which is 0.0008007 day.
    const double day = 2461398.5, ut = 16.0 / 24.0, tt = ut + 69.184 / 86400.0;
    // ERFA answers in radians, and half a turn, pi, is 12 hours.
    constexpr double kRadToHours = 12.0 / 3.14159265358979323846;
    const double gast = eraGst06a(day, ut, day, tt) * kRadToHours;
    const double gmst = eraGmst06(day, ut, day, tt) * kRadToHours;
    EXPECT_NEAR(greenwichSiderealHours(t), gast, 1e-9);  // 4 microseconds of time
    // The mean time is off by the equation of the equinoxes: 0.63 s on that date.
    EXPECT_NEAR((gast - gmst) * 3600.0, 0.633, 0.001);
    // Local: the east longitude added, wrapped into 0..24.
    EXPECT_NEAR(localSiderealHours(t, 90.0), std::fmod(gast + 6.0, 24.0), 1e-9);
    // fmod keeps the sign of its first argument, so 24 is added before a western longitude could
    // pull the sum below zero. Greenwich stands near 22.2 h here: 90 degrees east gives 28.2,
    // wrapped to 4.2, and 150 degrees west gives 12.2.
    EXPECT_NEAR(localSiderealHours(t, -150.0), std::fmod(gast - 10.0 + 24.0, 24.0), 1e-9);
}

TEST(Sky, HourAngleFromTheSiderealTimeIsTheObservedOne) {
    // What the driver forms, sidereal time minus the apparent right ascension, is the hour
    // angle of ERFA's observed place (refraction off; diurnal aberration well under 0.05 s).
    Observer obs;
    obs.site = Site{48.0, 11.5};
    obs.weather.pressureHpa = 0.0;
    const double t = *parseUtc("2026-12-24T16:00:00");
    for (const RaDec star : {RaDec{5.5, 20.0}, RaDec{18.6, 38.8}, RaDec{12.0, -30.0}}) {
        const Observed o = observedFromApparent(star, t, obs);
        // The local sidereal time is about 22.98 h, so the star at 5.5 h gives 17.48, which has to
        // wrap to -6.52 before it can be compared with ERFA's signed hour angle.
        const double ha = wrapHourAngle(localSiderealHours(t, obs.site.longitudeDeg) - star.raHours);
        EXPECT_NEAR(ha * 3600.0, o.haHours * 3600.0, 0.05) << star.raHours;
        EXPECT_NEAR(hourAngleFromMountRa(star.raHours, t, obs) * 3600.0, ha * 3600.0, 1e-6);
    }
}

TEST(Sky, HourAngleStaysWithinTwelveHours) {
    // The result lies in a half-open range: 13 becomes 13 - 24 = -11, while 36 becomes -12 and not
    // 12, since the upper end is left out.
    const std::pair<double, double> cases[] = {{0.0, 0.0},   {13.0, -11.0}, {-13.0, 11.0},
                                               {23.5, -0.5}, {-23.5, 0.5},  {36.0, -12.0}};
    for (const auto& [in, out] : cases) EXPECT_NEAR(wrapHourAngle(in), out, 1e-12) << in;
    ErfaSkyFacade sky(Site{48.0, 0.0}, UtcClock(*parseUtc("2025-06-15T22:00:00")), nullptr);
    const double lst = sky.localSiderealTime();
    for (double ra = 0.0; ra < 24.0; ra += 0.75) {
        const double ha = sky.hourAngleOf(ra);
        EXPECT_GE(ha, -12.0);
        EXPECT_LT(ha, 12.0);
        // The hour angle may differ from lst - ra by whole days, so the difference is taken modulo
        // 24, with 48 added to keep fmod's argument positive. The clock runs on after lst was
        // read, and the tolerance of 0.001 h leaves 3.6 s for that.
        EXPECT_NEAR(std::fmod(ha - (lst - ra) + 48.0, 24.0), 0.0, 1e-3);
    }
}

TEST(Sky, AltitudeAtTheSite) {
    double az = 0, alt = 0;
    // The arguments are hour angle, declination and latitude. Azimuth has no meaning at the
    // zenith, so just the altitude is checked here.
    hourAngleToHorizontal(0.0, 48.0, 48.0, az, alt);  // on the meridian at the zenith
    EXPECT_NEAR(alt, 90.0, 1e-9);
    hourAngleToHorizontal(0.0, 0.0, 48.0, az, alt);  // the equator culminates at 90 - lat
    EXPECT_NEAR(alt, 42.0, 1e-9);
    EXPECT_NEAR(az, 180.0, 1e-9);
    // Below the pole the altitude is latitude + declination - 90: 48 + 60 - 90 = 18.
    hourAngleToHorizontal(12.0, 60.0, 48.0, az, alt);  // lower culmination of a circumpolar star
    EXPECT_NEAR(alt, 18.0, 1e-9);
    hourAngleToHorizontal(6.0, 0.0, 48.0, az, alt);  // the equator sets due west
    EXPECT_NEAR(alt, 0.0, 1e-9);
    // Azimuth counts from north through east, so south is 180 and west is 270; a swapped sign of
    // the hour angle would give 90 here.
    EXPECT_NEAR(az, 270.0, 1e-9);
}

TEST(Sky, ClockStartsWhereAskedAndRunsAtTheRealRate) {
    const double start = *parseUtc("2025-06-15T22:00:00Z");
    UtcClock c(start);
    // The sleep is what is under test: the clock runs on with real time.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    const double dt = c.nowUnixSeconds() - start;
    EXPECT_GE(dt, 0.1);
    EXPECT_LT(dt, 1.0);
}

TEST(Sky, UtcIsWrittenAndReadInOneFormOnly) {
    const double start = *parseUtc("2025-06-15T22:00:00Z");
    EXPECT_EQ(formatUtc(start), "2025-06-15T22:00:00Z");
    for (const char* bad : {"2025-02-30T00:00:00", "2025-13-01T00:00:00", "yesterday",
                            "2025-06-15 22:00:00", "2025-06-15T22:00:00+02"})
        EXPECT_FALSE(parseUtc(bad)) << bad;
}

// ---- serial line on a pseudo-terminal ----

class Serial : public TempDir {
protected:
    void SetUp() override {
        TempDir::SetUp();
        char name[128];
        ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
        device = name;
        std::string err;
        wire = WireLog::open((dir / "wire.log").string(), err);
        ASSERT_TRUE(wire) << err;
        port = std::make_unique<PosixSerialPort>(log.log, wire);
        ASSERT_EQ(port->openPort(device.c_str(), 115200, 0, "-DTR_CONTROL 1"), 0) << log.text();
        ::close(slave);  // the port holds its own descriptor
        slave = -1;
    }
    void TearDown() override {
        port.reset();
        if (master >= 0) ::close(master);
        TempDir::TearDown();
    }
    // Writes as the mount, then waits until the port has all of it waiting.
    void fromMount(const std::string& s) {
        ASSERT_EQ(::write(master, s.data(), s.size()), (ssize_t)s.size());
        int waiting = 0;
        ASSERT_TRUE(waiting::until([&] { return port->bytesWaitingRx(waiting) == 0 && waiting >= (int)s.size(); }, 2.0))
            << waiting << " of " << s.size() << " bytes arrived";
    }
    // What the mount has been sent: n bytes, or what came within two seconds.
    std::string toMount(size_t n) {
        std::string got;
        char buf[256];
        waiting::until([&] {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 0) == 1) {
                const ssize_t r = ::read(master, buf, sizeof buf);
                if (r > 0) got.append(buf, static_cast<size_t>(r));
            }
            return got.size() >= n;
        }, 2.0);
        return got;
    }
    int master = -1, slave = -1;
    std::string device;
    std::shared_ptr<WireLog> wire;
    std::unique_ptr<PosixSerialPort> port;
};

TEST_F(Serial, BytesBothWaysAndTheWireLog) {
    unsigned long written = 0;
    ASSERT_EQ(port->writeFile("<1p?>", 5, written), 0);
    EXPECT_EQ(written, 5u);
    EXPECT_EQ(port->flushTx(), 0);
    EXPECT_EQ(toMount(5), "<1p?>");

    fromMount("<1p45.5>\x01");
    int waiting = 0;
    ASSERT_EQ(port->bytesWaitingRx(waiting), 0);
    EXPECT_EQ(waiting, 9);
    char buf[16] = {};
    unsigned long got = 0;
    ASSERT_EQ(port->readFile(buf, 4, got, 300), 0);  // never more than asked
    EXPECT_EQ(std::string(buf, got), "<1p4");
    ASSERT_EQ(port->readFile(buf, 5, got, 300), 0);
    EXPECT_EQ(std::string(buf, got), "5.5>\x01");

    const std::string w = slurp(dir / "wire.log");
    EXPECT_NE(w.find("TX 5 <1p?>"), std::string::npos) << w;
    EXPECT_NE(w.find("RX 5 5.5>\\x01"), std::string::npos) << w;
}

TEST_F(Serial, ReadWaitsForItsTimeoutThenGivesWhatCame) {
    char buf[8];
    // Starts at 99 so that a read which leaves the count untouched cannot pass for one that
    // reports zero bytes.
    unsigned long got = 99;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(port->readFile(buf, 8, got, 150), 0);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(got, 0u);
    EXPECT_GE(ms, 140);
    EXPECT_LT(ms, 400);
}

TEST_F(Serial, PurgeDropsWaitingInput) {
    fromMount("<1e>stale");
    EXPECT_EQ(port->purgeTxRx(), 0);
    int waiting = -1;
    port->bytesWaitingRx(waiting);
    EXPECT_EQ(waiting, 0);
}

TEST_F(Serial, UnpluggedDeviceFailsWithItsNameInTheLog) {
    const auto gone = port->adapterGone();
    EXPECT_FALSE(gone->load());
    // A pseudo-terminal has no serial driver to ask for low latency: said, not refused.
    EXPECT_EQ(port->latencyReport(), "low latency: not offered by this device");
    EXPECT_NE(log.text().find("open at 115200 baud, 8N1; low latency: not offered"), std::string::npos) << log.text();
    ::close(master);
    master = -1;
    int waiting = 0;
    EXPECT_NE(port->bytesWaitingRx(waiting), 0);
    EXPECT_EQ(waiting, 0);
    unsigned long n = 0;
    EXPECT_NE(port->writeFile("<1p?>", 5, n), 0);
    char buf[4];
    EXPECT_NE(port->readFile(buf, 4, n, 100), 0);
    const std::string l = log.text();
    EXPECT_NE(l.find(device), std::string::npos) << l;
    EXPECT_NE(l.find("Input/output error"), std::string::npos) << l;
    // What the sleeper and the session go by; a port opened again starts afresh.
    EXPECT_TRUE(gone->load());
    char name[128];
    int slave2 = -1;
    ASSERT_EQ(::openpty(&master, &slave2, name, nullptr, nullptr), 0);
    ASSERT_EQ(port->openPort(name, 115200, 0, ""), 0) << log.text();
    ::close(slave2);
    EXPECT_FALSE(gone->load());
}

TEST_F(Serial, MissingAndBusyDevicesAreRefused) {
    PosixSerialPort other(log.log, nullptr);
    EXPECT_NE(other.openPort(device.c_str(), 115200, 0, ""), 0);  // held by `port`
    EXPECT_NE(log.text().find("busy"), std::string::npos) << log.text();
    const std::string missing = (dir / "ttyNOPE").string();
    EXPECT_NE(other.openPort(missing.c_str(), 115200, 0, ""), 0);
    EXPECT_NE(log.text().find(missing + ": cannot open: No such file or directory"), std::string::npos)
        << log.text();
    const std::string plain = (dir / "plain").string();
    // The temporary stream is destroyed at the end of this statement, so the file is written and
    // closed before the port tries it.
    std::ofstream(plain) << "x";
    EXPECT_NE(other.openPort(plain.c_str(), 115200, 0, ""), 0);
    EXPECT_NE(log.text().find("not a serial device"), std::string::npos);
    // After close, the device is free again.
    port->closePort();
    // The same object that was refused three times must still be able to open a device.
    EXPECT_EQ(other.openPort(device.c_str(), 115200, 0, "-DTR_CONTROL 1"), 0);
}

}  // namespace
