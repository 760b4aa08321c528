// The tracking command, its faces, and the motion-state query.
#include <cmath>

#include "MountTest.h"

namespace {

// One row holds the engine's state, the arguments of the call, the frames expected on the wire and
// the values that trackingRates must report afterwards.
struct TrackingCase {
    const char* name;
    bool bNorthern;
    int nMountType;
    bool bBeyond;
    bool bOn, bIgnore;
    double dRa, dDec;
    Frames frames;
    bool bTracking;
    double dRaRate, dDecRate;
};

class TrackingCommand : public MountTest {};

// Axis 1 runs at the sidereal rate minus the right ascension rate, so 1.0 gives 14.041069, and the
// result is negated in the south. Axis 2 runs at the declination rate, negated beyond the pole or
// on a single arm but not by the hemisphere. Sidereal and off ignore the rates passed in: off
// stores 15.0410681 and 0, sidereal stores zeros. A custom rate equal to sidereal stops axis 1
// while tracking still counts as on.
TEST_F(TrackingCommand, WireAndFieldsForEveryShape) {
    const TrackingCase cases[] = {
        {"sidereal north", true, 1, false, true, true, 7, 7,
         {"<1ve15.041069>", "<2ve0.000000>"}, true, 0.0, 0.0},
        {"sidereal south", false, 1, false, true, true, 0, 0,
         {"<1ve-15.041069>", "<2ve0.000000>"}, true, 0.0, 0.0},
        {"off", true, 1, false, false, false, 3, 3,
         {"<1ve0.000000>", "<2ve0.000000>"}, false, 15.0410681, 0.0},
        {"custom north", true, 1, false, true, false, 1.0, 2.0,
         {"<1ve14.041069>", "<2ve2.000000>"}, true, 1.0, 2.0},
        {"custom beyond the pole", true, 1, true, true, false, 1.0, 2.0,
         {"<1ve14.041069>", "<2ve-2.000000>"}, true, 1.0, 2.0},
        {"custom single arm", true, 0, false, true, false, 1.0, 2.0,
         {"<1ve14.041069>", "<2ve-2.000000>"}, true, 1.0, 2.0},
        {"custom south", false, 1, false, true, false, 1.0, 2.0,
         {"<1ve-14.041069>", "<2ve2.000000>"}, true, 1.0, 2.0},
        {"custom south beyond", false, 1, true, true, false, 1.0, 2.0,
         {"<1ve-14.041069>", "<2ve-2.000000>"}, true, 1.0, 2.0},
        {"custom at the sidereal rate", true, 1, false, true, false, 15.04106864, 0.0,
         {"<1ve0.000000>", "<2ve0.000000>"}, true, 15.04106864, 0.0},
        {"zero dec rate on a single arm keeps its sign", true, 0, false, true, false, 0.0, 0.0,
         {"<1ve15.041069>", "<2ve-0.000000>"}, true, 0.0, 0.0},
    };
    X2Mount& d = linked();
    for (const TrackingCase& c : cases) {
        SCOPED_TRACE(c.name);
        clearWire();
        engine().bNorthern = c.bNorthern;
        engine().nMountType = c.nMountType;
        engine().bBeyondPole = c.bBeyond;
        ASSERT_EQ(d.setTrackingRates(c.bOn, c.bIgnore, c.dRa, c.dDec), 0);
        EXPECT_EQ(wire(), c.frames);
        // The outputs start at values that differ from the expected ones, so a call that writes
        // nothing fails the checks.
        bool bOn = !c.bTracking;
        double dRa = -1, dDec = -1;
        ASSERT_EQ(d.trackingRates(bOn, dRa, dDec), 0);
        EXPECT_EQ(bOn, c.bTracking);
        EXPECT_DOUBLE_EQ(dRa, c.dRaRate);
        EXPECT_DOUBLE_EQ(dDec, c.dDecRate);
    }
}

TEST_F(TrackingCommand, OffAndSiderealFacesAndTheirTrace) {
    X2Mount& d = linked();
    TraceRecorder trace;
    ASSERT_EQ(d.trackingOff(), 0);
    EXPECT_EQ(wire(), (Frames{"<1ve0.000000>", "<2ve0.000000>"}));
    EXPECT_FALSE(engine().bTracking);
    // The field holds the sidereal rate while tracking is off, although the trace line for the
    // same call shows 0.000000.
    EXPECT_EQ(engine().dRaRate, 15.0410681);
    clearWire();
    ASSERT_EQ(d.siderealTrackingOn(), 0);
    EXPECT_EQ(wire(), (Frames{"<1ve15.041069>", "<2ve0.000000>"}));
    EXPECT_TRUE(engine().bTracking);
    EXPECT_EQ(engine().dRaRate, 0.0);
    EXPECT_TRUE(trace.contains(
        "setTrackingRates Called. Tracking On: false , Ra rate : 0.000000 , Dec rate: "
        "0.000000 nerr 0"));
    EXPECT_TRUE(trace.contains("setTrackingRates Called. Tracking On: true ,"));
    bool bOn;
    double dRa, dDec;
    d.trackingRates(bOn, dRa, dDec);
    EXPECT_TRUE(trace.contains("trackingRates Called. Tracking On: true , Ra rate : 0.000000"));
}

// The fields are stored before anything is sent, so after a failure they describe the requested
// tracking and not what the mount is doing. A refusal on axis 1 also keeps axis 2 from being
// commanded.
TEST_F(TrackingCommand, FailedAxis1CommandStopsWithTheNewShapeStored) {
    X2Mount& d = linked();
    mount.refuse("<1ve");
    EXPECT_EQ(d.setTrackingRates(true, false, 1.0, 2.0), 206);
    EXPECT_EQ(wire(), thrice("<1ve14.041069>"));
    EXPECT_TRUE(engine().bTracking);
    EXPECT_EQ(engine().dRaRate, 1.0);
    EXPECT_EQ(engine().dDecRate, 2.0);
    // No logger text for tracking failures.
    EXPECT_TRUE(rig.logger->messages.empty());

    clearWire();
    // Lifting the first refusal lets axis 1 stop, so the second call fails on axis 2 only.
    mount.refuse("<1ve", 0);
    mount.refuse("<2ve");
    EXPECT_EQ(d.trackingOff(), 206);
    EXPECT_EQ(wire(), Frames{"<1ve0.000000>"} + thrice("<2ve0.000000>"));
    EXPECT_FALSE(engine().bTracking);
}

// Rates that are not numbers store nothing and send nothing; rates that are ignored may be
// anything.
TEST_F(TrackingCommand, RatesThatAreNoNumbersChangeNothing) {
    X2Mount& d = linked();
    // These starting values differ from both the defaults and the arguments, so any store by a
    // refused call shows.
    engine().bTracking = false;
    engine().dRaRate = 4.0;
    engine().dDecRate = 5.0;
    EXPECT_EQ(d.setTrackingRates(true, false, std::nan(""), 0.0), 206);
    EXPECT_EQ(d.setTrackingRates(true, false, 1.0, HUGE_VAL), 206);
    EXPECT_TRUE(wire().empty());
    EXPECT_FALSE(engine().bTracking);
    EXPECT_EQ(engine().dRaRate, 4.0);
    EXPECT_EQ(engine().dDecRate, 5.0);
    // With the ignore flag set the rates are not checked, so NaN is accepted and plain sidereal
    // frames go out.
    EXPECT_EQ(d.setTrackingRates(true, true, std::nan(""), std::nan("")), 0);
    EXPECT_EQ(wire(), (Frames{"<1ve15.041069>", "<2ve0.000000>"}));
}

// The three commands test the link before they touch the mutex, whereas trackingRates takes the
// lock first and releases it again on its refusal.
TEST_F(TrackingCommand, FacesAnswerNotLinkedAndTrackingRatesLocksFirst) {
    X2Mount& d = rig.create();
    EXPECT_EQ(d.setTrackingRates(true, true, 0, 0), 215);
    EXPECT_EQ(d.trackingOff(), 215);
    EXPECT_EQ(d.siderealTrackingOn(), 215);
    EXPECT_EQ(rig.mutex->locks, 0);
    bool bOn = false;
    double dRa = -1, dDec = -1;
    EXPECT_EQ(d.trackingRates(bOn, dRa, dDec), 215);
    EXPECT_EQ(rig.mutex->locks, 1);
    EXPECT_EQ(rig.mutex->unlocks, 1);
    EXPECT_EQ(dRa, -1);  // outputs untouched
    EXPECT_TRUE(wire().empty());
}

class MotionState : public MountTest {};

// One moving axis is enough for an incomplete slew, so axis 2 is asked only when axis 1 stands
// still.
TEST_F(MotionState, AxisOneMovingIsAskedAlone) {
    linked();
    struct Case {
        bool bAxis1, bAxis2;
        Frames frames;
        bool bComplete;
    } cases[] = {
        {true, false, {"<1t?>"}, false},
        {false, true, {"<1t?>", "<2t?>"}, false},
        {false, false, {"<1t?>", "<2t?>"}, true},
    };
    for (const Case& c : cases) {
        clearWire();
        mount.moving[1] = c.bAxis1;
        mount.moving[2] = c.bAxis2;
        bool bComplete = !c.bComplete;
        ASSERT_EQ(rig.driver->slewIsComplete(bComplete), 0);
        EXPECT_EQ(bComplete, c.bComplete) << c.bAxis1 << c.bAxis2;
        EXPECT_EQ(wire(), c.frames);
    }
}

// In a reply such as <1t1 the character at index 3 follows the bracket, the axis digit and the t.
// Only a 1 there means moving, so a reply that ends early counts as stopped.
TEST_F(MotionState, AnythingButOneAtIndexThreeIsStopped) {
    linked();
    rig.port->on("<1t?>", "<1t>").on("<2t?>", "<2tX>");  // a NUL, then another character
    bool bComplete = false;
    ASSERT_EQ(rig.driver->slewIsComplete(bComplete), 0);
    EXPECT_TRUE(bComplete);
}

TEST_F(MotionState, FailedQueryReportsIncomplete) {
    linked();
    mount.refuse("<2t?>");
    // Starting from true shows that the failed query writes false, so a caller that overlooks the
    // error code does not take the slew as finished.
    bool bComplete = true;
    EXPECT_EQ(rig.driver->slewIsComplete(bComplete), 206);
    EXPECT_FALSE(bComplete);
    EXPECT_EQ(wire(), Frames{"<1t?>"} + thrice("<2t?>"));
}

}  // namespace
