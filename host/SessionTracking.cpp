// The tracking choice: what the user asked the mount to track at.
#include <cmath>

#include "Observers.h"
#include "Plugin.h"
#include "Session.h"
#include "SessionParts.h"

namespace host {

Result Session::trackNow(bool on, bool ignore, double ra, double dec) {
    if (!std::isfinite(ra) || !std::isfinite(dec) || std::fabs(ra) > kMaxTrackingOffset ||
        std::fabs(dec) > kMaxTrackingOffset)
        return Result::refused(Refusal::BadInput, "tracking rates must be finite and within " +
                                                      fmt("%g", kMaxTrackingOffset) +
                                                      " arcsec/s of sidereal on either axis (a degree a minute)");
    if (!on && driver_->park->parkedState()) return {};  // a parked mount already stands still
    if (auto refused = refuseIfParked()) return *refused;
    markLine();
    if (!on) return fail(driver_->tracking->trackingOff(), "trackingOff");
    if (ignore) return fail(driver_->tracking->siderealTrackingOn(), "siderealTrackingOn");
    return fail(driver_->tracking->setTrackingRates(true, false, ra, dec), "setTrackingRates");
}

Result Session::setTracking(TrackingMode mode) {
    return call([=] {
        switch (mode) {
        case TrackingMode::Off: return trackNow(false, true, 0, 0);
        case TrackingMode::Sidereal: return trackNow(true, true, 0, 0);
        case TrackingMode::Lunar:
        case TrackingMode::Solar:
            return trackNow(true, false, raOffsetFromAbsolute(absoluteRateOf(mode)), 0.0);
        case TrackingMode::Custom: break;
        }
        return Result::refused(Refusal::BadInput, "give custom rates with setTrackingRates");
    });
}
std::future<Result> Session::setTrackingAsync(TrackingMode mode) {
    return post([=] { return setTracking(mode); });
}
Result Session::setTrackingRates(double ra, double dec) {
    return call([=] { return trackNow(true, false, raOffsetFromAbsolute(ra), dec); });
}
std::future<Result> Session::setTrackingRatesAsync(double ra, double dec) {
    return post([=] { return setTrackingRates(ra, dec); });
}
Result Session::setTrackingOffsets(double ra, double dec) {
    return call([=] { return trackNow(true, false, ra, dec); });
}


}  // namespace host
