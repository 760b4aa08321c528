// The modal settings dialog against the fake dialog objects: what the user is shown, what is
// read back and stored on OK, and how every way out leaves the lock and the dialog object.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>
#include <stdexcept>
#include <string>
#include <vector>

#include "DriverRig.h"

namespace {

constexpr const char* kShown = "-- dialog on screen --";

// A driver, its fakes and the dialog object the host hands out.
struct DialogRig {
    explicit DialogRig(RigOptions options = RigOptions()) : rig(std::move(options)) {
        rig.sky->dialog = &dialog;
    }
    X2Mount& driver() { return rig.create(); }
    void store(const char* pszGuideRate, const char* pszMeridian, const char* pszHorizon) {
        rig.settings->values = {{"MirelundMount/GuideRate", pszGuideRate},
                                {"MirelundMount/HPMeridian", pszMeridian},
                                {"MirelundMount/HorizonLimit", pszHorizon}};
    }
    // While the dialog is up the user picks these values and closes it with OK or Cancel.
    // The widget calls record when the dialog came up, and whether the lock was held then.
    void userPicks(int nIndex, double dMeridian, double dHorizon, bool bOK = true) {
        dialog.pressOK = bOK;
        dialog.whileShown = [this, nIndex, dMeridian, dHorizon](FakeDialogExchange& w) {
            w.calls.push_back(kShown);
            lockDepthWhileShown = rig.mutex ? rig.mutex->depth : -1;
            w.comboIndexes["comboBox"] = nIndex;
            w.doubles["doubleSpinBox.value"] = dMeridian;
            w.doubles["doubleSpinBox_2.value"] = dHorizon;
        };
    }
    std::vector<std::string> callsAfterShown() const {
        const auto& calls = dialog.widgets.calls;
        for (size_t i = 0; i < calls.size(); ++i)
            if (calls[i] == kShown)
                return {calls.begin() + static_cast<long>(i) + 1, calls.end()};
        return {};
    }
    std::vector<int> requestCodes() const {
        std::vector<int> codes;
        for (const auto& r : rig.sky->requests)
            codes.push_back(r.nCode);
        return codes;
    }

    DriverRig rig;
    FakeDialog dialog;
    int lockDepthWhileShown = -2;  // -2: the dialog never came up
};

X2GUIEventInterface* eventFace(X2Mount& d) { return static_cast<X2GUIEventInterface*>(&d); }

}  // namespace

TEST(SettingsDialog, ShowsTheWorkingValuesAndStoresTheChoiceOnOk) {
    RigOptions options;
    options.instance = 3;
    DialogRig t(options);  // a store without the keys
    X2Mount& d = t.driver();
    t.userPicks(3, 2.0, 15.0);

    EXPECT_EQ(d.runSettingsDialog(), 0);

    EXPECT_EQ(t.dialog.loadedFile, "Mirelund.ui");
    EXPECT_EQ(t.dialog.loadedKind, 1);
    EXPECT_EQ(t.dialog.loadedInstance, 3);
    const std::vector<std::string> expected = {
        "addComboItem comboBox 0.1x",
        "addComboItem comboBox 0.25x",
        "addComboItem comboBox 0.5x",
        "addComboItem comboBox 1x (siderial)",
        "setComboIndex comboBox 0",
        "setDoubleProperty doubleSpinBox value 1",
        "setDoubleProperty doubleSpinBox_2 value 0",
        "getDoubleProperty doubleSpinBox value",  // what the widgets show, before the user
        "getDoubleProperty doubleSpinBox_2 value",
        kShown,
        "comboIndex comboBox",
        "getDoubleProperty doubleSpinBox value",
        "getDoubleProperty doubleSpinBox_2 value",
    };
    EXPECT_EQ(t.dialog.widgets.calls, expected);

    EXPECT_EQ(d.nGuideRateIndex, 3);
    EXPECT_EQ(d.dMeridianLimit, 2.0);
    EXPECT_EQ(d.dHorizonLimit, 15.0);
    EXPECT_EQ(t.rig.settings->writes,
              (std::vector<std::string>{"GuideRate=3", "HPMeridian=2", "HorizonLimit=15"}));
    EXPECT_EQ(t.rig.settings->values["MirelundMount/HPMeridian"], "2");

    // Not linked: nothing goes to the mount.
    EXPECT_TRUE(t.rig.port->calls.empty());
    EXPECT_EQ(t.rig.sky->latitudeCalls, 0);

    // The lock covers the dialog on screen, once, and is released.
    EXPECT_EQ(t.lockDepthWhileShown, 1);
    EXPECT_EQ(t.rig.mutex->locks, 1);
    EXPECT_EQ(t.rig.mutex->depth, 0);

    // One dialog asked for with the driver's event face, and given back with a null receiver.
    ASSERT_EQ(t.rig.sky->requests.size(), 2u);
    EXPECT_EQ(t.rig.sky->requests[0].nCode, 101);
    EXPECT_EQ(t.rig.sky->requests[0].pReceiver, eventFace(d));
    EXPECT_EQ(t.rig.sky->requests[1].nCode, 102);
    EXPECT_EQ(t.rig.sky->requests[1].pReceiver, nullptr);
    EXPECT_EQ(t.rig.sky->requests[1].pDialog, &t.dialog);
}

