/*
 * Translates between what people say and what the driver takes, and puts failures into words. Sky
 * directions map to axis directions through one table, which the reverse lookup searches, so the
 * two cannot disagree. Tracking rates convert between absolute and offset form, and a measured
 * pair is matched back to a named mode. For a failed call, the result text and the hint each
 * derive the same error number from the result code or the line facts, so words and advice fit
 * together. No state is kept between calls; only the permission text queries the device and the
 * user.
 */
#include "SkyTerms.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "common/ResultCodes.h"

namespace host {
namespace {

// Why this user may not open the port, from the device itself: its owner, group and mode, and
// the fix that fits (being in the device's group helps only when the group may read and write).
std::string permissionWords(const std::string& port) {
    const std::string base = "no permission to open " + port;
    // stat follows links, so the owner, group and mode are those of the device, not of a link to
    // it. If it fails there are no facts to add, and the bare sentence is returned.
    struct stat st {};
    if (::stat(port.c_str(), &st) != 0) return base;
    std::string device = port;
    // realpath allocates its result, so the name is copied and then freed here. A port given as a
    // link is reported together with the device it leads to.
    if (char* real = ::realpath(port.c_str(), nullptr)) {
        device = real;
        std::free(real);
    }
    // Either lookup gives null for an id without an entry, and the number is shown then. The names
    // are copied at once, because the later getpwuid call for the current user may overwrite the
    // same static storage.
    const struct passwd* pw = ::getpwuid(st.st_uid);
    const struct group* gr = ::getgrgid(st.st_gid);
    const std::string owner = pw ? pw->pw_name : std::to_string(st.st_uid);
    const std::string group = gr ? gr->gr_name : std::to_string(st.st_gid);
    char mode[11] = "----------";
    mode[0] = S_ISCHR(st.st_mode) ? 'c' : '-';
    const char* rwx = "rwxrwxrwx";
    // The mask walks from the owner's read bit down to the others' execute bit: a character device
    // with mode 0660 gives crw-rw----.
    for (int i = 0; i < 9; ++i)
        if (st.st_mode & (0400 >> i)) mode[i + 1] = rwx[i];
    std::string s = base + " (" + (device == port ? std::string() : device + ": ") + "owner " + owner + ", group " +
                    group + ", mode " + mode + ")";

    const bool isOwner = ::geteuid() == st.st_uid;
    // getgroups need not list the effective group, so that one is tested separately. The call with
    // size 0 only asks how many groups there are.
    bool inGroup = ::getegid() == st.st_gid;
    const int n = ::getgroups(0, nullptr);
    if (n > 0) {
        std::vector<gid_t> groups(static_cast<size_t>(n));
        if (::getgroups(n, groups.data()) == n)
            inGroup = inGroup || std::find(groups.begin(), groups.end(), st.st_gid) != groups.end();
    }
    const bool groupMay = (st.st_mode & 0060) == 0060;
    // Unix98 pseudo-terminals (major 136 to 143): the simulator's, its user's alone by default.
    const bool pty = S_ISCHR(st.st_mode) && ::major(st.st_rdev) >= 136 && ::major(st.st_rdev) <= 143;
    // The order of these tests matters. The system judges an owner by the owner bits alone, so
    // group advice would not help one, and joining the group is suggested only after its bits are
    // known to grant both reading and writing.
    if (isOwner) return s + ": its owner may not read and write it";
    if (pty && !groupMay)
        return s + ": a pseudo-terminal is its owner's alone; start the simulator with its group option set "
                   "to dialout to share it with that group, or run this as " + owner;
    if (!groupMay) return s + ": only " + owner + " may read and write it";
    if (!inGroup) {
        const struct passwd* me = ::getpwuid(::geteuid());
        return s + ": this user is not in group " + group + " (sudo usermod -aG " + group + " " +
               (me ? me->pw_name : "USER") + ", then log in again)";
    }
    // Here the group may read and write and this user is in it, so the mode does not explain the
    // refusal and only the facts are given.
    return s;
}

std::string lower(std::string s) {
    // The lambda takes unsigned char because tolower is undefined for negative values other than
    // EOF, which a plain char above 127 can be.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

const char* skyDirectionName(SkyDirection d) {
    switch (d) {
    case SkyDirection::North: return "north";
    case SkyDirection::South: return "south";
    case SkyDirection::East: return "east";
    case SkyDirection::West: return "west";
    }
    return "?";
}

std::optional<SkyDirection> parseSkyDirection(const std::string& text) {
    const std::string t = lower(text);
    for (SkyDirection d : {SkyDirection::North, SkyDirection::South, SkyDirection::East,
                           SkyDirection::West}) {
        const std::string n = skyDirectionName(d);
        // Accepts the full name or its first letter, nothing between: "N" and "North" match, "nor"
        // does not. The four initials differ, so one letter is unambiguous.
        if (t == n || t == n.substr(0, 1)) return d;
    }
    return std::nullopt;
}

int driverDirection(SkyDirection d, bool northern, bool flippedSide) {
    // The side of the pier matters only to north and south, the hemisphere only to east and west.
    // East in the north is 3, sidereal minus the move rate: the axis falls behind the sky and the
    // right ascension grows.
    switch (d) {
    case SkyDirection::North: return flippedSide ? 0 : 1;
    case SkyDirection::South: return flippedSide ? 1 : 0;
    case SkyDirection::East: return northern ? 3 : 2;
    case SkyDirection::West: return northern ? 2 : 3;
    }
    return 0;
}

SkyDirection skyDirectionOf(int dir, bool northern, bool flippedSide) {
    // Inverts driverDirection by trying each sky direction. For fixed flags the four results are
    // distinct, so at most one matches: 2 gives west in the north and east in the south. A number
    // outside 0 to 3 matches none and falls through to north.
    for (SkyDirection d : {SkyDirection::North, SkyDirection::South, SkyDirection::East,
                           SkyDirection::West})
        if (driverDirection(d, northern, flippedSide) == dir) return d;
    return SkyDirection::North;
}

const char* axisName(MountAxis a) { return a == MountAxis::Ra ? "ra" : "dec"; }

MountAxis axisOf(SkyDirection d) {
    return d == SkyDirection::North || d == SkyDirection::South ? MountAxis::Dec : MountAxis::Ra;
}

MountAxis axisOfDriverDirection(int d) { return d == 0 || d == 1 ? MountAxis::Dec : MountAxis::Ra; }

const char* trackingModeName(TrackingMode m) {
    switch (m) {
    case TrackingMode::Off: return "off";
    case TrackingMode::Sidereal: return "sidereal";
    case TrackingMode::Lunar: return "lunar";
    case TrackingMode::Solar: return "solar";
    case TrackingMode::Custom: return "custom";
    }
    return "?";
}

std::optional<TrackingMode> parseTrackingMode(const std::string& text) {
    const std::string t = lower(text);
    if (t == "off") return TrackingMode::Off;
    // "on" names no rate, so it is taken as sidereal. "custom" is not accepted, since the word
    // alone carries no rate.
    if (t == "sidereal" || t == "on") return TrackingMode::Sidereal;
    if (t == "lunar" || t == "moon") return TrackingMode::Lunar;
    if (t == "solar" || t == "sun") return TrackingMode::Solar;
    return std::nullopt;
}

// Subtracting from sidereal is its own inverse, so both conversions share one formula: the lunar
// rate 14.511415 becomes the offset 0.52965364, and that offset becomes 14.511415 again.
double raOffsetFromAbsolute(double absolute) { return kSiderealRate - absolute; }
double absoluteFromRaOffset(double offset) { return kSiderealRate - offset; }

double absoluteRateOf(TrackingMode m) {
    switch (m) {
    case TrackingMode::Sidereal: return kSiderealRate;
    case TrackingMode::Lunar: return kLunarRate;
    case TrackingMode::Solar: return kSolarRate;
    default: return 0.0;
    }
}

TrackingMode trackingModeOf(bool on, double absoluteRa, double absoluteDec) {
    if (!on) return TrackingMode::Off;
    // A named rate has no declination part, so a pair with one is custom. The closest two named
    // rates, sidereal and solar, are about 0.041 apart, so the 0.001 tolerance cannot match both.
    if (std::fabs(absoluteDec) < 1e-3) {
        for (TrackingMode m : {TrackingMode::Sidereal, TrackingMode::Lunar, TrackingMode::Solar})
            if (std::fabs(absoluteRa - absoluteRateOf(m)) < 1e-3) return m;
    }
    return TrackingMode::Custom;
}

GuardResult checkTarget(const char* what, double altitudeDeg, double horizonLimitDeg,
                        bool parked, bool force) {
    if (parked) return {Refusal::Parked, kParkedWords};
    // Written as a negated >= so that a NaN altitude or limit is refused too. A target exactly at
    // the limit passes.
    if (!force && !(altitudeDeg >= horizonLimitDeg)) {
        char b[200];
        std::snprintf(b, sizeof b,
                      "the target stands at altitude %+.2f deg, below the horizon limit %+.2f deg: "
                      "the mount will not %s (nothing was sent)",
                      altitudeDeg, horizonLimitDeg, what);
        return {Refusal::BelowHorizon, b};
    }
    return {};
}

std::string resultText(int code, const LineFacts& f) {
    const std::string port = f.port.empty() ? std::string("the port") : f.port;
    // A code in the serial range carries its errno: 1002 gives 2, which is ENOENT. Other codes
    // rely on the last errno seen on the line.
    const int err = code >= kSerialErrorCodeBase && code < kSerialErrorCodeBase + 4096
                        ? code - kSerialErrorCodeBase
                        : f.lastErrno;
    auto lineWords = [&]() -> std::string {
        // Tested before the errno cases, so a user who never chose a port is told that, not that
        // the default name does not exist.
        if (f.portIsDefault && (err == ENOENT || code == kErrPortOpen))
            return "no serial port chosen (the driver's default is \"" + port + "\")";
        switch (err) {
        case ENOENT: return port + " does not exist";
        case EWOULDBLOCK: return port + " is held by another program";
        case EBUSY: return port + " is held by another program";
        case EACCES:
        case EPERM: return permissionWords(port);
        case EIO:
        case ENXIO:
        case ENODEV: return std::string(kAdapterGone) + " (" + port + ")";
        // Empty means the line recorded no error, which lets the callers below choose their own
        // words.
        case 0: return "";
        default: return port + ": " + std::strerror(err);
        }
    };
    switch (code) {
    case kOk: return "ok";
    case kErrNotLinked: return "not linked to the mount";
    case kErrNotLinkedEngine: return "the serial port is not open";
    case kErrPortOpen: {
        const std::string w = lineWords();
        return w.empty() ? port + " did not open" : w;
    }
    case kErrNoValidReply:
    case kErrCommandFailed:
    case kErrLimitCommand: {
        // The most specific cause wins: a line error first, then silence from the mount, and only
        // then the general words for the code.
        const std::string w = lineWords();
        if (!w.empty()) return w;
        if (f.noBytesRead) return "no answer from the mount on " + port + ": check power and cable";
        return code == kErrNoValidReply    ? "no valid reply from the mount on " + port
               : code == kErrLimitCommand ? "the mount refused a limit or sync command"
                                          : "a mount command failed (the mount gave no valid reply)";
    }
    case kErrNoDialog: return "the settings dialog could not be shown";
    default: break;
    }
    if (code >= kSerialErrorCodeBase && code < kSerialErrorCodeBase + 4096) return lineWords();
    return "error " + std::to_string(code) + " from a host service";
}

Hint hintFor(int code, const LineFacts& f) {
    if (code == kErrNotLinked || code == kErrNotLinkedEngine) return Hint::Link;
    const bool portCode = code == kErrPortOpen || code == kErrNoValidReply || code == kErrCommandFailed ||
                          code == kErrLimitCommand ||
                          (code >= kSerialErrorCodeBase && code < kSerialErrorCodeBase + 4096);
    // Other codes get no hint even if lastErrno is set, because that error does not explain them.
    if (!portCode) return Hint::None;
    const int err = code >= kSerialErrorCodeBase && code < kSerialErrorCodeBase + 4096
                        ? code - kSerialErrorCodeBase
                        : f.lastErrno;
    // Same test as in resultText, so the advice fits the text: ENOENT on the default port asks for
    // a choice, on a chosen port for a check.
    if (f.portIsDefault && (err == ENOENT || code == kErrPortOpen)) return Hint::ChoosePort;
    if (err == ENOENT) return Hint::CheckPort;
    return Hint::None;
}

int nearestGuideRate(double multiple) {
    int best = 0;
    // The strict comparison keeps the lower rate on a tie: 0.75 lies 0.25 from both 0.5 and 1.0
    // and gives index 2. Multiples beyond either end give the end index.
    for (int i = 1; i < kGuideRateCount; ++i)
        if (std::fabs(kGuideRateMultiples[i] - multiple) < std::fabs(kGuideRateMultiples[best] - multiple)) best = i;
    return best;
}

}  // namespace host
