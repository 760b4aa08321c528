/*
 * Computes where two axes are at a given time, and stops their tracking at a limit. Nothing is
 * stepped: an axis keeps a start time, a start position and a mode, and position and velocity
 * follow from these in closed form. Each command therefore first works out the position at its own
 * time and makes that the new start, which keeps the path free of jumps. Positions are in degrees
 * and speeds in arcseconds per second, hence the factors of 3600. Mount::update turns both axis
 * positions into a place in the sky and checks that against the limits.
 */
#include "MotionModel.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace mirelund::sim {

namespace {
constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;

// Result lies in [-180, 180). fmod keeps the sign of its input, so -190 gives -10, then 350, then
// 170.
double wrap180(double deg) {
    double a = std::fmod(deg + 180.0, 360.0);
    if (a < 0) a += 360.0;
    return a - 180.0;
}

double wrapHours(double h) {
    double a = std::fmod(h + 12.0, 24.0);
    if (a < 0) a += 24.0;
    return a - 12.0;
}
}  // namespace

GotoProfile planGoto(double from, double to, double slewSpeed, double accel) {
    GotoProfile g;
    g.from = from;
    g.to = to;
    g.sign = to >= from ? 1.0 : -1.0;
    g.accel = accel > 0 ? accel : 1.0;
    const double v = slewSpeed > 0 ? slewSpeed : 1.0;
    const double dist = std::fabs(to - from) * 3600.0;
    // Each ramp covers v*v/(2a). With v = 3600 and a = 1800 both take 7200 arcseconds, so 10
    // degrees (36000) has 2 s ramps and an 8 s cruise. Half a degree (1800) is too short to reach
    // v: it ramps for 1 s to a peak of 1800 and brakes at once.
    const double rampDist = v * v / g.accel;  // both ramps together
    if (dist >= rampDist) {
        g.peak = v;
        g.tRamp = v / g.accel;
        g.tCruise = (dist - rampDist) / v;
    } else {
        g.tRamp = std::sqrt(dist / g.accel);
        g.peak = g.accel * g.tRamp;
        g.tCruise = 0.0;
    }
    return g;
}

namespace {
// Arcseconds travelled dt seconds into the profile.
double travelled(const GotoProfile& g, double dt) {
    const double T = g.duration();
    const double dist = std::fabs(g.to - g.from) * 3600.0;
    if (dt <= 0) return 0.0;
    if (dt >= T) return dist;
    if (dt < g.tRamp) return 0.5 * g.accel * dt * dt;
    if (dt < g.tRamp + g.tCruise) return 0.5 * g.accel * g.tRamp * g.tRamp + g.peak * (dt - g.tRamp);
    // The braking ramp is the first one mirrored, so it is measured back from the end.
    const double left = T - dt;
    return dist - 0.5 * g.accel * left * left;
}
}  // namespace

double profilePosition(const GotoProfile& g, double dt) {
    if (dt >= g.duration()) return g.to;
    return g.from + g.sign * travelled(g, dt) / 3600.0;
}

double profileVelocity(const GotoProfile& g, double dt) {
    const double T = g.duration();
    if (dt <= 0 || dt >= T) return 0.0;
    double speed;
    if (dt < g.tRamp)
        speed = g.accel * dt;
    else if (dt < g.tRamp + g.tCruise)
        speed = g.peak;
    else
        speed = g.accel * (T - dt);
    return g.sign * speed;
}

const char* modeName(AxisMode m) {
    switch (m) {
        case AxisMode::Track: return "track";
        case AxisMode::Goto: return "goto";
        case AxisMode::Move: return "move";
    }
    return "?";
}

Axis::Axis(double position, double trackVel, double slewSpeed, double accel, double t)
    : mode_(AxisMode::Track), t0_(t), p0_(position), vTrack_(trackVel), slewSpeed_(slewSpeed),
      accel_(accel) {}

double Axis::position(double t) const {
    const double dt = t - t0_;
    switch (mode_) {
        case AxisMode::Track: return p0_ + vTrack_ * dt / 3600.0;
        case AxisMode::Move: return p0_ + vMove_ * dt / 3600.0;
        case AxisMode::Goto: {
            const double end = gotoEnd();
            if (t < end) return profilePosition(goto_, dt);
            // A goto that has run out needs no event to end it: from its end on, the axis tracks
            // from the target.
            return goto_.to + vTrack_ * (t - end) / 3600.0;
        }
    }
    return p0_;
}

double Axis::velocity(double t) const {
    switch (mode_) {
        case AxisMode::Track: return vTrack_;
        case AxisMode::Move: return vMove_;
        case AxisMode::Goto: return t < gotoEnd() ? profileVelocity(goto_, t - t0_) : vTrack_;
    }
    return 0.0;
}

AxisMode Axis::mode(double t) const {
    if (mode_ == AxisMode::Goto && t >= gotoEnd()) return AxisMode::Track;
    return mode_;
}

bool Axis::moving(double t) const { return mode(t) != AxisMode::Track; }

void Axis::settle(double t) {
    // A running goto's profile is measured from t0_ and p0_, so moving them would restart it
    // partway.
    if (mode_ == AxisMode::Goto && t < gotoEnd()) return;  // still running
    p0_ = position(t);
    if (mode_ == AxisMode::Goto) mode_ = AxisMode::Track;
    t0_ = t;
}

