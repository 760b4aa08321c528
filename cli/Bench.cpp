/*
 * Carries out one typed command at a time against a Session and writes its result as text or as
 * JSON. run() hands the words to execute(), which checks their number and picks a cmd method; that
 * method calls the session and fills the Report that run() prints at the end. Failed session
 * results go through check(), and slews, parks, jogs and guide pulses go through cutShort() first,
 * so that an interrupt also stops the mount. Output while a command is still running goes through
 * progress(), which raises the command's Cancel if the reader of stdout has gone. start() has to
 * succeed before any command but help can work.
 */
#include "Bench.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "Parse.h"
#include "Text.h"

namespace host {
namespace {

// cmdSettings refuses values outside these ranges before the session is asked to change anything;
// both ends are passed as limits to parseNumberIn.
constexpr double kMeridianMin = 0.0, kMeridianMax = 6.0;  // the layout's spin box range
constexpr double kHorizonMin = -10.0, kHorizonMax = 60.0;

// Great-circle distance by the haversine formula, which keeps its precision at the small angles
// that matter after a goto. Right ascensions are in hours and declinations in degrees. One second
// of RA (1/3600 h) comes out as 15 arcsec at Dec 0 but about 7.5 at Dec 60, because of the cosine
// factors.
double separationArcsec(double ra1h, double dec1, double ra2h, double dec2) {
    const double d2r = 3.14159265358979323846 / 180.0;
    const double a1 = ra1h * 15.0 * d2r, a2 = ra2h * 15.0 * d2r;
    const double d1 = dec1 * d2r, d2 = dec2 * d2r;
    const double s = std::sin((d2 - d1) / 2), t = std::sin((a2 - a1) / 2);
    const double h = s * s + std::cos(d1) * std::cos(d2) * t * t;
    // Rounding can lift the root a hair above 1 for opposite points, where asin would return NaN;
    // the min prevents that.
    return 2.0 * std::asin(std::min(1.0, std::sqrt(h))) / d2r * 3600.0;
}

bool looksSigned(const std::string& w) { return !w.empty() && (w[0] == '+' || w[0] == '-'); }

// Right ascension and declination typed as one word each, or as several ("18 36 56 +38 47 01"):
// a signed word starts the declination; otherwise the words split in half.
bool splitCoordinates(const std::vector<std::string>& words, std::string& ra, std::string& dec) {
    // Each coordinate has one to three parts, so two to six words can make a pair.
    if (words.size() < 2 || words.size() > 6) return false;
    // The even split serves unsigned input: "18 36 56 38 47 01" splits at 3, "18.6 38.7" at 1.
    size_t split = words.size() / 2;
    // The search starts at 1 because a sign on the first word belongs to the right ascension and
    // says nothing about where the declination begins.
    for (size_t i = 1; i < words.size(); ++i)
        if (looksSigned(words[i])) {
            split = i;
            break;
        }
    // A sign can leave one side too long: with six words and the sign on the second, split is 1
    // and five words would fall to the declination, so the input is refused.
    if (split == 0 || split > 3 || words.size() - split > 3) return false;
    // An odd count has no even split, so only a sign can settle it: "18.6 +38 47" gives 1 and 2
    // words, while "18 36 56 38 47" is refused rather than guessed at.
    if (words.size() % 2 == 1 && !looksSigned(words[split])) return false;
    ra.clear();
    dec.clear();
    // Joins each side with single spaces; the first word of a side gets none in front, so the
    // parsers see "18 36 56" and "+38 47 01".
    for (size_t i = 0; i < words.size(); ++i) (i < split ? ra : dec) += (i == 0 || i == split ? "" : " ") + words[i];
    return true;
}

}  // namespace

Bench::Bench(BenchOptions options, std::shared_ptr<Log> log)
    : opt_(std::move(options)), log_(std::move(log)) {}

Bench::~Bench() = default;

// On failure session_ stays empty and error comes from Session::open. A settings warning does not
// fail the start; it is logged with the command that cures it.
bool Bench::start(std::string& error) {
    // Has to be set before Session::open, which takes its log from these options.
    opt_.session.log = log_;
    session_ = Session::open(opt_.session, error);
    if (!session_) return false;
    if (!session_->settingsWarning().empty())
        log_->warn(session_->settingsWarning() + " (run `settings --guide-rate N`)");
    return true;
}

// Does nothing when no session was opened. The stop report is dropped, so a caller learns nothing
// here about a stop that failed.
void Bench::stopSession() {
    if (session_) session_->stop();
}

// The list is kept by hand beside the branches in execute() and the text in helpText(), so a new
// command needs all three. The words quit and exit have no branch in execute().
const std::vector<std::string>& Bench::commandWords() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const std::vector<std::string> words = {
        "link", "unlink", "status", "firmware", "goto", "sync", "abort", "park", "unpark", "track",
        "jog", "guide", "settings", "watch", "wait", "port", "help", "quit", "exit"};
    return words;
}

