#include "MirelundTelescope.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <libindi/indicom.h>
#include <libindi/indidriver.h>
#include <libindi/lilxml.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "HostSerialConnection.h"
#include "IniSettings.h"
#include "MirelundVersion.h"
#include "StopOnSignal.h"

namespace mirelund_indi {
namespace {

constexpr const char* kPlainName = "MirelundPro";
constexpr const char* kSingleArmName = "MirelundPro Single Arm";
// The track modes in the order they are offered.
enum { kModeSidereal, kModeLunar, kModeSolar, kModeCustom };
host::TrackingMode modeOf(int index) {
    switch (index) {
        case kModeLunar: return host::TrackingMode::Lunar;
        case kModeSolar: return host::TrackingMode::Solar;
        case kModeCustom: return host::TrackingMode::Custom;
        default: return host::TrackingMode::Sidereal;
    }
}

std::string homeFile(const std::string& name) {
    const char* home = std::getenv("HOME");
    return std::string(home ? home : ".") + "/.indi/" + name;
}

// The session's words, with what an INDI user does about them.
std::string said(const host::Result& r) {
    switch (r.hint) {
        case host::Hint::Link: return r.message + " (connect first)";
        case host::Hint::ChoosePort:
        case host::Hint::CheckPort: return r.message + " (set the port in the Connection tab)";
        case host::Hint::GuideRate: return r.message + " (choose one in Guiding Rate)";
        case host::Hint::None: break;
    }
    return r.message;
}

// How long a getProperties waits for the rest of its burst (clients starting at once).
constexpr int kGetPropertiesGatherMs = 100;

// How far a client's clock may be off the system's before it is said (a client sends whole
// seconds, and its clock is read a moment before ours).
constexpr double kClockToleranceS = 10.0;

// A place is sent again when it moved by more than this (0.1 s of RA, 0.36" of Dec), or its
// state changed.
constexpr double kPositionStep = 1.0 / 36000;

}  // namespace

MirelundTelescope::MirelundTelescope() {
    setVersion(MIRELUND_VERSION_MAJOR, MIRELUND_VERSION_MINOR);
    SetTelescopeCapability(TELESCOPE_CAN_GOTO | TELESCOPE_CAN_SYNC | TELESCOPE_CAN_PARK | TELESCOPE_CAN_ABORT |
                               TELESCOPE_HAS_TIME | TELESCOPE_HAS_LOCATION | TELESCOPE_HAS_PIER_SIDE |
                               TELESCOPE_CAN_CONTROL_TRACK | TELESCOPE_HAS_TRACK_MODE |
                               TELESCOPE_HAS_TRACK_RATE,
                           13);
    setTelescopeConnection(CONNECTION_NONE);
    log_ = std::make_shared<host::Log>(stderr, std::getenv("MIRELUND_VERBOSE") != nullptr);
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) pipe_[0] = pipe_[1] = -1;
    if (pipe_[0] >= 0) pipeCallback_ = IEAddCallback(pipe_[0], pipeReadable, this);
    // Built before main, so before any thread: every ending signal stops the mount first.
    host::SignalWatch watch;
    watch.log = log_;
    watch.stop = [this](int) {
        stopForExit();
        return true;
    };
    host::watchSignals(watch);
    // indiserver's messages come through the lane, which stops the mount on an abort at once.
    // Started after the watch, so its thread leaves the ending signals to the watcher too.
    if (pipeCallback_ >= 0) {
        lane_.element = [this](XMLEle* e) { laneElement(e); };
        laneRunning_ = lane_.start();
    }
}

void MirelundTelescope::stopForExit() {
    host::Session* s = liveSession_.load();
    if (!s) return;
    s->stop();
    s->unlink();
}

MirelundTelescope::~MirelundTelescope() {
    // The library exits the process when indiserver goes (our standard input ends): nothing
    // this driver started may go on moving.
    stopForExit();
    liveSession_ = nullptr;
    session_.reset();
    if (pipe_[0] >= 0) ::close(pipe_[0]);
    if (pipe_[1] >= 0) ::close(pipe_[1]);
}

const char* MirelundTelescope::getDefaultName() { return kPlainName; }

bool MirelundTelescope::selectionIsSingleArm() const {
    return std::strcmp(const_cast<MirelundTelescope*>(this)->getDeviceName(), kSingleArmName) == 0;
}

void MirelundTelescope::onLoop(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> g(queueMutex_);
        queue_.push_back(std::move(fn));
    }
    const char b = 1;
    // A full pipe already holds a wake-up for the loop: a write that fails loses nothing.
    if (pipe_[1] >= 0 && ::write(pipe_[1], &b, 1) < 0) return;
}

void MirelundTelescope::pipeReadable(int fd, void* self) {
    char buf[64];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    auto* t = static_cast<MirelundTelescope*>(self);
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard<std::mutex> g(t->queueMutex_);
            if (t->queue_.empty()) break;
            fn = std::move(t->queue_.front());
            t->queue_.pop_front();
        }
        fn();
    }
}

bool MirelundTelescope::ensureSession() {
    if (session_) return true;
    host::SessionConfig c;
    const char* plugin = std::getenv("MIRELUND_PLUGIN");
    if (plugin) c.pluginPath = plugin;
    c.singleArm = selectionIsSingleArm();
    // The driver's own keys live beside INDI's configuration, in a file of their own; INDI's
    // configuration holds the settings a client sees and pushes them through the dialog.
    c.configPath = homeFile(std::string(getDeviceName()) + "_driver.ini");
    // The site: the one saved in INDI's configuration, else the project's settings file (the
    // one the bench host and the Alpaca server read), else none until a client sends one.
    double lat = 0, lon = 0;
    if (IUGetConfigNumber(getDeviceName(), "GEOGRAPHIC_COORD", "LAT", &lat) == 0 &&
        IUGetConfigNumber(getDeviceName(), "GEOGRAPHIC_COORD", "LONG", &lon) == 0 && !(lat == 0 && lon == 0)) {
        c.latitudeDeg = lat;
        c.longitudeDeg = lon > 180 ? lon - 360 : lon;
    }
    c.siteConfigPath = host::defaultConfigPath();
    c.siteMayComeLater = true;
    c.headless = true;
    c.log = log_;
    // Every byte on the line with its time, for a soak or a look at a misbehaving line.
    if (const char* wire = std::getenv("MIRELUND_WIRE_LOG"); wire && *wire) c.wireLogPath = wire;
    std::string error;
    session_ = host::Session::open(c, error);
    if (!session_) {
        LOGF_ERROR("The driver could not be loaded: %s", error.c_str());
        return false;
    }
    rateNames_ = session_->rateNames();
    liveSession_ = session_.get();
    {
        std::lock_guard<std::mutex> g(nameMutex_);
        laneDevice_ = getDeviceName();
    }
    return true;
}

void MirelundTelescope::stopThen(bool always, std::function<void(const host::StopReport&)> then) {
    auto stopped = std::make_shared<std::future<host::StopReport>>(session_->stopAsync(always));
    // The stop runs ahead of everything queued, so by the time this job runs it has ended.
    session_->post([stopped, then = std::move(then)] {
        then(stopped->get());
        return 0;
    });
}

void MirelundTelescope::laneElement(XMLEle* e) {
    // An abort for this device: its stop goes out now, ahead of everything before it.
    bool stopTaken = false;
    if (!std::strcmp(tagXMLEle(e), "newSwitchVector") &&
        !std::strcmp(findXMLAttValu(e, "name"), "TELESCOPE_ABORT_MOTION")) {
        bool on = false, ours = false;
        for (XMLEle* c = nextXMLEle(e, 1); c; c = nextXMLEle(e, 0))
            on = on || std::strncmp(pcdataXMLEle(c), "On", 2) == 0;
        {
            std::lock_guard<std::mutex> g(nameMutex_);
            ours = !laneDevice_.empty() && laneDevice_ == findXMLAttValu(e, "device");
        }
        if (on && ours) stopTaken = takeStop();
    }
    // A burst of getProperties (a hundred clients starting at once) is answered once: indiserver
    // sends the driver's definitions to every client that has asked, and each of them had asked
    // before the one still waiting here is answered. Answering each would send them all to
    // every client a hundred times, and indiserver then held other clients' messages for seconds.
    const bool everything = !std::strcmp(tagXMLEle(e), "getProperties") && !*findXMLAttValu(e, "name");
    if (everything && getPropertiesWaiting_.exchange(true)) {
        delXMLEle(e);
        return;
    }
    const unsigned before = aborts_.load();
    if (everything) {
        // indiserver passes a burst of getProperties on one at a time, each after it has sent
        // the answer before to every client: a hundred at once were a hundred answers of 15 kB
        // to a hundred clients, and indiserver held an abort behind them for 30 s. A moment's
        // wait lets the rest of the burst in, so one answer serves them all.
        onLoop([this, e, before] {
            pendingGetProperties_ = {e, before};
            IEAddTimer(kGetPropertiesGatherMs, answerGetProperties, this);
        });
        return;
    }
    onLoop([this, e, before, stopTaken] { dispatchElement(e, before, stopTaken); });
}

