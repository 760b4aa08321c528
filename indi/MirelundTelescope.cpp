#include "MirelundTelescope.h"

#include <fcntl.h>
#include <unistd.h>

#include <libindi/indicom.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "HostSerialConnection.h"

namespace mirelund_indi {
namespace {

constexpr const char* kPlainName = "MirelundPro";
constexpr const char* kSingleArmName = "MirelundPro Single Arm";
// The track modes in the order they are offered.
enum { kModeSidereal, kModeLunar, kModeSolar, kModeCustom };
// The four guide rates, as multiples of sidereal, in the driver's order.
constexpr double kGuideMultipliers[host::DriverSession::kGuideRates] = {0.1, 0.25, 0.5, 1.0};

int nearestGuideRate(double multiplier) {
    int best = 0;
    for (int i = 1; i < host::DriverSession::kGuideRates; ++i)
        if (std::fabs(kGuideMultipliers[i] - multiplier) < std::fabs(kGuideMultipliers[best] - multiplier))
            best = i;
    return best;
}

host::TrackMode modeOf(int index) {
    switch (index) {
        case kModeLunar: return host::TrackMode::Lunar;
        case kModeSolar: return host::TrackMode::Solar;
        case kModeCustom: return host::TrackMode::Custom;
        default: return host::TrackMode::Sidereal;
    }
}

}  // namespace

MirelundTelescope::MirelundTelescope() {
    setVersion(2, 4);
    SetTelescopeCapability(TELESCOPE_CAN_GOTO | TELESCOPE_CAN_SYNC | TELESCOPE_CAN_PARK | TELESCOPE_CAN_ABORT |
                               TELESCOPE_HAS_TIME | TELESCOPE_HAS_LOCATION | TELESCOPE_HAS_PIER_SIDE |
                               TELESCOPE_CAN_CONTROL_TRACK | TELESCOPE_HAS_TRACK_MODE |
                               TELESCOPE_HAS_TRACK_RATE,
                           13);
    setTelescopeConnection(CONNECTION_NONE);
    log_ = std::make_shared<host::Log>(stderr, std::getenv("MIRELUND_VERBOSE") != nullptr);
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) pipe_[0] = pipe_[1] = -1;
}

MirelundTelescope::~MirelundTelescope() {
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
    if (pipe_[1] >= 0) (void)::write(pipe_[1], &b, 1);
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
    const char* plugin = std::getenv("MIRELUND_PLUGIN");
    session_ = std::make_unique<host::DriverSession>(plugin ? plugin : "",
                                                     selectionIsSingleArm() ? kSingleArmName : kPlainName, log_);
    std::string error;
    if (!session_->start(error)) {
        LOGF_ERROR("The driver could not be loaded: %s", error.c_str());
        session_.reset();
        return false;
    }
    if (pipeCallback_ < 0 && pipe_[0] >= 0) pipeCallback_ = IEAddCallback(pipe_[0], pipeReadable, this);
    return true;
}

bool MirelundTelescope::initProperties() {
    INDI::Telescope::initProperties();

    connection_ = new HostSerialConnection(this);
    connection_->registerHandshake([&]() { return callHandshake(); });
    registerConnection(connection_);

    AddTrackMode("TRACK_SIDEREAL", "Sidereal", true);
    AddTrackMode("TRACK_LUNAR", "Lunar");
    AddTrackMode("TRACK_SOLAR", "Solar");
    AddTrackMode("TRACK_CUSTOM", "Custom");
    // Absolute rates, arcseconds per second, as the driver's custom rates.
    TrackRateN[AXIS_RA].min = -3600;
    TrackRateN[AXIS_RA].max = 3600;
    TrackRateN[AXIS_DE].min = -3600;
    TrackRateN[AXIS_DE].max = 3600;
    TrackRateN[AXIS_RA].value = host::kSiderealRate;
    TrackRateN[AXIS_DE].value = 0;

    SetParkDataType(PARK_NONE);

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
        const auto& names = session_->rateNames();
        for (int i = 0; i < SlewRateSP.nsp && i < static_cast<int>(names.size()); ++i)
            snprintf(SlewRateS[i].label, MAXINDILABEL, "%s", names[static_cast<size_t>(i)].c_str());
        slewRateIndex_ = IUFindOnSwitchIndex(&SlewRateSP);
    }
    return true;
}

void MirelundTelescope::ISGetProperties(const char* dev) {
    INDI::Telescope::ISGetProperties(dev);
    defineProperty(&LimitsNP);
    defineProperty(&GuideRateNP);
    if (!settingsLoaded_) {  // the saved settings, once: a later client must not undo a change
        settingsLoaded_ = true;
        loadConfig(true, "MOUNT_LIMITS");
        loadConfig(true, "GUIDE_RATE");
    }
}

