// The settings as they reach the mount: limits chosen in the dialog while linked go to the
// firmware at once, a new port name is opened at the next link, and the limit monitor of the
// position report applies the new limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "DriverRig.h"

namespace {

// A controller that answers every frame by echoing it, with the firmware version given.
void echoingMount(ScriptedSerialPort& port, const std::string& firmware) {
    port.always("<1zv?>", Reply("<1zv" + firmware + ">"));
    port.responder = [](const std::string& frame) { return Reply(frame); };
}

void userPicks(FakeDialog& dialog, int nIndex, double dMeridian, double dHorizon) {
    dialog.pressOK = true;
    dialog.whileShown = [=](FakeDialogExchange& w) {
        w.comboIndexes["comboBox"] = nIndex;
        w.doubles["doubleSpinBox.value"] = dMeridian;
        w.doubles["doubleSpinBox_2.value"] = dHorizon;
    };
}

size_t indexOf(const std::vector<std::string>& v, const std::string& s) {
    return static_cast<size_t>(std::find(v.begin(), v.end(), s) - v.begin());
}

}  // namespace

// The firmware's limits lie 3 degrees outside the driver's: hours become degrees plus 3, the
// horizon drops by 3, the latitude is the observer's at that moment.
TEST(SettingsReachTheMount, OkWhileLinkedUploadsTheLimitsAfterSavingThem) {
    struct Case {
        double meridianHours, horizonDeg, latitude;
        const char* firmware;
        std::vector<std::string> frames;
    } cases[] = {
        {1.0, 0.0, 51.5, "2.35",
         {"<1zv?>", "<1la51.500000>", "<1lt18.000000>", "<1lh-3.000000>"}},
        {2.5, 10.0, -33.25, "2.40",
         {"<1zv?>", "<1la-33.250000>", "<1lt40.500000>", "<1lh7.000000>"}},
        // Firmware without limits of its own is asked, then left alone.
        {1.0, 0.0, 51.5, "2.34", {"<1zv?>"}},
        {1.0, 0.0, 51.5, "beta", {"<1zv?>"}},
    };
    for (const Case& c : cases) {
        DriverRig rig;
        FakeDialog dialog;
        rig.sky->dialog = &dialog;
        rig.sky->latitude = c.latitude;
        X2Mount& d = rig.create();
        rig.forceLinked(c.latitude > 0);
        echoingMount(*rig.port, c.firmware);
        size_t nWritesAtUpload = 99;
        auto echo = rig.port->responder;
        rig.port->responder = [&](const std::string& frame) {
            if (frame.rfind("<1la", 0) == 0)
                nWritesAtUpload = rig.settings->writes.size();
            return echo(frame);
        };
        userPicks(dialog, 1, c.meridianHours, c.horizonDeg);

        EXPECT_EQ(d.runSettingsDialog(), 0) << c.firmware;

        EXPECT_EQ(rig.port->frames(), c.frames) << c.firmware;
        EXPECT_EQ(rig.settings->writes.size(), 3u) << c.firmware;
        if (c.frames.size() > 1) {
            EXPECT_EQ(nWritesAtUpload, 3u) << "the settings are stored before the upload";
        }
        // Every byte to the mount went out under the lock the dialog took.
        const auto& ev = rig.events;
        ASSERT_EQ(std::count(ev.begin(), ev.end(), "lock"), 1) << c.firmware;
        const size_t nLock = indexOf(ev, "lock"), nUnlock = indexOf(ev, "unlock");
        for (size_t i = 0; i < ev.size(); ++i) {
            if (ev[i].rfind("write", 0) == 0) {
                EXPECT_TRUE(nLock < i && i < nUnlock) << ev[i];
            }
        }
    }
}

TEST(SettingsReachTheMount, AFailedUploadIsNotTheDialogsFailure) {
    DriverRig rig;
    FakeDialog dialog;
    rig.sky->dialog = &dialog;
    X2Mount& d = rig.create();
    rig.forceLinked();
    echoingMount(*rig.port, "2.35");
    rig.port->always("<1lt18.000000>", silence());
    userPicks(dialog, 1, 1.0, 0.0);

    EXPECT_EQ(d.runSettingsDialog(), 0);

    const auto frames = rig.port->frames();
    EXPECT_EQ(std::count(frames.begin(), frames.end(), "<1lh-3.000000>"), 0);
    EXPECT_EQ(rig.settings->writes.size(), 3u);
    EXPECT_EQ(d.dMeridianLimit, 1.0);
    EXPECT_TRUE(d.bLinked);
    EXPECT_EQ(rig.mutex->depth, 0);
}

