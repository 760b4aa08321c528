#include "Session.h"

#include <chrono>
#include <cmath>
#include <cstdlib>

#include "BasicServices.h"
#include "Guardian.h"
#include "IniSettings.h"
#include "Observers.h"
#include "Parse.h"
#include "Plugin.h"
#include "QtDialog.h"
#include "Sky.h"
#include "SerialPort.h"
#include "SiteLookup.h"
#include "StopOnSignal.h"
#include "SessionParts.h"
#include "common/ResultCodes.h"

namespace host {

// The format must take exactly one double; text beyond 63 characters is cut off. For example,
// "%+.4f" with 52.5 gives "+52.5000".
std::string fmt(const char* f, double v) {
    char b[64];
    std::snprintf(b, sizeof b, f, v);
    return b;
}

std::string guideRateRange() { return "0 to " + std::to_string(kGuideRateCount - 1); }

const char* pierSideName(PierSide p) {
    switch (p) {
    case PierSide::East: return "east";
    case PierSide::West: return "west";
    default: return "unknown";
    }
}

std::string StopReport::describe() const {
    if (result.code == kRefused) return result.message;
    std::string what;
    switch (stopped) {
    case Motion::None: what = "nothing was moving"; break;
    case Motion::Slew: what = "aborted the goto"; break;
    case Motion::Park: what = "aborted the park"; break;
    case Motion::Jog: what = "ended the jog"; break;
    case Motion::Guide: what = "ended the guide pulse"; break;
    }
    if (!result.ok()) what += ", but the stop failed: " + result.message;
    else if (stopped != Motion::None) what += "; the mount acknowledged the stop";
    return what;
}

// --- Cancel -----------------------------------------------------------------------------------

void Cancel::raise() {
    {
        // The flag changes under the mutex so that a sleeper cannot test it, find it clear and
        // then miss the wake-up before it starts to wait.
        std::lock_guard<std::mutex> l(m_);
        raised_ = true;
    }
    cv_.notify_all();
}

// Until this is called a raised cancel stays raised, and each later sleepFor() returns false at
// once.
void Cancel::reset() {
    std::lock_guard<std::mutex> l(m_);
    raised_ = false;
}

// Returns true if the full time passed and false if it was cancelled. The predicate also guards
// against spurious wake-ups, and a negative time counts as zero.
bool Cancel::sleepFor(double seconds) {
    std::unique_lock<std::mutex> l(m_);
    return !cv_.wait_for(l, std::chrono::duration<double>(std::max(0.0, seconds)),
                         [&] { return raised_.load(); });
}

// Without a Cancel the sleep cannot be cut short, so the answer is always true.
bool sleepOrCancel(Cancel* cancel, double seconds) {
    if (cancel) return cancel->sleepFor(seconds);
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return true;
}

// --- Life -------------------------------------------------------------------------------------

Session::Session() = default;

Session::~Session() {
    removeSuspendStop(this);
    work_.stop();
    guardian_.reset();  // a session that ends cleanly stands its guardian down
    // The driver deletes the services it was given; deleting it sends nothing to the mount.
    if (driver_ && driver_->mount) library_->destroy(*driver_);
}

// Opening is four steps, each of which may refuse with the reason: the plug-in and the wire log,
// the settings file (site, weather, clock), the driver with the host's services, the worker.
std::unique_ptr<Session> Session::open(const SessionConfig& config, std::string& error) {
    std::unique_ptr<Session> s(new Session());
    s->config_ = config;
    s->log_ = config.log ? config.log : std::make_shared<Log>(stderr, false);
    const std::string pluginPath = config.pluginPath.empty() ? defaultPluginPath() : config.pluginPath;
    std::shared_ptr<WireLog> wire;
    if (!s->loadPlugin(pluginPath, wire, error)) return nullptr;
    std::unique_ptr<IniSettings> file;
    std::string siteSource;
    if (!s->readSettings(file, siteSource, error)) return nullptr;
    if (!s->createDriver(pluginPath, std::move(file), wire, error)) return nullptr;
    s->log_->info(std::string("driver created for \"") + s->selection() + "\", site " +
                  (s->siteKnown_ ? fmt("%+.4f", s->observer_.site.latitudeDeg) + " " +
                                       fmt("%+.4f", s->observer_.site.longitudeDeg) + " (" + siteSource + ")"
                                 : std::string("unknown")) +
                  ", clock " + formatUtc(s->clock_.nowUnixSeconds()));
    s->startWorker();
    return s;
}

const char* Session::selection() const { return config_.singleArm ? "MirelundPro Single Arm" : "MirelundPro"; }

bool Session::loadPlugin(const std::string& pluginPath, std::shared_ptr<WireLog>& wire, std::string& error) {
    library_ = std::make_unique<PluginLibrary>();
    driver_ = std::make_unique<DriverFaces>();
    if (!library_->open(pluginPath, error)) return false;
    log_->info("loaded " + pluginPath + ": " + library_->name());
    if (!config_.wireLogPath.empty()) {
        wire = WireLog::open(config_.wireLogPath, error);
        if (!wire) return false;
    }
    return true;
}

bool Session::readSettings(std::unique_ptr<IniSettings>& file, std::string& siteSource, std::string& error) {
    const SessionConfig& config = config_;
    auto& log = log_;
    const std::string configPath = config.configPath.empty() ? defaultConfigPath() : config.configPath;
    file = std::make_unique<IniSettings>(configPath, log);
    if (!file->load()) {
        error = file->error() + " (fix or move the file; it is left as it is)";
        return false;
    }
    auto stored = [&](const char* key) -> std::optional<double> {
        auto v = file->get(kHostSection, key);
        if (!v) return std::nullopt;
        auto p = parseNumber(*v, std::string(kHostSection) + "/" + key);
        if (!p) log->warn(p.error);
        return p.value;
    };
    const SiteFound found = config.siteConfigPath.empty() || config.siteConfigPath == configPath
                                ? findSite(config.latitudeDeg, config.longitudeDeg, *file, *log)
                                : findSite(config.latitudeDeg, config.longitudeDeg, config.siteConfigPath, log);
    if (found.site) {
        observer_.site = *found.site;
        siteKnown_ = true;
        siteSource = found.source;
    } else if (config.siteMayComeLater) {
        log->info(found.error + "; nothing links until a site is set");
    } else {
        error = found.error;
        return false;
    }
    observer_.elevationM = config.elevationM ? *config.elevationM : stored("Elevation").value_or(0.0);
    observer_.weather = config.weather;
    if (auto p = stored("Pressure")) observer_.weather.pressureHpa = *p;
    else if (observer_.elevationM != 0.0)
        // The standard atmosphere's pressure at the site's height.
        observer_.weather.pressureHpa =
            1013.25 * std::exp(-observer_.elevationM / (29.3 * (273.15 + config.weather.temperatureC)));
    if (auto t = stored("Temperature")) observer_.weather.temperatureC = *t;
    clock_ = config.utcStart ? UtcClock(*config.utcStart) : UtcClock();

    // What the store held before this run, for the warning about an invalid guide rate.
    if (auto g = file->get(kDriverSection, "GuideRate")) {
        auto p = parseNumber(*g, "GuideRate");
        if (!p || *p.value < 0 || *p.value >= kGuideRateCount || *p.value != std::floor(*p.value))
            settingsWarning_ = "the settings file holds GuideRate=" + *g + ", which names no guide "
                               "rate (" + guideRateRange() + "): choose one in the settings";
    }
    return true;
}

bool Session::createDriver(const std::string& pluginPath, std::unique_ptr<IniSettings> file,
                           const std::shared_ptr<WireLog>& wire, std::string& error) {
    const SessionConfig& config = config_;
    const bool headless = config.headless && config.screenshotPath.empty();
    dialogs_ = std::make_unique<QtDialogProvider>(dirOf(pluginPath), headless, log_);
    if (!config.screenshotPath.empty()) dialogs_->setScreenshot(config.screenshotPath);

    // The services are the driver's from here: it deletes them.
    auto* overlay = new SettingsOverlay(std::move(file));
    if (config.portForThisRun) overlay->holdForThisRun(kDriverSection, "PortName", *config.portForThisRun);
    auto* port = new PosixSerialPort(log_, wire);
    adapterGone_ = port->adapterGone();
    auto* line = new ObservedSerialPort(port);
    settings_ = overlay;
    line_ = line;
    port_ = port;
    sky_ = new ErfaSkyFacade(observer_.site, clock_, dialogs_.get());
    HostServiceSet services{
        line,
        sky_,
        new ThreadSleeper(adapterGone_),
        overlay,
        new StderrLogger(log_),
        new RecursiveIoMutex(),
        new SteadyTickCounter(),
    };
    if (!library_->create(selection(), 0, services, *driver_, error)) return false;
    pointing_ = std::make_unique<GotoPointing>(*driver_, clock_, observer_, log_);
    const DriverFaces& d = *driver_;
    if (!d.slew || !d.openLoop || !d.tracking || !d.park || !d.unpark || !d.settingsDialog ||
        !d.serialParams || !d.pulseGuide || !d.sync) {
        error = "the driver does not answer every face a mount driver needs";
        return false;
    }
    return true;
}

void Session::startWorker() {
    // Timed work (each axis's end, the idle read-back) runs the moment it is due, ahead of
    // queued work. After every job: a lost line or any other call may have changed the link.
    Session* raw = this;
    work_.start([raw] { return raw->nextTimedNow(); }, [raw] { raw->runTimedNow(); },
                [raw] {
                    raw->noteLink();
                    raw->publishNow(false);
                });
    // Ctrl-Z stops what moves before the process is suspended.
    addSuspendStop(raw, [raw] { raw->stop(); });
}

void Session::noteLink() {
    if (adapterGone_ && adapterGone_->load() && driver_->mount->linkIsOpen()) endGoneLinkNow();
    linkOpen_ = driver_->mount->linkIsOpen();
    if (!linkOpen_ && guardian_) guardian_.reset();  // the line is closed: nothing to guard
}

// The adapter went away under a call: the link ends now, not after more calls time out one
// by one, and stays ended. A device that comes back under the same name is a new opening of
// the port, which only a link asked for makes: the mount may have been moved, switched off or
// swapped meanwhile. A goto, jog or pulse under way is left to its own check, which finds it
// cannot be stopped and says the mount may still be moving.
void Session::endGoneLinkNow() {
    const std::string port = line_->portName();
    lostLine_ = std::string(kAdapterGone) + (port.empty() ? std::string() : " (" + port + ")");
    if (motion_.load() != Motion::None || axes_.any()) lostLine_ += " while the mount moved: it may still be moving";
    {
        std::lock_guard<std::mutex> l(lostM_);
        lostShared_ = lostLine_;
    }
    guardian_.reset();  // its descriptor is of the same dead device
    driver_->mount->closeLink();
    log_->error(lostLine_ + ": the link is ended; link again once it is back");
}

std::string Session::linkLost() const {
    std::lock_guard<std::mutex> l(lostM_);
    return lostShared_;
}

void Session::clearLost() {
    lostLine_.clear();
    std::lock_guard<std::mutex> l(lostM_);
    lostShared_.clear();
}

std::shared_ptr<const Snapshot> Session::snapshot() const {
    std::lock_guard<std::mutex> l(snapMutex_);
    return snap_;
}

namespace {

bool sameState(const Snapshot& a, const Snapshot& b) {
    auto sameAxis = [](const AxisState& x, const AxisState& y) { return x.use == y.use && x.owner == y.owner; };
    return a.linked == b.linked && a.siteKnown == b.siteKnown && a.parked == b.parked && a.parking == b.parking &&
           a.motion == b.motion && sameAxis(a.axes[0], b.axes[0]) && sameAxis(a.axes[1], b.axes[1]) &&
           a.choice.on == b.choice.on && a.choice.raOffset == b.choice.raOffset &&
           a.choice.decOffset == b.choice.decOffset && a.tracking == b.tracking &&
           a.trackingStopped == b.trackingStopped && a.observer.site.latitudeDeg == b.observer.site.latitudeDeg &&
           a.observer.site.longitudeDeg == b.observer.site.longitudeDeg &&
           a.observer.elevationM == b.observer.elevationM &&
           a.observer.weather.pressureHpa == b.observer.weather.pressureHpa &&
           a.observer.weather.temperatureC == b.observer.weather.temperatureC &&
           a.guideRateIndex == b.guideRateIndex;
}

}  // namespace

void Session::publishNow(bool polled) {
    auto next = std::make_shared<Snapshot>();
    Snapshot& n = *next;
    n.linked = driver_->mount->linkIsOpen();
    n.siteKnown = siteKnown_.load();
    n.parked = driver_->park->parkedState();
    n.motion = currentMotion();
    n.parking = n.motion == Motion::Park;
    for (MountAxis a : {MountAxis::Ra, MountAxis::Dec}) {
        const AxisRun& run = axes_.of(a);
        n.axes[a == MountAxis::Ra ? 0 : 1] = AxisState{run.use, run.owner};
    }
    n.choice = choice_;
    double ra = 0, dec = 0;
    bool on = false;
    if (driver_->tracking->trackingRates(on, ra, dec) == 0) n.tracking = on;
    n.trackingStopped = trackingStopped_;
    n.observer = observer_;
    int guide = 0;
    OpenLoopMoveInterface* face = nullptr;
    if (driver_->pulseGuide->pulseGuideSetup(guide, face) == 0) n.guideRateIndex = guide;
    n.status = lastStatus_;
    const bool idle = n.linked && n.tracking && !n.parked && n.motion == Motion::None;
    if (idle && !readBackIdle_) lastPollAt_ = WorkQueue::Clock::now();  // its first poll a period on
    readBackIdle_ = idle;
    std::lock_guard<std::mutex> l(snapMutex_);
    if (!polled && sameState(n, *snap_)) return;
    n.sequence = snap_->sequence + 1;
    if (!polled) n.status = snap_->status;
    snap_ = std::move(next);
}

double Session::now() const { return clock_.nowUnixSeconds(); }

void Session::markLine() {
    line_->mark();
    // Whatever goes out now may change what the mount does: the read-back starts afresh.
    readBackFrom_.reset();
    readBackSuspect_ = false;
    lastPollAt_ = WorkQueue::Clock::now();  // and its own poll waits a period from here
}

// Gathers what the wording of an error depends on. If the line has no port name yet, the name the
// driver has configured is used instead.
LineFacts Session::lineFacts() {
    LineFacts f;
    f.port = line_->portName();
    if (f.port.empty()) f.port = portName();
    f.portIsDefault = f.port == "COM1";
    f.lastErrno = line_->lastErrno();
    f.noBytesRead = line_->wroteUnanswered();
    return f;
}

std::string Session::explain(int code) { return resultText(code, lineFacts()); }

Result Session::fail(int code, const char* what) {
    if (code == 0) return {};
    // The call failed because the adapter went away: the link ends before anything else asks.
    if (adapterGone_ && adapterGone_->load() && driver_->mount->linkIsOpen()) endGoneLinkNow();
    Result r;
    r.code = code;
    r.message = explain(code);
    if (code == kErrNotLinked && !lostLine_.empty()) r.message += ": " + lostLine_;
    r.hint = hintFor(code, lineFacts());
    log_->debug(std::string(what) + " returned " + std::to_string(code));
    return r;
}

// --- Link -------------------------------------------------------------------------------------

Result Session::linkNow() {
    // Linked already (a front end links again for a new hemisphere): what was chosen stays.
    if (driver_->mount->linkIsOpen()) return linkKeepingTrackingNow();
    return openLinkNow();
}

Result Session::openLinkNow() {
    // The driver takes the hemisphere from the latitude as it links: a guessed one would turn
    // every axis the wrong way.
    if (!siteKnown_) return Result::refused(Refusal::BadInput, "no observing site is known");
    // A link is several driver calls: a stop asked meanwhile cuts in between them, as in a
    // poll, and does not wait for the link's reads and the tracking sent after it.
    letStopIn();
    markLine();
    clearLost();
    guardian_.reset();  // a link again opens the port afresh
    const int code = driver_->mount->openLink();
    noteLink();
    const bool stopped = code == 0 && letStopIn();  // it stopped whatever moved
    if (code == 0 && port_->descriptor() >= 0) {
        Guardian::Probe probe;
        probe.moving = [this] { return currentMotion() != Motion::None; };
        probe.stuck = [this] {
            return work_.stuckFor(std::chrono::duration_cast<WorkQueue::Clock::duration>(
                std::chrono::duration<double>(guard::kStuckSeconds)));
        };
        const std::string plugin = config_.pluginPath.empty() ? defaultPluginPath() : config_.pluginPath;
        guardian_ = Guardian::start(guardianProgramBeside(plugin), port_->descriptor(), std::move(probe), log_);
    }
    lastBeyondPole_ = false;
    sideFresh_ = false;
    firmware_.clear();
    trackingStopped_.clear();
    if (code == 0) adoptTrackingNow();
    Result r = fail(code, "openLink");
    if (r.ok() && !stopped) stopOrphanedMotionNow(r);
    return r;
}

// The last line of defence against a host that was killed or crashed while the mount moved:
// the axes report a goto or move under way that this session never started.
void Session::stopOrphanedMotionNow(Result& linked) {
    // A motion or axis move this session knows of is its own and must not be stopped here.
    if (motion_.load() != Motion::None || axes_.any()) return;
    bool still = true;
    // If the driver cannot say whether it is moving, nothing is stopped: only a clear report of
    // movement leads to the abort.
    if (driver_->slew->slewIsComplete(still) != 0 || still) return;
    const Result stopped = fail(driver_->mount->abortMotion(), "abortMotion");
    if (stopped.ok()) {
        linked.note = "the mount was moving when linked: stopped";
        log_->warn(linked.note);
    } else {
        linked.note = "the mount was moving when linked, and the stop failed: " + stopped.message;
        log_->error(linked.note);
    }
}

Result Session::link() { return call([this] { return linkNow(); }); }
std::future<Result> Session::linkAsync() { return post([this] { return linkNow(); }); }

Result Session::unlink() {
    return call([this] {
        markLine();
        forgetMotionNow(fail(kErrNotLinked, "closeLink"));
        clearLost();
        guardian_.reset();  // a clean unlink: it stands down before the port closes
        const int code = driver_->mount->closeLink();
        noteLink();
        return fail(code, "closeLink");
    });
}

bool Session::linked() {
    return call([this] { return driver_->mount->linkIsOpen(); });
}

// --- Reports ----------------------------------------------------------------------------------

bool Session::flippedSide() { return config_.singleArm || lastBeyondPole_; }

// Keeps the earlier side, and leaves sideFresh_ as it was, if the position read fails, the driver
// has no asymmetric face or the side query fails.
void Session::refreshSideNow() {
    // The driver learns its side from a position read.
    double ra = 0, dec = 0;
    bool beyond = false;
    if (driver_->mount->getRaDec(ra, dec) == 0 && driver_->asymmetric &&
        driver_->asymmetric->isBeyondPole(beyond) == 0)
        lastBeyondPole_ = beyond, sideFresh_ = true;
}

Status Session::statusNow() {
    // A stop asked for during the poll cuts in between its driver calls; the poll then starts
    // again, so it shows what the stop left.
    std::optional<Status> read;
    while (!(read = statusReadNow())) {
    }
    Status s = std::move(*read);
    lastStatus_ = s;
    lastPollAt_ = WorkQueue::Clock::now();
    publishNow(true);
    return s;
}

bool Session::letStopIn() {
    const unsigned before = stops_.load();
    work_.runUrgent();
    return stops_.load() != before;
}

std::optional<Status> Session::statusReadNow() {
    letStopIn();  // one asked since this job was taken goes first: nothing is read yet
    Status s;
    s.linked = driver_->mount->linkIsOpen();
    s.firmware = s.linked ? firmware_ : std::string();
    s.parked = driver_->park->parkedState();
    s.motion = currentMotion();
    s.parking = s.motion == Motion::Park;
    int guide = 0;
    OpenLoopMoveInterface* face = nullptr;
    driver_->pulseGuide->pulseGuideSetup(guide, face);
    s.guideRateIndex = guide;
    if (guide >= 0 && guide < kGuideRateCount) {
        char b[64] = {0};
        if (driver_->openLoop->rateNameFromIndexOpenLoopMove(guide, b, sizeof b - 1) == 0)
            s.guideRateName = b;
    }
    line_->mark();  // a poll's queries change nothing the mount does
    s.unixTime = now();
    double ra = 0, dec = 0;
    s.result = fail(driver_->mount->getRaDec(ra, dec), "getRaDec");
    if (letStopIn()) return std::nullopt;
    s.raAxis = axes_.of(MountAxis::Ra).use;
    s.decAxis = axes_.of(MountAxis::Dec).use;
    if (!s.result.ok()) {
        // A goto or park is not left for ever unseen: its own check runs, and a failed one
        // stops it and says so.
        const Motion m = motion_.load();
        if (m == Motion::Slew || m == Motion::Park) {
            bool done = false;
            const unsigned stops = stops_.load();
            s.motionCheck = motionDoneNow(done);
            if (stops_.load() != stops) return std::nullopt;
            s.motion = currentMotion();
            s.parking = s.motion == Motion::Park;
            s.slewing = s.motionCheck.ok() && !done;
        }
        s.linked = driver_->mount->linkIsOpen();  // the read may have found the adapter gone
        if (!s.linked) s.firmware.clear();
        return s;
    }
    const double t = s.unixTime;
    s.mount = {ra, dec};
    const double ha = hourAngleFromMountRa(ra, t, observer_);
    s.observed = observedFromHaDec(ha, dec, observer_);
    s.j2000 = j2000FromObserved(ha, dec, t, observer_);
    s.apparent = apparentFromObserved(ha, dec, t, observer_);
    bool beyond = false;
    if (driver_->asymmetric && driver_->asymmetric->isBeyondPole(beyond) == 0) {
        s.beyondPole = beyond;
        s.pierSide = beyond ? PierSide::West : PierSide::East;
    }
    lastBeyondPole_ = beyond;
    sideFresh_ = true;
    if (letStopIn()) return std::nullopt;
    const Motion m = motion_.load();
    if (m == Motion::Slew || m == Motion::Park) {
        // A front end that only polls the status still ends the slew properly: the end-of-slew
        // correction, or the park state, is applied the first time it is seen complete (and
        // the tracking choice put back, so it is read after).
        bool done = false;
        const unsigned stops = stops_.load();
        Result r = motionDoneNow(done);
        if (stops_.load() != stops) return std::nullopt;
        s.motionCheck = r;
        s.slewing = r.ok() && !done;  // lost sight of, it was stopped: the check says how it went
        s.motion = currentMotion();
        s.parking = s.motion == Motion::Park;
        s.parked = driver_->park->parkedState();
        sawMotion_ = s.slewing;
        trackingInto(s);
        s.trackingStopped = trackingStopped_;
        return s;
    }
    bool complete = true;
    if (driver_->slew->slewIsComplete(complete) == 0) s.slewing = !complete;
    if (letStopIn()) return std::nullopt;
    sawMotion_ = s.slewing;
    trackingInto(s);
    readBackNow(s);
    s.trackingStopped = trackingStopped_;
    return s;
}

// A lighter report than statusNow(): it reads no position and does not check on a goto, so it
// cannot complete one. The offsets read here are dropped; the call supplies the result code.
Status Session::trackingState() {
    return call([this] {
        Status s;
        s.linked = driver_->mount->linkIsOpen();
        s.parked = driver_->park->parkedState();
        s.motion = motion_.load();
        double raOff = 0, decOff = 0;
        bool on = false;
        s.result = fail(driver_->tracking->trackingRates(on, raOff, decOff), "trackingRates");
        trackingInto(s);
        return s;
    });
}

bool Session::parked() {
    return call([this] { return driver_->park->parkedState(); });
}

Status Session::status() { return call([this] { return statusNow(); }); }
std::future<Status> Session::statusAsync() { return post([this] { return statusNow(); }); }

FirmwareInfo Session::firmware() {
    return call([this] {
        StringText fw, model, name;
        driver_->mount->hardwareFirmware(fw);
        // Kept only while linked. statusNow() shows this copy instead of asking the mount each
        // time, and linkNow() empties it.
        if (driver_->mount->linkIsOpen()) firmware_ = fw.text;
        driver_->mount->hardwareModel(model);
        driver_->mount->hardwareShortName(name);
        return FirmwareInfo{fw.text, model.text, name.text, driver_->mount->driverVersion()};
    });
}

std::vector<std::string> Session::rateNames() {
    return call([this] {
        std::vector<std::string> names;
        const int n = driver_->openLoop->rateCount();
        for (int i = 0; i < n; ++i) {
            char buf[64] = {0};
            // Stops at the first failure instead of skipping it, so a name's place in the list is
            // always its rate index.
            if (driver_->openLoop->rateNameFromIndexOpenLoopMove(i, buf, sizeof buf - 1) != 0) break;
            names.emplace_back(buf);
        }
        return names;
    });
}

// --- Slews ------------------------------------------------------------------------------------

Pointing Session::startGoto(const Target& target, bool force) {
    const unsigned asked = stopsAsked_.load();
    return call([=] { return pointNow(target, force, false, asked); });
}
Pointing Session::sync(const Target& target, bool force) {
    const unsigned asked = stopsAsked_.load();
    return call([=] { return pointNow(target, force, true, asked); });
}

std::optional<Target> Session::body(const std::string& name) {
    RaDec p;
    if (!solarSystemBody(name, now(), observer(), p)) return std::nullopt;
    return Target{Coordinates::J2000, p};
}

// --- Settings ---------------------------------------------------------------------------------

SettingsReport Session::settings(const SettingsChange& change) {
    return call([&] {
        SettingsReport rep;
        DialogInput in;
        in.guideRateIndex = change.guideRateIndex;
        in.meridianHours = change.meridianHours;
        in.horizonDeg = change.horizonDeg;
        // The wanted values are handed to the dialog provider before the run and replaced by empty
        // ones after it, so they cannot leak into a later dialog.
        dialogs_->setInput(in);
        // Cleared so that the saved flag and error below speak only of this dialog's writes.
        settings_->clearWriteFailures();
        markLine();
        const bool wasLinked = driver_->mount->linkIsOpen();
        const int code = driver_->settingsDialog->runSettingsDialog();
        dialogs_->setInput(DialogInput{});
        rep.result = fail(code, "runSettingsDialog");
        const DialogOutcome& out = dialogs_->outcome();
        rep.shown = out.shown;
        rep.accepted = out.accepted;
        rep.guideRateIndex = out.guideRateIndex;
        rep.meridianHours = out.meridianHours;
        rep.horizonDeg = out.horizonDeg;
        // The answers that follow have an order: a driver error, then a dialog that was not shown,
        // which becomes kErrNoDialog, then one that was dismissed, which is not an error. Only an
        // accepted dialog goes on to the saving and sending checks.
        if (!rep.result.ok()) return rep;
        if (!out.shown) {
            rep.result.code = kErrNoDialog;
            rep.result.message = resultText(kErrNoDialog);
            return rep;
        }
        if (!out.accepted) return rep;
        rep.saved = settings_->writesSucceeded();
        rep.saveError = settings_->lastWriteError();
        // The limits went out when the horizon limit, the last of the three, was answered.
        const std::string out1 = line_->written(), in1 = line_->read();
        // True only if the mount was linked beforehand, "<1lh" was both written and read back, and
        // no "<1e" was read after it. A "<1e" read before the first "<1lh" does not count, as the
        // search starts there.
        rep.sentToMount = wasLinked && out1.find("<1lh") != std::string::npos &&
                          in1.find("<1lh") != std::string::npos &&
                          in1.find("<1e", in1.find("<1lh")) == std::string::npos;
        return rep;
    });
}

std::string Session::portName() {
    return call([this] {
        StringText t;
        driver_->serialParams->portName(t);
        return t.text;
    });
}

bool Session::setPort(const std::string& name, std::string& error) {
    return call([&] {
        // A port held for this run is released before the driver stores the new name. If storing
        // fails the name is held again, so false means "not saved" and not "not used".
        settings_->release(kDriverSection, "PortName");
        settings_->clearWriteFailures();
        driver_->serialParams->setPortName(name.c_str());
        if (settings_->writesSucceeded()) return true;
        error = settings_->lastWriteError();
        // Still used for this run, though not saved.
        settings_->holdForThisRun(kDriverSection, "PortName", name);
        return false;
    });
}

void Session::setPortForThisRun(const std::string& name) {
    call([&] {
        settings_->holdForThisRun(kDriverSection, "PortName", name);
        return 0;
    });
}

void Session::setSite(const Site& site, std::optional<double> elevationM) {
    call([&] {
        Observer o = observer_;
        o.site = site;
        if (elevationM) o.elevationM = *elevationM;
        setObserverNow(o);
        siteKnown_ = true;
        sky_->setSite(site);
        readBackFrom_.reset();  // the place the driver reports moves with the site
        return 0;
    });
}

Result Session::changeSite(std::optional<double> lat, std::optional<double> lon, std::optional<double> elevation) {
    return call([&]() -> Result {
        if (lat && !(std::fabs(*lat) <= 90.0))
            return Result::refused(Refusal::BadInput, "the latitude must be within -90 to +90 degrees");
        if (lon && !(std::fabs(*lon) <= 180.0))
            return Result::refused(Refusal::BadInput, "the longitude must be within -180 to +180 degrees, east positive");
        if (elevation && !(*elevation >= kMinElevationM && *elevation <= kMaxElevationM))
            return Result::refused(Refusal::BadInput, "the elevation must be within -300 to 10000 metres");
        const bool wasNorthern = northern();
        Observer o = observer_;
        Site& site = o.site;
        if (lat) site.latitudeDeg = *lat;
        if (lon) site.longitudeDeg = *lon;
        if (elevation) o.elevationM = *elevation;
        setObserverNow(o);
        if (lat && lon) siteKnown_ = true;
        sky_->setSite(site);
        readBackFrom_.reset();  // the place the driver reports moves with the site
        std::string unsaved;
        auto save = [&](const char* key, const std::optional<double>& v) {
            if (v && unsaved.empty() && !settings_->file().set(kHostSection, key, fmt("%.10g", *v)))
                unsaved = settings_->file().error();
        };
        save("Latitude", lat);
        save("Longitude", lon);
        save("Elevation", elevation);
        Result r;
        // The driver fixes its hemisphere as it links.
        if (northern() != wasNorthern && driver_->mount->linkIsOpen()) {
            log_->info("the site moved to the other hemisphere: linking again");
            r = linkKeepingTrackingNow();
        }
        if (r.ok() && !unsaved.empty()) {
            r.code = kErrCommandFailed;
            r.message = "the site is used for this run but was not saved: " + unsaved;
        }
        return r;
    });
}

double Session::siderealHours() const { return localSiderealHours(now(), observer().site.longitudeDeg); }

Observer Session::observer() const {
    std::lock_guard<std::mutex> l(siteMutex_);
    return observer_;
}

void Session::setObserverNow(const Observer& o) {
    std::lock_guard<std::mutex> l(siteMutex_);
    observer_ = o;
}

// Asked of the settings on each call and not cached here, so pointNow() checks a target against
// the limit they hold at that moment.
double Session::horizonLimitDeg() {
    return call([this] {
        double zero = 0.0;
        return settings_->readDouble(kDriverSection, "HorizonLimit", zero);
    });
}

}  // namespace host
