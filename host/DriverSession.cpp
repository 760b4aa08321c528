/*
 * Runs a mount driver on one worker thread, so that a front end can issue commands without waiting
 * for the hardware. start must succeed first, and it is the one command that blocks until its job
 * is done. The others queue a job and return, and their result arrives in a callback that runs on
 * the worker thread. m_ guards the queue and the stop and urgent flags, while the site has its own
 * mutex. Positions cross the interface as apparent places and are converted to observed ones for
 * the driver. Slews and parks are finished by readStatus, so the front end has to keep polling.
 */
#include "DriverSession.h"

#include <erfa.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <map>

#include "BasicServices.h"
#include "QtDialog.h"
#include "SerialPort.h"
#include "plugin/ResultCodes.h"

namespace host {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kD2R = kPi / 180.0;

// The sky facade the driver gets: the session's site, which a front end may change later.
class SessionSky : public HostSkyFacade {
public:
    // The site is fetched through the callback on each request, so a changed site counts from the
    // next one. The dialog provider is a bare pointer and must outlive this object.
    SessionSky(std::function<Site()> site, DialogProvider* dialogs)
        : site_(std::move(site)), dialogs_(dialogs) {}
    double observerLatitude() override { return site_().latitudeDeg; }
    double localSiderealTime() override {
        return localSiderealHours(clock_.nowUnixSeconds(), site_().longitudeDeg);
    }
    double hourAngleOf(const double& dRa) override { return wrapHourAngle(localSiderealTime() - dRa); }
    int equatorialToHorizontal(const double& dRa, const double& dDec, double& dAz, double& dAlt) override {
        hourAngleToHorizontal(hourAngleOf(dRa), dDec, site_().latitudeDeg, dAz, dAlt);
        return 0;
    }
    int dialogRequest(const int& nCode, X2GUIEventInterface*, HostDialog*& pDialog) override {
        // Code 101 creates a dialog and fails with 1 if there is no provider or it gives none.
        // Code 102 hands the dialog back and succeeds even for a null pointer. Other codes return
        // 1.
        if (nCode == 101) {
            pDialog = dialogs_ ? dialogs_->createDialog() : nullptr;
            return pDialog ? 0 : 1;
        }
        if (nCode == 102) {
            if (dialogs_ && pDialog) dialogs_->releaseDialog(pDialog);
            // Cleared in the caller's variable, so the driver is not left with a pointer to a
            // released dialog.
            pDialog = nullptr;
            return 0;
        }
        return 1;
    }

private:
    std::function<Site()> site_;
    DialogProvider* dialogs_;
    UtcClock clock_;
};

// The driver's keys live in the front end's own configuration; here they are held in memory
// and reach the driver through its settings dialog.
class MemorySettings : public HostSettingsStore {
public:
    // The default is returned only for a missing key. A stored text that is not a number reads as
    // 0.
    int readInt(const char* s, const char* k, const int& d) override {
        auto v = get(s, k);
        return v ? std::atoi(v->c_str()) : d;
    }
    int writeInt(const char* s, const char* k, const int& v) override {
        return put(s, k, std::to_string(v));
    }
    double readDouble(const char* s, const char* k, const double& d) override {
        auto v = get(s, k);
        return v ? std::strtod(v->c_str(), nullptr) : d;
    }
    int writeDouble(const char* s, const char* k, const double& v) override {
        char b[64];
        // Seventeen significant digits are enough for readDouble to get back exactly the same
        // double.
        std::snprintf(b, sizeof b, "%.17g", v);
        return put(s, k, b);
    }
    int readString(const char* s, const char* k, const char* d, char* out, const int& n) override {
        if (!out || n <= 0) return 1;
        auto v = get(s, k);
        // A value longer than the buffer is cut to n - 1 characters and terminated, and the call
        // still returns 0. A missing key with a null default gives an empty string.
        std::snprintf(out, static_cast<size_t>(n), "%s", v ? v->c_str() : (d ? d : ""));
        return 0;
    }
    int writeString(const char* s, const char* k, const char* v) override {
        return put(s, k, v ? v : "");
    }

private:
    // Returns a copy, so the caller can use the text after the lock is released. The map key is
    // the section, a slash and the key, with null taken as empty; put must build it the same way.
    std::optional<std::string> get(const char* s, const char* k) {
        std::lock_guard<std::mutex> g(m_);
        auto it = values_.find(std::string(s ? s : "") + "/" + (k ? k : ""));
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }
    int put(const char* s, const char* k, std::string v) {
        std::lock_guard<std::mutex> g(m_);
        values_[std::string(s ? s : "") + "/" + (k ? k : "")] = std::move(v);
        return 0;
    }
    std::mutex m_;
    std::map<std::string, std::string> values_;
};

// Refraction at standard conditions (1013.25 hPa, 10 C, 50 %, visible light): how much
// higher an object appears than it is, from its true zenith distance.
void refractionConstants(double& a, double& b) {
    // The inputs are fixed, so ERFA is asked once, on the first call. Initialisation of a local
    // static is thread-safe.
    static const std::pair<double, double> k = [] {
        double ra = 0, rb = 0;
        eraRefco(1013.25, 10.0, 0.5, 0.55, &ra, &rb);
        return std::make_pair(ra, rb);
    }();
    a = k.first;
    b = k.second;
}

// ERFA's model (A tan z + B tan^3 z, in terms of the observed zenith distance) is good to
// about 87 degrees; lower down no refraction is applied.
constexpr double kMaxZenith = 87.0 * kD2R;

// Refraction is given in terms of the observed zenith distance, which is the unknown here, so z =
// trueZ - R(z) is solved by repeated substitution. Starting from the true value, four passes are
// made. At 45 degrees the object ends up about one arcminute nearer the zenith.
double observedZenith(double trueZ) {
    if (trueZ > kMaxZenith) return trueZ;
    double a, b;
    refractionConstants(a, b);
    double z = trueZ;
    for (int i = 0; i < 4; ++i) {
        const double t = std::tan(z);
        z = trueZ - (a * t + b * t * t * t);
    }
    return z;
}

// The inverse needs no iteration, because the observed distance that the formula asks for is the
// input.
double trueZenith(double obsZ) {
    if (obsZ > kMaxZenith) return obsZ;
    double a, b;
    refractionConstants(a, b);
    const double t = std::tan(obsZ);
    return obsZ + a * t + b * t * t * t;
}

// Moves a place along its vertical circle to a new zenith distance, in hour angle terms.
void withZenith(double haH, double decDeg, double latDeg, const std::function<double(double)>& f,
                double& haOut, double& decOut) {
    // Refraction changes height but not azimuth. The place is therefore turned into azimuth and
    // elevation, only the zenith distance is put through f, and the result is turned back with the
    // same azimuth.
    const double phi = latDeg * kD2R;
    double az = 0, el = 0;
    eraHd2ae(haH * 15.0 * kD2R, decDeg * kD2R, phi, &az, &el);
    const double z = f(kPi / 2 - el);
    double ha = 0, dec = 0;
    eraAe2hd(az, kPi / 2 - z, phi, &ha, &dec);
    // From radians to hours: 15 degrees is about 0.2618 rad and comes out as 1 h.
    haOut = ha / kD2R / 15.0;
    decOut = dec / kD2R;
}

}  // namespace