void MirelundTelescope::answerGetProperties(void* self) {
    auto* t = static_cast<MirelundTelescope*>(self);
    const PendingElement p = t->pendingGetProperties_;
    t->pendingGetProperties_ = {};
    t->getPropertiesWaiting_ = false;  // from here on a client's getProperties is a new burst
    if (p.e) t->dispatchElement(p.e, p.abortsBefore, false);
}

void MirelundTelescope::dispatchElement(XMLEle* e, unsigned abortsBefore, bool stopTaken) {
    char msg[MAXRBUF];
    msg[0] = 0;
    dispatching_ = true;
    streamAborts_ = abortsBefore;
    abortStopTaken_ = stopTaken;
    if (dispatch(e, msg) < 0) {
        std::fprintf(stderr, "dispatch error: %s\n", msg);
        answerUndefined(e);
    }
    dispatching_ = false;
    abortStopTaken_ = false;
    delXMLEle(e);
}

void MirelundTelescope::answerUndefined(XMLEle* e) {
    // libindi refuses a property that is not defined now without a word; a client that saw it
    // before a disconnect still waits for its answer.
    const char* dev = findXMLAttValu(e, "device");
    const char* name = findXMLAttValu(e, "name");
    if (std::strcmp(dev, getDeviceName()) != 0) return;
    if (!std::strcmp(tagXMLEle(e), "newSwitchVector")) {
        if (ISwitchVectorProperty* p = switchNamed(name)) refuseAsItIs(p);
    } else if (!std::strcmp(tagXMLEle(e), "newNumberVector")) {
        if (INumberVectorProperty* p = numberNamed(name)) refuseAsItIs(p);
    }
}

bool MirelundTelescope::takeStop() {
    host::Session* s = liveSession_.load();
    if (!s) return false;
    // Ahead of everything queued: requests asked for before it are dropped, a guide pulse
    // is cut short (the session says "interrupted" and its property goes back to 0), and the
    // stop goes out as soon as the exchange under way has ended. An abort that comes while a
    // stop waits to begin joins it in the session's lane: a burst is a few stops, and every
    // abort is followed by stop frames written after it came.
    ++aborts_;
    auto stopped = std::make_shared<std::future<host::StopReport>>(s->stopAsync(true));
    {
        std::lock_guard<std::mutex> g(stopSaidMutex_);
        lastStop_ = std::move(stopped);
    }
    sayStop(s);
    return true;
}

void MirelundTelescope::sayStop(host::Session* s) {
    // One word per burst, not one per abort: a job on its way says the latest stop's answer.
    if (stopToSay_.exchange(true)) return;
    s->post([this, s] {
        stopToSay_ = false;
        std::shared_ptr<std::future<host::StopReport>> f;
        {
            std::lock_guard<std::mutex> g(stopSaidMutex_);
            f = lastStop_;
        }
        if (!f || !f->valid()) return 0;
        // A stop asked after this job began waits behind it: said by the next job.
        if (f->wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            sayStop(s);
            return 0;
        }
        const host::StopReport r = f->get();
        onLoop([this, r] {
            if (!r.result.ok()) LOGF_ERROR("Abort: %s", said(r.result).c_str());
            else LOG_INFO("Motion stopped.");
        });
        return 0;
    });
}

void MirelundTelescope::request(std::function<void()> job, std::atomic<unsigned>* lane, bool ends) {
    const unsigned asked = abortsAsked();
    const unsigned mine = lane ? ++*lane : 0;
    session_->post([this, asked, lane, mine, ends, job = std::move(job)] {
        if (aborts_.load() != asked) return;  // an abort came first
        // A later one of its kind takes its place; an end is never dropped, so no toggle after
        // it can leave a motion running that it would have stopped.
        if (lane && !ends && lane->load() != mine) return;
        job();
    });
}

bool MirelundTelescope::initProperties() {
    INDI::Telescope::initProperties();
    // The base class prints the version as two numbers (2.4); clients are owed the one every
    // other program of the package gives (2.04).
    INDI::PropertyText info = getText("DRIVER_INFO");
    if (info.isValid())
        if (auto* version = info.findWidgetByName("DRIVER_VERSION")) version->setText(MIRELUND_VERSION);

    connection_ = new HostSerialConnection(this);
    connection_->registerHandshake([&]() { return callHandshake(); });
    registerConnection(connection_);

    AddTrackMode("TRACK_SIDEREAL", "Sidereal", true);
    AddTrackMode("TRACK_LUNAR", "Lunar");
    AddTrackMode("TRACK_SOLAR", "Solar");
    AddTrackMode("TRACK_CUSTOM", "Custom");
    // Absolute rates, arcseconds per second, as the driver's custom rates: the range a client
    // sees is the session's bound on offsets from sidereal.
    TrackRateN[AXIS_RA].min = host::kSiderealRate - host::kMaxTrackingOffset;
    TrackRateN[AXIS_RA].max = host::kSiderealRate + host::kMaxTrackingOffset;
    TrackRateN[AXIS_DE].min = -host::kMaxTrackingOffset;
    TrackRateN[AXIS_DE].max = host::kMaxTrackingOffset;
    TrackRateN[AXIS_RA].value = host::kSiderealRate;
    TrackRateN[AXIS_DE].value = 0;

    SetParkDataType(PARK_NONE);

    // The site's ranges are the session's: a value outside them is refused before anything
    // takes it (an elevation of 1e300 once made every later goto fail). A longitude may come
    // west-negative as well as 0 to 360.
    LocationN[LOCATION_LATITUDE].min = -90;
    LocationN[LOCATION_LATITUDE].max = 90;
    LocationN[LOCATION_LONGITUDE].min = -180;
    LocationN[LOCATION_LONGITUDE].max = 360;
    LocationN[LOCATION_ELEVATION].min = host::kMinElevationM;
    LocationN[LOCATION_ELEVATION].max = host::kMaxElevationM;

    initGuiderProperties(getDeviceName(), GUIDE_TAB);
    IUFillNumber(&GuideRateN[0], "GUIDE_RATE_WE", "W/E Rate", "%.2f", 0.1, 1.0, 0.05, 0.5);
    IUFillNumber(&GuideRateN[1], "GUIDE_RATE_NS", "N/S Rate", "%.2f", 0.1, 1.0, 0.05, 0.5);
    IUFillNumberVector(&GuideRateNP, GuideRateN, 2, getDeviceName(), "GUIDE_RATE", "Guiding Rate", GUIDE_TAB,
                       IP_RW, 0, IPS_IDLE);

    IUFillNumber(&LimitsN[0], "MERIDIAN_LIMIT", "Past meridian (h)", "%.2f", 0.0, 6.0, 0.25, 0.0);
    IUFillNumber(&LimitsN[1], "HORIZON_LIMIT", "Horizon (deg)", "%.1f", -10.0, 60.0, 1.0, 0.0);
    IUFillNumberVector(&LimitsNP, LimitsN, 2, getDeviceName(), "MOUNT_LIMITS", "Limits", OPTIONS_TAB, IP_RW, 0,
                       IPS_IDLE);

    IUFillText(&FirmwareT[0], "FIRMWARE", "Firmware", "");
    IUFillTextVector(&FirmwareTP, FirmwareT, 1, getDeviceName(), "FIRMWARE_INFO", "Mount", INFO_TAB, IP_RO, 0,
                     IPS_IDLE);

    addAuxControls();
    setDriverInterface(getDriverInterface() | GUIDER_INTERFACE);

    // The rate names are the driver's own.
    if (ensureSession()) {
        const auto& names = rateNames_;
        for (int i = 0; i < SlewRateSP.nsp && i < static_cast<int>(names.size()); ++i)
            snprintf(SlewRateS[i].label, MAXINDILABEL, "%s", names[static_cast<size_t>(i)].c_str());
        slewRateIndex_ = IUFindOnSwitchIndex(&SlewRateSP);
    }
    return true;
}