std::string Bench::helpText() {
    return "commands (join several with \",\", as in: link, status):\n"
           "  link                      open the serial port and connect to the mount\n"
           "  unlink                    disconnect (the mount keeps moving as it was)\n"
           "  status                    position (mount, J2000, apparent), altitude, pier side,\n"
           "                            tracking (offsets and absolute rates), park state\n"
           "  firmware                  mount model and firmware version\n"
           "  goto RA DEC [--force]     slew; RA 18:36:56.3, \"18 36 56\", 18h36m56s or 18.6156 h,\n"
           "                            Dec +38:47:01, 38°47′01″, -0:30 or 38.78 deg, in the frame of\n"
           "                            --coordinates (J2000 unless told); refused below the horizon\n"
           "                            limit unless --force, and while parked\n"
           "  goto sun|moon|PLANET      slew to a body of the solar system\n"
           "  sync RA DEC [--force]     tell the mount it points at RA DEC\n"
           "  abort                     stop all motion\n"
           "  park | unpark             park at the pole (waits until done) | clear the park state\n"
           "  track on|off              tracking on at the chosen rates | off, keeping them\n"
           "  track sidereal|lunar|solar  a named rate, tracking on\n"
           "  track rate RA DEC         absolute rates in arcsec/s (sidereal is RA 15.041, Dec 0)\n"
           "  track [offset] RA DEC     offsets from sidereal in the driver's convention, arcsec/s\n"
           "                            (RA offset = how fast the target's RA grows); rates given\n"
           "                            while tracking is off wait for `track on`. The chosen\n"
           "                            rate holds through jogs, guide pulses and gotos\n"
           "  jog DIR RATE SECONDS      DIR north/south/east/west (the sky's: north = Dec up,\n"
           "                            east = RA up) or 0-3 (the driver's raw directions);\n"
           "                            RATE index or name (1x, 8x)\n"
           "  guide DIR MS              one guide pulse at the stored guide rate, DIR as for jog\n"
           "  settings [--guide-rate N] [--meridian HOURS] [--horizon DEG]\n"
           "                            the driver's settings dialog\n"
           "  watch SECONDS             poll the position once a second\n"
           "  wait SECONDS              pause\n"
           "  port [NAME]               show, or set and save, the serial port name\n"
           "  help                      this text\n";
}

// --- Running ----------------------------------------------------------------------------------

Outcome Bench::run(const std::vector<std::string>& words, Cancel& cancel) {
    // Borrowed for this one command: cutShort(), progress() and the waiting commands reach the
    // caller's object through it, and it is cleared before run() returns so that no later call
    // uses a dead pointer.
    cancel_ = &cancel;
    // cutShort() sets this once it has stopped the mount, which keeps the block below from
    // stopping and reporting a second time.
    interrupted_ = false;
    command_ = words.empty() ? std::string() : words[0];
    Report r(command_);
    if (!words.empty()) execute(words, r);
    // Catches commands that never call cutShort(), such as watch and wait, and an interrupt that
    // arrived after the command's last wait.
    if (cancel.raised() && !interrupted_) {
        // The command ended on its own while the signal came: still stop what it started.
        interrupted_ = true;
        const StopReport s = session_->stop();
        r.value("interrupted", true);
        r.value("stopped", motionName(s.stopped));
        r.line("interrupted: " + s.describe());
    }
    // Drops an error flag left by an earlier write, so that the test after printing speaks of this
    // report alone.
    std::clearerr(stdout);
    if (opt_.json) r.printJson(stdout);
    else r.printText(stdout, stderr);
    if (std::ferror(stdout) && errno == EPIPE) outputClosed_ = true;
    cancel_ = nullptr;
    return r.outcome();
}

namespace {
// The session's words with what to type about them here.
std::string withHint(const Result& res) {
    // A refusal is looked at before the hint field, so a parked mount or a target below the
    // horizon gets its own advice whatever res.hint holds.
    const char* hint = nullptr;
    if (res.refusal == Refusal::Parked) hint = "type `unpark`";
    else if (res.refusal == Refusal::BelowHorizon) hint = "add --force to go anyway";
    else switch (res.hint) {
        case Hint::Link: hint = "type `link`"; break;
        case Hint::ChoosePort: hint = "give --port NAME, or save one with `port NAME`"; break;
        case Hint::CheckPort: hint = "check the name, or give --port NAME"; break;
        case Hint::GuideRate: hint = "run `settings --guide-rate N`"; break;
        case Hint::None: break;
    }
    return hint ? res.message + " (" + hint + ")" : res.message;
}
}  // namespace

// Returns true only for a good result. On false the report already holds the failure, so callers
// return at once or add a line; bad input is kept apart from a mount or driver failure, which
// carries the result's code.
bool Bench::check(const Result& res, Report& r) {
    if (res.ok()) return true;
    if (res.refusal == Refusal::BadInput) r.badInput(withHint(res));
    else r.fail(res.code, withHint(res));
    return false;
}

// Tells an interrupted wait from other results: the session answered Busy and the cancel is
// raised. Busy without a raised cancel is an ordinary refusal and is left to check(). Callers must
// try this first, as check() would report the interrupt as a plain failure without stopping the
// mount.
bool Bench::cutShort(const Result& res, Report& r) {
    if (!(res.refusal == Refusal::Busy && cancel_ && cancel_->raised())) return false;
    interrupted_ = true;
    const StopReport s = session_->stop();
    r.value("interrupted", true);
    r.value("stopped", motionName(s.stopped));
    r.line("interrupted: " + s.describe());
    // An interrupted command counts as failed even when the stop worked, with kRefused as its
    // code. If the stop itself failed, its own code is given, since the mount may then still need
    // attention.
    r.fail(s.result.ok() ? kRefused : s.result.code,
           s.result.ok() ? std::string("interrupted") : "interrupted: " + s.describe());
    return true;
}

