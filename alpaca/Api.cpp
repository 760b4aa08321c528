/*
 * Turns Alpaca HTTP requests into calls on the mount's Device and wraps the outcome in a reply.
 * handle checks the method and the path, then passes the request to management or to device;
 * device finds the member in a table merged from the row lists, checks the link where the row asks
 * for it, and runs the handler with a Call that reads the parameters. A handler returns its JSON
 * value, or null for none. A thrown BadRequest ends as HTTP 400, a thrown Failure as HTTP 200 with
 * its number in the envelope. Requests share the target coordinates, held under a mutex, and the
 * atomic transaction counter and time stamp.
 */
#include "Api.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "Text.h"

namespace alpaca {

using nlohmann::json;
using host::equalsIgnoringCase;
using host::formatUtc;

namespace {

// A request the server cannot interpret: HTTP 400 with this text.
struct BadRequest {
    std::string message;
};

// Sets the content type explicitly because a Reply is JSON by default, and these messages are bare
// text without an envelope.
Reply text(int status, const std::string& message) {
    Reply r;
    r.status = status;
    r.body = message;
    r.contentType = "text/plain; charset=utf-8";
    return r;
}

}  // namespace

// The whole text must be the number: from_chars stops at the first character it cannot use, so
// "12abc", "1,5" and "5 " leave res.ptr short of the end and give nullopt. A value too large for a
// double, such as "1e999", sets res.ec and is refused as well.
std::optional<double> parseNumber(const std::string& text) {
    const char* b = text.data();
    const char* e = b + text.size();
    // from_chars accepts a leading minus but no plus, so the plus is stepped over here; a lone "+"
    // then counts as empty.
    if (b != e && *b == '+') ++b;
    if (b == e) return std::nullopt;
    double v = 0;
    auto res = std::from_chars(b, e, v);
    if (res.ec != std::errc() || res.ptr != e) return std::nullopt;
    return v;  // may be NaN or infinite: the caller decides whether that is a value
}

// Works as parseNumber does, for whole numbers only: "5.0" fails because the point is left unread,
// and 9223372036854775808, one above the largest long long, fails with a range error instead of
// wrapping.
std::optional<long long> parseInteger(const std::string& text) {
    const char* b = text.data();
    const char* e = b + text.size();
    if (b != e && *b == '+') ++b;
    if (b == e) return std::nullopt;
    long long v = 0;
    auto res = std::from_chars(b, e, v);
    if (res.ec != std::errc() || res.ptr != e) return std::nullopt;
    return v;
}

// Takes the two words in any case, so "True" is read as true; "1", "yes" and an empty value give
// nullopt, which Call::boolean reports as HTTP 400.
std::optional<bool> parseBool(const std::string& text) {
    if (equalsIgnoringCase(text, "true")) return true;
    if (equalsIgnoringCase(text, "false")) return false;
    return std::nullopt;
}

// A parameter's name as a client may write it: a GET query's in any case, a PUT form's exactly
// (ConformU sends a wrongly cased PUT name and expects it to count as absent).
namespace {
bool nameMatches(const Request& r, const std::string& given, const char* name) {
    // For example "clientid" finds ClientID in a GET but not in a PUT. handle lets only these two
    // methods through, so the second branch is GET's.
    return r.method == "PUT" ? given == name : equalsIgnoringCase(given, name);
}
}  // namespace

// One request on its way through a member: its parameters, read by name.
struct Api::Call {
    // A Call holds references and owns nothing: it is built on the stack in Api::device and must
    // not outlive that one request, so a handler may not keep it.
    Api& api;
    Device& dev;
    const Request& req;

    // These accessors let the free functions below reach Api's private members, which the nested
    // Call may touch and they may not. The two target accessors return references without locking,
    // so hold targetMutex for as long as such a reference is used.
    std::mutex& targetMutex() { return api.targetMutex_; }
    std::optional<double>& targetRa() { return api.targetRa_; }
    std::optional<double>& targetDec() { return api.targetDec_; }
    double connectWaitS() const { return api.connectWaitS_; }

    // Gives nullptr when the name is absent. If a parameter is given twice the first one counts.
    // The pointer goes into the request's own list, so it lasts as long as the request does.
    const std::string* find(const char* name) const {
        for (const auto& p : req.params)
            if (nameMatches(req, p.first, name)) return &p.second;
        return nullptr;
    }
    // Only an absent name is an error here: a parameter sent with an empty value is returned as an
    // empty string, and it is the parsing methods below that then refuse it.
    const std::string& raw(const char* name) const {
        const std::string* v = find(name);
        if (!v) throw BadRequest{std::string("missing parameter ") + name};
        return *v;
    }
    // Text that is no number is a BadRequest, so HTTP 400. NaN and infinity do parse and are
    // returned; a caller that cannot use them has to test for them, as numberIn and moveAxis do.
    double number(const char* name) const {
        const std::string& v = raw(name);
        auto n = parseNumber(v);
        if (!n) throw BadRequest{std::string("parameter ") + name + " is not a number: \"" + v + "\""};
        return *n;
    }
    // A number that must be finite and within [lo, hi] (or [lo, hi) when hiOpen).
    double numberIn(const char* name, double lo, double hi, const char* unit, bool hiOpen = false) const {
        // The text has parsed by now, so a value outside the range is a Failure in the JSON
        // envelope, not an HTTP 400. With lo 0, hi 24 and hiOpen, 23.9999 passes and 24 is
        // refused.
        double v = number(name);
        // The isfinite test is needed for NaN: every comparison with NaN is false, so the range
        // tests alone would let it through.
        if (!std::isfinite(v) || v < lo || v > hi || (hiOpen && v >= hi)) {
            char buf[200];
            // The client's own text goes into the message, and it may be of any length; snprintf
            // cuts the message to the buffer and still ends it with a zero.
            std::snprintf(buf, sizeof buf, "%s %s is out of range: it must be from %g to %s%g %s",
                          name, raw(name).c_str(), lo, hiOpen ? "below " : "", hi, unit);
            throw Failure(kInvalidValue, buf);
        }
        return v;
    }
    // Checks the form only, not the range. Callers that narrow the result to an int or an enum
    // must test the range first, as axis, pulseGuide and putTrackingRate do.
    long long integer(const char* name) const {
        const std::string& v = raw(name);
        auto n = parseInteger(v);
        if (!n) throw BadRequest{std::string("parameter ") + name + " is not a whole number: \"" + v + "\""};
        return *n;
    }
    bool boolean(const char* name) const {
        const std::string& v = raw(name);
        auto b = parseBool(v);
        if (!b) throw BadRequest{std::string("parameter ") + name + " must be true or false, not \"" + v + "\""};
        return *b;
    }

