#pragma once
// The dialog toolkit for the driver: Qt's QUiLoader reads the layout file from beside the
// plug-in and the dialog runs modally. Without a display (or with --no-gui) nothing is shown:
// the values the user gave the settings command go into the named widgets and OK is pressed
// on the dialog's own button box, so the driver's dialog code runs as it would on screen.

#include <memory>
#include <optional>
#include <string>

#include "Log.h"
#include "Sky.h"
#include "common/HostServices.h"

class QApplication;
class QDialog;

namespace host {

// What the settings command asks to be typed into the dialog before OK.
struct DialogInput {
    std::optional<int> guideRateIndex;
    std::optional<double> meridianHours;
    std::optional<double> horizonDeg;
};

// What the dialog showed when it closed, for the command's report.
struct DialogOutcome {
    bool shown = false;
    bool accepted = false;
    int guideRateIndex = -1;
    double meridianHours = 0.0;
    double horizonDeg = 0.0;
};

class QtDialogProvider : public DialogProvider {
public:
    // layoutDir: the folder that holds the layout files (the plug-in's folder).
    QtDialogProvider(std::string layoutDir, bool headless, std::shared_ptr<Log> log);
    ~QtDialogProvider() override;

    HostDialog* createDialog() override;
    void releaseDialog(HostDialog* dialog) override;

    void setInput(const DialogInput& input) { input_ = input; }
    const DialogOutcome& outcome() const { return outcome_; }
    // Save a picture of the window shortly after it appears, then close it with Cancel.
    void setScreenshot(const std::string& path) { screenshot_ = path; }

    // Makes sure a QApplication exists (created here on first use, on the calling thread).
    static bool ensureApplication(bool headless);

private:
    friend class QtHostDialog;
    std::string layoutDir_;
    bool headless_;
    std::shared_ptr<Log> log_;
    DialogInput input_;
    DialogOutcome outcome_;
    std::string screenshot_;
};

}  // namespace host
