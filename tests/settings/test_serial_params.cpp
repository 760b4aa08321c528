// The serial port face: the port name kept in the store, and the fixed line parameters.
#include <gtest/gtest.h>

#include <string>

#include "DriverRig.h"
#include "plugin/InterfaceIds.h"

namespace {

// The cast is valid only for the interface named by the requested id, so the two must change
// together. The reference points into the driver and must not outlive its rig.
SerialPortParams2Interface& serialFace(X2Mount& d) {
    void* p = nullptr;
    d.queryAbstraction(faceid::kSerialPortParams2, &p);
    EXPECT_NE(p, nullptr);
    return *static_cast<SerialPortParams2Interface*>(p);
}

std::string portNameOf(X2Mount& d) {
    TextSink sink;
    serialFace(d).portName(sink);
    // The sink is new for each call, so this demands exactly one write per portName() call, in the
    // COM1 fallback too.
    EXPECT_EQ(sink.sets, 1);
    return sink.text;
}

}  // namespace

TEST(SerialPortFace, PortNameComesFromTheStoreOrIsCom1) {
    {
        RigOptions options;
        options.settings = false;
        DriverRig rig(options);
        EXPECT_EQ(portNameOf(rig.create()), "COM1");
    }
    {
        DriverRig rig;  // a store without the key
        EXPECT_EQ(portNameOf(rig.create()), "COM1");
    }
    {
        DriverRig rig;
        rig.settings->values["MirelundMount/PortName"] = "/dev/ttyUSB0";
        EXPECT_EQ(portNameOf(rig.create()), "/dev/ttyUSB0");
    }
    {
        // The longest name that fits the 1000-byte buffer comes through whole.
        DriverRig rig;
        // 999 characters plus the terminating null fill the buffer exactly.
        const std::string longest(999, 'p');
        rig.settings->values["MirelundMount/PortName"] = longest;
        EXPECT_EQ(portNameOf(rig.create()), longest);
    }
}

TEST(SerialPortFace, SetPortNameStoresTheNameForTheNextReadWithoutTouchingThePortOrLock) {
    DriverRig rig;
    X2Mount& d = rig.create();
    rig.settings->values["MirelundMount/PortName"] = "/dev/ttyS0";
    rig.forceLinked();
    // Set by hand to give the check below a known name: the store changes while the port keeps the
    // name it was opened with.
    rig.port->openedName = "/dev/ttyS0";

    serialFace(d).setPortName("/dev/ttyUSB1");

    EXPECT_EQ(rig.settings->writes, (std::vector<std::string>{"PortName=/dev/ttyUSB1"}));
    EXPECT_EQ(portNameOf(d), "/dev/ttyUSB1");
    // Comes after both the setter and the read back, so it covers portName() as well as
    // setPortName().
    EXPECT_TRUE(rig.events.empty()) << "no port call and no lock";
    EXPECT_TRUE(rig.port->isOpen);
    EXPECT_EQ(rig.port->openedName, "/dev/ttyS0");
    EXPECT_TRUE(d.linkIsOpen());
}

// The driver keeps no copy of its own: with no store to write to, the next read falls back to
// COM1.
TEST(SerialPortFace, SetPortNameWithoutAStoreIsForgotten) {
    RigOptions options;
    options.settings = false;
    DriverRig rig(options);
    X2Mount& d = rig.create();
    serialFace(d).setPortName("/dev/ttyUSB1");
    EXPECT_EQ(portNameOf(d), "COM1");
}

// 115200 baud, no parity, 8 data bits, 1 stop bit, no flow control, whatever the state and
// whatever the host tries to set.
TEST(SerialPortFace, LineParametersAreFixedInEveryState) {
    auto expectFixed = [](X2Mount& d, const char* pszState) {
        SerialPortParams2Interface& s = serialFace(d);
        // The first round reads the values before this call's setters run, the second reads them
        // afterwards. The setters that end the second round are checked by the next call on the
        // same driver, so "linked" also follows the attempts made while unlinked.
        for (int nRound = 0; nRound < 2; ++nRound) {
            EXPECT_EQ(s.baudRate(), 115200) << pszState;
            EXPECT_EQ(s.parity(), 0) << pszState;
            EXPECT_EQ(s.dataBits(), 8) << pszState;
            EXPECT_EQ(s.stopBits(), 1) << pszState;
            EXPECT_EQ(s.flowControl(), 0) << pszState;
            EXPECT_TRUE(s.baudRateFlag() && s.parityFlag() && s.dataBitsFlag() &&
                        s.stopBitsFlag() && s.flowControlFlag())
                << pszState;
            s.setBaudRate(9600);
            s.setParity(2);
            s.setDataBits(7);
            s.setStopBits(2);
            s.setFlowControl(1);
        }
    };
    {
        DriverRig rig;
        X2Mount& d = rig.create();
        expectFixed(d, "unlinked");
        rig.forceLinked();
        expectFixed(d, "linked");
        EXPECT_TRUE(rig.events.empty()) << "no port call and no lock";
        // Clears only the driver's flag; the port stays open from forceLinked(), which gives the
        // state between opening and configuring.
        d.bLinked = false;  // port open, not configured
        expectFixed(d, "port open, not configured");
    }
    {
        RigOptions options;
        options.settings = false;
        options.mutex = false;
        DriverRig rig(options);
        // The getters and setters have to work here with neither a store to consult nor a mutex to
        // take.
        expectFixed(rig.create(), "without store or mutex");
    }
}

// Preparing succeeds without asking the sky facade for a dialog object and without taking the
// lock; both are left to runSettingsDialog().
TEST(SettingsDialog, PrepareDoesNothing) {
    DriverRig rig;
    X2Mount& d = rig.create();
    EXPECT_EQ(d.prepareSettingsDialog(), 0);
    EXPECT_TRUE(rig.sky->requests.empty());
    EXPECT_EQ(rig.mutex->locks, 0);
}