    // Who asks: the ClientID in plain decimal, empty when none was given (checked already).
    std::string client() const {
        // Parsing and printing again gives one spelling for each client: "7", "+7" and "007" all
        // become "7", so moveAxis and stopAxis are handed the same text for the same ClientID.
        const std::string* v = find("ClientID");
        const auto n = v ? parseInteger(*v) : std::nullopt;
        return n ? std::to_string(*n) : std::string();
    }

    // 24 hours is the same direction as 0, so the upper end is left out, while both poles are
    // valid declinations.
    double ra() const { return numberIn("RightAscension", 0, 24, "hours", true); }
    double dec() const { return numberIn("Declination", -90, 90, "degrees"); }
    // Accepts 2, the tertiary axis, although the mount has none, and leaves the answer to the
    // caller: canmoveaxis says false, axisrates gives an empty list and moveaxis reports not
    // implemented. Any other number is an invalid value.
    int axis() const {
        long long a = integer("Axis");
        if (a < 0 || a > 2)
            throw Failure(kInvalidValue, "Axis " + std::to_string(a) +
                                             " does not exist: 0 is the primary (right ascension) axis, 1 the "
                                             "secondary (declination) axis");
        return static_cast<int>(a);
    }
};

namespace {

using C = Api::Call;
using Handler = std::function<json(C&)>;

enum Method { kGet, kPut };

constexpr long long kMaxSettleS = 3600;    // the longest settle time taken: an hour
constexpr long long kMaxPulseMs = 600000;  // the longest guide pulse taken: ten minutes
constexpr double kRateMatch = 1e-6;        // a move rate matches one of axisrates to this part of itself
constexpr int kUtcDecimals = 7;            // ASCOM's dates: seconds to a ten-millionth

enum Needs { kAnyState, kLinked };  // whether the member needs the mount linked

// One row of the member table: a member's name, how it is asked, and what answers it.
struct Row {
    // The name is matched exactly, in lower case, against the last part of the path. A member that
    // can be both read and set has two rows with the same name, which members() joins into one
    // entry.
    const char* name;
    Method method;
    Needs needs;
    // Returns the member's value, or a null JSON for a call without one. It may throw BadRequest
    // for HTTP 400 or Failure for an error number; Api::device catches both.
    Handler handler;
};

// Null is the mark Api::device looks for when it decides whether to write Value, so a member that
// has a result must never return null. An empty array is not null and is sent as [].
json none() { return json(); }  // a method: no Value in the envelope

// Returns the Failure instead of throwing it, so that the throw stands in the handler, where both
// reader and compiler see that the path ends.
Failure notImplemented(const std::string& why) { return Failure(kNotImplemented, why); }

// The constant is captured when the row is built and copied for each request, so use this only for
// answers that do not change while the server runs.
Handler value(json v) {
    return [v](C&) { return v; };
}

// A method that is one call of the device with nothing to read.
Handler act(void (Device::*method)()) {
    // Only the pointer to the member function is stored; the device comes from the Call at the
    // time of the request. Whether the mount must be linked is decided by the row's Needs, not
    // here.
    return [method](C& c) {
        (c.dev.*method)();
        return none();
    };
}

Handler refuse(const char* why) {
    // The pointer is kept for the life of the table, so it must be a string literal or another
    // constant. The stated return type is needed because a body that only throws would be deduced
    // as void, which does not fit Handler. Parameters are not looked at, so a refused member
    // answers the same whatever was sent.
    return [why](C&) -> json { throw notImplemented(why); };
}

// Ten significant digits are far finer than the kRateMatch tolerance, so a client that copies a
// rate from the error message sends one that moveAxis accepts.
std::vector<std::string> rateWords(const std::vector<double>& rates) {
    std::vector<std::string> out;
    for (double r : rates) out.push_back(host::formatted("%.10g", r));
    return out;
}

// Puts the separator before each item except the first: {"1", "2"} gives "1, 2", and an empty list
// gives an empty string.
std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + v[i];
    return s;
}

// --- Common members ------------------------------------------------------------------------------

json putConnected(C& c) {
    // Read before anything is done, so a missing or unreadable value ends in HTTP 400 without
    // touching the link.
    bool want = c.boolean("Connected");
    if (want) c.dev.connect();
    else c.dev.disconnect();
    // Connected is synchronous in the interface: wait for this client only.
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::milliseconds(static_cast<long long>(c.connectWaitS() * 1000));
    // Asks every 10 ms, for a connect and a disconnect alike. Running out of time raises an error
    // for this caller but does not call disconnect, so the client can go on polling connecting.
    while (c.dev.connecting()) {
        if (std::chrono::steady_clock::now() > until)
            throw Failure(kDriverError, "the mount did not link in time; poll connecting, or check "
                                        "the serial port and the cable");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The attempt can also end early without a link, in which case the loop stops before the
    // deadline; this test keeps that from being reported as success.
    if (want && !c.dev.connected())
        throw Failure(kDriverError, "the mount did not link; check the serial port and the cable");
    return none();
}

json deviceState(C& c) {
    json v = json::array();
    // Each state is read inside its own try, so one that fails is missing from the list while the
    // others are still reported. Only Failure is caught.
    auto add = [&](const char* name, const std::function<json()>& f) {
        try {
            v.push_back({{"Name", name}, {"Value", f()}});
        } catch (const Failure&) {
            // a state that cannot be read now is left out, as the interface allows
        }
    };
    // The five values below come from a single call of place(), so they belong to the same
    // reading; asking for each one apart could mix positions while the mount moves. If that call
    // fails, all five are left out together.
    Place p{};
    bool havePlace = false;
    try {
        p = c.dev.place();
        havePlace = true;
    } catch (const Failure&) {
    }
    if (havePlace) {
        v.push_back({{"Name", "Altitude"}, {"Value", p.altDeg}});
        v.push_back({{"Name", "Azimuth"}, {"Value", p.azDeg}});
        v.push_back({{"Name", "Declination"}, {"Value", p.decDeg}});
        v.push_back({{"Name", "RightAscension"}, {"Value", p.raHours}});
        v.push_back({{"Name", "SideOfPier"}, {"Value", static_cast<int>(p.side)}});
    }
    // Must agree with the constant answer of the athome member.
    v.push_back({{"Name", "AtHome"}, {"Value", false}});
    add("AtPark", [&] { return json(c.dev.atPark()); });
    add("IsPulseGuiding", [&] { return json(c.dev.pulseGuiding()); });
    add("SiderealTime", [&] { return json(c.dev.siderealTime()); });
    add("Slewing", [&] { return json(c.dev.slewing()); });
    add("Tracking", [&] { return json(c.dev.tracking()); });
    add("UTCDate", [&] { return json(formatUtc(c.dev.utcNow(), kUtcDecimals)); });
    add("TimeStamp", [&] { return json(formatUtc(c.dev.utcNow(), kUtcDecimals)); });
    return v;
}

json rawCommand(C& c) {
    // Read only for the check: a request without these parameters is malformed and gets HTTP 400,
    // and a complete one gets the not implemented error. The order of the two kinds of error
    // depends on these lines coming before the throw.
    c.raw("Command");
    c.raw("Raw");
    throw notImplemented("raw commands are not passed to the mount; use the Telescope members");
}

// A client needs these members before there is a link, to identify the device and to connect, so
// devicestate is the only row here that requires one.
const std::vector<Row> kCommon = {
    {"action", kPut, kAnyState,
     [](C& c) -> json {
         c.raw("Action");
         c.raw("Parameters");
         throw notImplemented("this server has no device-specific actions (supportedactions is empty)");
     }},
    {"commandblind", kPut, kAnyState, rawCommand},
    {"commandbool", kPut, kAnyState, rawCommand},
    {"commandstring", kPut, kAnyState, rawCommand},
    {"connect", kPut, kAnyState, act(&Device::connect)},
    {"disconnect", kPut, kAnyState, act(&Device::disconnect)},
    {"connecting", kGet, kAnyState, [](C& c) { return json(c.dev.connecting()); }},
    {"connected", kGet, kAnyState, [](C& c) { return json(c.dev.connected()); }},
    {"connected", kPut, kAnyState, putConnected},
    {"description", kGet, kAnyState, [](C& c) { return json(c.dev.identity().description); }},
    {"driverinfo", kGet, kAnyState, [](C& c) { return json(c.dev.identity().driverInfo); }},
    {"driverversion", kGet, kAnyState, [](C& c) { return json(c.dev.identity().driverVersion); }},
    {"interfaceversion", kGet, kAnyState, value(4)},
    {"name", kGet, kAnyState, [](C& c) { return json(c.dev.identity().name); }},
    {"supportedactions", kGet, kAnyState, value(json::array())},
    {"devicestate", kGet, kLinked, deviceState},
};

// --- What the telescope is and what it can do ----------------------------------------------------

const char* const kNoOptics = "the optics are not known to this server";

// None of these needs the link, so a client can ask what is possible before it connects. The
// constants describe the other tables and have to change with them: canslew is false because
// slewtocoordinates is refused, and canslewasync is true because slewtocoordinatesasync is served.
const std::vector<Row> kCapabilities = {
    {"alignmentmode", kGet, kAnyState, [](C& c) { return json(c.dev.germanPolar() ? 2 : 1); }},
    {"aperturearea", kGet, kAnyState, refuse(kNoOptics)},
    {"aperturediameter", kGet, kAnyState, refuse(kNoOptics)},
    {"focallength", kGet, kAnyState, refuse(kNoOptics)},
    {"canfindhome", kGet, kAnyState, value(false)},
    {"canpark", kGet, kAnyState, value(true)},
    {"canpulseguide", kGet, kAnyState, value(true)},
    {"cansetdeclinationrate", kGet, kAnyState, value(true)},
    {"cansetguiderates", kGet, kAnyState, value(true)},
    {"cansetpark", kGet, kAnyState, value(false)},
    {"cansetpierside", kGet, kAnyState, value(false)},
    {"cansetrightascensionrate", kGet, kAnyState, value(true)},
    {"cansettracking", kGet, kAnyState, value(true)},
    {"canslew", kGet, kAnyState, value(false)},
    {"canslewaltaz", kGet, kAnyState, value(false)},
    {"canslewaltazasync", kGet, kAnyState, value(false)},
    {"canslewasync", kGet, kAnyState, value(true)},
    {"cansync", kGet, kAnyState, value(true)},
    {"cansyncaltaz", kGet, kAnyState, value(false)},
    {"canunpark", kGet, kAnyState, value(true)},
    {"equatorialsystem", kGet, kAnyState, value(1)},  // topocentric: apparent place
    {"canmoveaxis", kGet, kAnyState, [](C& c) { return json(c.axis() < 2); }},
    {"axisrates", kGet, kAnyState,
     [](C& c) {
         // Starts as an array and not as null, so that axis 2 yields an empty list in Value
         // instead of no Value at all. Each rate is given as a range whose two ends are equal,
         // which tells the client that only these exact speeds exist.
         json v = json::array();
         if (c.axis() < 2)
             for (double r : c.dev.axisRates()) v.push_back({{"Minimum", r}, {"Maximum", r}});
         return v;
     }},
    {"trackingrates", kGet, kAnyState, value(json::array({0, 1, 2}))},
};

// --- Where it points -------------------------------------------------------------------------------

json putDoesRefraction(C& c) {
    // The setting cannot be changed, but asking for the state it already has succeeds; only the
    // opposite value is refused, with the text that fits the direction asked for.
    bool want = c.boolean("DoesRefraction");
    if (want != c.dev.doesRefraction())
        throw notImplemented(want ? "the driver does not ask for refraction, so the server does not apply it"
                                  : "the driver asks for refraction, so the server always applies it");
    return none();
}

// Each coordinate member reads place() anew, so right ascension and declination fetched in two
// requests may belong to different moments; devicestate gives them from one reading.
const std::vector<Row> kPlace = {
    {"rightascension", kGet, kLinked, [](C& c) { return json(c.dev.place().raHours); }},
    {"declination", kGet, kLinked, [](C& c) { return json(c.dev.place().decDeg); }},
    {"altitude", kGet, kLinked, [](C& c) { return json(c.dev.place().altDeg); }},
    {"azimuth", kGet, kLinked, [](C& c) { return json(c.dev.place().azDeg); }},
    {"sideofpier", kGet, kLinked, [](C& c) { return json(static_cast<int>(c.dev.place().side)); }},
    {"sideofpier", kPut, kLinked,
     [](C& c) -> json {
         // Checks the parameter first, so a missing or non-numeric value is HTTP 400 and not the
         // not implemented error.
         c.integer("SideOfPier");
         throw notImplemented("the side of the pier follows from the position; it cannot be set");
     }},
    {"destinationsideofpier", kGet, kLinked,
     [](C& c) {
         // Two declarators in one statement are evaluated from left to right, so when both
         // coordinates are wrong the error is about RightAscension.
         double ra = c.ra(), dec = c.dec();
         return json(static_cast<int>(c.dev.destinationSideOfPier(ra, dec)));
     }},
    {"athome", kGet, kLinked, value(false)},
    {"atpark", kGet, kLinked, [](C& c) { return json(c.dev.atPark()); }},
    {"slewing", kGet, kLinked, [](C& c) { return json(c.dev.slewing()); }},
    {"ispulseguiding", kGet, kLinked, [](C& c) { return json(c.dev.pulseGuiding()); }},
    {"doesrefraction", kGet, kAnyState, [](C& c) { return json(c.dev.doesRefraction()); }},
    {"doesrefraction", kPut, kAnyState, putDoesRefraction},
};

// --- Site and time ---------------------------------------------------------------------------------

json putUtcDate(C& c) {
    // The date is checked for form although it is never used, so that a malformed request is told
    // apart from a proper one that this server does not carry out.
    const std::string& v = c.raw("UTCDate");
    if (!host::parseUtc(v, true))
        throw BadRequest{"parameter UTCDate is not a UTC time like 2016-03-04T17:45:31.1234567Z: \"" + v + "\""};
    throw notImplemented("the server keeps the system clock's time; set the computer's clock instead");
}

json putSlewSettleTime(C& c) {
    long long s = c.integer("SlewSettleTime");
    // The range is tested on the long long, before the cast: a huge number must be refused, not
    // cut down to an int that happens to look valid.
    if (s < 0 || s > kMaxSettleS)
        throw Failure(kInvalidValue, "SlewSettleTime " + std::to_string(s) +
                                         " is out of range: it must be from 0 to " + std::to_string(kMaxSettleS) + " seconds");
    c.dev.setSlewSettleTime(static_cast<int>(s));
    return none();
}

// Site, clock and settle time can be read and set without a link, so a client may prepare them
// before it connects.
const std::vector<Row> kSiteAndTime = {
    {"sitelatitude", kGet, kAnyState, [](C& c) { return json(c.dev.siteLatitude()); }},
    {"sitelatitude", kPut, kAnyState,
     [](C& c) {
         // Each of the three site members sets one value and passes an empty optional in the
         // places of the other two, so the position in the argument list decides which one is
         // meant: latitude, longitude, elevation.
         c.dev.setSite(c.numberIn("SiteLatitude", -90, 90, "degrees"), std::nullopt, std::nullopt);
         return none();
     }},
    {"sitelongitude", kGet, kAnyState, [](C& c) { return json(c.dev.siteLongitude()); }},
    {"sitelongitude", kPut, kAnyState,
     [](C& c) {
         c.dev.setSite(std::nullopt, c.numberIn("SiteLongitude", -180, 180, "degrees (east positive)"),
                       std::nullopt);
         return none();
     }},
    {"siteelevation", kGet, kAnyState, [](C& c) { return json(c.dev.siteElevation()); }},
    {"siteelevation", kPut, kAnyState,
     [](C& c) {
         c.dev.setSite(std::nullopt, std::nullopt, c.numberIn("SiteElevation", -300, 10000, "metres"));
         return none();
     }},
    {"siderealtime", kGet, kAnyState, [](C& c) { return json(c.dev.siderealTime()); }},
    {"utcdate", kGet, kAnyState, [](C& c) { return json(formatUtc(c.dev.utcNow(), kUtcDecimals)); }},
    {"utcdate", kPut, kAnyState, putUtcDate},
    {"slewsettletime", kGet, kAnyState, [](C& c) { return json(c.dev.slewSettleTime()); }},
    {"slewsettletime", kPut, kAnyState, putSlewSettleTime},
};

// --- Targets, kept by the server for slewtotargetasync and synctotarget; slews and syncs -----------

void setTarget(C& c, double ra, double dec) {
    // Both halves are written under one lock, and target() reads both under the same lock, so a
    // slew in another thread cannot pick up the new right ascension with the old declination.
    std::lock_guard<std::mutex> lock(c.targetMutex());
    c.targetRa() = ra;
    c.targetDec() = dec;
}

// Needs both halves, which may have been set by separate PUTs; with only one of them the result is
// an invalid operation. It returns copies, so the mutex is free again before the device is called.
std::pair<double, double> target(C& c) {
    std::lock_guard<std::mutex> lock(c.targetMutex());
    if (!c.targetRa() || !c.targetDec())
        throw Failure(kInvalidOperation, "set targetrightascension and targetdeclination first");
    return std::make_pair(*c.targetRa(), *c.targetDec());
}

// A target coordinate's GET and PUT, on its slot in the server.
using TargetSlot = std::optional<double>& (C::*)();

// The slot is a pointer to one of Call's accessors, which lets one function serve both
// coordinates. The lock is taken before the slot is read and held until the value has been copied
// into the JSON.
Handler getTarget(TargetSlot slot, const char* unset) {
    return [slot, unset](C& c) {
        std::lock_guard<std::mutex> lock(c.targetMutex());
        if (!(c.*slot)()) throw Failure(kInvalidOperation, unset);
        return json(*(c.*slot)());
    };
}

Handler putTarget(TargetSlot slot, const char* parameter, double lo, double hi, const char* unit, bool hiOpen) {
    return [=](C& c) {
        // Parsed and range-checked before the lock is taken, so a bad value leaves the old target
        // as it was and the mutex is held for the assignment only.
        double v = c.numberIn(parameter, lo, hi, unit, hiOpen);
        std::lock_guard<std::mutex> lock(c.targetMutex());
        (c.*slot)() = v;
        return none();
    };
}

// A slew or a sync: to the coordinates given, which become the target, or to the target set.
using PointAt = void (Device::*)(double raHours, double decDeg);

Handler toCoordinates(PointAt pointAt) {
    return [pointAt](C& c) {
        // Both coordinates are read and checked before anything changes, so a bad declination
        // leaves the old target in place. The target is stored before the device is called and
        // therefore stays set even if that call throws.
        double ra = c.ra(), dec = c.dec();
        setTarget(c, ra, dec);
        (c.dev.*pointAt)(ra, dec);
        return none();
    };
}

Handler toTarget(PointAt pointAt) {
    return [pointAt](C& c) {
        // Throws when the target is incomplete, before the device is called.
        auto t = target(c);
        (c.dev.*pointAt)(t.first, t.second);
        return none();
    };
}

json altAz(C& c) {
    // Reads the parameters only to answer a malformed request with HTTP 400; their ranges do not
    // matter because the call is refused in any case.
    c.number("Azimuth");
    c.number("Altitude");
    throw notImplemented("an equatorial mount is pointed in right ascension and declination: use "
                         "slewtocoordinatesasync");
}

// Synchronous slews would hold the mount for the whole slew.
const char* const kNoSynchronousSlew = "synchronous slews are not served, so that other clients are never kept "
                                       "waiting: use slewtocoordinatesasync (or slewtotargetasync) and poll slewing";

// The refused members are marked kAnyState so that a client learns they are not served even
// without a link, instead of being told to connect first. Targets live in the server and need no
// link either; the members that move, sync or stop the mount do.
const std::vector<Row> kTargetsAndSlews = {
    {"targetrightascension", kGet, kAnyState,
     getTarget(&C::targetRa, "no target right ascension has been set yet: PUT targetrightascension first")},
    {"targetrightascension", kPut, kAnyState,
     putTarget(&C::targetRa, "TargetRightAscension", 0, 24, "hours", true)},
    {"targetdeclination", kGet, kAnyState,
     getTarget(&C::targetDec, "no target declination has been set yet: PUT targetdeclination first")},
    {"targetdeclination", kPut, kAnyState, putTarget(&C::targetDec, "TargetDeclination", -90, 90, "degrees", false)},
    {"slewtocoordinates", kPut, kAnyState, refuse(kNoSynchronousSlew)},
    {"slewtotarget", kPut, kAnyState, refuse(kNoSynchronousSlew)},
    {"slewtoaltaz", kPut, kAnyState, altAz},
    {"slewtoaltazasync", kPut, kAnyState, altAz},
    {"synctoaltaz", kPut, kAnyState, altAz},
    {"slewtocoordinatesasync", kPut, kLinked, toCoordinates(&Device::slewTo)},
    {"slewtotargetasync", kPut, kLinked, toTarget(&Device::slewTo)},
    {"synctocoordinates", kPut, kLinked, toCoordinates(&Device::syncTo)},
    {"synctotarget", kPut, kLinked, toTarget(&Device::syncTo)},
    {"abortslew", kPut, kLinked, act(&Device::abortSlew)},
};

// --- Park: the fixed pole position; moves and guiding ----------------------------------------------

json moveAxis(C& c) {
    int axis = c.axis();
    double rate = c.number("Rate");
    // Must come before the comparisons below: NaN equals neither 0 nor any listed rate, and would
    // end in the message about the list of rates.
    if (!std::isfinite(rate)) throw Failure(kInvalidValue, "Rate must be a finite number of degrees per second");
    if (axis == 2) throw notImplemented("the mount has no tertiary axis");
    // Zero stops the axis and is handled before the search, since it is accepted whether or not
    // axisRates lists it. The client's ID goes along here as it does when a move starts.
    if (rate == 0) {
        c.dev.stopAxis(axis, c.client());
        return none();
    }
    // A rate as axisrates gives it, to a millionth of itself (clients print fewer digits);
    // neighbouring rates are at least twice apart.
    std::vector<double> rates = c.dev.axisRates();
    // The size of the rate picks the entry and its sign picks the direction; the device is given
    // the index, not the number sent. With a listed rate of 2, a request for -2.000001 differs by
    // 0.000001, within the allowed 0.000002, and so moves at that entry in the negative direction.
    // 2.00001 is too far off and is refused.
    for (size_t i = 0; i < rates.size(); ++i)
        if (std::fabs(std::fabs(rate) - rates[i]) <= kRateMatch * rates[i]) {
            c.dev.moveAxis(axis, static_cast<int>(i), rate > 0, c.client());
            return none();
        }
    throw Failure(kInvalidValue, "Rate " + c.raw("Rate") +
                                     " is none of the mount's rates (degrees per second, either sign, 0 "
                                     "stops): " + joined(rateWords(rates)));
}

json pulseGuide(C& c) {
    // Both parameters are read before either range is tested, so a Direction of 5 with no Duration
    // is HTTP 400 for the missing parameter and not an invalid value.
    long long d = c.integer("Direction");
    long long ms = c.integer("Duration");
    if (d < 0 || d > 3)
        throw Failure(kInvalidValue, "Direction " + std::to_string(d) + " is not one of 0 north, 1 south, 2 east, 3 west");
    // The limit also makes sure the number fits the int passed on below. Zero is allowed and is
    // handed to the device like any other duration.
    if (ms < 0 || ms > kMaxPulseMs)
        throw Failure(kInvalidValue, "Duration " + std::to_string(ms) +
                                         " ms is out of range: it must be from 0 to " + std::to_string(kMaxPulseMs) + " ms");
    c.dev.pulseGuide(static_cast<GuideDirection>(d), static_cast<int>(ms));
    return none();
}

// One guide rate serves both axes: setting either (each member its own parameter) sets both.
Handler putGuideRate(const char* parameter) {
    return [parameter](C& c) {
        c.dev.setGuideRate(c.number(parameter));
        return none();
    };
}

// As in the table of slews, members that are refused or only read or set a guide rate need no
// link, while those that move, park or guide the mount do.
const std::vector<Row> kParkAndMoves = {
    {"park", kPut, kLinked, act(&Device::park)},
    {"unpark", kPut, kLinked, act(&Device::unpark)},
    {"setpark", kPut, kAnyState, refuse("the park position is fixed at the pole")},
    {"findhome", kPut, kAnyState, refuse("the mount has no home position")},
    {"moveaxis", kPut, kLinked, moveAxis},
    {"pulseguide", kPut, kLinked, pulseGuide},
    {"guideraterightascension", kGet, kAnyState, [](C& c) { return json(c.dev.guideRate()); }},
    {"guideraterightascension", kPut, kAnyState, putGuideRate("GuideRateRightAscension")},
    {"guideratedeclination", kGet, kAnyState, [](C& c) { return json(c.dev.guideRate()); }},
    {"guideratedeclination", kPut, kAnyState, putGuideRate("GuideRateDeclination")},
};

// --- Tracking ---------------------------------------------------------------------------------------

json putTrackingRate(C& c) {
    long long r = c.integer("TrackingRate");
    // These three numbers are the ones the trackingrates member lists, so the two have to change
    // together. The test also keeps the cast below within the values the message names.
    if (r < 0 || r > 2)
        throw Failure(kInvalidValue, "TrackingRate " + std::to_string(r) + " is not served: 0 sidereal, 1 lunar, 2 solar");
    c.dev.setTrackingRate(static_cast<DriveRate>(r));
    return none();
}

// Every row here needs the link, reading included, so without one a client gets the not connected
// error instead of a stored or default value.
const std::vector<Row> kTracking = {
    {"tracking", kGet, kLinked, [](C& c) { return json(c.dev.tracking()); }},
    {"tracking", kPut, kLinked,
     [](C& c) {
         c.dev.setTracking(c.boolean("Tracking"));
         return none();
     }},
    {"trackingrate", kGet, kLinked, [](C& c) { return json(static_cast<int>(c.dev.trackingRate())); }},
    {"trackingrate", kPut, kLinked, putTrackingRate},
    {"rightascensionrate", kGet, kLinked, [](C& c) { return json(c.dev.rightAscensionRate()); }},
    {"rightascensionrate", kPut, kLinked,
     [](C& c) {
         double v = c.numberIn("RightAscensionRate", -1e4, 1e4, "seconds of right ascension per sidereal second");
         // setRates takes both axes at once, so the declination rate in force is read back and
         // passed on; a constant 0 in its place would cancel an offset the client had set before.
         c.dev.setRates(v, c.dev.declinationRate());
         return none();
     }},
    {"declinationrate", kGet, kLinked, [](C& c) { return json(c.dev.declinationRate()); }},
    {"declinationrate", kPut, kLinked,
     [](C& c) {
         double v = c.numberIn("DeclinationRate", -1e5, 1e5, "arcseconds per second");
         // The mirror of rightascensionrate: the right ascension rate is read back so that it
         // survives the change.
         c.dev.setRates(c.dev.rightAscensionRate(), v);
         return none();
     }},
};

}  // namespace

// What a member does for each way of asking, and whether that needs the mount linked.
struct MemberDef {
    // An empty handler means that the member cannot be asked in this way; Api::device tests for
    // that and answers HTTP 400.
    struct Way {
        Handler handler;
        bool needsLink = false;
    };
    Way get, put;
};

// The member table, by name, from the rows of every part.
static const std::map<std::string, MemberDef>& members() {
    // Built on the first call, and C++ makes sure that one thread builds it while others wait.
    // Afterwards it is only read, so requests need no lock to look members up.
    static const std::map<std::string, MemberDef> table = [] {
        std::map<std::string, MemberDef> m;
        for (const std::vector<Row>* part :
             {&kCommon, &kCapabilities, &kPlace, &kSiteAndTime, &kTargetsAndSlews, &kParkAndMoves, &kTracking})
            for (const Row& row : *part) {
                // The first row with a name creates the entry and a second one fills in its other
                // half: "tracking" gets both get and put this way. Two rows with the same name and
                // method would leave the later one in force.
                MemberDef& def = m[row.name];
                (row.method == kGet ? def.get : def.put) = MemberDef::Way{row.handler, row.needs == kLinked};
            }
        return m;
    }();
    return table;
}

// Keeps a reference to the device, which must therefore outlive the Api.
Api::Api(Device& device, ServerInfo info) : dev_(device), info_(std::move(info)) {}

// The names come out in alphabetical order, as the map keeps them, and a member with both GET and
// PUT appears once.
std::vector<std::string> Api::memberNames() {
    std::vector<std::string> out;
    for (const auto& kv : members()) out.push_back(kv.first);
    return out;
}

namespace {

// ClientID and ClientTransactionID are optional, but when given they are whole numbers from
// 0 to 2^32 - 1 (ASCOM's own Python client picks its ClientID from 0 to 65535): anything else
// is a request that cannot be understood.
std::optional<std::string> badClientIds(const Request& r) {
    // Checks every occurrence of both names, although clientTx and Call::find use only the first.
    // 4294967296 parses but is one too large and is refused. A wrongly cased name in a PUT does
    // not match and is ignored, as if it had not been sent.
    for (const char* name : {"ClientID", "ClientTransactionID"})
        for (const auto& p : r.params)
            if (nameMatches(r, p.first, name)) {
                auto n = parseInteger(p.second);
                // An unsigned number has no minus sign, not even on a zero ("-0").
                if (!n || *n < 0 || *n > 0xFFFFFFFFLL || p.second.find('-') != std::string::npos)
                    return std::string("parameter ") + name + " must be a whole number from 0 to 4294967295, not \"" +
                           p.second + "\"";
            }
    return std::nullopt;
}

// Gives 0 when the client sent no ID. Both callers run badClientIds first; the range is still
// tested here because the cast would otherwise wrap a larger number.
std::uint32_t clientTx(const Request& r) {
    for (const auto& p : r.params)
        if (nameMatches(r, p.first, "ClientTransactionID")) {
            auto n = parseInteger(p.second);
            return n && *n >= 0 && *n <= 0xFFFFFFFFLL ? static_cast<std::uint32_t>(*n) : 0;
        }
    return 0;
}

// Expects a path that starts with '/', which handle has checked. "/api/v1/telescope/0/tracking"
// gives five segments. Empty parts are kept, so a trailing slash adds a sixth, empty segment and
// the path is refused.
std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> segments;
    size_t i = 1;  // after the leading '/'
    // The test is <= and not <, so that a path ending in '/' still yields its empty last segment.
    // After the last segment i is size + 1, which ends the loop.
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        segments.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return segments;
}

}  // namespace

