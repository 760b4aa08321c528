/*
 * Carries out what the setup page asks by turning each request into calls on one shared host
 * session and turning the answers into words. Actions such as a goto or a park go straight to the
 * session, then mark the shared status stale, so the next state() reads afresh. Between actions
 * the open pages live on one status kept for less than a second. A connect runs in the background
 * as a future that linking() polls. Jogs are kept per page under an owner id, and a thread of the
 * panel's own ends those whose keep-alives stop. The link, the shared status and the jogs each
 * have their own mutex.
 */
#include "SessionPanel.h"

#include <glob.h>

#include <cmath>
#include <cstdio>

#include "Parse.h"
#include "Text.h"

namespace alpaca::web {
namespace {

// On success the caller's words are shown; on failure the session's message goes to the page as it
// stands.
Outcome of(const host::Result& r, const std::string& done) {
    return r.ok() ? Outcome::done(done) : Outcome::refused(r.message);
}


// 51.5 -> "51:30:00N": what the setup form shows and takes back unchanged.
std::string sexagesimal(double deg, char positive, char negative) {
    // Rounded to whole seconds before the split, so a carry reaches the minutes and degrees:
    // 51.99999 gives 187200 s and "52:00:00", never a 60 in the seconds.
    long s = std::lround(std::fabs(deg) * 3600.0);
    char b[48];
    // The letter carries the sign: -33.25 is 119700 s, shown as "33:15:00S". Zero takes the
    // positive letter.
    std::snprintf(b, sizeof b, "%ld:%02ld:%02ld%c", s / 3600, (s / 60) % 60, s % 60, deg < 0 ? negative : positive);
    return b;
}

// The name must be one that setupRanges() lists: an unknown one gets the first range, not an
// error. The list must not be empty, as front() relies on it.
const FieldRange& rangeOf(const std::string& field) {
    for (const FieldRange& r : setupRanges())
        if (field == r.field) return r;
    return setupRanges().front();
}

std::string rangeWords(const FieldRange& r) {
    // %g drops trailing zeros, so 90 reads "90" and 0.5 reads "0.5". The unit is joined on without
    // a space, so any space has to be part of the unit.
    auto num = [](double v) {
        char b[32];
        std::snprintf(b, sizeof b, "%g", v);
        return std::string(b);
    };
    return num(r.lo) + " to " + num(r.hi) + r.unit;
}

}  // namespace

std::vector<std::string> serialPorts() {
    std::vector<std::string> ports;
    // The order of the patterns is the order of the list. An adapter found both by id and as a
    // ttyUSB device is listed under both paths.
    for (const char* pattern : {"/dev/serial/by-id/*", "/dev/ttyUSB*", "/dev/ttyACM*", "/dev/mirelund*"}) {
        glob_t g{};
        // A pattern without a match makes glob return non-zero and adds nothing. The zeroed g
        // gives globfree valid fields to look at in that case too.
        if (glob(pattern, 0, nullptr, &g) == 0)
            for (size_t i = 0; i < g.gl_pathc; ++i) ports.emplace_back(g.gl_pathv[i]);
        globfree(&g);
    }
    return ports;
}

// The thread starts here and uses jogMutex_, jogs_, quit_ and jogCv_ at once, so watchdog_ must
// stay the last member declared: members are built in that order.
SessionPanel::SessionPanel(host::Session& session) : s_(session), watchdog_([this] { watchdog(); }) {
    // Read once now, so that state() has the stored limit before any page has asked for setup().
    meridianHours_ = s_.storedSettings().meridianHours;
}

SessionPanel::~SessionPanel() {
    {
        std::lock_guard<std::mutex> l(jogMutex_);
        // Set under the mutex: otherwise the watchdog could test quit_, miss the change and go to
        // sleep after the notify, and the join below would hang.
        quit_ = true;
    }
    jogCv_.notify_all();
    watchdog_.join();
    std::lock_guard<std::mutex> l(linkMutex_);
    // A connect still under way is waited for, so destroying the panel can take as long as the
    // link does.
    if (link_.valid()) link_.wait();
}

bool SessionPanel::linking() {
    std::lock_guard<std::mutex> l(linkMutex_);
    if (!link_.valid()) return false;
    // A wait of zero seconds only asks whether the link is finished; it does not block the page.
    if (link_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return true;
    // get() hands the result over once and leaves link_ invalid, so later calls return at the
    // first test. Whichever caller comes first after the link ends stores its problem for all
    // pages.
    const host::Result r = link_.get();
    linkProblem_ = r.ok() ? std::string() : r.message;
    return false;
}

void SessionPanel::changed() {
    std::lock_guard<std::mutex> l(shareMutex_);
    stale_ = true;
}

// Looks for a young status twice: first under shareMutex_ alone, then again once readMutex_ is
// held, because the page that held it before has probably just stored one. Without the second
// look, every waiting page would read in turn.
host::Status SessionPanel::shared(double& age) {
    // A status stored at 10.0 s serves a page at 10.5 s with an age of 0.5; at 10.9 s, or after
    // any changed(), it no longer counts.
    auto young = [&](Clock::time_point now) {
        return shared_ && !stale_ && std::chrono::duration<double>(now - sharedAt_).count() < kShareS;
    };
    {
        std::lock_guard<std::mutex> l(shareMutex_);
        if (young(Clock::now())) {
            age = std::chrono::duration<double>(Clock::now() - sharedAt_).count();
            return *shared_;
        }
    }
    // One page reads; the others wait for its read and take it.
    std::lock_guard<std::mutex> reading(readMutex_);
    bool wasStale = false;
    {
        std::lock_guard<std::mutex> l(shareMutex_);
        if (young(Clock::now())) {
            age = std::chrono::duration<double>(Clock::now() - sharedAt_).count();
            return *shared_;
        }
        wasStale = stale_;
        // Cleared before the read, not after: an action that lands while the read runs sets it
        // again, and the status stored below is then not handed out as fresh. shareMutex_ is free
        // during the read, so changed() need not wait for it.
        stale_ = false;
    }
    // Right after this page's own action a read of its own, so it shows what the action did;
    // and one when the shared status is a failure or tells another link than the session's (it
    // may predate this page's connect).
    host::Status s;
    if (source_ && !wasStale) s = source_();
    if (!source_ || wasStale || !s.result.ok() || s.linked != s_.linked()) s = s_.status();
    std::lock_guard<std::mutex> l(shareMutex_);
    shared_ = s;
    sharedAt_ = Clock::now();
    age = 0;
    return s;
}

PanelState SessionPanel::state() {
    PanelState p;
    // Must come before linkProblem_ is read below, since this call is what moves a finished link's
    // failure into it.
    p.connecting = linking();
    {
        std::lock_guard<std::mutex> l(linkMutex_);
        p.problem = linkProblem_;
    }
    p.port = s_.portName();
    {
        const auto snap = s_.snapshot();
        // True for a jog from any page, not just the one asking: the prefix is the one ownerOf()
        // puts on every page's id.
        for (const host::AxisState& a : snap->axes)
            p.jogging = p.jogging || (a.use == host::Motion::Jog && a.owner.rfind("page:", 0) == 0);
    }
    p.utc = s_.now();
    p.siderealHours = s_.siderealHours();
    p.meridianLimitHours = meridianHours_.load();
    if (otherClients_) p.otherClientsAgo = otherClients_();
    // While a link is under way the session's thread is busy with it: the page just says so.
    if (p.connecting) return p;
    const host::Status s = shared(p.statusAge);
    p.linked = s.linked;
    p.parked = s.parked;
    p.parking = s.parking;
    p.motion = host::motionName(s.motion);
    p.pulseGuiding = s.raAxis == host::Motion::Guide || s.decAxis == host::Motion::Guide;
    {
        std::lock_guard<std::mutex> l(shareMutex_);
        // The target's words last until a status tells some motion other than a slew, whether the
        // goto arrived, was aborted or gave way to something else.
        if (s.motion != host::Motion::Slew) target_.clear();
        p.target = target_;
    }
    // Without a link the fields below keep their defaults and positionKnown stays false, so the
    // page is given no old position. A failed connect's message is still in problem.
    if (!s.linked) return p;
    if (!s.result.ok()) {
        p.problem = s.result.message;
        return p;
    }
    p.positionKnown = true;
    p.raJ2000 = s.j2000.raHours;
    p.decJ2000 = s.j2000.decDeg;
    p.raApparent = s.apparent.raHours;
    p.decApparent = s.apparent.decDeg;
    p.altDeg = s.observed.altDeg;
    p.azDeg = s.observed.azDeg;
    p.hourAngleHours = s.observed.haHours;
    p.pierSide = host::pierSideName(s.pierSide);
    p.tracking = host::trackingModeName(s.trackingMode);
    p.trackingOn = s.tracking;
    // This overrules the mode just copied: with sidereal set but tracking stopped, the page gets
    // "off" and the reason as its problem.
    if (!s.trackingStopped.empty()) {
        // What the mount does, in the session's words.
        p.tracking = host::trackingModeName(host::TrackingMode::Off);
        p.trackingOn = false;
        p.problem = s.trackingStopped;
    }
    p.slewing = s.slewing;
    return p;
}

PanelSetup SessionPanel::setup() {
    PanelSetup p;
    p.port = s_.portName();
    p.ports = serialPorts();
    const host::Observer& o = s_.observer();
    p.latitudeDeg = o.site.latitudeDeg;
    p.longitudeDeg = o.site.longitudeDeg;
    p.latitudeText = sexagesimal(o.site.latitudeDeg, 'N', 'S');
    p.longitudeText = sexagesimal(o.site.longitudeDeg, 'E', 'W');
    p.deviceName = deviceName_;
    p.version = version_;
    p.elevationM = o.elevationM;
    p.pressureHpa = o.weather.pressureHpa;
    p.temperatureC = o.weather.temperatureC;
    const host::StoredSettings st = s_.storedSettings();
    p.guideRate = st.guideRateIndex;
    p.meridianHours = st.meridianHours;
    // Keeps the copy that state() shows in step with the settings, so the frequent state calls
    // need not read them.
    meridianHours_ = st.meridianHours;
    p.horizonDeg = st.horizonDeg;
    const std::vector<std::string> names = s_.rateNames();
    p.moveRates = names;
    // The guide rates are the first of the session's rate names. The second bound keeps the loop
    // inside the list when it holds fewer names than the count.
    for (int i = 0; i < s_.guideRateCount() && i < static_cast<int>(names.size()); ++i)
        p.guideRates.push_back(names[static_cast<size_t>(i)]);
    p.listen = served_.listen;
    p.httpPort = served_.httpPort;
    p.discoveryPort = served_.discoveryPort;
    p.authentication = served_.authentication;
    return p;
}

namespace {

// How a number field of the setup form is read: the site's angles by their own parsers (which
// know their ranges), the others as numbers within the field's range.
enum class Reading { Latitude, Longitude, Ranged, RangedWhole };

// One number field of the form: its name (and range), its name in words, how it reads, its
// text, the value in use, and where a changed value goes. groupOk, when set, is cleared by a
// refusal: the group's fields are then changed not at all.
struct NumberField {
    const char* field;
    const char* what;
    Reading reading;
    // Both this and changed are references into the caller's variables, so a NumberField must not
    // outlive the call that builds it.
    const std::optional<std::string>& text;
    double now;
    std::optional<double>& changed;
    bool* groupOk = nullptr;
};

void addLine(SetupOutcome& out, const char* field, bool ok, const std::string& text) {
    // One refused line makes the whole outcome not ok, even when other lines tell of things saved.
    out.ok = out.ok && ok;
    out.lines.push_back(text);
    out.fields.push_back({field, ok, text});
}

// A field left empty changes nothing; a value is never clamped: outside its range it is
// refused, with the range.
void readField(const NumberField& f, SetupOutcome& out) {
    if (!f.text || f.text->empty()) return;
    const FieldRange& r = rangeOf(f.field);
    const host::Parsed<double> v = f.reading == Reading::Latitude    ? host::parseLatitude(*f.text)
                                   : f.reading == Reading::Longitude ? host::parseLongitude(*f.text)
                                                                     : host::parseNumber(*f.text, f.what);
    const bool ranged = f.reading == Reading::Ranged || f.reading == Reading::RangedWhole;
    std::string refusal;
    // The first test that fails gives the words: text that is no number, then a number out of
    // range, then a fraction where a whole number is needed. A guide rate of 1.5 that lies in the
    // range is caught by the last.
    if (!v) refusal = v.error + " (" + rangeWords(r) + ")";
    else if (ranged && (*v.value < r.lo || *v.value > r.hi))
        refusal = std::string(f.what) + " " + *f.text + " is outside " + rangeWords(r) + ": not saved";
    else if (f.reading == Reading::RangedWhole && *v.value != std::floor(*v.value))
        refusal = std::string(f.what) + " must be a whole number " + rangeWords(r);
    if (!refusal.empty()) {
        addLine(out, f.field, false, refusal);
        if (f.groupOk) *f.groupOk = false;
    } else if (std::fabs(*v.value - f.now) > 1e-9) {
        // Only a value that differs from the one in use is passed on. Typing 1010 over 1010 leaves
        // changed empty, and the caller then has nothing to save.
        f.changed = v.value;
    }
}

}  // namespace

SetupOutcome SessionPanel::applySetup(const SetupChange& c) {
    SetupOutcome out;
    if (c.port && !c.port->empty() && *c.port != s_.portName()) {
        std::string error;
        if (s_.setPort(*c.port, error)) addLine(out, "port", true, "serial port " + *c.port + " saved (used from the next connect)");
        else addLine(out, "port", false, "serial port " + *c.port + " used for this run, but not saved: " + error);
    }
    // The parts stand apart: a refused site does not keep the weather or the driver's settings
    // from being saved.
    applySite(c, out);
    applyWeather(c, out);
    applyDriverSettings(c, out);
    // A refusal is a line too, so this is added only when no field was changed and none refused.
    if (out.lines.empty()) addLine(out, "form", true, "nothing changed");
    return out;
}

// The site: every field checked first, then changed together (the session saves it, and links
// again when the latitude moved to the other hemisphere).
void SessionPanel::applySite(const SetupChange& c, SetupOutcome& out) {
    const host::Observer& o = s_.observer();
    std::optional<double> lat, lon, elevation;
    bool siteOk = true;
    for (const NumberField& f : {NumberField{"latitude", "latitude", Reading::Latitude, c.latitude, o.site.latitudeDeg, lat, &siteOk},
                                 NumberField{"longitude", "longitude", Reading::Longitude, c.longitude, o.site.longitudeDeg, lon, &siteOk},
                                 NumberField{"elevation", "elevation", Reading::Ranged, c.elevation, o.elevationM, elevation, &siteOk}})
        readField(f, out);
    // Also the way out when the only fields typed were refused: their own lines say enough. With a
    // good latitude and a bad elevation the next line adds that the whole site was left alone.
    if (!lat && !lon && !elevation) return;
    if (!siteOk) return addLine(out, "site", false, "the site was not changed: mend the field marked and save again");
    // Worked out before the change, while the old latitude is still at hand: from 51.5 to -33 the
    // signs differ. Zero counts with the south.
    const bool otherHemisphere = lat && (*lat > 0) != (o.site.latitudeDeg > 0) && s_.linked();
    const host::Result r = s_.changeSite(lat, lon, elevation);
    if (r.ok())
        addLine(out, "site", true, "site " + sexagesimal(o.site.latitudeDeg, 'N', 'S') + " " +
                                       sexagesimal(o.site.longitudeDeg, 'E', 'W') + ", " + host::formatted("%.0f", o.elevationM) +
                                       " m saved" + (otherHemisphere ? "; linked again for the other hemisphere" : ""));
    else
        addLine(out, "site", false, r.message);
}

// Weather for refraction: each field on its own.
void SessionPanel::applyWeather(const SetupChange& c, SetupOutcome& out) {
    const host::Observer& o = s_.observer();
    std::optional<double> pressure, temperature;
    for (const NumberField& f : {NumberField{"pressure", "pressure", Reading::Ranged, c.pressure, o.weather.pressureHpa, pressure},
                                 NumberField{"temperature", "temperature", Reading::Ranged, c.temperature, o.weather.temperatureC, temperature}})
        readField(f, out);
    if (!pressure && !temperature) return;
    std::string error;
    // The session takes both values together, so a field not typed, or refused, goes in as the
    // value in use.
    const double pr = pressure.value_or(o.weather.pressureHpa), te = temperature.value_or(o.weather.temperatureC);
    if (s_.saveWeather(pr, te, error))
        addLine(out, "weather", true, "weather " + host::formatted("%.1f", pr) + " hPa, " + host::formatted("%.1f", te) + " C saved");
    else
        addLine(out, "weather", false, "weather used for this run, but not saved: " + error);
}

// The driver's own settings go through its settings path, with its checks and its honest save;
// a value outside the dialog's range is refused here, before the dialog could clamp it.
void SessionPanel::applyDriverSettings(const SetupChange& c, SetupOutcome& out) {
    const host::StoredSettings now = s_.storedSettings();
    host::SettingsChange d;
    std::optional<double> guideRate;
    for (const NumberField& f :
         {NumberField{"guideRate", "guide rate", Reading::RangedWhole, c.guideRate, static_cast<double>(now.guideRateIndex), guideRate},
          NumberField{"meridianHours", "meridian limit", Reading::Ranged, c.meridianHours, now.meridianHours, d.meridianHours},
          NumberField{"horizonDeg", "horizon limit", Reading::Ranged, c.horizonDeg, now.horizonDeg, d.horizonDeg}})
        readField(f, out);
    // The form's number is a double and the driver wants an index; readField() has already refused
    // fractions, so the cast loses nothing.
    if (guideRate) d.guideRateIndex = static_cast<int>(*guideRate);
    if (!d.guideRateIndex && !d.meridianHours && !d.horizonDeg) return;
    const host::SettingsReport rep = s_.settings(d);
    if (!rep.result.ok()) return addLine(out, "driver", false, "the driver's settings were not changed: " + rep.result.message);
    if (!rep.accepted) return addLine(out, "driver", false, "the driver did not take the settings");
    // Takes the limit the driver reports, not the one typed, as the two can differ.
    meridianHours_ = rep.meridianHours;
    bool took = true;
    // The report is held against the request: 2.0 h asked and 1.5 h reported makes took false, and
    // the line then names the values the driver kept.
    if (d.guideRateIndex && rep.guideRateIndex != *d.guideRateIndex) took = false;
    if (d.meridianHours && std::fabs(rep.meridianHours - *d.meridianHours) > 1e-6) took = false;
    if (d.horizonDeg && std::fabs(rep.horizonDeg - *d.horizonDeg) > 1e-6) took = false;
    std::string what = "guide rate " + std::to_string(rep.guideRateIndex) + ", meridian limit " +
                       host::formatted("%.2f", rep.meridianHours) + " h, horizon limit " + host::formatted("%.1f", rep.horizonDeg) + "\xC2\xB0";
    if (!took) addLine(out, "driver", false, "the driver kept " + what + " (a value was outside its range)");
    else if (rep.saved) addLine(out, "driver", true, what + " saved");
    else addLine(out, "driver", false, what + " not saved: " + rep.saveError);
    // With no link and nothing sent there is no line about the mount at all.
    if (rep.sentToMount) addLine(out, "mount", true, "limits sent to the mount");
    else if (s_.linked()) addLine(out, "mount", false, "limits not confirmed by the mount: connect again to send them");
}

Outcome SessionPanel::connect() {
    // linking() takes linkMutex_ itself, so it has to be called before the lock below: the mutex
    // is not recursive. It also collects the result of an earlier connect, which frees link_ for
    // the new one.
    if (linking()) return Outcome::done("connecting");
    if (s_.linked()) return Outcome::done("already connected");
    std::lock_guard<std::mutex> l(linkMutex_);
    linkProblem_.clear();
    changed();
    link_ = s_.linkAsync();
    return Outcome::done("connecting to " + s_.portName());
}

Outcome SessionPanel::disconnect() {
    if (linking()) return Outcome::refused("a connect is still under way");
    {
        std::lock_guard<std::mutex> l(jogMutex_);
        jogs_.clear();  // the stop below ends every motion
    }
    // The stop comes before the unlink, while there is still a link to send it over.
    const host::StopReport stop = s_.stop();
    const host::Result r = s_.unlink();
    changed();
    if (!r.ok()) return Outcome::refused(r.message);
    return Outcome::done(stop.stopped == host::Motion::None ? "disconnected" : "disconnected (" + stop.describe() + ")");
}

Outcome SessionPanel::abort() {
    // Sent before jogMutex_ is taken: a jog call may be holding that lock while it waits on the
    // session, and an abort must not queue behind it.
    const host::StopReport r = s_.abort();  // ends every motion, every page's jog with it
    {
        std::lock_guard<std::mutex> l(jogMutex_);
        jogs_.clear();
    }
    changed();
    return r.result.ok() ? Outcome::done(r.describe()) : Outcome::refused(r.describe());
}

// Each action is followed by a fresh read, so no page shows what was true before it.
Outcome SessionPanel::park() {
    const Outcome o = of(s_.startPark(), "parking");
    // Called after a refusal too, so the page then sees the state that caused it.
    changed();
    return o;
}
Outcome SessionPanel::unpark() {
    const Outcome o = of(s_.unpark(), "unparked");
    changed();
    return o;
}

Outcome SessionPanel::setTracking(const std::string& mode) {
    const auto m = host::parseTrackingMode(mode);
    if (!m) return Outcome::refused("tracking mode must be off, sidereal, lunar or solar");
    const Outcome o = of(s_.setTracking(*m), std::string("tracking ") + host::trackingModeName(*m));
    changed();
    return o;
}

Outcome SessionPanel::gotoTarget(const host::Target& t, const std::string& name) {
    const host::Pointing p = s_.startGoto(t);
    changed();
    if (!p.result.ok()) return Outcome::refused(p.result.message);
    const std::string where = host::formatHours(t.position.raHours) + " " + host::formatDegrees(t.position.decDeg);
    {
        std::lock_guard<std::mutex> l(shareMutex_);
        // Set only once the goto is accepted, so a refused one leaves the words of a goto still
        // running. A body reads as its name with the coordinates in brackets; typed coordinates
        // stand alone.
        target_ = name.empty() ? where : name + " (" + where + ")";
    }
    return Outcome::done("slewing to " + (name.empty() ? where : name + " at " + where) + " (altitude " +
                         host::formatted("%.1f", p.observed.altDeg) + "\xC2\xB0)");
}

std::optional<host::Target> SessionPanel::coordinates(const std::string& ra, const std::string& dec,
                                                      const std::string& frame, std::string& error) {
    auto r = host::parseRightAscension(ra);
    // The comma stores the parser's words in error first, then returns the empty optional.
    if (!r) return error = r.error, std::nullopt;
    auto d = host::parseDeclination(dec);
    if (!d) return error = d.error, std::nullopt;
    host::Target t;
    if (frame == "j2000") t.frame = host::Coordinates::J2000;
    else if (frame == "apparent") t.frame = host::Coordinates::Apparent;
    else return error = "the frame must be j2000 or apparent", std::nullopt;
    t.position = {*r.value, *d.value};
    return t;
}

Outcome SessionPanel::gotoCoordinates(const std::string& ra, const std::string& dec, const std::string& frame) {
    std::string error;
    const auto t = coordinates(ra, dec, frame, error);
    if (!t) return Outcome::refused(error);
    return gotoTarget(*t, "");
}

Outcome SessionPanel::gotoBody(const std::string& name) {
    const auto t = s_.body(name);
    if (!t) return Outcome::refused("no body named \"" + name + "\": the Sun, the Moon or a planet");
    return gotoTarget(*t, name);
}

Outcome SessionPanel::sync(const std::string& ra, const std::string& dec, const std::string& frame) {
    std::string error;
    const auto t = coordinates(ra, dec, frame, error);
    if (!t) return Outcome::refused(error);
    const host::Pointing p = s_.sync(*t);
    changed();
    if (!p.result.ok()) return Outcome::refused(p.result.message);
    return Outcome::done("synced to " + host::formatHours(t->position.raHours) + " " +
                         host::formatDegrees(t->position.decDeg));
}

std::string SessionPanel::ownerOf(const std::string& page) {
    char b[32];
    // The hash is stable within one run of the program, which is as long as an owner id is needed:
    // the same token always finds the same jog.
    std::snprintf(b, sizeof b, "page:%016zx", std::hash<std::string>{}(page));
    return b;
}

Outcome SessionPanel::jogStart(const std::string& page, const std::string& direction, const std::string& rate) {
    const auto d = host::parseSkyDirection(direction);
    if (!d) return Outcome::refused("a jog goes north, south, east or west");
    const auto idx = host::parseRateIndex(rate, s_.rateNames());
    if (!idx) return Outcome::refused(idx.error);
    const std::string owner = ownerOf(page);
    std::lock_guard<std::mutex> l(jogMutex_);
    auto it = jogs_.find(owner);
    // An entry in jogs_ alone proves nothing, as the motion may have been ended from elsewhere.
    // Only when the session still names this page as the axis's owner is the jog running; an
    // outdated entry is replaced below.
    if (it != jogs_.end() && s_.snapshot()->axis(it->second.axis).owner == owner)
        return Outcome::refused("a jog is already running");
    // The session refuses the jog while parked, slewing or while another client moves that
    // axis; a refused jog ends nothing.
    const host::Result r = s_.startMove(*d, *idx.value, {owner, true});
    if (!r.ok()) return Outcome::refused(r.message);
    // The first deadline counts from after the session's answer: a jog accepted at 10.0 s ends at
    // 11.0 s unless a keep-alive moves it.
    jogs_[owner] = PageJog{host::axisOf(*d), Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                                 std::chrono::duration<double>(kKeepAliveS))};
    changed();
    // The watchdog may be asleep with no jog to watch, or until another page's deadline; it has to
    // look again.
    jogCv_.notify_all();
    return Outcome::done(std::string("jogging ") + host::skyDirectionName(*d));
}

Outcome SessionPanel::jogAlive(const std::string& page) {
    const std::string owner = ownerOf(page);
    std::lock_guard<std::mutex> l(jogMutex_);
    auto it = jogs_.find(owner);
    if (it == jogs_.end()) return Outcome::refused("no jog is running");
    if (s_.snapshot()->axis(it->second.axis).owner != owner) {
        // Ended by someone else (an abort, a goto, a move on that axis): nothing left to keep alive.
        jogs_.erase(it);
        return Outcome::refused("the jog has ended: another client stopped or took the axis");
    }
    // No notify is needed, since a deadline only moves later: the watchdog wakes at the old time,
    // finds the new one and sleeps on.
    it->second.deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kKeepAliveS));
    return Outcome::done("jogging");
}

