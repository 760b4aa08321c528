#pragma once
// What a person or a client means, turned into what the driver takes: sky directions,
// absolute tracking rates, the goto guards, and the words for every result code. Pure
// functions, so each rule can be pinned with a table of cases.

#include <optional>
#include <string>

#include "common/ResultCodes.h"  // the codes resultText() words, for the front ends

namespace host {

// --- Directions -----------------------------------------------------------------------------

// The sky's directions: north = declination increasing, east = right ascension increasing.
enum class SkyDirection { North, South, East, West };

const char* skyDirectionName(SkyDirection d);  // "north", ...
std::optional<SkyDirection> parseSkyDirection(const std::string& text);  // north, n, N, ...

// The driver's move directions 0 to kDriverDirections - 1 are axis directions: 0 and 1 run axis 2 down and up,
// with no side sign; 2 and 3 run axis 1 at the hemisphere's sidereal rate plus and minus the
// move rate. Axis 2 increases the declination on the normal side and decreases it on the
// flipped side (beyond the pole, or any single-arm mount); axis 1 faster than sidereal
// lowers the right ascension in the north and raises it in the south. `northern` is the
// driver's rule: latitude > 0 (the equator counts as south).
constexpr int kDriverDirections = 4;
int driverDirection(SkyDirection d, bool northern, bool flippedSide);
// The sky direction a raw driver direction moves the mount in, for reports.
SkyDirection skyDirectionOf(int driverDirection, bool northern, bool flippedSide);

// The mount's two axes: right ascension (the driver's axis 1, its directions 2 and 3) and
// declination (axis 2, directions 0 and 1). North and south turn Dec, east and west RA.
enum class MountAxis { Ra = 0, Dec = 1 };
const char* axisName(MountAxis a);  // "ra", "dec"
MountAxis axisOf(SkyDirection d);
MountAxis axisOfDriverDirection(int driverDirection);

// --- Tracking rates -------------------------------------------------------------------------

// Arcseconds per second. The sidereal rate is the driver's; solar is 360 degrees per mean
// solar day; lunar is the Moon's mean rate.
constexpr double kSiderealRate = 15.04106864;
constexpr double kSolarRate = 15.0;
constexpr double kLunarRate = 14.511415;

// How far a tracking rate may be offset from sidereal on either axis, arcsec/s. The fastest
// things followed by rate offsets with a mount like this are near-Earth asteroids at their
// closest pass, about a degree a minute at most; the Moon moves half an arcsecond a second
// against the stars, a comet a few. Satellites in low orbit (up to a degree a second) are
// beyond rate tracking altogether. A degree a minute takes the fastest real target and
// refuses a value in the wrong unit before it swings the mount across the sky.
constexpr double kMaxTrackingOffset = 60.0;

enum class TrackingMode { Off, Sidereal, Lunar, Solar, Custom };
const char* trackingModeName(TrackingMode m);  // "off", "sidereal", "lunar", "solar", "custom"
std::optional<TrackingMode> parseTrackingMode(const std::string& text);  // not "custom"

// The driver's rates are offsets from sidereal in its own convention: the right-ascension
// offset is how fast the target's right ascension grows (axis 1 turns at sidereal minus
// it), the declination rate is the target's own. Clients (INDI, Alpaca) give the absolute
// rate at which the RA axis follows the sky, sidereal being 15.041": these convert.
double raOffsetFromAbsolute(double absoluteArcsecPerS);
double absoluteFromRaOffset(double offsetArcsecPerS);
double absoluteRateOf(TrackingMode m);  // 0 for Off and Custom
// Which named rate an absolute pair is, within a thousandth of an arcsecond per second.
TrackingMode trackingModeOf(bool on, double absoluteRa, double absoluteDec);

// --- Guide rates ----------------------------------------------------------------------------

// The driver's guide rates, the first kGuideRateCount of its move rates, as multiples of
// sidereal; one rate serves both axes.
constexpr int kGuideRateCount = 4;
constexpr double kGuideRateMultiples[kGuideRateCount] = {0.1, 0.25, 0.5, 1.0};
// The index of the guide rate nearest to a multiple of sidereal (a client's rate).
int nearestGuideRate(double multipleOfSidereal);

// --- Guards ---------------------------------------------------------------------------------

enum class Refusal { None, Parked, BelowHorizon, BadInput, NotLinked, Busy };

// What the user can do about a failure, said by each front end in its own terms (the bench
// host names its commands and options; a network client is never told to type one).
enum class Hint {
    None,
    Link,        // link (connect) to the mount first
    ChoosePort,  // no port was ever chosen: the driver's default stands
    CheckPort,   // the chosen port is not there
    GuideRate,   // the stored guide rate names none: choose one in the settings
};

// The parked guard's words, the same for every operation it refuses.
constexpr const char* kParkedWords = "the mount is parked: unpark it first";
constexpr const char* kParkingWords = "the mount is parking: wait for it to end, or abort it";
// What every front end says when the port's device vanished (EIO, ENXIO, ENODEV).
constexpr const char* kAdapterGone = "the serial adapter went away";

struct GuardResult {
    Refusal refusal = Refusal::None;
    std::string reason;
    explicit operator bool() const { return refusal == Refusal::None; }
};

// A goto or sync to a target at this (observed) altitude: refused while parked, whatever
// the force flag; refused below the horizon limit unless forced (BelowHorizon: a front end
// that can force says how).
GuardResult checkTarget(const char* what, double altitudeDeg, double horizonLimitDeg,
                        bool parked, bool force);

// --- Words for result codes -----------------------------------------------------------------

// Host service error codes of the serial port are this base plus errno.
constexpr int kSerialErrorCodeBase = 1000;

// What the line showed during the failed call, so a failure can say what went wrong.
struct LineFacts {
    std::string port;            // the port name the driver used or will use
    bool portIsDefault = false;  // the driver's default "COM1", never chosen by the user
    int lastErrno = 0;           // the last error of the serial port during the call
    bool noBytesRead = false;    // the call wrote but nothing came back
};

// One text for every result code, used by every message of every front end; neutral words,
// with what to do about it in hintFor().
std::string resultText(int code, const LineFacts& facts = LineFacts{});
Hint hintFor(int code, const LineFacts& facts = LineFacts{});

}  // namespace host
