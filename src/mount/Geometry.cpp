#include "Geometry.h"

#include <algorithm>
#include <cmath>

#include "Mirelund.h"  // SiderealRate

namespace geometry {

// Hours become axis degrees by multiplying by 360 and dividing by 24, in that order, and back
// by dividing by 360 and multiplying by 24; the order is kept so results match to the bit.

AxisAngles skyToAxes(double dHa, double dDec, bool bNorthern, Form form) {
    if (bNorthern) {
        if (form == Form::Normal)
            return {(dHa - 6) * 360 / 24, dDec - 90};
        return {(dHa + 6) * 360 / 24, 90 - dDec};
    }
    if (form == Form::Normal)
        return {(6 - dHa) * 360 / 24, dDec + 90};
    return {-(dHa + 6) * 360 / 24, -(dDec + 90)};
}

SkyPosition axesToSky(double dAxis1, double dAxis2, bool bNorthern, Form form) {
    const double dT = dAxis1 / 360 * 24;
    if (bNorthern) {
        if (form == Form::Normal)
            return {dT + 6, dAxis2 + 90};
        return {dT - 6, std::min(90.0, 90 - dAxis2)};
    }
    if (form == Form::Normal)
        return {6 - dT, dAxis2 - 90};
    return {-6 - dT, std::max(-90.0, -90 - dAxis2)};
}

bool beyondPole(int nMountType, bool bNorthern, double dAxis2) {
    if (nMountType != 1)
        return false;
    return bNorthern ? dAxis2 > 0 : dAxis2 < 0;
}

Form readForm(int nMountType, bool bNorthern, double dAxis2) {
    return nMountType == 0 || beyondPole(nMountType, bNorthern, dAxis2) ? Form::Flipped
                                                                         : Form::Normal;
}

Form syncForm(int nMountType, bool bBeyondPole) {
    return nMountType == 0 || bBeyondPole ? Form::Flipped : Form::Normal;
}

Form slewForm(int nMountType, double dHa) {
    return nMountType == 0 || dHa < 0 ? Form::Flipped : Form::Normal;
}

double rightAscension(double dSiderealTime, double dHa) {
    double dRa = dSiderealTime - dHa;
    // 24 h is 0 h: a host shown 24:00:00 may take it for a value out of range.
    if (dRa < 0)
        dRa += 24;
    else if (dRa >= 24)
        dRa -= 24;
    return dRa;
}

bool outsideLimits(bool bBeyondPole, double dHa, double dAltitude, double dMeridianLimitHours,
                   double dHorizonLimitDeg) {
    if (bBeyondPole)
        return dHa > dMeridianLimitHours;
    return dAltitude < dHorizonLimitDeg || dHa > dMeridianLimitHours + 12;
}

double slewSeconds(double dDistanceArcsec, double dSpeed, double dAccel) {
    const double V = dSpeed, C = dAccel, D = dDistanceArcsec;
    if (!(std::isfinite(V) && V > 0 && std::isfinite(C) && C > 0 && std::isfinite(D)))
        return 0.0;
    const double dRampArcsec = V * V / C;  // covered while speeding up and slowing down
    double dSeconds = dRampArcsec > D ? 2 * std::sqrt(D / C) : 2 * V / C + (D - dRampArcsec) / V;
    // V * V can overflow for a huge speed; an estimate that is not a number is no estimate.
    return std::isfinite(dSeconds) ? dSeconds : 0.0;
}

double compensatedAxis1(double dTarget, double dAxis1Now, double dOffset, bool bNorthern,
                        double dSpeed, double dAccel) {
    const double dDistance = std::fabs(dTarget - dAxis1Now) * 3600;
    const double T = slewSeconds(dDistance, dSpeed, dAccel);
    const double s = bNorthern ? 1.0 : -1.0;
    return (dTarget + dOffset) + s * T * SiderealRate / 3600;
}

}  // namespace geometry
