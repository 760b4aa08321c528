#pragma once
// One session with the mount driver, for every front end (the command line, the INDI
// driver, the Alpaca server): the plug-in loaded with the real services, and everything that
// is the host's job rather than a front end's -- link, status in every frame, goto and sync
// from J2000, apparent or mount coordinates, the parked and horizon guards, sky directions
// for jogs and guide pulses, named and absolute tracking rates, park, and the stop that
// undoes what the current operation started.
//
// Threading contract
// - One worker thread, started by open() and joined by the destructor, makes every call
//   into the driver. Every public member may be called from any thread at any time: the
//   call is queued to the worker.
// - Each operation has a blocking form (returns the result) and an ...Async form that
//   returns at once with a std::future, so an event loop or an HTTP thread never waits on
//   the device. Called on the worker itself (from within post()), a blocking form runs inline.
// - Operations are short: a few exchanges on the line. Nothing that lasts (a slew, a park,
//   the length of a jog or guide pulse) holds the worker: the motion is started, and the
//   front end polls (status(), motionDone()) or uses waitForMotion() / runFor(), which sleep
//   on the caller's thread and return early when a Cancel is raised.
// - stop() jumps the queue: it runs before any work queued but not yet started, and cuts into
//   a status poll under way between its driver calls (the poll then starts again).
// - Callbacks given to the waiting helpers run on the caller's thread.
//
// Everything a front end shows goes through the same words: resultText() for codes, the
// reasons of the guards, and describe() for a finished stop.

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "Astrometry.h"
#include "AxisMotion.h"
#include "Log.h"
#include "Pointing.h"
#include "SkyTerms.h"
#include "TrackingChoice.h"
#include "WorkQueue.h"

