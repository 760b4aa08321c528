/*
 * Runs one text command at a time against a mount driver loaded from a plug-in. start opens the
 * library, settles the observing site, builds the services and creates the driver; until it has
 * succeeded, run answers only help. run hands the words to execute, which checks how many there
 * are and calls the matching command method. That method calls the driver's faces, passes their
 * result codes through check and fills a Report, which run prints at the end. Commands that wait,
 * such as goto and park, poll the driver and block the caller until they are done.
 */
#include "Bench.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "BasicServices.h"
#include "IniSettings.h"
#include "Parse.h"
#include "SerialPort.h"
#include "plugin/ResultCodes.h"

namespace host {
namespace {

// Section of the settings file that holds the observing site under Latitude and Longitude. It sits
// in the same store that is later handed to the driver.
constexpr const char* kHostSection = "MirelundHost";
constexpr double kMeridianMin = 0.0, kMeridianMax = 6.0;   // the layout's spin box range
constexpr double kHorizonMin = -10.0, kHorizonMax = 60.0;
// How many of the driver's rates, counted from index 0, may be chosen as a guide rate. cmdSettings
// cuts the name list to this length, while cmdJog accepts the whole list.
constexpr int kGuideRates = 4;

// Great-circle distance by the haversine formula, which stays accurate for the small angles left
// at the end of a slew. Right ascension is in hours, so it is multiplied by 15: on the equator, 1
// h against 2 h gives 15 degrees, or 54000 arcsec. The squared sine also takes care of the wrap at
// 24 h: 23.9 h against 0.1 h gives 3 degrees, not 357.
double separationArcsec(double ra1h, double dec1, double ra2h, double dec2) {
    const double d2r = 3.14159265358979323846 / 180.0;
    const double a1 = ra1h * 15.0 * d2r, a2 = ra2h * 15.0 * d2r;
    const double d1 = dec1 * d2r, d2 = dec2 * d2r;
    const double s = std::sin((d2 - d1) / 2), t = std::sin((a2 - a1) / 2);
    const double h = s * s + std::cos(d1) * std::cos(d2) * t * t;
    // Rounding can push the root a hair above 1 for opposite points, and asin would then return
    // NaN, hence the cap.
    return 2.0 * std::asin(std::min(1.0, std::sqrt(h))) / d2r * 3600.0;
}

// The format must take exactly one double. Results longer than 63 characters are cut.
std::string fmt(const char* f, double v) {
    char b[64];
    std::snprintf(b, sizeof b, f, v);
    return b;
}

}  // namespace

// Serial errors travel as kSerialErrorBase plus the errno value, so base + 2 yields the system's
// text for errno 2. Codes outside that band of 4096 are looked up as driver result codes.
std::string resultText(int code) {
    if (code >= kSerialErrorBase && code < kSerialErrorBase + 4096)
        return std::string("serial port error: ") + std::strerror(code - kSerialErrorBase);
    return resultCodeText(code);
}

Bench::Bench(BenchOptions options, std::shared_ptr<Log> log)
    : opt_(std::move(options)), log_(std::move(log)) {}

Bench::~Bench() {
    // This runs in the destructor's body, before the members go. The driver's sky service holds a
    // bare pointer to dialogs_, so the driver has to be gone before that member is released.
    if (driver_.mount) library_.destroy(driver_);  // the driver deletes the services
}

// On failure this returns false with the reason in error and leaves started_ unset, so execute
// refuses everything but help. The settings and the site are checked before the services are
// allocated, because the services pass to the driver and are no longer owned here.
bool Bench::start(std::string& error) {
    const std::string pluginPath = opt_.pluginPath.empty() ? defaultPluginPath() : opt_.pluginPath;
    if (!library_.open(pluginPath, error)) return false;
    log_->info("loaded " + pluginPath + ": " + library_.name());

    if (!opt_.wireLogPath.empty()) {
        wire_ = WireLog::open(opt_.wireLogPath, error);
        if (!wire_) return false;
    }

    const std::string configPath = opt_.configPath.empty() ? defaultConfigPath() : opt_.configPath;
    // Held by a unique_ptr so that the early returns below free it. Ownership is given up only
    // when the service set is built.
    auto store = std::make_unique<IniSettings>(configPath, log_);
    if (!store->load()) {
        error = store->error() + " (fix or move the file; it is left as it is)";
        return false;
    }

    // The site: options first, then the host's own section of the settings file.
    auto stored = [&](const char* key) -> std::optional<double> {
        auto v = store->get(kHostSection, key);
        if (!v) return std::nullopt;
        auto p = parseNumber(*v, std::string(kHostSection) + "/" + key);
        if (!p) log_->warn(p.error);
        return p.value;
    };
    // Each coordinate falls back on its own, so a latitude from the options can be combined with a
    // longitude from the file.
    std::optional<double> lat = opt_.latitude ? opt_.latitude : stored("Latitude");
    std::optional<double> lon = opt_.longitude ? opt_.longitude : stored("Longitude");
    if (!lat || !lon) {
        error = "no observing site: give --lat DEG --lon DEG (east positive), or set Latitude "
                "and Longitude in section [" + std::string(kHostSection) + "] of " + configPath;
        return false;
    }
    // The limits themselves are accepted: a pole at 90 degrees and a longitude of 180 both pass.
    if (std::fabs(*lat) > 90.0 || std::fabs(*lon) > 180.0) {
        error = "site latitude must be within +/-90 and longitude within +/-180 degrees";
        return false;
    }
    site_ = Site{*lat, *lon};
    // The same clock is given to the host's sky facade and to the driver's, so a chosen start time
    // applies to both.
    const UtcClock clock = opt_.utcStart ? UtcClock(*opt_.utcStart) : UtcClock();

    // Either display variable is enough to count as having a screen; the session is headless when
    // both are unset or when noGui asks for it.
    const bool headless = opt_.noGui || (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"));
    // A screenshot path switches the headless argument off, even with noGui set, since the picture
    // is taken of the settings dialog.
    dialogs_ = std::make_unique<QtDialogProvider>(dirOf(pluginPath), headless && opt_.screenshotPath.empty(), log_);
    if (!opt_.screenshotPath.empty()) dialogs_->setScreenshot(opt_.screenshotPath);
    // The host keeps its own facade for status and watch, because the one in the service set
    // belongs to the driver. It gets no dialog provider, as the host requests no dialogs through
    // it.
    sky_ = std::make_unique<ErfaSkyFacade>(site_, clock, nullptr);

    // The entries are matched to the fields of HostServiceSet by position, so their order must
    // follow that struct. After release() the store is empty here, so the lambda above must not be
    // called from this point on.
    HostServiceSet services{
        new PosixSerialPort(log_, wire_),
        new ErfaSkyFacade(site_, clock, dialogs_.get()),
        new ThreadSleeper(),
        store.release(),
        new StderrLogger(log_),
        new RecursiveIoMutex(),
        new SteadyTickCounter(),
    };
    const char* selection = opt_.singleArm ? "MirelundPro Single Arm" : "MirelundPro";
    if (!library_.create(selection, 0, services, driver_, error)) return false;
    // The command methods use these faces without testing them for null, so a driver lacking one
    // is turned down here. The asymmetric face is not required, and cmdStatus tests it before use.
    if (!driver_.slew || !driver_.openLoop || !driver_.tracking || !driver_.park ||
        !driver_.unpark || !driver_.settingsDialog || !driver_.serialParams || !driver_.pulseGuide ||
        !driver_.sync) {
        error = "the driver does not answer every face a mount driver needs";
        return false;
    }
    log_->info(std::string("driver created for \"") + selection + "\", site " +
               fmt("%+.4f", site_.latitudeDeg) + " " + fmt("%+.4f", site_.longitudeDeg) +
               ", clock " + formatUtc(clock.nowUnixSeconds()));
    // The port name goes through the driver's own face, so it can be set only once the driver
    // exists. Without the option, the driver's current port name stands.
    if (opt_.port) driver_.serialParams->setPortName(opt_.port->c_str());
    started_ = true;
    return true;
}

// With no words nothing is executed, because execute reads the first word unconditionally; the
// report is printed all the same. The outcome is taken from the same report that was printed.
Outcome Bench::run(const std::vector<std::string>& words) {
    Report r(words.empty() ? std::string() : words[0]);
    if (!words.empty()) execute(words, r);
    if (opt_.json) r.printJson(stdout);
    else r.printText(stdout, stderr);
    return r.outcome();
}

// The commands and arguments listed here repeat what execute accepts, so a change to one needs a
// change to the other. It is static and needs no loaded driver.
std::string Bench::helpText() {
    return "commands:\n"
           "  link                      open the serial port and connect to the mount\n"
           "  unlink                    disconnect (the mount keeps moving as it was)\n"
           "  status                    position, altitude, pier side, tracking, park state\n"
           "  firmware                  mount model and firmware version\n"
           "  goto RA DEC               slew (RA 18:36:56.3 or 18.6156 h, Dec +38:47:01 or 38.78 deg)\n"
           "  sync RA DEC               tell the mount it points at RA DEC\n"
           "  abort                     stop all motion\n"
           "  park | unpark             park at the pole (waits until done) | clear the park state\n"
           "  track on|off|RA DEC       sidereal, off, or custom rates in arcsec/s\n"
           "  jog DIR RATE SECONDS      DIR 0-3 or north/south/east/west; RATE index or name (1x, 8x)\n"
           "  guide DIR MS              one guide pulse at the configured guide rate\n"
           "  settings [--guide-rate N] [--meridian HOURS] [--horizon DEG]\n"
           "                            the driver's settings dialog\n"
           "  watch SECONDS             poll the position once a second\n"
           "  wait SECONDS              pause\n"
           "  port [NAME]               show or set the serial port name\n"
           "  help                      this text\n";
}

// Zero is success. Any other code marks the report as failed with the call's name, the number and
// its text, and the caller is expected to return on false.
bool Bench::check(int code, const char* what, Report& r) {
    if (code == 0) return true;
    r.fail(code, std::string(what) + " returned " + std::to_string(code) + " (" + resultText(code) + ")");
    return false;
}

// Silent in JSON mode, so that stdout carries only the report. The flush makes each line appear
// while the command is still waiting, even when the output goes to a pipe.
void Bench::progress(const std::string& text) {
    if (opt_.json) return;
    std::fprintf(stdout, "%s\n", text.c_str());
    std::fflush(stdout);
}

// Zero and negative times return at once.
void Bench::sleepSeconds(double s) {
    if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

// A name's position in the result is its rate index, which cmdJog and cmdGuide rely on. That is
// why the loop stops at the first failing index instead of skipping it: a skipped entry would
// shift the later names.
std::vector<std::string> Bench::rateNames() {
    std::vector<std::string> names;
    const int n = driver_.openLoop->rateCount();
    for (int i = 0; i < n; ++i) {
        char buf[64] = {0};
        // The driver is told one byte less than the buffer holds. The last byte therefore stays
        // zero and the name is terminated even when it fills the space offered.
        if (driver_.openLoop->rateNameFromIndexOpenLoopMove(i, buf, sizeof buf - 1) != 0) break;
        names.emplace_back(buf);
    }
    return names;
}

// The word list must not be empty. Help is handled before the started_ test, so it works when
// loading the driver has failed.
void Bench::execute(const std::vector<std::string>& w, Report& r) {
    const std::string& c = w[0];
    // Counts the words after the command itself: "goto 1 2" has three words and two arguments. On
    // a mismatch it records the usage text and returns false, so the command is not run.
    auto argc = [&](size_t lo, size_t hi, const char* usage) {
        if (w.size() - 1 < lo || w.size() - 1 > hi) {
            r.badInput(std::string("usage: ") + usage);
            return false;
        }
        return true;
    };
    if (c == "help") {
        if (!opt_.json) r.line(helpText());
        return;
    }
    if (!started_) {
        r.fail(1, "the driver is not loaded");
        return;
    }
    // The settings command is the one without a count check here, because cmdSettings walks its
    // own list of option and value pairs.
    if (c == "link") { if (argc(0, 0, "link")) cmdLink(r); }
    else if (c == "unlink") { if (argc(0, 0, "unlink")) cmdUnlink(r); }
    else if (c == "status") { if (argc(0, 0, "status")) cmdStatus(r); }
    else if (c == "firmware") { if (argc(0, 0, "firmware")) cmdFirmware(r); }
    else if (c == "goto") { if (argc(2, 2, "goto RA DEC")) cmdGoto(w, r); }
    else if (c == "sync") { if (argc(2, 2, "sync RA DEC")) cmdSync(w, r); }
    else if (c == "abort") { if (argc(0, 0, "abort")) cmdAbort(r); }
    else if (c == "park") { if (argc(0, 0, "park")) cmdPark(r); }
    else if (c == "unpark") { if (argc(0, 0, "unpark")) cmdUnpark(r); }
    else if (c == "track") { if (argc(1, 2, "track on|off|RA_RATE DEC_RATE")) cmdTrack(w, r); }
    else if (c == "jog") { if (argc(3, 3, "jog DIR RATE SECONDS")) cmdJog(w, r); }
    else if (c == "guide") { if (argc(2, 2, "guide DIR MS")) cmdGuide(w, r); }
    else if (c == "settings") cmdSettings(w, r);
    else if (c == "watch") { if (argc(1, 1, "watch SECONDS")) cmdWatch(w, r); }
    else if (c == "wait") { if (argc(1, 1, "wait SECONDS")) cmdWait(w, r); }
    else if (c == "port") { if (argc(0, 1, "port [NAME]")) cmdPort(w, r); }
    else r.badInput("unknown command \"" + c + "\" (try: help)");
}

// The port name is read from the driver and recorded before the link is tried, so a failed report
// still says which port was used.
void Bench::cmdLink(Report& r) {
    StringText port;
    driver_.serialParams->portName(port);
    r.value("port", port.text);
    if (!check(driver_.mount->openLink(), "openLink", r)) {
        r.line("link to " + port.text + " failed");
        return;
    }
    r.line("linked on " + port.text);
}

void Bench::cmdUnlink(Report& r) {
    if (!check(driver_.mount->closeLink(), "closeLink", r)) return;
    r.line("unlinked");
}

// Nothing is put in the report until the position has been read, so a failed read leaves no
// half-filled status. The time is taken just before the query, to lie close to the moment the
// position belongs to.
void Bench::cmdStatus(Report& r) {
    double ra = 0, dec = 0;
    const double when = sky_->nowUnixSeconds();
    if (!check(driver_.mount->getRaDec(ra, dec), "getRaDec", r)) return;
    r.value("time_unix", when);
    r.value("utc", formatUtc(when));
    double az = 0, alt = 0;
    sky_->equatorialToHorizontal(ra, dec, az, alt);
    bool beyond = false;
    // A driver without this face reports false.
    if (driver_.asymmetric) driver_.asymmetric->isBeyondPole(beyond);
    bool tracking = false;
    double raRate = 0, decRate = 0;
    // The code is kept and judged at the very end, so a failed rate query still lets the position,
    // altitude and park lines into the report.
    const int tr = driver_.tracking->trackingRates(tracking, raRate, decRate);
    const bool parked = driver_.park->parkedState();
    r.value("ra_hours", ra);
    r.value("dec_degrees", dec);
    r.value("ra", formatHours(ra));
    r.value("dec", formatDegrees(dec));
    r.value("altitude_degrees", alt);
    r.value("azimuth_degrees", az);
    r.value("hour_angle_hours", sky_->hourAngleOf(ra));
    r.value("beyond_pole", beyond);
    r.value("tracking", tracking);
    r.value("ra_rate", raRate);
    r.value("dec_rate", decRate);
    r.value("parked", parked);
    r.line("RA   " + formatHours(ra) + "   (" + fmt("%.6f", ra) + " h)");
    r.line("Dec  " + formatDegrees(dec) + "    (" + fmt("%+.6f", dec) + " deg)");
    r.line("Alt  " + fmt("%+.2f", alt) + " deg   Az " + fmt("%.2f", az) + " deg   HA " +
           fmt("%+.4f", sky_->hourAngleOf(ra)) + " h");
    r.line(std::string("Beyond the pole: ") + (beyond ? "yes" : "no") + "   Parked: " +
           (parked ? "yes" : "no"));
    if (tr == 0)
        r.line(std::string("Tracking: ") + (tracking ? "on" : "off") + "   RA rate " +
               fmt("%.6f", raRate) + "   Dec rate " + fmt("%.6f", decRate) + " arcsec/s");
    else
        check(tr, "trackingRates", r);
}

// The three strings are asked for whether or not a link is open, and the values are recorded
// first. Without a link the report is then marked as failed, but it still carries what the driver
// said.
void Bench::cmdFirmware(Report& r) {
    StringText fw, model, name;
    driver_.mount->hardwareFirmware(fw);
    driver_.mount->hardwareModel(model);
    driver_.mount->hardwareShortName(name);
    r.value("firmware", fw.text);
    r.value("model", model.text);
    r.value("name", name.text);
    r.value("driver_version", driver_.mount->driverVersion());
    r.line("Model: " + model.text + "   Firmware: " + fw.text + "   Driver " +
           fmt("%.2f", driver_.mount->driverVersion()));
    if (!driver_.mount->linkIsOpen()) r.fail(kErrNotLinked, resultText(kErrNotLinked));
}

// Both coordinates are checked before the mount is touched. The slew is started, polled every half
// second and closed with finishSlewTo once the driver calls it complete; the position read
// afterwards gives the remaining error.
void Bench::cmdGoto(const std::vector<std::string>& w, Report& r) {
    auto ra = parseRightAscension(w[1]);
    auto dec = parseDeclination(w[2]);
    if (!ra) return r.badInput(ra.error);
    if (!dec) return r.badInput(dec.error);
    r.value("target_ra_hours", *ra.value);
    r.value("target_dec_degrees", *dec.value);
    double ra0 = 0, dec0 = 0;
    // Read before the slew starts, because the progress bar needs the full distance. If the read
    // fails, total stays 0 and no bar is drawn, but the slew goes ahead.
    const bool havePos = driver_.mount->getRaDec(ra0, dec0) == 0;
    if (!check(driver_.slew->startSlewTo(*ra.value, *dec.value), "startSlewTo", r)) return;
    progress("slewing to RA " + formatHours(*ra.value) + "  Dec " + formatDegrees(*dec.value));
    const double total = havePos ? separationArcsec(ra0, dec0, *ra.value, *dec.value) : 0.0;
    const auto t0 = std::chrono::steady_clock::now();
    int lastShown = -1;
    for (;;) {
        bool done = false;
        if (!check(driver_.slew->slewIsComplete(done), "slewIsComplete", r)) return;
        if (done) break;
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // Motion is stopped before the failure is reported, so the mount is not left slewing after
        // the command has given up. A steady clock is used, so changes to the system time do not
        // affect the limit.
        if (elapsed > opt_.slewTimeoutS) {
            driver_.mount->abortMotion();
            r.fail(kErrCommandFailed, "the slew did not complete within " +
                                          fmt("%.0f", opt_.slewTimeoutS) + " s; aborted");
            return;
        }
        double ra1 = 0, dec1 = 0;
        if (driver_.mount->getRaDec(ra1, dec1) == 0 && total > 0) {
            const double left = separationArcsec(ra1, dec1, *ra.value, *dec.value);
            // With 36000 arcsec to go at the start and 9000 left, this gives 75. The clamp covers
            // a mount that first moves away from the target, where the share would be negative.
            const int pct = static_cast<int>(std::lround(std::clamp(100.0 * (1.0 - left / total), 0.0, 100.0)));
            // Prints only when the tens digit changes: after 43, a reading of 47 is silent and 50
            // prints. The second test is needed for the first line, since -1 / 10 is 0 in integer
            // division and would match a reading of 0 to 9.
            if (pct / 10 != lastShown / 10 || lastShown < 0) {
                lastShown = pct;
                // One mark stands for 5 percent, so 75 gives 15 marks and 5 dots. As pct is within
                // 0 to 100, neither string length can be negative.
                const int filled = pct / 5;
                progress("[" + std::string(static_cast<size_t>(filled), '#') +
                         std::string(static_cast<size_t>(20 - filled), '.') + "] " +
                         fmt("%3.0f", static_cast<double>(pct)) + "%  RA " + formatHours(ra1) + "  Dec " +
                         formatDegrees(dec1));
            }
        }
        sleepSeconds(0.5);
    }
    if (!check(driver_.slew->finishSlewTo(), "finishSlewTo", r)) return;
    progress("[####################] 100%  slew complete");
    double ra1 = 0, dec1 = 0;
    if (!check(driver_.mount->getRaDec(ra1, dec1), "getRaDec", r)) return;
    const double off = separationArcsec(ra1, dec1, *ra.value, *dec.value);
    r.value("ra_hours", ra1);
    r.value("dec_degrees", dec1);
    r.value("error_arcsec", off);
    r.line("arrived at RA " + formatHours(ra1) + "  Dec " + formatDegrees(dec1) + "  (" +
           fmt("%.1f", off) + " arcsec from the target)");
}

// The values reported are the ones that were sent; the position is not read back after the sync.
void Bench::cmdSync(const std::vector<std::string>& w, Report& r) {
    auto ra = parseRightAscension(w[1]);
    auto dec = parseDeclination(w[2]);
    if (!ra) return r.badInput(ra.error);
    if (!dec) return r.badInput(dec.error);
    if (!check(driver_.sync->syncMount(*ra.value, *dec.value), "syncMount", r)) return;
    r.value("ra_hours", *ra.value);
    r.value("dec_degrees", *dec.value);
    r.line("synced to RA " + formatHours(*ra.value) + "  Dec " + formatDegrees(*dec.value));
}

void Bench::cmdAbort(Report& r) {
    if (!check(driver_.mount->abortMotion(), "abortMotion", r)) return;
    r.line("motion stopped");
}

// Follows the pattern of cmdGoto, with the same time limit and the same abort when it runs out,
// but without a progress bar.
void Bench::cmdPark(Report& r) {
    if (!check(driver_.park->beginPark(), "beginPark", r)) return;
    progress("parking");
    const auto t0 = std::chrono::steady_clock::now();
    for (;;) {
        bool done = false;
        if (!check(driver_.park->parkIsComplete(done), "parkIsComplete", r)) return;
        if (done) break;
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() >
            opt_.slewTimeoutS) {
            driver_.mount->abortMotion();
            r.fail(kErrCommandFailed, "the park did not complete in time; aborted");
            return;
        }
        sleepSeconds(0.5);
    }
    if (!check(driver_.park->finishPark(), "finishPark", r)) return;
    // The end of the motion does not prove that the mount is parked, so the state is asked for
    // separately and the text follows it.
    const bool parked = driver_.park->parkedState();
    r.value("parked", parked);
    r.line(parked ? "parked" : "park motion ended, but the mount is not parked");
}

void Bench::cmdUnpark(Report& r) {
    if (!check(driver_.unpark->beginUnpark(), "beginUnpark", r)) return;
    // Up to 600 polls half a second apart, about 300 seconds.
    for (int i = 0; i < 600; ++i) {
        bool done = false;
        if (!check(driver_.unpark->unparkIsComplete(done), "unparkIsComplete", r)) return;
        if (done) break;
        sleepSeconds(0.5);
    }
    if (!check(driver_.unpark->finishUnpark(), "finishUnpark", r)) return;
    r.value("parked", driver_.park->parkedState());
    r.line("unparked");
}

// The words on and off count only when they stand alone. Two arguments are always read as rates,
// so "track on 5" fails as a bad number.
void Bench::cmdTrack(const std::vector<std::string>& w, Report& r) {
    int code = 0;
    if (w.size() == 2 && w[1] == "on") {
        code = driver_.tracking->siderealTrackingOn();
    } else if (w.size() == 2 && w[1] == "off") {
        code = driver_.tracking->trackingOff();
    } else if (w.size() == 3) {
        auto ra = parseNumberIn(w[1], "RA rate", -3600.0, 3600.0, "arcsec/s");
        auto dec = parseNumberIn(w[2], "Dec rate", -3600.0, 3600.0, "arcsec/s");
        if (!ra) return r.badInput(ra.error);
        if (!dec) return r.badInput(dec.error);
        // The rates go out as typed, in the driver's own terms. There the right ascension rate is
        // an offset from sidereal, so 0 0 means plain sidereal motion.
        code = driver_.tracking->setTrackingRates(true, false, *ra.value, *dec.value);
    } else {
        return r.badInput("usage: track on|off|RA_RATE DEC_RATE (arcsec/s)");
    }
    if (!check(code, "tracking", r)) return;
    bool on = false;
    double raRate = 0, decRate = 0;
    // Read back so that the report shows the rates the driver holds and not just the ones
    // requested.
    if (!check(driver_.tracking->trackingRates(on, raRate, decRate), "trackingRates", r)) return;
    r.value("tracking", on);
    r.value("ra_rate", raRate);
    r.value("dec_rate", decRate);
    r.line(std::string("tracking ") + (on ? "on" : "off") + "   RA rate " + fmt("%.6f", raRate) +
           "   Dec rate " + fmt("%.6f", decRate) + " arcsec/s");
}

// Direction, rate and time are all checked before the move begins, so bad input cannot leave an
// axis turning.
void Bench::cmdJog(const std::vector<std::string>& w, Report& r) {
    auto dir = parseDirection(w[1]);
    if (!dir) return r.badInput(dir.error);
    const auto names = rateNames();
    auto rate = parseRateIndex(w[2], names);
    if (!rate) return r.badInput(rate.error);
    auto secs = parseNumberIn(w[3], "jog time", 0.01, 600.0, "s");
    if (!secs) return r.badInput(secs.error);
    r.value("direction", *dir.value);
    r.value("rate_index", *rate.value);
    r.value("rate", names[static_cast<size_t>(*rate.value)]);
    const int start = driver_.openLoop->startOpenLoopMove(*dir.value, *rate.value);
    if (start == 0) sleepSeconds(*secs.value);
    // End the move even when the start failed: a move that did begin must not run on.
    const int end = driver_.openLoop->endOpenLoopMove();
    // If both calls failed, the start's error is the one reported, because the second check is
    // skipped.
    if (!check(start, "startOpenLoopMove", r) || !check(end, "endOpenLoopMove", r)) return;
    r.line("jogged " + w[1] + " at " + names[static_cast<size_t>(*rate.value)] + " for " +
           fmt("%g", *secs.value) + " s");
}

// The user gives only direction and length. The rate and the face that makes the move both come
// from the driver's pulseGuideSetup, so the face need not be the one cmdJog uses.
void Bench::cmdGuide(const std::vector<std::string>& w, Report& r) {
    auto dir = parseDirection(w[1]);
    if (!dir) return r.badInput(dir.error);
    auto ms = parseNumberIn(w[2], "pulse length", 1.0, 60000.0, "ms");
    if (!ms) return r.badInput(ms.error);
    int rateIndex = 0;
    OpenLoopMoveInterface* face = nullptr;
    if (!check(driver_.pulseGuide->pulseGuideSetup(rateIndex, face), "pulseGuideSetup", r)) return;
    if (!face) return r.fail(kErrCommandFailed, "pulseGuideSetup gave no open-loop face");
    const auto names = rateNames();
    // An index outside the known names is shown as a bare number, so the array is not read out of
    // bounds.
    const std::string rateName = rateIndex >= 0 && rateIndex < static_cast<int>(names.size())
                                     ? names[static_cast<size_t>(rateIndex)]
                                     : std::to_string(rateIndex);
    r.value("direction", *dir.value);
    r.value("rate_index", rateIndex);
    r.value("duration_ms", *ms.value);
    const int start = face->startOpenLoopMove(*dir.value, rateIndex);
    // The pulse is timed on the host: 500 ms becomes a sleep of 0.5 s between the start and the
    // end call.
    if (start == 0) sleepSeconds(*ms.value / 1000.0);
    const int end = face->endOpenLoopMove();
    if (!check(start, "startOpenLoopMove", r) || !check(end, "endOpenLoopMove", r)) return;
    r.line("guide pulse " + w[1] + " " + fmt("%g", *ms.value) + " ms at " + rateName);
}

// Options are gathered into one DialogInput and the dialog runs only after the whole line has been
// accepted, so an error in a later option applies nothing from an earlier one.
void Bench::cmdSettings(const std::vector<std::string>& w, Report& r) {
    DialogInput in;
    const auto names = rateNames();
    // The smaller of the two counts is used, so a driver with fewer than four rates does not push
    // the range past the end of the list.
    const std::vector<std::string> guideNames(names.begin(),
                                              names.begin() + std::min<size_t>(kGuideRates, names.size()));
    for (size_t i = 1; i < w.size(); ++i) {
        const std::string& o = w[i];
        // Options come in pairs, so a last word without a partner is an error: either an option
        // without its value or a stray word.
        if (i + 1 >= w.size())
            return r.badInput(o.rfind("--", 0) == 0 ? o + " needs a value"
                                                    : "unexpected \"" + o + "\"");
        // The next word is taken as the value even if it starts with a dash, which is what lets a
        // horizon of -5 through.
        const std::string& v = w[++i];
        if (o == "--guide-rate") {
            auto p = parseRateIndex(v, guideNames);
            if (!p) return r.badInput("guide rate: " + p.error);
            in.guideRateIndex = *p.value;
        } else if (o == "--meridian") {
            auto p = parseNumberIn(v, "meridian limit", kMeridianMin, kMeridianMax, "hours");
            if (!p) return r.badInput(p.error);
            in.meridianHours = *p.value;
        } else if (o == "--horizon") {
            auto p = parseNumberIn(v, "horizon limit", kHorizonMin, kHorizonMax, "degrees");
            if (!p) return r.badInput(p.error);
            in.horizonDeg = *p.value;
        } else {
            return r.badInput("unknown settings option \"" + o +
                              "\" (expected --guide-rate, --meridian, --horizon)");
        }
    }
    // The input must be in place before the driver opens its dialog and is cleared straight after,
    // before the code is checked. Otherwise a later settings command would inherit these values,
    // even after a failure.
    dialogs_->setInput(in);
    const int code = driver_.settingsDialog->runSettingsDialog();
    dialogs_->setInput(DialogInput{});
    if (!check(code, "runSettingsDialog", r)) return;
    const DialogOutcome& out = dialogs_->outcome();
    r.value("accepted", out.accepted);
    // A zero code from the driver is not enough: the provider's own record must also say that the
    // dialog appeared, or the values below would mean nothing.
    if (!out.shown) return r.fail(kErrNoDialog, "the dialog was not shown");
    r.value("guide_rate_index", out.guideRateIndex);
    r.value("meridian_hours", out.meridianHours);
    r.value("horizon_degrees", out.horizonDeg);
    if (!out.accepted) {
        r.line("settings dialog cancelled; nothing changed");
        return;
    }
    const std::string rate = out.guideRateIndex >= 0 && out.guideRateIndex < static_cast<int>(names.size())
                                 ? names[static_cast<size_t>(out.guideRateIndex)]
                                 : std::to_string(out.guideRateIndex);
    r.line("settings saved: guide rate " + rate + ", meridian limit " +
           fmt("%.2f", out.meridianHours) + " h, horizon limit " + fmt("%.1f", out.horizonDeg) +
           " deg" + (driver_.mount->linkIsOpen() ? " (sent to the mount)" : ""));
}

// Polls at 0, 1, 2 seconds and so on, and always at least once. A failed poll does not stop the
// watch; it is counted, and the last error becomes the result of the command.
void Bench::cmdWatch(const std::vector<std::string>& w, Report& r) {
    auto secs = parseNumberIn(w[1], "watch time", 0.0, 86400.0, "s");
    if (!secs) return r.badInput(secs.error);
    const auto t0 = std::chrono::steady_clock::now();
    int polls = 0, failures = 0, lastError = 0;
    for (;;) {
        double ra = 0, dec = 0;
        const int code = driver_.mount->getRaDec(ra, dec);
        ++polls;
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (code == 0) {
            double az = 0, alt = 0;
            sky_->equatorialToHorizontal(ra, dec, az, alt);
            progress(fmt("%6.1f s  ", t) + "RA " + formatHours(ra) + "  Dec " + formatDegrees(dec) +
                     "  Alt " + fmt("%+.2f", alt));
        } else {
            ++failures;
            lastError = code;
            progress(fmt("%6.1f s  ", t) + "getRaDec returned " + std::to_string(code) + " (" +
                     resultText(code) + ")");
        }
        // Stops when the next poll would fall after the end. For 3 seconds, polls go out at 0, 1
        // and 2; after the third, t is slightly over 2 and the loop ends.
        if (t + 1.0 > *secs.value) break;
        // Each deadline is counted from the start and not from the previous poll, so the time the
        // driver takes to answer does not add up. A poll that overran its second is followed by
        // the next at once.
        const auto next = t0 + std::chrono::duration<double>(polls);
        std::this_thread::sleep_until(std::chrono::time_point_cast<std::chrono::steady_clock::duration>(next));
    }
    r.value("polls", polls);
    r.value("failures", failures);
    if (failures) r.fail(lastError, std::to_string(failures) + " of " + std::to_string(polls) +
                                        " position polls failed, last: " + resultText(lastError));
}

// Blocks the calling thread for up to a day; a time of 0 is valid.
void Bench::cmdWait(const std::vector<std::string>& w, Report& r) {
    auto secs = parseNumberIn(w[1], "wait time", 0.0, 86400.0, "s");
    if (!secs) return r.badInput(secs.error);
    sleepSeconds(*secs.value);
}

void Bench::cmdPort(const std::vector<std::string>& w, Report& r) {
    if (w.size() == 2) {
        driver_.serialParams->setPortName(w[1].c_str());
        if (driver_.mount->linkIsOpen()) r.line("(the open link keeps its port until the next link)");
    }
    StringText name;
    // The name is read back from the driver in both cases, so the report shows what the driver
    // holds after a change.
    driver_.serialParams->portName(name);
    r.value("port", name.text);
    r.line("port " + name.text);
}

}  // namespace host
