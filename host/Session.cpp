#include "Session.h"

#include <chrono>
#include <cmath>
#include <cstdlib>

#include "BasicServices.h"
#include "IniSettings.h"
#include "Observers.h"
#include "Parse.h"
#include "Plugin.h"
#include "QtDialog.h"
#include "SerialPort.h"
#include "plugin/ResultCodes.h"

namespace host {
namespace {

constexpr const char* kHostSection = "MirelundHost";
constexpr const char* kDriverSection = "MirelundMount";
constexpr int kGuideRates = 4;

std::string fmt(const char* f, double v) {
    char b[64];
    std::snprintf(b, sizeof b, f, v);
    return b;
}

}  // namespace

const char* pierSideName(PierSide p) {
    switch (p) {
    case PierSide::East: return "east";
    case PierSide::West: return "west";
    default: return "unknown";
    }
}

const char* motionName(Motion m) {
    switch (m) {
    case Motion::None: return "none";
    case Motion::Slew: return "goto";
    case Motion::Park: return "park";
    case Motion::Jog: return "jog";
    case Motion::Guide: return "guide";
    }
    return "?";
}

std::string StopReport::describe() const {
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
        std::lock_guard<std::mutex> l(m_);
        raised_ = true;
    }
    cv_.notify_all();
}

void Cancel::reset() {
    std::lock_guard<std::mutex> l(m_);
    raised_ = false;
}

bool Cancel::sleepFor(double seconds) {
    std::unique_lock<std::mutex> l(m_);
    return !cv_.wait_for(l, std::chrono::duration<double>(std::max(0.0, seconds)),
                         [&] { return raised_.load(); });
}

namespace {
bool sleepOrCancel(Cancel* cancel, double seconds) {
    if (cancel) return cancel->sleepFor(seconds);
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return true;
}
}  // namespace

// --- Life -------------------------------------------------------------------------------------

Session::Session() = default;

Session::~Session() {
    pulseCancel_.raise();
    {
        std::lock_guard<std::mutex> l(qm_);
        quit_ = true;
    }
    qcv_.notify_all();
    if (worker_.joinable()) worker_.join();
    // The driver deletes the services it was given; deleting it sends nothing to the mount.
    if (driver_ && driver_->mount) library_->destroy(*driver_);
}

