// The settings dialog layout and the Qt dialog service, on the offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QLabel>
#include <QUiLoader>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "QtDialog.h"

using namespace host;

namespace {

// Checks the settings dialog from two sides. The Layout tests load the .ui file straight through
// QUiLoader and look at its widgets; the DialogService tests go through QtDialogProvider and
// replay a whole run: create, load, fill, run, read back, release. loadLayout gives null both when
// the file does not open and when its root is not a QDialog, so the pointer is asserted before
// use. main chooses the offscreen platform and builds the QApplication before the tests run,
// because widgets cannot exist without one.
std::unique_ptr<QDialog> loadLayout() {
    QFile f(MIRELUND_UI_FILE);
    if (!f.open(QIODevice::ReadOnly)) return nullptr;
    QUiLoader loader;
    return std::unique_ptr<QDialog>(qobject_cast<QDialog*>(loader.load(&f)));
}

TEST(Layout, HasTheThreeNamedWidgetsWithValues) {
    auto d = loadLayout();
    ASSERT_TRUE(d) << "QUiLoader could not load " << MIRELUND_UI_FILE;
    auto* combo = d->findChild<QComboBox*>("comboBox");
    ASSERT_TRUE(combo);
    struct Spin {
        const char* name;
        double lo, hi, dflt;
        QString unit;
    };
    for (const Spin& s : {Spin{"doubleSpinBox", 0.0, 6.0, 1.0, "h"},
                          Spin{"doubleSpinBox_2", -10.0, 60.0, 0.0, "°"}}) {
        // Looked up as a plain QWidget first, so a widget of the wrong class fails below with its
        // class name instead of seeming to be absent.
        auto* w = d->findChild<QWidget*>(s.name);
        ASSERT_TRUE(w) << s.name;
        auto* spin = qobject_cast<QDoubleSpinBox*>(w);
        ASSERT_TRUE(spin) << s.name << " is a " << w->metaObject()->className();
        // The driver reads and writes the double property "value".
        EXPECT_EQ(w->property("value").typeId(), QMetaType::Double) << s.name;
        // 2.5 lies inside both ranges, 0 to 6 and -10 to 60, so neither spin box clamps it before
        // it is read back.
        EXPECT_TRUE(w->setProperty("value", 2.5));
        EXPECT_DOUBLE_EQ(spin->value(), 2.5);
        EXPECT_DOUBLE_EQ(spin->minimum(), s.lo) << s.name;
        EXPECT_DOUBLE_EQ(spin->maximum(), s.hi) << s.name;
        EXPECT_TRUE(spin->suffix().contains(s.unit)) << s.name << " shows its unit";
        // Each field has a label that points at it.
        bool labelled = false;
        for (auto* l : d->findChildren<QLabel*>()) labelled |= l->buddy() == w;
        EXPECT_TRUE(labelled) << s.name;
    }
    auto* box = d->findChild<QDialogButtonBox*>();
    ASSERT_TRUE(box);
    // button() gives null when the box has no such standard button.
    EXPECT_TRUE(box->button(QDialogButtonBox::Ok));
    EXPECT_TRUE(box->button(QDialogButtonBox::Cancel));
}

TEST(Layout, BuildPlacesItBesideThePlugIn) {
    EXPECT_TRUE(std::filesystem::exists(MIRELUND_UI_COPY)) << MIRELUND_UI_COPY;
}

// The driver's sequence of widget calls, through the service the host gives it.
class DialogService : public ::testing::Test {
protected:
    QtDialogProvider provider{std::filesystem::path(MIRELUND_UI_FILE).parent_path().string(),
                              true, std::make_shared<Log>()};