TEST(SettingsDialog, CancelAfterChangingTheWidgetsChangesNothing) {
    DialogRig t;
    t.store("2", "2.5", "10");
    X2Mount& d = t.driver();
    t.rig.forceLinked();
    t.userPicks(3, 4.0, 20.0, /*bOK=*/false);

    EXPECT_EQ(d.runSettingsDialog(), 0);

    EXPECT_TRUE(t.callsAfterShown().empty()) << "nothing is read back after Cancel";
    EXPECT_EQ(d.nGuideRateIndex, 2);
    EXPECT_EQ(d.dMeridianLimit, 2.5);
    EXPECT_EQ(d.dHorizonLimit, 10.0);
    EXPECT_TRUE(t.rig.settings->writes.empty());
    EXPECT_TRUE(t.rig.port->calls.empty()) << "linked, yet nothing is sent";
    EXPECT_EQ(t.rig.mutex->depth, 0);
    EXPECT_EQ(t.requestCodes(), (std::vector<int>{101, 102}));
}

TEST(SettingsDialog, OffersExactlyTheFourGuideRatesAndSelectsTheGuideRate) {
    // A stored index that is no guide rate was read as 0 when the driver was made.
    for (const auto& [pszStored, nSelected] : {std::pair{"0", 0}, std::pair{"3", 3},
                                               std::pair{"7", 0}, std::pair{"12", 0},
                                               std::pair{"-1", 0}}) {
        DialogRig t;
        t.store(pszStored, "2.5", "-5.25");
        X2Mount& d = t.driver();
        t.dialog.pressOK = false;

        EXPECT_EQ(d.runSettingsDialog(), 0) << pszStored;

        EXPECT_EQ(t.dialog.widgets.comboItems["comboBox"],
                  (std::vector<std::string>{"0.1x", "0.25x", "0.5x", "1x (siderial)"}))
            << pszStored;
        EXPECT_EQ(t.dialog.widgets.comboIndexes["comboBox"], nSelected) << pszStored;
        EXPECT_EQ(t.dialog.widgets.doubles["doubleSpinBox.value"], 2.5);
        EXPECT_EQ(t.dialog.widgets.doubles["doubleSpinBox_2.value"], -5.25);
    }
}

// A combo box that selects nothing answers -1, and one with more items than the guide rates
// could answer an index past them: neither is a guide rate, so the guide rate (always a valid
// one since it was read) stays what it was.
TEST(SettingsDialog, GuideRateOnOkFollowsTheComboUnlessItSelectsNoGuideRate) {
    struct Case {
        const char* stored;
        int answered;
        int expected;
    } cases[] = {
        {"0", 3, 3}, {"2", 0, 0},    // ordinary choices
        {"7", 7, 0},                 // read as 0, and 7 is not offered
        {"7", -1, 0}, {"2", -1, 2},  // nothing selected
        {"2", 4, 2}, {"1", 12, 1},   // past the guide rates
    };
    for (const Case& c : cases) {
        DialogRig t;
        t.store(c.stored, "1", "0");
        X2Mount& d = t.driver();
        t.userPicks(c.answered, 1.5, 5.0);

        EXPECT_EQ(d.runSettingsDialog(), 0);

        const std::string where = std::string(c.stored) + " -> " + std::to_string(c.answered);
        EXPECT_EQ(d.nGuideRateIndex, c.expected) << where;
        ASSERT_EQ(t.rig.settings->writes.size(), 3u) << where;
        EXPECT_EQ(t.rig.settings->writes[0], "GuideRate=" + std::to_string(c.expected)) << where;
        EXPECT_EQ(d.dMeridianLimit, 1.5) << where;  // the limits are taken all the same
    }
}