// Shows one line while a command runs. In text mode the text is printed unless opt_.quiet is set,
// and always has no effect there. In JSON mode the text is ignored: the report json is printed if
// there is one and either always or opt_.jsonProgress is set.
void Bench::progress(const std::string& text, Report* json, bool always) {
    if (opt_.json) {
        if (!json || !(always || opt_.jsonProgress)) return;
        // Marks the line so that a script can tell it from the command's final report, which goes
        // to the same stream.
        json->value("progress", true);
        std::clearerr(stdout);
        json->printJson(stdout);
    } else {
        if (opt_.quiet) return;
        std::clearerr(stdout);
        std::fprintf(stdout, "%s\n", text.c_str());
        // Besides showing the line at once, the flush forces the write, so a closed pipe is
        // noticed here and not some lines later.
        std::fflush(stdout);
    }
    // A reader that went away is no reason to leave the mount moving: the command stops
    // as if interrupted.
    if (std::ferror(stdout) && errno == EPIPE) {
        outputClosed_ = true;
        if (cancel_) cancel_->raise();
    }
}

void Bench::execute(const std::vector<std::string>& w, Report& r) {
    const std::string& c = w[0];
    // Counts the words after the command itself and reports the usage when they are out of range.
    // For goto the upper bound of 7 is six coordinate words plus --force, as in "goto 18 36 56 +38
    // 47 01 --force".
    auto argc = [&](size_t lo, size_t hi, const char* usage) {
        if (w.size() - 1 < lo || w.size() - 1 > hi) {
            r.badInput(std::string("usage: ") + usage);
            return false;
        }
        return true;
    };
    // Answered before the session test, so help works even when the driver could not be loaded.
    if (c == "help") {
        if (!opt_.json) r.line(helpText());
        std::vector<std::string> words = commandWords();
        r.value("commands", words);
        return;
    }
    if (!session_) {
        r.fail(1, "the driver is not loaded");
        return;
    }
    // The branches match the word exactly, with no change of case. settings has no count check
    // here because cmdSettings reads its options in pairs and reports a stray word itself.
    if (c == "link") { if (argc(0, 0, "link")) cmdLink(r); }
    else if (c == "unlink") { if (argc(0, 0, "unlink")) cmdUnlink(r); }
    else if (c == "status") { if (argc(0, 0, "status")) cmdStatus(r); }
    else if (c == "firmware") { if (argc(0, 0, "firmware")) cmdFirmware(r); }
    else if (c == "goto") { if (argc(1, 7, "goto RA DEC [--force] | goto BODY")) cmdGoto(w, r, false); }
    else if (c == "sync") { if (argc(2, 7, "sync RA DEC [--force]")) cmdGoto(w, r, true); }
    else if (c == "abort") { if (argc(0, 0, "abort")) cmdAbort(r); }
    else if (c == "park") { if (argc(0, 0, "park")) cmdPark(r); }
    else if (c == "unpark") { if (argc(0, 0, "unpark")) cmdUnpark(r); }
    else if (c == "track") { if (argc(1, 3, "track on|off|sidereal|lunar|solar|rate RA DEC|[offset] RA DEC")) cmdTrack(w, r); }
    else if (c == "jog") { if (argc(3, 3, "jog DIR RATE SECONDS")) cmdJog(w, r); }
    else if (c == "guide") { if (argc(2, 2, "guide DIR MS")) cmdGuide(w, r); }
    else if (c == "settings") cmdSettings(w, r);
    else if (c == "watch") { if (argc(1, 1, "watch SECONDS")) cmdWatch(w, r); }
    else if (c == "wait") { if (argc(1, 1, "wait SECONDS")) cmdWait(w, r); }
    else if (c == "port") { if (argc(0, 1, "port [NAME]")) cmdPort(w, r); }
    else r.badInput("unknown command \"" + c + "\" (try: help)");
}

// --- Commands ---------------------------------------------------------------------------------

void Bench::cmdLink(Report& r) {
    // Read and reported before linking, so a failed attempt also names the port it tried.
    const std::string port = session_->portName();
    r.value("port", port);
    const Result link = session_->link();
    if (!check(link, r)) {
        r.line("link to " + port + " failed");
        return;
    }
    r.line("linked on " + port);
    // A link can succeed and still have something to tell; the note then goes into the report
    // without making it a failure.
    if (!link.note.empty()) {
        r.value("note", link.note);
        r.line(link.note);
    }
}

void Bench::cmdUnlink(Report& r) {
    if (!check(session_->unlink(), r)) return;
    r.line("unlinked");
}

// The tracking keys of `status` and `track`: "ra_rate"/"dec_rate" stay the driver's offsets.
void Bench::trackingValues(const Status& s, Report& r) {
    r.value("tracking", s.tracking);
    r.value("tracking_mode", trackingModeName(s.trackingMode));
    r.value("ra_rate", s.raOffset);
    r.value("dec_rate", s.decOffset);
    r.value("ra_rate_absolute", s.raRate);
    r.value("dec_rate_absolute", s.decRate);
    // The rates it tracks at when on (the chosen ones, kept while off).
    r.value("rate_mode", trackingModeName(s.rateMode));
    r.value("rate_ra_absolute", absoluteFromRaOffset(s.rateRaOffset));
    // No conversion is needed as for RA: the sidereal rate in Dec is 0, so offset and absolute
    // rate are the same number.
    r.value("rate_dec_absolute", s.rateDecOffset);
}

