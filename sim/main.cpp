// mirelund-sim: a simulated mount controller on a pseudo-terminal.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "MirelundVersion.h"
#include "Protocol.h"
#include "Server.h"

using namespace mirelund::sim;

namespace {

// The stream is the caller's choice: a request for help prints to standard output and exits 0, an
// unknown option prints to standard error and exits 2. The defaults quoted here are plain text,
// not read from ServerOptions, so a changed default has to be changed here too.
void usage(std::FILE* f) {
    std::fputs(
        "usage: mirelund-sim [options]\n"
        "Prints the device path on the first line of standard output, then serves.\n"
        "  --link PATH            make PATH a symlink to the device\n"
        "  --group NAME           let group NAME read and write the device (dialout: for the\n"
        "                         mirelund-alpaca service, whose user is in that group)\n"
        "  --once                 exit when the client closes the device\n"
        "  --firmware V           firmware version text (default 2.35)\n"
        "  --slew-speed AS        slew speed, arcsec/s (default 10800)\n"
        "  --accel AS2            acceleration, arcsec/s^2 (default 3600)\n"
        "  --axis1 DEG --axis2 DEG  initial axis angles (default 0 0, the pole)\n"
        "  --vel1 AS --vel2 AS    initial tracking velocities, arcsec/s\n"
        "                         (default +15.041069 / 0; south: -15.041069)\n"
        "  --south                start with axis-1 direction -1\n"
        "  --reply-delay-ms MS    delay before every reply (default 0)\n"
        "  --hash-form            answer in the '#' form: <1#p45.000000> for <1p45.000000>\n"
        "  --seed N               seed of the fault generator (default 1)\n"
        "  --fault-KIND SHARE     share of replies with fault KIND, 0..1; KIND is one of\n"
        "                         late dup error hash drop stray lineend\n"
        "  --stop-tracking-at S   at S seconds the controller stops tracking by itself\n"
        "                         (both axes, as at a limit or after a loss of power)\n"
        "  --disconnect-after N   answer N frames, then disconnect\n"
        "  --disconnect-mode M    silent (default: stop answering) or close (close the device, exit)\n"
        "  --baud N               model the line: bytes leave at N baud (8N1), both ways (default: off)\n"
        "  --adapter KIND         the host's USB adapter: none (default), ftdi, cp210x, ch340\n"
        "  --latency-ms MS        the FTDI adapter's latency timer (default 16)\n"
        "  --noise-KIND SHARE     share of replies garbled by KIND, 0..1; KIND is one of\n"
        "                         flip (a bit), framing (a byte), break, garbage (a burst)\n"
        "  --unplug-after N       the device vanishes on receiving frame N, unanswered\n"
        "  --replug-after-ms MS   and comes back MS later as a new device under --link\n"
        "  --log FILE             JSON lines log\n"
        "  --version              print the version and exit\n"
        "  --state-interval-ms MS also log the axis state this often\n",
        f);
}

// Writes out only when the whole conversion succeeds, so after a failure the caller's value is
// still what it was.
bool number(const char* s, double& out) {
    const auto v = parseNumber(s);
    if (!v) return false;
    out = *v;
    return true;
}

}  // namespace

