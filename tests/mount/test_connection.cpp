// Linking and unlinking: the handshake, the tracking decision, the firmware and its limits.
#include "MountTest.h"

#include <cmath>

namespace {

// The order matters to the tests below: index 0 is the frame that depends on the hemisphere, and
// the failure test takes a frame's index as the number of steps that succeeded before it.
const Frames kHandshake = {"<1d1>", "<1zs?>", "<1a?>", "<2a?>", "<1v?>", "<2v?>"};
const Frames kTrackingOff = {"<1ve0.000000>", "<2ve0.000000>"};
// The version query leads because its answer decides whether the other three are sent. The
// meridian limit of 1 h is 15 degrees, and 3 more make 18; the horizon goes from 0 down to -3.
const Frames kLimits = {"<1zv?>", "<1la51.500000>", "<1lt18.000000>", "<1lh-3.000000>"};

class Connection : public MountTest {};

TEST_F(Connection, OpenLinkRunsTheHandshakeThenUploadsLimits) {
    // These values differ from the 10800 and 3600 the engine starts with, so finding them
    // afterwards proves that the replies were stored.
    mount.slewSpeed = 7200.0;
    mount.accel[1] = 1800.0;
    mount.accel[2] = 900.0;
    X2Mount& d = rig.create();
    TraceRecorder trace;
    ASSERT_EQ(d.openLink(), 0);

    EXPECT_EQ(rig.port->openedName, "COM1");
    EXPECT_EQ(rig.port->openedBaud, 115200);
    EXPECT_EQ(rig.port->openedSecond, 0);
    EXPECT_EQ(rig.port->openedOptions, "-DTR_CONTROL 1");
    // Both axes still: tracking is switched off; then the limits, 3 degrees outside the
    // driver's own (meridian 1 h, horizon 0 degrees, latitude 51.5).
    EXPECT_EQ(wire(), kHandshake + kTrackingOff + kLimits);
    EXPECT_TRUE(d.bLinked);
    EXPECT_TRUE(d.linkIsOpen());
    EXPECT_TRUE(engine().bNorthern);
    EXPECT_EQ(engine().dAxis1Offset, 0.006944444444444444);
    EXPECT_EQ(engine().dAxis1SlewSpeed, 7200.0);
    EXPECT_EQ(engine().dAxis1Accel, 1800.0);
    EXPECT_EQ(engine().dAxis2Accel, 900.0);
    EXPECT_FALSE(engine().bTracking);
    // One lock covers the handshake and the limit upload together, so no other host call can slip
    // in between them.
    EXPECT_EQ(rig.mutex->locks, 1);
    EXPECT_EQ(rig.mutex->depth, 0);
    EXPECT_TRUE(trace.contains("Mirelund::Connect Called COM1"));
    EXPECT_TRUE(trace.contains("Mirelund::Connect RAVel response <1v0.000000"));
    EXPECT_TRUE(trace.contains("Mirelund::Connect DECVel response <2v0.000000"));
}

TEST_F(Connection, PortNameComesFromTheSettings) {
    rig.settings->values["MirelundMount/PortName"] = "/dev/ttyUSB3";
    ASSERT_EQ(rig.create().openLink(), 0);
    EXPECT_EQ(rig.port->openedName, "/dev/ttyUSB3");
}

// North needs a latitude strictly above zero. At 0.0 the direction frame carries -1 and the axis 1
// offset changes sign.
TEST_F(Connection, EquatorCountsAsSouth) {
    rig.sky->latitude = 0.0;
    ASSERT_EQ(rig.create().openLink(), 0);
    EXPECT_EQ(wire().front(), "<1d-1>");
    EXPECT_FALSE(engine().bNorthern);
    EXPECT_EQ(engine().dAxis1Offset, -0.006944444444444444);
}

TEST_F(Connection, SlewSpeedIsReadAfterItsFourEchoCharacters) {
    // Skipping "<1zs" leaves "7200", which must be read correctly without a decimal point.
    rig.port->on("<1zs?>", "<1zs7200>");
    ASSERT_EQ(rig.create().openLink(), 0);
    EXPECT_EQ(engine().dAxis1SlewSpeed, 7200.0);
}

// An axis counts as still when its speed is below 0.001 in size. Dec still and RA moving restarts
// sidereal tracking, both still sends zero velocities, and a moving dec keeps the motion as found
// and sends nothing. An adopted RA rate is the excess over sidereal: in the north 16.04106864 -
// 15.04106864 = 1.0, in the south, where axis 1 runs backwards, -14.04106864 + 15.04106864 = 1.0.
// The dec rate is taken with its sign unchanged.
TEST_F(Connection, TrackingDecisionOnTheVelocitiesRead) {
    struct Case {
        const char* name;
        double dLatitude, dAxis1Velocity, dAxis2Velocity;
        Frames after;  // what follows the handshake
        bool bTracking;
        double dRaRate, dDecRate;
    } cases[] = {
        {"only RA moving: sidereal", 51.5, 15.04106864, 0.0005,
         {"<1ve15.041069>", "<2ve0.000000>"}, true, 0.0, 0.0},
        {"both still: off", 51.5, 0.0009, -0.0009, kTrackingOff, false, 15.0410681, 0.0},
        {"dec at exactly 0.001 is moving: adopted", 51.5, 15.04106864, 0.001, {}, true, 0.0,
         0.001},
        {"adopted north, RA rate relative to sidereal", 51.5, 16.04106864, 0.5, {}, true, 1.0,
         0.5},
        {"adopted south", -33.0, -14.04106864, -0.5, {}, true, 1.0, -0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DriverRig local;
        FakeController ctl(*local.port);
        local.sky->latitude = c.dLatitude;
        ctl.velocity[1] = c.dAxis1Velocity;
        ctl.velocity[2] = c.dAxis2Velocity;
        X2Mount& d = local.create();
        // Calling the engine directly leaves out the limit upload that openLink adds, so the
        // frames end with the tracking decision.
        ASSERT_EQ(d.engine.Connect("COM1"), 0);
        Frames expected = kHandshake;
        if (c.dLatitude <= 0)
            expected[0] = "<1d-1>";
        EXPECT_EQ(local.port->frames(), expected + c.after);
        EXPECT_EQ(d.engine.bTracking, c.bTracking);
        // Velocities travel with six decimals: 15.04106864 arrives as 15.041069, about 4e-7 off,
        // hence the wider tolerance. The dec values fit in six decimals and can be compared
        // tightly.
        EXPECT_NEAR(d.engine.dRaRate, c.dRaRate, 1e-6);
        EXPECT_NEAR(d.engine.dDecRate, c.dDecRate, 1e-12);
    }
}

// Every command of the connect sequence failing three times: the sequence stops there, the
// port stays open, the driver is not linked, and what was read before stays stored.
TEST_F(Connection, FailureAtEachStepStopsThereWithThePortOpen) {
    // The limit frames are left out because a failure there does not fail the link.
    const Frames sequence = kHandshake + kTrackingOff;
    for (size_t nFail = 0; nFail < sequence.size(); ++nFail) {
        const std::string& failing = sequence[nFail];
        SCOPED_TRACE(failing);
        DriverRig local;
        FakeController ctl(*local.port);
        ctl.slewSpeed = 7200.0;
        ctl.accel[1] = 1800.0;
        ctl.velocity[1] = 0.0005;  // still, so the decision switches tracking off
        ctl.refuse(failing);
        X2Mount& d = local.create();
        EXPECT_EQ(d.openLink(), 206);

        // With nFail at 2, the wire holds "<1d1>" and "<1zs?>" once each, then "<1a?>" three times
        // and nothing more.
        Frames expected(sequence.begin(), sequence.begin() + static_cast<long>(nFail));
        EXPECT_EQ(local.port->frames(), expected + thrice(failing));
        // An open port and a linked driver are separate states. Here only the first holds, and a
        // position read is turned down with 215.
        EXPECT_TRUE(d.linkIsOpen());
        EXPECT_FALSE(d.bLinked);
        double dRa, dDec;
        EXPECT_EQ(d.getRaDec(dRa, dDec), 215);
        // Each threshold is the index of the frame that supplies the value: the slew speed comes
        // from frame 1, so a failure at 1 leaves 10800 and a failure at 2 already finds 7200. The
        // RA rate becomes 15.0410681 even when the first zero velocity frame itself is refused, so
        // it does not wait for that frame to succeed.
        EXPECT_EQ(d.engine.dAxis1SlewSpeed, nFail > 1 ? 7200.0 : 10800.0);
        EXPECT_EQ(d.engine.dAxis1Accel, nFail > 2 ? 1800.0 : 3600.0);
        EXPECT_EQ(d.engine.dAxis1Offset, nFail > 0 ? 0.006944444444444444 : 0.0);
        // Untouched until its query succeeds; then the velocity read, until tracking is set.
        EXPECT_EQ(d.engine.dRaRate, nFail <= 4 ? 0.0 : nFail == 5 ? 0.0005 : 15.0410681);
    }
}

TEST_F(Connection, PortThatDoesNotOpenLeavesEverythingUnlinked) {
    // The port's own code 5 does not reach the host; openLink reports 200 and releases the lock on
    // this early way out too.
    rig.port->fail(ScriptedSerialPort::Open, 5);
    X2Mount& d = rig.create();
    EXPECT_EQ(d.openLink(), 200);
    EXPECT_TRUE(wire().empty());
    EXPECT_FALSE(d.linkIsOpen());
    EXPECT_FALSE(d.bLinked);
    EXPECT_EQ(rig.mutex->depth, 0);
}

TEST_F(Connection, FirmwareGatesTheLimitUpload) {
    struct Case {
        std::string version;
        // The version is compared as a number and 2.35 itself passes. "3" passes without a minor
        // part, while "v2.40" and an empty text count as older.
        bool bSent;
    } cases[] = {{"2.35", true}, {"2.34", false}, {"v2.40", false}, {"", false}, {"3", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        DriverRig local;
        FakeController ctl(*local.port);
        ctl.firmware = c.version;
        X2Mount& d = local.create();
        TraceRecorder trace;
        ASSERT_EQ(d.openLink(), 0);
        // The query goes out in every case, and skipping the upload still leaves openLink
        // returning 0.
        Frames expected = kHandshake + kTrackingOff + Frames{"<1zv?>"};
        if (c.bSent)
            expected = kHandshake + kTrackingOff + kLimits;
        EXPECT_EQ(local.port->frames(), expected);
        EXPECT_EQ(trace.contains("[Mirelund::sendSafetyLimits] Firmware " + c.version +
                                 " predates 2.35 - firmware safety limits not supported, "
                                 "skipping"),
                  !c.bSent);
        EXPECT_STREQ(d.engine.sFirmwareVersion, c.version.c_str());
    }
}

TEST_F(Connection, LimitCommandFailingStopsTheUploadButNotTheLink) {
    // The latitude goes first and succeeds, the meridian limit uses up its three tries, and the
    // horizon limit is never sent.
    mount.refuse("<1lt");
    X2Mount& d = rig.create();
    ASSERT_EQ(d.openLink(), 0);
    EXPECT_EQ(wire(), (kHandshake + kTrackingOff + Frames{"<1zv?>", "<1la51.500000>"} +
                       thrice("<1lt18.000000>")));
    EXPECT_TRUE(d.bLinked);

    clearWire();
    // The arguments are meridian, horizon, latitude, while the wire carries the latitude first. A
    // refused limit command gives 4, whichever of the two tested here it is.
    EXPECT_EQ(engine().sendSafetyLimits(18.0, -3.0, 51.5), 4);
    mount.refuse("<1la", 3);
    EXPECT_EQ(engine().sendSafetyLimits(18.0, -3.0, 51.5), 4);
    mount.refuse("<1zv?>", 3);
    EXPECT_EQ(engine().sendSafetyLimits(18.0, -3.0, 51.5), 3);  // the query's own code
}

TEST_F(Connection, EngineQueriesAnswerOneWhileThePortIsClosed) {
    rig.create();
    // The marker text shows that the caller's buffer is not written when the query returns early.
    char szVersion[16] = "untouched";
    EXPECT_EQ(engine().getFirmwareVersion(szVersion, sizeof szVersion), 1);
    EXPECT_STREQ(szVersion, "untouched");
    EXPECT_EQ(engine().sendSafetyLimits(18.0, -3.0, 51.5), 1);
    EXPECT_TRUE(rig.port->calls.empty());
}

TEST_F(Connection, HardwareFirmwareAsksTheMountEachTime) {
    X2Mount& d = rig.create();
    TextSink text;
    d.hardwareFirmware(text);
    EXPECT_EQ(text.text, "Not connected");
    // Without a link the answer is given before the lock is taken.
    EXPECT_EQ(rig.mutex->locks, 0);

    linked();
    d.hardwareFirmware(text);
    EXPECT_EQ(text.text, "2.40");
    mount.firmware = "2.41";
    d.hardwareFirmware(text);
    EXPECT_EQ(text.text, "2.41");
    // A failed query yields an empty text, not the version read last.
    mount.refuse("<1zv?>");
    d.hardwareFirmware(text);
    EXPECT_EQ(text.text, "");
    // Three linked calls make three locks, one for each query.
    EXPECT_EQ(rig.mutex->locks, 3);
    EXPECT_EQ(rig.mutex->depth, 0);
}

// A port is never opened twice: a second link, or a link after a connect that failed with
// the port open, closes the open port first.
TEST_F(Connection, LinkingAgainClosesThePortFirst) {
    X2Mount& d = rig.create();
    ASSERT_EQ(d.openLink(), 0);
    rig.port->clearRecord();
    ASSERT_EQ(d.openLink(), 0);
    // The comparison below copies four entries, so there must be at least four.
    ASSERT_GE(rig.port->calls.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(rig.port->calls.begin(), rig.port->calls.begin() + 4),
              (std::vector<std::string>{"flush", "purge", "close", "open COM1"}));

    // This second round shows that the open port, not the linked flag, decides whether to close
    // first. The refusal lasts until it is set to 0.
    mount.refuse("<1d1>");
    ASSERT_EQ(d.openLink(), 206);  // the port stays open, the driver unlinked
    rig.port->clearRecord();
    mount.refuse("<1d1>", 0);
    ASSERT_EQ(d.openLink(), 0);
    EXPECT_EQ(std::vector<std::string>(rig.port->calls.begin(), rig.port->calls.begin() + 4),
              (std::vector<std::string>{"flush", "purge", "close", "open COM1"}));
}

TEST_F(Connection, CloseLinkClosesOnlyAnOpenPort) {
    X2Mount& d = rig.create();
    // Closing with no port open succeeds and makes no port call.
    EXPECT_EQ(d.closeLink(), 0);
    EXPECT_TRUE(rig.port->calls.empty());

    // From the port-open-not-configured state as from the linked one.
    mount.refuse("<1d1>");
    ASSERT_EQ(d.openLink(), 206);
    rig.port->clearRecord();
    EXPECT_EQ(d.closeLink(), 0);
    EXPECT_EQ(rig.port->calls, (std::vector<std::string>{"flush", "purge", "close"}));
    EXPECT_FALSE(d.linkIsOpen());
    EXPECT_FALSE(d.bLinked);

    mount.refuse("<1d1>", 0);
    ASSERT_EQ(d.openLink(), 0);
    rig.port->clearRecord();
    EXPECT_EQ(d.closeLink(), 0);
    EXPECT_EQ(rig.port->calls, (std::vector<std::string>{"flush", "purge", "close"}));
    // Closing sends the controller no frame, not even a stop.
    EXPECT_TRUE(wire().empty());
    EXPECT_FALSE(d.linkIsOpen());
    EXPECT_FALSE(d.bLinked);
}

}  // namespace