Reply Api::handle(const Request& r) {
    if (r.method != "GET" && r.method != "PUT")
        return text(400, "method " + r.method + " is not used by the Alpaca API: use GET or PUT");
    if (r.path.empty() || r.path[0] != '/') return text(400, "the path must start with /");
    std::vector<std::string> segments = split(r.path);
    if (segments.size() >= 1 && segments[0] == "management") {
        // Cuts off the 11 characters of "/management" and keeps the slash that follows:
        // "/management/v1/description" leaves "/v1/description", and "/management" alone leaves an
        // empty string, which management answers with HTTP 400.
        std::string rest = r.path.substr(std::string("/management").size());
        return management(r, rest);
    }
    if (segments.size() != 5 || segments[0] != "api" || segments[1] != "v1")
        return text(400, "not an Alpaca device path: expected /api/v1/telescope/0/{member}");
    if (segments[2] != "telescope")
        return text(400, "no device of type \"" + segments[2] + "\" here: this server has telescope 0 only "
                         "(device types and members are lower case)");
    // Compared as text, so "00" is refused too.
    if (segments[3] != "0") return text(400, "no telescope number \"" + segments[3] + "\" here: this server has telescope 0 only");
    // Set only after the path has been accepted as one of telescope 0, so management calls and
    // wrong paths do not count as use of the device.
    lastDeviceCallNs_ = std::chrono::steady_clock::now().time_since_epoch().count();
    return device(r, segments[4]);
}

