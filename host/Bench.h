#pragma once
// One bench-host session: the plug-in, its driver, the real services, and the commands a
// user gives. All commands of a run share the session, so the link lasts across them.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Log.h"
#include "Plugin.h"
#include "QtDialog.h"
#include "Report.h"
#include "Sky.h"

namespace host {

struct BenchOptions {
    std::string pluginPath;            // empty: beside the executable
    bool singleArm = false;
    std::optional<std::string> port;   // set before linking
    std::optional<double> latitude;    // degrees, north positive
    std::optional<double> longitude;   // degrees, east positive
    std::optional<double> utcStart;    // unix seconds; empty: the system clock
    std::string configPath;            // empty: the XDG default
    bool noGui = false;
    bool json = false;
    bool verbose = false;
    std::string wireLogPath;
    std::string screenshotPath;        // save a picture of the settings dialog, then cancel
    double slewTimeoutS = 300.0;
};

class Bench {
public:
    Bench(BenchOptions options, std::shared_ptr<Log> log);
    ~Bench();

    // Loads the plug-in and creates the driver. False with a message on failure.
    bool start(std::string& error);
    // Runs one command given as words; prints its report.
    Outcome run(const std::vector<std::string>& words);

    static std::string helpText();

private:
    void execute(const std::vector<std::string>& w, Report& r);
    void cmdLink(Report& r);
    void cmdUnlink(Report& r);
    void cmdStatus(Report& r);
    void cmdFirmware(Report& r);
    void cmdGoto(const std::vector<std::string>& w, Report& r);
    void cmdSync(const std::vector<std::string>& w, Report& r);
    void cmdAbort(Report& r);
    void cmdPark(Report& r);
    void cmdUnpark(Report& r);
    void cmdTrack(const std::vector<std::string>& w, Report& r);
    void cmdJog(const std::vector<std::string>& w, Report& r);
    void cmdGuide(const std::vector<std::string>& w, Report& r);
    void cmdSettings(const std::vector<std::string>& w, Report& r);
    void cmdWatch(const std::vector<std::string>& w, Report& r);
    void cmdWait(const std::vector<std::string>& w, Report& r);
    void cmdPort(const std::vector<std::string>& w, Report& r);

    bool check(int code, const char* what, Report& r);  // false (and r failed) when code != 0
    std::vector<std::string> rateNames();
    void progress(const std::string& text);
    void sleepSeconds(double s);

    BenchOptions opt_;
    std::shared_ptr<Log> log_;
    std::shared_ptr<WireLog> wire_;
    std::unique_ptr<QtDialogProvider> dialogs_;
    std::unique_ptr<ErfaSkyFacade> sky_;  // the host's own view of the sky, for status
    Site site_;
    PluginLibrary library_;
    DriverFaces driver_;
    bool started_ = false;
};

std::string resultText(int code);

}  // namespace host