namespace host {

class SettingsOverlay;
class IniSettings;
class WireLog;
class ObservedSerialPort;
class PosixSerialPort;
class Guardian;
class QtDialogProvider;
class ErfaSkyFacade;
class PluginLibrary;
struct DriverFaces;
struct DialogInput;
struct DialogOutcome;

// How to set the session up; every field has a default a front end may leave alone.
struct SessionConfig {
    std::string pluginPath;                 // empty: ../lib/libMirelund.so beside the program
    bool singleArm = false;                 // "MirelundPro Single Arm"
    std::string configPath;                 // empty: the XDG default settings file
    std::optional<std::string> portForThisRun;  // used by link, never saved
    std::optional<double> latitudeDeg;      // else the settings file's [MirelundHost] Latitude
    std::optional<double> longitudeDeg;     // east positive; else [MirelundHost] Longitude
    std::optional<double> elevationM;       // else [MirelundHost] Elevation, else 0
    std::string siteConfigPath;             // where the site is looked up when not given; empty: configPath
    bool siteMayComeLater = false;          // open without a site: link is refused until setSite()
    std::optional<double> utcStart;         // unix seconds; empty: the system clock
    Weather weather;                        // refraction; [MirelundHost] Pressure, Temperature
    bool headless = true;                   // never show a window; the dialog is filled and OK'd
    std::string screenshotPath;             // save a picture of the dialog, then cancel it
    std::string wireLogPath;                // every byte on the line, with timestamps
    std::shared_ptr<Log> log;               // empty: standard error
};

// The outcome of one operation. code: 0, a driver or host code (resultText() gives the
// words), or kRefused when a guard or a bad value stopped it before anything was sent. The
// message is in neutral words; hint names what the user can do, which each front end says in
// its own terms (the refusal names it too: Parked is "unpark", BelowHorizon "force").
constexpr int kRefused = -1;
struct Result {
    int code = 0;
    std::string message;  // empty when ok
    Refusal refusal = Refusal::None;
    Hint hint = Hint::None;
    std::string note;     // what the operation did besides, worth saying even when ok
    // The session lost sight of a motion it started and its stop was not acknowledged: the
    // mount may still be moving.
    bool mayBeMoving = false;
    bool ok() const { return code == 0; }
    static Result refused(Refusal why, std::string text, Hint hint = Hint::None) {
        return {kRefused, std::move(text), why, hint, {}};
    }
};

enum class PierSide { Unknown, East, West };  // East: the normal side; West: beyond the pole
const char* pierSideName(PierSide p);         // "east", "west", "unknown"


struct Status {
    Result result;                 // of the position read; the rest is meaningful when ok
    double unixTime = 0;           // when the position was read
    RaDec mount;                   // as the driver reported it: observed (refracted) place
    RaDec j2000;
    RaDec apparent;
    Observed observed;             // hour angle, altitude and azimuth
    bool beyondPole = false;
    PierSide pierSide = PierSide::Unknown;
    bool tracking = false;
    double raOffset = 0, decOffset = 0;          // the driver's convention (offsets)
    double raRate = 0, decRate = 0;              // absolute, arcsec/s (sidereal 15.041")
    TrackingMode trackingMode = TrackingMode::Off;  // what the driver last sent: Off when off
    // The rates tracking runs at: the driver's while it tracks, else the chosen ones it will
    // take when it is turned on (a client reads back the rate it set while tracking was off).
    TrackingMode rateMode = TrackingMode::Sidereal;  // never Off
    double rateRaOffset = 0, rateDecOffset = 0;      // the driver's convention
    TrackingChoice choice;                           // the user's, which the session puts back
    bool slewing = false;          // an axis moves under a goto, park or move
    bool parked = false;
    bool parking = false;
    Motion motion = Motion::None;  // a goto or park, else what the axes run (a pulse over a jog)
    Motion raAxis = Motion::None, decAxis = Motion::None;  // each axis's jog or guide pulse
    // The motion check this status made, when a goto or park ran: a failure there means the
    // session lost sight of it, sent the stop, and says whether the mount may still move.
    Result motionCheck;
    int guideRateIndex = 0;
    std::string guideRateName;     // empty when the index names no guide rate
    bool linked = false;
    std::string firmware;          // as the last firmware() read it on this link; else empty
    // Empty while the mount does what it was told; else the session's words, from reading back
    // what it does ("the mount stopped tracking: ..."): a front end shows tracking off, with them.
    std::string trackingStopped;
};

struct FirmwareInfo {
    std::string firmware, model, name;
    double driverVersion = 0;
};

// What the session sent for a goto or sync, for reports.
struct Pointing {
    Result result;
    RaDec mount;       // what the driver was given
    Observed observed; // where that is in the sky now
};

// What a stop did.
struct StopReport {
    Motion stopped = Motion::None;  // what was running
    Result result;                  // of the stop command(s)
    std::string describe() const;   // "aborted the goto", "ended the jog", "nothing was moving"
};

struct SettingsChange {
    std::optional<int> guideRateIndex;
    std::optional<double> meridianHours;
    std::optional<double> horizonDeg;
};
// The driver's settings as the settings file holds them now.
struct StoredSettings {
    int guideRateIndex = 0;
    double meridianHours = 0, horizonDeg = 0;
};
struct SettingsReport {
    Result result;
    bool shown = false, accepted = false;
    int guideRateIndex = -1;
    double meridianHours = 0, horizonDeg = 0;
    bool saved = false;          // every write reached the file
    std::string saveError;       // why not
    bool sentToMount = false;    // the limits went out and were answered
};

// Who started an axis's motion: the front end and its client or page ("alpaca", "page:3f2a").
// A release, end or watchdog of one owner ends only that owner's motion on that axis; an abort
// ends everyone's. yields: refused while another owner's motion runs on the axis (a page's jog
// does not take an axis another client moves).
struct MotionOwner {
    std::string id;  // empty: the session's caller, whose end any end may be
    bool yields = false;
};

struct AxisState {
    Motion use = Motion::None;  // None, Jog or Guide
    std::string owner;          // MotionOwner::id of who started it
};

// Everything the session holds, as one immutable picture: published with a new sequence number
// whenever any of it changes and after each status poll. Front ends show it; they decide
// nothing on it (every guard is the session's, on its thread).
struct Snapshot {
    unsigned long long sequence = 0;
    bool linked = false;
    bool siteKnown = false;
    bool parked = false, parking = false;
    Motion motion = Motion::None;   // a goto or park, else what the axes run (a pulse over a jog)
    std::array<AxisState, 2> axes;  // [0] right ascension, [1] declination
    TrackingChoice choice;          // the user's
    bool tracking = false;          // what the mount was last told (the driver holds it)
    // Empty while the mount does what it was told; else, once it was seen not to, the words every
    // front end says once ("the mount stopped tracking: ..."), until tracking is chosen again.
    std::string trackingStopped;
    Observer observer;              // the site and weather in use
    int guideRateIndex = 0;
    // The last status poll (position, pier side, slewing, rates); empty before the first.
    std::optional<Status> status;
    const AxisState& axis(MountAxis a) const { return axes[a == MountAxis::Ra ? 0 : 1]; }
};

// Raised by a front end (a signal, a client's abort) to cut a wait short.
class Cancel {
public:
    void raise();
    void reset();
    bool raised() const { return raised_.load(); }
    // Sleeps up to `seconds`; true when it slept the whole time, false when raised.
    bool sleepFor(double seconds);

private:
    std::atomic<bool> raised_{false};
    std::mutex m_;
    std::condition_variable cv_;
};

// The elevations a site may have, metres.
constexpr double kMinElevationM = -300.0, kMaxElevationM = 10000.0;

// What a front end may rely on, in the order it meets it:
//  1. open() loads the plug-in, reads the settings file and starts the worker; no frame goes out.
//  2. link() opens the line (refused without a site); linkOpen() answers at once from then on.
//     A mount found moving that nothing here started is stopped. unlink() closes it cleanly.
//  3. snapshot() is the one picture of every state (link, park, motion and its owners, tracking
//     choice and what the mount does, site, guide rate), with a sequence number, published on
//     every change and after every status(). Show it; decide nothing on it.
//  4. Every guard (parked, parking, linked, horizon, rates, another owner's axis) is decided
//     here, on the worker, in the order the calls came: pass the call on, word the Result.
//  5. startGoto()/sync(), startPark()/unpark(), startMove()/endMove(), startPulse()/guidePulse(),
//     jogFor(), the tracking calls and settings()/changeSite() are short; what lasts is polled
//     (status(), waitForMotion()), and a goto ends only once read back.
//  6. abort() always lands: it jumps the queue, cuts into a poll, and ends everyone's motion;
//     stop() ends what the session's current operation started.
//  7. A mount that does not do what it was told (it stopped tracking by itself) shows in
//     Status/Snapshot::trackingStopped, the words every front end says once.
//  8. resultText() and Result::hint word every failure the same way for every front end.
class Session {
public:
    // Loads the plug-in, reads the settings file, creates the driver and starts the worker.
    // Null with a message on failure (a bad file, no site, no plug-in).
    static std::unique_ptr<Session> open(const SessionConfig& config, std::string& error);
    ~Session();  // the worker ends; the driver is deleted, which sends nothing to the mount
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // --- Link ---------------------------------------------------------------------------
    // A mount found moving that nothing in this session started (the last host died mid-jog
    // or mid-slew) is stopped, and the result's note says so. Linked already, it links again
    // keeping the tracking choice (the jogs and pulses end first).
    Result link();
    std::future<Result> linkAsync();
    Result unlink();
    bool linked();
    // Whether the plug-in's link is open, as of the last call the worker finished: read
    // without queueing, so a front end answers at once and never keeps a flag of its own.
    // A call whose future is ready has already set it.
    bool linkOpen() const { return linkOpen_.load(); }
    // Why the link ended by itself ("the serial adapter went away (port)"), until the next
    // link or unlink; empty when it did not. Any thread.
    std::string linkLost() const;