double Api::secondsSinceDeviceCall() const {
    // Loaded once, so that the test for 0 and the subtraction work on the same value even if a
    // request comes in between.
    const long long at = lastDeviceCallNs_.load();
    if (at == 0) return -1;
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    // The difference is in the steady clock's own ticks, so it is wrapped in that clock's duration
    // and converted from there: with nanosecond ticks, 2500000000 becomes 2.5 seconds.
    return std::chrono::duration<double>(std::chrono::steady_clock::duration(now - at)).count();
}

namespace {

// Holds the four fields that every JSON reply carries; the caller adds Value where there is one.
// Number 0 with an empty message stands for success.
json envelope(std::uint32_t clientTx, std::uint32_t serverTx, int number, const std::string& message) {
    return json{{"ClientTransactionID", clientTx},
                {"ServerTransactionID", serverTx},
                {"ErrorNumber", number},
                {"ErrorMessage", message}};
}

// The status is 200 for device errors as well: the client finds those in ErrorNumber, and HTTP 400
// is kept for requests that could not be interpreted.
Reply jsonReply(const json& j) {
    Reply r;
    r.status = 200;
    r.body = j.dump();
    return r;
}

}  // namespace

Reply Api::device(const Request& r, const std::string& member) {
    const auto& table = members();
    auto it = table.find(member);
    if (it == table.end())
        return text(400, "telescope has no member \"" + member + "\" (member names are lower case)");
    // The member exists but may lack this way of asking, which the next test finds out from the
    // empty handler.
    const MemberDef::Way& way = r.method == "GET" ? it->second.get : it->second.put;
    if (!way.handler)
        return text(400, member + (r.method == "GET" ? " cannot be read with GET: it is a PUT member"
                                                     : " cannot be set with PUT: it is read with GET"));
    // Has to come before the handler runs: a request with a bad ID must not move the mount, and no
    // envelope could be filled in for it.
    if (auto bad = badClientIds(r)) return text(400, *bad);
    const std::uint32_t ctx = clientTx(r);
    Call call{*this, dev_, r};
    json value;
    int number = 0;
    std::string message;
    try {
        // The link is checked before the handler reads its parameters, so on an unlinked mount a
        // kLinked member with a missing parameter answers not connected, not HTTP 400.
        if (way.needsLink && !dev_.connected()) {
            const std::string lost = dev_.linkLost();
            throw Failure(kNotConnected, "the telescope is not connected" + (lost.empty() ? "" : " (" + lost + ")") +
                                             ": PUT connected=true (or connect) first");
        }
        value = way.handler(call);
    } catch (const BadRequest& e) {
        // Returns at once, so a request that ends in HTTP 400 uses up no server transaction
        // number.
        return text(400, e.message);
    } catch (const Failure& f) {
        number = f.number();
        message = f.what();
    }
    // The atomic increment gives requests running at the same time different numbers, and the
    // first one is 1. Calls that ended in a Failure are counted too.
    const std::uint32_t stx = ++serverTx_;
    json j = envelope(ctx, stx, number, message);
    // Value is left out after an error and for methods that return none(). False, 0 and an empty
    // array are not null and are sent.
    if (number == 0 && !value.is_null()) j["Value"] = value;
    return jsonReply(j);
}

