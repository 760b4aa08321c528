#include "SessionDevice.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "Sky.h"
#include "Text.h"
#include "MirelundVersion.h"

namespace alpaca {

namespace {

// Sidereal seconds in one SI second: ASCOM gives right-ascension rates per sidereal second.
constexpr double kSiderealPerSi = 1.00273790935;
// The driver's right-ascension offset (arcsec per SI second) per ASCOM's unit (seconds of
// right ascension per sidereal second).
constexpr double kRaOffsetPerAscomUnit = 15.0 * kSiderealPerSi;

// A right-ascension rate read back as it was set: the conversion there and back leaves a
// rounding error in the last bits (0.01 read 0.009999999999999997), which fifteen significant
// digits take out while keeping every digit a client writes.
double asSet(double v) { return std::strtod(host::formatted("%.15g", v).c_str(), nullptr); }

// How long a failed status read stands before the next try, so a silent mount is not asked
// again by every poll (each try can take seconds).
constexpr double kFailedStatusHoldS = 2.0;

// Who a move started here belongs to, in the session: each Alpaca client its own, by its
// ClientID; the clients that give none share one.
std::string ownerOf(const std::string& client) { return client.empty() ? "alpaca" : "alpaca:" + client; }

host::TrackingMode modeOf(DriveRate r) {
    switch (r) {
    case DriveRate::Lunar: return host::TrackingMode::Lunar;
    case DriveRate::Solar: return host::TrackingMode::Solar;
    default: return host::TrackingMode::Sidereal;
    }
}

}  // namespace

Failure failureOf(const host::Result& r, const char* what) {
    std::string words = r.message.empty() ? host::resultText(r.code) : r.message;
    // What a client can do about it, in ASCOM's terms (never a word to type).
    switch (r.hint) {
    case host::Hint::Link: words += " (set Connected true first)"; break;
    case host::Hint::ChoosePort:
    case host::Hint::CheckPort: words += " (the server's serial port setting)"; break;
    case host::Hint::GuideRate: words += " (choose one in the driver's settings)"; break;
    case host::Hint::None: break;
    }
    if (r.code == host::kRefused) {
        switch (r.refusal) {
        case host::Refusal::Parked: return Failure(kInvalidWhileParked, words);
        case host::Refusal::BadInput: return Failure(kInvalidValue, words);
        case host::Refusal::NotLinked: return Failure(kNotConnected, words);
        default: return Failure(kInvalidOperation, words);
        }
    }
    // The driver found its link closed (another client disconnected meanwhile): not connected.
    if (r.hint == host::Hint::Link) return Failure(kNotConnected, std::string(what) + " failed: " + words);
    // The driver's own codes, each its own number in the driver range (0x500 + code).
    int number = kDriverError + (r.code > 0 && r.code < 0xAFF ? r.code : 0);
    return Failure(number, std::string(what) + " failed: " + words);
}

std::vector<double> ratesFromNames(const std::vector<std::string>& names) {
    std::vector<double> out;
    for (const std::string& n : names) {
        char* end = nullptr;
        double multiple = std::strtod(n.c_str(), &end);
        if (end == n.c_str() || *end != 'x') break;  // the names lead with their multiple of sidereal
        out.push_back(multiple * host::kSiderealRate / 3600.0);
    }
    return out;
}

SessionDevice::SessionDevice(host::Session& session, bool singleArm) : s_(session), singleArm_(singleArm) {
    // The driver names the hardware only once linked; the server's names stay the same throughout.
    host::FirmwareInfo fw = s_.firmware();
    identity_.name = singleArm_ ? "MirelundPro Single Arm" : "MirelundPro";
    identity_.description = identity_.name + " equatorial mount";
    identity_.driverVersion = MIRELUND_VERSION;
    identity_.driverInfo = "mirelund-alpaca: the Mirelund mount driver plug-in " + identity_.driverVersion +
                           ", served as an ASCOM Alpaca telescope";
    rates_ = ratesFromNames(s_.rateNames());
    monitor_ = std::thread([this] { monitorLoop(); });
}

SessionDevice::~SessionDevice() {
    {
        std::lock_guard<std::mutex> lock(quitMutex_);
        quit_ = true;
    }
    quitCv_.notify_all();
    monitor_.join();
    if (pulsing()) s_.stop(false);  // its end would tell a device that is gone
    std::lock_guard<std::mutex> lock(linkMutex_);
    if (linking_.valid()) linking_.wait();
}

void SessionDevice::stopEverything() {
    if (s_.linkOpen()) s_.stop(false);
}

// --- Status -----------------------------------------------------------------------------------

void SessionDevice::commanded() {
    std::lock_guard<std::mutex> lock(snapMutex_);
    ++gen_;
}

unsigned long long SessionDevice::generation() {
    std::lock_guard<std::mutex> lock(snapMutex_);
    return gen_;
}

// A status belongs to the generation in force when its read began: a command that came
// while it was being read makes it stale.
void SessionDevice::store(const host::Status& s, unsigned long long generation) {
    std::lock_guard<std::mutex> lock(snapMutex_);
    snap_ = s;
    snapAt_ = std::chrono::steady_clock::now();
    snapGen_ = generation;
    // Only a status of the present generation: one read before an abort must not start a settle.
    if (generation == gen_ && s.result.ok() && (s.motion == host::Motion::Slew || s.motion == host::Motion::Park))
        sawSlew();
}

void SessionDevice::sawSlew() {
    lastSlewNs_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
}

void SessionDevice::afterStatusRead() {
    std::function<void()> f;
    {
        std::lock_guard<std::mutex> lock(hookMutex_);
        f = afterStatusRead_;
    }
    if (f) f();
}

host::Status SessionDevice::readStatus() {
    const unsigned long long g = generation();
    const unsigned long long before = s_.snapshot()->sequence;
    host::Status s = s_.status();
    // The poll publishes one snapshot of its own; more means something else changed meanwhile.
    const unsigned long long after = s_.snapshot()->sequence;
    afterStatusRead();
    store(s, g);
    std::lock_guard<std::mutex> lock(snapMutex_);
    snapSeq_ = after == before + 1 ? after : 0;
    return s;
}

host::Status SessionDevice::current() {
    auto fresh = [&] {
        if (!snap_) return false;
        const double age = std::chrono::duration<double>(std::chrono::steady_clock::now() - snapAt_).count();
        if (!snap_->result.ok()) return age < kFailedStatusHoldS && snapGen_ == gen_;
        // While a guide pulse runs nothing else may hold the mount's thread: any status will do.
        // While a guide pulse runs its end goes first on the session's thread: any status will do.
        if (pulsing()) return true;
        // Another front end (the page) may have changed the state since: the copy is the
        // session's state only while its snapshot has not moved on.
        return snapGen_ == gen_ && age < 2 * pollS_.load() && snapSeq_ != 0 &&
               s_.snapshot()->sequence == snapSeq_;
    };
    {
        std::lock_guard<std::mutex> lock(snapMutex_);
        if (fresh()) return *snap_;
    }
    std::lock_guard<std::mutex> reading(readMutex_);
    {
        std::lock_guard<std::mutex> lock(snapMutex_);
        if (fresh()) return *snap_;  // another client read it while this one waited
    }
    return readStatus();
}

host::Status SessionDevice::okStatus() {
    host::Status s = current();
    if (!s.result.ok()) {
        if (!s.linked && s.result.code != 0 && !s_.linkOpen()) {
            // Lost by itself: the adapter's words, and what became of a goto under way.
            const std::string lost = s_.linkLost();
            throw Failure(kNotConnected, "the telescope is not connected" +
                                             (lost.empty() ? std::string()
                                                           : ": " + (s.motionCheck.ok() ? lost : s.motionCheck.message)));
        }
        throw failureOf(s.result, "reading the position");
    }
    return s;
}

void SessionDevice::monitorLoop() {
    std::unique_lock<std::mutex> lock(quitMutex_);
    while (!quit_) {
        quitCv_.wait_for(lock, std::chrono::duration<double>(pollS_.load()));
        if (quit_) break;
        if (!s_.linkOpen()) continue;
        lock.unlock();
        // A status read is also what ends a finished slew (with its correction) or park.
        bool heldFailure;
        {
            std::lock_guard<std::mutex> g(snapMutex_);
            heldFailure = snap_ && !snap_->result.ok() &&
                          std::chrono::duration<double>(std::chrono::steady_clock::now() - snapAt_).count() <
                              kFailedStatusHoldS;
        }
        if (!heldFailure) {
            std::lock_guard<std::mutex> reading(readMutex_);
            readStatus();
        }
        lock.lock();
    }
}

// --- Link -------------------------------------------------------------------------------------

void SessionDevice::connect() {
    std::lock_guard<std::mutex> lock(linkMutex_);
    if (linking_.valid() || s_.linkOpen()) return;
    linkFailure_.reset();
    linking_ = s_.linkAsync();
}

void SessionDevice::disconnect() {
    // Under the link lock: a connect from another client waits for this unlink, and then
    // finds the line closed.
    std::lock_guard<std::mutex> lock(linkMutex_);
    if (linking_.valid()) linking_.wait();
    linking_ = {};
    host::Result r = s_.unlink();
    commanded();
    if (!r.ok()) throw failureOf(r, "unlinking");
}

bool SessionDevice::connecting() {
    std::lock_guard<std::mutex> lock(linkMutex_);
    if (linking_.valid()) {
        if (linking_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return true;
        host::Result r = linking_.get();
        if (!r.ok()) linkFailure_ = failureOf(r, "linking");
        commanded();
    }
    if (linkFailure_) {
        // Said once, to the client that asks next; a new connect starts afresh.
        Failure f = *linkFailure_;
        linkFailure_.reset();
        throw f;
    }
    return false;
}

bool SessionDevice::connected() {
    {
        std::lock_guard<std::mutex> lock(linkMutex_);
        if (linking_.valid() && linking_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            host::Result r = linking_.get();
            if (!r.ok()) linkFailure_ = failureOf(r, "linking");
            commanded();
        }
    }
    return s_.linkOpen();
}

// --- Site and time ------------------------------------------------------------------------------

double SessionDevice::siteLatitude() { return s_.observer().site.latitudeDeg; }
double SessionDevice::siteLongitude() { return s_.observer().site.longitudeDeg; }
double SessionDevice::siteElevation() { return s_.observer().elevationM; }

void SessionDevice::setSite(std::optional<double> lat, std::optional<double> lon, std::optional<double> elevation) {
    host::Result r = s_.changeSite(lat, lon, elevation);
    commanded();
    if (!r.ok()) throw failureOf(r, "setting the site");
}
double SessionDevice::utcNow() { return s_.now(); }
double SessionDevice::siderealTime() { return s_.siderealHours(); }

// --- State --------------------------------------------------------------------------------------

Place SessionDevice::place() {
    host::Status s = okStatus();
    Place p;
    p.raHours = s.apparent.raHours;
    p.decDeg = s.apparent.decDeg;
    p.altDeg = s.observed.altDeg;
    p.azDeg = s.observed.azDeg;
    p.side = s.pierSide == host::PierSide::East ? PierSide::East
             : s.pierSide == host::PierSide::West ? PierSide::West
                                                   : PierSide::Unknown;
    return p;
}

// A goto, a park or a moveaxis on either axis; a guide pulse is not a slew. A goto the session
// lost sight of answers with that failure, once, rather than true.
bool SessionDevice::slewing() {
    const host::Motion m = s_.currentMotion();
    if (m == host::Motion::Slew || m == host::Motion::Park) {
        sawSlew();
        return true;
    }
    if (s_.axisMotion(host::MountAxis::Ra) == host::Motion::Jog ||
        s_.axisMotion(host::MountAxis::Dec) == host::Motion::Jog)
        return true;
    // A goto the session lost sight of answers with that failure rather than true or false.
    const host::Status s = okStatus();
    if (!s.motionCheck.ok()) throw failureOf(s.motionCheck, "the slew");
    if (s.slewing) return true;
    // After a goto or park the axes are given the settle time before Slewing goes false.
    const long long since = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count() -
                            lastSlewNs_.load();
    return lastSlewNs_.load() != 0 && since < settleS_.load() * 1000000000LL;
}

bool SessionDevice::atPark() { return okStatus().parked; }

bool SessionDevice::pulsing() const {
    return s_.axisMotion(host::MountAxis::Ra) == host::Motion::Guide ||
           s_.axisMotion(host::MountAxis::Dec) == host::Motion::Guide;
}

bool SessionDevice::pulseGuiding() {
    if (pulsing()) return true;
    std::lock_guard<std::mutex> lock(guideMutex_);
    if (guideFailure_) {
        Failure f = *guideFailure_;
        guideFailure_.reset();
        throw f;
    }
    return false;
}

PierSide SessionDevice::destinationSideOfPier(double, double) {
    throw Failure(kNotImplemented, "the driver chooses the side of the pier when it slews; it cannot be "
                                   "predicted here");
}

// --- Motion -------------------------------------------------------------------------------------

// A slew, a park or a tracking change waits for a running pulse: a client that guides and
// slews at once has lost track of what it does.
void SessionDevice::requireNoPulse(const char* what) {
    if (pulsing())
        throw Failure(kInvalidOperation, std::string("a guide pulse is running: ") + what +
                                             " once ispulseguiding is false (or abortslew ends the pulse)");
}

void SessionDevice::slewTo(double raHours, double decDeg) {
    requireNoPulse("slew");
    host::Target t{host::Coordinates::Apparent, host::RaDec{raHours, decDeg}};
    host::Pointing p = s_.startGoto(t);
    commanded();
    if (!p.result.ok()) throw failureOf(p.result, "the slew");
    sawSlew();
}

void SessionDevice::syncTo(double raHours, double decDeg) {
    requireNoPulse("sync");
    host::Target t{host::Coordinates::Apparent, host::RaDec{raHours, decDeg}};
    host::Pointing p = s_.sync(t);
    commanded();
    if (!p.result.ok()) throw failureOf(p.result, "the sync");
}

void SessionDevice::abortSlew() {
    // The session decides, on its own thread: the abort goes out whenever anything may move,
    // and only a parked mount with nothing in flight answers ParkedException (ConformU's rule).
    host::StopReport r = s_.abort();  // goes ahead of the work already queued; ends pulses too
    commanded();
    lastSlewNs_ = 0;  // an aborted slew has nothing to settle: Slewing goes false with the axes
    if (!r.result.ok()) throw failureOf(r.result, "the abort");
}

void SessionDevice::park() {
    requireNoPulse("park");
    host::Result r = s_.startPark();  // parked already: the session sends nothing
    commanded();
    if (!r.ok()) throw failureOf(r, "the park");
    sawSlew();
}

void SessionDevice::unpark() {
    host::Result r = s_.unpark();
    commanded();
    if (!r.ok()) throw failureOf(r, "the unpark");
}

void SessionDevice::moveAxis(int axis, int rateIndex, bool positive, const std::string& client) {
    using host::SkyDirection;
    const SkyDirection d = axis == 0 ? (positive ? SkyDirection::East : SkyDirection::West)
                                     : (positive ? SkyDirection::North : SkyDirection::South);
    requireNoPulse("move");
    host::Result r = s_.startMove(d, rateIndex, {ownerOf(client), false});
    commanded();
    if (!r.ok()) throw failureOf(r, "the move");
}

void SessionDevice::stopAxis(int axis, const std::string& client) {
    // Even a stop is refused while parked, as for every other move (ConformU's rule): the
    // session's parked guard says so.
    // Only this client's own move on the axis: another client's move or a page's jog there is
    // theirs to end.
    host::Result r = s_.endMove(axis == 0 ? host::MountAxis::Ra : host::MountAxis::Dec, ownerOf(client));
    commanded();
    if (!r.ok()) throw failureOf(r, "stopping the move");
}

// Each axis's pulse is the session's: it starts before this returns (a refusal is thrown at
// once) and ends on its own time, a pulse on the other axis running alongside.
void SessionDevice::pulseGuide(GuideDirection direction, int durationMs) {
    const host::SkyDirection d = static_cast<host::SkyDirection>(static_cast<int>(direction));
    static_assert(static_cast<int>(host::SkyDirection::North) == static_cast<int>(GuideDirection::North) &&
                      static_cast<int>(host::SkyDirection::South) == static_cast<int>(GuideDirection::South) &&
                      static_cast<int>(host::SkyDirection::East) == static_cast<int>(GuideDirection::East) &&
                      static_cast<int>(host::SkyDirection::West) == static_cast<int>(GuideDirection::West),
                  "ASCOM's guide directions are the sky's: north = declination up, east = right ascension up");
    if (s_.axisMotion(host::axisOf(d)) == host::Motion::Guide)
        throw Failure(kInvalidOperation, "a guide pulse is already running on that axis: wait for ispulseguiding "
                                         "to be false");
    {
        std::lock_guard<std::mutex> lock(guideMutex_);
        guideFailure_.reset();
    }
    host::Result r = s_.startPulse(d, durationMs, [this](const host::Result& e) {
        // On the session's thread: an end that failed is said by the next ispulseguiding.
        if (!e.ok() && e.refusal != host::Refusal::Busy) {
            std::lock_guard<std::mutex> lock(guideMutex_);
            guideFailure_ = failureOf(e, "the guide pulse");
        }
        commanded();
    });
    commanded();
    if (!r.ok()) throw failureOf(r, "the guide pulse");
}

double SessionDevice::guideRate() {
    host::Status s = okStatus();
    if (s.guideRateIndex < 0 || s.guideRateIndex >= static_cast<int>(rates_.size()))
        throw Failure(kValueNotSet, "the stored guide rate is not one of the guide rates: choose one in the "
                                    "driver's settings");
    return rates_[static_cast<size_t>(s.guideRateIndex)];
}

void SessionDevice::setGuideRate(double degPerSec) {
    const double multiple = degPerSec * 3600.0 / host::kSiderealRate;
    const double fastest = host::kGuideRateMultiples[host::kGuideRateCount - 1];
    if (!(multiple > 0 && multiple <= 2 * fastest)) {
        char b[200];
        std::snprintf(b, sizeof b, "a guide rate is above 0 and at most %.8f degrees per second (twice sidereal); "
                                   "the nearest of the driver's four is used",
                      2 * fastest * host::kSiderealRate / 3600.0);
        throw Failure(kInvalidValue, b);
    }
    requireNoPulse("change the guide rate");
    host::SettingsChange change;
    change.guideRateIndex = host::nearestGuideRate(multiple);
    const host::SettingsReport r = s_.settings(change);
    commanded();
    if (!r.result.ok()) throw failureOf(r.result, "setting the guide rate");
    if (!r.accepted) throw Failure(kDriverError, "the driver's settings did not take the guide rate");
    if (!r.saved) throw Failure(kDriverError, "the guide rate is in force but was not saved: " + r.saveError);
}

// --- Tracking -----------------------------------------------------------------------------------

// What the mount does: a mount the session saw stop tracking by itself is not tracking,
// whatever it was told.
bool SessionDevice::tracking() {
    const host::Status s = okStatus();
    return s.tracking && s.trackingStopped.empty();
}

void SessionDevice::setTracking(bool on) {
    requireNoPulse("change the tracking");
    host::Result r = s_.setTrackingOn(on);
    commanded();
    if (!r.ok()) throw failureOf(r, "setting the tracking");
}

// The session's rates: the mount's while it tracks, the chosen ones while it does not. Custom
// rates are sidereal with offsets, in ASCOM's terms.
DriveRate SessionDevice::trackingRate() {
    const host::Status s = okStatus();
    if (s.rateMode == host::TrackingMode::Lunar) return DriveRate::Lunar;
    if (s.rateMode == host::TrackingMode::Solar) return DriveRate::Solar;
    return DriveRate::Sidereal;
}

void SessionDevice::setTrackingRate(DriveRate rate) {
    requireNoPulse("change the tracking rate");
    host::Result r = s_.chooseTrackingRate(modeOf(rate));
    commanded();
    if (!r.ok()) throw failureOf(r, "setting the tracking rate");
}

double SessionDevice::rightAscensionRate() {
    host::Status s = okStatus();
    if (s.rateMode != host::TrackingMode::Custom) return 0.0;
    // The driver's offset is how fast the target's right ascension grows, in arcseconds per SI second.
    return asSet(s.rateRaOffset / kRaOffsetPerAscomUnit);
}

double SessionDevice::declinationRate() {
    host::Status s = okStatus();
    return s.rateMode == host::TrackingMode::Custom ? s.rateDecOffset : 0.0;
}

void SessionDevice::setRates(double ra, double dec) {
    requireNoPulse("change the rates");
    const double raOffset = ra * kRaOffsetPerAscomUnit;
    // The session's bound, said in ASCOM's units.
    if (!(std::fabs(raOffset) <= host::kMaxTrackingOffset) || !(std::fabs(dec) <= host::kMaxTrackingOffset)) {
        char b[300];
        std::snprintf(b, sizeof b,
                      "rate offsets are at most a degree a minute (the fastest near-Earth asteroid): "
                      "rightascensionrate within %.4f s per sidereal second, declinationrate within %g arcsec/s",
                      host::kMaxTrackingOffset / kRaOffsetPerAscomUnit, host::kMaxTrackingOffset);
        throw Failure(kInvalidValue, b);
    }
    // The session decides whether offsets apply (not on a lunar or solar rate), on its thread.
    host::Result r = s_.setSiderealOffsets(raOffset, dec);
    commanded();
    if (!r.ok()) throw failureOf(r, "setting the rates");
}

}  // namespace alpaca
