#include "TrackingChoice.h"

#include <cmath>

namespace host {
namespace {
constexpr double kSame = 1e-3;  // arcsec/s
}

TrackingMode TrackingChoice::rateMode() const { return trackingModeOf(true, raRate(), decRate()); }

void TrackingChoice::chooseRate(TrackingMode named) {
    raOffset = named == TrackingMode::Sidereal ? 0.0 : raOffsetFromAbsolute(absoluteRateOf(named));
    decOffset = 0.0;
}

TrackingCall trackingCallFor(const TrackingChoice& c) {
    if (!c.on) return {TrackingCall::Off, 0, 0};
    // The sidereal rate has a call of its own, the one the driver ends its moves with.
    if (std::fabs(c.raOffset) < kSame && std::fabs(c.decOffset) < kSame) return {TrackingCall::Sidereal, 0, 0};
    return {TrackingCall::Rates, c.raOffset, c.decOffset};
}

bool driverHolds(const TrackingChoice& c, bool on, double ra, double dec) {
    if (on != c.on) return false;
    if (!on) return true;
    return std::fabs(ra - c.raOffset) < kSame && std::fabs(dec - c.decOffset) < kSame;
}

}  // namespace host
