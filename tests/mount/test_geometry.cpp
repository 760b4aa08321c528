#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mount/Geometry.h"

using namespace geometry;

namespace {
constexpr bool N = true, S = false;
constexpr int kTwoSided = 1, kSingleArm = 0;
}  // namespace

// The position read: axes in, hour angle, declination and side out.
struct ReadCase {
    const char* name;
    bool bNorthern;
    int nMountType;
    double dAxis1, dAxis2;
    double dHa, dDec;
    bool bBeyond;
};

TEST(AxisMapping, PositionReadTable) {
    const ReadCase cases[] = {
        {"north normal", N, kTwoSided, -75.0, -40.0, 1.0, 50.0, false},
        {"north beyond", N, kTwoSided, 75.0, 40.0, -1.0, 50.0, true},
        {"north single arm clamps", N, kSingleArm, 75.0, -10.0, -1.0, 90.0, false},
        {"south normal", S, kTwoSided, 75.0, 40.0, 1.0, -50.0, false},
        {"south beyond", S, kTwoSided, -75.0, -40.0, -1.0, -50.0, true},
        {"south single arm clamps", S, kSingleArm, 75.0, 10.0, -11.0, -90.0, false},
        {"north axis 2 at zero", N, kTwoSided, 0.0, 0.0, 6.0, 90.0, false},
        {"south axis 2 at zero", S, kTwoSided, 0.0, 0.0, 6.0, -90.0, false},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        const bool bBeyond = beyondPole(c.nMountType, c.bNorthern, c.dAxis2);
        const SkyPosition sky = axesToSky(c.dAxis1, c.dAxis2, c.bNorthern,
                                          readForm(c.nMountType, c.bNorthern, c.dAxis2));
        EXPECT_DOUBLE_EQ(sky.dHa, c.dHa);
        EXPECT_DOUBLE_EQ(sky.dDec, c.dDec);
        EXPECT_EQ(bBeyond, c.bBeyond);
    }
}

TEST(AxisMapping, EachFormRoundTripsInBothHemispheres) {
    for (bool bNorthern : {N, S})
        for (Form form : {Form::Normal, Form::Flipped})
            for (double dHa : {-7.5, -1.0, 0.0, 2.25, 11.0})
                for (double dDec : {-60.0, 0.0, 30.0, 89.0}) {
                    const AxisAngles axes = skyToAxes(dHa, dDec, bNorthern, form);
                    const SkyPosition back = axesToSky(axes.dAxis1, axes.dAxis2, bNorthern, form);
                    EXPECT_NEAR(back.dHa, dHa, 1e-12) << bNorthern << int(form) << dHa << dDec;
                    EXPECT_NEAR(back.dDec, dDec, 1e-12) << bNorthern << int(form) << dHa << dDec;
                }
}

TEST(AxisMapping, FormChoiceOfEachUser) {
    // Slews choose by the hour angle's sign (0 is normal), syncs by the side last read.
    EXPECT_EQ(slewForm(kTwoSided, 0.0), Form::Normal);
    EXPECT_EQ(slewForm(kTwoSided, -0.001), Form::Flipped);
    EXPECT_EQ(slewForm(kSingleArm, 2.0), Form::Flipped);
    EXPECT_EQ(syncForm(kTwoSided, false), Form::Normal);
    EXPECT_EQ(syncForm(kTwoSided, true), Form::Flipped);
    EXPECT_EQ(syncForm(kSingleArm, false), Form::Flipped);
    // A single arm is never beyond the pole, whichever way axis 2 lies.
    EXPECT_FALSE(beyondPole(kSingleArm, N, 40.0));
    EXPECT_FALSE(beyondPole(kSingleArm, S, -40.0));
}

TEST(AxisMapping, SyncTargetsKeepTheSide) {
    const AxisAngles east = skyToAxes(1.0, 50.0, N, syncForm(kTwoSided, false));
    EXPECT_DOUBLE_EQ(east.dAxis1, -75.0);
    EXPECT_DOUBLE_EQ(east.dAxis2, -40.0);
    const AxisAngles stay = skyToAxes(-1.0, 50.0, N, syncForm(kTwoSided, false));
    EXPECT_DOUBLE_EQ(stay.dAxis1, -105.0);
    EXPECT_DOUBLE_EQ(stay.dAxis2, -40.0);
    const AxisAngles beyond = skyToAxes(-1.0, 50.0, N, syncForm(kTwoSided, true));
    EXPECT_DOUBLE_EQ(beyond.dAxis1, 75.0);
    EXPECT_DOUBLE_EQ(beyond.dAxis2, 40.0);
}