// Settling first keeps the new rate from applying to time already past: after 100 s at 15, a
// change to 0 would otherwise throw the axis back 1500 arcseconds. A move ends here, while a
// running goto carries on and takes up the new rate when it finishes.
void Axis::setTracking(double t, double v) {
    settle(t);
    if (mode_ == AxisMode::Move) mode_ = AxisMode::Track;
    vTrack_ = v;
}

void Axis::startGoto(double t, double target) {
    // Read before the mode changes, since position depends on it. The new profile starts from rest
    // even if the axis was in motion.
    const double p = position(t);
    mode_ = AxisMode::Goto;
    t0_ = t;
    p0_ = p;
    goto_ = planGoto(p, target, slewSpeed_, accel_);
}

void Axis::startMove(double t, double v) {
    const double p = position(t);
    mode_ = AxisMode::Move;
    t0_ = t;
    p0_ = p;
    vMove_ = v;
}

// Ends a goto or move at once, with no braking ramp; the tracking rate stays and resumes from
// here.
void Axis::stop(double t) {
    const double p = position(t);
    mode_ = AxisMode::Track;
    t0_ = t;
    p0_ = p;
}

void Axis::setPosition(double t, double p) {
    mode_ = AxisMode::Track;
    t0_ = t;
    p0_ = p;
}

const char* breachName(LimitBreach b) {
    switch (b) {
        case LimitBreach::None: return "none";
        case LimitBreach::Meridian: return "meridian";
        case LimitBreach::Horizon: return "horizon";
    }
    return "?";
}

SkyPosition skyPosition(double axis1, double axis2, bool northern) {
    const double T = wrap180(axis1) / 15.0;
    SkyPosition s{};
    if (northern) {
        s.beyondPole = axis2 > 0;
        if (!s.beyondPole) {
            s.hourAngle = T + 6.0;
            s.declination = axis2 + 90.0;
        } else {
            s.hourAngle = T - 6.0;
            s.declination = std::min(90.0, 90.0 - axis2);
        }
    } else {
        s.beyondPole = axis2 < 0;
        if (!s.beyondPole) {
            s.hourAngle = 6.0 - T;
            s.declination = axis2 - 90.0;
        } else {
            s.hourAngle = -6.0 - T;
            s.declination = std::max(-90.0, -90.0 - axis2);
        }
    }
    // Only this side is wrapped. On the other, the hour angle may run past 12 so that the meridian
    // test stays continuous: with a limit of 10 degrees the bound is 190, and 13 h (195) breaches
    // it, where a wrapped -11 h (-165) would pass.
    if (s.beyondPole) s.hourAngle = wrapHours(s.hourAngle);
    return s;
}

double altitude(double hourAngle, double declination, double latitude) {
    const double h = hourAngle * 15.0 * kDeg, d = declination * kDeg, l = latitude * kDeg;
    double s = std::sin(l) * std::sin(d) + std::cos(l) * std::cos(d) * std::cos(h);
    // Rounding can push the sum just past 1, for which asin gives NaN.
    s = std::clamp(s, -1.0, 1.0);
    return std::asin(s) / kDeg;
}

LimitBreach checkLimits(double axis1, double axis2, bool northern, const Limits& limits) {
    const SkyPosition s = skyPosition(axis1, axis2, northern);
    const double haDeg = s.hourAngle * 15.0;
    if (limits.haveMeridian) {
        const double allowed = s.beyondPole ? limits.meridian : limits.meridian + 180.0;
        if (haDeg > allowed) return LimitBreach::Meridian;
    }
    if (limits.haveLatitude && limits.haveHorizon &&
        altitude(s.hourAngle, s.declination, limits.latitude) < limits.horizon)
        return LimitBreach::Horizon;
    return LimitBreach::None;
}

// Reads the leading number and ignores the rest, so "1.2.3" gives 1.2; text that doesn't start
// with a number gives 0.
double firmwareNumber(const std::string& version) {
    double v = 0.0;
    const char* b = version.data();
    const auto r = std::from_chars(b, b + version.size(), v);
    return r.ec == std::errc() && std::isfinite(v) ? v : 0.0;
}

Mount::Mount(const MountConfig& cfg, double t)
    : a1_(cfg.axis1, cfg.vel1, cfg.slewSpeed, cfg.accel, t),
      a2_(cfg.axis2, cfg.vel2, cfg.slewSpeed, cfg.accel, t),
      direction_(cfg.direction),
      firmware_(cfg.firmware) {}

bool Mount::limitsEnforced() const {
    return firmwareNumber(firmware_) >= kLimitFirmware - 1e-9 &&
           (limits_.haveMeridian || (limits_.haveHorizon && limits_.haveLatitude));
}

// Limits act on tracking alone, not during a goto or move. A breach is returned once: it zeroes
// both rates, and later calls return None until a rate is set again.
LimitBreach Mount::update(double t) {
    if (!limitsEnforced()) return LimitBreach::None;
    if (a1_.moving(t) || a2_.moving(t)) return LimitBreach::None;
    if (a1_.trackingVelocity() == 0.0 && a2_.trackingVelocity() == 0.0) return LimitBreach::None;
    const LimitBreach b = checkLimits(a1_.position(t), a2_.position(t), direction_ > 0, limits_);
    if (b != LimitBreach::None) {
        a1_.setTracking(t, 0.0);
        a2_.setTracking(t, 0.0);
    }
    return b;
}

}  // namespace mirelund::sim
