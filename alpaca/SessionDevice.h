#pragma once
// The telescope behind the Alpaca members: the shared host session, seen in ASCOM's terms.
// Whether the mount is linked is the session's to say (the plug-in's link), never a flag here.
// Reads come from a recent status kept by a monitor thread, so a client's poll does not queue
// behind the mount; the monitor's reads also see each slew and park to its end (the session
// ends them, with the end-of-slew correction, when a status finds them done). Guide pulses and
// moves are the session's, each axis its own: PulseGuide returns once the pulse has started, and
// IsPulseGuiding and Slewing read each axis from the session.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Device.h"
#include "Session.h"

namespace alpaca {

class SessionDevice : public Device {
public:
    SessionDevice(host::Session& session, bool singleArm);
    ~SessionDevice() override;

    // How often the monitor reads the status while linked, and how old a status a read may use.
    void setPollInterval(double seconds) { pollS_ = seconds; }

    // For tests: runs on the reading thread after each status read, before the status is kept,
    // so a test can put a client's request in between.
    void setAfterStatusRead(std::function<void()> f) {
        std::lock_guard<std::mutex> lock(hookMutex_);
        afterStatusRead_ = std::move(f);
    }

    // The status the API's clients read (the monitor's, while linked), for the setup page to
    // share rather than read the mount once more.
    host::Status recentStatus() { return current(); }

    // Stops whatever moves (for SIGINT/SIGTERM): a running guide pulse and the session's motion.
    void stopEverything();

    void connect() override;
    void disconnect() override;
    bool connecting() override;
    bool connected() override;
    std::string linkLost() override { return s_.linkLost(); }
    Identity identity() override { return identity_; }
    bool germanPolar() override { return !singleArm_; }

    double siteLatitude() override;
    double siteLongitude() override;
    double siteElevation() override;
    void setSite(std::optional<double> latitudeDeg, std::optional<double> longitudeDeg,
                 std::optional<double> elevationM) override;
    double utcNow() override;
    double siderealTime() override;

    Place place() override;
    bool slewing() override;
    int slewSettleTime() override { return settleS_; }
    void setSlewSettleTime(int seconds) override { settleS_ = seconds; }
    bool atPark() override;
    bool pulseGuiding() override;
    PierSide destinationSideOfPier(double raHours, double decDeg) override;

    void slewTo(double raHours, double decDeg) override;
    void syncTo(double raHours, double decDeg) override;
    void abortSlew() override;
    void park() override;
    void unpark() override;
    std::vector<double> axisRates() override { return rates_; }
    void moveAxis(int axis, int rateIndex, bool positive, const std::string& client) override;
    void stopAxis(int axis, const std::string& client) override;
    void pulseGuide(GuideDirection direction, int durationMs) override;
    double guideRate() override;
    void setGuideRate(double degPerSec) override;

    bool tracking() override;
    void setTracking(bool on) override;
    DriveRate trackingRate() override;
    void setTrackingRate(DriveRate rate) override;
    double rightAscensionRate() override;
    double declinationRate() override;
    void setRates(double raSecondsPerSiderealSecond, double decArcsecPerSecond) override;
    bool doesRefraction() override { return true; }

private:
    host::Status current();             // a status young enough, read now if there is none
    host::Status okStatus();            // current(), or the failure it carries
    void commanded();                   // what the mount does has changed: older statuses are stale
    host::Status readStatus();  // a status read now (readMutex_ held), stored with its sequence
    void store(const host::Status& s, unsigned long long generation);
    unsigned long long generation();
    void monitorLoop();
    void requireNoPulse(const char* what);
    bool pulsing() const;               // a guide pulse runs on either axis (the session's)
    void sawSlew();                     // a goto or park runs now: the settle time counts from here

    host::Session& s_;
    bool singleArm_;
    Identity identity_;
    std::vector<double> rates_;         // degrees per second, by rate index
    std::atomic<double> pollS_{0.25};   // set by the owner while the monitor runs
    std::mutex hookMutex_;              // guards afterStatusRead_ (set while the monitor reads)
    std::function<void()> afterStatusRead_;
    void afterStatusRead();

    std::mutex snapMutex_;              // guards the fields below
    std::optional<host::Status> snap_;
    std::chrono::steady_clock::time_point snapAt_;
    unsigned long long snapGen_ = 0, gen_ = 0;
    unsigned long long snapSeq_ = 0;  // the session's snapshot sequence snap_ was read at; 0: unsure
    std::mutex readMutex_;              // one status read at a time; the others share it

    std::mutex linkMutex_;              // one connect or disconnect at a time: guards the two below
    std::future<host::Result> linking_;
    std::optional<Failure> linkFailure_;

    std::mutex guideMutex_;
    std::optional<Failure> guideFailure_;

    // The settle time is this server's own (a client's setting no other front end has): kept
    // for the run, not saved.
    std::atomic<int> settleS_{0};
    std::atomic<long long> lastSlewNs_{0};  // steady clock, when a goto or park was last seen running

    std::atomic<bool> quit_{false};
    std::mutex quitMutex_;
    std::condition_variable quitCv_;
    std::thread monitor_;
};

// A session result as an Alpaca failure: guards keep their ASCOM numbers, the driver's codes
// land in the driver range.
Failure failureOf(const host::Result& r, const char* what);

// The move rates in degrees per second, from the driver's rate names ("0.25x", "1x (siderial)").
std::vector<double> ratesFromNames(const std::vector<std::string>& names);

}  // namespace alpaca
