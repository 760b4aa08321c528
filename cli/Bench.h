#pragma once
// The commands of mirelund-host, each one a few calls on the shared session: the words a
// user types, the report they get back (text or one JSON object), nothing more. Astronomy,
// directions, rates, guards and the stop on interrupt live in host/Session.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Report.h"
#include "Session.h"

namespace host {

struct BenchOptions {
    SessionConfig session;
    Coordinates coordinates = Coordinates::J2000;  // what goto and sync take
    bool json = false;
    bool quiet = false;
    // With json: goto and park also print progress lines ("progress": true) while they run.
    // Off unless asked, so a script that reads one line per goto keeps working.
    bool jsonProgress = false;
    double slewTimeoutS = 300.0;
};

class Bench {
public:
    Bench(BenchOptions options, std::shared_ptr<Log> log);
    ~Bench();

    // Opens the session. False with a message on failure.
    bool start(std::string& error);
    // Runs one command given as words and prints its report. A raised cancel cuts a command
    // short: what it started is stopped first, and the report says so.
    Outcome run(const std::vector<std::string>& words, Cancel& cancel);
    // True when the last run() was cut short by the cancel.
    bool interrupted() const { return interrupted_; }
    // Stops what the session started, when it is open (a signal between commands).
    void stopSession();
    // True once standard output has been closed under us.
    bool outputClosed() const { return outputClosed_; }

    static std::string helpText();
    static const std::vector<std::string>& commandWords();

private:
    void execute(const std::vector<std::string>& w, Report& r);
    void cmdLink(Report& r);
    void cmdUnlink(Report& r);
    void cmdStatus(Report& r);
    void cmdFirmware(Report& r);
    void cmdGoto(std::vector<std::string> w, Report& r, bool isSync);
    bool readTarget(const std::vector<std::string>& args, bool isSync, Target& target, std::string& bodyName,
                    Report& r);
    std::function<void(const Status&)> slewProgress(const RaDec& to);
    void reportArrival(const RaDec& to, Report& r);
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

    bool check(const Result& res, Report& r);  // false (and r failed) when not ok
    bool cutShort(const Result& res, Report& r);  // the cancel ended it: stop and report
    void progress(const std::string& text, Report* json = nullptr, bool always = false);
    void positionValues(const Status& s, Report& r);
    void trackingValues(const Status& s, Report& r);

    BenchOptions opt_;
    std::shared_ptr<Log> log_;
    std::unique_ptr<Session> session_;
    Cancel* cancel_ = nullptr;
    std::string command_;
    bool interrupted_ = false;
    bool outputClosed_ = false;
};

}  // namespace host