TEST(SettingsReachTheMount, ANewPortNameIsOpenedAtTheNextLink) {
    DriverRig rig;
    rig.settings->values["MirelundMount/PortName"] = "/dev/ttyS0";
    X2Mount& d = rig.create();
    echoingMount(*rig.port, "2.35");
    ASSERT_EQ(d.openLink(), 0);
    ASSERT_EQ(rig.port->openedName, "/dev/ttyS0");
    rig.port->clearRecord();
    rig.events.clear();

    d.setPortName("/dev/ttyUSB1");

    EXPECT_TRUE(rig.events.empty()) << "the open link is left alone";
    EXPECT_TRUE(rig.port->isOpen);
    EXPECT_EQ(rig.port->openedName, "/dev/ttyS0");
    EXPECT_TRUE(d.bLinked);

    ASSERT_EQ(d.closeLink(), 0);
    ASSERT_EQ(d.openLink(), 0);
    EXPECT_EQ(rig.port->openedName, "/dev/ttyUSB1");
}

// Axis replies for a mount at rest: hour angle 0 on its normal side, or 1.5 h beyond the pole.
TEST(SettingsReachTheMount, TheLimitMonitorAppliesTheLimitsChosenInTheDialog) {
    struct Case {
        const char* name;
        const char* axis1;
        const char* axis2;
        double altitude;
        double meridianHours, horizonDeg;  // chosen in the dialog
        int strikesBefore, strikesAfter;
    } cases[] = {
        // Altitude 20 is above the stored horizon 0 and below the new horizon 30.
        {"horizon raised", "<1p-90.0>", "<2p-40.0>", 20.0, 1.0, 30.0, 0, 1},
        // Beyond the pole at 1.5 h: past the stored 1.0 h, within the new 2.0 h.
        {"meridian widened", "<1p112.5>", "<2p10.0>", 45.0, 2.0, 0.0, 1, 0},
    };
    for (const Case& c : cases) {
        DriverRig rig;
        FakeDialog dialog;
        rig.sky->dialog = &dialog;
        rig.sky->altitude = c.altitude;
        X2Mount& d = rig.create();
        rig.forceLinked();
        echoingMount(*rig.port, "2.34");  // no firmware limits: only the monitor acts
        rig.port->always("<1p?>", c.axis1)
            .always("<2p?>", c.axis2)
            .always("<1t?>", "<1t0>")
            .always("<2t?>", "<2t0>");
        double dRa = 0, dDec = 0;

        ASSERT_EQ(d.getRaDec(dRa, dDec), 0) << c.name;
        EXPECT_EQ(d.nLimitStrikes, c.strikesBefore) << c.name;

        userPicks(dialog, 0, c.meridianHours, c.horizonDeg);
        ASSERT_EQ(d.runSettingsDialog(), 0) << c.name;
        ASSERT_EQ(d.getRaDec(dRa, dDec), 0) << c.name;
        EXPECT_EQ(d.nLimitStrikes, c.strikesAfter) << c.name;
    }

    // Three more reports outside the raised horizon and tracking goes off.
    DriverRig rig;
    FakeDialog dialog;
    rig.sky->dialog = &dialog;
    rig.sky->altitude = 20.0;
    X2Mount& d = rig.create();
    rig.forceLinked();
    echoingMount(*rig.port, "2.34");
    rig.port->always("<1p?>", "<1p-90.0>")
        .always("<2p?>", "<2p-40.0>")
        .always("<1t?>", "<1t0>")
        .always("<2t?>", "<2t0>");
    userPicks(dialog, 0, 1.0, 30.0);
    ASSERT_EQ(d.runSettingsDialog(), 0);
    double dRa = 0, dDec = 0;
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(d.getRaDec(dRa, dDec), 0);
    const auto frames = rig.port->frames();
    EXPECT_EQ(std::count(frames.begin(), frames.end(), "<1ve0.000000>"), 1);
    EXPECT_FALSE(d.engine.bTracking);
}
