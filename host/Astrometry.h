#pragma once
// Where a star is, in the three frames a user or a client may speak, and where the driver
// must be told it is. The driver answers refractionNeeded() with true: it is owed the
// observed place (topocentric, refracted) and it reports the observed place back. Pure
// functions of the time and the site, built on ERFA; no clock, no I/O.

#include "Sky.h"

namespace host {

// The frame of coordinates typed by a user or given by a client.
enum class Coordinates {
    J2000,     // ICRS, as catalogues give them (the default)
    Apparent,  // geocentric apparent place, equinox and equator of date (JNow)
    Mount,     // what the driver takes and reports, passed on unchanged
};

const char* coordinatesName(Coordinates c);             // "j2000", "jnow", "mount"
bool parseCoordinates(const std::string& text, Coordinates& out);  // also "icrs", "apparent", "raw"

// The air between the site and the sky, for refraction. A pressure of 0 turns refraction off.
struct Weather {
    double pressureHpa = 1013.25;
    double temperatureC = 10.0;
    double relativeHumidity = 0.5;
    double wavelengthUm = 0.55;
};

struct Observer {
    Site site;
    double elevationM = 0.0;
    Weather weather;
};

struct RaDec {
    double raHours = 0.0;   // 0 <= ra < 24
    double decDeg = 0.0;
};

// The observed place: hour angle, declination, and the horizon coordinates, all refracted.
struct Observed {
    double haHours = 0.0;  // -12 .. +12
    double decDeg = 0.0;
    double azDeg = 0.0;    // 0 .. 360, north through east
    double altDeg = 0.0;
};

// J2000 (ICRS, no proper motion) to the observed place at that instant.
Observed observedFromJ2000(const RaDec& j2000, double unixUtc, const Observer& obs);
// Apparent place (JNow) to the observed place.
Observed observedFromApparent(const RaDec& apparent, double unixUtc, const Observer& obs);
// The observed place (hour angle, declination) back to J2000 and to the apparent place.
RaDec j2000FromObserved(double haHours, double decDeg, double unixUtc, const Observer& obs);
RaDec apparentFromObserved(double haHours, double decDeg, double unixUtc, const Observer& obs);
RaDec apparentFromJ2000(const RaDec& j2000, double unixUtc);
// Horizon coordinates of an observed hour angle and declination (no further refraction).
Observed observedFromHaDec(double haHours, double decDeg, const Observer& obs);

// The driver's right ascension is its host's local sidereal time minus the hour angle, so
// these two turn an observed hour angle into what the driver takes, and its report back.
double mountRaFromHourAngle(double haHours, double unixUtc, const Observer& obs);
double hourAngleFromMountRa(double raHours, double unixUtc, const Observer& obs);

// Any frame to the observed place, and the observed place to any frame.
Observed observedFrom(Coordinates frame, const RaDec& p, double unixUtc, const Observer& obs);
RaDec fromObserved(Coordinates frame, double haHours, double decDeg, double unixUtc,
                   const Observer& obs);

// Sun, Moon and planets from ERFA's own ephemerides (light time included), as J2000 (ICRS)
// directions: from the Earth's centre for the Sun and planets, from the site for the Moon.
// Good to a few arcseconds for the planets and about 10" for the Moon in this century.
// Names: sun, moon, mercury, venus, mars, jupiter, saturn, uranus, neptune.
bool solarSystemBody(const std::string& name, double unixUtc, const Observer& obs, RaDec& j2000);
const char* const* solarSystemBodyNames();  // null-terminated

// 0 .. 24 and 0 .. 360, rounded the way they are printed so 24:00:00 never shows.
double wrapHours(double h);
double wrapDegrees(double d);

}  // namespace host