// Shared by status, watch and the arrival report, so a key added or renamed here changes all
// three. The plain ra and dec keys are the mount's own coordinates, while the text lines of goto
// and watch show J2000.
void Bench::positionValues(const Status& s, Report& r) {
    // The keys scripts know keep their meaning: the position as the driver reports it.
    r.value("ra_hours", s.mount.raHours);
    r.value("dec_degrees", s.mount.decDeg);
    r.value("ra", formatHours(s.mount.raHours));
    r.value("dec", formatDegrees(s.mount.decDeg));
    r.value("j2000_ra_hours", s.j2000.raHours);
    r.value("j2000_dec_degrees", s.j2000.decDeg);
    r.value("j2000_ra", formatHours(s.j2000.raHours));
    r.value("j2000_dec", formatDegrees(s.j2000.decDeg));
    r.value("apparent_ra_hours", s.apparent.raHours);
    r.value("apparent_dec_degrees", s.apparent.decDeg);
    r.value("altitude_degrees", s.observed.altDeg);
    r.value("azimuth_degrees", wrapDegrees(s.observed.azDeg));
    r.value("hour_angle_hours", s.observed.haHours);
}

void Bench::cmdStatus(Report& r) {
    // One snapshot feeds both the values and the text lines, so they describe the same moment.
    const Status s = session_->status();
    if (!check(s.result, r)) return;
    r.value("time_unix", s.unixTime);
    r.value("utc", formatUtc(s.unixTime));
    positionValues(s, r);
    r.value("beyond_pole", s.beyondPole);
    r.value("pier_side", pierSideName(s.pierSide));
    trackingValues(s, r);
    r.value("slewing", s.slewing);
    r.value("parked", s.parked);
    r.value("parking", s.parking);
    r.value("guide_rate_index", s.guideRateIndex);
    r.value("guide_rate", s.guideRateName);
    r.value("firmware", s.firmware);
    r.line("RA   " + formatHours(s.j2000.raHours) + "   Dec " + formatDegrees(s.j2000.decDeg) +
           "   J2000");
    r.line("RA   " + formatHours(s.apparent.raHours) + "   Dec " + formatDegrees(s.apparent.decDeg) +
           "   apparent (JNow)");
    r.line("RA   " + formatHours(s.mount.raHours) + "   Dec " + formatDegrees(s.mount.decDeg) +
           "   mount (observed, refracted)   (" + formatted("%.6f", s.mount.raHours) + " h " +
           formatted("%+.6f", s.mount.decDeg) + " deg)");
    r.line("Alt  " + formatted("%+.2f", s.observed.altDeg) + " deg   Az " +
           formatted("%.2f", wrapDegrees(s.observed.azDeg)) + " deg   HA " + formatted("%+.4f", s.observed.haHours) + " h");
    r.line(std::string("Pier side: ") + pierSideName(s.pierSide) +
           (s.beyondPole ? " (beyond the pole)" : "") + "   Parked: " + (s.parked ? "yes" : "no") +
           (s.slewing ? "   moving" : ""));
    r.line(std::string("Tracking: ") + (s.tracking ? trackingModeName(s.trackingMode) : "off") +
           "   RA " + formatted("%.6f", s.raRate) + "  Dec " + formatted("%.6f", s.decRate) +
           " arcsec/s absolute   (offsets " + formatted("%.6f", s.raOffset) + ", " +
           formatted("%.6f", s.decOffset) + ")");
    // An empty name means that the stored index is not a guide rate; the bare number is shown so
    // the user can still see what is set.
    r.line("Guide rate: " + (s.guideRateName.empty() ? std::to_string(s.guideRateIndex) + " (not a guide rate)"
                                                     : s.guideRateName));
}

void Bench::cmdFirmware(Report& r) {
    const FirmwareInfo f = session_->firmware();
    r.value("firmware", f.firmware);
    r.value("model", f.model);
    r.value("name", f.name);
    r.value("driver_version", f.driverVersion);
    r.line("Model: " + f.model + "   Firmware: " + f.firmware + "   Driver " + formatted("%.2f", f.driverVersion));
    // The details are reported first and the failure added afterwards, so without a link the
    // command fails but still shows what the session could tell.
    if (!session_->linked()) r.fail(kErrNotLinked, resultText(kErrNotLinked));
}

// A goto's or sync's target: RA DEC in the frame --coordinates names, or (a goto) a body's name.
// False, with r told why, when the words are none of these.
bool Bench::readTarget(const std::vector<std::string>& args, bool isSync, Target& target, std::string& bodyName,
                       Report& r) {
    // The frame for typed coordinates; a body replaces the whole target below, its frame included.
    target.frame = opt_.coordinates;
    // A single word after goto is taken as a body's name. For sync it falls through to
    // splitCoordinates, which refuses fewer than two words, so "sync moon --force" ends in the
    // usage message.
    if (args.size() == 1 && !isSync) {
        auto b = session_->body(lowerCase(args[0]));
        if (!b) {
            std::string names;
            // The name list ends with a null pointer, which stops the loop.
            for (const char* const* n = solarSystemBodyNames(); *n; ++n) names += std::string(names.empty() ? "" : ", ") + *n;
            r.badInput("unknown target \"" + args[0] + "\" (give RA DEC, or one of: " + names + ")");
            return false;
        }
        target = *b;
        bodyName = lowerCase(args[0]);
        return true;
    }
    std::string raText, decText;
    // Also catches "goto --force", which passes the word count in execute() but leaves no words
    // here.
    if (!splitCoordinates(args, raText, decText)) {
        r.badInput(std::string("usage: ") + (isSync ? "sync" : "goto") + " RA DEC [--force]");
        return false;
    }
    auto ra = parseRightAscension(raText);
    auto dec = parseDeclination(decText);
    if (!ra || !dec) {
        // When both are wrong the right ascension's error is the one shown.
        r.badInput(!ra ? ra.error : dec.error);
        return false;
    }
    target.position = {*ra.value, *dec.value};
    return true;
}

