// Motion model of the simulated controller: one axis as a pure function of
// time, the safety-limit test, and the two-axis mount that applies it.
//
// Units: positions in degrees, velocities in arcseconds per second,
// accelerations in arcseconds per second squared, times in seconds.
#pragma once

#include <string>

namespace mirelund::sim {

constexpr double kSiderealRate = 15.04106864;  // arcsec/s
constexpr double kDefaultSlewSpeed = 10800.0;  // arcsec/s (3 deg/s)
constexpr double kDefaultAccel = 3600.0;       // arcsec/s^2

// A goto from rest to rest: accelerate at `accel`, cruise at `slewSpeed` if the
// distance allows it (trapezoid), decelerate; a short goto never reaches full
// speed (triangle).
struct GotoProfile {
    double from = 0.0;     // deg
    double to = 0.0;       // deg
    double sign = 1.0;     // direction of travel
    double accel = 1.0;    // arcsec/s^2
    double peak = 0.0;     // highest speed reached, arcsec/s
    double tRamp = 0.0;    // seconds of acceleration (and of deceleration)
    double tCruise = 0.0;  // seconds at peak speed
    double duration() const { return 2.0 * tRamp + tCruise; }
};

GotoProfile planGoto(double from, double to, double slewSpeed, double accel);
// Position (deg) and signed velocity (arcsec/s) `dt` seconds after the start;
// before 0 the axis is at `from`, after the end at `to`.
double profilePosition(const GotoProfile& g, double dt);
double profileVelocity(const GotoProfile& g, double dt);

enum class AxisMode { Track, Goto, Move };
const char* modeName(AxisMode m);

// One axis. Between commands it follows a single segment anchored at t0:
//   Track: p0 + vTrack * (t - t0)
//   Move:  p0 + vMove * (t - t0), until the next ve, p or x
//   Goto:  the profile from t0, then tracking at vTrack from the target on.
// Every command takes the time it arrives; asking about an earlier time than
// the last command is not supported.
class Axis {
public:
    Axis(double position = 0.0, double trackVel = 0.0, double slewSpeed = kDefaultSlewSpeed,
         double accel = kDefaultAccel, double t = 0.0);

    double position(double t) const;
    double velocity(double t) const;
    bool moving(double t) const;  // a goto or move runs
    AxisMode mode(double t) const;
    double trackingVelocity() const { return vTrack_; }
    double slewSpeed() const { return slewSpeed_; }
    double accel() const { return accel_; }
    // End time of the running goto (only meaningful while mode() is Goto).
    double gotoEnd() const { return t0_ + goto_.duration(); }

    void setTracking(double t, double v);  // ve: ends a move, a goto runs on
    void startGoto(double t, double target);
    void startMove(double t, double v);
    void stop(double t);  // x: ends a goto or move where the axis is; tracking resumes
    void setPosition(double t, double p);  // y: also cancels a goto or move

private:
    void settle(double t);  // re-anchor the segment at t as Track or Move

    AxisMode mode_;
    double t0_;
    double p0_;
    double vTrack_;
    double vMove_ = 0.0;
    double slewSpeed_;
    double accel_;
    GotoProfile goto_;
};

// Safety limits as the controller stores them. The meridian limit is in
// degrees of hour angle, the horizon limit in degrees of altitude.
struct Limits {
    bool haveLatitude = false, haveMeridian = false, haveHorizon = false;
    double latitude = 0.0;
    double meridian = 0.0;
    double horizon = 0.0;
};

enum class LimitBreach { None, Meridian, Horizon };
const char* breachName(LimitBreach b);

// Where the axes point. `beyondPole` is the side of the pier: axis 2 above 0
// in the north, below 0 in the south. Hour angle in hours, declination in deg.
struct SkyPosition {
    double hourAngle;
    double declination;
    bool beyondPole;
};
SkyPosition skyPosition(double axis1, double axis2, bool northern);
double altitude(double hourAngle, double declination, double latitude);
LimitBreach checkLimits(double axis1, double axis2, bool northern, const Limits& limits);

// Parse the leading number of a firmware text ("2.35" -> 2.35, else 0).
double firmwareNumber(const std::string& version);
constexpr double kLimitFirmware = 2.35;

struct MountConfig {
    double axis1 = 0.0, axis2 = 0.0;          // deg
    double vel1 = kSiderealRate, vel2 = 0.0;  // tracking velocities, arcsec/s
    double slewSpeed = kDefaultSlewSpeed;
    double accel = kDefaultAccel;
    int direction = 1;  // +1 northern, -1 southern
    std::string firmware = "2.35";
};

class Mount {
public:
    explicit Mount(const MountConfig& cfg, double t = 0.0);

    Axis& axis(int n) { return n == 1 ? a1_ : a2_; }
    const Axis& axis(int n) const { return n == 1 ? a1_ : a2_; }
    int direction() const { return direction_; }
    void setDirection(int d) { direction_ = d; }
    const std::string& firmware() const { return firmware_; }
    Limits& limits() { return limits_; }
    const Limits& limits() const { return limits_; }
    bool limitsEnforced() const;

    // Apply the safety limits at time t: while no goto or move runs and the
    // mount tracks, a position outside the limits switches tracking off on
    // both axes. Returns what was breached when tracking was stopped now.
    LimitBreach update(double t);

private:
    Axis a1_, a2_;
    int direction_;
    std::string firmware_;
    Limits limits_;
};

}  // namespace mirelund::sim