void MirelundTelescope::ISGetProperties(const char* dev) {
    if (propertiesDefined_) {
        // Every later client is sent the properties as they stand. The base class would read
        // the configuration files again for each one (and keep part of what it read): a
        // hundred clients asking at once held an abort back for seconds.
        if (dev && *dev && std::strcmp(dev, getDeviceName()) != 0) return;
        for (const auto& p : getProperties()) p.define();
        return;
    }
    INDI::Telescope::ISGetProperties(dev);
    defineProperty(&LimitsNP);
    defineProperty(&GuideRateNP);
    if (!settingsLoaded_) {  // the saved settings, once: a later client must not undo a change
        settingsLoaded_ = true;
        loadConfig(true, "MOUNT_LIMITS");
        loadConfig(true, "GUIDE_RATE");
    }
    propertiesDefined_ = true;
}

bool MirelundTelescope::updateProperties() {
    // A link starts and ends with no hold: the switches a client is sent, and the base class's
    // idea of the hold under way, which would take the next hold for a repeat or a reversal.
    for (ISwitchVectorProperty* p : {&MovementNSSP, &MovementWESP}) {
        IUResetSwitch(p);
        p->s = IPS_IDLE;
    }
    last_ns_motion = last_we_motion = -1;
    INDI::Telescope::updateProperties();
    if (isConnected()) {
        defineProperty(&GuideNSNP);
        defineProperty(&GuideWENP);
        defineProperty(&FirmwareTP);
    } else {
        deleteProperty(GuideNSNP.name);
        deleteProperty(GuideWENP.name);
        deleteProperty(FirmwareTP.name);
    }
    return true;
}

// A hold ended by the session (an abort, a refusal, a lost line): the switch goes off and the
// base class forgets the hold, so the next one starts a motion instead of ending this one.
void MirelundTelescope::endMotionSwitch(ISwitchVectorProperty* p, IPState state, const char* message) {
    IUResetSwitch(p);
    p->s = state;
    (p == &MovementNSSP ? last_ns_motion : last_we_motion) = -1;
    if (message) IDSetSwitch(p, "%s", message);
    else IDSetSwitch(p, nullptr);
}

void MirelundTelescope::applySettings() {
    if (!session_) return;
    host::SettingsChange c;
    c.guideRateIndex = host::nearestGuideRate(GuideRateN[0].value);
    c.meridianHours = LimitsN[0].value;
    c.horizonDeg = LimitsN[1].value;
    session_->post([this, c] {
        const host::SettingsReport r = session_->settings(c);
        onLoop([this, r] {
            const bool ok = r.result.ok() && r.accepted;
            LimitsNP.s = GuideRateNP.s = ok ? IPS_OK : IPS_ALERT;
            IDSetNumber(&LimitsNP, nullptr);
            if (!ok) IDSetNumber(&GuideRateNP, "Settings not applied: %s", said(r.result).c_str());
            else IDSetNumber(&GuideRateNP, r.sentToMount ? "Settings applied; the limits went to the mount."
                                                         : "Settings applied.");
        });
    });
}

void MirelundTelescope::beginLink() {
    if (linkUnderWay()) return;  // the link under way answers this connect too
    if (!ensureSession()) {
        setConnected(false, IPS_ALERT);
        return;
    }
    // The driver fixes the hemisphere as it links: with no site known nothing is linked, and a
    // site that a client sends now links (KStars and Ekos send theirs when GEOGRAPHIC_COORD
    // appears).
    if (!session_->siteKnown()) {
        linkPhase_ = LinkPhase::AwaitingSite;
        defineProperty(&LocationNP);
        setConnected(false, IPS_ALERT,
                     "No site is known, so nothing is linked: send GEOGRAPHIC_COORD (KStars and Ekos send "
                     "theirs on connecting), or set it once and keep it with CONFIG_SAVE.");
        return;
    }
    const std::string port = connection_->port();
    linkPhase_ = LinkPhase::Linking;
    setConnected(false, IPS_BUSY, ("Linking on " + port + ".").c_str());
    session_->post([this, port] {
        session_->setPortForThisRun(port);
        return 0;
    });
    applySettings();
    session_->post([this, port] {
        const host::Result r = session_->link();
        const host::Observer site = session_->observer();  // on its thread: the site it linked with
        const bool parked = r.ok() && session_->parked();
        const host::Status tracking = session_->trackingState();
        onLoop([this, r, port, site, parked, tracking] { linkEnded(r, port, site, parked, tracking); });
        return 0;
    });
}

void MirelundTelescope::linkEnded(const host::Result& r, const std::string& port, const host::Observer& site,
                                  bool parked, const host::Status& tracking) {
    const LinkPhase was = linkPhase_;
    linkPhase_ = LinkPhase::Idle;
    if (was == LinkPhase::Cancelling || was == LinkPhase::CancellingThenAgain) {
        // A disconnect came meanwhile; its unlink follows on the session's thread, and a
        // connect after it links again behind that.
        if (was == LinkPhase::CancellingThenAgain) {
            beginLink();
            return;
        }
        setConnected(false, IPS_IDLE);
        return;
    }
    if (!r.ok()) {
        LOGF_ERROR("Link to %s failed: %s", port.c_str(), said(r).c_str());
        setConnected(false, IPS_ALERT);
        return;
    }
    lastPollCode_ = 0;
    pollPending_ = false;
    LOGF_INFO("Linked on %s.", port.c_str());
    if (!r.note.empty()) LOGF_WARN("%s", r.note.c_str());
    session_->post([this] {
        const host::FirmwareInfo f = session_->firmware();
        onLoop([this, f] {
            IUSaveText(&FirmwareT[0], (f.model + " firmware " + f.firmware).c_str());
            FirmwareTP.s = IPS_OK;
            IDSetText(&FirmwareTP, nullptr);
        });
        return 0;
    });
    // What the base class does on a connect (CONNECTION On, the properties, the poll timer).
    // TELESCOPE_PARK is one of many: it is defined with one switch On, from the driver's park
    // state, so no client sees both Off; the tracking properties are defined as the mount tracks.
    showTracking(tracking, false);
    // PHD2 reads the site from GEOGRAPHIC_COORD: it shows the one linked with, wherever it came
    // from (INDI's configuration, the settings file, a client).
    showSite(site, false);
    IsParked = parked;
    IUResetSwitch(&ParkSP);
    ParkS[parked ? 0 : 1].s = ISS_ON;
    ParkSP.s = IPS_IDLE;
    if (parked) TrackState = SCOPE_PARKED;
    else if (tracking.tracking) TrackState = SCOPE_TRACKING;
    linkPhase_ = LinkPhase::Connecting;
    ISState states[] = {ISS_ON, ISS_OFF};
    char connect[] = "CONNECT", disconnect[] = "DISCONNECT";
    char* names[] = {connect, disconnect};
    INDI::Telescope::ISNewSwitch(getDeviceName(), "CONNECTION", states, names, 2);
    linkPhase_ = LinkPhase::Idle;
    // A site that came during the link is the session's: its change of hemisphere links again.
}

bool MirelundTelescope::Handshake() {
    // Only the connect that follows a finished link gets here (beginLink), and only while the
    // session holds that link.
    const bool linked = linkPhase_ == LinkPhase::Connecting && session_ && session_->linkOpen();
    if (!linked) LOG_ERROR("Connect through CONNECTION: the link is made on the driver's own thread.");
    return linked;
}