// What a running slew shows of each status: a JSON line, or a bar at every tenth of the way.
std::function<void(const Status&)> Bench::slewProgress(const RaDec& to) {
    // Memory of one slew between calls. It sits behind a shared_ptr because std::function may copy
    // the callback, and the copies must go on from the same start distance and last bar.
    struct Shown {
        double startSep = -1;
        // The negative start lets the first bar through. Comparing tenths would not be enough,
        // since in C++ -1 / 10 is 0, the same as for 0 percent.
        int lastShown = -1;
    };
    return [this, to, shown = std::make_shared<Shown>()](const Status& s) {
        if (!s.result.ok()) return;
        // Both positions are in mount coordinates; comparing with a J2000 position would leave a
        // distance that never reaches zero.
        const double left = separationArcsec(s.mount.raHours, s.mount.decDeg, to.raHours, to.decDeg);
        // The first good status sets the full distance. At least 1 arcsec is assumed, so a slew
        // that begins on its target does not divide by zero.
        if (shown->startSep < 0) shown->startSep = std::max(left, 1.0);
        // From 7200 arcsec at the start, 1800 left gives 75 percent. The clamp holds the figure at
        // 0 if the mount first moves away from the target.
        const int pct = static_cast<int>(std::lround(std::clamp(100.0 * (1.0 - left / shown->startSep), 0.0, 100.0)));
        if (opt_.json) {
            Report pr(command_);
            pr.value("percent", pct);
            pr.value("ra_hours", s.mount.raHours);
            pr.value("dec_degrees", s.mount.decDeg);
            pr.value("distance_arcsec", left);
            progress("", &pr);
        } else if ((pct / 10 != shown->lastShown / 10 || shown->lastShown < 0) && pct < 100) {
            // Reached when the tenth changes: 38 to 42 prints, 42 to 47 does not. 100 is held back
            // because cmdGoto prints the full bar itself once the session confirms the end.
            shown->lastShown = pct;
            // Twenty cells of 5 percent each: 75 percent fills 15 and leaves 5 dots.
            const int filled = pct / 5;
            progress("[" + std::string(static_cast<size_t>(filled), '#') +
                     std::string(static_cast<size_t>(20 - filled), '.') + "] " +
                     formatted("%3.0f", static_cast<double>(pct)) + "%  RA " + formatHours(s.j2000.raHours) +
                     "  Dec " + formatDegrees(s.j2000.decDeg) + " (J2000)");
        }
    };
}

// Where a finished goto stands, against what the mount was told, and whether it was corrected.
void Bench::reportArrival(const RaDec& to, Report& r) {
    // Asks the mount afresh after the slew, so the error is measured where it stands now. If this
    // poll fails, the goto is reported as failed although the motion ended.
    const Status s = session_->status();
    if (!check(s.result, r)) return;
    const double off = separationArcsec(s.mount.raHours, s.mount.decDeg, to.raHours, to.decDeg);
    positionValues(s, r);
    r.value("error_arcsec", off);
    r.value("beyond_pole", s.beyondPole);
    r.value("pier_side", pierSideName(s.pierSide));
    const Arrival a = session_->lastArrival();
    r.value("corrected", a.corrected);
    // Given only when the session knows where the slew first ended, so a script should expect the
    // key to be absent at times.
    if (a.known) r.value("first_error_arcsec", a.firstOffArcsec);
    r.line("arrived at RA " + formatHours(s.j2000.raHours) + "  Dec " + formatDegrees(s.j2000.decDeg) +
           " (J2000), pier side " + pierSideName(s.pierSide) + "  (" + formatted("%.1f", off) + " arcsec from the target" +
           (a.corrected ? " after one corrective goto; the slew had ended " + formatted("%.1f", a.firstOffArcsec) +
                              " arcsec off"
                        : "") +
           ")");
}