bool MirelundTelescope::updateProperties() {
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

host::SessionSettings MirelundTelescope::currentSettings() const {
    host::SessionSettings s;
    s.guideRateIndex = nearestGuideRate(GuideRateN[0].value);
    s.meridianHours = LimitsN[0].value;
    s.horizonDeg = LimitsN[1].value;
    return s;
}

void MirelundTelescope::applySettings() {
    if (!session_) return;
    const auto s = currentSettings();
    session_->applySettings(s, [this](int code, const std::string& msg) {
        onLoop([this, code, msg] {
            LimitsNP.s = GuideRateNP.s = code ? IPS_ALERT : IPS_OK;
            IDSetNumber(&LimitsNP, nullptr);
            IDSetNumber(&GuideRateNP, "%s", msg.c_str());
        });
    });
}

bool MirelundTelescope::Handshake() {
    if (!ensureSession()) return false;
    // The driver fixes the hemisphere as it links, and clients send the site later: link with
    // the site saved last time, and link again if the latitude then changes sign.
    double lat = LocationN[LOCATION_LATITUDE].value, lon = LocationN[LOCATION_LONGITUDE].value;
    if (lat == 0 && lon == 0) {
        IUGetConfigNumber(getDeviceName(), "GEOGRAPHIC_COORD", "LAT", &lat);
        IUGetConfigNumber(getDeviceName(), "GEOGRAPHIC_COORD", "LONG", &lon);
    }
    session_->setSite(host::Site{lat, lon > 180 ? lon - 360 : lon});

    const std::string port = connection_->port();
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int code = 0;
    std::string message;
    applySettings();
    session_->link(port, [&](int c, const std::string& msg) {
        std::lock_guard<std::mutex> g(m);
        code = c;
        message = msg;
        done = true;
        cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return done; });
    }
    if (code) {
        LOGF_ERROR("%s", message.c_str());
        return false;
    }
    linkedPort_ = port;
    linkedSouth_ = lat <= 0;
    lastPollCode_ = 0;
    pollPending_ = false;
    LOGF_INFO("%s", message.c_str());
    session_->firmware([this](const std::string& text) {
        onLoop([this, text] {
            IUSaveText(&FirmwareT[0], text.c_str());
            FirmwareTP.s = IPS_OK;
            IDSetText(&FirmwareTP, nullptr);
        });
    });
    return true;
}

bool MirelundTelescope::Disconnect() {
    if (session_) {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        session_->abort([](int, const std::string&) {});
        session_->unlink([&](int, const std::string&) {
            std::lock_guard<std::mutex> g(m);
            done = true;
            cv.notify_all();
        });
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return done; });
    }
    return INDI::Telescope::Disconnect();
}

bool MirelundTelescope::ReadScopeStatus() {
    if (!session_ || pollPending_) return true;
    pollPending_ = true;
    session_->poll([this](const host::SessionStatus& s) { onLoop([this, s] { pollDone(s); }); });
    return true;
}

