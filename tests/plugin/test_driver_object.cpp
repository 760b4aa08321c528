/*
 * Checks the driver object from its construction to its destruction, mostly without any traffic on
 * the port. Each test builds a DriverRig, which holds the fake services and the records that
 * outlive the driver; settings and options have to be in place before create(), because the
 * constructor reads them. The tests then ask for faces by identifier, read the fixed answers, and
 * call the operations that need a link while there is none or while it goes away. The last group
 * deletes the driver in several ways and reads from the rig which services were destroyed, in what
 * order, and what happened to the port and the lock on the way.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "DriverRig.h"
#include "plugin/InterfaceIds.h"

namespace {

// The result is 0 even for an identifier that is not known, so a caller learns that a face is
// missing from the null pointer alone. That is why the helper checks the result itself and hands
// back only the pointer.
void* lookup(X2Mount& driver, const char* pszId) {
    void* p = reinterpret_cast<void*>(0x1);  // the lookup must clear what it was given
    EXPECT_EQ(driver.queryAbstraction(pszId, &p), 0);
    return p;
}

}  // namespace

// With several base classes, each face may lie at its own address inside the one object. The
// expected values are therefore cast to the face first and only then become void*; a pointer to
// the whole driver could differ from what the host must get. The logger is the exception: the
// host's own object is handed back, not a part of the driver.
TEST(InterfaceLookup, EveryIdentifierAnswersItsFace) {
    DriverRig rig;
    X2Mount& d = rig.create();
    struct Case {
        const char* id;
        void* expected;
    } cases[] = {
        {faceid::kSyncMount, static_cast<SyncMountInterface*>(&d)},
        {faceid::kSlewTo, static_cast<SlewToInterface*>(&d)},
        {faceid::kAsymmetricalEquatorial,
         static_cast<AsymmetricalEquatorialInterface*>(&d)},
        {faceid::kOpenLoopMove, static_cast<OpenLoopMoveInterface*>(&d)},
        {faceid::kPulseGuide2, static_cast<PulseGuideInterface2*>(&d)},
        {faceid::kNeedsRefraction,
         static_cast<NeedsRefractionInterface*>(&d)},
        {faceid::kModalSettingsDialog,
         static_cast<ModalSettingsDialogInterface*>(&d)},
        {faceid::kGuiEvent, static_cast<X2GUIEventInterface*>(&d)},
        {faceid::kTrackingRates, static_cast<TrackingRatesInterface*>(&d)},
        {faceid::kPark, static_cast<ParkInterface*>(&d)},
        {faceid::kUnpark, static_cast<UnparkInterface*>(&d)},
        {faceid::kLogger,
         static_cast<LoggerInterface*>(rig.logger)},
        {faceid::kSerialPortParams2,
         static_cast<SerialPortParams2Interface*>(&d)},
        {faceid::kDriverSlewsToPark,
         static_cast<DriverSlewsToParkPositionInterface*>(&d)},
        // Bases of the primary face are reached through it, not by name.
        {"com.bisque.TheSkyX.LinkInterface/1.0", nullptr},
        {"com.bisque.TheSkyX.HardwareInfoInterface/1.0", nullptr},
        {"com.bisque.TheSkyX.DriverInfoInterface/1.0", nullptr},
        {"com.bisque.TheSkyX.MountDriverInterface/1.0", nullptr},
        {"com.bisque.TheSkyX.PulseGuideInterface2/1.0", nullptr},
        {"com.bisque.theskyx.SlewToInterface/1.0", nullptr},  // the lookup is case-sensitive
        {"", nullptr},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lookup(d, c.id), c.expected) << c.id;
}

// The class derives from the asymmetrical face whatever the selection, so the cast would still
// compile here. It is the lookup that must hold the face back when the mount kind is 0.
TEST(InterfaceLookup, SingleArmMountHasNoAsymmetricalFace) {
    DriverRig rig({"MirelundPro Single Arm"});
    X2Mount& d = rig.create();
    EXPECT_EQ(d.mountKind(), 0);
    EXPECT_EQ(lookup(d, faceid::kAsymmetricalEquatorial), nullptr);
}

TEST(InterfaceLookup, LoggerIsNullWhenTheHostGaveNone) {
    RigOptions options;
    options.logger = false;
    DriverRig rig(options);
    EXPECT_EQ(lookup(rig.create(), faceid::kLogger), nullptr);
}

// The guide rate is stored before create(), since it is read during construction. Starting nRate
// at -1 and pFace at null shows that both outputs were written by the call.
TEST(InterfaceLookup, PulseGuideSetupHandsOutTheOpenLoopFaceAndGuideRate) {
    DriverRig rig;
    rig.settings->values["MirelundMount/GuideRate"] = "2";
    X2Mount& d = rig.create();
    int nRate = -1;
    OpenLoopMoveInterface* pFace = nullptr;
    EXPECT_EQ(d.pulseGuideSetup(nRate, pFace), 0);
    EXPECT_EQ(nRate, 2);
    EXPECT_EQ(pFace, static_cast<OpenLoopMoveInterface*>(&d));
}

// The text counts wherever it stands in the selection: "xSingle Armx" gives kind 0, while a
// different case or an empty selection gives kind 1.
TEST(Construction, MountKindFollowsTheCaseSensitiveSingleArmText) {
    struct Case {
        const char* selection;
        int kind;
    } cases[] = {
        {"MirelundPro", 1},
        {"MirelundPro Single Arm", 0},
        {"Single Arm", 0},
        {"xSingle Armx", 0},
        {"MirelundPro single arm", 1},
        {"MirelundPro SINGLE ARM", 1},
        {"", 1},
    };
    for (const Case& c : cases) {
        DriverRig rig({c.selection});
        EXPECT_EQ(rig.create().mountKind(), c.kind) << c.selection;
    }
}

TEST(Construction, SettingsAreReadOnceFromTheStoreWithTheirDefaults) {
    {
        // An empty store and no store at all are different cases: here the meridian limit falls
        // back to 1.0, but in the last block, where the driver has no store to ask, it is 0.0.
        DriverRig rig;  // a store without the keys
        X2Mount& d = rig.create();
        EXPECT_EQ(d.nGuideRateIndex, 0);
        EXPECT_EQ(d.dMeridianLimit, 1.0);
        EXPECT_EQ(d.dHorizonLimit, 0.0);
        EXPECT_EQ(d.nJogRateIndex, 1);
        EXPECT_EQ(d.currentRateIndex(), 1);
    }
    {
        DriverRig rig;
        rig.settings->values = {{"MirelundMount/GuideRate", "3"},
                                {"MirelundMount/HPMeridian", "2.5"},
                                {"MirelundMount/HorizonLimit", "12.25"}};
        X2Mount& d = rig.create();
        EXPECT_EQ(d.nGuideRateIndex, 3);
        EXPECT_EQ(d.dMeridianLimit, 2.5);
        EXPECT_EQ(d.dHorizonLimit, 12.25);
    }
    {
        RigOptions options;
        options.settings = false;
        DriverRig rig(options);
        X2Mount& d = rig.create();
        EXPECT_EQ(d.nGuideRateIndex, 0);
        EXPECT_EQ(d.dMeridianLimit, 0.0);
        EXPECT_EQ(d.dHorizonLimit, 0.0);
    }
}

// Stored values that would turn into unsafe commands are replaced when read, and the host's
// log says so; values the driver can use stay exactly as stored.
TEST(Construction, StoredSettingsThatNoMountCanUseReadAsTheirDefaults) {
    // nLogLines counts one message for each value replaced. In the second row 12 lies outside the
    // guide rates 0 to 3 and becomes 0, while 7 and 0 are kept, so one line is logged. In the last
    // row 4 is just past the top rate and neither limit is finite: all three are replaced, giving
    // 0, 1.0 and 0.0 and three lines.
    const struct {
        const char *guide, *meridian, *horizon;
        int nGuide;
        double dMeridian, dHorizon;
        size_t nLogLines;
    } cases[] = {
        {"3", "1.125", "-7.5", 3, 1.125, -7.5, 0},
        {"12", "7", "0", 0, 7.0, 0.0, 1},
        {"-1", "nan", "inf", 0, 1.0, 0.0, 3},
        {"4", "-inf", "nan", 0, 1.0, 0.0, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.guide) + " " + c.meridian + " " + c.horizon);
        DriverRig rig;
        rig.settings->values = {{"MirelundMount/GuideRate", c.guide},
                                {"MirelundMount/HPMeridian", c.meridian},
                                {"MirelundMount/HorizonLimit", c.horizon}};
        X2Mount& d = rig.create();
        EXPECT_EQ(d.nGuideRateIndex, c.nGuide);
        EXPECT_EQ(d.dMeridianLimit, c.dMeridian);
        EXPECT_EQ(d.dHorizonLimit, c.dHorizon);
        EXPECT_EQ(rig.logger->messages.size(), c.nLogLines);
        // The index is also read through the face the host uses, so the replaced value, not the
        // stored one, is what a guide pulse gets.
        int nIndex = -1;
        OpenLoopMoveInterface* pFace = nullptr;
        d.pulseGuideSetup(nIndex, pFace);
        EXPECT_EQ(nIndex, c.nGuide) << "a guide pulse runs at a guide rate";
    }
    DriverRig rig;
    rig.settings->values = {{"MirelundMount/GuideRate", "12"}};
    rig.create();
    EXPECT_EQ(rig.logger->messages,
              std::vector<std::string>{
                  "Mirelund: stored GuideRate 12 is not a guide rate (0 to 3) - using 0"});
}

TEST(Construction, NothingIsOpenedOrSentAndTheTraceNamesTheSelection) {
    // The recorder has to exist before the driver is created, because the line looked for is
    // written by the constructor.
    TraceRecorder trace;
    DriverRig rig({"MirelundPro Single Arm"});
    X2Mount& d = rig.create();
    EXPECT_EQ(rig.port->calls.size(), 0u);
    EXPECT_FALSE(d.linkIsOpen());
    EXPECT_TRUE(trace.contains(
        "X2Mount constructor called pszDriverSelection: MirelundPro Single Arm 0\n"));
}

TEST(IdentityTexts, AnswerTheLinkStateAndTheFixedTexts) {
    DriverRig rig;
    X2Mount& d = rig.create();
    // Takes the member function as a pointer and gives it a fresh sink each time, so no text is
    // left over from the call before.
    auto text = [&](void (X2Mount::*op)(HostText&)) {
        TextSink sink;
        (d.*op)(sink);
        return sink.text;
    };
    EXPECT_EQ(text(&X2Mount::hardwareShortName), "Not connected1");
    EXPECT_EQ(text(&X2Mount::hardwareModel), "Not connected");
    EXPECT_EQ(text(&X2Mount::hardwareFirmware), "Not connected");
    EXPECT_EQ(text(&X2Mount::hardwareLongName), "MirelundPro Mount");
    EXPECT_EQ(text(&X2Mount::hardwareDescription), "MirelundPro Telescope Control System");
    EXPECT_EQ(text(&X2Mount::driverDescription), "Mirelund X2 plugin by Venmoor");

    rig.forceLinked();
    EXPECT_EQ(text(&X2Mount::hardwareShortName), "Mirelund");
    EXPECT_EQ(text(&X2Mount::hardwareModel), "Mirelund");
}

TEST(IdentityTexts, ConstantAnswersAndInterfaceDefaults) {
    DriverRig rig;
    X2Mount& d = rig.create();
    EXPECT_EQ(d.driverKind(), 1);
    EXPECT_EQ(d.driverVersion(), 2.04);
    EXPECT_FALSE(d.mountOptionFlag());
    EXPECT_FALSE(d.linkOptionFlag());
    EXPECT_TRUE(d.refractionNeeded());
    EXPECT_TRUE(d.syncState());
    EXPECT_TRUE(d.reportsBeyondPole());
    EXPECT_EQ(d.flipAngle(), 0.0);
    EXPECT_TRUE(d.openLoopOptionFlag());
    EXPECT_EQ(d.mountKind(), 1);
    EXPECT_EQ(d.prepareSettingsDialog(), 0);
    EXPECT_EQ(d.finishPark(), 0);
    EXPECT_EQ(d.finishUnpark(), 0);
    // Starts false so that true must come from the call. Unlike parkIsComplete, which answers 215
    // without a link, this one reports completion even when unlinked.
    bool bComplete = false;
    EXPECT_EQ(d.unparkIsComplete(bComplete), 0);
    EXPECT_TRUE(bComplete);
    EXPECT_FALSE(d.parkedState());
    double dEast = -1, dWest = -1;
    EXPECT_EQ(d.meridianLimits(dEast, dWest), 0);
    EXPECT_EQ(dEast, 0.0);
    EXPECT_EQ(dWest, 1.0);
    // A null first argument and an unknown event name must both be tolerated, and the empty call
    // list below shows that nothing above touched the port.
    d.onGuiEvent(nullptr, "anything");
    EXPECT_EQ(rig.port->calls.size(), 0u);
}

// Before linking: which operations answer 215, and which of them touch the mutex first.
TEST(GuardedCalls, AnswerNotLinkedBeforeLinkingAndOnlySomeTakeTheLock) {
    DriverRig rig;
    X2Mount& d = rig.create();
    double a = 0, b = 0;
    bool flag = false;
    // locks tells whether the operation takes the mutex before it finds that there is no link.
    // Most test the link first and return without locking; trackingRates and parkIsComplete lock
    // first, so they can wait for another thread even when unlinked.
    struct Case {
        const char* name;
        std::function<int()> call;
        bool locks;
    } cases[] = {
        {"getRaDec", [&] { return d.getRaDec(a, b); }, false},
        {"abortMotion", [&] { return d.abortMotion(); }, false},
        {"syncMount", [&] { return d.syncMount(1.0, 2.0); }, false},
        {"startSlewTo", [&] { return d.startSlewTo(1.0, 2.0); }, false},
        {"slewIsComplete", [&] { return d.slewIsComplete(flag); }, false},
        {"finishSlewTo", [&] { return d.finishSlewTo(); }, false},
        {"startOpenLoopMove", [&] { return d.startOpenLoopMove(0, 1); }, false},
        {"endOpenLoopMove", [&] { return d.endOpenLoopMove(); }, false},
        {"setTrackingRates", [&] { return d.setTrackingRates(true, false, 1.0, 2.0); }, false},
        {"trackingOff", [&] { return d.trackingOff(); }, false},
        {"siderealTrackingOn", [&] { return d.siderealTrackingOn(); }, false},
        {"beginPark", [&] { return d.beginPark(); }, false},
        {"beginUnpark", [&] { return d.beginUnpark(); }, false},
        {"isBeyondPole", [&] { return d.isBeyondPole(flag); }, false},
        {"trackingRates", [&] { return d.trackingRates(flag, a, b); }, true},
        {"parkIsComplete", [&] { return d.parkIsComplete(flag); }, true},
    };
    // The lock count is compared with its value before the call because the mutex is shared by all
    // rows. A depth of 0 shows that the early return with 215 gave the lock back.
    for (const Case& c : cases) {
        int nLocksBefore = rig.mutex->locks;
        EXPECT_EQ(c.call(), 215) << c.name;
        EXPECT_EQ(rig.mutex->locks - nLocksBefore, c.locks ? 1 : 0) << c.name;
        EXPECT_EQ(rig.mutex->depth, 0) << c.name;
    }
    EXPECT_EQ(rig.port->calls.size(), 0u);
}

// A call that passed the link test may wait for the lock while another thread unlinks: once
// it holds the lock it tests again, and talks to no closed port.
TEST(GuardedCalls, TheLinkIsTestedAgainOnceTheLockIsHeld) {
    DriverRig rig;
    X2Mount& d = rig.create();
    double a = 0, b = 0;
    bool flag = false;
    const struct {
        const char* name;
        std::function<int()> call;
    } cases[] = {
        {"getRaDec", [&] { return d.getRaDec(a, b); }},
        {"abortMotion", [&] { return d.abortMotion(); }},
        {"syncMount", [&] { return d.syncMount(1.0, 2.0); }},
        {"startSlewTo", [&] { return d.startSlewTo(1.0, 2.0); }},
        {"slewIsComplete", [&] { return d.slewIsComplete(flag); }},
        {"startOpenLoopMove", [&] { return d.startOpenLoopMove(0, 1); }},
        {"setTrackingRates", [&] { return d.setTrackingRates(true, true, 0, 0); }},
        {"beginPark", [&] { return d.beginPark(); }},
    };
    // The other thread's closeLink runs while the call waits for the lock.
    bool bUnlinkWhileWaiting = false;
    // The hook plays the other thread on this one, which makes the race repeatable: the link test
    // has passed, and the link closes just as the lock is taken. The flag is cleared before
    // closeLink so that a lock taken inside it does not start the hook's work again.
    rig.mutex->onLock = [&] {
        if (bUnlinkWhileWaiting) {
            bUnlinkWhileWaiting = false;
            d.closeLink();
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round ends with the link closed, so it is set up anew, and the record is cleared
        // before the call. Only frames are checked afterwards, since closing the port may leave
        // calls of its own in the record.
        rig.forceLinked();
        rig.port->clearRecord();
        bUnlinkWhileWaiting = true;
        EXPECT_EQ(c.call(), 215);
        EXPECT_TRUE(rig.port->frames().empty());
        EXPECT_EQ(rig.mutex->depth, 0);
    }
    // This call returns no result code, so losing the link shows in its text instead of as 215.
    rig.forceLinked();
    bUnlinkWhileWaiting = true;
    TextSink text;
    d.hardwareFirmware(text);
    EXPECT_EQ(text.text, "Not connected");
}

// The lookup's trace names what was asked for, even when that is nothing.
TEST(InterfaceLookup, NullIdentifierIsTracedAsSuch) {
    TraceRecorder trace;
    DriverRig rig;
    // Any non-null address will do: it shows that a null identifier clears the output just as an
    // unknown one does.
    void* pFace = &rig;
    EXPECT_EQ(rig.create().queryAbstraction(nullptr, &pFace), 0);
    EXPECT_EQ(pFace, nullptr);
    EXPECT_TRUE(trace.contains("queryAbstrcttion Called: pszName (null)"));
}

// The exception must be caught here, because C++ promises to run the guard's destructor only when
// a handler is found. One lock and a depth of 0 mean that it was released exactly once.
TEST(GuardedCalls, AnExceptionThroughALockedScopeStillReleasesTheLock) {
    CountingMutex mutex;
    try {
        ScopedIoLock lock(&mutex);
        throw std::runtime_error("host trouble");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(mutex.locks, 1);
    EXPECT_EQ(mutex.depth, 0);
}

// The driver owns the services it was given. The full list is compared, so a service that is
// skipped, deleted twice or deleted out of turn fails the test.
TEST(Destruction, ServicesAreDestroyedOnceInOrder) {
    DriverRig rig;
    rig.create();
    rig.destroy();
    EXPECT_EQ(rig.destroyed,
              (std::vector<std::string>{"serial port", "sky facade", "sleeper", "settings store",
                                        "logger", "io mutex", "tick counter"}));
}

// Deleting through a base pointer is defined only if that base has a virtual destructor, and the
// faces reach the object by different paths. A face without one could free the wrong address or
// leave services behind.
TEST(Destruction, ThroughAnyFaceFreesTheWholeObjectOnce) {
    using Deleter = std::function<void(X2Mount*)>;
    Deleter deleters[] = {
        [](X2Mount* p) { delete static_cast<MountDriverInterface*>(p); },
        [](X2Mount* p) { delete static_cast<DriverRootInterface*>(p); },
        [](X2Mount* p) { delete static_cast<LinkInterface*>(p); },
        [](X2Mount* p) { delete static_cast<NeedsRefractionInterface*>(p); },
        [](X2Mount* p) { delete static_cast<SlewToInterface*>(p); },
        [](X2Mount* p) { delete static_cast<SerialPortParams2Interface*>(p); },
        [](X2Mount* p) { delete static_cast<DriverSlewsToParkPositionInterface*>(p); },
        [](X2Mount* p) { delete static_cast<PulseGuideInterface2*>(p); },
    };
    for (const Deleter& del : deleters) {
        std::vector<std::string> destroyed;
        {
            DriverRig rig;
            // release() hands the driver over, so the delete below is the one that ends it. The
            // list is copied while the rig still exists, and its seven entries are the seven
            // services, each destroyed once.
            X2Mount* p = rig.release();
            EXPECT_EQ(rig.destroyed.size(), 0u);
            del(p);
            destroyed = rig.destroyed;
        }
        EXPECT_EQ(destroyed.size(), 7u);
    }
}

// The lock must enclose the whole closing, so that no other thread's exchange meets a port that is
// half closed. No write appears between lock and unlock: the mount is not told that the driver
// goes away.
TEST(Destruction, ALinkedDriverClosesThePortUnderTheLockAndSendsNothing) {
    DriverRig rig;
    rig.forceLinked();
    rig.destroy();
    EXPECT_EQ(rig.events,
              (std::vector<std::string>{"lock", "flush", "purge", "close", "unlock"}));
}

TEST(Destruction, APortOpenedByAFailedConnectIsLeftToThePortObject) {
    DriverRig rig;
    X2Mount& d = rig.create();
    // Setting this flag alone is enough for linkIsOpen to answer true, yet the model still reads
    // "Not connected" and the destructor neither locks nor closes. Those follow the completed
    // link, not the open port.
    d.engine.bLinked = true;  // the port opened, the handshake did not finish
    EXPECT_TRUE(d.linkIsOpen());
    TextSink model;
    d.hardwareModel(model);
    EXPECT_EQ(model.text, "Not connected");
    rig.destroy();
    EXPECT_EQ(rig.events, std::vector<std::string>{});
    EXPECT_EQ(rig.destroyed.front(), "serial port");
}

TEST(Destruction, NullServicesAreSkipped) {
    RigOptions options;
    // Each service left out is used below or during destruction: the logger by the lookup, the
    // settings by the port name, which falls back to COM1, and the mutex when the linked driver
    // closes its port. The three services that remain are still destroyed in their usual order.
    options.settings = options.logger = options.mutex = options.sleeper = false;
    DriverRig rig(options);
    X2Mount& d = rig.create();
    void* p = nullptr;
    EXPECT_EQ(d.queryAbstraction(faceid::kLogger, &p), 0);
    EXPECT_EQ(d.rateCount(), 13);
    TextSink name;
    d.portName(name);
    EXPECT_EQ(name.text, "COM1");
    d.setPortName("/dev/ttyUSB0");
    rig.forceLinked();
    rig.destroy();
    EXPECT_EQ(rig.destroyed,
              (std::vector<std::string>{"serial port", "sky facade", "tick counter"}));
}
