/*
 * Sky arithmetic on ERFA: Unix time becomes UTC, TT and UT1 Julian dates, those give sidereal
 * time, and sidereal time less right ascension gives the hour angle that is turned into azimuth
 * and altitude. The facade at the end answers such queries for one site and clock, and hands
 * dialogs in and out.
 */
#include "Sky.h"

#include <erfa.h>

#include <cmath>
#include <cstdio>
#include <ctime>

namespace host {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegToRad = kPi / 180.0;
constexpr double kHourToRad = kPi / 12.0;

double wrap24(double h) {
    h = std::fmod(h, 24.0);
    return h < 0 ? h + 24.0 : h;
}

}  // namespace

// The system time is read once; later readings add steady-clock time to it, so a system clock set
// during the run does not make sidereal time jump.
UtcClock::UtcClock()
    : startUnix_(std::chrono::duration<double>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count()),
      startSteady_(std::chrono::steady_clock::now()) {}

UtcClock::UtcClock(double startUnixSeconds)
    : startUnix_(startUnixSeconds), startSteady_(std::chrono::steady_clock::now()) {}

double UtcClock::nowUnixSeconds() const {
    return startUnix_ +
           std::chrono::duration<double>(std::chrono::steady_clock::now() - startSteady_).count();
}

ErfaInstant erfaInstant(double unixSecondsUtc) {
    // Floor, not truncation, keeps frac from going negative before 1970: -0.25 gives whole -1 and
    // frac 0.75.
    const time_t whole = static_cast<time_t>(std::floor(unixSecondsUtc));
    const double frac = unixSecondsUtc - static_cast<double>(whole);
    std::tm tm{};
    gmtime_r(&whole, &tm);
    ErfaInstant t;
    double tai1, tai2;
    // ERFA returns a negative status on failure and a positive one for a merely doubtful date,
    // which is accepted here.
    if (eraDtf2d("UTC", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                 tm.tm_sec + frac, &t.utc1, &t.utc2) < 0 ||
        eraUtctai(t.utc1, t.utc2, &tai1, &tai2) < 0 || eraTaitt(tai1, tai2, &t.tt1, &t.tt2) < 0) {
        // Outside ERFA's calendar: TT taken as UTC, good to a minute of time.
        t.tt1 = t.utc1;
        t.tt2 = t.utc2;
    }
    if (eraUtcut1(t.utc1, t.utc2, kDut1Seconds, &t.ut11, &t.ut12) < 0) {
        t.ut11 = t.utc1;
        t.ut12 = t.utc2;
    }
    return t;
}

double greenwichSiderealHours(double unixSecondsUtc) {
    const ErfaInstant t = erfaInstant(unixSecondsUtc);
    return wrap24(eraGst06a(t.ut11, t.ut12, t.tt1, t.tt2) / kHourToRad);
}

double localSiderealHours(double unixSecondsUtc, double longitudeDeg) {
    // East longitude adds, 15 degrees to the hour: Greenwich 23 h at 30 degrees east gives 25,
    // wrapped to 1 h.
    return wrap24(greenwichSiderealHours(unixSecondsUtc) + longitudeDeg / 15.0);
}

double wrapHourAngle(double hours) {
    // The result lies in [-12, 12): 13 h becomes 25, then 1, then -11, and exactly 12 becomes -12.
    double h = std::fmod(hours + 12.0, 24.0);
    if (h < 0) h += 24.0;
    return h - 12.0;
}

void hourAngleToHorizontal(double haHours, double decDeg, double latDeg, double& azDeg,
                           double& altDeg) {
    double az = 0.0, el = 0.0;
    eraHd2ae(haHours * kHourToRad, decDeg * kDegToRad, latDeg * kDegToRad, &az, &el);
    azDeg = az / kDegToRad;
    altDeg = el / kDegToRad;
}

ErfaSkyFacade::ErfaSkyFacade(Site site, UtcClock clock, DialogProvider* dialogs)
    : site_(site), clock_(clock), dialogs_(dialogs) {}

double ErfaSkyFacade::observerLatitude() { return site_.latitudeDeg; }

double ErfaSkyFacade::localSiderealTime() {
    return localSiderealHours(clock_.nowUnixSeconds(), site_.longitudeDeg);
}

double ErfaSkyFacade::hourAngleOf(const double& dRa) {
    return wrapHourAngle(localSiderealTime() - dRa);
}

int ErfaSkyFacade::equatorialToHorizontal(const double& dRa, const double& dDec, double& dAz,
                                          double& dAlt) {
    hourAngleToHorizontal(hourAngleOf(dRa), dDec, site_.latitudeDeg, dAz, dAlt);
    return 0;
}

int ErfaSkyFacade::dialogRequest(const int& nCode, X2GUIEventInterface*, HostDialog*& pDialog) {
    if (nCode == 101) {
        pDialog = dialogs_ ? dialogs_->createDialog() : nullptr;
        return pDialog ? 0 : 1;
    }
    if (nCode == 102) {
        if (dialogs_ && pDialog) dialogs_->releaseDialog(pDialog);
        // Cleared even without a provider, so the caller does not keep a pointer to a released
        // dialog.
        pDialog = nullptr;
        return 0;
    }
    return 1;
}

}  // namespace host
