/*
 * Builds the driver's settings dialog from a layout file and lets the driver reach its widgets by
 * object name. The provider creates a QtHostDialog, loadLayout makes the widgets and the exchange,
 * the driver fills them through that exchange, and runModal applies the command's input and closes
 * the dialog by a user, a timer or a simulated click. The provider holds the input and the
 * outcome, so it has to outlive the dialogs it creates. Ints returned to the driver are 0 for
 * success and 1 for failure, except for comboIndex.
 */
#include "QtDialog.h"

#include <QAbstractButton>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QIcon>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QUiLoader>
#include <QVariant>
#include <QWindow>

#include <clocale>
#include <cstdlib>

namespace host {

// Borrows the dialog and looks each widget up anew on every call. A name that is absent, or
// belongs to another widget class than the one asked for, counts as not found.
class QtDialogExchange : public HostDialogExchange {
public:
    explicit QtDialogExchange(QDialog* dialog) : dialog_(dialog) {}

    int setComboIndex(const char* pszWidget, const int& nIndex) override {
        auto* c = dialog_->findChild<QComboBox*>(QString::fromUtf8(pszWidget));
        if (!c) return 1;
        c->setCurrentIndex(nIndex);
        return 0;
    }
    int comboIndex(const char* pszWidget) override {
        auto* c = dialog_->findChild<QComboBox*>(QString::fromUtf8(pszWidget));
        // -1 stands for a missing combo box as well as for one with nothing selected.
        return c ? c->currentIndex() : -1;
    }
    int addComboItem(const char* pszWidget, const char* pszText) override {
        auto* c = dialog_->findChild<QComboBox*>(QString::fromUtf8(pszWidget));
        if (!c) return 1;
        c->addItem(QString::fromUtf8(pszText));
        return 0;
    }
    int setDoubleProperty(const char* pszWidget, const char* pszProperty,
                          const double& dValue) override {
        auto* w = dialog_->findChild<QWidget*>(QString::fromUtf8(pszWidget));
        if (!w) return 1;
        // Qt returns true only for a property the widget's class declares. A misspelt name becomes
        // a dynamic property and returns false, so the driver gets 1.
        return w->setProperty(pszProperty, QVariant(dValue)) ? 0 : 1;
    }
    int getDoubleProperty(const char* pszWidget, const char* pszProperty,
                          double& dValue) override {
        auto* w = dialog_->findChild<QWidget*>(QString::fromUtf8(pszWidget));
        if (!w) return 1;
        bool ok = false;
        // An unknown property gives an invalid QVariant, whose conversion clears ok; dValue then
        // keeps what the caller had in it.
        const double v = w->property(pszProperty).toDouble(&ok);
        if (!ok) return 1;
        dValue = v;
        return 0;
    }

private:
    QDialog* dialog_;
};

// Owns the widget tree through dialog_. As a friend of the provider it reads the input and options
// there and writes the outcome back.
class QtHostDialog : public HostDialog {
public:
    explicit QtHostDialog(QtDialogProvider& owner) : owner_(owner) {}
    ~QtHostDialog() override { delete dialog_; }

    int loadLayout(const char* pszFile, const int&, const int&) override {
        const QString path =
            QString::fromStdString(owner_.layoutDir_) + "/" + QString::fromUtf8(pszFile);
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            owner_.log_->error("dialog layout " + path.toStdString() +
                               " cannot be opened: " + file.errorString().toStdString());
            return 1;
        }
        QUiLoader loader;
        QWidget* w = loader.load(&file);
        // The cast gives null both when the loader made nothing and when the root widget is no
        // QDialog. In the second case the widget still exists and has to be deleted; in the first
        // the delete does nothing.
        dialog_ = qobject_cast<QDialog*>(w);
        if (!dialog_) {
            delete w;
            owner_.log_->error("dialog layout " + path.toStdString() + " is not a dialog: " +
                               loader.errorString().toStdString());
            return 1;
        }
        // Coloured button icons glare in a dark observatory; the words are enough.
        if (auto* box = dialog_->findChild<QDialogButtonBox*>())
            for (QAbstractButton* b : box->buttons()) b->setIcon(QIcon());
        // Made only once the layout has loaded, so exchange() gives null before that.
        exchange_ = std::make_unique<QtDialogExchange>(dialog_);
        return 0;
    }

    HostDialogExchange* exchange() override { return exchange_.get(); }