Reply Api::management(const Request& r, const std::string& rest) {
    if (r.method != "GET") return text(400, "the management API is read with GET");
    if (auto bad = badClientIds(r)) return text(400, *bad);
    json value;
    // rest begins with the slash after "/management", so the names are compared with it. The
    // version list has no version in its path, while the other two do.
    if (rest == "/apiversions") {
        value = json::array({1});
    } else if (rest == "/v1/description") {
        value = {{"ServerName", info_.serverName},
                 {"Manufacturer", info_.manufacturer},
                 {"ManufacturerVersion", info_.version},
                 {"Location", info_.location}};
    } else if (rest == "/v1/configureddevices") {
        // An array even though there is one device, since clients expect a list. The type and
        // number have to match the "telescope" and "0" that handle accepts in a device path.
        value = json::array({json{{"DeviceName", info_.deviceName},
                                  {"DeviceType", "Telescope"},
                                  {"DeviceNumber", 0},
                                  {"UniqueID", info_.uniqueId}}});
    } else {
        return text(400, "no management member \"" + rest +
                             "\": there are /management/apiversions, /management/v1/description and "
                             "/management/v1/configureddevices");
    }
    // Takes its number from the same counter as the device calls, so numbers are not repeated
    // between the two kinds of reply. Unknown members have already returned above and use none.
    json j = envelope(clientTx(r), ++serverTx_, 0, "");
    j["Value"] = value;
    return jsonReply(j);
}

}  // namespace alpaca