// Serves both goto and sync, which share target parsing, the horizon override and the report keys.
// The words are taken by value because --force is removed from them.
void Bench::cmdGoto(std::vector<std::string> w, Report& r, bool isSync) {
    // The flag may stand anywhere among the words; it is removed before parsing so that it cannot
    // be taken for a coordinate.
    const bool force = std::find(w.begin(), w.end(), "--force") != w.end();
    w.erase(std::remove(w.begin(), w.end(), "--force"), w.end());
    Target target;
    std::string bodyName;
    if (!readTarget(std::vector<std::string>(w.begin() + 1, w.end()), isSync, target, bodyName, r)) return;
    r.value("coordinates", coordinatesName(target.frame));
    r.value("force", force);
    if (!bodyName.empty()) r.value("target", bodyName);
    if (!isSync) {
        // The target as given, in the frame `coordinates` names (a body's place in it).
        r.value("target_ra_hours", target.position.raHours);
        r.value("target_dec_degrees", target.position.decDeg);
    }
    const Pointing p = isSync ? session_->sync(target, force) : session_->startGoto(target, force);
    // Recorded before the check, so a refusal for the horizon limit still shows the altitude that
    // caused it.
    r.value("target_altitude_degrees", p.observed.altDeg);
    if (!check(p.result, r)) return;
    // A target given in mount coordinates needs no addition. For the other frames the text also
    // names the converted position that the mount received.
    const std::string what = std::string(coordinatesName(target.frame)) == std::string("mount")
                                 ? ""
                                 : std::string(" (") + (target.frame == Coordinates::J2000 ? "J2000" : "JNow") +
                                       "; the mount was given RA " + formatHours(p.mount.raHours) +
                                       " Dec " + formatDegrees(p.mount.decDeg) + ")";
    const std::string where = "RA " + formatHours(target.position.raHours) + "  Dec " +
                              formatDegrees(target.position.decDeg) + what;
    if (isSync) {
        // For a sync these keys hold the position given to the mount, not one read back from it.
        r.value("ra_hours", p.mount.raHours);
        r.value("dec_degrees", p.mount.decDeg);
        r.line("synced to " + where);
        return;
    }
    // From here on p.mount is the reference for the bar and for the arrival error, since it is in
    // the frame that the mount reports.
    progress("slewing to " + where);
    // A goto the session lost sight of (a failed poll, its time out) it has stopped; the
    // failure says so, and whether the mount may still be moving.
    const Result done = session_->waitForMotion(opt_.slewTimeoutS, cancel_, slewProgress(p.mount));
    // The order matters: cutShort() stops the mount and marks the interrupt, and only a result
    // that is not an interrupt goes on to may_be_moving and check().
    if (cutShort(done, r)) return;
    r.value("may_be_moving", done.mayBeMoving);
    if (!check(done, r)) return;
    progress("[####################] 100%  slew complete");
    reportArrival(p.mount, r);
}

void Bench::cmdAbort(Report& r) {
    const StopReport s = session_->stop(true);
    if (!check(s.result, r)) return;
    r.value("stopped", motionName(s.stopped));
    r.line("motion stopped");
}

void Bench::cmdPark(Report& r) {
    if (!check(session_->startPark(), r)) return;
    progress("parking");
    // The callback sends positions for JSON alone; in text mode the single word "parking" stands
    // until the motion ends.
    const Result done = session_->waitForMotion(opt_.slewTimeoutS, cancel_, [&](const Status& s) {
        if (!opt_.json || !s.result.ok()) return;
        Report pr(command_);
        pr.value("ra_hours", s.mount.raHours);
        pr.value("dec_degrees", s.mount.decDeg);
        progress("", &pr);
    });
    if (cutShort(done, r)) return;
    r.value("may_be_moving", done.mayBeMoving);
    if (!check(done, r)) return;
    // The end of the motion does not prove that the mount parked, so the park state is asked for
    // separately, and the parked value tells the two endings apart.
    const bool parked = session_->parked();
    r.value("parked", parked);
    r.line(parked ? "parked" : "park motion ended, but the mount is not parked");
}

void Bench::cmdUnpark(Report& r) {
    if (!check(session_->unpark(), r)) return;
    r.value("parked", session_->parked());
    r.line("unparked");
}

void Bench::cmdTrack(const std::vector<std::string>& w, Report& r) {
    Result res;
    const std::string a = lowerCase(w[1]);
    // Reads two rates starting at word index from and insists that they are the last words: "track
    // rate 15.041 0" has 4 words with from = 2. On false the report already says why.
    auto rates = [&](size_t from, double& ra, double& dec) {
        if (w.size() != from + 2) {
            r.badInput("usage: track " + a + " RA_RATE DEC_RATE (arcsec/s)");
            return false;
        }
        auto pr = parseNumberIn(w[from], "RA rate", -3600.0, 3600.0, "arcsec/s");
        auto pd = parseNumberIn(w[from + 1], "Dec rate", -3600.0, 3600.0, "arcsec/s");
        if (!pr) { r.badInput(pr.error); return false; }
        if (!pd) { r.badInput(pd.error); return false; }
        ra = *pr.value;
        dec = *pd.value;
        return true;
    };
    double ra = 0, dec = 0;
    // The named forms are tested before the bare pair of numbers, so "track rate 15" with its
    // three words gets a usage message instead of being read as two offsets.
    if (w.size() == 2 && a == "on") {
        // Uses the rates chosen earlier, while a named mode below selects its own.
        res = session_->setTrackingOn(true);
    } else if (w.size() == 2 && parseTrackingMode(a)) {
        res = session_->setTracking(*parseTrackingMode(a));
    } else if (a == "rate") {
        if (!rates(2, ra, dec)) return;
        res = session_->setTrackingRates(ra, dec);
    } else if (a == "offset") {
        if (!rates(2, ra, dec)) return;
        res = session_->setTrackingOffsets(ra, dec);
    } else if (w.size() == 3) {
        // The short form: "track 0.1 -0.2" has 3 words, so the rates start at word 1 and are
        // offsets, as with the word offset.
        if (!rates(1, ra, dec)) return;
        res = session_->setTrackingOffsets(ra, dec);
    } else {
        return r.badInput("usage: track on|off|sidereal|lunar|solar|rate RA DEC|[offset] RA DEC (arcsec/s)");
    }
    if (!check(res, r)) return;
    // Reads the state back, so the answer shows the rates the session now holds rather than the
    // numbers typed.
    const Status s = session_->trackingState();
    if (!check(s.result, r)) return;
    trackingValues(s, r);
    // While tracking is off, the rates that `track on` would use are shown, so rates given in that
    // state are seen to be kept.
    if (!s.tracking) {
        r.line("tracking off; when on: " + std::string(trackingModeName(s.rateMode)) + "   RA " +
               formatted("%.6f", absoluteFromRaOffset(s.rateRaOffset)) + "  Dec " + formatted("%.6f", s.rateDecOffset) +
               " arcsec/s absolute");
        return;
    }
    r.line(std::string("tracking ") + trackingModeName(s.trackingMode) + "   RA " +
           formatted("%.6f", s.raRate) + "  Dec " + formatted("%.6f", s.decRate) + " arcsec/s absolute   (offsets " +
           formatted("%.6f", s.raOffset) + ", " + formatted("%.6f", s.decOffset) + ")");
}