bool MirelundTelescope::Disconnect() {
    if (session_) {
        ++aborts_;
        // Neither the stop nor the unlink after it is waited for here: a silent mount would
        // hold the event loop for seconds.
        stopThen(false, [this](const host::StopReport& s) {
            const host::Result u = session_->unlink();
            if (!s.result.ok() || !u.ok())
                onLoop([this, s, u] {
                    LOGF_WARN("Disconnected; %s", !s.result.ok() ? ("the stop failed: " + said(s.result)).c_str()
                                                                 : ("closing the port failed: " + said(u)).c_str());
                });
        });
    }
    return INDI::Telescope::Disconnect();
}

bool MirelundTelescope::ReadScopeStatus() {
    // One poll at a time; a pulse's end goes ahead of it on the session's thread.
    if (!session_ || pollPending_) return true;
    pollPending_ = true;
    const unsigned asked = motionAsks_, trackingAsked = trackingAsks_.load();
    session_->post([this, asked, trackingAsked] {
        // The status makes the motion check while a slew or park runs (its finish, or the stop
        // of one lost sight of); asked apart, the check would also restart the session's
        // read-back of what the mount does at every poll.
        const host::Status st = session_->status();
        onLoop([this, st, asked, trackingAsked] {
            // A poll read before a tracking request was answered shows the tracking from before
            // it: TELESCOPE_TRACK_STATE waits for the next one.
            trackingFresh_ = trackingAsked == trackingAsks_.load();
            pollDone(st, asked == motionAsks_);
        });
    });
    return true;
}

void MirelundTelescope::pollDone(const host::Status& st, bool afterMotionAsks) {
    pollPending_ = false;
    if (!isConnected()) return;
    if (!st.motionCheck.ok()) {
        // Lost sight of: the session stopped it; Busy ends here with the failure.
        LOGF_ERROR("%s", said(st.motionCheck).c_str());
        if (TrackState == SCOPE_SLEWING || TrackState == SCOPE_PARKING) TrackState = SCOPE_IDLE;
        wasSlewing_ = false;
        EqNP.s = IPS_ALERT;
        IDSetNumber(&EqNP, nullptr);
        if (ParkSP.s == IPS_BUSY) {
            ParkSP.s = IPS_ALERT;
            IDSetSwitch(&ParkSP, nullptr);
        }
    }
    if (!st.linked && !linkUnderWay()) {
        // The link ended by itself (the serial adapter went away): the session has stopped
        // what it could and says whether the mount may still move. CONNECTION goes Off with
        // the reason; it links again only when a client connects.
        if (st.motionCheck.ok()) LOGF_ERROR("%s", said(st.result).c_str());
        ISState states[] = {ISS_OFF, ISS_ON};
        char connect[] = "CONNECT", disconnect[] = "DISCONNECT";
        char* names[] = {connect, disconnect};
        INDI::Telescope::ISNewSwitch(getDeviceName(), "CONNECTION", states, names, 2);
        setConnected(false, IPS_ALERT);
        return;
    }
    // Each axis's switches as the session has it (an abort, a pulse's end elsewhere), once
    // every move asked for has reached it.
    if (afterMotionAsks && st.linked) {
        struct {
            ISwitchVectorProperty* p;
            host::Motion m;
        } axes[] = {{&MovementNSSP, st.decAxis}, {&MovementWESP, st.raAxis}};
        for (auto& a : axes)
            if (a.m != host::Motion::Jog && IUFindOnSwitchIndex(a.p) >= 0) endMotionSwitch(a.p, IPS_IDLE, nullptr);
    }
    if (!st.result.ok()) {
        if (lastPollCode_ == 0) LOGF_ERROR("No answer from the mount: %s", said(st.result).c_str());
        lastPollCode_ = st.result.code;
        EqNP.s = IPS_ALERT;
        IDSetNumber(&EqNP, nullptr);
        return;
    }
    if (lastPollCode_ != 0) LOG_INFO("The mount answers again.");
    lastPollCode_ = 0;
    struct {
        bool slewing, parking, parked, tracking, beyondPole;
        double raHours, decDeg;
    } s{st.motion == host::Motion::Slew, st.parking, st.parked, st.tracking, st.beyondPole,
        st.apparent.raHours, st.apparent.decDeg};

    // A slew or park ends only by a poll that came after it was asked for.
    if (s.slewing) eqRefused_ = false;
    if (afterMotionAsks && wasSlewing_ && !s.slewing && TrackState == SCOPE_SLEWING) {
        wasSlewing_ = false;
        if (slewThenStop_) SetTrackEnabled(false);
        const host::Arrival a = session_->lastArrival();
        if (!st.trackingStopped.empty()) {
            // It arrived, but the mount does not track as it was told: that is what is said.
            eqRefused_ = true;
            LOGF_ERROR("The slew ended, but %s.", st.trackingStopped.c_str());
        } else if (a.corrected) LOGF_INFO("Slew complete: %s.", a.describe().c_str());
        else LOG_INFO("Slew complete.");
    }
    if (afterMotionAsks && TrackState == SCOPE_PARKING && !s.parking) {
        if (s.parked) {
            SetParked(true);
            LOG_INFO("Parked.");
        } else {
            LOG_WARN("The park motion ended, but the mount is not parked.");
        }
    }
    // A park that ended without parking the mount (a goto or a move came after it) is over too.
    if (ParkSP.s == IPS_BUSY && TrackState != SCOPE_PARKING && !s.parking && !s.parked) {
        ParkSP.s = IPS_IDLE;
        IDSetSwitch(&ParkSP, "The park ended before the mount was parked.");
    }
    if (s.parked && !isParked()) SetParked(true);
    if (!s.parked && isParked() && TrackState != SCOPE_PARKING) SetParked(false);

    if (s.slewing) TrackState = SCOPE_SLEWING;
    else if (s.parking) TrackState = SCOPE_PARKING;
    else if (s.parked) TrackState = SCOPE_PARKED;
    else TrackState = s.tracking && st.trackingStopped.empty() ? SCOPE_TRACKING : SCOPE_IDLE;

    showTracking(st, true);
    setPierSide(st.pierSide == host::PierSide::West ? PIER_WEST : PIER_EAST);
    showPosition(s.raHours, s.decDeg);
}

void MirelundTelescope::showPosition(double raHours, double decDeg) {
    IPState state = IPS_IDLE;
    switch (TrackState) {
        case SCOPE_SLEWING:
        case SCOPE_PARKING: state = IPS_BUSY; break;
        case SCOPE_TRACKING: state = IPS_OK; break;
        case SCOPE_IDLE:
        case SCOPE_PARKED: break;
    }
    // A refused goto stays Alert, with its reason, until the next goto or slew.
    if (eqRefused_ && state != IPS_BUSY) state = IPS_ALERT;
    if (std::fabs(EqN[AXIS_RA].value - raHours) <= kPositionStep &&
        std::fabs(EqN[AXIS_DE].value - decDeg) <= kPositionStep && EqNP.s == state)
        return;
    EqN[AXIS_RA].value = raHours;
    EqN[AXIS_DE].value = decDeg;
    EqNP.s = state;
    IDSetNumber(&EqNP, nullptr);
}

void MirelundTelescope::showSite(const host::Observer& o, bool announce) {
    const double lon = o.site.longitudeDeg < 0 ? o.site.longitudeDeg + 360 : o.site.longitudeDeg;
    LocationN[LOCATION_LATITUDE].value = o.site.latitudeDeg;
    LocationN[LOCATION_LONGITUDE].value = lon;
    LocationN[LOCATION_ELEVATION].value = o.elevationM;
    LocationNP.s = IPS_OK;
    if (announce) IDSetNumber(&LocationNP, nullptr);
}

