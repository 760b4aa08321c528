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

namespace alpaca {

using nlohmann::json;

namespace {

// A request the server cannot interpret: HTTP 400 with this text.
struct BadRequest {
    std::string message;
};

bool iequals(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return i == a.size() && !b[i];
}

Reply text(int status, const std::string& message) {
    Reply r;
    r.status = status;
    r.body = message;
    r.contentType = "text/plain; charset=utf-8";
    return r;
}

}  // namespace

std::optional<double> parseNumber(const std::string& text) {
    const char* b = text.data();
    const char* e = b + text.size();
    if (b != e && *b == '+') ++b;
    if (b == e) return std::nullopt;
    double v = 0;
    auto res = std::from_chars(b, e, v);
    if (res.ec != std::errc() || res.ptr != e) return std::nullopt;
    return v;  // may be NaN or infinite: the caller decides whether that is a value
}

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

std::optional<bool> parseBool(const std::string& text) {
    if (iequals(text, "true")) return true;
    if (iequals(text, "false")) return false;
    return std::nullopt;
}

std::optional<double> parseUtcDate(const std::string& t) {
    int y, mo, d, h, mi, s, n = 0;
    if (std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &n) != 6 ||
        n != 19)
        return std::nullopt;
    size_t i = 19;
    double frac = 0, scale = 0.1;
    if (i < t.size() && t[i] == '.') {
        ++i;
        if (i >= t.size() || !(t[i] >= '0' && t[i] <= '9')) return std::nullopt;
        for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, scale /= 10) frac += (t[i] - '0') * scale;
    }
    if (i + 1 != t.size() || t[i] != 'Z') return std::nullopt;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return static_cast<double>(timegm(&tm)) + frac;
}

std::string formatUtcDate(double unixSeconds) {
    double whole = std::floor(unixSeconds);
    long long ticks = std::llround((unixSeconds - whole) * 1e7);
    if (ticks >= 10000000) {
        ticks -= 10000000;
        whole += 1;
    }
    std::time_t tt = static_cast<std::time_t>(whole);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%07lldZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ticks);
    return buf;
}

// A parameter's name as a client may write it: a GET query's in any case, a PUT form's exactly
// (ConformU sends a wrongly cased PUT name and expects it to count as absent).
namespace {
bool nameMatches(const Request& r, const std::string& given, const char* name) {
    return r.method == "PUT" ? given == name : iequals(given, name);
}
}  // namespace

// One request on its way through a member: its parameters, read by name.
struct Api::Call {
    Api& api;
    Device& dev;
    const Request& req;

    std::mutex& targetMutex() { return api.targetMutex_; }
    std::optional<double>& targetRa() { return api.targetRa_; }
    std::optional<double>& targetDec() { return api.targetDec_; }
    double connectWaitS() const { return api.connectWaitS_; }

    const std::string* find(const char* name) const {
        for (const auto& p : req.params)
            if (nameMatches(req, p.first, name)) return &p.second;
        return nullptr;
    }
    const std::string& raw(const char* name) const {
        const std::string* v = find(name);
        if (!v) throw BadRequest{std::string("missing parameter ") + name};
        return *v;
    }
    double number(const char* name) const {
        const std::string& v = raw(name);
        auto n = parseNumber(v);
        if (!n) throw BadRequest{std::string("parameter ") + name + " is not a number: \"" + v + "\""};
        return *n;
    }
    // A number that must be finite and within [lo, hi] (or [lo, hi) when hiOpen).
    double numberIn(const char* name, double lo, double hi, const char* unit, bool hiOpen = false) const {
        double v = number(name);
        if (!std::isfinite(v) || v < lo || v > hi || (hiOpen && v >= hi)) {
            char buf[200];
            std::snprintf(buf, sizeof buf, "%s %s is out of range: it must be from %g to %s%g %s",
                          name, raw(name).c_str(), lo, hiOpen ? "below " : "", hi, unit);
            throw Failure(kInvalidValue, buf);
        }
        return v;
    }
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
        const std::string* v = find("ClientID");
        const auto n = v ? parseInteger(*v) : std::nullopt;
        return n ? std::to_string(*n) : std::string();
    }

    double ra() const { return numberIn("RightAscension", 0, 24, "hours", true); }
    double dec() const { return numberIn("Declination", -90, 90, "degrees"); }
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