    // The exchange is null until a layout is loaded, so the load comes first; the items go in
    // before the index that selects among them. The caller hands the dialog back with
    // releaseDialog.
    HostDialog* openFilled(int index, double meridian, double horizon) {
        HostDialog* d = provider.createDialog();
        EXPECT_EQ(d->loadLayout("Mirelund.ui", 1, 0), 0);
        HostDialogExchange* x = d->exchange();
        EXPECT_TRUE(x);
        for (const char* n : {"0.1x", "0.25x", "0.5x", "1x (siderial)"}) x->addComboItem("comboBox", n);
        x->setComboIndex("comboBox", index);
        x->setDoubleProperty("doubleSpinBox", "value", meridian);
        x->setDoubleProperty("doubleSpinBox_2", "value", horizon);
        return d;
    }
};

TEST_F(DialogService, HeadlessOkKeepsWhatTheDriverSet) {
    HostDialog* d = openFilled(2, 1.5, 5.0);
    // Starts false, so a true afterwards can only come from runModal.
    bool ok = false;
    ASSERT_EQ(d->runModal(ok), 0);
    EXPECT_TRUE(ok);
    double m = 0, h = 0;
    EXPECT_EQ(d->exchange()->comboIndex("comboBox"), 2);
    EXPECT_EQ(d->exchange()->getDoubleProperty("doubleSpinBox", "value", m), 0);
    EXPECT_EQ(d->exchange()->getDoubleProperty("doubleSpinBox_2", "value", h), 0);
    EXPECT_DOUBLE_EQ(m, 1.5);
    EXPECT_DOUBLE_EQ(h, 5.0);
    provider.releaseDialog(d);
}

TEST_F(DialogService, HeadlessInputIsTypedOverTheDriversValues) {
    DialogInput in;
    in.guideRateIndex = 3;
    in.horizonDeg = 12.5;  // meridian left as the driver set it
    // Index 3 replaces the 0 that openFilled sets and 12.5 replaces its horizon of 0.0, while the
    // meridian stays 1.0.
    provider.setInput(in);
    HostDialog* d = openFilled(0, 1.0, 0.0);
    bool ok = false;
    ASSERT_EQ(d->runModal(ok), 0);
    EXPECT_TRUE(ok);
    double m = 0, h = 0;
    d->exchange()->getDoubleProperty("doubleSpinBox", "value", m);
    d->exchange()->getDoubleProperty("doubleSpinBox_2", "value", h);
    EXPECT_EQ(d->exchange()->comboIndex("comboBox"), 3);
    EXPECT_DOUBLE_EQ(m, 1.0);
    EXPECT_DOUBLE_EQ(h, 12.5);
    EXPECT_TRUE(provider.outcome().accepted);
    provider.releaseDialog(d);
}

TEST_F(DialogService, UnknownWidgetsAndMissingLayoutsFail) {
    HostDialog* d = provider.createDialog();
    EXPECT_EQ(d->exchange(), nullptr);  // nothing loaded yet
    EXPECT_NE(d->loadLayout("NoSuch.ui", 1, 0), 0);
    ASSERT_EQ(d->loadLayout("Mirelund.ui", 1, 0), 0);
    double v = 0;
    EXPECT_NE(d->exchange()->getDoubleProperty("nope", "value", v), 0);
    // This widget exists but is not a combo box: the name alone is not enough.
    EXPECT_NE(d->exchange()->addComboItem("doubleSpinBox", "x"), 0);
    EXPECT_EQ(d->exchange()->comboIndex("nope"), -1);
    provider.releaseDialog(d);
}

}  // namespace

int main(int argc, char** argv) {
    // Must precede the QApplication, which picks its platform plugin while it is constructed.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // A runtime folder of its own where the session has none (a build, CI): Qt warns on every
    // start without one, listing the tests during the build included.
    std::string runtime;
    if (!std::getenv("XDG_RUNTIME_DIR")) {
        // An array, not a pointer to a literal, because mkdtemp writes the final name over the
        // X's.
        char dir[] = "/tmp/mirelund-dialog-runtime.XXXXXX";
        if (::mkdtemp(dir)) {
            runtime = dir;
            setenv("XDG_RUNTIME_DIR", dir, 1);
        }
    }
    int status;
    {
        // The inner scope destroys the application before its runtime folder is removed.
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        status = RUN_ALL_TESTS();
    }
    if (!runtime.empty()) {
        // With an error_code a failed clean-up does not throw, and the test status is still
        // returned.
        std::error_code ec;
        std::filesystem::remove_all(runtime, ec);
    }
    return status;
}
