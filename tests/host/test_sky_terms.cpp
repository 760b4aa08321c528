// The host's translations between what a person or a client means and what the driver takes:
// sky directions, absolute rates, the goto guards, the words for result codes, and the
// frames of coordinates.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cmath>

#include "Astrometry.h"
#include "SkyTerms.h"
#include "AxisMotion.h"
#include "TrackingChoice.h"
#include "mount/Geometry.h"
#include "common/ResultCodes.h"

using namespace host;

namespace {

constexpr double kSid = 15.04106864;

// --- Directions -------------------------------------------------------------------------------

// The driver's move rule (its open-loop move): 0/1 run axis 2 at -/+x, 2/3 run axis 1 at the
// hemisphere's sidereal rate +/- x. Applied for a second from a position on the given side and
// read back through the driver's own axis mapping, it tells which way the sky moved.
void skyMotion(int dir, bool northern, bool flipped, double& dRaArcsec, double& dDecArcsec) {
    const double x = 8 * kSid, s = northern ? 1.0 : -1.0, dt = 1.0;
    const geometry::Form form = flipped ? geometry::Form::Flipped : geometry::Form::Normal;
    const double ha0 = flipped ? -2.0 : 2.0, dec0 = northern ? 40.0 : -40.0;
    const geometry::AxisAngles a = geometry::skyToAxes(ha0, dec0, northern, form);
    double v1 = s * kSid, v2 = 0;  // tracking
    if (dir == 0) v2 = -x;
    if (dir == 1) v2 = x;
    if (dir == 2) v1 = s * kSid + x;
    if (dir == 3) v1 = s * kSid - x;
    const geometry::SkyPosition p = geometry::axesToSky(a.dAxis1 + v1 * dt / 3600,
                                                        a.dAxis2 + v2 * dt / 3600, northern, form);
    // Right ascension = sidereal time - hour angle; the sidereal time advanced by dt too.
    const double lstAdvanceH = kSid * dt / 3600 / 15;
    dRaArcsec = ((lstAdvanceH - (p.dHa - ha0)) * 15) * 3600;
    dDecArcsec = (p.dDec - dec0) * 3600;
}

TEST(Directions, EverySkyDirectionMovesTheSkyThatWayOnBothSidesAndHemispheres) {
    for (bool northern : {true, false}) {
        for (bool flipped : {false, true}) {
            for (SkyDirection d : {SkyDirection::North, SkyDirection::South, SkyDirection::East,
                                   SkyDirection::West}) {
                double dRa = 0, dDec = 0;
                skyMotion(driverDirection(d, northern, flipped), northern, flipped, dRa, dDec);
                const std::string where = std::string(skyDirectionName(d)) +
                                          (northern ? " north" : " south") +
                                          (flipped ? " flipped" : " normal");
                const double along = d == SkyDirection::North ? dDec
                                     : d == SkyDirection::South ? -dDec
                                     : d == SkyDirection::East  ? dRa
                                                                : -dRa;
                const double across = (d == SkyDirection::North || d == SkyDirection::South) ? dRa : dDec;
                EXPECT_NEAR(along, 8 * kSid, 1e-6) << where;
                EXPECT_NEAR(across, 0.0, 1e-6) << where;
            }
        }
    }
}

TEST(Directions, TheTable) {
    struct Case {
        bool northern, flipped;
        int north, south, east, west;
    };
    const Case cases[] = {
        {true, false, 1, 0, 3, 2},
        {true, true, 0, 1, 3, 2},
        {false, false, 1, 0, 2, 3},
        {false, true, 0, 1, 2, 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(driverDirection(SkyDirection::North, c.northern, c.flipped), c.north);
        EXPECT_EQ(driverDirection(SkyDirection::South, c.northern, c.flipped), c.south);
        EXPECT_EQ(driverDirection(SkyDirection::East, c.northern, c.flipped), c.east);
        EXPECT_EQ(driverDirection(SkyDirection::West, c.northern, c.flipped), c.west);
        for (int raw = 0; raw < 4; ++raw)
            EXPECT_EQ(driverDirection(skyDirectionOf(raw, c.northern, c.flipped), c.northern, c.flipped), raw);
    }
    EXPECT_EQ(parseSkyDirection("N"), SkyDirection::North);
    EXPECT_EQ(parseSkyDirection("west"), SkyDirection::West);
    EXPECT_FALSE(parseSkyDirection("2"));
    EXPECT_FALSE(parseSkyDirection("up"));
}

// --- Rates ------------------------------------------------------------------------------------

TEST(Rates, AbsoluteAndOffsetConvertThroughTheDriversAxisSpeed) {
    // The driver turns axis 1 at sidereal minus its RA offset: an absolute rate must come out
    // as that axis speed.
    for (double absolute : {kSid, kLunarRate, kSolarRate, 0.0, 30.0, -5.0}) {
        const double offset = raOffsetFromAbsolute(absolute);
        EXPECT_NEAR(kSid - offset, absolute, 1e-12);
        EXPECT_NEAR(absoluteFromRaOffset(offset), absolute, 1e-12);
    }
    EXPECT_NEAR(raOffsetFromAbsolute(kLunarRate), 0.529654, 1e-6) << "the Moon runs east";
    struct Mode {
        bool on;
        double ra, dec;
        TrackingMode mode;
    };
    const Mode modes[] = {{false, kSid, 0, TrackingMode::Off},
                          {true, kSid, 0, TrackingMode::Sidereal},
                          {true, 14.511415, 0, TrackingMode::Lunar},
                          {true, 15.0, 0, TrackingMode::Solar},
                          {true, 15.0, 2.0, TrackingMode::Custom},
                          {true, 15.1, 0, TrackingMode::Custom},
                          // The driver stores 15.0410681 as the offset while tracking is off.
                          {true, absoluteFromRaOffset(0.0), 0, TrackingMode::Sidereal}};
    for (const Mode& m : modes)
        EXPECT_EQ(trackingModeOf(m.on, m.ra, m.dec), m.mode) << m.ra << " " << m.dec;
    EXPECT_EQ(parseTrackingMode("Lunar"), TrackingMode::Lunar);
    EXPECT_EQ(parseTrackingMode("on"), TrackingMode::Sidereal);
    EXPECT_FALSE(parseTrackingMode("custom"));
}

// --- Each axis's motion ----------------------------------------------------------------------

// Which end comes first and which are due, at fixed instants: a jog with no end never is.
TEST(AxisMotion, EachAxisEndsOnItsOwnTime) {
    using Clock = AxisMotion::Clock;
    const Clock::time_point t0{};
    const auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
    AxisMotion axes;
    EXPECT_FALSE(axes.nextEnd());
    axes.start(MountAxis::Dec, {Motion::Guide, 1, 0, at(1000), ""});
    axes.start(MountAxis::Ra, {Motion::Guide, 3, 0, at(400), ""});
    EXPECT_EQ(axes.nextEnd(), at(400));
    struct Case {
        int ms;
        std::vector<MountAxis> due;
    } cases[] = {{399, {}}, {400, {MountAxis::Ra}}, {1000, {MountAxis::Ra, MountAxis::Dec}}};
    for (const Case& c : cases) EXPECT_EQ(axes.due(at(c.ms)), c.due) << c.ms;
    axes.end(MountAxis::Ra);
    EXPECT_EQ(axes.nextEnd(), at(1000));
    EXPECT_EQ(axes.summary(), Motion::Guide);
    axes.start(MountAxis::Ra, {Motion::Jog, 2, 5, std::nullopt, ""});
    EXPECT_EQ(axes.due(at(5000)), std::vector<MountAxis>{MountAxis::Dec}) << "a jog until stopped is never due";
    axes.end(MountAxis::Dec);
    EXPECT_FALSE(axes.nextEnd());
    EXPECT_EQ(axes.summary(), Motion::Jog);
}

// --- The tracking choice ---------------------------------------------------------------------

// The call that puts a choice on the mount, and whether the driver already holds it: off is
// off whatever the rates kept, sidereal has its own call, anything else goes as offsets.
TEST(TrackingChoice, TheCallForEachChoiceAndWhenTheDriverHoldsIt) {
    TrackingChoice lunar;
    lunar.chooseRate(TrackingMode::Lunar);
    TrackingChoice offLunar = lunar;
    offLunar.on = false;
    TrackingChoice decOnly;
    decOnly.chooseOffsets(0.0, 5.0);
    struct Case {
        TrackingChoice c;
        TrackingCall::Kind kind;
        TrackingMode mode, rateMode;
    } cases[] = {
        {TrackingChoice{}, TrackingCall::Sidereal, TrackingMode::Sidereal, TrackingMode::Sidereal},
        {lunar, TrackingCall::Rates, TrackingMode::Lunar, TrackingMode::Lunar},
        {offLunar, TrackingCall::Off, TrackingMode::Off, TrackingMode::Lunar},
        {decOnly, TrackingCall::Rates, TrackingMode::Custom, TrackingMode::Custom},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trackingCallFor(c.c).kind, c.kind) << trackingModeName(c.mode);
        EXPECT_EQ(c.c.mode(), c.mode);
        EXPECT_EQ(c.c.rateMode(), c.rateMode);
    }
    EXPECT_NEAR(trackingCallFor(lunar).raOffset, kSiderealRate - kLunarRate, 1e-9);
    EXPECT_TRUE(driverHolds(lunar, true, kSiderealRate - kLunarRate, 0.0));
    EXPECT_FALSE(driverHolds(lunar, true, 0.0, 0.0)) << "the driver's end of a move is sidereal";
    EXPECT_FALSE(driverHolds(lunar, false, kSiderealRate - kLunarRate, 0.0));
    EXPECT_TRUE(driverHolds(offLunar, false, 0.0, 0.0)) << "off holds whatever the rates";
    EXPECT_FALSE(driverHolds(decOnly, true, 0.0, 0.0));
}

// --- Guards -----------------------------------------------------------------------------------

TEST(Guards, ParkedAlwaysRefusedHorizonUnlessForced) {
    struct Case {
        double alt, limit;
        bool parked, force;
        Refusal expected;
    };
    const Case cases[] = {
        {30, 0, false, false, Refusal::None},
        {-1, 0, false, false, Refusal::BelowHorizon},
        {-1, 0, false, true, Refusal::None},
        {4.9, 5, false, false, Refusal::BelowHorizon},
        {5, 5, false, false, Refusal::None},
        {30, 0, true, false, Refusal::Parked},
        {30, 0, true, true, Refusal::Parked},
        {-20, 0, true, true, Refusal::Parked},
        {std::nan(""), 0, false, false, Refusal::BelowHorizon},
    };
    for (const Case& c : cases) {
        const GuardResult g = checkTarget("go there", c.alt, c.limit, c.parked, c.force);
        EXPECT_EQ(g.refusal, c.expected) << c.alt << " " << c.limit << " " << c.parked << c.force;
        EXPECT_EQ(g.reason.empty(), c.expected == Refusal::None);
    }
    EXPECT_NE(checkTarget("go there", -3, 0, false, false).reason.find("below the horizon limit"), std::string::npos);
    EXPECT_EQ(checkTarget("go there", 30, 0, true, false).reason, "the mount is parked: unpark it first");
}

// --- Words ------------------------------------------------------------------------------------

TEST(Words, OneTextForEveryCodeAsTheLineShowedIt) {
    struct Case {
        int code;
        LineFacts facts;
        const char* expected;
    };
    const Case cases[] = {
        {kErrNotLinked, {}, "not linked to the mount"},
        {kErrPortOpen, {"COM1", true, ENOENT, false}, "no serial port chosen (the driver's default is \"COM1\")"},
        {kErrPortOpen, {"/dev/ttyUSB0", false, ENOENT, false}, "/dev/ttyUSB0 does not exist"},
        {kErrPortOpen, {"/dev/ttyUSB0", false, EWOULDBLOCK, false}, "held by another program"},
        {kErrCommandFailed, {"/dev/ttyUSB0", false, EIO, false}, "the serial adapter went away (/dev/ttyUSB0)"},
        {kErrCommandFailed, {"/dev/ttyUSB0", false, 0, true},
         "no answer from the mount on /dev/ttyUSB0: check power and cable"},
        {kErrNoValidReply, {"/dev/pts/3", false, 0, false}, "no valid reply from the mount on /dev/pts/3"},
        {kSerialErrorCodeBase + EACCES, {"/dev/ttyS0", false, 0, false}, "no permission"},
        {kOk, {}, "ok"},
    };
    for (const Case& c : cases) {
        const std::string t = resultText(c.code, c.facts);
        EXPECT_NE(t.find(c.expected), std::string::npos) << c.code << ": " << t;
    }
}

// "No permission" names the device's owner, group and mode, and the fix that fits: joining the
// group helps only a user outside a group that may read and write it; a pseudo-terminal (the
// simulator's) is its owner's alone unless shared. Files of another owner need root to make.
TEST(Words, NoPermissionNamesTheDevicesOwnerGroupAndModeAndTheFix) {
    if (::geteuid() != 0) GTEST_SKIP() << "making devices of another owner needs root";
    const struct passwd* nobodyEntry = ::getpwnam("nobody");
    ASSERT_TRUE(nobodyEntry);
    const uid_t nobody = nobodyEntry->pw_uid;
    const struct group* g = ::getgrnam("dialout");
    ASSERT_TRUE(g);
    const gid_t dialout = g->gr_gid;  // before the next lookup overwrites the entry
    g = ::getgrnam("tty");
    ASSERT_TRUE(g);
    const gid_t ttyGroup = g->gr_gid;
    char path[] = "/tmp/mirelund-port.XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const int pty = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_TRUE(pty >= 0 && ::grantpt(pty) == 0 && ::unlockpt(pty) == 0);
    const std::string tty = ::ptsname(pty);
    struct Case {
        std::string port;
        gid_t group;
        mode_t mode;
        const char* expected;
    };
    const Case cases[] = {
        {path, dialout, 0660,
         "(owner nobody, group dialout, mode -rw-rw----): this user is not in group dialout (sudo usermod -aG dialout"},
        {path, 0, 0600, "(owner nobody, group root, mode -rw-------): only nobody may read and write it"},
        {tty, ttyGroup, 0620, "owner nobody, group tty, mode crw--w----): a pseudo-terminal is its owner's alone"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(::chown(c.port.c_str(), nobody, c.group), 0);
        ASSERT_EQ(::chmod(c.port.c_str(), c.mode), 0);
        const std::string t = resultText(kErrPortOpen, {c.port, false, EACCES, false});
        EXPECT_EQ(t.rfind("no permission to open " + c.port + " (", 0), 0u) << t;
        EXPECT_NE(t.find(c.expected), std::string::npos) << t;
    }
    // In the device's group, which may read and write it: no advice to join it.
    ASSERT_EQ(::chown(path, nobody, 0), 0);
    ASSERT_EQ(::chmod(path, 0660), 0);
    const std::string inGroup = resultText(kErrPortOpen, {path, false, EACCES, false});
    EXPECT_EQ(inGroup, "no permission to open " + std::string(path) + " (owner nobody, group root, mode -rw-rw----)");
    ::close(pty);
    ::unlink(path);
}

// Every front end shows these words; what to type or click is each one's own hint, so no
// command, option or quoted word of one front end may be in them.
TEST(Words, NeutralForEveryFrontEndWithTheHintApart) {
    struct Case {
        int code;
        LineFacts facts;
        Hint hint;
    };
    const Case cases[] = {
        {kErrNotLinked, {}, Hint::Link},
        {kErrNotLinkedEngine, {}, Hint::Link},
        {kErrPortOpen, {"COM1", true, ENOENT, false}, Hint::ChoosePort},
        {kErrPortOpen, {"/dev/ttyUSB0", false, ENOENT, false}, Hint::CheckPort},
        {kSerialErrorCodeBase + ENOENT, {"/dev/ttyUSB0", false, 0, false}, Hint::CheckPort},
        {kErrPortOpen, {"/dev/ttyUSB0", false, EWOULDBLOCK, false}, Hint::None},
        {kErrCommandFailed, {"/dev/ttyUSB0", false, EIO, false}, Hint::None},
        {kErrNoValidReply, {"/dev/pts/3", false, 0, true}, Hint::None},
    };
    for (const Case& c : cases) {
        const std::string t = resultText(c.code, c.facts);
        EXPECT_EQ(hintFor(c.code, c.facts), c.hint) << c.code << ": " << t;
        EXPECT_EQ(t.find_first_of("`"), std::string::npos) << t;
        EXPECT_EQ(t.find("--"), std::string::npos) << t;
        EXPECT_EQ(t.find(" run "), std::string::npos) << t;
    }
    const std::string below = checkTarget("go there", -3, 0, false, false).reason;
    EXPECT_EQ(below.find("--"), std::string::npos) << below;
}

// --- Coordinates ------------------------------------------------------------------------------

// 2026-03-20T14:46:00Z, the March equinox; the site of the end-to-end tests.
constexpr double kEquinox2026 = 1774017960.0;
Observer site(double lat = 50.0, double lon = 10.0) {
    Observer o;
    o.site = {lat, lon};
    return o;
}

double sepArcsec(const RaDec& a, const RaDec& b) {
    const double d2r = M_PI / 180;
    const double ra1 = a.raHours * 15 * d2r, ra2 = b.raHours * 15 * d2r;
    const double c = std::sin(a.decDeg * d2r) * std::sin(b.decDeg * d2r) +
                     std::cos(a.decDeg * d2r) * std::cos(b.decDeg * d2r) * std::cos(ra1 - ra2);
    return std::acos(std::min(1.0, c)) / d2r * 3600;
}

TEST(Coordinates, J2000ToObservedAndBackInEveryFrame) {
    struct Case {
        double lat, ra, dec;
    };
    const Case cases[] = {{50, 18.6156, 38.78}, {50, 2.53, 89.26},  {50, 6.0, 5.0},
                          {-33, 14.66, -60.83}, {-33, 6.40, -52.7}, {0.5, 12.0, 0.0}};
    for (const Case& c : cases) {
        const Observer o = site(c.lat);
        for (double t : {kEquinox2026, kEquinox2026 + 4 * 3600.0, kEquinox2026 + 11 * 3600.0}) {
            const RaDec j2000{c.ra, c.dec};
            const Observed ob = observedFromJ2000(j2000, t, o);
            if (ob.altDeg < 5) continue;  // refraction is only inverted to the arcsecond above that
            EXPECT_LT(sepArcsec(j2000FromObserved(ob.haHours, ob.decDeg, t, o), j2000), 0.05)
                << c.ra << " " << c.dec << " at " << t;
            const RaDec app = apparentFromJ2000(j2000, t);
            const Observed ob2 = observedFromApparent(app, t, o);
            EXPECT_LT(sepArcsec({ob.haHours, ob.decDeg}, {ob2.haHours, ob2.decDeg}), 0.05);
            EXPECT_LT(sepArcsec(apparentFromObserved(ob.haHours, ob.decDeg, t, o), app), 0.05);
            // The driver's right ascension carries the observed hour angle exactly.
            const double mountRa = mountRaFromHourAngle(ob.haHours, t, o);
            EXPECT_NEAR(hourAngleFromMountRa(mountRa, t, o), ob.haHours, 1e-9);
            // Mount coordinates pass through unchanged.
            const RaDec m{mountRa, ob.decDeg};
            const Observed om = observedFrom(Coordinates::Mount, m, t, o);
            const RaDec back = fromObserved(Coordinates::Mount, om.haHours, om.decDeg, t, o);
            EXPECT_NEAR(back.raHours, m.raHours, 1e-9);
            EXPECT_EQ(back.decDeg, m.decDeg);
        }
    }
}

TEST(Coordinates, KnownValues) {
    // Precession over 26.2 years at RA 0, Dec 0: 3.075 s and 20.04" a year, within the sum
    // of nutation (17") and aberration (20").
    const RaDec app = apparentFromJ2000({0.0, 0.0}, kEquinox2026);
    EXPECT_NEAR(app.raHours * 3600 * 15, 3.075 * 15 * 26.22, 40.0);
    EXPECT_NEAR(app.decDeg * 3600, 20.04 * 26.22, 40.0);

    // The Sun at the equinox stands on the equator at the equinox of date.
    RaDec sun;
    ASSERT_TRUE(solarSystemBody("sun", kEquinox2026, site(), sun));
    const RaDec sunApp = apparentFromJ2000(sun, kEquinox2026);
    EXPECT_LT(std::fabs(sunApp.decDeg) * 3600, 60.0);
    EXPECT_LT(std::min(sunApp.raHours, 24 - sunApp.raHours) * 15 * 3600, 60.0);

    // Refraction at 45 degrees (1013 hPa, 10 C): about 58".
    const Observer o = site();
    const Observed ob = observedFromJ2000({10.0, 60.0}, kEquinox2026, o);
    Observer vacuum = o;
    vacuum.weather.pressureHpa = 0;
    const Observed geo = observedFromJ2000({10.0, 60.0}, kEquinox2026, vacuum);
    const double lift = (ob.altDeg - geo.altDeg) * 3600;
    EXPECT_NEAR(lift, 58.0 / std::tan(geo.altDeg * M_PI / 180), 3.0) << "at altitude " << geo.altDeg;

    // The Moon from the site and from the far side of the Earth: the parallax between them
    // is twice the horizontal parallax at most (about 2 x 1 degree), and more than none.
    RaDec moon, antipode;
    ASSERT_TRUE(solarSystemBody("moon", kEquinox2026, o, moon));
    ASSERT_TRUE(solarSystemBody("moon", kEquinox2026, site(-50.0, -170.0), antipode));
    const double parallax = sepArcsec(moon, antipode) / 3600;
    EXPECT_GT(parallax, 0.3);
    EXPECT_LT(parallax, 2.1);
    EXPECT_FALSE(solarSystemBody("pluto", kEquinox2026, o, moon));
}

TEST(Coordinates, PrintedWrapsAndFrameNames) {
    EXPECT_EQ(wrapHours(24.0), 0.0);
    EXPECT_EQ(wrapHours(23.99999999), 0.0);
    EXPECT_NEAR(wrapHours(-1.0), 23.0, 1e-12);
    EXPECT_EQ(wrapDegrees(360.0), 0.0);
    EXPECT_EQ(wrapDegrees(359.999), 0.0);
    Coordinates c;
    ASSERT_TRUE(parseCoordinates("JNow", c));
    EXPECT_EQ(c, Coordinates::Apparent);
    ASSERT_TRUE(parseCoordinates("mount", c));
    EXPECT_EQ(c, Coordinates::Mount);
    EXPECT_FALSE(parseCoordinates("b1950", c));
}

}  // namespace