using Handler = std::function<json(Api::Call&)>;
}

struct MemberDef {
    Handler get;
    Handler put;
    bool needsLink;
};

namespace {

json none() { return json(); }  // a method: no Value in the envelope

Failure notImplemented(const std::string& why) { return Failure(kNotImplemented, why); }

std::vector<std::string> rateWords(const std::vector<double>& rates) {
    std::vector<std::string> out;
    for (double r : rates) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.10g", r);
        out.push_back(buf);
    }
    return out;
}

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + v[i];
    return s;
}

}  // namespace

// The table of members: name -> how to GET it, how to PUT it, whether it needs the mount linked.
static const std::map<std::string, MemberDef>& members() {
    using C = Api::Call;
    static const std::map<std::string, MemberDef> table = [] {
        std::map<std::string, MemberDef> m;
        auto ro = [&](const char* name, bool link, Handler g) { m[name] = MemberDef{std::move(g), nullptr, link}; };
        auto rw = [&](const char* name, bool link, Handler g, Handler p) {
            m[name] = MemberDef{std::move(g), std::move(p), link};
        };
        auto wo = [&](const char* name, bool link, Handler p) { m[name] = MemberDef{nullptr, std::move(p), link}; };
        auto constant = [&](const char* name, json v) {
            ro(name, false, [v](C&) { return v; });
        };

        // Common members.
        wo("action", false, [](C& c) -> json {
            c.raw("Action");
            c.raw("Parameters");
            throw notImplemented("this server has no device-specific actions (supportedactions is empty)");
        });
        for (const char* n : {"commandblind", "commandbool", "commandstring"})
            wo(n, false, [](C& c) -> json {
                c.raw("Command");
                c.raw("Raw");
                throw notImplemented("raw commands are not passed to the mount; use the Telescope members");
            });
        wo("connect", false, [](C& c) {
            c.dev.connect();
            return none();
        });
        wo("disconnect", false, [](C& c) {
            c.dev.disconnect();
            return none();
        });
        ro("connecting", false, [](C& c) { return json(c.dev.connecting()); });
        rw("connected", false, [](C& c) { return json(c.dev.connected()); },
           [](C& c) {
               bool want = c.boolean("Connected");
               if (want) c.dev.connect();
               else c.dev.disconnect();
               // Connected is synchronous in the interface: wait for this client only.
               auto until = std::chrono::steady_clock::now() +
                            std::chrono::milliseconds(static_cast<long long>(c.connectWaitS() * 1000));
               while (c.dev.connecting()) {
                   if (std::chrono::steady_clock::now() > until)
                       throw Failure(kDriverError, "the mount did not link in time; poll connecting, or check "
                                                   "the serial port and the cable");
                   std::this_thread::sleep_for(std::chrono::milliseconds(10));
               }
               if (want && !c.dev.connected())
                   throw Failure(kDriverError, "the mount did not link; check the serial port and the cable");
               return none();
           });
        ro("description", false, [](C& c) { return json(c.dev.identity().description); });
        ro("driverinfo", false, [](C& c) { return json(c.dev.identity().driverInfo); });
        ro("driverversion", false, [](C& c) { return json(c.dev.identity().driverVersion); });
        constant("interfaceversion", 4);
        ro("name", false, [](C& c) { return json(c.dev.identity().name); });
        constant("supportedactions", json::array());
        ro("devicestate", true, [](C& c) {
            json v = json::array();
            auto add = [&](const char* name, const std::function<json()>& f) {
                try {
                    v.push_back({{"Name", name}, {"Value", f()}});
                } catch (const Failure&) {
                    // a state that cannot be read now is left out, as the interface allows
                }
            };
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
            v.push_back({{"Name", "AtHome"}, {"Value", false}});
            add("AtPark", [&] { return json(c.dev.atPark()); });
            add("IsPulseGuiding", [&] { return json(c.dev.pulseGuiding()); });
            add("SiderealTime", [&] { return json(c.dev.siderealTime()); });
            add("Slewing", [&] { return json(c.dev.slewing()); });
            add("Tracking", [&] { return json(c.dev.tracking()); });
            add("UTCDate", [&] { return json(formatUtcDate(c.dev.utcNow())); });
            add("TimeStamp", [&] { return json(formatUtcDate(c.dev.utcNow())); });
            return v;
        });

        // Telescope: what it is and what it can do.
        ro("alignmentmode", false, [](C& c) { return json(c.dev.germanPolar() ? 2 : 1); });
        for (const char* n : {"aperturearea", "aperturediameter", "focallength"})
            ro(n, false, [](C&) -> json {
                throw notImplemented("the optics are not known to this server");
            });
        constant("canfindhome", false);
        constant("canpark", true);
        constant("canpulseguide", true);
        constant("cansetdeclinationrate", true);
        constant("cansetguiderates", true);
        constant("cansetpark", false);
        constant("cansetpierside", false);
        constant("cansetrightascensionrate", true);
        constant("cansettracking", true);
        constant("canslew", false);
        constant("canslewaltaz", false);
        constant("canslewaltazasync", false);
        constant("canslewasync", true);
        constant("cansync", true);
        constant("cansyncaltaz", false);
        constant("canunpark", true);
        constant("equatorialsystem", 1);  // topocentric: apparent place
        ro("canmoveaxis", false, [](C& c) { return json(c.axis() < 2); });
        ro("axisrates", false, [](C& c) {
            json v = json::array();
            if (c.axis() < 2)
                for (double r : c.dev.axisRates()) v.push_back({{"Minimum", r}, {"Maximum", r}});
            return v;
        });
        constant("trackingrates", json::array({0, 1, 2}));

        // Where it points.
        ro("rightascension", true, [](C& c) { return json(c.dev.place().raHours); });
        ro("declination", true, [](C& c) { return json(c.dev.place().decDeg); });
        ro("altitude", true, [](C& c) { return json(c.dev.place().altDeg); });
        ro("azimuth", true, [](C& c) { return json(c.dev.place().azDeg); });
        rw("sideofpier", true, [](C& c) { return json(static_cast<int>(c.dev.place().side)); },
           [](C& c) -> json {
               c.integer("SideOfPier");
               throw notImplemented("the side of the pier follows from the position; it cannot be set");
           });
        ro("destinationsideofpier", true, [](C& c) {
            double ra = c.ra(), dec = c.dec();
            return json(static_cast<int>(c.dev.destinationSideOfPier(ra, dec)));
        });
        ro("athome", true, [](C&) { return json(false); });
        ro("atpark", true, [](C& c) { return json(c.dev.atPark()); });
        ro("slewing", true, [](C& c) { return json(c.dev.slewing()); });
        ro("ispulseguiding", true, [](C& c) { return json(c.dev.pulseGuiding()); });
        rw("doesrefraction", false, [](C& c) { return json(c.dev.doesRefraction()); },
           [](C& c) {
               bool want = c.boolean("DoesRefraction");
               if (want != c.dev.doesRefraction())
                   throw notImplemented(want ? "the driver does not ask for refraction, so the server does not apply it"
                                             : "the driver asks for refraction, so the server always applies it");
               return none();
           });

        // Site and time.
        rw("sitelatitude", false, [](C& c) { return json(c.dev.siteLatitude()); },
           [](C& c) {
               c.dev.setSite(c.numberIn("SiteLatitude", -90, 90, "degrees"), std::nullopt, std::nullopt);
               return none();
           });
        rw("sitelongitude", false, [](C& c) { return json(c.dev.siteLongitude()); },
           [](C& c) {
               c.dev.setSite(std::nullopt, c.numberIn("SiteLongitude", -180, 180, "degrees (east positive)"),
                             std::nullopt);
               return none();
           });
        rw("siteelevation", false, [](C& c) { return json(c.dev.siteElevation()); },
           [](C& c) {
               c.dev.setSite(std::nullopt, std::nullopt, c.numberIn("SiteElevation", -300, 10000, "metres"));
               return none();
           });
        ro("siderealtime", false, [](C& c) { return json(c.dev.siderealTime()); });
        rw("utcdate", false, [](C& c) { return json(formatUtcDate(c.dev.utcNow())); },
           [](C& c) -> json {
               const std::string& v = c.raw("UTCDate");
               if (!parseUtcDate(v))
                   throw BadRequest{"parameter UTCDate is not a UTC time like 2016-03-04T17:45:31.1234567Z: \"" + v +
                                    "\""};
               throw notImplemented("the server keeps the system clock's time; set the computer's clock instead");
           });
        rw("slewsettletime", false, [](C& c) { return json(c.dev.slewSettleTime()); },
           [](C& c) {
               long long s = c.integer("SlewSettleTime");
               if (s < 0 || s > 3600)
                   throw Failure(kInvalidValue, "SlewSettleTime " + std::to_string(s) +
                                                    " is out of range: it must be from 0 to 3600 seconds");
               c.dev.setSlewSettleTime(static_cast<int>(s));
               return none();
           });

        // Targets, kept by the server for slewtotargetasync and synctotarget.
        rw("targetrightascension", false,
           [](C& c) {
               std::lock_guard<std::mutex> lock(c.targetMutex());
               if (!c.targetRa())
                   throw Failure(kInvalidOperation, "no target right ascension has been set yet: PUT "
                                                    "targetrightascension first");
               return json(*c.targetRa());
           },
           [](C& c) {
               double v = c.numberIn("TargetRightAscension", 0, 24, "hours", true);
               std::lock_guard<std::mutex> lock(c.targetMutex());
               c.targetRa() = v;
               return none();
           });
        rw("targetdeclination", false,
           [](C& c) {
               std::lock_guard<std::mutex> lock(c.targetMutex());
               if (!c.targetDec())
                   throw Failure(kInvalidOperation, "no target declination has been set yet: PUT "
                                                    "targetdeclination first");
               return json(*c.targetDec());
           },
           [](C& c) {
               double v = c.numberIn("TargetDeclination", -90, 90, "degrees");
               std::lock_guard<std::mutex> lock(c.targetMutex());
               c.targetDec() = v;
               return none();
           });

        // Slews and syncs. Synchronous slews would hold the mount for the whole slew.
        for (const char* n : {"slewtocoordinates", "slewtotarget"})
            wo(n, false, [](C&) -> json {
                throw notImplemented("synchronous slews are not served, so that other clients are never kept "
                                     "waiting: use slewtocoordinatesasync (or slewtotargetasync) and poll slewing");
            });
        for (const char* n : {"slewtoaltaz", "slewtoaltazasync", "synctoaltaz"})
            wo(n, false, [](C& c) -> json {
                c.number("Azimuth");
                c.number("Altitude");
                throw notImplemented("an equatorial mount is pointed in right ascension and declination: use "
                                     "slewtocoordinatesasync");
            });
        auto setTarget = [](C& c, double ra, double dec) {
            std::lock_guard<std::mutex> lock(c.targetMutex());
            c.targetRa() = ra;
            c.targetDec() = dec;
        };
        auto target = [](C& c) {
            std::lock_guard<std::mutex> lock(c.targetMutex());
            if (!c.targetRa() || !c.targetDec())
                throw Failure(kInvalidOperation, "set targetrightascension and targetdeclination first");
            return std::make_pair(*c.targetRa(), *c.targetDec());
        };
        wo("slewtocoordinatesasync", true, [setTarget](C& c) {
            double ra = c.ra(), dec = c.dec();
            setTarget(c, ra, dec);
            c.dev.slewTo(ra, dec);
            return none();
        });
        wo("slewtotargetasync", true, [target](C& c) {
            auto t = target(c);
            c.dev.slewTo(t.first, t.second);
            return none();
        });
        wo("synctocoordinates", true, [setTarget](C& c) {
            double ra = c.ra(), dec = c.dec();
            setTarget(c, ra, dec);
            c.dev.syncTo(ra, dec);
            return none();
        });
        wo("synctotarget", true, [target](C& c) {
            auto t = target(c);
            c.dev.syncTo(t.first, t.second);
            return none();
        });
        wo("abortslew", true, [](C& c) {
            c.dev.abortSlew();
            return none();
        });

        // Park: the fixed pole position.
        wo("park", true, [](C& c) {
            c.dev.park();
            return none();
        });
        wo("unpark", true, [](C& c) {
            c.dev.unpark();
            return none();
        });
        wo("setpark", false, [](C&) -> json {
            throw notImplemented("the park position is fixed at the pole");
        });
        wo("findhome", false, [](C&) -> json { throw notImplemented("the mount has no home position"); });

        // Moves and guiding.
        wo("moveaxis", true, [](C& c) {
            int axis = c.axis();
            double rate = c.number("Rate");
            if (!std::isfinite(rate)) throw Failure(kInvalidValue, "Rate must be a finite number of degrees per second");
            if (axis == 2) throw notImplemented("the mount has no tertiary axis");
            if (rate == 0) {
                c.dev.stopAxis(axis, c.client());
                return none();
            }
            // A rate as axisrates gives it, to a millionth of itself (clients print fewer digits);
            // neighbouring rates are at least twice apart.
            std::vector<double> rates = c.dev.axisRates();
            for (size_t i = 0; i < rates.size(); ++i)
                if (std::fabs(std::fabs(rate) - rates[i]) <= 1e-6 * rates[i]) {
                    c.dev.moveAxis(axis, static_cast<int>(i), rate > 0, c.client());
                    return none();
                }
            throw Failure(kInvalidValue, "Rate " + c.raw("Rate") +
                                             " is none of the mount's rates (degrees per second, either sign, 0 "
                                             "stops): " + joined(rateWords(rates)));
        });
        wo("pulseguide", true, [](C& c) {
            long long d = c.integer("Direction");
            long long ms = c.integer("Duration");
            if (d < 0 || d > 3)
                throw Failure(kInvalidValue, "Direction " + std::to_string(d) +
                                                 " is not one of 0 north, 1 south, 2 east, 3 west");
            if (ms < 0 || ms > 600000)
                throw Failure(kInvalidValue, "Duration " + std::to_string(ms) +
                                                 " ms is out of range: it must be from 0 to 600000 ms");
            c.dev.pulseGuide(static_cast<GuideDirection>(d), static_cast<int>(ms));
            return none();
        });
        for (const char* n : {"guideraterightascension", "guideratedeclination"}) {
            const char* param = n[9] == 'r' ? "GuideRateRightAscension" : "GuideRateDeclination";
            rw(n, false, [](C& c) { return json(c.dev.guideRate()); },
               [param](C& c) {
                   // One guide rate serves both axes: setting either sets both.
                   c.dev.setGuideRate(c.number(param));
                   return none();
               });
        }

        // Tracking.
        rw("tracking", true, [](C& c) { return json(c.dev.tracking()); },
           [](C& c) {
               bool on = c.boolean("Tracking");
               c.dev.setTracking(on);
               return none();
           });
        rw("trackingrate", true, [](C& c) { return json(static_cast<int>(c.dev.trackingRate())); },
           [](C& c) {
               long long r = c.integer("TrackingRate");
               if (r < 0 || r > 2)
                   throw Failure(kInvalidValue, "TrackingRate " + std::to_string(r) +
                                                    " is not served: 0 sidereal, 1 lunar, 2 solar");
               c.dev.setTrackingRate(static_cast<DriveRate>(r));
               return none();
           });
        rw("rightascensionrate", true, [](C& c) { return json(c.dev.rightAscensionRate()); },
           [](C& c) {
               double v = c.numberIn("RightAscensionRate", -1e4, 1e4, "seconds of right ascension per sidereal second");
               c.dev.setRates(v, c.dev.declinationRate());
               return none();
           });
        rw("declinationrate", true, [](C& c) { return json(c.dev.declinationRate()); },
           [](C& c) {
               double v = c.numberIn("DeclinationRate", -1e5, 1e5, "arcseconds per second");
               c.dev.setRates(c.dev.rightAscensionRate(), v);
               return none();
           });
        return m;
    }();
    return table;
}