    // --- Reports ------------------------------------------------------------------------
    Status status();
    std::future<Status> statusAsync();
    // The tracking part of a status, from what the driver holds: nothing goes on the line.
    Status trackingState();
    bool parked();  // the driver's park state; nothing goes on the line
    FirmwareInfo firmware();
    std::vector<std::string> rateNames();  // the driver's thirteen move rates
    int guideRateCount() const { return kGuideRateCount; }

    // --- Slews --------------------------------------------------------------------------
    // Starts a goto; refused while parked or below the horizon limit (force overrides the
    // horizon test only). Follow with waitForMotion() or poll status()/motionDone().
    Pointing startGoto(const Target& target, bool force = false);
    Pointing sync(const Target& target, bool force = false);
    // Where the last goto ended and whether it took a corrective goto; known once it is done.
    Arrival lastArrival() const { return pointing_->last(); }
    // Resolves a name of the Sun, the Moon or a planet to a J2000 target, now.
    std::optional<Target> body(const std::string& name);

    // --- Park ---------------------------------------------------------------------------
    // While the park's goto runs, a goto, sync, move, pulse or tracking on is refused (Busy,
    // "the mount is parking: ..."); a stop aborts the park, which is then not parked.
    Result startPark();
    Result unpark();  // clears the park state; nothing moves