std::unique_ptr<Session> Session::open(const SessionConfig& config, std::string& error) {
    std::unique_ptr<Session> s(new Session());
    s->config_ = config;
    s->log_ = config.log ? config.log : std::make_shared<Log>(stderr, false);
    s->library_ = std::make_unique<PluginLibrary>();
    s->driver_ = std::make_unique<DriverFaces>();
    auto& log = s->log_;

    const std::string pluginPath = config.pluginPath.empty() ? defaultPluginPath() : config.pluginPath;
    if (!s->library_->open(pluginPath, error)) return nullptr;
    log->info("loaded " + pluginPath + ": " + s->library_->name());

    std::shared_ptr<WireLog> wire;
    if (!config.wireLogPath.empty()) {
        wire = WireLog::open(config.wireLogPath, error);
        if (!wire) return nullptr;
    }

    const std::string configPath = config.configPath.empty() ? defaultConfigPath() : config.configPath;
    auto file = std::make_unique<IniSettings>(configPath, log);
    if (!file->load()) {
        error = file->error() + " (fix or move the file; it is left as it is)";
        return nullptr;
    }
    auto stored = [&](const char* key) -> std::optional<double> {
        auto v = file->get(kHostSection, key);
        if (!v) return std::nullopt;
        auto p = parseNumber(*v, std::string(kHostSection) + "/" + key);
        if (!p) log->warn(p.error);
        return p.value;
    };
    std::optional<double> lat = config.latitudeDeg ? config.latitudeDeg : stored("Latitude");
    std::optional<double> lon = config.longitudeDeg ? config.longitudeDeg : stored("Longitude");
    if (!lat || !lon) {
        error = "no observing site: give --lat DEG --lon DEG (east positive), or set Latitude "
                "and Longitude in section [" + std::string(kHostSection) + "] of " + configPath;
        return nullptr;
    }
    if (!(std::fabs(*lat) <= 90.0) || !(std::fabs(*lon) <= 180.0)) {
        error = "site latitude must be within +/-90 and longitude within +/-180 degrees";
        return nullptr;
    }
    s->observer_.site = Site{*lat, *lon};
    s->observer_.elevationM = config.elevationM ? *config.elevationM : stored("Elevation").value_or(0.0);
    s->observer_.weather = config.weather;
    if (auto p = stored("Pressure")) s->observer_.weather.pressureHpa = *p;
    else if (s->observer_.elevationM != 0.0)
        // The standard atmosphere's pressure at the site's height.
        s->observer_.weather.pressureHpa =
            1013.25 * std::exp(-s->observer_.elevationM / (29.3 * (273.15 + config.weather.temperatureC)));
    if (auto t = stored("Temperature")) s->observer_.weather.temperatureC = *t;
    s->clock_ = config.utcStart ? UtcClock(*config.utcStart) : UtcClock();

    // What the store held before this run, for the warning about an invalid guide rate.
    if (auto g = file->get(kDriverSection, "GuideRate")) {
        auto p = parseNumber(*g, "GuideRate");
        if (!p || *p.value < 0 || *p.value >= kGuideRates || *p.value != std::floor(*p.value))
            s->settingsWarning_ = "the settings file holds GuideRate=" + *g + ", which names no guide "
                                  "rate (0 to 3); run `settings --guide-rate N` to choose one";
    }

    const bool headless = config.headless && config.screenshotPath.empty();
    s->dialogs_ = std::make_unique<QtDialogProvider>(dirOf(pluginPath), headless, log);
    if (!config.screenshotPath.empty()) s->dialogs_->setScreenshot(config.screenshotPath);

    auto* overlay = new SettingsOverlay(std::move(file));
    if (config.portForThisRun) overlay->holdForThisRun(kDriverSection, "PortName", *config.portForThisRun);
    auto* line = new ObservedSerialPort(new PosixSerialPort(log, wire));
    s->settings_ = overlay;
    s->line_ = line;
    s->sky_ = new ErfaSkyFacade(s->observer_.site, s->clock_, s->dialogs_.get());
    HostServiceSet services{
        line,
        s->sky_,
        new ThreadSleeper(),
        overlay,
        new StderrLogger(log),
        new RecursiveIoMutex(),
        new SteadyTickCounter(),
    };
    const char* selection = config.singleArm ? "MirelundPro Single Arm" : "MirelundPro";
    if (!s->library_->create(selection, 0, services, *s->driver_, error)) return nullptr;
    s->pointing_ = std::make_unique<GotoPointing>(*s->driver_, s->clock_, s->observer_, log);
    const DriverFaces& d = *s->driver_;
    if (!d.slew || !d.openLoop || !d.tracking || !d.park || !d.unpark || !d.settingsDialog ||
        !d.serialParams || !d.pulseGuide || !d.sync) {
        error = "the driver does not answer every face a mount driver needs";
        return nullptr;
    }
    log->info(std::string("driver created for \"") + selection + "\", site " +
              fmt("%+.4f", s->observer_.site.latitudeDeg) + " " +
              fmt("%+.4f", s->observer_.site.longitudeDeg) + ", clock " +
              formatUtc(s->clock_.nowUnixSeconds()));

    Session* raw = s.get();
    std::promise<void> started;
    auto ready = started.get_future();
    s->worker_ = std::thread([raw, &started] {
        raw->workerId_ = std::this_thread::get_id();
        started.set_value();
        raw->workerLoop();
    });
    ready.wait();
    return s;
}

void Session::enqueue(std::function<void()> job, bool urgent) {
    {
        std::lock_guard<std::mutex> l(qm_);
        if (urgent) queue_.insert(queue_.begin(), std::move(job));
        else queue_.push_back(std::move(job));
    }
    qcv_.notify_one();
}