Api::Api(Device& device, ServerInfo info) : dev_(device), info_(std::move(info)) {}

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

std::uint32_t clientTx(const Request& r) {
    for (const auto& p : r.params)
        if (nameMatches(r, p.first, "ClientTransactionID")) {
            auto n = parseInteger(p.second);
            return n && *n >= 0 && *n <= 0xFFFFFFFFLL ? static_cast<std::uint32_t>(*n) : 0;
        }
    return 0;
}

std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> segments;
    size_t i = 1;  // after the leading '/'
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
        std::string rest = r.path.substr(std::string("/management").size());
        return management(r, rest);
    }
    if (segments.size() != 5 || segments[0] != "api" || segments[1] != "v1")
        return text(400, "not an Alpaca device path: expected /api/v1/telescope/0/{member}");
    if (segments[2] != "telescope")
        return text(400, "no device of type \"" + segments[2] + "\" here: this server has telescope 0 only "
                         "(device types and members are lower case)");
    if (segments[3] != "0") return text(400, "no telescope number \"" + segments[3] + "\" here: this server has telescope 0 only");
    lastDeviceCallNs_ = std::chrono::steady_clock::now().time_since_epoch().count();
    return device(r, segments[4]);
}

double Api::secondsSinceDeviceCall() const {
    const long long at = lastDeviceCallNs_.load();
    if (at == 0) return -1;
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return std::chrono::duration<double>(std::chrono::steady_clock::duration(now - at)).count();
}