    // Checks the motion the session started every `interval` seconds on the caller's thread until done, the
    // timeout, a failure or the cancel. progress (may be empty) sees each status between.
    // A cancel returns with refusal Busy and "interrupted"; the motion is left to stop().
    Result waitForMotion(double timeoutS, Cancel* cancel,
                         const std::function<void(const Status&)>& progress = {},
                         double interval = 0.5);

    // --- Moves ---------------------------------------------------------------------------
    // Each axis runs a move of its own: north and south the declination axis, east and west
    // the right-ascension axis. Starting one leaves the other axis as it is; ending one ends
    // that axis only (the driver's end stops both, and the session starts the other again),
    // and puts the chosen tracking back. A move asked for before a stop that ran first never
    // starts. Refused while parked, and while a goto or park runs.
    //
    // An open-loop move in a sky direction, until endMove().
    Result startMove(SkyDirection d, int rateIndex, const MotionOwner& owner = {});
    Result endMove();  // every axis
    // Ends the jog or pulse on one axis; nothing is sent when that axis is not moving, or when
    // another owner's motion runs on it (owner empty: whoever's). Refused while parked, as a
    // move request.
    Result endMove(MountAxis axis, const std::string& owner = {});
    Motion axisMotion(MountAxis axis) const { return axisUse_[axis == MountAxis::Ra ? 0 : 1].load(); }
    // The driver direction a sky direction maps to now (from the last pier side read).
    int driverDirectionFor(SkyDirection d);
    // A guide pulse at the stored guide rate. It starts when the call reaches the session's
    // thread and ends there at its own time, ahead of any queued work, whatever the other
    // axis does; a later pulse on the same axis takes its place. A stored index that names
    // no guide rate is refused. rateIndex is set to the rate used.
    //
    // Starts the pulse and returns once it has started or was refused; `ended` runs on the
    // session's thread when its axis stops (its time, a stop: "interrupted", a failure).
    Result startPulse(SkyDirection d, double ms, std::function<void(const Result&)> ended,
                      int* rateIndex = nullptr);
    // A whole pulse: waits on the caller's thread until it has ended. Cut short by the cancel,
    // it returns refusal Busy and "interrupted" with the pulse left to end at its time or by
    // stop().
    Result guidePulse(SkyDirection d, double ms, Cancel* cancel, int* rateIndex = nullptr);
    Result guidePulseRaw(int driverDirection, double ms, Cancel* cancel, int* rateIndex = nullptr);
    // The same without blocking: the future is ready when the pulse has ended.
    std::future<Result> guidePulseAsync(SkyDirection d, double ms);
    // A jog for `seconds`, ended on the session's thread; waits as guidePulse does.
    Result jogFor(SkyDirection d, int rateIndex, double seconds, Cancel* cancel);
    Result jogForRaw(int driverDirection, int rateIndex, double seconds, Cancel* cancel);

    // --- Tracking -----------------------------------------------------------------------
    // The session owns the user's choice (on or off, and the rates) and puts it back on the
    // mount after every jog, guide pulse and slew, which the driver ends at sidereal. A goto
    // turns tracking on at the chosen rates; a park turns it off; unpark leaves it off. While
    // parked everything here but turning tracking off is refused, and that sends nothing.
    //
    // Off turns tracking off, keeping the rates; Sidereal, Lunar or Solar chooses that rate
    // and turns tracking on.
    Result setTracking(TrackingMode mode);
    // On at the chosen rates, or off keeping them.
    Result setTrackingOn(bool on);
    // A named rate (Sidereal, Lunar, Solar), sent when tracking is on, kept for when it is
    // turned on otherwise.
    Result chooseTrackingRate(TrackingMode named);
    // Absolute rates as clients give them (RA axis 15.041" for sidereal; Dec as is), sent
    // when tracking is on, kept otherwise.
    Result setTrackingRates(double raArcsecPerS, double decArcsecPerS);
    // The same in the driver's own convention: offsets from sidereal.
    Result setTrackingOffsets(double raOffset, double decOffset);
    // Offsets on sidereal tracking, as ASCOM gives them: while a lunar or solar rate is chosen,
    // offsets of 0 change nothing and others are refused (InvalidOperation).
    Result setSiderealOffsets(double raOffset, double decOffset);