void Session::workerLoop() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> l(qm_);
            qcv_.wait(l, [&] { return quit_ || !queue_.empty(); });
            if (queue_.empty()) return;  // quit once the queue has run dry
            job = std::move(queue_.front());
            queue_.erase(queue_.begin());
        }
        job();
    }
}

double Session::now() const { return clock_.nowUnixSeconds(); }

void Session::markLine() { line_->mark(); }

std::string Session::explain(int code) {
    LineFacts f;
    f.port = line_->portName();
    if (f.port.empty()) f.port = portName();
    f.portIsDefault = f.port == "COM1";
    f.lastErrno = line_->lastErrno();
    f.noBytesRead = line_->wroteUnanswered();
    return resultText(code, f);
}

Result Session::fail(int code, const char* what) {
    if (code == 0) return {};
    Result r;
    r.code = code;
    r.message = explain(code);
    log_->debug(std::string(what) + " returned " + std::to_string(code));
    return r;
}

// --- Link -------------------------------------------------------------------------------------

Result Session::linkNow() {
    markLine();
    const int code = driver_->mount->openLink();
    lastBeyondPole_ = false;
    firmware_.clear();
    return fail(code, "openLink");
}

Result Session::link() { return call([this] { return linkNow(); }); }
std::future<Result> Session::linkAsync() { return post([this] { return linkNow(); }); }

Result Session::unlink() {
    return call([this] {
        markLine();
        motion_ = Motion::None;
        return fail(driver_->mount->closeLink(), "closeLink");
    });
}
std::future<Result> Session::unlinkAsync() { return post([this] { return unlink(); }); }

bool Session::linked() {
    return call([this] { return driver_->mount->linkIsOpen(); });
}

// --- Reports ----------------------------------------------------------------------------------

bool Session::flippedSide() { return config_.singleArm || lastBeyondPole_; }

void Session::refreshSideNow() {
    // The driver learns its side from a position read.
    double ra = 0, dec = 0;
    bool beyond = false;
    if (driver_->mount->getRaDec(ra, dec) == 0 && driver_->asymmetric &&
        driver_->asymmetric->isBeyondPole(beyond) == 0)
        lastBeyondPole_ = beyond;
}

Status Session::statusNow() {
    Status s;
    s.linked = driver_->mount->linkIsOpen();
    s.firmware = s.linked ? firmware_ : std::string();
    s.parked = driver_->park->parkedState();
    s.motion = motion_.load();
    s.parking = s.motion == Motion::Park;
    int guide = 0;
    OpenLoopMoveInterface* face = nullptr;
    driver_->pulseGuide->pulseGuideSetup(guide, face);
    s.guideRateIndex = guide;
    if (guide >= 0 && guide < kGuideRates) {
        char b[64] = {0};
        if (driver_->openLoop->rateNameFromIndexOpenLoopMove(guide, b, sizeof b - 1) == 0)
            s.guideRateName = b;
    }
    markLine();
    s.unixTime = now();
    double ra = 0, dec = 0;
    s.result = fail(driver_->mount->getRaDec(ra, dec), "getRaDec");
    if (!s.result.ok()) return s;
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
    double raOff = 0, decOff = 0;
    bool on = false;
    if (driver_->tracking->trackingRates(on, raOff, decOff) == 0) {
        s.tracking = on;
        s.raOffset = raOff;
        s.decOffset = decOff;
        s.raRate = on ? absoluteFromRaOffset(raOff) : 0.0;
        s.decRate = on ? decOff : 0.0;
        s.trackingMode = trackingModeOf(on, s.raRate, s.decRate);
    }
    const Motion m = motion_.load();
    if (m == Motion::Slew || m == Motion::Park) {
        // A front end that only polls the status still ends the slew properly: the end-of-slew
        // correction, or the park state, is applied the first time it is seen complete.
        bool done = false;
        Result r = motionDoneNow(done);
        s.slewing = r.ok() ? !done : true;
        s.motion = motion_.load();
        s.parking = s.motion == Motion::Park;
        s.parked = driver_->park->parkedState();
        return s;
    }
    bool complete = true;
    if (driver_->slew->slewIsComplete(complete) == 0) s.slewing = !complete;
    return s;
}