namespace {

json envelope(std::uint32_t clientTx, std::uint32_t serverTx, int number, const std::string& message) {
    return json{{"ClientTransactionID", clientTx},
                {"ServerTransactionID", serverTx},
                {"ErrorNumber", number},
                {"ErrorMessage", message}};
}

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
    const MemberDef& def = it->second;
    const Handler& h = r.method == "GET" ? def.get : def.put;
    if (!h)
        return text(400, member + (r.method == "GET" ? " cannot be read with GET: it is a PUT member"
                                                     : " cannot be set with PUT: it is read with GET"));
    if (auto bad = badClientIds(r)) return text(400, *bad);
    const std::uint32_t ctx = clientTx(r);
    Call call{*this, dev_, r};
    json value;
    int number = 0;
    std::string message;
    try {
        if (def.needsLink && !dev_.connected())
            throw Failure(kNotConnected, "the telescope is not connected: PUT connected=true (or connect) first");
        value = h(call);
    } catch (const BadRequest& e) {
        return text(400, e.message);
    } catch (const Failure& f) {
        number = f.number();
        message = f.what();
    }
    const std::uint32_t stx = ++serverTx_;
    json j = envelope(ctx, stx, number, message);
    if (number == 0 && !value.is_null()) j["Value"] = value;
    return jsonReply(j);
}

Reply Api::management(const Request& r, const std::string& rest) {
    if (r.method != "GET") return text(400, "the management API is read with GET");
    if (auto bad = badClientIds(r)) return text(400, *bad);
    json value;
    if (rest == "/apiversions") {
        value = json::array({1});
    } else if (rest == "/v1/description") {
        value = {{"ServerName", info_.serverName},
                 {"Manufacturer", info_.manufacturer},
                 {"ManufacturerVersion", info_.version},
                 {"Location", info_.location}};
    } else if (rest == "/v1/configureddevices") {
        value = json::array({json{{"DeviceName", info_.deviceName},
                                  {"DeviceType", "Telescope"},
                                  {"DeviceNumber", 0},
                                  {"UniqueID", info_.uniqueId}}});
    } else {
        return text(400, "no management member \"" + rest +
                             "\": there are /management/apiversions, /management/v1/description and "
                             "/management/v1/configureddevices");
    }
    json j = envelope(clientTx(r), ++serverTx_, 0, "");
    j["Value"] = value;
    return jsonReply(j);
}

}  // namespace alpaca
