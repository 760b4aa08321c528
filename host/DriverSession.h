#pragma once
// One driver session for a front end that must never wait on the mount (an INDI driver, a
// network server): the plug-in, its driver and the real services, with every call into the
// driver made on the session's own thread. Requests are queued and answered through a
// callback on that thread; a stop goes ahead of everything queued and drops queued moves.
//
// The session speaks the sky's terms, so front ends need no astronomy: directions are the
// sky's (north = declination increasing, east = right ascension increasing, whatever the
// pier side and hemisphere), tracking rates are absolute arcseconds per second, and the
// coordinates are apparent place of date; the driver gets observed (refracted) place.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Log.h"
#include "Plugin.h"
#include "Sky.h"

namespace host {

class QtDialogProvider;

enum class SkyDirection { North, South, East, West };

// The driver direction (0..3) that moves the sky the named way. The driver's directions are
// axis directions: 0/1 drive axis 2 (its sense on the sky flips beyond the pole), 2/3 drive
// axis 1 faster/slower than tracking (west/east in the north, east/west in the south).
int driverDirection(SkyDirection d, bool beyondPole, bool southernHemisphere);

enum class TrackMode { Sidereal, Lunar, Solar, Custom };
constexpr double kSiderealRate = 15.04106864;  // arcsec/s, the driver's own figure
constexpr double kSolarRate = 15.0;            // arcsec/s of right ascension
constexpr double kLunarRate = 14.511415;       // arcsec/s of right ascension, mean
// Absolute rates (arcsec/s of RA and Dec, as clients give them) to the driver's convention
// (right ascension as an offset from sidereal) and back.
double absoluteToOffsetRa(double absoluteRa);
double offsetToAbsoluteRa(double offsetRa);

// Apparent place of date <-> observed place (refraction), at a site and a moment.
void apparentToObserved(double raH, double decDeg, const Site& site, double unixTime, double& obsRaH,
                        double& obsDecDeg);
void observedToApparent(double obsRaH, double obsDecDeg, const Site& site, double unixTime,
                        double& raH, double& decDeg);

struct SessionStatus {
    bool linked = false;
    bool slewing = false;      // a goto runs
    bool parking = false;      // a park runs
    bool parked = false;
    bool tracking = false;
    bool beyondPole = false;
    double raHours = 0, decDeg = 0;        // apparent place of date
    double altitudeDeg = 0;
    double raRateAbs = 0, decRateAbs = 0;  // arcsec/s, absolute
    int code = 0;                          // last position poll; 0 when it answered
};

struct SessionSettings {
    int guideRateIndex = 2;
    double meridianHours = 0.0;
    double horizonDeg = 0.0;
};

class DriverSession {
public:
    using Done = std::function<void(int code, const std::string& message)>;

    DriverSession(std::string pluginPath, std::string selection, std::shared_ptr<Log> log,
                  std::shared_ptr<WireLog> wire = nullptr);
    ~DriverSession();
    DriverSession(const DriverSession&) = delete;
    DriverSession& operator=(const DriverSession&) = delete;

    // Loads the plug-in and creates the driver (on the session thread; waits for it).
    bool start(std::string& error);
    // The rate names, read once at start (no lock, no link needed).
    const std::vector<std::string>& rateNames() const { return rateNames_; }
    static constexpr int kGuideRates = 4;

    void setSite(const Site& site);
    Site site() const;

    // Each call queues one request; done runs on the session thread when it ends.
    void link(const std::string& port, Done done);
    void unlink(Done done);
    void poll(std::function<void(const SessionStatus&)> done);
    void gotoApparent(double raH, double decDeg, Done done);  // start; poll shows the end
    void syncApparent(double raH, double decDeg, Done done);
    void park(Done done);
    void unpark(Done done);
    void setTracking(bool on, TrackMode mode, double raRateAbs, double decRateAbs, Done done);
    void startMove(SkyDirection d, int rateIndex, Done done);
    void stopMove(Done done);
    void guidePulse(SkyDirection d, int ms, Done done);  // done after the pulse ended
    void applySettings(const SessionSettings& s, Done done);
    void firmware(std::function<void(const std::string&)> done);
    // Goes ahead of every queued request, and drops queued gotos, moves and pulses.
    void abort(Done done);

    // A result code in words.
    std::string describe(int code) const;

private:
    struct Job {
        std::function<void()> run;
        bool droppable;
    };
    void post(std::function<void()> job, bool droppable = false);
    void loop();
    bool linkedNow();
    int finishPending();  // a slew or park that came to its end: its finish call
    SessionStatus readStatus();

    std::string pluginPath_, selection_;
    std::shared_ptr<Log> log_;
    std::shared_ptr<WireLog> wire_;
    std::vector<std::string> rateNames_;

    mutable std::mutex siteMutex_;
    Site site_{};

    PluginLibrary library_;
    DriverFaces faces_;
    bool southern_ = false;  // hemisphere the link was made in
    bool slewing_ = false, parking_ = false, lastBeyond_ = false;
    double horizonDeg_ = -90.0;  // the horizon limit the settings last gave
    std::unique_ptr<QtDialogProvider> dialogs_;

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    bool urgent_ = false;  // an abort waits: a running pulse ends at once
    std::thread thread_;
};

}  // namespace host