TEST(PositionReport, RightAscensionWrapsOnce) {
    EXPECT_DOUBLE_EQ(rightAscension(1.0, 3.0), 22.0);
    EXPECT_DOUBLE_EQ(rightAscension(23.0, -2.0), 1.0);
    EXPECT_DOUBLE_EQ(rightAscension(23.0, -1.0), 0.0);  // 24 h is 0 h
    EXPECT_DOUBLE_EQ(rightAscension(0.0, 0.0), 0.0);
    EXPECT_DOUBLE_EQ(rightAscension(12.0, 2.0), 10.0);
}

TEST(PositionReport, LimitTable) {
    struct Case {
        bool bBeyond;
        double dHa, dAlt;
        bool bOutside;
    } cases[] = {
        // Not beyond, horizon 0.0, meridian 1.0: the horizon, or 12 hours past the meridian.
        {false, 2.0, -0.5, true},
        {false, 2.0, 0.0, false},
        {false, 13.0, 30.0, false},
        {false, 13.5, 30.0, true},
        // Beyond: the meridian alone, the altitude is not looked at.
        {true, 1.0, 30.0, false},
        {true, 1.5, 30.0, true},
        {true, 0.5, -20.0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outsideLimits(c.bBeyond, c.dHa, c.dAlt, 1.0, 0.0), c.bOutside)
            << c.bBeyond << " " << c.dHa << " " << c.dAlt;
}

TEST(SlewCompensation, TrapezoidTriangleAndStandstill) {
    // 216000" with 32400" of ramps: 6 s of ramps and 17 s at full speed.
    EXPECT_DOUBLE_EQ(slewSeconds(216000, 10800, 3600), 23.0);
    // Equality counts as reaching full speed: 6 s of ramps, nothing between.
    EXPECT_DOUBLE_EQ(slewSeconds(32400, 10800, 3600), 6.0);
    EXPECT_DOUBLE_EQ(slewSeconds(18000, 10800, 3600), 2 * std::sqrt(5.0));
    EXPECT_DOUBLE_EQ(slewSeconds(0, 10800, 3600), 0.0);
}

TEST(SlewCompensation, ControllerValuesThatAreNoSpeedGiveNoCompensation) {
    const double kNaN = std::numeric_limits<double>::quiet_NaN();
    const double kInf = std::numeric_limits<double>::infinity();
    const double bad[] = {0.0, -3600.0, kNaN, kInf};
    for (double d : bad) {
        EXPECT_EQ(slewSeconds(216000, d, 3600), 0.0) << "speed " << d;
        EXPECT_EQ(slewSeconds(216000, 10800, d), 0.0) << "accel " << d;
        const double dTarget = compensatedAxis1(-60.0, 0.0, 0.0, N, d, d);
        EXPECT_EQ(dTarget, -60.0) << d;
    }
    EXPECT_EQ(slewSeconds(kInf, 10800, 3600), 0.0);
    // An acceleration so small that the time overflows is no estimate either.
    EXPECT_EQ(slewSeconds(216000, 10800, 1e-320), 0.0);
}

TEST(SlewCompensation, AdvancesWithTheSkyInEachHemisphere) {
    // 23 s of slew: the sky turns 23 * 15.04106864 arcseconds meanwhile.
    const double dTurn = 23 * 15.04106864 / 3600;
    EXPECT_DOUBLE_EQ(compensatedAxis1(-60.0, 0.0, 0.0, N, 10800, 3600), -60.0 + dTurn);
    EXPECT_DOUBLE_EQ(compensatedAxis1(60.0, 0.0, 0.0, S, 10800, 3600), 60.0 - dTurn);
    // The offset is added to the target but does not lengthen the distance.
    EXPECT_DOUBLE_EQ(compensatedAxis1(-60.0, 0.0, 0.5, N, 10800, 3600), -59.5 + dTurn);
}
