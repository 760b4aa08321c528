/*
 * Converts positions between J2000, apparent, mount and observed place, and finds where the Sun,
 * Moon and planets stand. The ERFA conversions share one path: the Unix time becomes an
 * ErfaInstant, hours and degrees become radians, and the results are turned back and wrapped on
 * return. observedFrom and fromObserved choose the conversion for a frame; the Mount frame
 * bypasses the refracting ERFA calls and needs only sidereal time and plain geometry. Nothing is
 * kept between calls, so they may come in any order.
 */
#include "Astrometry.h"

#include <erfa.h>
#include <erfam.h>

#include <cmath>
#include <cstring>
#include <ctime>

#include "Text.h"

namespace host {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kD2R = kPi / 180.0;
constexpr double kH2R = kPi / 12.0;

// UT1 - UTC is taken as kDut1Seconds (under 0.9 s, the same for the sidereal time) and the
// pole as fixed (under an arcsecond).
struct SiteRad {
    double elong, phi, hm, phpa, tc, rh, wl;
};
// Only the two angles change unit; ERFA takes height in metres, pressure in hPa, temperature in
// Celsius, humidity as a fraction and wavelength in micrometres.
SiteRad siteOf(const Observer& o) {
    return {o.site.longitudeDeg * kD2R, o.site.latitudeDeg * kD2R, o.elevationM,
            o.weather.pressureHpa, o.weather.temperatureC, o.weather.relativeHumidity,
            o.weather.wavelengthUm};
}

Observed fromErfa(double aob, double zob, double hob, double dob) {
    Observed r;
    r.haHours = wrapHourAngle(hob / kH2R);
    r.decDeg = dob / kD2R;
    r.azDeg = wrapDegrees(aob / kD2R);
    // ERFA gives the distance from the zenith, so 30 degrees there is an altitude of 60, and more
    // than 90 is below the horizon.
    r.altDeg = 90.0 - zob / kD2R;
    return r;
}

// The equation of origins: CIRS right ascension minus this is the apparent one, and adding it goes
// the other way.
double equationOfOrigins(const ErfaInstant& t) { return eraEo06a(t.tt1, t.tt2); }

}  // namespace

const char* coordinatesName(Coordinates c) {
    switch (c) {
    case Coordinates::J2000: return "j2000";
    case Coordinates::Apparent: return "jnow";
    case Coordinates::Mount: return "mount";
    }
    return "?";
}

bool parseCoordinates(const std::string& text, Coordinates& out) {
    const std::string t = lowerCase(text);
    // A name that matches nothing leaves out untouched, so a caller's preset value survives a
    // false return.
    if (t == "j2000" || t == "icrs") out = Coordinates::J2000;
    else if (t == "jnow" || t == "apparent") out = Coordinates::Apparent;
    else if (t == "mount" || t == "raw") out = Coordinates::Mount;
    else return false;
    return true;
}

double wrapHours(double h) {
    h = std::fmod(h, 24.0);
    // fmod keeps the sign of its argument: -1 stays -1 here and becomes 23.
    if (h < 0) h += 24.0;
    // What would print as 24:00:00.0 is the start of the day.
    return h >= 24.0 - 0.05 / 3600.0 ? 0.0 : h;
}

double wrapDegrees(double d) {
    d = std::fmod(d, 360.0);
    if (d < 0) d += 360.0;
    // With this margin 359.996 becomes 0, while 359.99 stays as it is.
    return d >= 360.0 - 0.005 ? 0.0 : d;
}

Observed observedFromJ2000(const RaDec& p, double unixUtc, const Observer& obs) {
    const ErfaInstant t = erfaInstant(unixUtc);
    const SiteRad s = siteOf(obs);
    double aob, zob, hob, dob, rob, eo;
    // The first four zeros are proper motion in both axes, parallax and radial velocity; the pair
    // after the height is the polar motion.
    eraAtco13(p.raHours * kH2R, p.decDeg * kD2R, 0, 0, 0, 0, t.utc1, t.utc2, kDut1Seconds,
              s.elong, s.phi, s.hm, 0, 0, s.phpa, s.tc, s.rh, s.wl, &aob, &zob, &hob, &dob, &rob,
              &eo);
    return fromErfa(aob, zob, hob, dob);
}

