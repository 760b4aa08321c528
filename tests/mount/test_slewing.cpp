// Slews with their compensation and correction, abort, park and unpark.
#include <cmath>
#include <utility>

#include "MountTest.h"

namespace {

const Frames kSidereal = {"<1ve15.041069>", "<2ve0.000000>"};
const Frames kSiderealSouth = {"<1ve-15.041069>", "<2ve0.000000>"};
const Frames kTrackingOff = {"<1ve0.000000>", "<2ve0.000000>"};
// The park frames carry one decimal where slew targets carry six, so the texts must be compared as
// they stand.
const Frames kPark = {"<1p0.0>", "<2p0.0>"};

class Slew : public MountTest {
protected:
    // The host's hour angle of whatever right ascension is asked.
    void hourAngleIs(double dHa) {
        // The value is captured by copy because the function stays in the rig after this call
        // returns, when a reference to the parameter would dangle.
        rig.sky->hourAngle = [dHa](double) { return dHa; };
    }
};

// The normal form puts axis 1 at (hour angle - 6) * 15 and axis 2 at declination - 90; the flipped
// form uses (hour angle + 6) * 15 and 90 - declination. The sky's drift during the slew is then
// added. The numbers fit 3 degrees per second and 1 degree per second squared: 60 degrees take
// 60/3 + 3 = 23 s, and 23 * 15.041069" is 0.096096 degrees, so -60 becomes -59.903904. The 5
// degree slew never reaches full speed and takes 2 * sqrt(5) = 4.47 s.
TEST_F(Slew, TargetsWithTheirCompensation) {
    struct Case {
        const char* name;
        bool bNorthern;
        int nMountType;
        double dHa, dDec, dAxis1, dOffset;
        std::string axis1, axis2;
    } cases[] = {
        {"trapezoid, normal form", true, 1, 2.0, 30.0, 0.0, 0.0, "<1p-59.903904>",
         "<2p-60.000000>"},
        {"with the connect offset", true, 1, 2.0, 30.0, 0.0, 0.006944444444444444,
         "<1p-59.896960>", "<2p-60.000000>"},
        {"hour angle 0 is normal, triangle", true, 1, 0.0, 30.0, -85.0, 0.0, "<1p-89.981315>",
         "<2p-60.000000>"},
        {"negative hour angle flips", true, 1, -1.0, 30.0, 0.0, 0.0, "<1p75.116986>",
         "<2p60.000000>"},
        {"single arm flips always", true, 0, 2.0, 30.0, 0.0, 0.0, "<1p120.179657>",
         "<2p60.000000>"},
        {"south subtracts", false, 1, 2.0, -30.0, 0.0, 0.0, "<1p59.903904>", "<2p60.000000>"},
        {"zero distance", true, 1, -6.0, 30.0, 0.0, 0.0, "<1p0.000000>", "<2p60.000000>"},
    };
    X2Mount& d = linked();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearWire();
        engine().bNorthern = c.bNorthern;
        engine().nMountType = c.nMountType;
        // The travel is measured from this stored angle, so it decides the slew time and with it
        // the compensation.
        engine().dAxis1 = c.dAxis1;
        engine().dAxis1Offset = c.dOffset;
        hourAngleIs(c.dHa);
        ASSERT_EQ(d.startSlewTo(7.25, c.dDec), 0);
        // Sidereal tracking is commanded before the two targets, and axis 1 goes before axis 2.
        EXPECT_EQ(wire(), ((c.bNorthern ? kSidereal : kSiderealSouth) + Frames{c.axis1, c.axis2}));
        EXPECT_EQ(engine().dSlewTargetRa, 7.25);
    }
}

TEST_F(Slew, TracesTheAxisOneCommandAndTheSiderealSwitch) {
    X2Mount& d = linked();
    hourAngleIs(2.0);
    TraceRecorder trace;
    ASSERT_EQ(d.startSlewTo(7.25, 30.0), 0);
    EXPECT_TRUE(trace.contains(
        "startSlewTo: dHa: 2.000000 command: <1p-59.903904> response <1p-59.903904"));
    EXPECT_TRUE(trace.contains("setTrackingRates Called. Tracking On: true , Ra rate : "
                               "0.000000 , Dec rate: 0.000000 nerr 0"));
}

