/*
 * Runs a goto as a small state machine: start sends the slew, and arrived measures the miss and
 * either settles or sends one corrective slew, after which it has to be called again. The
 * correcting flag carries the state between those calls. The mutex guards just the finished
 * Arrival, which last copies out.
 */
#include "Pointing.h"

#include <erfa.h>

#include <cmath>
#include <cstdio>

namespace host {
namespace {

constexpr double kH2R = 3.14159265358979323846 / 12.0;
constexpr double kD2R = 3.14159265358979323846 / 180.0;

// eraSeps works in radians, hence the conversions; two places one degree apart in declination give
// 3600.
double separationArcsec(const RaDec& a, const RaDec& b) {
    return eraSeps(a.raHours * kH2R, a.decDeg * kD2R, b.raHours * kH2R, b.decDeg * kD2R) / kD2R *
           3600.0;
}

std::string arcsec(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f\"", v);
    return b;
}

}  // namespace

RaDec mountPlaceOf(const Target& target, double t, const Observer& obs, Observed* where) {
    const Observed o = observedFrom(target.frame, target.position, t, obs);
    if (where) *where = o;
    // A Mount position already is in driver coordinates and goes back unchanged, though `where`
    // has been filled by then.
    if (target.frame == Coordinates::Mount) return target.position;
    return {mountRaFromHourAngle(o.haHours, t, obs), o.decDeg};
}

std::string Arrival::describe() const {
    if (!known) return "the goto has not ended";
    std::string s = "the goto ended " + arcsec(firstOffArcsec) + " from its target";
    if (corrected)
        s += std::string("; one corrective goto ") +
             (offArcsec <= GotoPointing::kToleranceArcsec ? "brought it to " : "left it ") +
             arcsec(offArcsec);
    return s;
}

int GotoPointing::start(const Target& target, const RaDec& mount, const char*& what) {
    {
        std::lock_guard<std::mutex> l(m_);
        // Until this goto settles, last() reports it as not ended, not the result of the previous
        // one.
        last_ = Arrival{};
    }
    target_ = target;
    correcting_ = false;
    double ra = 0, dec = 0;
    what = "getRaDec";
    if (const int code = driver_.mount->getRaDec(ra, dec)) return code;
    what = "startSlewTo";
    return driver_.slew->startSlewTo(mount.raHours, mount.decDeg);
}

int GotoPointing::readOff(double& off, RaDec& targetNow) {
    double ra = 0, dec = 0;
    const int code = driver_.mount->getRaDec(ra, dec);
    if (code) return code;
    // The target where it is now: a star's driver coordinates drift with its refraction.
    targetNow = mountPlaceOf(target_, clock_.nowUnixSeconds(), observer_, nullptr);
    off = separationArcsec({ra, dec}, targetNow);
    return 0;
}

int GotoPointing::arrived(bool& settled, const char*& what) {
    settled = true;
    what = "getRaDec";
    double off = 0;
    RaDec targetNow;
    // A failed read leaves `settled` true and last_ unknown, so the goto finishes without a
    // measured result.
    if (const int code = readOff(off, targetNow)) return code;
    // Kept from the first pass only. With misses of 24.6 and then 0.7, the second call still has
    // 24.6 to report beside 0.7.
    if (!correcting_) firstOff_ = off;
    if (!correcting_ && off > kToleranceArcsec) {
        // The read just made is the one before the goto.
        correcting_ = true;
        what = "startSlewTo";
        log_->debug("corrective goto after the goto ended " + arcsec(off) + " from its target");
        const int code = driver_.slew->startSlewTo(targetNow.raHours, targetNow.decDeg);
        // If the corrective slew did not start, no second end of slew will follow, so the goto
        // counts as settled.
        settled = code != 0;
        return code;
    }
    Arrival a;
    a.known = true;
    a.firstOffArcsec = firstOff_;
    a.offArcsec = off;
    a.corrected = correcting_;
    if (a.corrected) log_->info(a.describe());
    correcting_ = false;
    std::lock_guard<std::mutex> l(m_);
    last_ = a;
    return 0;
}

Arrival GotoPointing::last() const {
    std::lock_guard<std::mutex> l(m_);
    return last_;
}

}  // namespace host