    // --- Stop ---------------------------------------------------------------------------
    // Stops what the session's current operation started: abort for a goto or park, the end
    // of the move for a jog or guide pulse. Waits for the mount to answer the stop. With
    // nothing running it sends an abort anyway when `always` (a client's Abort button).
    StopReport stop(bool always = false);
    std::future<StopReport> stopAsync(bool always = false);
    // A client's abort: the driver's abort goes out whenever anything may be moving (a goto or
    // park in flight, a jog or pulse, the last status showing motion), ending every motion
    // whoever started it; queued work asked for before it never starts. Only when the mount is
    // parked and nothing is in flight is it refused (Parked), with nothing sent. Jumps the queue.
    StopReport abort();
    // A goto or park, else what the axes run (a pulse over a jog), else None.
    Motion currentMotion() const;

    // --- Settings -----------------------------------------------------------------------
    // The driver's settings dialog, filled with the change and OK'd (headless), or shown.
    SettingsReport settings(const SettingsChange& change);
    std::string portName();
    // Saves the port for later runs too; false with the reason when the file refused it.
    bool setPort(const std::string& name, std::string& error);
    // The port for this run only, never saved (a front end whose own configuration names it).
    void setPortForThisRun(const std::string& name);
    // Moves the observing site, for a front end that learns it late (INDI clients send it
    // after connecting). The driver fixes its hemisphere when it links: after a change of
    // sign, link again. observer() and northern() follow from the next call on.
    void setSite(const Site& site, std::optional<double> elevationM = std::nullopt);
    // Whether a site was found at open or set since; without one, link() is refused.
    bool siteKnown() const { return siteKnown_.load(); }
    // A client's new site, for this run and the later ones: validated (latitude within +/-90,
    // longitude within +/-180 east positive, elevation -300 to 10000 m), saved under
    // [MirelundHost] in the settings file, and, when the link is open and the latitude moved to
    // the other hemisphere, linked again. Fields left empty stay as they are. A refusal
    // (BadInput) changes nothing; a failed save keeps the site for this run and says why.
    Result changeSite(std::optional<double> latitudeDeg, std::optional<double> longitudeDeg,
                      std::optional<double> elevationM);
    // The local apparent sidereal time at the site on the session's clock, hours 0..24.
    double siderealHours() const;
    // The weather for refraction, used from now on and saved under [MirelundHost]. False with
    // the reason when the file refused it; the weather is used anyway.
    bool saveWeather(double pressureHpa, double temperatureC, std::string& error);
    // The driver's settings as the settings file holds them now.
    StoredSettings storedSettings();
    // A warning about the stored settings found at open (an invalid guide rate), or empty.
    const std::string& settingsWarning() const { return settingsWarning_; }

    // --- Context ------------------------------------------------------------------------
    // The site and weather in use, as a copy: the session's thread changes them.
    Observer observer() const;
    double now() const;  // unix seconds on the session's clock
    // The latest snapshot (never null).
    std::shared_ptr<const Snapshot> snapshot() const;
    std::shared_ptr<Log> log() const { return log_; }