// The mode and rates as the session has them: what the mount was last told while it tracks, the
// chosen ones while it does not. announce false: only the values, for properties not yet defined.
void MirelundTelescope::showTracking(const host::Status& st, bool announce) {
    const int mode = st.rateMode == host::TrackingMode::Lunar   ? kModeLunar
                     : st.rateMode == host::TrackingMode::Solar  ? kModeSolar
                     : st.rateMode == host::TrackingMode::Custom ? kModeCustom
                                                                 : kModeSidereal;
    if (IUFindOnSwitchIndex(&TrackModeSP) != mode) {
        IUResetSwitch(&TrackModeSP);
        TrackModeS[mode].s = ISS_ON;
        TrackModeSP.s = IPS_OK;
        if (announce) IDSetSwitch(&TrackModeSP, nullptr);
    }
    if (mode == kModeCustom) {
        const double ra = host::absoluteFromRaOffset(st.rateRaOffset), de = st.rateDecOffset;
        if (std::fabs(TrackRateN[AXIS_RA].value - ra) > 1e-6 || std::fabs(TrackRateN[AXIS_DE].value - de) > 1e-6) {
            TrackRateN[AXIS_RA].value = ra;
            TrackRateN[AXIS_DE].value = de;
            if (announce) IDSetNumber(&TrackRateNP, nullptr);
        }
    }
    // The mount stopped tracking by itself (its limit, a power cycle): Off and Alert, with the
    // session's words, once; then the switch follows the mount again.
    const bool stoppedByMount = !st.trackingStopped.empty();
    const bool tracking = st.tracking && !stoppedByMount;
    if (stoppedByMount && !trackingStoppedShown_) {
        trackingStoppedShown_ = true;
        TrackStateS[INDI_ENABLED].s = ISS_OFF;
        TrackStateS[INDI_DISABLED].s = ISS_ON;
        TrackStateSP.s = IPS_ALERT;
        if (TrackState == SCOPE_TRACKING) TrackState = SCOPE_IDLE;
        if (announce) IDSetSwitch(&TrackStateSP, "%s", st.trackingStopped.c_str());
        return;
    }
    if (!stoppedByMount) trackingStoppedShown_ = false;
    if (!trackingFresh_) return;
    if (TrackStateS[INDI_ENABLED].s != (tracking ? ISS_ON : ISS_OFF)) {
        TrackStateS[INDI_ENABLED].s = tracking ? ISS_ON : ISS_OFF;
        TrackStateS[INDI_DISABLED].s = tracking ? ISS_OFF : ISS_ON;
        TrackStateSP.s = tracking ? IPS_BUSY : IPS_IDLE;
        if (announce) IDSetSwitch(&TrackStateSP, nullptr);
    }
}

// Every request for this device is answered: INDI clients (KStars, PHD2) wait for the property
// they set. One that was refused goes back to the values it had, Alert, with why.
std::string MirelundTelescope::refusalWords() {
    if (!session_) return "the driver could not be loaded";
    if (!isConnected())
        return said(host::Result{::kErrNotLinked, host::resultText(::kErrNotLinked), host::Refusal::None,
                                 host::hintFor(::kErrNotLinked), {}});
    return "the request was not taken";
}

// The mount's own properties, by name, also when they are not defined now (they go with the
// link, but a client that saw them may still set them). For these a handler that returns false
// has refused the request; libindi's handlers of the others return false for some they took.
ISwitchVectorProperty* MirelundTelescope::switchNamed(const char* name) {
    for (ISwitchVectorProperty* v : {&MovementNSSP, &MovementWESP, &AbortSP, &ParkSP, &TrackStateSP, &TrackModeSP,
                                     &CoordSP, &SlewRateSP})
        if (!std::strcmp(v->name, name)) return v;
    return nullptr;
}

INumberVectorProperty* MirelundTelescope::numberNamed(const char* name) {
    for (INumberVectorProperty* v : {&EqNP, &TrackRateNP, &GuideNSNP, &GuideWENP, &GuideRateNP, &LimitsNP, &LocationNP})
        if (!std::strcmp(v->name, name)) return v;
    return nullptr;
}

void MirelundTelescope::refuseAsItIs(ISwitchVectorProperty* p, const std::string& why) {
    p->s = IPS_ALERT;
    IDSetSwitch(p, "Refused: %s; it stays as it was.", (why.empty() ? refusalWords() : why).c_str());
}

void MirelundTelescope::refuseAsItIs(INumberVectorProperty* p, const std::string& why) {
    p->s = IPS_ALERT;
    IDSetNumber(p, "Refused: %s; nothing was sent.", (why.empty() ? refusalWords() : why).c_str());
}

bool MirelundTelescope::refuseNonFinite(INumberVectorProperty* p, double values[], int n) {
    for (int i = 0; i < n; ++i) {
        if (!std::isfinite(values[i])) {
            p->s = IPS_ALERT;
            IDSetNumber(p, "Refused: %s needs finite numbers; nothing was sent.", p->name);
            return true;
        }
    }
    return false;
}

bool MirelundTelescope::refuseOutOfRange(const char* name, double values[], char* names[], int n) {
    INDI::PropertyNumber p = getNumber(name);
    if (!p.isValid()) return false;
    for (int i = 0; i < n; ++i) {
        const auto* w = p.findWidgetByName(names[i]);
        if (!w) {
            p.setState(IPS_ALERT);
            p.apply("Refused: %s has no member %s; nothing was sent.", name, names[i]);
            return true;
        }
        // Not finite is said by the caller's own check; the base class would take such a
        // value out of range after it had acted on the old one (a guide pulse).
        if (std::isfinite(values[i]) && (values[i] < w->getMin() || values[i] > w->getMax())) {
            p.setState(IPS_ALERT);
            p.apply("Refused: %s %s must be within %g to %g, not %g; nothing was sent.", name, names[i],
                    w->getMin(), w->getMax(), values[i]);
            return true;
        }
    }
    return false;
}

bool MirelundTelescope::refuseUnknownSwitch(const char* name, char* names[], int n) {
    INDI::PropertySwitch p = getSwitch(name);
    if (!p.isValid()) return false;
    for (int i = 0; i < n; ++i) {
        if (p.findWidgetByName(names[i])) continue;
        // The library would clear every switch of a one-of-many before finding the name missing.
        p.setState(IPS_ALERT);
        p.apply("Refused: %s has no member %s; it stays as it was.", name, names[i]);
        return true;
    }
    return false;
}

bool MirelundTelescope::refuseSnoopingItself(char* texts[], char* names[], int n) {
    for (int i = 0; i < n; ++i) {
        if (!texts[i] || std::strcmp(texts[i], getDeviceName()) != 0) continue;
        ActiveDeviceTP.s = IPS_ALERT;
        IDSetText(&ActiveDeviceTP,
                  "Refused: %s cannot name this driver itself (%s): it would take its own reports as "
                  "another device's. It stays as it was.",
                  names[i], getDeviceName());
        return true;
    }
    return false;
}

bool MirelundTelescope::ISSnoopDevice(XMLEle* root) {
    // Our own reports are never another device's (ACTIVE_DEVICES cannot name this driver, and
    // one saved before that was refused is ignored here).
    const char* dev = findXMLAttValu(root, "device");
    if (dev && std::strcmp(dev, getDeviceName()) == 0) return false;
    const char* prop = findXMLAttValu(root, "name");
    if (prop && std::strcmp(prop, "GEOGRAPHIC_COORD") == 0) {
        // A site equal to the one in use changes nothing: no message, no save, no session call.
        double lat = NAN, lon = NAN, elev = NAN;
        for (XMLEle* e = nextXMLEle(root, 1); e; e = nextXMLEle(root, 0)) {
            const char* elem = findXMLAttValu(e, "name");
            if (!std::strcmp(elem, "LAT")) lat = std::atof(pcdataXMLEle(e));
            else if (!std::strcmp(elem, "LONG")) lon = std::atof(pcdataXMLEle(e));
            else if (!std::strcmp(elem, "ELEV")) elev = std::atof(pcdataXMLEle(e));
        }
        if (lon < 0) lon += 360;
        if (lat == LocationN[LOCATION_LATITUDE].value && lon == LocationN[LOCATION_LONGITUDE].value &&
            elev == LocationN[LOCATION_ELEVATION].value)
            return true;
    }
    return INDI::Telescope::ISSnoopDevice(root);
}

bool MirelundTelescope::ISNewText(const char* dev, const char* name, char* texts[], char* names[], int n) {
    if (dev && std::strcmp(dev, getDeviceName()) == 0 && std::strcmp(name, ActiveDeviceTP.name) == 0 &&
        refuseSnoopingItself(texts, names, n))
        return true;
    if (dev && std::strcmp(dev, getDeviceName()) == 0) {
        for (int i = 0; i < n; ++i) {
            const size_t length = texts[i] ? std::strlen(texts[i]) : 0;
            if (length < PATH_MAX) continue;
            // Before the library's echo of it, which fails on a text this long.
            INDI::PropertyText p = getText(name);
            if (p.isValid()) {
                p.setState(IPS_ALERT);
                p.apply("Refused: %s %s is %zu characters, longer than a path can be; nothing changed.", name,
                        names[i], length);
            }
            return true;
        }
    }
    return INDI::Telescope::ISNewText(dev, name, texts, names, n);
}