Status Session::trackingState() {
    return call([this] {
        Status s;
        s.linked = driver_->mount->linkIsOpen();
        s.parked = driver_->park->parkedState();
        s.motion = motion_.load();
        double raOff = 0, decOff = 0;
        bool on = false;
        s.result = fail(driver_->tracking->trackingRates(on, raOff, decOff), "trackingRates");
        s.tracking = on;
        s.raOffset = raOff;
        s.decOffset = decOff;
        s.raRate = on ? absoluteFromRaOffset(raOff) : 0.0;
        s.decRate = on ? decOff : 0.0;
        s.trackingMode = trackingModeOf(on, s.raRate, s.decRate);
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
            if (driver_->openLoop->rateNameFromIndexOpenLoopMove(i, buf, sizeof buf - 1) != 0) break;
            names.emplace_back(buf);
        }
        return names;
    });
}

// --- Slews ------------------------------------------------------------------------------------

Pointing Session::pointNow(const Target& target, bool force, bool isSync) {
    Pointing p;
    const double t = now();
    p.mount = mountPlaceOf(target, t, observer_, &p.observed);
    const GuardResult g = checkTarget(isSync ? "sync" : "go there", p.observed.altDeg,
                                      horizonLimitDeg(), driver_->park->parkedState(), force);
    if (!g) {
        p.result = Result::refused(g.refusal, g.reason);
        return p;
    }
    markLine();
    if (isSync) {
        p.result = fail(driver_->sync->syncMount(p.mount.raHours, p.mount.decDeg), "syncMount");
        return p;
    }
    motion_ = Motion::Slew;
    const char* what = "";
    p.result = fail(pointing_->start(target, p.mount, what), what);
    if (!p.result.ok()) motion_ = Motion::None;
    return p;
}

Pointing Session::startGoto(const Target& target, bool force) {
    return call([=] { return pointNow(target, force, false); });
}
std::future<Pointing> Session::startGotoAsync(const Target& target, bool force) {
    return post([=] { return pointNow(target, force, false); });
}
Pointing Session::sync(const Target& target, bool force) {
    return call([=] { return pointNow(target, force, true); });
}
std::future<Pointing> Session::syncAsync(const Target& target, bool force) {
    return post([=] { return pointNow(target, force, true); });
}

std::optional<Target> Session::body(const std::string& name) {
    RaDec p;
    if (!solarSystemBody(name, now(), observer_, p)) return std::nullopt;
    return Target{Coordinates::J2000, p};
}

// --- Park -------------------------------------------------------------------------------------

Result Session::startPark() {
    return call([this] {
        markLine();
        motion_ = Motion::Park;
        Result r = fail(driver_->park->beginPark(), "beginPark");
        if (!r.ok()) motion_ = Motion::None;
        return r;
    });
}
std::future<Result> Session::startParkAsync() { return post([this] { return startPark(); }); }

Result Session::unpark() {
    return call([this] {
        markLine();
        Result r = fail(driver_->unpark->beginUnpark(), "beginUnpark");
        if (!r.ok()) return r;
        bool done = false;
        r = fail(driver_->unpark->unparkIsComplete(done), "unparkIsComplete");
        if (!r.ok()) return r;
        return fail(driver_->unpark->finishUnpark(), "finishUnpark");
    });
}
std::future<Result> Session::unparkAsync() { return post([this] { return unpark(); }); }