    // Runs fn on the worker and returns its future; fn may use the blocking forms.
    // The snapshot is published before the future is ready.
    template <typename F>
    auto post(F fn) -> std::future<decltype(fn())> {
        return work_.post([this, fn = std::move(fn)]() mutable {
            if constexpr (std::is_void_v<decltype(fn())>) {
                fn();
                publishNow(false);
            } else {
                auto r = fn();
                publishNow(false);
                return r;
            }
        });
    }

private:
    Session();
    // The steps of open(), each false with the reason.
    bool loadPlugin(const std::string& pluginPath, std::shared_ptr<WireLog>& wire, std::string& error);
    bool readSettings(std::unique_ptr<IniSettings>& file, std::string& siteSource, std::string& error);
    bool createDriver(const std::string& pluginPath, std::unique_ptr<IniSettings> file,
                      const std::shared_ptr<WireLog>& wire, std::string& error);
    void startWorker();
    const char* selection() const;  // the driver's name for the mount chosen
    // One check of the motion the session started: done is set when it has ended (the slew
    // finished, its correction applied and its read-back made, or the park reached). Jog and
    // guide moves end only by endMove() or stop(). status() makes the same check while a goto
    // or park runs, so a front end that only polls the status ends them properly too.
    Result motionDone(bool& done);
    double horizonLimitDeg();
    bool northern() const { return observer().site.latitudeDeg > 0; }
    // The words for a code as the line showed it during the last call.
    std::string explain(int code);
    template <typename F>
    auto call(F fn) -> decltype(fn()) {
        if (onWorker()) return fn();
        return post(std::move(fn)).get();
    }
    bool onWorker() const { return work_.onWorker(); }
    // The parked guard: a refusal while the driver holds the park, before anything is sent.
    std::optional<Result> refuseIfParked();
    // The parking guard: a refusal while a park's goto runs (Busy), before anything is sent.
    std::optional<Result> refuseIfParking();

    // Worker-side bodies.
    Result linkNow();      // a fresh link, or a link again keeping what was chosen
    Result openLinkNow();  // the plug-in's link, adopting what the mount does
    Result startParkNow(unsigned stopsWhenAsked);
    void stopOrphanedMotionNow(Result& linked);
    Status statusNow();
    Pointing pointNow(const Target& target, bool force, bool isSync, unsigned stopsWhenAsked);
    Result motionDoneNow(bool& done);
    // Per-axis motion (SessionMotion.cpp), worker only.
    using Ended = std::function<void(const Result&)>;
    Result startAxisNow(int driverDirection, int rateIndex, Motion use, std::optional<double> seconds,
                        Ended ended, unsigned stopsWhenAsked, const MotionOwner& owner = {});
    Result startPulseNow(std::optional<SkyDirection> sky, int raw, double ms, Ended ended, int* rateOut,
                         unsigned stopsWhenAsked);
    Result endAxesNow(bool ra, bool dec, const Result& why);  // the others run on
    void resumeAxesNow();  // after the driver ended every move: the ones still wanted start again
    void forgetAxesNow(const Result& why);  // nothing of them can go on (the link is closed)
    void forgetMotionNow(const Result& why);  // the goto, park and axes' moves: the link closes
    void endDueNow();
    void axesChanged();
    // The session lost sight of what it started: the stop for both axes, and the words.
    Result loseSightNow(const Result& why, const std::string& what);
    Result timedAxis(const std::function<Result(Ended)>& start, Cancel* cancel);
    enum class StopKind { IfRunning, Always, Abort };
    StopReport stopNow(StopKind kind);
    StopReport stopFirst(StopKind kind);  // ahead of queued work
    // The choice made `next`: refused while parked (unless off), stored, and sent when it
    // tracks, or when it is off and offIsAsked (rates chosen while off are only kept).
    Result chooseNow(const TrackingChoice& next, bool offIsAsked);
    // The tracking choice's writers besides chooseNow (SessionTracking.cpp, its one unit).
    void adoptTrackingNow();              // a link: what the mount does
    Result linkKeepingTrackingNow();      // a link again (a new hemisphere), the choice kept
    void trackingOnForSlewNow();
    void trackingOffForParkNow();
    Result sendTrackingNow();     // the choice to the driver, whatever it holds
    Result restoreTrackingNow();  // the choice to the driver when it holds another
    void trackingInto(Status& s);
    Result fail(int code, const char* what);
    LineFacts lineFacts();
    bool flippedSide();
    void refreshSideNow();
    void markLine();
    void noteLink();  // worker only: linkOpen_ from the plug-in
    void endGoneLinkNow();
    void clearLost();
    // Worker only: a new snapshot when anything in it changed, or always after a status poll.
    void publishNow(bool polled);
    // Empty when a stop cut in between its driver calls: what it read may be stale.
    std::optional<Status> statusReadNow();
    // Worker only, between two driver calls of a job: a stop asked meanwhile runs now, so it
    // reaches the mount within one exchange. True when one ran: the job must not go on as begun.
    bool letStopIn();
    // Worker only: the site in use changes (under siteMutex_, for the readers on other threads).
    void setObserverNow(const Observer& o);
    void readBackNow(const Status& s);  // compares what the mount does with what it was told
    // Worker only, once a goto has ended and its tracking was sent: true when the read-back after
    // it is done (its words set when the mount does not track), false while it waits its window.
    bool afterSlewReadBackNow();
    // The worker's timed work: each axis's end, and the read-back's own poll while nobody polls.
    std::optional<WorkQueue::Clock::time_point> nextTimedNow() const;
    void runTimedNow();