bool MirelundTelescope::ISNewNumber(const char* dev, const char* name, double values[], char* names[], int n) {
    if (dev && std::strcmp(dev, getDeviceName()) == 0) {
        if (refuseOutOfRange(name, values, names, n)) return true;
        INumberVectorProperty* p = nullptr;
        if (!std::strcmp(name, EqNP.name)) p = &EqNP;
        else if (!std::strcmp(name, TrackRateNP.name)) p = &TrackRateNP;
        else if (!std::strcmp(name, GuideRateNP.name)) p = &GuideRateNP;
        else if (!std::strcmp(name, LimitsNP.name)) p = &LimitsNP;
        else if (!std::strcmp(name, LocationNP.name)) p = &LocationNP;
        else if (!std::strcmp(name, GuideNSNP.name)) p = &GuideNSNP;
        else if (!std::strcmp(name, GuideWENP.name)) p = &GuideWENP;
        if (p && refuseNonFinite(p, values, n)) return true;

        if (p == &EqNP) {
            double ra = NAN, dec = NAN;
            for (int i = 0; i < n; ++i) {
                if (!std::strcmp(names[i], "RA")) ra = values[i];
                else if (!std::strcmp(names[i], "DEC")) dec = values[i];
            }
            if (!(ra >= 0 && ra < 24) || !(dec >= -90 && dec <= 90)) {
                EqNP.s = IPS_ALERT;
                IDSetNumber(&EqNP, "Refused: RA must be within 0 to 24 h and Dec within -90 to +90 deg; "
                                   "nothing was sent.");
                return true;
            }
            if (!session_ || !isConnected()) {
                refuseAsItIs(&EqNP);
                return true;
            }
            // The base class would refuse on its own parked flag; the session decides, in the
            // order the requests came, and the refusal carries its words.
            const ISwitch* how = IUFindOnSwitch(&CoordSP);
            if (how && std::strcmp(how->name, "SYNC") == 0) return Sync(ra, dec);
            RememberTrackState = TrackState;
            if (!Goto(ra, dec)) {
                refuseAsItIs(&EqNP);
                return true;
            }
            IDSetNumber(&EqNP, nullptr);
            TargetN[AXIS_RA].value = ra;
            TargetN[AXIS_DE].value = dec;
            IDSetNumber(&TargetNP, nullptr);
            return true;
        }
        if (p == &GuideRateNP) {
            if (IUUpdateNumber(&GuideRateNP, values, names, n) < 0) {
                refuseAsItIs(&GuideRateNP);
                return true;
            }
            // One guide rate serves both axes: the nearest of the driver's four.
            double asked = GuideRateN[0].value;
            for (int i = 0; i < n; ++i) asked = values[i];
            const int idx = host::nearestGuideRate(asked);
            GuideRateN[0].value = GuideRateN[1].value = host::kGuideRateMultiples[idx];
            GuideRateNP.s = IPS_BUSY;
            IDSetNumber(&GuideRateNP, "Guide rate %s",
                        idx < static_cast<int>(rateNames_.size()) ? rateNames_[static_cast<size_t>(idx)].c_str() : "");
            applySettings();
            return true;
        }
        if (p == &LimitsNP) {
            if (IUUpdateNumber(&LimitsNP, values, names, n) < 0) {
                LimitsNP.s = IPS_ALERT;
                IDSetNumber(&LimitsNP, "Refused: a limit is out of range; nothing was sent.");
                return true;
            }
            LimitsNP.s = IPS_BUSY;
            IDSetNumber(&LimitsNP, nullptr);
            applySettings();
            return true;
        }
        if (p == &GuideNSNP || p == &GuideWENP) {
            processGuiderProperties(name, values, names, n);
            return true;
        }
    }
    return INDI::Telescope::ISNewNumber(dev, name, values, names, n);
}

bool MirelundTelescope::ISNewSwitch(const char* dev, const char* name, ISState* states, char* names[], int n) {
    if (dev && std::strcmp(dev, getDeviceName()) == 0 && refuseUnknownSwitch(name, names, n)) return true;
    if (dev && std::strcmp(dev, getDeviceName()) == 0 && std::strcmp(name, "CONNECTION") == 0) {
        bool connect = false, disconnect = false;
        for (int i = 0; i < n; ++i) {
            if (states[i] != ISS_ON) continue;
            connect = connect || std::strcmp(names[i], "CONNECT") == 0;
            disconnect = disconnect || std::strcmp(names[i], "DISCONNECT") == 0;
        }
        if (connect && !isConnected()) {
            if (linkPhase_ == LinkPhase::Cancelling) {
                linkPhase_ = LinkPhase::CancellingThenAgain;
                setConnected(false, IPS_BUSY, "Linking again once the link under way ends.");
                return true;
            }
            beginLink();
            return true;
        }
        if (disconnect && linkPhase_ == LinkPhase::AwaitingSite) {
            linkPhase_ = LinkPhase::Idle;
            deleteProperty(LocationNP.name);
            setConnected(false, IPS_IDLE);
            return true;
        }
        if (disconnect && linkUnderWay()) {
            linkPhase_ = LinkPhase::Cancelling;
            session_->post([this] { return session_->unlink(); });
            setConnected(false, IPS_BUSY, "Disconnecting once the link under way ends.");
            return true;
        }
    }
    const bool ours = dev && std::strcmp(dev, getDeviceName()) == 0 && session_ && isConnected();
    // UNPARK: libindi's parked flag is set from the session's answer before this returns, so a
    // goto in the same write finds it unparked (the base class would also refuse by its copy).
    // While parking, the base class's abort of the park stands.
    if (ours && !std::strcmp(name, ParkSP.name) && TrackState != SCOPE_PARKING) {
        bool unpark = false, park = false;
        for (int i = 0; i < n; ++i) {
            if (states[i] != ISS_ON) continue;
            unpark = unpark || !std::strcmp(names[i], "UNPARK");
            park = park || !std::strcmp(names[i], "PARK");
        }
        if (unpark && !park) {
            beginUnpark();
            return true;
        }
    }
    // Tracking on or off is the session's to decide whatever the switch showed last (the base
    // class takes a repeat of its own value as done); the switch shows its answer.
    if (ours && !std::strcmp(name, TrackStateSP.name)) {
        const ISState wasOn = TrackStateS[INDI_ENABLED].s, wasOff = TrackStateS[INDI_DISABLED].s;
        const int on = IUUpdateSwitch(&TrackStateSP, states, names, n) < 0 ? -1 : IUFindOnSwitchIndex(&TrackStateSP);
        if (on < 0) {
            TrackStateS[INDI_ENABLED].s = wasOn;
            TrackStateS[INDI_DISABLED].s = wasOff;
            refuseAsItIs(&TrackStateSP, "TELESCOPE_TRACK_STATE needs TRACK_ON or TRACK_OFF On");
            return true;
        }
        // Shown as asked at once (Busy is INDI's "tracking"); the answer follows.
        TrackStateSP.s = on == INDI_ENABLED ? IPS_BUSY : IPS_IDLE;
        IDSetSwitch(&TrackStateSP, nullptr);
        SetTrackEnabled(on == INDI_ENABLED);
        return true;
    }
    // Parked, the base class would refuse a move with words of its own and the property Idle;
    // the session is the one that refuses, so the request goes to it and the property goes
    // Alert with its reason.
    if (ours && (isParked() || TrackState == SCOPE_PARKED)) {
        ISwitchVectorProperty* p = !std::strcmp(name, MovementNSSP.name)   ? &MovementNSSP
                                   : !std::strcmp(name, MovementWESP.name) ? &MovementWESP
                                                                           : nullptr;
        if (p) {
            if (IUUpdateSwitch(p, states, names, n) < 0) {
                refuseAsItIs(p);
                return true;
            }
            const int on = IUFindOnSwitchIndex(p);
            p->s = IPS_BUSY;
            IDSetSwitch(p, nullptr);
            if (on < 0) {
                p->s = IPS_IDLE;
                IDSetSwitch(p, nullptr);
            } else if (p == &MovementNSSP) MoveNS(static_cast<INDI_DIR_NS>(on), MOTION_START);
            else MoveWE(static_cast<INDI_DIR_WE>(on), MOTION_START);
            return true;
        }
    }
    // The base class drops a hold of the direction already held without a word, and a client
    // waits for its answer: it goes to the session again (the motion may have ended there since
    // the switch last showed it) and is answered as a new hold.
    if (dev && std::strcmp(dev, getDeviceName()) == 0 &&
        (!std::strcmp(name, MovementNSSP.name) || !std::strcmp(name, MovementWESP.name))) {
        ISwitchVectorProperty* p = !std::strcmp(name, MovementNSSP.name) ? &MovementNSSP : &MovementWESP;
        if (p->s == IPS_BUSY) p->s = IPS_OK;
    }
    if (dev && std::strcmp(dev, getDeviceName()) == 0 && session_ && !std::strcmp(name, TrackModeSP.name) &&
        TrackState != SCOPE_TRACKING) {
        // The base class takes a mode only while tracking; the session keeps one chosen while
        // not, for when tracking is turned on.
        const bool handled = INDI::Telescope::ISNewSwitch(dev, name, states, names, n);
        const int mode = IUFindOnSwitchIndex(&TrackModeSP);
        if (mode >= 0) SetTrackMode(static_cast<uint8_t>(mode));
        return handled;
    }
    return INDI::Telescope::ISNewSwitch(dev, name, states, names, n);
}