Outcome SessionPanel::jogStop(const std::string& page) {
    const std::string owner = ownerOf(page);
    std::lock_guard<std::mutex> l(jogMutex_);
    auto it = jogs_.find(owner);
    // A release that comes after an abort or the watchdog is no error, as the jog is over either
    // way.
    if (it == jogs_.end()) return Outcome::done("no jog was running");
    // Copied first, because the erase makes the iterator invalid.
    const host::MountAxis axis = it->second.axis;
    jogs_.erase(it);
    // This page's motion on that axis only: another client's move goes on.
    const Outcome o = of(s_.endMove(axis, owner), "jog ended");
    changed();
    return o;
}

// Runs on its own thread and holds jogMutex_ except while it waits. Each pass starts from the map
// as it is now, so an early wake-up costs one more look and nothing else.
void SessionPanel::watchdog() {
    std::unique_lock<std::mutex> l(jogMutex_);
    while (!quit_) {
        if (jogs_.empty()) {
            jogCv_.wait(l, [&] { return quit_ || !jogs_.empty(); });
            continue;
        }
        // Sleeps until the earliest deadline: with jogs due at 11.0 s and 10.6 s it wakes at 10.6
        // s, and the other is found on the next pass.
        auto first = jogs_.begin();
        for (auto it = jogs_.begin(); it != jogs_.end(); ++it)
            if (it->second.deadline < first->second.deadline) first = it;
        // A copy: the wait reads its deadline again on waking, when a release may have erased
        // the entry.
        const Clock::time_point due = first->second.deadline;
        if (Clock::now() < due) {
            jogCv_.wait_until(l, due);
            continue;
        }
        // That page has gone quiet: its jog must not run on; the others' do.
        const std::string owner = first->first;
        const host::MountAxis axis = first->second.axis;
        jogs_.erase(first);
        // Called with jogMutex_ still held, so the same page cannot start a new jog between the
        // erase and this call and have that one ended instead.
        const host::Result r = s_.endMove(axis, owner);
        s_.log()->warn("the setup page's jog keep-alive stopped coming: jog ended" +
                       (r.ok() ? std::string() : " (" + r.message + ")"));
    }
}

}  // namespace alpaca::web
