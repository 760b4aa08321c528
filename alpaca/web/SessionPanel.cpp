#include "SessionPanel.h"

#include <glob.h>

#include <cmath>
#include <cstdio>

#include "Parse.h"

namespace alpaca::web {
namespace {

Outcome of(const host::Result& r, const std::string& done) {
    return r.ok() ? Outcome::done(done) : Outcome::refused(r.message);
}

std::string fixed(double v, int decimals) {
    char b[48];
    std::snprintf(b, sizeof b, "%.*f", decimals, v);
    return b;
}

}  // namespace

std::vector<std::string> serialPorts() {
    std::vector<std::string> ports;
    for (const char* pattern : {"/dev/serial/by-id/*", "/dev/ttyUSB*", "/dev/ttyACM*", "/dev/mirelund*"}) {
        glob_t g{};
        if (glob(pattern, 0, nullptr, &g) == 0)
            for (size_t i = 0; i < g.gl_pathc; ++i) ports.emplace_back(g.gl_pathv[i]);
        globfree(&g);
    }
    return ports;
}

SessionPanel::SessionPanel(host::Session& session) : s_(session), watchdog_([this] { watchdog(); }) {}

SessionPanel::~SessionPanel() {
    {
        std::lock_guard<std::mutex> l(jogMutex_);
        quit_ = true;
    }
    jogCv_.notify_all();
    watchdog_.join();
    std::lock_guard<std::mutex> l(linkMutex_);
    if (link_.valid()) link_.wait();
}

bool SessionPanel::linking() {
    std::lock_guard<std::mutex> l(linkMutex_);
    if (!link_.valid()) return false;
    if (link_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return true;
    const host::Result r = link_.get();
    linkProblem_ = r.ok() ? std::string() : r.message;
    return false;
}

PanelState SessionPanel::state() {
    PanelState p;
    p.connecting = linking();
    {
        std::lock_guard<std::mutex> l(linkMutex_);
        p.problem = linkProblem_;
    }
    p.port = s_.portName();
    {
        const auto snap = s_.snapshot();
        for (const host::AxisState& a : snap->axes)
            p.jogging = p.jogging || (a.use == host::Motion::Jog && a.owner.rfind("page:", 0) == 0);
    }
    // While a link is under way the session's thread is busy with it: the page just says so.
    if (p.connecting) return p;
    const host::Status s = s_.status();
    p.linked = s.linked;
    p.parked = s.parked;
    p.motion = host::motionName(s.motion);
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
    p.pierSide = host::pierSideName(s.pierSide);
    p.tracking = host::trackingModeName(s.trackingMode);
    if (!s.trackingStopped.empty()) {
        // What the mount does, in the session's words.
        p.tracking = host::trackingModeName(host::TrackingMode::Off);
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
    p.elevationM = o.elevationM;
    p.pressureHpa = o.weather.pressureHpa;
    p.temperatureC = o.weather.temperatureC;
    const host::StoredSettings st = s_.storedSettings();
    p.guideRate = st.guideRateIndex;
    p.meridianHours = st.meridianHours;
    p.horizonDeg = st.horizonDeg;
    const std::vector<std::string> names = s_.rateNames();
    p.moveRates = names;
    for (int i = 0; i < s_.guideRateCount() && i < static_cast<int>(names.size()); ++i)
        p.guideRates.push_back(names[static_cast<size_t>(i)]);
    p.listen = served_.listen;
    p.httpPort = served_.httpPort;
    p.discoveryPort = served_.discoveryPort;
    p.authentication = served_.authentication;
    return p;
}

SetupOutcome SessionPanel::applySetup(const SetupChange& c) {
    SetupOutcome out;
    auto line = [&](bool ok, const std::string& text) {
        out.ok = out.ok && ok;
        out.lines.push_back(text);
    };
    auto given = [](const std::optional<std::string>& v) { return v && !v->empty(); };

    if (given(c.port) && *c.port != s_.portName()) {
        std::string error;
        if (s_.setPort(*c.port, error)) line(true, "serial port " + *c.port + " saved (used from the next connect)");
        else line(false, "serial port " + *c.port + " used for this run, but not saved: " + error);
    }

    // The site: every field checked first, then changed together (the session saves it, and
    // links again when the latitude moved to the other hemisphere).
    const host::Observer& o = s_.observer();
    std::optional<double> lat, lon, elevation;
    bool siteOk = true;
    if (given(c.latitude)) {
        auto v = host::parseLatitude(*c.latitude);
        if (!v) {
            siteOk = false;
            line(false, v.error);
        } else if (std::fabs(*v.value - o.site.latitudeDeg) > 1e-9) lat = v.value;
    }
    if (given(c.longitude)) {
        auto v = host::parseLongitude(*c.longitude);
        if (!v) {
            siteOk = false;
            line(false, v.error);
        } else if (std::fabs(*v.value - o.site.longitudeDeg) > 1e-9) lon = v.value;
    }
    if (given(c.elevation)) {
        auto v = host::parseNumber(*c.elevation, "elevation");
        if (!v) {
            siteOk = false;
            line(false, v.error);
        } else if (std::fabs(*v.value - o.elevationM) > 1e-9) elevation = v.value;
    }
    if (siteOk && (lat || lon || elevation)) {
        const bool otherHemisphere = lat && (*lat > 0) != (o.site.latitudeDeg > 0) && s_.linked();
        const host::Result r = s_.changeSite(lat, lon, elevation);
        if (r.ok())
            line(true, "site " + fixed(o.site.latitudeDeg, 4) + " " + fixed(o.site.longitudeDeg, 4) + ", " +
                           fixed(o.elevationM, 0) + " m saved" +
                           (otherHemisphere ? "; linked again for the other hemisphere" : ""));
        else
            line(false, r.message);
    }

    // Weather for refraction.
    std::optional<double> pressure, temperature;
    if (given(c.pressure)) {
        auto v = host::parseNumberIn(*c.pressure, "pressure", 0, 1200, " hPa");
        if (!v) line(false, v.error);
        else if (std::fabs(*v.value - o.weather.pressureHpa) > 1e-9) pressure = *v.value;
    }
    if (given(c.temperature)) {
        auto v = host::parseNumberIn(*c.temperature, "temperature", -60, 60, " C");
        if (!v) line(false, v.error);
        else if (std::fabs(*v.value - o.weather.temperatureC) > 1e-9) temperature = *v.value;
    }
    if (pressure || temperature) {
        std::string error;
        const double pr = pressure.value_or(o.weather.pressureHpa), te = temperature.value_or(o.weather.temperatureC);
        if (s_.saveWeather(pr, te, error))
            line(true, "weather " + fixed(pr, 1) + " hPa, " + fixed(te, 1) + " C saved");
        else
            line(false, "weather used for this run, but not saved: " + error);
    }

    // The driver's own settings go through its settings path, with its checks and its honest save.
    const host::StoredSettings now = s_.storedSettings();
    host::SettingsChange d;
    if (given(c.guideRate)) {
        auto v = host::parseNumberIn(*c.guideRate, "guide rate", 0, s_.guideRateCount() - 1, "");
        if (!v || *v.value != std::floor(*v.value)) line(false, v ? "guide rate must be a whole number 0 to 3" : v.error);
        else if (static_cast<int>(*v.value) != now.guideRateIndex) d.guideRateIndex = static_cast<int>(*v.value);
    }
    if (given(c.meridianHours)) {
        auto v = host::parseNumber(*c.meridianHours, "meridian limit");
        if (!v) line(false, v.error);
        else if (std::fabs(*v.value - now.meridianHours) > 1e-9) d.meridianHours = *v.value;
    }
    if (given(c.horizonDeg)) {
        auto v = host::parseNumber(*c.horizonDeg, "horizon limit");
        if (!v) line(false, v.error);
        else if (std::fabs(*v.value - now.horizonDeg) > 1e-9) d.horizonDeg = *v.value;
    }
    if (d.guideRateIndex || d.meridianHours || d.horizonDeg) {
        const host::SettingsReport rep = s_.settings(d);
        if (!rep.result.ok()) {
            line(false, "the driver's settings were not changed: " + rep.result.message);
        } else if (!rep.accepted) {
            line(false, "the driver did not take the settings");
        } else {
            bool took = true;
            if (d.guideRateIndex && rep.guideRateIndex != *d.guideRateIndex) took = false;
            if (d.meridianHours && std::fabs(rep.meridianHours - *d.meridianHours) > 1e-6) took = false;
            if (d.horizonDeg && std::fabs(rep.horizonDeg - *d.horizonDeg) > 1e-6) took = false;
            std::string what = "guide rate " + std::to_string(rep.guideRateIndex) + ", meridian limit " +
                               fixed(rep.meridianHours, 2) + " h, horizon limit " + fixed(rep.horizonDeg, 1) + "\xC2\xB0";
            if (!took) line(false, "the driver kept " + what + " (a value was outside its range)");
            if (rep.saved) line(true, what + " saved");
            else line(false, what + " not saved: " + rep.saveError);
            if (rep.sentToMount) line(true, "limits sent to the mount");
            else if (s_.linked()) line(false, "limits not confirmed by the mount");
        }
    }
    if (out.lines.empty()) out.lines.push_back("nothing changed");
    return out;
}

Outcome SessionPanel::connect() {
    if (linking()) return Outcome::done("connecting");
    if (s_.linked()) return Outcome::done("already connected");
    std::lock_guard<std::mutex> l(linkMutex_);
    linkProblem_.clear();
    link_ = s_.linkAsync();
    return Outcome::done("connecting to " + s_.portName());
}

Outcome SessionPanel::disconnect() {
    if (linking()) return Outcome::refused("a connect is still under way");
    {
        std::lock_guard<std::mutex> l(jogMutex_);
        jogs_.clear();  // the stop below ends every motion
    }
    const host::StopReport stop = s_.stop();
    const host::Result r = s_.unlink();
    if (!r.ok()) return Outcome::refused(r.message);
    return Outcome::done(stop.stopped == host::Motion::None ? "disconnected" : "disconnected (" + stop.describe() + ")");
}

Outcome SessionPanel::abort() {
    const host::StopReport r = s_.abort();  // ends every motion, every page's jog with it
    {
        std::lock_guard<std::mutex> l(jogMutex_);
        jogs_.clear();
    }
    return r.result.ok() ? Outcome::done(r.describe()) : Outcome::refused(r.describe());
}

Outcome SessionPanel::park() { return of(s_.startPark(), "parking"); }
Outcome SessionPanel::unpark() { return of(s_.unpark(), "unparked"); }

Outcome SessionPanel::setTracking(const std::string& mode) {
    const auto m = host::parseTrackingMode(mode);
    if (!m) return Outcome::refused("tracking mode must be off, sidereal, lunar or solar");
    return of(s_.setTracking(*m), std::string("tracking ") + host::trackingModeName(*m));
}

Outcome SessionPanel::gotoTarget(const host::Target& t) {
    const host::Pointing p = s_.startGoto(t);
    if (!p.result.ok()) return Outcome::refused(p.result.message);
    return Outcome::done("slewing to " + host::formatHours(t.position.raHours) + " " +
                         host::formatDegrees(t.position.decDeg) + " (altitude " + fixed(p.observed.altDeg, 1) + "\xC2\xB0)");
}

Outcome SessionPanel::gotoCoordinates(const std::string& ra, const std::string& dec, const std::string& frame) {
    auto r = host::parseRightAscension(ra);
    if (!r) return Outcome::refused(r.error);
    auto d = host::parseDeclination(dec);
    if (!d) return Outcome::refused(d.error);
    host::Target t;
    if (frame == "j2000") t.frame = host::Coordinates::J2000;
    else if (frame == "apparent") t.frame = host::Coordinates::Apparent;
    else return Outcome::refused("the frame must be j2000 or apparent");
    t.position = {*r.value, *d.value};
    return gotoTarget(t);
}

Outcome SessionPanel::gotoBody(const std::string& name) {
    const auto t = s_.body(name);
    if (!t) return Outcome::refused("no body named \"" + name + "\": the Sun, the Moon or a planet");
    return gotoTarget(*t);
}

std::string SessionPanel::ownerOf(const std::string& page) {
    char b[32];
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
    if (it != jogs_.end() && s_.snapshot()->axis(it->second.axis).owner == owner)
        return Outcome::refused("a jog is already running");
    // The session refuses the jog while parked, slewing or while another client moves that
    // axis; a refused jog ends nothing.
    const host::Result r = s_.startMove(*d, *idx.value, {owner, true});
    if (!r.ok()) return Outcome::refused(r.message);
    jogs_[owner] = PageJog{host::axisOf(*d), Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                                 std::chrono::duration<double>(kKeepAliveS))};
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
    it->second.deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kKeepAliveS));
    return Outcome::done("jogging");
}

Outcome SessionPanel::jogStop(const std::string& page) {
    const std::string owner = ownerOf(page);
    std::lock_guard<std::mutex> l(jogMutex_);
    auto it = jogs_.find(owner);
    if (it == jogs_.end()) return Outcome::done("no jog was running");
    const host::MountAxis axis = it->second.axis;
    jogs_.erase(it);
    // This page's motion on that axis only: another client's move goes on.
    return of(s_.endMove(axis, owner), "jog ended");
}

void SessionPanel::watchdog() {
    std::unique_lock<std::mutex> l(jogMutex_);
    while (!quit_) {
        if (jogs_.empty()) {
            jogCv_.wait(l, [&] { return quit_ || !jogs_.empty(); });
            continue;
        }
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
        const host::Result r = s_.endMove(axis, owner);
        s_.log()->warn("the setup page's jog keep-alive stopped coming: jog ended" +
                       (r.ok() ? std::string() : " (" + r.message + ")"));
    }
}

}  // namespace alpaca::web