bool MirelundTelescope::Goto(double ra, double dec) {
    if (!session_) return false;
    const ISwitch* how = IUFindOnSwitch(&CoordSP);
    slewThenStop_ = how && std::strcmp(how->name, "SLEW") == 0;
    char raText[32], decText[32];
    fs_sexa(raText, ra, 2, 3600);
    fs_sexa(decText, dec, 2, 3600);
    const host::Target target{host::Coordinates::Apparent, {ra, dec}};  // INDI's EOD is apparent
    // A poll already on its way reads the mount from before this goto: it must not end it.
    ++motionAsks_;
    eqRefused_ = false;
    // Parked or not is the session's to decide, in turn: an UNPARK just before, in the same
    // write, has reached it first.
    request([this, target] {
        const host::Pointing p = session_->startGoto(target);
        if (p.result.ok()) return;
        const bool parked = session_->parked();
        onLoop([this, p, parked] {
            TrackState = parked ? SCOPE_PARKED : SCOPE_IDLE;
            wasSlewing_ = false;
            eqRefused_ = true;
            EqNP.s = IPS_ALERT;
            IDSetNumber(&EqNP, "Goto refused: %s", said(p.result).c_str());
        });
    }, &gotoAsks_);
    TargetN[AXIS_RA].value = ra;
    TargetN[AXIS_DE].value = dec;
    TrackState = SCOPE_SLEWING;
    wasSlewing_ = true;
    EqNP.s = IPS_BUSY;
    LOGF_INFO("Slewing to RA %s Dec %s", raText, decText);
    return true;
}

bool MirelundTelescope::Sync(double ra, double dec) {
    if (!session_) return false;
    const host::Target target{host::Coordinates::Apparent, {ra, dec}};
    eqRefused_ = false;
    request([this, target] {
        const host::Pointing p = session_->sync(target);
        onLoop([this, p] {
            eqRefused_ = !p.result.ok();
            EqNP.s = p.result.ok() ? IPS_OK : IPS_ALERT;
            if (p.result.ok()) IDSetNumber(&EqNP, "Synced.");
            else IDSetNumber(&EqNP, "Sync refused: %s", said(p.result).c_str());
        });
    });
    return true;
}

bool MirelundTelescope::Abort() {
    if (!session_) return false;
    wasSlewing_ = false;
    if (TrackState == SCOPE_SLEWING || TrackState == SCOPE_PARKING) TrackState = SCOPE_IDLE;
    // The lane took this abort's stop as it read it.
    if (abortStopTaken_) {
        abortStopTaken_ = false;
        return true;
    }
    takeStop();
    return true;
}

bool MirelundTelescope::Park() {
    if (!session_) return false;
    ++motionAsks_;
    request([this] {
        const host::Result r = session_->startPark();
        onLoop([this, r] {
            if (!r.ok()) {
                TrackState = SCOPE_IDLE;
                ParkSP.s = IPS_ALERT;
                IDSetSwitch(&ParkSP, "Park failed: %s", said(r).c_str());
            }
        });
    });
    TrackState = SCOPE_PARKING;
    LOG_INFO("Parking at the pole.");
    return true;
}

bool MirelundTelescope::UnPark() {
    if (!session_) return false;
    beginUnpark();
    return true;
}

namespace {
// How long an UNPARK waits for the session's answer on the event loop: the next property of
// the same write (Stellarium sends its goto with it) must find libindi's parked flag set from
// the answer. The session answers at once unless an exchange is under way.
constexpr auto kUnparkAnswerWait = std::chrono::milliseconds(500);
}  // namespace

void MirelundTelescope::beginUnpark() {
    const unsigned mine = ++unparks_;
    std::shared_future<host::Result> answer = session_->post([this] { return session_->unpark(); }).share();
    IUResetSwitch(&ParkSP);
    ParkS[isParked() ? 0 : 1].s = ISS_ON;
    ParkSP.s = IPS_BUSY;
    if (answer.wait_for(kUnparkAnswerWait) == std::future_status::ready) {
        unparkEnded(answer.get());
        return;
    }
    IDSetSwitch(&ParkSP, nullptr);
    // The session is busy with an exchange: the answer is shown when it comes.
    session_->post([this, answer, mine] {
        const host::Result r = answer.get();
        onLoop([this, r, mine] {
            if (mine == unparks_) unparkEnded(r);
        });
        return 0;
    });
}

void MirelundTelescope::unparkEnded(const host::Result& r) {
    if (r.ok()) {
        SetParked(false);  // libindi's flag, TrackState and TELESCOPE_PARK, from the answer
        return;
    }
    IUResetSwitch(&ParkSP);
    ParkS[isParked() ? 0 : 1].s = ISS_ON;
    ParkSP.s = IPS_ALERT;
    IDSetSwitch(&ParkSP, "Unpark failed: %s", said(r).c_str());
}

bool MirelundTelescope::SetTrackEnabled(bool enabled) {
    if (!session_) return false;
    request([this, enabled] {
        const host::Result r = session_->setTrackingOn(enabled);
        const host::Status t = session_->trackingState();  // on the session's thread, as this runs
        onLoop([this, r, t] { showTrackingAnswer(r, t); });
    }, &trackingAsks_);
    return true;
}

// The switch shows what the mount was left doing, refused or not; libindi's TrackState follows
// unless a slew, park or parked state holds it.
void MirelundTelescope::showTrackingAnswer(const host::Result& r, const host::Status& t) {
    TrackStateS[INDI_ENABLED].s = t.tracking ? ISS_ON : ISS_OFF;
    TrackStateS[INDI_DISABLED].s = t.tracking ? ISS_OFF : ISS_ON;
    if (TrackState == SCOPE_TRACKING || TrackState == SCOPE_IDLE) TrackState = t.tracking ? SCOPE_TRACKING : SCOPE_IDLE;
    if (!r.ok()) {
        TrackStateSP.s = IPS_ALERT;
        IDSetSwitch(&TrackStateSP, "Tracking: %s", said(r).c_str());
        return;
    }
    TrackStateSP.s = t.tracking ? IPS_BUSY : IPS_IDLE;
    IDSetSwitch(&TrackStateSP, nullptr);
}

// A mode is the session's tracking choice: sent when tracking is on, kept for when it is
// turned on otherwise.
bool MirelundTelescope::SetTrackMode(uint8_t mode) {
    if (!session_) return false;
    const auto m = modeOf(mode);
    const double ra = TrackRateN[AXIS_RA].value, dec = TrackRateN[AXIS_DE].value;
    request([this, m, ra, dec] {
        const host::Result r = m == host::TrackingMode::Custom ? session_->setTrackingRates(ra, dec)
                                                               : session_->chooseTrackingRate(m);
        onLoop([this, r] {
            if (!r.ok()) {
                TrackModeSP.s = IPS_ALERT;
                IDSetSwitch(&TrackModeSP, "Tracking: %s", said(r).c_str());
            }
        });
    }, &trackingAsks_);
    return true;
}

