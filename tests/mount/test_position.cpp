// The position report with its limit monitor, and synchronisation.
#include <cmath>
#include <utility>

#include "MountTest.h"

namespace {

const Frames kReport = {"<1p?>", "<2p?>", "<1t?>", "<2t?>"};
const Frames kTrackingOff = {"<1ve0.000000>", "<2ve0.000000>"};

class PositionReport : public MountTest {
protected:
    // Pointing at hour angle h (hours) on the normal side in the north, declination 50.
    void pointAt(double dHa) {
        mount.angle[1] = (dHa - 6) * 15;
        mount.angle[2] = -40.0;
    }
    int report() {
        double dRa, dDec;
        return rig.driver->getRaDec(dRa, dDec);
    }
};

TEST_F(PositionReport, ReadsBothAxesThroughTheMappingAndAsksTheSlewState) {
    X2Mount& d = linked();
    TraceRecorder trace;
    rig.sky->siderealTime = 3.0;
    mount.angle[1] = 75.0;
    mount.angle[2] = 40.0;  // beyond the pole: hour angle -1, declination 50
    double dRa = 0, dDec = 0;
    ASSERT_EQ(d.getRaDec(dRa, dDec), 0);
    EXPECT_DOUBLE_EQ(dRa, 4.0);
    EXPECT_DOUBLE_EQ(dDec, 50.0);
    EXPECT_EQ(wire(), kReport);
    bool bBeyond = false;
    EXPECT_EQ(d.isBeyondPole(bBeyond), 0);
    EXPECT_TRUE(bBeyond);
    EXPECT_TRUE(trace.contains("[Mirelund::getHaAndDec] szResp = <1p75.000000"));
    // The horizontal conversion is asked with what was just reported.
    ASSERT_EQ(rig.sky->horizontalAsked.size(), 1u);
    EXPECT_DOUBLE_EQ(rig.sky->horizontalAsked[0].first, 4.0);
    EXPECT_DOUBLE_EQ(rig.sky->horizontalAsked[0].second, 50.0);

    // A single arm never reports beyond the pole; south flips the signs.
    engine().nMountType = 0;
    engine().bNorthern = false;
    mount.angle[2] = 10.0;
    ASSERT_EQ(d.getRaDec(dRa, dDec), 0);
    EXPECT_DOUBLE_EQ(dDec, -90.0);
    EXPECT_DOUBLE_EQ(dRa, 14.0);  // hour angle -11
    EXPECT_EQ(d.isBeyondPole(bBeyond), 0);
    EXPECT_FALSE(bBeyond);
}

// Answered in the '#' form, the report must say what the plain form says: the position, the
// side of the pier, and that a slew is still running.
TEST_F(PositionReport, HashFormRepliesReportTheSamePositionAndMotion) {
    X2Mount& d = linked();
    rig.sky->siderealTime = 22.0;
    mount.angle[1] = -75.0;
    mount.angle[2] = -40.0;  // hour angle 1, declination 50
    mount.moving[1] = true;
    mount.hashForm = true;
    double dRa = 0, dDec = 0;
    ASSERT_EQ(d.getRaDec(dRa, dDec), 0);
    EXPECT_DOUBLE_EQ(dRa, 21.0);
    EXPECT_DOUBLE_EQ(dDec, 50.0);
    EXPECT_EQ(wire(), (Frames{"<1p?>", "<2p?>", "<1t?>"})) << "axis 1 is moving";
    bool bComplete = true;
    ASSERT_EQ(d.slewIsComplete(bComplete), 0);
    EXPECT_FALSE(bComplete);
}

// A position that no double holds never reaches the host, and 24 h is reported as 0 h.
TEST_F(PositionReport, ValuesNoPositionCanBe) {
    X2Mount& d = linked();
    rig.port->on("<1p?>", "<1p1e400>");
    double dRa = -7, dDec = -7;
    EXPECT_EQ(d.getRaDec(dRa, dDec), 206);
    EXPECT_EQ(dRa, -7);
    EXPECT_EQ(dDec, -7);
    EXPECT_EQ(wire(), Frames{"<1p?>"});

    rig.sky->siderealTime = 23.0;
    mount.angle[1] = -105.0;  // hour angle -1
    mount.angle[2] = -40.0;
    ASSERT_EQ(d.getRaDec(dRa, dDec), 0);
    EXPECT_EQ(dRa, 0.0);
}

TEST_F(PositionReport, FailedSecondQueryReportsNothing) {
    X2Mount& d = linked();
    mount.angle[1] = 75.0;
    mount.angle[2] = 40.0;
    engine().bBeyondPole = false;
    mount.refuse("<2p?>");
    double dRa = -7, dDec = -7;
    EXPECT_EQ(d.getRaDec(dRa, dDec), 206);
    EXPECT_EQ(dRa, -7);
    EXPECT_EQ(dDec, -7);
    EXPECT_EQ(engine().dAxis1, 75.0);  // the first read is kept
    EXPECT_FALSE(engine().bBeyondPole);
    EXPECT_EQ(wire(), Frames{"<1p?>"} + thrice("<2p?>"));
    EXPECT_TRUE(rig.sky->horizontalAsked.empty());
}

TEST_F(PositionReport, FailedSlewStateQueryStillWritesThePosition) {
    X2Mount& d = linked();
    pointAt(1.0);
    mount.refuse("<1t?>");
    double dRa = -7, dDec = -7;
    EXPECT_EQ(d.getRaDec(dRa, dDec), 206);
    EXPECT_DOUBLE_EQ(dRa, 23.0);
    EXPECT_DOUBLE_EQ(dDec, 50.0);
    EXPECT_TRUE(rig.sky->horizontalAsked.empty());
}

TEST_F(PositionReport, FourthStrikeStopsTrackingAndTheFifthStopsItAgain) {
    linked();
    pointAt(1.0);
    rig.sky->altitude = -0.5;  // below the horizon limit 0.0
    for (int i = 1; i <= 3; ++i) {
        clearWire();
        ASSERT_EQ(report(), 0);
        EXPECT_EQ(wire(), kReport) << "strike " << i;
    }
    TraceRecorder trace;
    clearWire();
    ASSERT_EQ(report(), 0);
    EXPECT_EQ(wire(), kReport + kTrackingOff);
    EXPECT_FALSE(engine().bTracking);
    EXPECT_TRUE(trace.contains("setTrackingRates Called. Tracking On: false , Ra rate : "
                               "0.000000 , Dec rate: 0.000000 nerr 0"));
    clearWire();
    ASSERT_EQ(report(), 0);
    EXPECT_EQ(wire(), kReport + kTrackingOff);
    EXPECT_EQ(rig.driver->nLimitStrikes, 5);
}

TEST_F(PositionReport, InsideReportResetsTheCountAndSlewingReportsDoNotCount) {
    linked();
    pointAt(1.0);
    rig.sky->altitude = -0.5;
    report();
    report();
    report();
    mount.moving[1] = true;  // a slew runs: no monitor at all
    ASSERT_EQ(report(), 0);
    EXPECT_EQ(rig.driver->nLimitStrikes, 3);
    mount.moving[1] = false;
    rig.sky->altitude = 0.0;  // exactly on the limit is inside
    report();
    EXPECT_EQ(rig.driver->nLimitStrikes, 0);
    rig.sky->altitude = -0.5;
    clearWire();
    for (int i = 0; i < 3; ++i)
        report();
    EXPECT_EQ(wire(), kReport + kReport + kReport);
}

TEST_F(PositionReport, HorizontalConversionFailureIsPassedOnAndDecidesNothing) {
    linked();
    pointAt(1.0);
    rig.sky->altitude = -0.5;
    report();
    rig.sky->horizontalResult = 1234;
    EXPECT_EQ(report(), 1234);
    EXPECT_EQ(rig.driver->nLimitStrikes, 1);
}

TEST_F(PositionReport, FailedTrackingStopIsRetriedByTheNextReport) {
    linked();
    pointAt(1.0);
    rig.sky->altitude = -0.5;
    for (int i = 0; i < 3; ++i)
        report();
    mount.refuse("<1ve", 3);
    EXPECT_EQ(report(), 206);
    clearWire();
    EXPECT_EQ(report(), 0);
    EXPECT_EQ(wire(), kReport + kTrackingOff);
}

TEST_F(PositionReport, MeridianLimitBeyondThePole) {
    linked();
    rig.sky->altitude = -20.0;  // not looked at beyond the pole
    mount.angle[2] = 40.0;
    mount.angle[1] = (0.5 + 6) * 15;  // hour angle 0.5, inside the 1 h limit
    for (int i = 0; i < 4; ++i)
        report();
    EXPECT_EQ(rig.driver->nLimitStrikes, 0);
    mount.angle[1] = (1.5 + 6) * 15;
    report();
    EXPECT_EQ(rig.driver->nLimitStrikes, 1);
}

class Sync : public MountTest {};

TEST_F(Sync, KeepsTheSideOfTheLastReadAndChangesNoField) {
    X2Mount& d = linked();
    double dHa = 1.0;
    rig.sky->hourAngle = [&](double) { return dHa; };
    ASSERT_EQ(d.syncMount(5.0, 50.0), 0);
    dHa = -1.0;
    ASSERT_EQ(d.syncMount(5.0, 50.0), 0);
    engine().bBeyondPole = true;
    ASSERT_EQ(d.syncMount(5.0, 50.0), 0);
    EXPECT_EQ(wire(), (Frames{"<1y-75.000000>", "<2y-40.000000>", "<1y-105.000000>",
                              "<2y-40.000000>", "<1y75.000000>", "<2y40.000000>"}));
    EXPECT_EQ(engine().dAxis1, 0.0);
    EXPECT_EQ(engine().dAxis2, 0.0);
}

// Both axis angles are checked before the first command: nothing is synchronised by half.
TEST_F(Sync, NoNumberSendsNothing) {
    X2Mount& d = linked();
    rig.sky->hourAngle = [](double dRa) { return dRa; };
    for (const auto& [dRa, dDec] : {std::pair{1.0, std::nan("")}, std::pair{std::nan(""), 50.0},
                                    std::pair{1.0, HUGE_VAL}}) {
        EXPECT_EQ(d.syncMount(dRa, dDec), 206);
        EXPECT_EQ(engine().setAxisPositions(dRa, dDec), 4);
    }
    EXPECT_TRUE(wire().empty());
}

TEST_F(Sync, FailedCommandStopsTheSync) {
    X2Mount& d = linked();
    rig.sky->hourAngle = [](double) { return 1.0; };
    mount.refuse("<1y", 3);
    EXPECT_EQ(d.syncMount(5.0, 50.0), 206);
    EXPECT_EQ(wire(), thrice("<1y-75.000000>"));
    mount.refuse("<2y", 3);
    EXPECT_EQ(engine().setAxisPositions(1.0, 50.0), 4);
    EXPECT_EQ(engine().setAxisPositions(1.0, 50.0), 0);
}

}  // namespace
