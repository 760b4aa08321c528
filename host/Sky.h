#pragma once
// Sky and time for the driver: the observing site, a UTC clock and ERFA's sidereal time.
// The positions the driver exchanges are apparent (of date), so its sidereal time is the
// apparent one: the hour angle it forms is then the one ERFA's observed place has.

#include <chrono>
#include <optional>
#include <string>

#include "Text.h"
#include "common/HostServices.h"

namespace host {

// UTC as seconds since 1970; starts at the system time or at a given instant, then runs at
// the real rate.
class UtcClock {
public:
    UtcClock();                        // the system clock
    explicit UtcClock(double startUnixSeconds);
    double nowUnixSeconds() const;

private:
    double startUnix_;
    std::chrono::steady_clock::time_point startSteady_;
};

// parseUtc and formatUtc ("2025-03-01T21:04:05", an optional trailing Z and fraction of a
// second accepted) are in Text.h.

struct Site {
    double latitudeDeg = 0.0;   // north positive
    double longitudeDeg = 0.0;  // east positive
};

// UT1 - UTC in seconds. The host has no IERS bulletin, so it is taken as 0 everywhere a time
// scale needs it (|UT1 - UTC| < 0.9 s by definition of UTC).
constexpr double kDut1Seconds = 0.0;

// One instant as ERFA takes it: two-part Julian dates in UTC, UT1 and TT.
struct ErfaInstant {
    double utc1 = 0, utc2 = 0, ut11 = 0, ut12 = 0, tt1 = 0, tt2 = 0;
};
ErfaInstant erfaInstant(double unixSecondsUtc);

// Pure astronomy, no clock: the functions the facade is made of.
double greenwichSiderealHours(double unixSecondsUtc);  // GAST (IAU 2006/2000A), 0..24
double localSiderealHours(double unixSecondsUtc, double longitudeDeg);  // apparent, 0..24
double wrapHourAngle(double hours);  // into -12 .. +12
void hourAngleToHorizontal(double haHours, double decDeg, double latDeg, double& azDeg,
                           double& altDeg);

// Hands out dialogs for the facade's dialogRequest.
class DialogProvider {
public:
    virtual ~DialogProvider() {}
    virtual HostDialog* createDialog() = 0;
    virtual void releaseDialog(HostDialog* dialog) = 0;
};

class ErfaSkyFacade : public HostSkyFacade {
public:
    ErfaSkyFacade(Site site, UtcClock clock, DialogProvider* dialogs);

    double observerLatitude() override;
    double localSiderealTime() override;
    double hourAngleOf(const double& dRa) override;
    int equatorialToHorizontal(const double& dRa, const double& dDec, double& dAz,
                               double& dAlt) override;
    int dialogRequest(const int& nCode, X2GUIEventInterface* pReceiver,
                      HostDialog*& pDialog) override;

    double nowUnixSeconds() const { return clock_.nowUnixSeconds(); }
    // A new site, for a host that learns it after creating the driver. Called on the thread
    // that makes the driver's calls.
    void setSite(const Site& site) { site_ = site; }

private:
    Site site_;
    UtcClock clock_;
    DialogProvider* dialogs_;
};

}  // namespace host