// OK on widgets the user did not touch writes back exactly what was stored, however the spin
// boxes round or hold it; a widget the user changed gives its new value.
TEST(SettingsDialog, OkOnUntouchedWidgetsKeepsTheStoredValuesExactly) {
    auto spinBoxes = [](const std::string& key, double d) {
        const double dMax = key == "doubleSpinBox.value" ? 6.0 : 60.0;
        return std::round(std::min(d, dMax) * 100.0) / 100.0;  // two decimals, a range
    };
    {
        DialogRig t;
        t.store("1", "1.125", "7.0625");
        X2Mount& d = t.driver();
        t.dialog.widgets.shows = spinBoxes;
        t.dialog.pressOK = true;
        ASSERT_EQ(d.runSettingsDialog(), 0);
        EXPECT_EQ(d.dMeridianLimit, 1.125);
        EXPECT_EQ(d.dHorizonLimit, 7.0625);
        EXPECT_EQ(t.rig.settings->writes,
                  (std::vector<std::string>{"GuideRate=1", "HPMeridian=1.125",
                                            "HorizonLimit=7.0625"}));
    }
    {
        DialogRig t;
        t.store("1", "7", "7.0625");
        X2Mount& d = t.driver();
        t.dialog.widgets.shows = spinBoxes;
        t.dialog.pressOK = true;
        t.dialog.whileShown = [](FakeDialogExchange& w) { w.doubles["doubleSpinBox_2.value"] = 8.5; };
        ASSERT_EQ(d.runSettingsDialog(), 0);
        EXPECT_EQ(d.dMeridianLimit, 7.0) << "shown as 6 h, untouched, still 7 h";
        EXPECT_EQ(d.dHorizonLimit, 8.5);
    }
}

TEST(SettingsDialog, RequestsFailuresAndTheirEffects) {
    struct Case {
        const char* name;
        std::function<void(FakeSky&, FakeDialog&)> setup;
        int result;
        std::vector<int> requests;
        int locks;
        bool shown;
    } cases[] = {
        {"no dialog object", [](FakeSky& s, FakeDialog&) { s.dialog = nullptr; }, 211,
         {101, 101}, 0, false},
        {"dialog only on the second request",
         [](FakeSky& s, FakeDialog&) { s.dialogOnlyOnSecondRequest = true; }, 0,
         {101, 101, 102}, 1, true},
        {"second request fails", [](FakeSky& s, FakeDialog&) {
             s.dialogOnlyOnSecondRequest = true;
             s.dialogResult = 5;
         }, 211, {101, 101}, 0, false},
        // The first request's code is not examined: a dialog that came with it is used.
        {"first request fails yet hands out a dialog",
         [](FakeSky& s, FakeDialog&) { s.dialogResult = 5; }, 0, {101, 102}, 1, true},
        {"layout does not load", [](FakeSky&, FakeDialog& dlg) { dlg.loadResult = 17; }, 17,
         {101, 102}, 0, false},
        {"no exchange", [](FakeSky&, FakeDialog& dlg) { dlg.hasExchange = false; }, 211,
         {101, 102}, 0, false},
        {"modal run fails", [](FakeSky&, FakeDialog& dlg) { dlg.modalResult = 9; }, 9,
         {101, 102}, 1, true},
    };
    for (const Case& c : cases) {
        DialogRig t;
        t.store("1", "2.5", "10");
        X2Mount& d = t.driver();
        t.userPicks(3, 4.0, 20.0);
        c.setup(*t.rig.sky, t.dialog);

        EXPECT_EQ(d.runSettingsDialog(), c.result) << c.name;

        EXPECT_EQ(t.requestCodes(), c.requests) << c.name;
        for (const auto& r : t.rig.sky->requests) {
            if (r.nCode == 101) {
                EXPECT_EQ(r.pReceiver, eventFace(d)) << c.name;
            } else {
                EXPECT_EQ(r.pDialog, &t.dialog) << c.name << ": the dialog handed out goes back";
            }
        }
        EXPECT_EQ(t.rig.mutex->locks, c.locks) << c.name;
        EXPECT_EQ(t.rig.mutex->depth, 0) << c.name;
        EXPECT_EQ(t.dialog.modalRuns, c.shown ? 1 : 0) << c.name;
        if (c.shown) {
            EXPECT_EQ(t.lockDepthWhileShown, 1) << c.name;
        } else {
            EXPECT_TRUE(t.dialog.widgets.calls.empty()) << c.name;
        }

        // Only a dialog that closed with OK changes anything.
        const bool bApplied = c.result == 0;
        EXPECT_EQ(d.nGuideRateIndex, bApplied ? 3 : 1) << c.name;
        EXPECT_EQ(d.dMeridianLimit, bApplied ? 4.0 : 2.5) << c.name;
        EXPECT_EQ(d.dHorizonLimit, bApplied ? 20.0 : 10.0) << c.name;
        EXPECT_EQ(t.rig.settings->writes.size(), bApplied ? 3u : 0u) << c.name;
        EXPECT_TRUE(t.rig.port->calls.empty()) << c.name;
    }
}