Result Session::motionDoneNow(bool& done) {
    done = true;
    markLine();
    switch (motion_.load()) {
    case Motion::Slew: {
        bool complete = false;
        Result r = fail(driver_->slew->slewIsComplete(complete), "slewIsComplete");
        if (!r.ok()) return r;
        done = complete;
        if (!complete) return {};
        r = fail(driver_->slew->finishSlewTo(), "finishSlewTo");
        if (r.ok()) {
            // A goto that ended too far off goes on with its one correction.
            const char* what = "";
            bool settled = true;
            r = fail(pointing_->arrived(settled, what), what);
            if (!settled) {
                done = false;
                return {};
            }
        }
        motion_ = Motion::None;
        return r;
    }
    case Motion::Park: {
        bool complete = false;
        Result r = fail(driver_->park->parkIsComplete(complete), "parkIsComplete");
        if (!r.ok()) return r;
        done = complete;
        if (!complete) return {};
        motion_ = Motion::None;
        return fail(driver_->park->finishPark(), "finishPark");
    }
    case Motion::Jog:
    case Motion::Guide:
        done = false;
        return {};
    case Motion::None:
        return {};
    }
    return {};
}

Result Session::motionDone(bool& done) {
    bool d = true;
    Result r = call([&] { return motionDoneNow(d); });
    done = d;
    return r;
}

std::future<std::pair<Result, bool>> Session::motionDoneAsync() {
    return post([this] {
        bool d = true;
        Result r = motionDoneNow(d);
        return std::make_pair(r, d);
    });
}

Result Session::waitForMotion(double timeoutS, Cancel* cancel,
                              const std::function<void(const Status&)>& progress, double interval) {
    const auto t0 = std::chrono::steady_clock::now();
    for (;;) {
        if (cancel && cancel->raised()) return Result::refused(Refusal::Busy, "interrupted");
        bool done = false;
        Result r = motionDone(done);
        if (!r.ok() || done) return r;
        if (progress) progress(status());
        const double waited =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (waited > timeoutS) {
            Result t;
            t.code = kErrCommandFailed;
            t.message = "the " + std::string(motionName(motion_.load())) + " did not end within " +
                        fmt("%g", timeoutS) + " s";
            return t;
        }
        if (!sleepOrCancel(cancel, interval)) return Result::refused(Refusal::Busy, "interrupted");
    }
}

// --- Moves ------------------------------------------------------------------------------------

int Session::driverDirectionFor(SkyDirection d) {
    return call([=] { return driverDirection(d, northern(), flippedSide()); });
}

Result Session::startMoveNow(int dir, int rate, Motion kind) {
    if (dir < 0 || dir > 3)
        return Result::refused(Refusal::BadInput, "direction " + std::to_string(dir) +
                                                      " is not a driver direction (0 to 3)");
    if (rate < 0 || rate >= driver_->openLoop->rateCount())
        return Result::refused(Refusal::BadInput, "rate index " + std::to_string(rate) +
                                                      " is outside the rate table");
    if (driver_->park->parkedState())
        return Result::refused(Refusal::Parked, "the mount is parked: run `unpark` first (nothing was sent)");
    markLine();
    motion_ = kind;
    Result r = fail(driver_->openLoop->startOpenLoopMove(dir, rate), "startOpenLoopMove");
    if (!r.ok()) {
        // A move that did begin must not run on.
        driver_->openLoop->endOpenLoopMove();
        motion_ = Motion::None;
    }
    return r;
}

Result Session::endMoveNow() {
    markLine();
    Result r = fail(driver_->openLoop->endOpenLoopMove(), "endOpenLoopMove");
    if (r.ok() || r.code == kErrNotLinked) motion_ = Motion::None;
    return r;
}

Result Session::startMove(SkyDirection d, int rate) {
    return call([=] {
        refreshSideNow();
        return startMoveNow(driverDirection(d, northern(), flippedSide()), rate, Motion::Jog);
    });
}
Result Session::startRawMove(int dir, int rate) {
    return call([=] { return startMoveNow(dir, rate, Motion::Jog); });
}
std::future<Result> Session::startMoveAsync(SkyDirection d, int rate) {
    return post([=] { return startMove(d, rate); });
}
Result Session::endMove() { return call([this] { return endMoveNow(); }); }
std::future<Result> Session::endMoveAsync() { return post([this] { return endMoveNow(); }); }