Observed observedFromApparent(const RaDec& p, double unixUtc, const Observer& obs) {
    const ErfaInstant t = erfaInstant(unixUtc);
    const SiteRad s = siteOf(obs);
    // The apparent right ascension counts from the equinox, CIRS from the CIO.
    const double ri = eraAnp(p.raHours * kH2R + equationOfOrigins(t));
    double aob, zob, hob, dob, rob;
    // Starts from CIRS rather than ICRS, so the precession, nutation and aberration already in an
    // apparent place are not applied a second time.
    eraAtio13(ri, p.decDeg * kD2R, t.utc1, t.utc2, kDut1Seconds, s.elong, s.phi, s.hm, 0, 0,
              s.phpa, s.tc, s.rh, s.wl, &aob, &zob, &hob, &dob, &rob);
    return fromErfa(aob, zob, hob, dob);
}

RaDec j2000FromObserved(double haHours, double decDeg, double unixUtc, const Observer& obs) {
    const ErfaInstant t = erfaInstant(unixUtc);
    const SiteRad s = siteOf(obs);
    double rc, dc;
    // "H" tells ERFA that the pair is hour angle and declination, not right ascension or azimuth.
    eraAtoc13("H", haHours * kH2R, decDeg * kD2R, t.utc1, t.utc2, kDut1Seconds, s.elong, s.phi,
              s.hm, 0, 0, s.phpa, s.tc, s.rh, s.wl, &rc, &dc);
    return {wrapHours(rc / kH2R), dc / kD2R};
}

RaDec apparentFromObserved(double haHours, double decDeg, double unixUtc, const Observer& obs) {
    const ErfaInstant t = erfaInstant(unixUtc);
    const SiteRad s = siteOf(obs);
    double ri, di;
    eraAtoi13("H", haHours * kH2R, decDeg * kD2R, t.utc1, t.utc2, kDut1Seconds, s.elong, s.phi,
              s.hm, 0, 0, s.phpa, s.tc, s.rh, s.wl, &ri, &di);
    // ERFA returns CIRS, so the equation of origins comes off to count from the equinox; the
    // difference can be negative, which wrapHours mends.
    return {wrapHours((ri - equationOfOrigins(t)) / kH2R), di / kD2R};
}

RaDec apparentFromJ2000(const RaDec& p, double unixUtc) {
    const ErfaInstant t = erfaInstant(unixUtc);
    double ri, di, eo;
    // A geocentric result, hence no observer. TT stands in for TDB, and eo comes from the same
    // call, so it belongs to the same instant as ri.
    eraAtci13(p.raHours * kH2R, p.decDeg * kD2R, 0, 0, 0, 0, t.tt1, t.tt2, &ri, &di, &eo);
    return {wrapHours((ri - eo) / kH2R), di / kD2R};
}

Observed observedFromHaDec(double haHours, double decDeg, const Observer& obs) {
    double az, el;
    // Pure rotation by the latitude: the weather plays no part, so a place that is already
    // refracted is not refracted twice.
    eraHd2ae(haHours * kH2R, decDeg * kD2R, obs.site.latitudeDeg * kD2R, &az, &el);
    Observed r;
    r.haHours = wrapHourAngle(haHours);
    r.decDeg = decDeg;
    r.azDeg = wrapDegrees(az / kD2R);
    r.altDeg = el / kD2R;
    return r;
}

double mountRaFromHourAngle(double haHours, double unixUtc, const Observer& obs) {
    const double ra = localSiderealHours(unixUtc, obs.site.longitudeDeg) - haHours;
    // Wrapped without the rounding of wrapHours, so the value keeps its last fraction of a second.
    // Sidereal time 2 and hour angle 5 give -3, hence 21.
    double h = std::fmod(ra, 24.0);
    return h < 0 ? h + 24.0 : h;
}

double hourAngleFromMountRa(double raHours, double unixUtc, const Observer& obs) {
    // Undoes mountRaFromHourAngle only with the same time and longitude, since both take the
    // sidereal time from them.
    return wrapHourAngle(localSiderealHours(unixUtc, obs.site.longitudeDeg) - raHours);
}

