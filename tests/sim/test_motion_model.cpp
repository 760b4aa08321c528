#include <gtest/gtest.h>

#include <cmath>

#include "Clock.h"
#include "MotionModel.h"

using namespace mirelund::sim;

namespace {

// The motion time the driver assumes for a goto of `deg` degrees.
double expectedDuration(double deg, double v, double c) {
    const double d = std::fabs(deg) * 3600.0;
    return v * v / c > d ? 2.0 * std::sqrt(d / c) : 2.0 * v / c + (d - v * v / c) / v;
}

struct GotoCase {
    const char* name;
    double from, to, speed, accel;
    bool reachesFullSpeed;
};

std::ostream& operator<<(std::ostream& os, const GotoCase& c) { return os << c.name; }

class GotoProfiles : public ::testing::TestWithParam<GotoCase> {};

TEST_P(GotoProfiles, DurationEndPointAndShape) {
    const GotoCase& c = GetParam();
    Axis ax(c.from, 0.0, c.speed, c.accel, 100.0);
    ax.startGoto(100.0, c.to);
    const double T = expectedDuration(c.to - c.from, c.speed, c.accel);

    EXPECT_NEAR(ax.gotoEnd() - 100.0, T, 1e-9);
    EXPECT_TRUE(ax.moving(100.0 + 0.5 * T));
    EXPECT_TRUE(ax.moving(100.0 + T - 1e-6));
    EXPECT_FALSE(ax.moving(ax.gotoEnd()));
    EXPECT_DOUBLE_EQ(ax.position(ax.gotoEnd()), c.to);
    // Symmetric profile: half-way in time is half-way in angle.
    EXPECT_NEAR(ax.position(100.0 + 0.5 * T), 0.5 * (c.from + c.to), 1e-9);
    // Monotonic towards the target, never past it.
    const double sign = c.to > c.from ? 1.0 : -1.0;
    double last = c.from;
    for (int i = 1; i <= 100; ++i) {
        const double p = ax.position(100.0 + T * i / 100.0);
        EXPECT_GE(sign * (p - last), -1e-12) << i;
        EXPECT_LE(sign * (p - c.to), 1e-12) << i;
        last = p;
    }
    const double peak = std::fabs(ax.velocity(100.0 + 0.5 * T));
    if (c.reachesFullSpeed)
        EXPECT_DOUBLE_EQ(peak, c.speed);
    else
        EXPECT_LT(peak, c.speed);
    EXPECT_GT(sign * ax.velocity(100.0 + 0.5 * T), 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    Axis, GotoProfiles,
    ::testing::Values(GotoCase{"trapezoid", 0.0, 10.0, 10800, 3600, true},
                      GotoCase{"trapezoidBackwards", 20.0, -70.0, 10800, 3600, true},
                      GotoCase{"triangle", 0.0, 5.0, 10800, 3600, false},
                      GotoCase{"triangleBackwards", -30.0, -30.5, 10800, 3600, false},
                      GotoCase{"exactlyFullSpeed", 0.0, 9.0, 10800, 3600, true},
                      GotoCase{"slowMount", 10.0, 40.0, 3600, 900, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GotoProfile, KnownNumbers) {
    // 10 deg at 3 deg/s and 1 deg/s^2: 3 s up, 1/3 s cruise, 3 s down.
    const GotoProfile t = planGoto(0.0, 10.0, 10800, 3600);
    EXPECT_NEAR(t.duration(), 6.0 + 1.0 / 3.0, 1e-12);
    EXPECT_NEAR(profilePosition(t, 3.0), 4.5, 1e-12);
    EXPECT_DOUBLE_EQ(profileVelocity(t, 3.1), 10800.0);
    // 5 deg never reaches full speed: 2 * sqrt(5) s.
    const GotoProfile g = planGoto(0.0, 5.0, 10800, 3600);
    EXPECT_NEAR(g.duration(), 2.0 * std::sqrt(5.0), 1e-12);
    EXPECT_NEAR(g.peak, 3600.0 * std::sqrt(5.0), 1e-9);
    // A goto to where the axis already is ends at once.
    EXPECT_EQ(planGoto(3.0, 3.0, 10800, 3600).duration(), 0.0);
}

TEST(Axis, TracksAtItsVelocityAndResumesTrackingAfterAGoto) {
    VirtualClock clock(0.0);
    Axis ax(0.0, kSiderealRate, 10800, 3600, clock.now());
    clock.set(3600.0);
    EXPECT_NEAR(ax.position(clock.now()), kSiderealRate, 1e-9);  // one hour: 15.04 deg
    EXPECT_FALSE(ax.moving(clock.now()));

    ax.startGoto(clock.now(), -20.0);
    const double end = ax.gotoEnd();
    EXPECT_LT(ax.velocity(clock.now() + 1.0), 0.0);
    EXPECT_DOUBLE_EQ(ax.position(end), -20.0);
    EXPECT_NEAR(ax.position(end + 100.0), -20.0 + 100.0 * kSiderealRate / 3600.0, 1e-9);
    EXPECT_DOUBLE_EQ(ax.velocity(end + 100.0), kSiderealRate);
    EXPECT_EQ(ax.mode(end + 100.0), AxisMode::Track);
}

TEST(Axis, TrackingChangedDuringAGotoAppliesFromItsEnd) {
    Axis ax(0.0, kSiderealRate, 10800, 3600, 0.0);
    ax.startGoto(0.0, 10.0);
    ax.setTracking(1.0, 0.0);  // park: tracking off while the goto runs
    EXPECT_TRUE(ax.moving(2.0));
    EXPECT_DOUBLE_EQ(ax.position(ax.gotoEnd() + 500.0), 10.0);
}

TEST(Axis, MoveRunsUntilStoppedThenTrackingResumes) {
    Axis ax(10.0, kSiderealRate, 10800, 3600, 0.0);
    ax.startMove(100.0, -120.0);
    const double p0 = 10.0 + 100.0 * kSiderealRate / 3600.0;
    EXPECT_TRUE(ax.moving(150.0));
    EXPECT_DOUBLE_EQ(ax.velocity(150.0), -120.0);
    EXPECT_NEAR(ax.position(130.0), p0 - 30.0 * 120.0 / 3600.0, 1e-9);

    ax.stop(130.0);
    const double stopped = p0 - 1.0;
    EXPECT_FALSE(ax.moving(130.0));
    EXPECT_DOUBLE_EQ(ax.velocity(131.0), kSiderealRate);
    EXPECT_NEAR(ax.position(190.0), stopped + 60.0 * kSiderealRate / 3600.0, 1e-9);
}

TEST(Axis, CommandsThatEndAMoveOrGoto) {
    // ve ends a move; the new tracking velocity holds.
    Axis a(0.0, kSiderealRate, 10800, 3600, 0.0);
    a.startMove(0.0, 500.0);
    a.setTracking(10.0, 0.0);
    EXPECT_FALSE(a.moving(10.0));
    EXPECT_NEAR(a.position(1000.0), 5000.0 / 3600.0, 1e-9);

    // p during a move starts a goto from where the axis is.
    Axis b(0.0, 0.0, 10800, 3600, 0.0);
    b.startMove(0.0, 3600.0);
    b.startGoto(10.0, 0.0);  // from 10 deg back to 0
    EXPECT_EQ(b.mode(10.5), AxisMode::Goto);
    EXPECT_NEAR(b.gotoEnd() - 10.0, expectedDuration(10.0, 10800, 3600), 1e-9);

    // x and y in the middle of a goto: the axis stays where it is, or where it is set.
    Axis c(0.0, 0.0, 10800, 3600, 0.0);
    c.startGoto(0.0, 50.0);
    const double mid = c.position(4.0);
    c.stop(4.0);
    EXPECT_DOUBLE_EQ(c.position(20.0), mid);
    c.startGoto(20.0, 0.0);
    c.setPosition(21.0, 33.0);
    EXPECT_FALSE(c.moving(21.0));
    EXPECT_DOUBLE_EQ(c.position(30.0), 33.0);
}

struct SkyCase {
    double a1, a2;
    bool northern;
    double ha, dec;
    bool beyond;
};

TEST(SkyPosition, AxisMappingOfATwoSidedMount) {
    const SkyCase cases[] = {
        {-75.0, -40.0, true, 1.0, 50.0, false}, {75.0, 40.0, true, -1.0, 50.0, true},
        {75.0, 40.0, false, 1.0, -50.0, false}, {-75.0, -40.0, false, -1.0, -50.0, true},
        {0.0, 0.0, true, 6.0, 90.0, false},     {0.0, 0.0, false, 6.0, -90.0, false},
        {105.0, -40.0, true, 13.0, 50.0, false},
    };
    for (const SkyCase& c : cases) {
        const SkyPosition s = skyPosition(c.a1, c.a2, c.northern);
        EXPECT_NEAR(s.hourAngle, c.ha, 1e-12) << c.a1 << " " << c.a2 << " " << c.northern;
        EXPECT_NEAR(s.declination, c.dec, 1e-12) << c.a1 << " " << c.a2;
        EXPECT_EQ(s.beyondPole, c.beyond) << c.a1 << " " << c.a2;
    }
    EXPECT_NEAR(altitude(0.0, 50.0, 50.0), 90.0, 1e-9);
    EXPECT_NEAR(altitude(6.0, 0.0, 50.0), 0.0, 1e-9);
    EXPECT_NEAR(altitude(12.0, 90.0, -30.0), -30.0, 1e-9);
}

// The driver uploads its meridian limit of 1 h as 18 deg and a horizon of 0 as -3.
Limits driverLimits(double latitude) {
    Limits l;
    l.haveLatitude = l.haveMeridian = l.haveHorizon = true;
    l.latitude = latitude;
    l.meridian = 1.0 * 15 + 3;
    l.horizon = 0.0 - 3;
    return l;
}

TEST(CheckLimits, MeridianOnEitherSideAndHorizon) {
    const Limits lim = driverLimits(50.0);
    struct Case {
        double ha, dec;
        bool beyond;
        LimitBreach want;
    };
    const Case cases[] = {
        {1.1, 60.0, true, LimitBreach::None},       // beyond the pole: up to 1.2 h past the meridian
        {1.3, 60.0, true, LimitBreach::Meridian},
        {-5.0, 60.0, true, LimitBreach::None},
        {13.1, 60.0, false, LimitBreach::None},     // normal side: 12 h more
        {13.3, 60.0, false, LimitBreach::Meridian},
        {6.0, 0.0, false, LimitBreach::None},       // on the horizon, above -3
        {6.0, -10.0, false, LimitBreach::Horizon},  // 7.6 deg below it
        {-5.0, -20.0, true, LimitBreach::Horizon},   // low in the east, beyond the pole
    };
    for (const Case& c : cases) {
        // Axes for this hour angle and declination in the north, on the given side.
        const double a1 = c.beyond ? (c.ha + 6.0) * 15.0 : (c.ha - 6.0) * 15.0;
        const double a2 = c.beyond ? 90.0 - c.dec : c.dec - 90.0;
        EXPECT_EQ(checkLimits(a1, a2, true, lim), c.want) << c.ha << " " << c.dec << " " << c.beyond;
    }
    // Limits not uploaded: nothing is outside them.
    EXPECT_EQ(checkLimits((6.0 - 6.0) * 15.0, -10.0 - 90.0, true, Limits{}), LimitBreach::None);
    // Southern sky: the same meridian rule on the mirrored axes.
    const Limits south = driverLimits(-35.0);
    EXPECT_EQ(checkLimits(-(1.3 + 6.0) * 15.0, -(-60.0 + 90.0), false, south), LimitBreach::Meridian);
    EXPECT_EQ(checkLimits(-(1.1 + 6.0) * 15.0, -(-60.0 + 90.0), false, south), LimitBreach::None);
}

class MountLimits : public ::testing::Test {
protected:
    // Beyond the pole at declination 60, half a degree of axis 1 short of the
    // 18-deg meridian limit, tracking at the sidereal rate.
    Mount make(const std::string& firmware) {
        MountConfig cfg;
        cfg.axis1 = (1.2 + 6.0) * 15.0 - 0.5;
        cfg.axis2 = 30.0;
        cfg.firmware = firmware;
        Mount m(cfg, 0.0);
        m.limits() = driverLimits(50.0);
        return m;
    }
    static constexpr double kCross = 0.5 * 3600.0 / kSiderealRate;  // about 119.7 s
};

TEST_F(MountLimits, TrackingStopsWhenTheMountPassesALimit) {
    Mount m = make("2.35");
    double stoppedAt = -1.0;
    for (double t = 1.0; t <= 300.0; t += 1.0)
        if (m.update(t) == LimitBreach::Meridian && stoppedAt < 0) stoppedAt = t;
    ASSERT_GT(stoppedAt, 0.0);
    EXPECT_NEAR(stoppedAt, kCross, 1.0);
    EXPECT_EQ(m.axis(1).trackingVelocity(), 0.0);
    EXPECT_EQ(m.axis(1).velocity(300.0), 0.0);
    EXPECT_NEAR(m.axis(1).position(300.0), (1.2 + 6.0) * 15.0, 0.01);
    EXPECT_EQ(m.update(301.0), LimitBreach::None);  // stopped: nothing more to do
}

TEST_F(MountLimits, NotEnforcedByOlderFirmwareNorDuringAGoto) {
    Mount old = make("2.34");
    for (double t = 1.0; t <= 300.0; t += 1.0) EXPECT_EQ(old.update(t), LimitBreach::None);
    EXPECT_DOUBLE_EQ(old.axis(1).trackingVelocity(), kSiderealRate);

    // A goto that ends past the limit: nothing happens while it runs, tracking
    // stops as soon as it is over.
    Mount m = make("2.40");
    m.axis(1).startGoto(0.0, 120.0);
    const double end = m.axis(1).gotoEnd();
    EXPECT_EQ(m.update(end - 0.01), LimitBreach::None);
    EXPECT_EQ(m.update(end + 0.01), LimitBreach::Meridian);
    EXPECT_EQ(m.axis(1).trackingVelocity(), 0.0);
}

TEST(Firmware, LeadingNumberOfTheVersionText) {
    EXPECT_DOUBLE_EQ(firmwareNumber("2.35"), 2.35);
    EXPECT_DOUBLE_EQ(firmwareNumber("2.4beta"), 2.4);
    EXPECT_DOUBLE_EQ(firmwareNumber("v2"), 0.0);
    EXPECT_DOUBLE_EQ(firmwareNumber(""), 0.0);
}

}  // namespace