namespace {
Result timedMove(Session& s, const std::function<Result()>& start, double seconds, Cancel* cancel) {
    const unsigned stopsBefore = s.stopsSoFar();
    Result r = start();
    if (!r.ok()) return r;
    const bool whole = sleepOrCancel(cancel, seconds);
    if (!whole) {
        // The stop that interrupted the wait ends the move it finds, or will when the caller
        // makes it. But a stop that jumped the queue ahead of this start found no move, and
        // the move must not outlive its own interruption.
        const Motion m = s.currentMotion();
        if (s.stopsSoFar() != stopsBefore && (m == Motion::Jog || m == Motion::Guide)) s.endMove();
        return Result::refused(Refusal::Busy, "interrupted");
    }
    return s.endMove();
}
}  // namespace

Result Session::jogFor(SkyDirection d, int rate, double seconds, Cancel* cancel) {
    return timedMove(*this, [&] { return startMove(d, rate); }, seconds, cancel);
}
Result Session::jogForRaw(int dir, int rate, double seconds, Cancel* cancel) {
    return timedMove(*this, [&] { return startRawMove(dir, rate); }, seconds, cancel);
}

Result Session::guideFor(std::optional<SkyDirection> sky, int raw, double ms, Cancel* cancel,
                         int* rateOut) {
    auto start = [&]() -> Result {
        return call([&]() -> Result {
            int rate = 0;
            OpenLoopMoveInterface* face = nullptr;
            Result r = fail(driver_->pulseGuide->pulseGuideSetup(rate, face), "pulseGuideSetup");
            if (!r.ok()) return r;
            if (rateOut) *rateOut = rate;
            if (rate < 0 || rate >= kGuideRates)
                return Result::refused(Refusal::BadInput,
                                       "the stored guide rate index " + std::to_string(rate) +
                                           " is not a guide rate (0 to 3): run `settings "
                                           "--guide-rate N` first (nothing was sent)");
            if (sky) {
                refreshSideNow();
                raw = driverDirection(*sky, northern(), flippedSide());
            }
            return startMoveNow(raw, rate, Motion::Guide);
        });
    };
    return timedMove(*this, start, ms / 1000.0, cancel);
}

Result Session::startGuide(SkyDirection d) {
    return call([=]() -> Result {
        int rate = 0;
        OpenLoopMoveInterface* face = nullptr;
        Result r = fail(driver_->pulseGuide->pulseGuideSetup(rate, face), "pulseGuideSetup");
        if (!r.ok()) return r;
        if (rate < 0 || rate >= kGuideRates)
            return Result::refused(Refusal::BadInput, "the stored guide rate index " + std::to_string(rate) +
                                                          " is not a guide rate (0 to 3): choose one in the settings");
        refreshSideNow();
        return startMoveNow(driverDirection(d, northern(), flippedSide()), rate, Motion::Guide);
    });
}

std::future<Result> Session::guidePulseAsync(SkyDirection d, double ms) {
    // The wait runs on a thread of its own; stop() (or endMove()) cuts it short.
    pulseCancel_.reset();
    return std::async(std::launch::async, [this, d, ms] { return guidePulse(d, ms, &pulseCancel_); });
}

Result Session::guidePulseRaw(int dir, double ms, Cancel* cancel, int* rateOut) {
    return guideFor(std::nullopt, dir, ms, cancel, rateOut);
}

Result Session::guidePulse(SkyDirection d, double ms, Cancel* cancel, int* rateOut) {
    return guideFor(d, -1, ms, cancel, rateOut);
}

// --- Tracking ---------------------------------------------------------------------------------