Observed observedFrom(Coordinates frame, const RaDec& p, double unixUtc, const Observer& obs) {
    switch (frame) {
    case Coordinates::J2000: return observedFromJ2000(p, unixUtc, obs);
    case Coordinates::Apparent: return observedFromApparent(p, unixUtc, obs);
    case Coordinates::Mount: break;
    }
    // Mount coordinates are already an observed place, so only the right ascension needs turning
    // into an hour angle.
    return observedFromHaDec(hourAngleFromMountRa(p.raHours, unixUtc, obs), p.decDeg, obs);
}

RaDec fromObserved(Coordinates frame, double haHours, double decDeg, double unixUtc,
                   const Observer& obs) {
    switch (frame) {
    case Coordinates::J2000: return j2000FromObserved(haHours, decDeg, unixUtc, obs);
    case Coordinates::Apparent: return apparentFromObserved(haHours, decDeg, unixUtc, obs);
    case Coordinates::Mount: break;
    }
    return {mountRaFromHourAngle(haHours, unixUtc, obs), decDeg};
}

namespace {
const char* const kBodies[] = {"sun",     "moon",   "mercury", "venus",   "mars",
                               "jupiter", "saturn", "uranus",  "neptune", nullptr};
}

const char* const* solarSystemBodyNames() { return kBodies; }

bool solarSystemBody(const std::string& name, double unixUtc, const Observer& obs, RaDec& out) {
    // Names must match exactly, in lower case. The numbering skips 3, which eraPlan94 gives to the
    // Earth-Moon barycentre.
    int planet = 0;  // eraPlan94's numbering; 0 the Sun, -1 the Moon
    if (name == "sun") planet = 0;
    else if (name == "moon") planet = -1;
    else if (name == "mercury") planet = 1;
    else if (name == "venus") planet = 2;
    else if (name == "mars") planet = 4;
    else if (name == "jupiter") planet = 5;
    else if (name == "saturn") planet = 6;
    else if (name == "uranus") planet = 7;
    else if (name == "neptune") planet = 8;
    else return false;
    const ErfaInstant t = erfaInstant(unixUtc);  // TDB taken as TT (2 ms)
    double pv[2][3];
    if (planet == -1) {
        // The Moon is near enough for the site's offset from the Earth's centre to move it by
        // up to a degree: seen from the site, not from the centre.
        eraMoon98(t.tt1, t.tt2, pv);
        eraASTROM astrom;
        double eo, pvh[2][3], pvb[2][3];
        const SiteRad s = siteOf(obs);
        eraApco13(t.utc1, t.utc2, kDut1Seconds, s.elong, s.phi, s.hm, 0, 0, 0, s.tc, s.rh, s.wl,
                  &astrom, &eo);
        eraEpv00(t.tt1, t.tt2, pvh, pvb);
        // astrom.eb is the site and pvb the Earth's centre, both from the solar system barycentre
        // in au; their difference is the site's offset from the centre, in the unit eraMoon98
        // uses.
        for (int i = 0; i < 3; ++i) pv[0][i] -= astrom.eb[i] - pvb[0][i];
    } else {
        double pvh[2][3], pvb[2][3];
        eraEpv00(t.tt1, t.tt2, pvh, pvb);
        // Heliocentric, so for the Sun it stays zero and the direction is just the Earth's own
        // position reversed.
        double target[2][3] = {{0, 0, 0}, {0, 0, 0}};
        // Light time: where the body was when the light left it (two passes are plenty).
        double lt = 0.0;
        for (int pass = 0; pass < 2; ++pass) {
            // The first pass uses the planet's place at the instant itself, the second its place
            // lt days earlier. The Earth stays at the time of observation in both.
            if (planet > 0) eraPlan94(t.tt1, t.tt2 - lt, planet, target);
            for (int i = 0; i < 3; ++i) pv[0][i] = target[0][i] - pvh[0][i];
            // Distance in au to light time in days: 1 au is about 499 s, or 0.0058 day.
            lt = eraPm(pv[0]) / ERFA_CMPS * ERFA_DAU / ERFA_DAYSEC;
        }
    }
    double ra, dec;
    eraC2s(pv[0], &ra, &dec);
    // eraC2s gives right ascension from -pi to pi, so eraAnp brings it to 0 to 2 pi first.
    out = {wrapHours(eraAnp(ra) / kH2R), dec / kD2R};
    return true;
}

}  // namespace host