    SessionConfig config_;
    std::shared_ptr<Log> log_;
    Observer observer_;
    UtcClock clock_;
    std::unique_ptr<PluginLibrary> library_;
    std::unique_ptr<DriverFaces> driver_;
    std::unique_ptr<QtDialogProvider> dialogs_;
    SettingsOverlay* settings_ = nullptr;   // owned by the driver
    ObservedSerialPort* line_ = nullptr;    // owned by the driver
    PosixSerialPort* port_ = nullptr;       // the line's port, owned by the driver
    std::unique_ptr<Guardian> guardian_;    // worker only: while the link is open
    std::string settingsWarning_;
    ErfaSkyFacade* sky_ = nullptr;          // owned by the driver
    std::unique_ptr<GotoPointing> pointing_;
    bool lastBeyondPole_ = false;           // worker only
    bool sideFresh_ = false;                // worker only: read since the last link, goto or sync
    std::string firmware_;                  // worker only: the last firmware() on this link
    std::atomic<Motion> motion_{Motion::None};  // a goto or park; the axes' moves are in axes_
    AxisMotion axes_;                          // worker only
    std::array<std::vector<Ended>, 2> ended_;  // worker only: told when each axis stops
    std::array<std::atomic<Motion>, 2> axisUse_{{Motion::None, Motion::None}};  // axes_, for any thread
    std::atomic<Motion> axesSummary_{Motion::None};  // axes_.summary(), for any thread
    std::atomic<bool> siteKnown_{false};
    TrackingChoice choice_;                 // worker only
    std::atomic<bool> linkOpen_{false};     // written by the worker only
    std::shared_ptr<const std::atomic<bool>> adapterGone_;  // the serial port's: its device went away
    std::string lostLine_;                  // worker only: why the last link ended by itself
    mutable std::mutex lostM_;
    std::string lostShared_;                // lostLine_, for any thread
    std::atomic<unsigned> stops_{0};
    std::atomic<unsigned> stopsAsked_{0};   // a move asked before a stop was asked never starts
    bool sawMotion_ = false;                // worker only: the last status read showed an axis moving
    std::string trackingStopped_;           // worker only: the read-back's words, see Snapshot
    struct ReadBackSample {
        double t, raHours, decDeg;          // the mount's place at a poll
        double raRate, decRate;             // what it was told then (absolute, arcsec/s)
    };
    std::optional<ReadBackSample> readBackFrom_;  // worker only: the read-back window's start
    bool readBackSuspect_ = false;                // worker only: the last window did not match
    std::optional<ReadBackSample> afterSlew_;     // worker only: the place where a goto ended
    std::optional<Status> lastStatus_;      // worker only
    WorkQueue::Clock::time_point lastPollAt_{};  // worker only: when the last status was read
    bool readBackIdle_ = false;             // worker only: linked, told to track, nothing moving
    mutable std::mutex siteMutex_;          // observer_ is written on the worker, under it
    mutable std::mutex snapMutex_;
    std::shared_ptr<const Snapshot> snap_ = std::make_shared<Snapshot>();

    // The stop's lane: a stop asked while one of its kind waits to begin joins it.
    StopReport stopRun(StopKind kind);
    JoinedUrgent<StopReport> stopsIfRunning_{work_, [this] { return stopRun(StopKind::IfRunning); }};
    JoinedUrgent<StopReport> stopsAlways_{work_, [this] { return stopRun(StopKind::Always); }};
    JoinedUrgent<StopReport> stopsAbort_{work_, [this] { return stopRun(StopKind::Abort); }};
    JoinedUrgent<StopReport>& stopLane(StopKind kind) {
        return kind == StopKind::Abort ? stopsAbort_ : kind == StopKind::Always ? stopsAlways_ : stopsIfRunning_;
    }

    WorkQueue work_;  // last: its thread ends before the members it uses go
};

}  // namespace host