Result Session::trackNow(bool on, bool ignore, double ra, double dec) {
    if (!std::isfinite(ra) || !std::isfinite(dec) || std::fabs(ra) > 3600 || std::fabs(dec) > 3600)
        return Result::refused(Refusal::BadInput, "tracking rates must be finite and within "
                                                  "+/-3600 arcsec/s");
    markLine();
    if (!on) return fail(driver_->tracking->trackingOff(), "trackingOff");
    if (ignore) return fail(driver_->tracking->siderealTrackingOn(), "siderealTrackingOn");
    return fail(driver_->tracking->setTrackingRates(true, false, ra, dec), "setTrackingRates");
}

Result Session::setTracking(TrackingMode mode) {
    return call([=] {
        switch (mode) {
        case TrackingMode::Off: return trackNow(false, true, 0, 0);
        case TrackingMode::Sidereal: return trackNow(true, true, 0, 0);
        case TrackingMode::Lunar:
        case TrackingMode::Solar:
            return trackNow(true, false, raOffsetFromAbsolute(absoluteRateOf(mode)), 0.0);
        case TrackingMode::Custom: break;
        }
        return Result::refused(Refusal::BadInput, "give custom rates with setTrackingRates");
    });
}
std::future<Result> Session::setTrackingAsync(TrackingMode mode) {
    return post([=] { return setTracking(mode); });
}
Result Session::setTrackingRates(double ra, double dec) {
    return call([=] { return trackNow(true, false, raOffsetFromAbsolute(ra), dec); });
}
std::future<Result> Session::setTrackingRatesAsync(double ra, double dec) {
    return post([=] { return setTrackingRates(ra, dec); });
}
Result Session::setTrackingOffsets(double ra, double dec) {
    return call([=] { return trackNow(true, false, ra, dec); });
}

// --- Stop -------------------------------------------------------------------------------------

StopReport Session::stopNow(bool always) {
    ++stops_;
    StopReport s;
    s.stopped = motion_.load();
    markLine();
    switch (s.stopped) {
    case Motion::Slew:
    case Motion::Park:
        // The driver's abort stops both axes and waits for their answers; a park that was
        // aborted does not count as parked.
        s.result = fail(driver_->mount->abortMotion(), "abortMotion");
        if (s.stopped == Motion::Park) {
            bool done = false;
            driver_->park->parkIsComplete(done);
        }
        break;
    case Motion::Jog:
    case Motion::Guide:
        s.result = fail(driver_->openLoop->endOpenLoopMove(), "endOpenLoopMove");
        break;
    case Motion::None:
        if (always) s.result = fail(driver_->mount->abortMotion(), "abortMotion");
        break;
    }
    if (s.result.ok() || s.result.code == kErrNotLinked) motion_ = Motion::None;
    return s;
}

StopReport Session::stop(bool always) {
    pulseCancel_.raise();
    if (onWorker()) return stopNow(always);
    auto task = std::make_shared<std::packaged_task<StopReport()>>([=] { return stopNow(always); });
    auto f = task->get_future();
    enqueue([task] { (*task)(); }, true);
    return f.get();
}

std::future<StopReport> Session::stopAsync(bool always) {
    pulseCancel_.raise();
    auto task = std::make_shared<std::packaged_task<StopReport()>>([=] { return stopNow(always); });
    auto f = task->get_future();
    enqueue([task] { (*task)(); }, true);
    return f;
}

// --- Settings ---------------------------------------------------------------------------------

SettingsReport Session::settings(const SettingsChange& change) {
    return call([&] {
        SettingsReport rep;
        DialogInput in;
        in.guideRateIndex = change.guideRateIndex;
        in.meridianHours = change.meridianHours;
        in.horizonDeg = change.horizonDeg;
        dialogs_->setInput(in);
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
        observer_.site = site;
        if (elevationM) observer_.elevationM = *elevationM;
        sky_->setSite(site);
        return 0;
    });
}

double Session::horizonLimitDeg() {
    return call([this] {
        double zero = 0.0;
        return settings_->readDouble(kDriverSection, "HorizonLimit", zero);
    });
}

}  // namespace host