bool MirelundTelescope::SetTrackRate(double raRate, double deRate) {
    if (!session_) return false;
    if (IUFindOnSwitchIndex(&TrackModeSP) != kModeCustom) return true;  // taken when Custom is chosen
    request([this, raRate, deRate] {
        const host::Result r = session_->setTrackingRates(raRate, deRate);
        onLoop([this, r] {
            if (!r.ok()) {
                TrackRateNP.s = IPS_ALERT;
                IDSetNumber(&TrackRateNP, "Tracking: %s", said(r).c_str());
            }
        });
    }, &trackingAsks_);
    return true;
}

bool MirelundTelescope::SetSlewRate(int index) {
    slewRateIndex_ = index;
    return true;
}

bool MirelundTelescope::MoveNS(INDI_DIR_NS dir, TelescopeMotionCommand command) {
    if (!session_) return false;
    const int rate = slewRateIndex_;
    ++motionAsks_;
    const auto d = dir == DIRECTION_NORTH ? host::SkyDirection::North : host::SkyDirection::South;
    request([this, command, d, rate] {
        // Each axis its own: stopping this one leaves the other moving.
        const host::Result r = command == MOTION_START ? session_->startMove(d, rate) : session_->endMove(host::axisOf(d));
        onLoop([this, r] {
            if (!r.ok()) endMotionSwitch(&MovementNSSP, IPS_ALERT, ("Motion: " + said(r)).c_str());
        });
    }, &nsAsks_, command == MOTION_STOP);  // a burst of toggles ends as its last one
    return true;
}

bool MirelundTelescope::MoveWE(INDI_DIR_WE dir, TelescopeMotionCommand command) {
    if (!session_) return false;
    const int rate = slewRateIndex_;
    ++motionAsks_;
    const auto d = dir == DIRECTION_WEST ? host::SkyDirection::West : host::SkyDirection::East;
    request([this, command, d, rate] {
        // Each axis its own: stopping this one leaves the other moving.
        const host::Result r = command == MOTION_START ? session_->startMove(d, rate) : session_->endMove(host::axisOf(d));
        onLoop([this, r] {
            if (!r.ok()) endMotionSwitch(&MovementWESP, IPS_ALERT, ("Motion: " + said(r)).c_str());
        });
    }, &weAsks_, command == MOTION_STOP);  // a burst of toggles ends as its last one
    return true;
}

// The pulse is the session's: it starts on its thread and ends there at its own time, a pulse
// on the other axis running alongside; its property goes back to 0 when it ends.
IPState MirelundTelescope::guide(host::SkyDirection d, uint32_t ms, INDI_EQ_AXIS axis) {
    if (!session_) return IPS_ALERT;
    const unsigned asked = abortsAsked();
    // A later pulse on the same axis takes the place of one still waiting, as the session
    // does with one under way: its property ends with the later one.
    std::atomic<unsigned>& lane = axis == AXIS_DE ? nsPulses_ : wePulses_;
    const unsigned mine = ++lane;
    session_->post([this, d, ms, axis, asked, &lane, mine] {
        if (lane.load() != mine) return 0;
        if (aborts_.load() != asked) {  // an abort came first
            onLoop([this, axis] { GuideComplete(axis); });
            return 0;
        }
        const host::Result r = session_->startPulse(d, ms, [this, axis](const host::Result& e) {
            onLoop([this, axis, e] { pulseEnded(axis, e, true); });
        });
        if (!r.ok()) onLoop([this, axis, r] { pulseEnded(axis, r, false); });
        return 0;
    });
    return IPS_BUSY;
}

void MirelundTelescope::pulseEnded(INDI_EQ_AXIS axis, const host::Result& r, bool begun) {
    // A pulse that had begun and ends Busy was cut short (an abort, a later pulse on its axis).
    if (r.ok() || (begun && r.refusal == host::Refusal::Busy)) {
        GuideComplete(axis);
        return;
    }
    // A refused or failed pulse: its property says why, its values back at 0.
    INumberVectorProperty& np = axis == AXIS_DE ? GuideNSNP : GuideWENP;
    for (int i = 0; i < np.nnp; ++i) np.np[i].value = 0;
    np.s = IPS_ALERT;
    IDSetNumber(&np, "Guide pulse: %s", said(r).c_str());
}

void MirelundTelescope::GuideComplete(INDI_EQ_AXIS axis) {
    // A timed guide property shows a pulse under way; once it ends, both durations go back to 0.
    INumber* n = axis == AXIS_DE ? GuideNSN : GuideWEN;
    n[0].value = n[1].value = 0;
    INDI::GuiderInterface::GuideComplete(axis);
}

IPState MirelundTelescope::GuideNorth(uint32_t ms) { return guide(host::SkyDirection::North, ms, AXIS_DE); }
IPState MirelundTelescope::GuideSouth(uint32_t ms) { return guide(host::SkyDirection::South, ms, AXIS_DE); }
IPState MirelundTelescope::GuideEast(uint32_t ms) { return guide(host::SkyDirection::East, ms, AXIS_RA); }
IPState MirelundTelescope::GuideWest(uint32_t ms) { return guide(host::SkyDirection::West, ms, AXIS_RA); }

bool MirelundTelescope::updateLocation(double latitude, double longitude, double elevation) {
    if (!ensureSession()) return false;
    if (!(latitude >= -90 && latitude <= 90) || !(longitude >= -180 && longitude <= 360) ||
        !(elevation >= host::kMinElevationM && elevation <= host::kMaxElevationM)) {
        LOGF_ERROR("Refused: latitude must be within -90 to +90 deg, longitude within 0 to 360 deg and "
                   "elevation within %g to %g m; the site stays as it was.",
                   host::kMinElevationM, host::kMaxElevationM);
        return false;
    }
    // On the session's thread, in turn: the event loop never waits for an exchange under way.
    // The session links again when the site moved to the other hemisphere (the driver fixes it
    // as it links), a link under way included: this runs after it.
    const double east = longitude > 180 ? longitude - 360 : longitude;
    // A connect that waited for a site links once the session has it.
    const bool awaited = linkPhase_ == LinkPhase::AwaitingSite && !isConnected();
    session_->post([this, latitude, east, elevation, awaited] {
        const host::Result r = session_->changeSite(latitude, east, elevation);
        onLoop([this, r, awaited] {
            if (!r.ok()) LOGF_ERROR("The site: %s", said(r).c_str());
            else if (!r.note.empty()) LOGF_WARN("%s", r.note.c_str());
            if (awaited && linkPhase_ == LinkPhase::AwaitingSite && !isConnected()) beginLink();
        });
        return 0;
    });
    return true;
}

bool MirelundTelescope::updateTime(ln_date* utc, double) {
    // The host's clock is the system's (kept by NTP on an observatory machine), so a client's
    // time is not taken. One far off the system's is said: the client's sky is not the mount's.
    if (utc) {
        std::tm t{};
        t.tm_year = utc->years - 1900;
        t.tm_mon = utc->months - 1;
        t.tm_mday = utc->days;
        t.tm_hour = utc->hours;
        t.tm_min = utc->minutes;
        const double clientUnix = static_cast<double>(::timegm(&t)) + utc->seconds;
        const double offS = clientUnix - static_cast<double>(std::time(nullptr));
        if (std::fabs(offS) > kClockToleranceS)
            LOGF_WARN("The client's clock is %.0f s %s this computer's; the mount keeps to this computer's clock.",
                      std::fabs(offS), offS > 0 ? "ahead of" : "behind");
    }
    return true;
}

bool MirelundTelescope::saveConfigItems(FILE* fp) {
    INDI::Telescope::saveConfigItems(fp);
    IUSaveConfigNumber(fp, &GuideRateNP);
    IUSaveConfigNumber(fp, &LimitsNP);
    return true;
}

}  // namespace mirelund_indi