    int runModal(bool& bPressedOK) override {
        bPressedOK = false;
        if (!dialog_) return 1;
        applyInput();
        DialogOutcome& out = owner_.outcome_;
        // Clears the values of an earlier run, since the provider keeps one outcome for all its
        // dialogs.
        out = DialogOutcome{};
        out.shown = true;
        int code = QDialog::Rejected;
        if (!owner_.screenshot_.empty()) {
            const std::string file = owner_.screenshot_;
            // Set up before exec, which blocks: the timer fires inside exec's event loop. With
            // dialog_ as its context, the callback is dropped if the dialog is destroyed first.
            QTimer::singleShot(700, dialog_, [this, file] {
                QPixmap shot;
                if (QScreen* s = dialog_->screen())
                    shot = s->grabWindow(0, dialog_->frameGeometry().x(),
                                         dialog_->frameGeometry().y(),
                                         dialog_->frameGeometry().width(),
                                         dialog_->frameGeometry().height());
                // Some platforms refuse to grab the screen and give an empty picture; grab() then
                // renders the dialog itself, without its window frame.
                if (shot.isNull() || shot.width() < 2) shot = dialog_->grab();
                if (!shot.save(QString::fromStdString(file)))
                    owner_.log_->error("cannot save screenshot " + file);
                // Ends exec with Rejected, so a screenshot run reports the dialog as not accepted.
                dialog_->reject();
            });
            code = dialog_->exec();
        } else if (owner_.headless_) {
            auto* box = dialog_->findChild<QDialogButtonBox*>();
            QAbstractButton* ok = box ? box->button(QDialogButtonBox::Ok) : nullptr;
            if (!ok) {
                owner_.log_->error("dialog layout has no OK button");
                return 1;
            }
            // The signals run before click() returns, so result() can be read without an event
            // loop. A disabled button ignores the click and the result stays Rejected.
            ok->click();  // accepted() -> QDialog::accept(), as a click on screen would
            code = dialog_->result();
        } else {
            code = dialog_->exec();
        }
        out.accepted = code == QDialog::Accepted;
        // A closed dialog is hidden, not deleted, so its widgets can still be read. This happens
        // after Cancel too; a missing widget leaves the default, -1 or 0.0.
        if (auto* c = dialog_->findChild<QComboBox*>("comboBox")) out.guideRateIndex = c->currentIndex();
        if (auto* m = dialog_->findChild<QDoubleSpinBox*>("doubleSpinBox")) out.meridianHours = m->value();
        if (auto* h = dialog_->findChild<QDoubleSpinBox*>("doubleSpinBox_2")) out.horizonDeg = h->value();
        bPressedOK = out.accepted;
        return 0;
    }

private:
    // The values the user gave on the command line go in after the driver filled the
    // widgets, just as a user would type over them.
    void applyInput() {
        const DialogInput& in = owner_.input_;
        if (in.guideRateIndex)
            if (auto* c = dialog_->findChild<QComboBox*>("comboBox")) c->setCurrentIndex(*in.guideRateIndex);
        // A spin box clamps to its range: if the layout allows at most 2, an input of 3 becomes 2,
        // and the outcome reports 2.
        if (in.meridianHours)
            if (auto* m = dialog_->findChild<QDoubleSpinBox*>("doubleSpinBox")) m->setValue(*in.meridianHours);
        if (in.horizonDeg)
            if (auto* h = dialog_->findChild<QDoubleSpinBox*>("doubleSpinBox_2")) h->setValue(*in.horizonDeg);
    }

    QtDialogProvider& owner_;
    QDialog* dialog_ = nullptr;
    std::unique_ptr<QtDialogExchange> exchange_;
};

QtDialogProvider::QtDialogProvider(std::string layoutDir, bool headless, std::shared_ptr<Log> log)
    : layoutDir_(std::move(layoutDir)), headless_(headless), log_(std::move(log)) {}

QtDialogProvider::~QtDialogProvider() = default;

bool QtDialogProvider::ensureApplication(bool headless) {
    // The first call settles the platform for the whole process; `headless` has no effect once an
    // application exists.
    if (QApplication::instance()) return true;
    if (headless || (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))) {
        // A headless run replaces the user's platform choice, while a missing display only fills
        // in an absent one.
        if (!std::getenv("QT_QPA_PLATFORM") || headless) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    // Qt warns on every start when the session has no runtime folder (a login over ssh, a
    // service): give it a private one of its own, as it would make itself.
    if (!std::getenv("XDG_RUNTIME_DIR")) {
        const std::string dir = "/tmp/runtime-mirelund-" + std::to_string(::getuid());
        ::mkdir(dir.c_str(), 0700);
        struct stat st {};
        // mkdir's result is not needed, as the folder may be left from an earlier run; this test
        // decides. lstat does not follow a symbolic link, so a link fails S_ISDIR, and a folder of
        // another user fails the owner check. The variable then stays unset.
        if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) {
            ::chmod(dir.c_str(), 0700);
            setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        }
    }
    // QApplication keeps a reference to argc and uses argv for as long as it lives, so these are
    // static and not locals.
    static int argc = 1;
    static char name[] = "mirelund-host";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);  // lives until the process ends
    // Qt adopts the user's locale; numbers on the wire and in files stay in the C locale.
    std::setlocale(LC_NUMERIC, "C");
    return QApplication::instance() != nullptr;
}

HostDialog* QtDialogProvider::createDialog() {
    if (!ensureApplication(headless_)) {
        log_->error("no dialog: Qt could not start");
        return nullptr;
    }
    return new QtHostDialog(*this);
}

// The destructor is virtual, so this reaches ~QtHostDialog, which deletes the Qt dialog and its
// child widgets. Pointers from exchange() end here too.
void QtDialogProvider::releaseDialog(HostDialog* dialog) { delete dialog; }

}  // namespace host