// Turns a direction on the sky into the driver's numbers 0 to 3. Beyond the pole the same axis
// motion changes declination the other way, so north is 0 there and 1 otherwise. East and west
// swap by hemisphere and do not depend on the side of the pole.
int driverDirection(SkyDirection d, bool beyondPole, bool southern) {
    switch (d) {
        case SkyDirection::North: return beyondPole ? 0 : 1;
        case SkyDirection::South: return beyondPole ? 1 : 0;
        case SkyDirection::East: return southern ? 2 : 3;
        case SkyDirection::West: return southern ? 3 : 2;
    }
    return 0;
}

// The driver's right-ascension rate is how fast the pointing's RA drifts: axis 1 turns at the
// sidereal rate less that offset. An absolute rate is how fast the axis turns.
double absoluteToOffsetRa(double absoluteRa) { return kSiderealRate - absoluteRa; }
// The same subtraction as its inverse, since applying it twice gives the start value back. An
// offset of 0 is an axis turning at kSiderealRate, and an offset of kSiderealRate is an axis at
// rest.
double offsetToAbsoluteRa(double offsetRa) { return kSiderealRate - offsetRa; }

// One sidereal time serves both for going to hour angle and for coming back, so the only change in
// the result is refraction.
void apparentToObserved(double raH, double decDeg, const Site& site, double unixTime, double& obsRaH,
                        double& obsDecDeg) {
    const double lst = localSiderealHours(unixTime, site.longitudeDeg);
    double ha = 0;
    withZenith(wrapHourAngle(lst - raH), decDeg, site.latitudeDeg, observedZenith, ha, obsDecDeg);
    // Adding 48 keeps the fmod argument positive. With a sidereal time of 1 h and an hour angle of
    // 5 h, 44 is reduced to 20 h, where a plain difference would give -4.
    obsRaH = std::fmod(lst - ha + 48.0, 24.0);
}