void MirelundTelescope::pollDone(const host::SessionStatus& s) {
    pollPending_ = false;
    if (!isConnected()) return;
    if (s.code != 0) {
        if (lastPollCode_ == 0)
            LOGF_ERROR("No answer from the mount on %s (%s): check power and cable.", linkedPort_.c_str(),
                       session_->describe(s.code).c_str());
        lastPollCode_ = s.code;
        EqNP.s = IPS_ALERT;
        IDSetNumber(&EqNP, nullptr);
        return;
    }
    if (lastPollCode_ != 0) LOG_INFO("The mount answers again.");
    lastPollCode_ = 0;

    if (wasSlewing_ && !s.slewing && TrackState == SCOPE_SLEWING) {
        wasSlewing_ = false;
        if (slewThenStop_) SetTrackEnabled(false);
        LOG_INFO("Slew complete.");
    }
    if (TrackState == SCOPE_PARKING && !s.parking) {
        if (s.parked) {
            SetParked(true);
            LOG_INFO("Parked.");
        } else {
            LOG_WARN("The park motion ended, but the mount is not parked.");
        }
    }
    if (s.parked && !isParked()) SetParked(true);
    if (!s.parked && isParked() && TrackState != SCOPE_PARKING) SetParked(false);

    if (s.slewing) TrackState = SCOPE_SLEWING;
    else if (s.parking) TrackState = SCOPE_PARKING;
    else if (s.parked) TrackState = SCOPE_PARKED;
    else TrackState = s.tracking ? SCOPE_TRACKING : SCOPE_IDLE;

    if (TrackStateS[INDI_ENABLED].s != (s.tracking ? ISS_ON : ISS_OFF)) {
        TrackStateS[INDI_ENABLED].s = s.tracking ? ISS_ON : ISS_OFF;
        TrackStateS[INDI_DISABLED].s = s.tracking ? ISS_OFF : ISS_ON;
        TrackStateSP.s = s.tracking ? IPS_BUSY : IPS_IDLE;
        IDSetSwitch(&TrackStateSP, nullptr);
    }
    if (!selectionIsSingleArm()) setPierSide(s.beyondPole ? PIER_WEST : PIER_EAST);
    else setPierSide(PIER_EAST);
    NewRaDec(s.raHours, s.decDeg);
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

bool MirelundTelescope::ISNewNumber(const char* dev, const char* name, double values[], char* names[], int n) {
    if (dev && std::strcmp(dev, getDeviceName()) == 0) {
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
        }
        if (p == &GuideRateNP) {
            if (IUUpdateNumber(&GuideRateNP, values, names, n) < 0) return false;
            // One guide rate serves both axes: the nearest of the driver's four.
            double asked = GuideRateN[0].value;
            for (int i = 0; i < n; ++i) asked = values[i];
            const int idx = nearestGuideRate(asked);
            GuideRateN[0].value = GuideRateN[1].value = kGuideMultipliers[idx];
            GuideRateNP.s = IPS_BUSY;
            IDSetNumber(&GuideRateNP, "Guide rate %s", session_ && idx < static_cast<int>(session_->rateNames().size())
                                                           ? session_->rateNames()[static_cast<size_t>(idx)].c_str()
                                                           : "");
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
    return INDI::Telescope::ISNewSwitch(dev, name, states, names, n);
}

bool MirelundTelescope::Goto(double ra, double dec) {
    if (!session_) return false;
    const ISwitch* how = IUFindOnSwitch(&CoordSP);
    slewThenStop_ = how && std::strcmp(how->name, "SLEW") == 0;
    char raText[32], decText[32];
    fs_sexa(raText, ra, 2, 3600);
    fs_sexa(decText, dec, 2, 3600);
    session_->gotoApparent(ra, dec, [this, ra, dec](int code, const std::string& msg) {
        onLoop([this, code, msg] {
            if (code) {
                TrackState = SCOPE_IDLE;
                wasSlewing_ = false;
                EqNP.s = IPS_ALERT;
                IDSetNumber(&EqNP, "%s", msg.c_str());
            }
        });
    });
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
    session_->syncApparent(ra, dec, [this](int code, const std::string& msg) {
        onLoop([this, code, msg] {
            EqNP.s = code ? IPS_ALERT : IPS_OK;
            IDSetNumber(&EqNP, "%s", msg.c_str());
        });
    });
    return true;
}

bool MirelundTelescope::Abort() {
    if (!session_) return false;
    session_->abort([this](int code, const std::string& msg) {
        onLoop([this, code, msg] {
            if (code) LOGF_ERROR("%s", msg.c_str());
            else LOG_INFO("Motion stopped.");
        });
    });
    wasSlewing_ = false;
    if (TrackState == SCOPE_SLEWING || TrackState == SCOPE_PARKING) TrackState = SCOPE_IDLE;
    return true;
}

bool MirelundTelescope::Park() {
    if (!session_) return false;
    session_->park([this](int code, const std::string& msg) {
        onLoop([this, code, msg] {
            if (code) {
                TrackState = SCOPE_IDLE;
                ParkSP.s = IPS_ALERT;
                IDSetSwitch(&ParkSP, "%s", msg.c_str());
            }
        });
    });
    TrackState = SCOPE_PARKING;
    LOG_INFO("Parking at the pole.");
    return true;
}

bool MirelundTelescope::UnPark() {
    if (!session_) return false;
    session_->unpark([this](int code, const std::string& msg) {
        onLoop([this, code, msg] {
            if (code) {
                ParkSP.s = IPS_ALERT;
                IDSetSwitch(&ParkSP, "%s", msg.c_str());
                return;
            }
            SetParked(false);
        });
    });
    return true;
}

bool MirelundTelescope::SetTrackEnabled(bool enabled) {
    if (!session_) return false;
    session_->setTracking(enabled, modeOf(IUFindOnSwitchIndex(&TrackModeSP)), TrackRateN[AXIS_RA].value,
                          TrackRateN[AXIS_DE].value, [this](int code, const std::string& msg) {
                              onLoop([this, code, msg] {
                                  if (code) {
                                      TrackStateSP.s = IPS_ALERT;
                                      IDSetSwitch(&TrackStateSP, "%s", msg.c_str());
                                  }
                              });
                          });
    return true;
}

bool MirelundTelescope::SetTrackMode(uint8_t mode) {
    if (!session_) return false;
    if (TrackStateS[INDI_ENABLED].s == ISS_ON)
        session_->setTracking(true, modeOf(mode), TrackRateN[AXIS_RA].value, TrackRateN[AXIS_DE].value,
                              [this](int code, const std::string& msg) {
                                  onLoop([this, code, msg] {
                                      if (code) {
                                          TrackModeSP.s = IPS_ALERT;
                                          IDSetSwitch(&TrackModeSP, "%s", msg.c_str());
                                      }
                                  });
                              });
    return true;
}

bool MirelundTelescope::SetTrackRate(double raRate, double deRate) {
    if (!session_) return false;
    if (TrackStateS[INDI_ENABLED].s == ISS_ON && IUFindOnSwitchIndex(&TrackModeSP) == kModeCustom)
        session_->setTracking(true, host::TrackMode::Custom, raRate, deRate,
                              [this](int code, const std::string& msg) {
                                  onLoop([this, code, msg] {
                                      if (code) {
                                          TrackRateNP.s = IPS_ALERT;
                                          IDSetNumber(&TrackRateNP, "%s", msg.c_str());
                                      }
                                  });
                              });
    return true;
}

bool MirelundTelescope::SetSlewRate(int index) {
    slewRateIndex_ = index;
    return true;
}

bool MirelundTelescope::MoveNS(INDI_DIR_NS dir, TelescopeMotionCommand command) {
    if (!session_) return false;
    auto report = [this](int code, const std::string& msg) {
        onLoop([this, code, msg] {
            if (code) {
                MovementNSSP.s = IPS_ALERT;
                IDSetSwitch(&MovementNSSP, "%s", msg.c_str());
            }
        });
    };
    if (command == MOTION_START)
        session_->startMove(dir == DIRECTION_NORTH ? host::SkyDirection::North : host::SkyDirection::South,
                            slewRateIndex_, report);
    else
        session_->stopMove(report);
    return true;
}

bool MirelundTelescope::MoveWE(INDI_DIR_WE dir, TelescopeMotionCommand command) {
    if (!session_) return false;
    auto report = [this](int code, const std::string& msg) {
        onLoop([this, code, msg] {
            if (code) {
                MovementWESP.s = IPS_ALERT;
                IDSetSwitch(&MovementWESP, "%s", msg.c_str());
            }
        });
    };
    if (command == MOTION_START)
        session_->startMove(dir == DIRECTION_WEST ? host::SkyDirection::West : host::SkyDirection::East,
                            slewRateIndex_, report);
    else
        session_->stopMove(report);
    return true;
}

IPState MirelundTelescope::guide(host::SkyDirection d, uint32_t ms, INDI_EQ_AXIS axis) {
    if (!session_) return IPS_ALERT;
    session_->guidePulse(d, static_cast<int>(ms), [this, axis](int code, const std::string& msg) {
        onLoop([this, axis, code, msg] {
            if (code) LOGF_ERROR("%s", msg.c_str());
            GuideComplete(axis);
        });
    });
    return IPS_BUSY;
}

IPState MirelundTelescope::GuideNorth(uint32_t ms) { return guide(host::SkyDirection::North, ms, AXIS_DE); }
IPState MirelundTelescope::GuideSouth(uint32_t ms) { return guide(host::SkyDirection::South, ms, AXIS_DE); }
IPState MirelundTelescope::GuideEast(uint32_t ms) { return guide(host::SkyDirection::East, ms, AXIS_RA); }
IPState MirelundTelescope::GuideWest(uint32_t ms) { return guide(host::SkyDirection::West, ms, AXIS_RA); }

void MirelundTelescope::relinkIfHemisphereChanged(double latitude) {
    if (!isConnected() || !session_ || (latitude <= 0) == linkedSouth_) return;
    linkedSouth_ = latitude <= 0;
    LOG_INFO("The site moved to the other hemisphere: linking again.");
    session_->link(linkedPort_, [this](int code, const std::string& msg) {
        onLoop([this, code, msg] {
            if (code) LOGF_ERROR("%s", msg.c_str());
            else LOGF_INFO("%s", msg.c_str());
        });
    });
}

bool MirelundTelescope::updateLocation(double latitude, double longitude, double) {
    if (!ensureSession()) return false;
    if (!(latitude >= -90 && latitude <= 90) || !(longitude >= -180 && longitude <= 360)) {
        LOG_ERROR("Refused: latitude must be within -90 to +90 and longitude within 0 to 360 deg.");
        return false;
    }
    session_->setSite(host::Site{latitude, longitude > 180 ? longitude - 360 : longitude});
    relinkIfHemisphereChanged(latitude);
    return true;
}

bool MirelundTelescope::updateTime(ln_date*, double) {
    // The host's clock is the system's (kept by NTP on an observatory machine).
    return true;
}

bool MirelundTelescope::saveConfigItems(FILE* fp) {
    INDI::Telescope::saveConfigItems(fp);
    IUSaveConfigNumber(fp, &GuideRateNP);
    IUSaveConfigNumber(fp, &LimitsNP);
    return true;
}

}  // namespace mirelund_indi