TEST(SettingsDialog, WithoutASkyFacadeThereIsNoDialog) {
    X2Mount d("MirelundPro", 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(d.runSettingsDialog(), 211);
}

TEST(SettingsDialog, ExceptionDuringTheModalRunUnlocksAndGivesTheDialogBack) {
    DialogRig t;
    t.store("1", "2.5", "10");
    X2Mount& d = t.driver();
    t.dialog.whileShown = [&](FakeDialogExchange&) {
        EXPECT_EQ(t.rig.mutex->depth, 1);
        throw std::runtime_error("toolkit failure");
    };

    EXPECT_THROW(d.runSettingsDialog(), std::runtime_error);

    EXPECT_EQ(t.rig.mutex->depth, 0);
    EXPECT_EQ(t.rig.mutex->unlocks, 1);
    EXPECT_EQ(t.requestCodes(), (std::vector<int>{101, 102}));
    EXPECT_EQ(t.rig.sky->requests.back().pDialog, &t.dialog);
    EXPECT_EQ(d.nGuideRateIndex, 1);
    EXPECT_EQ(d.dMeridianLimit, 2.5);
    EXPECT_TRUE(t.rig.settings->writes.empty());
}

TEST(SettingsDialog, WithoutStoreOrMutexOkChangesTheWorkingValuesOnly) {
    RigOptions options;
    options.settings = false;
    options.mutex = false;
    DialogRig t(options);
    X2Mount& d = t.driver();
    t.userPicks(2, 3.0, 5.0);

    EXPECT_EQ(d.runSettingsDialog(), 0);

    // Without a store the driver starts from zeros, not from the store's defaults.
    EXPECT_EQ(t.dialog.widgets.calls[4], "setComboIndex comboBox 0");
    EXPECT_EQ(t.dialog.widgets.calls[5], "setDoubleProperty doubleSpinBox value 0");
    EXPECT_EQ(d.nGuideRateIndex, 2);
    EXPECT_EQ(d.dMeridianLimit, 3.0);
    EXPECT_EQ(d.dHorizonLimit, 5.0);
}

TEST(SettingsDialog, NewValuesReachTheGuideSetupAndTheMeridianLimitsAtOnce) {
    DialogRig t;
    X2Mount& d = t.driver();
    t.userPicks(2, 2.75, 12.0);
    ASSERT_EQ(d.runSettingsDialog(), 0);

    int nRate = -1;
    OpenLoopMoveInterface* pOpenLoop = nullptr;
    EXPECT_EQ(d.pulseGuideSetup(nRate, pOpenLoop), 0);
    EXPECT_EQ(nRate, 2);
    EXPECT_EQ(pOpenLoop, static_cast<OpenLoopMoveInterface*>(&d));
    double dEast = -1.0, dWest = -1.0;
    EXPECT_EQ(d.meridianLimits(dEast, dWest), 0);
    EXPECT_EQ(dWest, 2.75);

    // A second run shows what the first one chose.
    t.dialog.widgets = FakeDialogExchange();
    t.dialog.pressOK = false;
    t.dialog.whileShown = nullptr;
    ASSERT_EQ(d.runSettingsDialog(), 0);
    EXPECT_EQ(t.dialog.widgets.comboIndexes["comboBox"], 2);
    EXPECT_EQ(t.dialog.widgets.doubles["doubleSpinBox.value"], 2.75);
    EXPECT_EQ(t.dialog.widgets.doubles["doubleSpinBox_2.value"], 12.0);
}