void observedToApparent(double obsRaH, double obsDecDeg, const Site& site, double unixTime,
                        double& raH, double& decDeg) {
    const double lst = localSiderealHours(unixTime, site.longitudeDeg);
    double ha = 0;
    withZenith(wrapHourAngle(lst - obsRaH), obsDecDeg, site.latitudeDeg, trueZenith, ha, decDeg);
    raH = std::fmod(lst - ha + 48.0, 24.0);
}

// ---- the session ----

DriverSession::DriverSession(std::string pluginPath, std::string selection, std::shared_ptr<Log> log,
                             std::shared_ptr<WireLog> wire)
    : pluginPath_(std::move(pluginPath)),
      selection_(std::move(selection)),
      log_(std::move(log)),
      wire_(std::move(wire)) {
    // Started in the constructor's body, after the members have been initialised. The thread then
    // sleeps until the first job is posted.
    thread_ = std::thread([this] { loop(); });
}

// Waiting jobs are discarded and their callbacks are not called, while a job already running is
// allowed to finish. The session must not be destroyed from one of its own callbacks, since the
// worker thread would then try to join itself.
DriverSession::~DriverSession() {
    {
        std::lock_guard<std::mutex> g(m_);
        jobs_.clear();
        // Teardown is itself a job, so the driver is closed and destroyed on the thread that has
        // been using it. The dialogs go last, because the driver's sky service holds a pointer to
        // them.
        jobs_.push_back({[this] {
                             if (faces_.mount) {
                                 if (faces_.mount->linkIsOpen()) faces_.mount->closeLink();
                                 library_.destroy(faces_);
                             }
                             dialogs_.reset();
                         },
                         false});
        // Set under the same lock that queued the teardown job. Post therefore cannot add anything
        // behind it, and the loop cannot see the flag with an empty queue before teardown has run.
        stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

// A droppable job is one that abort may remove while it is still waiting. Once the session is
// stopping, the job is discarded without its callback being called.
void DriverSession::post(std::function<void()> job, bool droppable) {
    {
        std::lock_guard<std::mutex> g(m_);
        if (stopping_) return;
        jobs_.push_back({std::move(job), droppable});
    }
    cv_.notify_all();
}

void DriverSession::loop() {
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> l(m_);
            cv_.wait(l, [this] { return !jobs_.empty(); });
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Runs with the lock released, so other threads can queue work meanwhile and a callback
        // may post a new job without deadlock.
        job.run();
        std::lock_guard<std::mutex> g(m_);
        // Both conditions are needed: leaving on the flag alone would skip the teardown job that
        // is still queued.
        if (stopping_ && jobs_.empty()) return;
    }
}

// Blocks until the worker has loaded the driver. That is why the job may capture these locals by
// reference, and why calling this from a callback would deadlock.
bool DriverSession::start(std::string& error) {
    std::mutex dm;
    std::condition_variable dcv;
    bool done = false, ok = false;
    post([&] {
        const std::string path = pluginPath_.empty() ? defaultPluginPath() : pluginPath_;
        std::string err;
        bool good = library_.open(path, err);
        if (good) {
            dialogs_ = std::make_unique<QtDialogProvider>(dirOf(path), true, log_);
            HostServiceSet services{
                new PosixSerialPort(log_, wire_),
                new SessionSky([this] { return site(); }, dialogs_.get()),
                new ThreadSleeper(),
                new MemorySettings(),
                new StderrLogger(log_),
                new RecursiveIoMutex(),
                new SteadyTickCounter(),
            };
            good = library_.create(selection_.c_str(), 0, services, faces_, err);
            // Later jobs use these faces without a null test. The asymmetric face is left out
            // because readStatus checks for it. A driver turned down here stays in faces_ and is
            // destroyed with the session.
            if (good && (!faces_.slew || !faces_.openLoop || !faces_.tracking || !faces_.park ||
                         !faces_.unpark || !faces_.settingsDialog || !faces_.serialParams ||
                         !faces_.pulseGuide || !faces_.sync)) {
                err = "the driver does not answer every face a mount driver needs";
                good = false;
            }
            if (good) {
                const int n = faces_.openLoop->rateCount();
                for (int i = 0; i < n; ++i) {
                    char buf[64] = {0};
                    // Stops at the first failure, so that a name's position in the list remains
                    // its rate index. startMove uses the length of the list as its range check.
                    if (faces_.openLoop->rateNameFromIndexOpenLoopMove(i, buf, sizeof buf - 1) != 0) break;
                    rateNames_.emplace_back(buf);
                }
            }
        }
        // The result is published and the signal sent while dm is held. The waiting thread cannot
        // return, and so destroy these locals, until the lock is released.
        std::lock_guard<std::mutex> g(dm);
        ok = good;
        error = err;
        done = true;
        dcv.notify_all();
    });
    std::unique_lock<std::mutex> l(dm);
    dcv.wait(l, [&] { return done; });
    return ok;
}

// Can be called from any thread at any time and counts from the next read of the site. southern_
// is the exception: it is set only in link.
void DriverSession::setSite(const Site& s) {
    std::lock_guard<std::mutex> g(siteMutex_);
    site_ = s;
}

Site DriverSession::site() const {
    std::lock_guard<std::mutex> g(siteMutex_);
    return site_;
}

std::string DriverSession::describe(int code) const {
    if (code >= kSerialErrorBase && code < kSerialErrorBase + 4096)
        return std::string("serial port error: ") + std::strerror(code - kSerialErrorBase);
    return resultCodeText(code);
}

// Also false before a driver exists, so the commands that test it first need no separate check for
// that. To be called on the worker thread.
bool DriverSession::linkedNow() { return faces_.mount && faces_.mount->linkIsOpen(); }

void DriverSession::link(const std::string& port, Done done) {
    post([this, port, done] {
        // A link that is still open is closed first, so that the new port name takes effect.
        if (linkedNow()) faces_.mount->closeLink();
        faces_.serialParams->setPortName(port.c_str());
        southern_ = site().latitudeDeg <= 0;  // the driver counts latitude 0 as southern
        // A slew or park from the previous link is forgotten, or the next status would try to
        // finish it on the new one.
        slewing_ = parking_ = false;
        const int code = faces_.mount->openLink();
        done(code, code ? "link to " + port + " failed: " + describe(code) : "linked on " + port);
    });
}

void DriverSession::unlink(Done done) {
    post([this, done] {
        // Unlinking when no link is open counts as success.
        const int code = linkedNow() ? faces_.mount->closeLink() : 0;
        slewing_ = parking_ = false;
        done(code, code ? describe(code) : "unlinked");
    });
}

// Runs on the worker thread. Besides reading the mount, it completes slews and parks that earlier
// jobs started. If the position cannot be read it returns early with the code set, and a pending
// slew or park waits for the next poll.
SessionStatus DriverSession::readStatus() {
    SessionStatus s;
    s.linked = linkedNow();
    if (!s.linked) return s;
    double ra = 0, dec = 0;
    const double when = UtcClock().nowUnixSeconds();
    s.code = faces_.mount->getRaDec(ra, dec);
    if (s.code != 0) return s;
    const Site here = site();
    observedToApparent(ra, dec, here, when, s.raHours, s.decDeg);
    double az = 0;
    // Uses the position as the driver gave it, so this is the observed altitude, with refraction
    // included.
    hourAngleToHorizontal(wrapHourAngle(localSiderealHours(when, here.longitudeDeg) - ra), dec,
                          here.latitudeDeg, az, s.altitudeDeg);
    if (faces_.asymmetric) faces_.asymmetric->isBeyondPole(s.beyondPole);
    // Kept for startMove and guidePulse, which need the side of the pole to choose a direction but
    // do not ask the mount again.
    lastBeyond_ = s.beyondPole;
    double raRate = 0, decRate = 0;
    faces_.tracking->trackingRates(s.tracking, raRate, decRate);
    // The driver reports an offset from sidereal. With tracking off the axis rate is shown as 0,
    // not as the sidereal rate an offset of 0 would convert to.
    s.raRateAbs = s.tracking ? offsetToAbsoluteRa(raRate) : 0.0;
    s.decRateAbs = s.tracking ? decRate : 0.0;
    if (slewing_) {
        bool complete = false;
        // A failed query leaves slewing_ set, so the next poll asks again. finishSlewTo is called
        // once, because the flag is cleared with it.
        if (faces_.slew->slewIsComplete(complete) == 0 && complete) {
            faces_.slew->finishSlewTo();
            slewing_ = false;
        }
    }
    if (parking_) {
        bool complete = false;
        if (faces_.park->parkIsComplete(complete) == 0 && complete) {
            faces_.park->finishPark();
            parking_ = false;
        }
    }
    s.slewing = slewing_;
    s.parking = parking_;
    s.parked = faces_.park->parkedState();
    return s;
}

void DriverSession::poll(std::function<void(const SessionStatus&)> done) {
    post([this, done] { done(readStatus()); });
}

void DriverSession::gotoApparent(double raH, double decDeg, Done done) {
    post([this, raH, decDeg, done] {
        if (!linkedNow()) return done(kErrNotLinked, describe(kErrNotLinked));
        if (faces_.park->parkedState()) return done(kErrCommandFailed, "the mount is parked: unpark first");
        const Site here = site();
        const double when = UtcClock().nowUnixSeconds();
        double ora = 0, odec = 0;
        // The same site and moment are used here and in the altitude test below, so the target
        // that is checked is the one that is sent.
        apparentToObserved(raH, decDeg, here, when, ora, odec);
        double az = 0, alt = 0;
        hourAngleToHorizontal(wrapHourAngle(localSiderealHours(when, here.longitudeDeg) - ora), odec,
                              here.latitudeDeg, az, alt);
        // Tested before any motion, against the limit last accepted in applySettings. A target 9.4
        // degrees high is refused when the limit is 10.
        if (alt < horizonDeg_) {
            char b[128];
            std::snprintf(b, sizeof b, "the target is %.1f deg high, below the horizon limit of %.1f deg",
                          alt, horizonDeg_);
            return done(kErrCommandFailed, b);
        }
        const int code = faces_.slew->startSlewTo(ora, odec);
        // Success means only that the slew has started. The callback reports that now, and the
        // arrival shows up later in a polled status.
        slewing_ = code == 0;
        done(code, code ? "goto failed: " + describe(code) : "slewing");
    }, true);
}

void DriverSession::syncApparent(double raH, double decDeg, Done done) {
    // Queued as not droppable, so an abort leaves a waiting sync in place.
    post([this, raH, decDeg, done] {
        if (!linkedNow()) return done(kErrNotLinked, describe(kErrNotLinked));
        if (faces_.park->parkedState()) return done(kErrCommandFailed, "the mount is parked: unpark first");
        double ora = 0, odec = 0;
        apparentToObserved(raH, decDeg, site(), UtcClock().nowUnixSeconds(), ora, odec);
        const int code = faces_.sync->syncMount(ora, odec);
        done(code, code ? "sync failed: " + describe(code) : "synced");
    });
}

void DriverSession::park(Done done) {
    post([this, done] {
        if (!linkedNow()) return done(kErrNotLinked, describe(kErrNotLinked));
        const int code = faces_.park->beginPark();
        parking_ = code == 0;
        done(code, code ? "park failed: " + describe(code) : "parking");
    }, true);
}

void DriverSession::unpark(Done done) {
    post([this, done] {
        if (!linkedNow()) return done(kErrNotLinked, describe(kErrNotLinked));
        int code = faces_.unpark->beginUnpark();
        // Unlike a park, this is waited for inside the job: at most 600 polls of 100 ms, about a
        // minute, during which other jobs stay queued.
        for (int i = 0; code == 0 && i < 600; ++i) {
            bool complete = false;
            code = faces_.unpark->unparkIsComplete(complete);
            if (code || complete) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (code == 0) code = faces_.unpark->finishUnpark();
        done(code, code ? "unpark failed: " + describe(code) : "unparked");
    });
}

void DriverSession::setTracking(bool on, TrackMode mode, double raRateAbs, double decRateAbs, Done done) {
    post([this, on, mode, raRateAbs, decRateAbs, done] {
        if (!linkedNow()) return done(kErrNotLinked, describe(kErrNotLinked));
        // Only switching on is refused when parked; switching off is always allowed on an open
        // link.
        if (on && faces_.park->parkedState()) return done(kErrCommandFailed, "the mount is parked: unpark first");
        int code = 0;
        if (!on) code = faces_.tracking->trackingOff();
        else if (mode == TrackMode::Sidereal) code = faces_.tracking->siderealTrackingOn();
        else {
            double ra = raRateAbs, dec = decRateAbs;
            // The lunar and solar modes ignore the rates passed in and set the declination rate to
            // 0. A remaining mode uses the caller's values.
            if (mode == TrackMode::Lunar) ra = kLunarRate, dec = 0;
            if (mode == TrackMode::Solar) ra = kSolarRate, dec = 0;
            // The caller's rate is how fast the axis turns, while the driver wants the offset. An
            // absolute rate equal to kSiderealRate is sent as 0.
            code = faces_.tracking->setTrackingRates(true, false, absoluteToOffsetRa(ra), dec);
        }
        done(code, code ? "tracking failed: " + describe(code) : (on ? "tracking" : "tracking off"));
    });
}

void DriverSession::startMove(SkyDirection d, int rateIndex, Done done) {
    post([this, d, rateIndex, done] {
        if (!linkedNow()) return done(kErrNotLinked, describe(kErrNotLinked));
        if (faces_.park->parkedState()) return done(kErrCommandFailed, "the mount is parked: unpark first");
        if (rateIndex < 0 || rateIndex >= static_cast<int>(rateNames_.size()))
            return done(kErrCommandFailed, "no such rate");
        // The side of the pole is the one seen in the latest status. The move has no time limit
        // here and runs until stopMove or abort ends it.
        const int code = faces_.openLoop->startOpenLoopMove(driverDirection(d, lastBeyond_, southern_), rateIndex);
        done(code, code ? "move failed: " + describe(code) : "moving");
    }, true);
}

void DriverSession::stopMove(Done done) {
    // Not droppable, so an abort cannot remove a stop that is waiting in the queue.
    post([this, done] {
        if (!linkedNow()) return done(kErrNotLinked, describe(kErrNotLinked));
        const int code = faces_.openLoop->endOpenLoopMove();
        done(code, code ? "stop failed: " + describe(code) : "stopped");
    });
}

void DriverSession::guidePulse(SkyDirection d, int ms, Done done) {
    post([this, d, ms, done] {
        if (!linkedNow()) return done(kErrNotLinked, describe(kErrNotLinked));
        if (faces_.park->parkedState()) return done(kErrCommandFailed, "the mount is parked: unpark first");
        int rate = 0;
        OpenLoopMoveInterface* face = nullptr;
        int code = faces_.pulseGuide->pulseGuideSetup(rate, face);
        if (code == 0 && !face) code = kErrCommandFailed;
        if (code) return done(code, "guide setup failed: " + describe(code));
        // The pulse is timed from just before its start goes out, so the controller sees the
        // start and the end one pulse length apart. An abort queued meanwhile ends it early.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        code = face->startOpenLoopMove(driverDirection(d, lastBeyond_, southern_), rate);
        if (code == 0) {
            std::unique_lock<std::mutex> l(m_);
            // The wait releases m_, so jobs can be queued during the pulse. An ordinary post wakes
            // it, but the predicate sends it back to sleep; only urgent_ or the deadline ends the
            // wait.
            cv_.wait_until(l, end, [this] { return urgent_; });
        }
        // Sent even after a failed start, in case the move began anyway. The start's error is the
        // one kept if both fail.
        const int endCode = face->endOpenLoopMove();
        if (!code) code = endCode;
        done(code, code ? "guide pulse failed: " + describe(code) : "guided");
    }, true);
}

void DriverSession::applySettings(const SessionSettings& s, Done done) {
    post([this, s, done] {
        DialogInput in;
        in.guideRateIndex = s.guideRateIndex;
        in.meridianHours = s.meridianHours;
        in.horizonDeg = s.horizonDeg;
        dialogs_->setInput(in);
        const int code = faces_.settingsDialog->runSettingsDialog();
        // Cleared before the result is examined, so that the values cannot leak into a later
        // dialog, whatever the outcome.
        dialogs_->setInput(DialogInput{});
        const DialogOutcome& out = dialogs_->outcome();
        if (code) return done(code, "settings: " + describe(code));
        if (!out.accepted) return done(kErrNoDialog, "the settings were not accepted");
        // Changes only after the dialog was accepted, so a failed attempt leaves the limit used by
        // gotoApparent as it was.
        horizonDeg_ = out.horizonDeg;
        done(0, linkedNow() ? "settings applied and sent to the mount" : "settings applied");
    });
}

void DriverSession::firmware(std::function<void(const std::string&)> done) {
    post([this, done] {
        StringText fw, model;
        faces_.mount->hardwareFirmware(fw);
        faces_.mount->hardwareModel(model);
        done(model.text + " firmware " + fw.text);
    });
}

// Overtakes the queue: waiting droppable jobs are erased without their callbacks being called, and
// the abort goes to the front. It runs as soon as the current job ends.
void DriverSession::abort(Done done) {
    {
        std::lock_guard<std::mutex> g(m_);
        if (stopping_) return;
        for (auto it = jobs_.begin(); it != jobs_.end();) if (it->droppable) it = jobs_.erase(it); else ++it;
        // Set under m_, the mutex guidePulse waits with, so a pulse in progress sees it on the
        // notify below and ends early.
        urgent_ = true;
        jobs_.push_front({[this, done] {
                              {
                                  std::lock_guard<std::mutex> g2(m_);
                                  // Cleared before the abort itself is carried out, so that later
                                  // guide pulses run their full length.
                                  urgent_ = false;
                              }
                              if (!linkedNow()) return done(kErrNotLinked, describe(kErrNotLinked));
                              const int code = faces_.mount->abortMotion();
                              // Cleared even when the abort fails, so readStatus no longer tries
                              // to finish the slew or park.
                              slewing_ = parking_ = false;
                              done(code, code ? "abort failed: " + describe(code) : "motion stopped");
                          },
                          false});
    }
    cv_.notify_all();
}

}  // namespace host
