#pragma once
// What the setup and control page needs from the telescope: the settings a user sets at the
// mount and the few controls used at night. The page's request layer calls only this; the real
// one goes through the shared host session (SessionPanel), a fake one stands in for the tests.
// Every field a user types arrives here as text and is checked here, with the same rules and
// the same words as the bench host.

#include <optional>
#include <string>
#include <vector>

namespace alpaca::web {

// The outcome of one action, in words for the page.
struct Outcome {
    bool ok = true;
    std::string message;
    static Outcome done(std::string m) { return {true, std::move(m)}; }
    static Outcome refused(std::string m) { return {false, std::move(m)}; }
};

struct PanelState {
    bool linked = false;
    bool connecting = false;
    std::string port;
    std::string problem;          // the last failure to read or link, empty when none
    bool positionKnown = false;
    double raJ2000 = 0, decJ2000 = 0;    // hours, degrees
    double raApparent = 0, decApparent = 0;
    double altDeg = 0, azDeg = 0;
    std::string pierSide;         // "east", "west", "unknown"
    std::string tracking;         // "off", "sidereal", "lunar", "solar", "custom"
    bool parked = false;
    bool slewing = false;
    std::string motion;           // "none", "goto", "park", "jog", "guide"
    bool jogging = false;         // a jog from a page runs
    bool trackingOn = false;
    bool parking = false;
    bool pulseGuiding = false;    // a guide pulse runs on either axis
    double utc = 0;               // unix seconds on the session's clock
    double siderealHours = 0;     // local apparent sidereal time
    double hourAngleHours = 0;    // -12 .. +12
    double meridianLimitHours = 0;  // how far past the meridian tracking may go
    std::string target;           // the running goto's target, in words; empty when none runs
    double statusAge = 0;         // seconds since the mount was read for this state
    double otherClientsAgo = -1;  // seconds since another client used the API; -1: none seen
};

struct PanelSetup {
    std::string port;
    std::vector<std::string> ports;            // the serial ports that exist, stable names first
    double latitudeDeg = 0, longitudeDeg = 0, elevationM = 0;
    int guideRate = 0;
    std::vector<std::string> guideRates;       // the driver's four, by index
    double meridianHours = 0, horizonDeg = 0;
    double pressureHpa = 0, temperatureC = 0;
    std::vector<std::string> moveRates;        // the jog rates, by index
    std::string latitudeText, longitudeText;   // sexagesimal, as a user types them
    std::string deviceName, version;
    // Set on the command line only, shown read-only.
    std::string listen;
    int httpPort = 0;
    int discoveryPort = 0;
    bool authentication = false;
};

// A change from the setup form: only the fields present are changed.
struct SetupChange {
    std::optional<std::string> port;
    std::optional<std::string> latitude, longitude, elevation;
    std::optional<std::string> guideRate, meridianHours, horizonDeg;
    std::optional<std::string> pressure, temperature;
};

// One line of a setup result, for one field ("site", "latitude", "meridianHours", ...).
struct SetupLine {
    std::string field;
    bool ok = true;
    std::string text;
};

struct SetupOutcome {
    bool ok = true;
    std::vector<std::string> lines;   // what was done and what was not, one line each
    std::vector<SetupLine> fields;    // the same lines, each with its field
};

// The range a setup field takes, for the page to show and for the refusal's words.
struct FieldRange {
    const char* field;
    double lo, hi;
    const char* unit;
};
// latitude, longitude, elevation, meridianHours, horizonDeg, pressure, temperature, guideRate.
const std::vector<FieldRange>& setupRanges();

class Panel {
public:
    virtual ~Panel() {}

    virtual PanelState state() = 0;
    virtual PanelSetup setup() = 0;
    virtual SetupOutcome applySetup(const SetupChange& change) = 0;

    virtual Outcome connect() = 0;
    virtual Outcome disconnect() = 0;
    virtual Outcome abort() = 0;
    virtual Outcome park() = 0;
    virtual Outcome unpark() = 0;
    virtual Outcome setTracking(const std::string& mode) = 0;
    // frame: "j2000" or "apparent"
    virtual Outcome gotoCoordinates(const std::string& ra, const std::string& dec, const std::string& frame) = 0;
    virtual Outcome gotoBody(const std::string& name) = 0;
    // Tells the mount it points at these coordinates now.
    virtual Outcome sync(const std::string& ra, const std::string& dec, const std::string& frame) = 0;

    // A jog runs while its keep-alives arrive: jogStart, then jogAlive at least once a second,
    // then jogStop. A jog whose keep-alive is late ends by itself. Each is one page's (page: the
    // token it was served with): its keep-alives, its release and its watchdog touch only its
    // own jog.
    virtual Outcome jogStart(const std::string& page, const std::string& direction, const std::string& rate) = 0;
    virtual Outcome jogAlive(const std::string& page) = 0;
    virtual Outcome jogStop(const std::string& page) = 0;
};

}  // namespace alpaca::web
