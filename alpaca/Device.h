#pragma once
// What the Alpaca server needs from a telescope: the operations behind the Telescope members,
// in the sky's terms (apparent topocentric place, ASCOM's directions and units). The server's
// request layer calls only this; the real one is the shared host session, a fake one stands in
// for it in the request layer's tests. An operation that cannot be done throws Failure.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace alpaca {

// ASCOM's reserved error numbers.
enum ErrorNumber : int {
    kOk = 0,
    kNotImplemented = 0x400,
    kInvalidValue = 0x401,
    kValueNotSet = 0x402,
    kNotConnected = 0x407,
    kInvalidWhileParked = 0x408,
    kInvalidOperation = 0x40B,
    kDriverError = 0x500,  // the first number of the driver's own range: a mount failure
};

// An operation that did not succeed, with words a person can act on.
class Failure : public std::runtime_error {
public:
    Failure(int number, const std::string& message) : std::runtime_error(message), number_(number) {}
    int number() const { return number_; }

private:
    int number_;
};

enum class PierSide { East = 0, West = 1, Unknown = -1 };
enum class DriveRate { Sidereal = 0, Lunar = 1, Solar = 2 };
enum class GuideDirection { North = 0, South = 1, East = 2, West = 3 };

struct Identity {
    std::string name;            // the plug-in's short name
    std::string description;     // the mount's long name
    std::string driverInfo;      // what serves it
    std::string driverVersion;   // "major.minor"
};

struct Place {
    double raHours = 0;   // apparent topocentric, 0..24
    double decDeg = 0;
    double altDeg = 0;    // observed (with refraction)
    double azDeg = 0;     // north 0, east 90
    PierSide side = PierSide::Unknown;
};

class Device {
public:
    virtual ~Device() {}

    // The link. connect/disconnect return at once; connecting() is true until they are done.
    virtual void connect() = 0;
    virtual void disconnect() = 0;
    virtual bool connecting() = 0;
    virtual bool connected() = 0;
    // Why the link ended by itself, when it did (the serial adapter went away); else empty.
    virtual std::string linkLost() { return {}; }
    virtual Identity identity() = 0;
    virtual bool germanPolar() = 0;       // false: the single-arm (polar) form

    // Site and time (the site from the command line or the settings, the clock the system's).
    virtual double siteLatitude() = 0;
    virtual double siteLongitude() = 0;
    virtual double siteElevation() = 0;
    // A client's site, for this run and the later ones; fields left empty stay as they are.
    virtual void setSite(std::optional<double> latitudeDeg, std::optional<double> longitudeDeg,
                         std::optional<double> elevationM) = 0;
    virtual double utcNow() = 0;          // unix seconds
    virtual double siderealTime() = 0;    // local apparent sidereal time, hours

    // State, each read from the mount.
    virtual Place place() = 0;
    virtual bool slewing() = 0;           // a goto, a park or an axis move runs, or a goto settles
    virtual int slewSettleTime() = 0;     // seconds Slewing stays true after a goto or park ends
    virtual void setSlewSettleTime(int seconds) = 0;
    virtual bool atPark() = 0;
    virtual bool pulseGuiding() = 0;
    virtual PierSide destinationSideOfPier(double raHours, double decDeg) = 0;

    // Motion. Each returns once the mount has been told; none waits for the motion to end.
    virtual void slewTo(double raHours, double decDeg) = 0;
    virtual void syncTo(double raHours, double decDeg) = 0;
    virtual void abortSlew() = 0;
    virtual void park() = 0;
    virtual void unpark() = 0;
    // The move rates, degrees per second, in the driver's order (index = rate index).
    virtual std::vector<double> axisRates() = 0;
    // Axis 0 moves right ascension (positive: increasing, east), axis 1 declination (positive:
    // increasing, north), at the rate of that index, until stopAxis. The move is the asking
    // client's (its ClientID in decimal; empty: a client that gave none): another client's
    // stopAxis leaves it running, an abort from anyone ends it.
    virtual void moveAxis(int axis, int rateIndex, bool positive, const std::string& client) = 0;
    virtual void stopAxis(int axis, const std::string& client) = 0;
    virtual void pulseGuide(GuideDirection direction, int durationMs) = 0;
    virtual double guideRate() = 0;               // degrees per second, both axes
    // The driver's guide rate nearest to this one (degrees per second), for both axes, saved.
    virtual void setGuideRate(double degPerSec) = 0;

    // Tracking.
    virtual bool tracking() = 0;
    virtual void setTracking(bool on) = 0;
    virtual DriveRate trackingRate() = 0;
    virtual void setTrackingRate(DriveRate rate) = 0;
    // Offsets from the drive rate: right ascension in seconds of time per sidereal second,
    // declination in arcseconds per SI second (ASCOM's units).
    virtual double rightAscensionRate() = 0;
    virtual double declinationRate() = 0;
    virtual void setRates(double raSecondsPerSiderealSecond, double decArcsecPerSecond) = 0;

    // True when the driver wants its host to apply refraction, and the server therefore does.
    virtual bool doesRefraction() = 0;
};

}  // namespace alpaca
