#include "Pointing.h"

namespace host {

RaDec mountPlaceOf(const Target& target, double t, const Observer& obs, Observed* where) {
    const Observed o = observedFrom(target.frame, target.position, t, obs);
    if (where) *where = o;
    if (target.frame == Coordinates::Mount) return target.position;
    return {mountRaFromHourAngle(o.haHours, t, obs), o.decDeg};
}

int GotoPointing::start(const RaDec& mount, const char*& what) {
    double ra = 0, dec = 0;
    what = "getRaDec";
    if (const int code = driver_.mount->getRaDec(ra, dec)) return code;
    what = "startSlewTo";
    return driver_.slew->startSlewTo(mount.raHours, mount.decDeg);
}

}  // namespace host