namespace {
// A sky direction, or a raw driver direction 0..3.
struct DirectionWord {
    // Exactly one of the two fields is set after a good parse: sky for a named direction, which
    // leaves raw at -1, or raw for a number.
    std::optional<SkyDirection> sky;
    int raw = -1;
};
Parsed<DirectionWord> parseDirectionWord(const std::string& text) {
    DirectionWord d;
    // Names are tried first, so the error for a word that is neither comes from parseDirection.
    if (auto s = parseSkyDirection(text)) {
        d.sky = s;
        return Parsed<DirectionWord>::ok(d);
    }
    auto p = parseDirection(text);  // the numbers 0..3
    if (!p) return Parsed<DirectionWord>::fail(p.error);
    d.raw = *p.value;
    return Parsed<DirectionWord>::ok(d);
}
}  // namespace

void Bench::cmdJog(const std::vector<std::string>& w, Report& r) {
    auto dir = parseDirectionWord(w[1]);
    if (!dir) return r.badInput(dir.error);
    // The same list serves to parse the rate and to look up its name, so the index from
    // parseRateIndex can be used on it directly.
    const auto names = session_->rateNames();
    auto rate = parseRateIndex(w[2], names);
    if (!rate) return r.badInput(rate.error);
    auto secs = parseNumberIn(w[3], "jog time", 0.01, 600.0, "s");
    if (!secs) return r.badInput(secs.error);
    const DirectionWord d = *dir.value;
    // For a sky direction this is worked out for the report only; the jog below is given the sky
    // direction itself.
    const int driverDir = d.sky ? session_->driverDirectionFor(*d.sky) : d.raw;
    r.value("direction", driverDir);
    if (d.sky) r.value("sky_direction", skyDirectionName(*d.sky));
    r.value("rate_index", *rate.value);
    r.value("rate", names[static_cast<size_t>(*rate.value)]);
    const Result res = d.sky ? session_->jogFor(*d.sky, *rate.value, *secs.value, cancel_)
                             : session_->jogForRaw(d.raw, *rate.value, *secs.value, cancel_);
    if (cutShort(res, r) || !check(res, r)) return;
    r.line("jogged " + w[1] + " at " + names[static_cast<size_t>(*rate.value)] + " for " +
           formatted("%g", *secs.value) + " s" + (d.sky ? " (driver direction " + std::to_string(driverDir) + ")" : ""));
}

void Bench::cmdGuide(const std::vector<std::string>& w, Report& r) {
    auto dir = parseDirectionWord(w[1]);
    if (!dir) return r.badInput(dir.error);
    auto ms = parseNumberIn(w[2], "pulse length", 1.0, 60000.0, "ms");
    if (!ms) return r.badInput(ms.error);
    const DirectionWord d = *dir.value;
    const int driverDir = d.sky ? session_->driverDirectionFor(*d.sky) : d.raw;
    // Filled in by the session, which picks the stored guide rate; it stays -1 if the session
    // gives none.
    int rateIndex = -1;
    const Result res = d.sky ? session_->guidePulse(*d.sky, *ms.value, cancel_, &rateIndex)
                             : session_->guidePulseRaw(d.raw, *ms.value, cancel_, &rateIndex);
    // These values are recorded before the result is checked, so a failed pulse also shows what
    // was asked for.
    r.value("direction", driverDir);
    if (d.sky) r.value("sky_direction", skyDirectionName(*d.sky));
    r.value("rate_index", rateIndex);
    r.value("duration_ms", *ms.value);
    if (cutShort(res, r) || !check(res, r)) return;
    const auto names = session_->rateNames();
    // An index outside the names, -1 included, is shown as a number instead of being used to read
    // past the list.
    const std::string rateName = rateIndex >= 0 && rateIndex < static_cast<int>(names.size())
                                     ? names[static_cast<size_t>(rateIndex)]
                                     : std::to_string(rateIndex);
    r.value("rate", rateName);
    r.line("guide pulse " + w[1] + " " + formatted("%g", *ms.value) + " ms at " + rateName);
}