// A controller that reports no usable slew speed or acceleration gets its target without
// compensation, never a target that is not a number.
TEST_F(Slew, NoUsableSpeedOrAccelerationFromTheControllerMeansNoCompensation) {
    struct Case {
        const char* frame;
        const char* reply;
    } cases[] = {
        {"<1zs?>", "<1zs0.000000>"}, {"<1zs?>", "<1zs-10800>"}, {"<1zs?>", "<1zs>"},
        {"<1a?>", "<1a0>"},          {"<1a?>", "<1a-3600>"},    {"<1a?>", "<1a>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        // Each case gets its own rig, because the odd reply has to be in place before openLink and
        // must not reach the next case.
        DriverRig local;
        FakeController ctl(*local.port);
        local.port->on(c.frame, c.reply);
        local.sky->hourAngle = [](double) { return 2.0; };
        X2Mount& d = local.create();
        // The link must still come up with such a reply; only the compensation is lost.
        ASSERT_EQ(d.openLink(), 0);
        local.port->clearRecord();
        ASSERT_EQ(d.startSlewTo(7.25, 30.0), 0);
        // -60 plus the 25" connect offset, nothing more.
        EXPECT_EQ(local.port->frames(), (kSidereal + Frames{"<1p-59.993056>", "<2p-60.000000>"}));
    }
}

TEST_F(Slew, FailedSiderealSwitchDoesNotStopTheSlew) {
    X2Mount& d = linked();
    hourAngleIs(2.0);
    // Three refusals use up the three tries of one command. The tracking call then gives up before
    // axis 2, so no <2ve frame appears, and the slew goes on to its targets.
    mount.refuse("<1ve", 3);
    TraceRecorder trace;
    ASSERT_EQ(d.startSlewTo(7.25, 30.0), 0);
    EXPECT_EQ(wire(), (thrice("<1ve15.041069>") + Frames{"<1p-59.903904>", "<2p-60.000000>"}));
    EXPECT_TRUE(trace.contains("Tracking On: true , Ra rate : 0.000000 , Dec rate: 0.000000 "
                               "nerr 3"));
    EXPECT_TRUE(rig.logger->messages.empty());
}

TEST_F(Slew, FailedGotoLogsAndStopsWithTheTargetStored) {
    X2Mount& d = linked();
    hourAngleIs(2.0);
    // A leftover abort is set so the check below can show that a new slew clears it even when its
    // goto fails.
    engine().bAborted = true;
    // The minus sign in the prefix limits the refusal to gotos with a negative target and leaves
    // the <1p?> query alone.
    mount.refuse("<1p-", 3);
    EXPECT_EQ(d.startSlewTo(7.25, 30.0), 206);
    EXPECT_EQ(wire(), kSidereal + thrice("<1p-59.903904>"));
    EXPECT_EQ(engine().dSlewTargetRa, 7.25);
    EXPECT_FALSE(engine().bAborted);
    EXPECT_EQ(rig.logger->messages, std::vector<std::string>{"startSlewTo ERROR"});

    clearWire();
    // The refusals for axis 1 are used up by now, so this slew gets past axis 1 and fails on axis
    // 2.
    mount.refuse("<2p-", 3);
    EXPECT_EQ(d.startSlewTo(7.25, 30.0), 206);
    EXPECT_EQ(wire(), kSidereal + Frames{"<1p-59.903904>"} + thrice("<2p-60.000000>"));
    EXPECT_EQ(rig.logger->messages.size(), 2u);
}

// A target that is not a number moves nothing: not axis 1, not the tracking, and the stored
// target stays the last real one.
TEST_F(Slew, NoNumberSendsNothing) {
    X2Mount& d = linked();
    engine().dSlewTargetRa = 3.0;
    // Handing the right ascension back as the hour angle lets a NaN right ascension reach the axis
    // 1 calculation.
    rig.sky->hourAngle = [](double dRa) { return dRa; };
    for (const auto& [dRa, dDec] : {std::pair{7.25, std::nan("")}, std::pair{7.25, -HUGE_VAL},
                                    std::pair{std::nan(""), 30.0}}) {
        EXPECT_EQ(d.startSlewTo(dRa, dDec), 206);
        // The engine refuses by itself too, without relying on the driver's check. These direct
        // calls write no log line, so three lines remain for the three driver calls.
        EXPECT_NE(engine().startSlewTo(dRa, dRa, dDec), 0);
    }
    EXPECT_TRUE(wire().empty());
    EXPECT_EQ(engine().dSlewTargetRa, 3.0);
    EXPECT_EQ(rig.logger->messages.size(), 3u);
}

// The new offset is the old one plus target minus reading: 0.001 + (-60 - -60.005) = 0.006. At the
// end the flipped target 75 is read as 75.002, which takes 0.002 off again and gives 0.004. The
// offset in between stays at 0.006 because a residual of 100.5" is left out.
TEST_F(Slew, FinishTakesASmallResidualIntoTheOffset) {
    X2Mount& d = linked();
    hourAngleIs(2.0);  // the target now sits at axis-1 angle -60
    engine().dSlewTargetRa = 7.25;
    engine().dAxis1Offset = 0.001;
    mount.angle[1] = -60.005;  // 18" short
    ASSERT_EQ(d.finishSlewTo(), 0);
    EXPECT_EQ(wire(), Frames{"<1p?>"});
    EXPECT_NEAR(engine().dAxis1Offset, 0.006, 1e-12);
    EXPECT_DOUBLE_EQ(engine().dAxis1, -60.005);

    mount.angle[1] = -60.0 - 100.5 / 3600;  // 100" or more is not a pointing error
    ASSERT_EQ(d.finishSlewTo(), 0);
    EXPECT_NEAR(engine().dAxis1Offset, 0.006, 1e-12);

    // The hour angle's sign now decides the form again: flipped at -1 h, target 75.
    hourAngleIs(-1.0);
    mount.angle[1] = 75.002;
    ASSERT_EQ(d.finishSlewTo(), 0);
    EXPECT_NEAR(engine().dAxis1Offset, 0.004, 1e-12);
}

TEST_F(Slew, FinishAfterAbortOrFailedReadChangesNothing) {
    X2Mount& d = linked();
    hourAngleIs(2.0);
    mount.angle[1] = -60.005;
    engine().dAxis1Offset = 0.001;
    mount.refuse("<1p?>", 3);
    EXPECT_EQ(d.finishSlewTo(), 206);
    EXPECT_EQ(engine().dAxis1Offset, 0.001);
    // A failed read leaves the stored axis angle alone as well as the offset.
    EXPECT_EQ(engine().dAxis1, 0.0);

    // After an abort the mount stands somewhere short of the target, so finishing asks for no
    // position and corrects nothing.
    ASSERT_EQ(d.abortMotion(), 0);
    clearWire();
    EXPECT_EQ(d.finishSlewTo(), 0);
    EXPECT_TRUE(wire().empty());
    EXPECT_EQ(engine().dAxis1Offset, 0.001);
}

class Abort : public MountTest {};

TEST_F(Abort, StopsAxisOneThenTwo) {
    X2Mount& d = linked();
    mount.moving[1] = mount.moving[2] = true;
    ASSERT_EQ(d.abortMotion(), 0);
    EXPECT_EQ(wire(), (Frames{"<1x>", "<2x>"}));
    EXPECT_TRUE(engine().bAborted);
}

// The abort flag is set only when both stops are accepted. With either one refused it stays false,
// and finishSlewTo still reads axis 1 and applies its correction, here 0 + 0.005.
TEST_F(Abort, FailedStopLeavesTheAbortUnsetAndTheCorrectionOn) {
    X2Mount& d = linked();
    mount.refuse("<1x>");
    EXPECT_EQ(d.abortMotion(), 206);
    // An axis 1 that does not answer must not leave axis 2 slewing.
    EXPECT_EQ(wire(), thrice("<1x>") + Frames{"<2x>"});
    EXPECT_FALSE(engine().bAborted);
    clearWire();
    // A count of zero lifts the refusal, so now only axis 2 fails.
    mount.refuse("<1x>", 0);
    mount.refuse("<2x>");
    EXPECT_EQ(d.abortMotion(), 206);
    EXPECT_EQ(wire(), Frames{"<1x>"} + thrice("<2x>"));
    EXPECT_FALSE(engine().bAborted);

    rig.sky->hourAngle = [](double) { return 2.0; };
    mount.angle[1] = -60.005;
    clearWire();
    ASSERT_EQ(d.finishSlewTo(), 0);
    EXPECT_EQ(wire(), Frames{"<1p?>"});
    EXPECT_NEAR(engine().dAxis1Offset, 0.005, 1e-12);
}

class Park : public MountTest {};

TEST_F(Park, StopsTrackingGoesToThePoleAndCompletesParked) {
    X2Mount& d = linked();
    ASSERT_EQ(d.beginPark(), 0);
    EXPECT_EQ(wire(), kTrackingOff + kPark);
    EXPECT_TRUE(engine().bParking);
    // Starting a park is not being parked; that flag waits for a completion poll that finds both
    // axes stopped.
    EXPECT_FALSE(d.parkedState());

    mount.moving[2] = true;
    bool bComplete = true;
    ASSERT_EQ(d.parkIsComplete(bComplete), 0);
    EXPECT_FALSE(bComplete);
    EXPECT_FALSE(d.parkedState());
    mount.moving[2] = false;
    ASSERT_EQ(d.parkIsComplete(bComplete), 0);
    EXPECT_TRUE(bComplete);
    EXPECT_TRUE(d.parkedState());
    EXPECT_FALSE(engine().bParking);
    EXPECT_EQ(d.finishPark(), 0);
}

// After an abort the axes stand still, so the poll reports completion, yet the mount is not at its
// park position and must not be marked as parked.
TEST_F(Park, ParkThenAbortThenCompleteIsNotParked) {
    X2Mount& d = linked();
    ASSERT_EQ(d.beginPark(), 0);
    ASSERT_EQ(d.abortMotion(), 0);
    bool bComplete = false;
    ASSERT_EQ(d.parkIsComplete(bComplete), 0);
    EXPECT_TRUE(bComplete);
    EXPECT_FALSE(d.parkedState());
    // A new park clears the abort.
    ASSERT_EQ(d.beginPark(), 0);
    EXPECT_FALSE(engine().bAborted);
    ASSERT_EQ(d.parkIsComplete(bComplete), 0);
    EXPECT_TRUE(d.parkedState());
}

// With no park under way the answer is complete at once, and no motion query is sent.
TEST_F(Park, CompletionWithoutAParkAsksNothing) {
    X2Mount& d = linked();
    bool bComplete = false;
    ASSERT_EQ(d.parkIsComplete(bComplete), 0);
    EXPECT_TRUE(bComplete);
    EXPECT_TRUE(wire().empty());
}

TEST_F(Park, FailureAtEachStepStopsThere) {
    const Frames sequence = kTrackingOff + kPark;
    // Each of the four frames is refused in turn. With nFail 2, both zero rates pass and <1p0.0>
    // is then tried three times, with nothing after it.
    for (size_t nFail = 0; nFail < sequence.size(); ++nFail) {
        SCOPED_TRACE(sequence[nFail]);
        DriverRig local;
        FakeController ctl(*local.port);
        local.forceLinked();
        local.port->clearRecord();
        ctl.refuse(sequence[nFail]);
        X2Mount& d = *local.driver;
        d.engine.bAborted = true;
        EXPECT_EQ(d.beginPark(), 206);
        // The cast gives the iterator arithmetic a signed offset, since nFail is unsigned.
        Frames expected(sequence.begin(), sequence.begin() + static_cast<long>(nFail));
        EXPECT_EQ(local.port->frames(), expected + thrice(sequence[nFail]));
        EXPECT_FALSE(d.engine.bAborted);  // cleared on entry, even when the park fails
        EXPECT_FALSE(d.engine.bParking);
        bool bComplete = false;
        // A failed park leaves nothing pending, so the poll answers complete without asking the
        // controller.
        local.port->clearRecord();
        ASSERT_EQ(d.parkIsComplete(bComplete), 0);
        EXPECT_TRUE(bComplete);
        EXPECT_TRUE(local.port->frames().empty());
    }
}

TEST_F(Park, FailedCompletionPollChangesNoFlag) {
    X2Mount& d = linked();
    ASSERT_EQ(d.beginPark(), 0);
    mount.refuse("<2t?>");
    bool bComplete = true;
    EXPECT_EQ(d.parkIsComplete(bComplete), 206);
    EXPECT_FALSE(bComplete);
    // The park stays pending after a failed poll, so a later poll can still complete it.
    EXPECT_TRUE(engine().bParking);
    EXPECT_FALSE(d.parkedState());
    EXPECT_EQ(rig.mutex->depth, 0);
}

TEST_F(Park, UnparkOnlyClearsTheFlag) {
    X2Mount& d = linked();
    engine().bParked = true;
    bool bComplete = false;
    ASSERT_EQ(d.beginUnpark(), 0);
    EXPECT_FALSE(d.parkedState());
    EXPECT_EQ(d.unparkIsComplete(bComplete), 0);
    EXPECT_TRUE(bComplete);
    EXPECT_EQ(d.finishUnpark(), 0);
    EXPECT_TRUE(wire().empty());
    // Unparking sends no tracking command and leaves the tracking field as it was.
    EXPECT_TRUE(engine().bTracking);
}

TEST_F(Park, ParkedStateAndUnparkAnswerWithoutTheLink) {
    X2Mount& d = rig.create();
    d.engine.bParked = true;
    EXPECT_TRUE(d.parkedState());
    bool bComplete = false;
    EXPECT_EQ(d.unparkIsComplete(bComplete), 0);
    EXPECT_TRUE(bComplete);
    // Starting an unpark needs the link, and a refused one keeps the parked flag, while reading
    // the state and the completion works without a link.
    EXPECT_EQ(d.beginUnpark(), 215);
    EXPECT_TRUE(d.parkedState());
    EXPECT_EQ(rig.mutex->locks, 0);
}

}  // namespace
