#pragma once
// Axis geometry of the mount, as pure functions: no I/O, no engine state, no host services.
//
// The mount reports and takes two axis angles in degrees; the host thinks in hour angle
// (hours) and declination (degrees). Each hemisphere has a normal and a flipped form of the
// mapping between the two; who uses which form is decided by the form-choice rules below.
// Read through the mapping, both axes at 0 degrees point at the visible celestial pole.

namespace geometry {

enum class Form { Normal, Flipped };

struct AxisAngles {
    double dAxis1;  // degrees
    double dAxis2;  // degrees
};

struct SkyPosition {
    double dHa;   // hours
    double dDec;  // degrees
};

// Sky to axes. Neither direction brings an angle or the hour angle into a fixed range.
AxisAngles skyToAxes(double dHa, double dDec, bool bNorthern, Form form);

// Axes to sky. The flipped form clamps the declination to the visible pole, which only
// matters for a single-arm mount, whose axis 2 may lie on either side of zero.
SkyPosition axesToSky(double dAxis1, double dAxis2, bool bNorthern, Form form);

// --- Form-choice rules (nMountType: 1 two-sided, 0 single arm) ------------------------------

// The mount points from beyond the pole: two-sided and axis 2 past zero on the pole's side
// (above zero in the north, below in the south). Axis 2 exactly 0 is not beyond.
bool beyondPole(int nMountType, bool bNorthern, double dAxis2);

// A position read: flipped for a single-arm mount or beyond the pole.
Form readForm(int nMountType, bool bNorthern, double dAxis2);

// A synchronisation keeps the side found by the last position read.
Form syncForm(int nMountType, bool bBeyondPole);

// A slew and its end-of-slew correction choose by the sign of the hour angle: flipped for a
// single-arm mount or a negative hour angle (0 is normal).
Form slewForm(int nMountType, double dHa);

// --- Position report ------------------------------------------------------------------------

// Right ascension = sidereal time - hour angle, with one correction into 0..24 hours
// (exactly 24 becomes 0).
double rightAscension(double dSiderealTime, double dHa);

// The limit monitor's test. Beyond the pole only the meridian limit counts; otherwise the
// horizon limit, or a meridian limit 12 hours further on.
bool outsideLimits(bool bBeyondPole, double dHa, double dAltitude, double dMeridianLimitHours,
                   double dHorizonLimitDeg);

// --- Slew-time compensation -----------------------------------------------------------------

// Seconds axis 1 needs to cover dDistanceArcsec with a trapezoidal profile (a triangular one
// when it never reaches full speed). A speed or acceleration that is not a positive finite
// number, or a distance that is not finite, gives 0: no compensation rather than a target
// that is not a number.
double slewSeconds(double dDistanceArcsec, double dSpeed, double dAccel);

// The axis-1 angle to command: the target plus the pointing offset, advanced by the angle the
// sky turns during the slew (forward in the north, backward in the south). The distance is
// measured from dAxis1Now to the bare target.
double compensatedAxis1(double dTarget, double dAxis1Now, double dOffset, bool bNorthern,
                        double dSpeed, double dAccel);

}  // namespace geometry