// Options are applied from left to right to one ServerOptions, so the last of a repeated option
// wins. Rules that involve several options are checked after the loop, once their order no longer
// matters. A refused command line returns 2 before the server starts.
int main(int argc, char** argv) {
    ServerOptions opt;
    // Both are only remembered during the loop and used after it, so --south and --vel1 work in
    // either order.
    bool vel1Given = false, south = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--version") {
            std::printf("mirelund-sim %s\n", MIRELUND_VERSION);
            return 0;
        }
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        }
        if (a == "--once") {
            opt.once = true;
            continue;
        }
        if (a == "--south") {
            south = true;
            continue;
        }
        if (a == "--hash-form") {
            opt.hashForm = true;
            continue;
        }
        // Options without a value must be handled above this test, because everything below
        // consumes the next argument.
        if (i + 1 >= argc) {
            std::fprintf(stderr, "mirelund-sim: %s needs a value\n", a.c_str());
            return 2;
        }
        // The next argument is taken whatever it looks like, which is what lets a negative number
        // through: in "--vel1 -15.04" the value is not mistaken for an option.
        const char* v = argv[++i];
        double d = 0.0;
        bool ok = true;
        // Neither kind has a value yet; the && chains below read them only after the name lookup
        // has returned true.
        FaultKind kind;
        NoiseKind noiseKind;
        // The order of this chain matters: options that take text come before the call to number,
        // which refuses whatever is not numeric. A text option added below that call would have
        // its value rejected.
        if (a == "--link")
            opt.link = v;
        else if (a == "--group")
            opt.group = v;
        else if (a == "--log")
            opt.logPath = v;
        else if (a == "--firmware")
            opt.mount.firmware = v;
        else if (a == "--adapter")
            ok = adapterFromName(v, opt.line.adapter);
        else if (a == "--disconnect-mode") {
            // A word other than these two leaves ok false and ends the program below.
            ok = std::strcmp(v, "silent") == 0 || std::strcmp(v, "close") == 0;
            opt.disconnectClose = std::strcmp(v, "close") == 0;
        } else if (!number(v, d))
            ok = false;
        else if (a == "--slew-speed")
            ok = (opt.mount.slewSpeed = d) > 0;
        else if (a == "--accel")
            ok = (opt.mount.accel = d) > 0;
        else if (a == "--axis1")
            opt.mount.axis1 = d;
        else if (a == "--axis2")
            opt.mount.axis2 = d;
        else if (a == "--vel1") {
            opt.mount.vel1 = d;
            vel1Given = true;
        } else if (a == "--vel2")
            opt.mount.vel2 = d;
        else if (a == "--reply-delay-ms")
            ok = (opt.replyDelayMs = d) >= 0;
        else if (a == "--state-interval-ms")
            ok = (opt.stateIntervalMs = d) >= 0;
        else if (a == "--seed")
            ok = d >= 0 && (opt.seed = static_cast<std::uint64_t>(d), true);
        else if (a == "--stop-tracking-at")
            ok = (opt.stopTrackingAt = d) >= 0;
        else if (a == "--disconnect-after")
            ok = d >= 0 && (opt.disconnectAfter = static_cast<long long>(d), true);
        else if (a == "--baud")
            ok = d >= 50 && d <= 4000000 && d == static_cast<long>(d) && (opt.line.baud = static_cast<long>(d), true);
        else if (a == "--latency-ms")
            ok = d >= 1 && d <= 255 && (opt.line.latencyMs = d, true);
        else if (a == "--unplug-after")
            ok = d >= 1 && (opt.unplugAfter = static_cast<long long>(d), true);
        else if (a == "--replug-after-ms")
            ok = d >= 0 && (opt.replugAfterMs = d, true);
        else if (a.rfind("--noise-", 0) == 0 && noiseFromName(a.substr(8), noiseKind))
            ok = d >= 0 && d <= 1 && (opt.noise[static_cast<std::size_t>(noiseKind)] = d, true);
        else if (a.rfind("--fault-", 0) == 0 && faultFromName(a.substr(8), kind) && kind != FaultKind::None)
            ok = d >= 0 && d <= 1 && (opt.shares[static_cast<std::size_t>(kind)] = d, true);
        else {
            // A --fault- or --noise- name that its lookup does not know also ends here, as does
            // FaultKind::None, which takes no share.
            std::fprintf(stderr, "mirelund-sim: unknown option %s\n", a.c_str());
            usage(stderr);
            return 2;
        }
        // Some branches store the value before testing it, so opt may hold a refused one;
        // returning here keeps it from the server. Branches ending in ", true" test the range
        // first, so that a stored 0 is not read as a failure: "--seed 0" passes, "--seed -1" is
        // never cast to unsigned.
        if (!ok) {
            std::fprintf(stderr, "mirelund-sim: bad value for %s: %s\n", a.c_str(), v);
            return 2;
        }
    }
    double total = 0.0;
    for (double s : opt.shares) total += s;
    // Each share has passed its own 0..1 test, but 0.6 and 0.5 together make 1.1 and are refused.
    // The small margin admits decimal shares meant to total 1 whose binary sum rounds slightly
    // above it.
    if (total > 1.0 + 1e-9) {
        std::fprintf(stderr, "mirelund-sim: fault shares add up to more than 1\n");
        return 2;
    }
    // Noise has its own total: 0.8 of faults beside 0.8 of noise is accepted.
    double noiseTotal = 0.0;
    for (double s : opt.noise) noiseTotal += s;
    if (noiseTotal > 1.0 + 1e-9) {
        std::fprintf(stderr, "mirelund-sim: noise shares add up to more than 1\n");
        return 2;
    }
    // A negative number stands for an option not given; the loop accepts no negative value for
    // either.
    if (opt.replugAfterMs >= 0 && (opt.unplugAfter < 0 || opt.link.empty())) {
        std::fprintf(stderr, "mirelund-sim: --replug-after-ms needs --unplug-after and --link\n");
        return 2;
    }
    // Only the default velocity is turned round. With "--south --vel1 5" the direction is -1 and
    // the velocity stays 5.
    if (south) {
        opt.mount.direction = -1;
        if (!vel1Given) opt.mount.vel1 = -kSiderealRate;
    }
    return runServer(opt);
}
