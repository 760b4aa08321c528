// The tracking choice's owner: what the user asked the mount to track at, sent when asked
// and put back after every move and slew the driver ends at sidereal.
#include <chrono>
#include <cmath>

#include "Observers.h"
#include "Plugin.h"
#include "Session.h"
#include "SessionParts.h"

namespace host {

// Merges two sources: what the driver reports now and what the user chose. If the driver's read
// fails, the tracking fields keep whatever the caller put in s, while the choice and the rate
// fields below are still filled.
void Session::trackingInto(Status& s) {
    double raOff = 0, decOff = 0;
    bool on = false;
    if (driver_->tracking->trackingRates(on, raOff, decOff) == 0) {
        s.tracking = on;
        s.raOffset = raOff;
        s.decOffset = decOff;
        s.raRate = on ? absoluteFromRaOffset(raOff) : 0.0;
        s.decRate = on ? decOff : 0.0;
        s.trackingMode = trackingModeOf(on, s.raRate, s.decRate);
    }
    s.choice = choice_;
    // With tracking on, the rate shown is the one the driver runs; with it off, the chosen one
    // that waits for tracking on.
    s.rateRaOffset = s.tracking ? s.raOffset : choice_.raOffset;
    s.rateDecOffset = s.tracking ? s.decOffset : choice_.decOffset;
    // Passing true names the rate even while tracking is off: offsets 0 and 0 read as Sidereal
    // here, where trackingMode says Off.
    s.rateMode = trackingModeOf(true, absoluteFromRaOffset(s.rateRaOffset), s.rateDecOffset);
}

namespace {
std::string stoodStillWords(double seconds, double raRate) {
    return "the mount stopped tracking: its axes stood still for " + fmt(seconds < 1 ? "%.1f" : "%.0f", seconds) +
           " s although it was told to track at " + fmt("%.2f", raRate) + "\xE2\x80\xB3/s";
}
}  // namespace

// The mount's read-back, from the status polls themselves (no exchange of its own): while
// nothing moves the axes but tracking, the place the mount reports drifts as the rates it was
// told say, and not otherwise. Over a window of kReadBackS seconds, a drift off by more than
// kReadBackSlack on either axis means the controller stopped (at its own limit, or it lost
// power and came back still). A second, shorter window confirms it and measures the rates the
// words give (the first may straddle the moment it stopped): said once, and held until
// tracking is chosen again, a goto tells the mount to track, or it is seen to track as told.
void Session::readBackNow(const Status& s) {
    constexpr double kReadBackS = 2.0, kConfirmS = 1.0, kReadBackSlack = 3.0;  // seconds, arcsec/s
    const bool quiet = s.result.ok() && s.linked && !s.parked && !s.slewing && motion_.load() == Motion::None &&
                       !axes_.any();
    if (!quiet || !s.tracking) {
        readBackFrom_.reset();
        readBackSuspect_ = false;
        return;
    }
    if (!readBackFrom_ || readBackFrom_->raRate != s.raRate || readBackFrom_->decRate != s.decRate) {
        readBackFrom_ = ReadBackSample{s.unixTime, s.mount.raHours, s.mount.decDeg, s.raRate, s.decRate};
        return;
    }
    const ReadBackSample& a = *readBackFrom_;
    const double dt = s.unixTime - a.t;
    if (dt < (readBackSuspect_ ? kConfirmS : kReadBackS)) return;
    double dRa = s.mount.raHours - a.raHours;
    if (dRa > 12) dRa -= 24;
    if (dRa < -12) dRa += 24;
    // The sky's right ascension grows at sidereal less the axis's own rate.
    const double raAxis = kSiderealRate - dRa * 15.0 * 3600.0 / dt;
    const double decAxis = (s.mount.decDeg - a.decDeg) * 3600.0 / dt;
    readBackFrom_ = ReadBackSample{s.unixTime, s.mount.raHours, s.mount.decDeg, s.raRate, s.decRate};
    const bool follows = std::fabs(raAxis - s.raRate) <= kReadBackSlack && std::fabs(decAxis - s.decRate) <= kReadBackSlack;
    if (follows) {
        if (!trackingStopped_.empty()) log_->info("the mount tracks as it was told again");
        trackingStopped_.clear();
        readBackSuspect_ = false;
        return;
    }
    if (!readBackSuspect_) {
        readBackSuspect_ = true;  // confirmed, and measured, by the next window
        return;
    }
    if (!trackingStopped_.empty()) return;  // said once
    if (std::fabs(raAxis) < kReadBackSlack && std::fabs(decAxis) < kReadBackSlack)
        trackingStopped_ = stoodStillWords(dt, s.raRate);
    else
        trackingStopped_ = "the mount stopped tracking: it moved at " + fmt("%.2f", raAxis) + "\xE2\x80\xB3/s in right ascension and " +
                           fmt("%.2f", decAxis) + "\xE2\x80\xB3/s in declination, not the " + fmt("%.2f", s.raRate) + "\xE2\x80\xB3/s and " +
                           fmt("%.2f", s.decRate) + "\xE2\x80\xB3/s it was told";
    log_->warn(trackingStopped_);
}

// While the mount is told to track and nothing else moves it, the read-back does not wait for a
// front end to poll: one that has not polled for kIdleReadBackS gets a poll of its own, so a
// front end polling at least that often sees no exchange added.
namespace {
constexpr double kIdleReadBackS = 3.0;
}

std::optional<WorkQueue::Clock::time_point> Session::nextTimedNow() const {
    std::optional<WorkQueue::Clock::time_point> next = axes_.nextEnd();
    if (readBackIdle_) {
        const auto due = lastPollAt_ + std::chrono::duration_cast<WorkQueue::Clock::duration>(
                                           std::chrono::duration<double>(kIdleReadBackS));
        if (!next || due < *next) next = due;
    }
    return next;
}

void Session::runTimedNow() {
    endDueNow();
    const auto now = WorkQueue::Clock::now();
    if (readBackIdle_ && now - lastPollAt_ >= std::chrono::duration<double>(kIdleReadBackS)) {
        statusNow();
        // A poll that could not read (a lost line) waits its period before the next try.
        lastPollAt_ = now;
    }
}

// A short window right after a goto: a mount that stops tracking at the end of a slew (it stands
// past a limit) does so at once, by the controller's own limit (the axis that should follow the
// sky stands still) or by the driver's monitor (which turns tracking off on its fourth position
// read outside them). Only that is judged here, so a window this short cannot mistake a slow
// drift for it; everything finer is the idle read-back's.
bool Session::afterSlewReadBackNow() {
    constexpr double kWindowS = 0.3;
    double ra = 0, dec = 0, raOff = 0, decOff = 0;
    bool on = false;
    if (driver_->tracking->trackingRates(on, raOff, decOff) != 0) return true;
    if (!on) {
        // Told to track by the goto, then off by nothing the session sent: the driver's own
        // limit monitor, which stops tracking where the mount stands outside its limits.
        if (afterSlew_ && choice_.on) {
            trackingStopped_ = "the mount stopped tracking: it stands outside its limits, where the driver stops it";
            log_->warn(trackingStopped_);
        }
        afterSlew_.reset();
        return true;
    }
    const double t = now();
    if (driver_->mount->getRaDec(ra, dec) != 0) return true;  // the status will say why
    const double raRate = absoluteFromRaOffset(raOff);
    if (!afterSlew_) {
        afterSlew_ = ReadBackSample{t, ra, dec, raRate, decOff};
        return false;
    }
    const ReadBackSample a = *afterSlew_;
    if (t - a.t < kWindowS) return false;
    afterSlew_.reset();
    double dRa = ra - a.raHours;
    if (dRa > 12) dRa -= 24;
    if (dRa < -12) dRa += 24;
    const double raAxis = kSiderealRate - dRa * 15.0 * 3600.0 / (t - a.t);
    const double decAxis = (dec - a.decDeg) * 3600.0 / (t - a.t);
    if (std::fabs(raRate) > 1.0 && std::fabs(raAxis) < 0.5 * std::fabs(raRate) && std::fabs(decAxis) < 0.5 * std::fabs(raRate)) {
        trackingStopped_ = stoodStillWords(t - a.t, raRate);
        log_->warn(trackingStopped_);
    }
    return true;
}

// --- The choice's other writers: a link, a slew, a park ----------------------------------------

void Session::adoptTrackingNow() {
    // The choice starts as the mount tracks once linked (the link finds it still or tracking).
    // Off, the driver's rates are a placeholder it never sends: the chosen rates stay.
    double ra = 0, dec = 0;
    bool on = false;
    if (driver_->tracking->trackingRates(on, ra, dec) != 0) return;
    choice_.on = on;
    if (on) choice_.chooseOffsets(ra, dec);
}

Result Session::linkKeepingTrackingNow() {
    // The jogs and pulses end first, as their own: the new link would end or adopt them unseen.
    if (axes_.any()) endAxesNow(true, true, Result::refused(Refusal::Busy, "interrupted"));
    // The user's tracking choice outlives the new link, which would adopt what the mount does.
    const TrackingChoice kept = choice_;
    Result r = openLinkNow();
    if (!r.ok() || driver_->park->parkedState()) return r;
    choice_ = kept;
    // The new link adopts the axes' speeds as they ran for the other hemisphere, and sends them
    // before the limits, which the controller then still judges with the old latitude (it may
    // stop at once); and the driver signs the declination rate by the side of the pier it last
    // read. So the side is read first, and the choice is sent whatever the driver holds.
    refreshSideNow();
    letStopIn();  // its own tracking goes back as the stop left it; the choice is sent after
    return sendTrackingNow();
}

// The driver tracks from a slew on; the slew's end puts the chosen rates back.
void Session::trackingOnForSlewNow() { choice_.on = true; }
// The driver stops tracking for a park; unpark leaves it off.
void Session::trackingOffForParkNow() { choice_.on = false; }

Result Session::sendTrackingNow() {
    // What the mount is told changes here: a read-back window must not span the change (an off
    // and on between two polls read as a mount that had stopped by itself).
    readBackFrom_.reset();
    readBackSuspect_ = false;
    markLine();
    const TrackingCall c = trackingCallFor(choice_);
    switch (c.kind) {
    case TrackingCall::Off: return fail(driver_->tracking->trackingOff(), "trackingOff");
    case TrackingCall::Sidereal: return fail(driver_->tracking->siderealTrackingOn(), "siderealTrackingOn");
    case TrackingCall::Rates: break;
    }
    return fail(driver_->tracking->setTrackingRates(true, false, c.raOffset, c.decOffset), "setTrackingRates");
}

// Asks the driver first and sends only on a difference, which spares a needless tracking call. A
// failed read counts as a difference, so the choice is then sent anyway.
Result Session::restoreTrackingNow() {
    double ra = 0, dec = 0;
    bool on = false;
    if (driver_->tracking->trackingRates(on, ra, dec) == 0 && driverHolds(choice_, on, ra, dec)) return {};
    return sendTrackingNow();
}

Result Session::chooseNow(const TrackingChoice& next, bool offIsAsked) {
    if (!std::isfinite(next.raOffset) || !std::isfinite(next.decOffset) ||
        std::fabs(next.raOffset) > kMaxTrackingOffset || std::fabs(next.decOffset) > kMaxTrackingOffset)
        return Result::refused(Refusal::BadInput, "tracking rates must be finite and within " +
                                                      fmt("%g", kMaxTrackingOffset) +
                                                      " arcsec/s of sidereal on either axis (a degree a minute)");
    if (next.on) {
        // Tracking turned on under a park would leave the parked mount tracking.
        if (auto refused = refuseIfParking()) return *refused;
        if (auto refused = refuseIfParked()) return *refused;
    }
    choice_ = next;
    // A parked mount already stands still; rates chosen while off wait for tracking on.
    if (driver_->park->parkedState() || (!next.on && !offIsAsked)) return {};
    // What the driver already holds is not sent again (a client that repeats its tracking
    // call many times a second), unless the mount was seen to stop tracking by itself.
    double ra = 0, dec = 0;
    bool on = false;
    if (trackingStopped_.empty() && driver_->tracking->trackingRates(on, ra, dec) == 0 &&
        driverHolds(choice_, on, ra, dec))
        return {};
    const Result r = sendTrackingNow();
    if (r.ok()) trackingStopped_.clear();
    // The tracking call ends the driver's moves too: what runs on an axis starts again.
    if (r.ok() && axes_.any()) resumeAxesNow();
    return r;
}

Result Session::setTracking(TrackingMode mode) {
    return call([=] {
        TrackingChoice next = choice_;
        switch (mode) {
        case TrackingMode::Off:
            next.on = false;
            return chooseNow(next, true);
        case TrackingMode::Sidereal:
        case TrackingMode::Lunar:
        case TrackingMode::Solar:
            next.chooseRate(mode);
            next.on = true;
            return chooseNow(next, true);
        case TrackingMode::Custom: break;
        }
        return Result::refused(Refusal::BadInput, "give custom rates with setTrackingRates");
    });
}

Result Session::setTrackingOn(bool on) {
    return call([=] {
        TrackingChoice next = choice_;
        next.on = on;
        return chooseNow(next, true);
    });
}

Result Session::chooseTrackingRate(TrackingMode named) {
    return call([=] {
        if (named != TrackingMode::Sidereal && named != TrackingMode::Lunar && named != TrackingMode::Solar)
            return Result::refused(Refusal::BadInput, "a named rate is sidereal, lunar or solar");
        // Needed besides the check in chooseNow, which lets a choice with tracking off pass while
        // parked.
        if (auto refused = refuseIfParked()) return *refused;
        TrackingChoice next = choice_;
        next.chooseRate(named);
        return chooseNow(next, false);
    });
}

Result Session::setTrackingRates(double ra, double dec) {
    return setTrackingOffsets(raOffsetFromAbsolute(ra), dec);
}

Result Session::setTrackingOffsets(double ra, double dec) {
    return call([=] {
        if (auto refused = refuseIfParked()) return *refused;
        TrackingChoice next = choice_;
        next.chooseOffsets(ra, dec);
        return chooseNow(next, false);
    });
}

Result Session::setSiderealOffsets(double ra, double dec) {
    return call([=] {
        if (auto refused = refuseIfParked()) return *refused;
        const TrackingMode named = choice_.rateMode();
        if (named == TrackingMode::Lunar || named == TrackingMode::Solar) {
            if (ra == 0 && dec == 0) return Result{};  // no offsets on a named rate: nothing changes
            return Result::refused(Refusal::Busy, "rate offsets apply to sidereal tracking: set trackingrate 0 first");
        }
        TrackingChoice next = choice_;
        next.chooseOffsets(ra, dec);
        return chooseNow(next, false);
    });
}

}  // namespace host