void Bench::cmdSettings(const std::vector<std::string>& w, Report& r) {
    SettingsChange in;
    const auto names = session_->rateNames();
    // Guide rates are the first guideRateCount() of all the rate names, so an index found in this
    // shorter list also fits the full one. The min keeps the range inside the list if the count is
    // larger than it.
    const std::vector<std::string> guideNames(
        names.begin(), names.begin() + std::min<size_t>(static_cast<size_t>(session_->guideRateCount()), names.size()));
    // Options come in pairs: the body moves i on to the value and the loop moves past it. A bad
    // option returns before session_->settings() is called, so none of the changes before it on
    // the line is applied. With no options at all, the session is still called, with nothing to
    // change.
    for (size_t i = 1; i < w.size(); ++i) {
        const std::string& o = w[i];
        // The last word has no value after it: a word that starts with "--" lacks its value, any
        // other does not belong here.
        if (i + 1 >= w.size())
            return r.badInput(o.rfind("--", 0) == 0 ? o + " needs a value" : "unexpected \"" + o + "\"");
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
            return r.badInput("unknown settings option \"" + o + "\" (expected --guide-rate, --meridian, --horizon)");
        }
    }
    const SettingsReport out = session_->settings(in);
    r.value("accepted", out.accepted);
    if (!check(out.result, r)) return;
    r.value("guide_rate_index", out.guideRateIndex);
    r.value("meridian_hours", out.meridianHours);
    r.value("horizon_degrees", out.horizonDeg);
    // A cancelled dialog is not a failure: the values reported above are still given, but the
    // saved and sent_to_mount keys are left out.
    if (!out.accepted) {
        r.line("settings dialog cancelled; nothing changed");
        return;
    }
    r.value("saved", out.saved);
    r.value("sent_to_mount", out.sentToMount);
    const std::string rate = out.guideRateIndex >= 0 && out.guideRateIndex < static_cast<int>(names.size())
                                 ? names[static_cast<size_t>(out.guideRateIndex)]
                                 : std::to_string(out.guideRateIndex);
    const std::string values = "guide rate " + rate + ", meridian limit " + formatted("%.2f", out.meridianHours) +
                               " h, horizon limit " + formatted("%.1f", out.horizonDeg) + " deg";
    const std::string sent = out.sentToMount ? " (sent to the mount)" : "";
    // Saving and sending are separate steps, so a failed save still lists the values and says if
    // the mount received them, and then marks the command as failed.
    if (!out.saved) {
        r.line("not saved: " + values + sent);
        r.fail(kErrCommandFailed, "not saved: " + out.saveError);
        return;
    }
    r.line("settings saved: " + values + sent);
}

void Bench::cmdWatch(const std::vector<std::string>& w, Report& r) {
    auto secs = parseNumberIn(w[1], "watch time", 0.0, 86400.0, "s");
    if (!secs) return r.badInput(secs.error);
    const auto t0 = std::chrono::steady_clock::now();
    int polls = 0, failures = 0;
    Result last;
    // The first poll comes at once, so even "watch 0" gives one position.
    for (;;) {
        const Status s = session_->status();
        ++polls;
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        Report pr(command_);
        // The progress calls below pass always, so JSON mode prints each poll even without
        // opt_.jsonProgress; the polls are what this command is for.
        pr.value("elapsed_s", t);
        if (s.result.ok()) {
            pr.value("time_unix", s.unixTime);
            positionValues(s, pr);
            progress(formatted("%6.1f s  ", t) + "RA " + formatHours(s.j2000.raHours) + "  Dec " +
                         formatDegrees(s.j2000.decDeg) + " (J2000)  Alt " + formatted("%+.2f", s.observed.altDeg),
                     &pr, true);
        } else {
            // A failed poll does not end the watch. It is shown as it happens and counted, and the
            // last one supplies the code and message of the final report.
            ++failures;
            last = s.result;
            pr.value("error", s.result.message);
            progress(formatted("%6.1f s  ", t) + s.result.message, &pr, true);
        }
        // Ends when the next poll would fall after the time asked for: "watch 3" polls at about 0,
        // 1 and 2 s, and after the third t is just over 2, so t + 1 exceeds 3.
        if (t + 1.0 > *secs.value) break;
        // Sleeps up to the next whole second counted from t0, so the time a poll takes does not
        // add up: if the second poll ends at 1.3 s, the sleep is 0.7 s. An interrupt ends the
        // loop, and run() then stops the mount and reports it.
        if (cancel_ && !cancel_->sleepFor(polls - std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()))
            break;
    }
    r.value("polls", polls);
    r.value("failures", failures);
    if (failures)
        r.fail(last.code, std::to_string(failures) + " of " + std::to_string(polls) +
                              " position polls failed, last: " + last.message);
}

void Bench::cmdWait(const std::vector<std::string>& w, Report& r) {
    auto secs = parseNumberIn(w[1], "wait time", 0.0, 86400.0, "s");
    if (!secs) return r.badInput(secs.error);
    // An interrupt cuts the sleep short. The return value is not needed, because run() looks at
    // the cancel itself.
    if (cancel_) cancel_->sleepFor(*secs.value);
    else std::this_thread::sleep_for(std::chrono::duration<double>(*secs.value));
}

void Bench::cmdPort(const std::vector<std::string>& w, Report& r) {
    if (w.size() == 2) {
        std::string error;
        // When setPort fails, the name still holds for this run but was not stored, so the report
        // gives the port and a failure together.
        if (!session_->setPort(w[1], error)) {
            r.value("port", w[1]);
            r.value("saved", false);
            r.line("port " + w[1] + " for this run; not saved");
            r.fail(kErrCommandFailed, "not saved: " + error);
            return;
        }
        r.value("saved", true);
        if (session_->linked()) r.line("(the open link keeps its port until the next link)");
    }
    // Read back from the session for both forms, so after a change the answer is the name it now
    // holds.
    const std::string name = session_->portName();
    r.value("port", name);
    r.line("port " + name);
}

}  // namespace host
