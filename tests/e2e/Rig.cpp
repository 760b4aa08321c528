/*
 * Runs the simulator and the bench host as child processes and gives tests a view of both.
 * Commands go to the host as text lines on its standard input, and its answers come back as JSON
 * lines that the small parser below flattens into maps. What the mount did is read from the
 * simulator's log file, which is parsed anew on each query, so the waits simply repeat a query
 * until it holds or the deadline passes. Each command sent to the host needs its report read
 * before the next one, or replies and commands fall out of step. The sky functions at the end turn
 * logged axis angles into coordinates a test can compare.
 */
#include "Rig.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "ChildProcess.h"
#include "Waiting.h"
#include "Sky.h"

namespace e2e {
namespace fs = std::filesystem;

namespace {

// A forward-only reader over one line. It holds a reference, so the text must outlive it. Objects,
// strings and bare literals are the values it tells apart.
struct Cursor {
    const std::string& s;
    size_t i = 0;
    void ws() {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    }
    // Leading blanks are skipped even when c does not follow; c itself is consumed only on a
    // match, so after false the caller can try another token.
    bool eat(char c) {
        ws();
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    std::optional<std::string> string() {
        if (!eat('"')) return std::nullopt;
        std::string out;
        while (i < s.size() && s[i] != '"') {
            if (s[i] == '\\' && i + 1 < s.size()) {
                ++i;
                char c = s[i];
                if (c == 'n') out += '\n';
                else if (c == 't') out += '\t';
                else if (c == 'r') out += '\r';
                else if (c == 'u' && i + 4 < s.size()) {
                    out += static_cast<char>(std::stoi(s.substr(i + 1, 4), nullptr, 16));
                    // This leaves i on the last hex digit; the shared ++i below steps past it.
                    i += 4;
                } else out += c;
            } else {
                out += s[i];
            }
            ++i;
        }
        // The text ended before the closing quote, as in a line cut short: no value, which differs
        // from a valid empty string.
        if (i >= s.size()) return std::nullopt;
        ++i;
        return out;
    }
    // Nested objects recurse with a longer prefix: {"state":{"a1":5}} stores "5" under "state.a1".
    // An empty object leaves no key, and a repeated key keeps its last value. On false, j may
    // already hold some entries.
    bool object(Json& j, const std::string& prefix) {
        if (!eat('{')) return false;
        if (eat('}')) return true;
        do {
            auto k = string();
            if (!k || !eat(':')) return false;
            // The kind of value is chosen by looking at s[i] directly, so blanks must be gone
            // first.
            ws();
            if (i < s.size() && s[i] == '{') {
                if (!object(j, prefix + *k + ".")) return false;
            } else if (i < s.size() && s[i] == '"') {
                auto v = string();
                if (!v) return false;
                j[prefix + *k] = *v;
            } else {
                size_t b = i;
                while (i < s.size() && s[i] != ',' && s[i] != '}') ++i;
                // A literal runs up to the comma or brace; blanks before that are trimmed, since
                // flag() compares with exactly "true".
                std::string v = s.substr(b, i - b);
                while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.pop_back();
                j[prefix + *k] = v;
            }
        } while (eat(','));
        return eat('}');
    }
};

using child::waitFor;

}  // namespace

// Drops the partly filled map when the object is malformed or incomplete. Text after the closing
// brace is not looked at.
std::optional<Json> parseJson(const std::string& line) {
    Json j;
    Cursor c{line};
    if (!c.object(j, "")) return std::nullopt;
    return j;
}

// NaN fails every ordered comparison, so a missing value cannot pass for a zero. A value that is
// present but not numeric, such as null, does read as 0.
double num(const Json& j, const std::string& key) {
    auto it = j.find(key);
    if (it == j.end()) return std::nan("");
    return std::strtod(it->second.c_str(), nullptr);
}

bool flag(const Json& j, const std::string& key) {
    auto it = j.find(key);
    return it != j.end() && it->second == "true";
}

std::string str(const Json& j, const std::string& key) {
    auto it = j.find(key);
    return it == j.end() ? std::string() : it->second;
}

double unixNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The process id keeps test programs running side by side apart. Within one process a name must
// not be reused while its directory is needed: the second call wipes it.
std::string tempDir(const std::string& name) {
    const fs::path d = fs::temp_directory_path() /
                       ("mirelund-e2e-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(d);
    fs::create_directories(d);
    return d.string();
}

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// ---- simulator ----

Sim::Sim(const std::string& dir, std::vector<std::string> extra) {
    static int serial = 0;
    // The counter gives each simulator of this process its own log, even when two share a
    // directory.
    logPath_ = dir + "/sim" + std::to_string(++serial) + ".jsonl";
    std::vector<std::string> argv = {MIRELUND_SIM, "--log", logPath_, "--state-interval-ms", "100"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // Taken before the spawn, so it serves as a slightly early start time until the log's own
    // start line can be read.
    startUnix_ = unixNow();
    child::Piped sim = child::spawn(argv, dir + "/sim-stderr.txt");
    if (sim.pid < 0) throw std::runtime_error("the simulator could not be started");
    pid_ = sim.pid;
    std::string line;
    const bool ok = child::readLine(sim.out, sim.buffered, line, 10.0);
    ::close(sim.out);
    if (!ok || line.empty()) throw std::runtime_error("the simulator printed no device");
    device_ = line;
}

// Rereads the log on each call until the start line is there, then keeps that value; startRead_
// tells the kept value from the provisional one.
double Sim::startUnix() const {
    if (!startRead_) {
        for (const Json& j : log())
            if (str(j, "event") == "start" && j.count("unix")) {
                startUnix_ = num(j, "unix");
                startRead_ = true;
                break;
            }
    }
    return startUnix_;
}

Sim::~Sim() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        waitFor(pid_, 5.0);
    }
}

void Sim::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitFor(pid_, 5.0);
    // Marks the process as gone, so the destructor and signal() leave that process id alone. The
    // log stays readable.
    pid_ = -1;
}

std::vector<Json> Sim::log() const {
    std::vector<Json> out;
    std::istringstream in(slurp(logPath_));
    // The simulator may be in the middle of writing its last line; without its closing brace that
    // line does not parse and is skipped, and a later read picks it up whole.
    for (std::string line; std::getline(in, line);)
        if (auto j = parseJson(line)) out.push_back(*j);
    return out;
}

std::vector<Frame> Sim::received() const {
    std::vector<Frame> out;
    for (const auto& j : log())
        if (str(j, "dir") == "rx") out.push_back({num(j, "t"), str(j, "frame")});
    return out;
}

// `axis` is the character '1' or '2', and `from` is an index into frames, not a time. Moves at t=1
// and 2, an end at 3, a move at 4 and an end at 5 give start 1, end 5 and runs 2, so the length of
// 4000 ms includes the gap. While a first run is still open, end stays -1.
AxisMoveSeen axisMoveSeen(const std::vector<Frame>& frames, char axis, size_t from) {
    AxisMoveSeen seen;
    bool moving = false;
    for (size_t i = from; i < frames.size(); ++i) {
        const std::string& f = frames[i].frame;
        // Skips other axes, other commands and queries, which carry a '?'.
        if (f.size() < 4 || f[0] != '<' || f[1] != axis || f[2] != 'v' || f.find('?') != std::string::npos) continue;
        if (f[3] != 'e') {
            if (!moving && seen.start < 0) seen.start = frames[i].t;
            if (!moving) ++seen.runs;
            moving = true;
        } else if (moving) {
            seen.end = frames[i].t;
            moving = false;
        }
    }
    return seen;
}

std::vector<SimState> Sim::states() const {
    std::vector<SimState> out;
    for (const auto& j : log())
        if (j.count("state.a1"))
            out.push_back({num(j, "t"), num(j, "state.a1"), num(j, "state.a2"), num(j, "state.track1"),
                           num(j, "state.track2"), flag(j, "state.moving1") || flag(j, "state.moving2"),
                           flag(j, "state.moving1"), flag(j, "state.moving2")});
    return out;
}

void Sim::signal(int signo) {
    if (pid_ > 0) ::kill(pid_, signo);
}

namespace {

// Pauses between moves do not count: with states moving at 1, standing at 2, moving at 3 and
// standing at 4, the answer from 0 is 4, not 2. If the last state moves, or nothing is logged at
// or after `from`, it is -1.
double stoodIn(const std::vector<SimState>& all, double from) {
    double lastMoving = -1;
    for (const SimState& st : all)
        if (st.moving) lastMoving = st.t;
    for (const SimState& st : all)
        if (st.t > lastMoving && st.t >= from) return st.t;
    return -1;
}

}  // namespace

double Sim::stoodAfter(double from) const { return stoodIn(states(), from); }

bool Sim::moving() const {
    const auto all = states();
    return !all.empty() && all.back().moving;
}

// The log is read whole each time: a few thousand lines, so every 20 ms is plenty.
bool Sim::waitLog(const std::function<bool()>& holds, double timeoutS) {
    return waiting::until(holds, timeoutS, 0.02);
}

std::optional<SimState> Sim::stateAt(double t, double timeoutS) const {
    std::optional<SimState> found;
    waitLog(
        [&] {
            for (const SimState& s : states())
                if (s.t >= t) {
                    // Copied out, because the vector from states() lasts only for this round.
                    found = s;
                    return true;
                }
            return false;
        },
        timeoutS);
    return found;
}

bool Sim::waitMoving(double timeoutS) const {
    return waitLog([&] { return moving(); }, timeoutS);
}

double Sim::waitStood(double from, double timeoutS) const {
    // Fixed before the wait begins. A state from before the call may show the axes standing only
    // because a move just sent is not logged yet: asked at 10.00, a last state of 9.95 is not
    // accepted. The time returned may still lie before the call.
    const double asked = now();
    double stood = -1;
    waitLog(
        [&] {
            const auto all = states();
            if (all.empty() || all.back().t < asked) return false;  // the log has not caught up
            stood = stoodIn(all, from);
            return stood >= 0;
        },
        timeoutS);
    return stood;
}

// ---- bench host ----

Host::Host(const std::string& dir, std::vector<std::string> options) {
    std::vector<std::string> argv = {MIRELUND_HOST, "--plugin", MIRELUND_PLUGIN, "--json", "--no-gui",
                                     "--lat", std::to_string(kLat), "--lon", std::to_string(kLon),
                                     "--config", dir + "/host.ini"};
    argv.insert(argv.end(), options.begin(), options.end());
    errPath_ = dir + "/host-stderr.txt";
    const child::Piped host = child::spawn(argv, errPath_, true);
    if (host.pid < 0) throw std::runtime_error("the host could not be started");
    pid_ = host.pid;
    in_ = host.in;
    out_ = host.out;
    ::signal(SIGPIPE, SIG_IGN);
}

Host::~Host() {
    if (pid_ > 0) finish(5.0);
}

std::optional<Json> Host::run(const std::string& command, double timeoutS) {
    if (!send(command)) return std::nullopt;
    return report(timeoutS);
}

// The constructor makes the process ignore SIGPIPE, so writing to a host that has exited fails
// here and gives false instead of ending the test program.
bool Host::send(const std::string& command) {
    const std::string line = command + "\n";
    return ::write(in_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

// The timeout is handed to each line's read afresh, so a command that keeps reporting progress may
// take longer in all. A reply that does not parse gives an empty result, as a timeout does.
std::optional<Json> Host::report(double timeoutS) {
    progress_.clear();
    for (;;) {
        std::string reply;
        if (!child::readLine(out_, buffered_, reply, timeoutS)) return std::nullopt;
        auto j = parseJson(reply);
        // Progress lines of a running command come before its report.
        if (j && flag(*j, "progress")) {
            progress_.push_back(*j);
            continue;
        }
        return j;
    }
}

void Host::closeOutput() {
    if (out_ >= 0) ::close(out_);
    // Keeps finish() from closing the same number again, which by then could belong to another
    // open file.
    out_ = -1;
}

void Host::signal(int signo) {
    if (pid_ > 0) ::kill(pid_, signo);
}

int Host::finish(double timeoutS) {
    if (pid_ <= 0) return -1;
    // End of input is what tells the host to leave, so this must come before the wait. The output
    // end stays open until afterwards, so the host can still write its last lines, unless
    // closeOutput() was called.
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    const int status = waitFor(pid_, timeoutS);
    pid_ = -1;
    if (out_ >= 0) ::close(out_);
    out_ = -1;
    return status;
}

std::string Host::stderrText() const { return slurp(errPath_); }

// Output goes to files rather than pipes, so nothing has to be drained while the host runs. The
// directory name is fixed, so calls within one process must not overlap.
int runHostOnce(const std::vector<std::string>& args, std::string& outText, std::string& errText) {
    const std::string dir = tempDir("once");
    std::vector<std::string> argv = {MIRELUND_HOST, "--plugin", MIRELUND_PLUGIN};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string o = dir + "/out", e = dir + "/err";
    pid_t pid = ::fork();
    if (pid == 0) {
        int fo = ::open(o.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int fe = ::open(e.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Standard input is at its end from the start, so the host cannot wait for typed commands.
        int fi = ::open("/dev/null", O_RDONLY);
        ::dup2(fo, STDOUT_FILENO);
        ::dup2(fe, STDERR_FILENO);
        ::dup2(fi, STDIN_FILENO);
        // The child must not get past this line, or it would run on as a second copy of the test
        // program.
        child::execOrDie(argv);
    }
    const int status = waitFor(pid, 60.0);
    outText = slurp(o);
    errText = slurp(e);
    fs::remove_all(dir);
    return status;
}

// ---- sky ----

void axesToSky(double a1, double a2, double unixTime, double& raHours, double& decDeg) {
    const double t = a1 / 360.0 * 24.0;
    double ha;
    // The same declination is reached from both sides: with a1 = 0, a2 = 30 gives declination 60
    // at hour angle -6, and a2 = -30 gives 60 at +6.
    if (a2 > 0) {  // beyond the pole: the flipped form
        ha = t - 6.0;
        decDeg = std::min(90.0, 90.0 - a2);
    } else {
        ha = t + 6.0;
        decDeg = a2 + 90.0;
    }
    // fmod keeps the sign of its first argument: sidereal time 2 less hour angle 5 gives -3, which
    // the next line turns into 21.
    double ra = std::fmod(host::localSiderealHours(unixTime, kLon) - ha, 24.0);
    raHours = ra < 0 ? ra + 24.0 : ra;
}

// The haversine form, which stays accurate for separations of arcseconds. Right ascensions are in
// hours, hence the factor 15; 0.001 h apart at declination 60 is about 27 arcseconds.
double separationArcsec(double ra1, double dec1, double ra2, double dec2) {
    const double d2r = 3.14159265358979323846 / 180.0;
    const double s = std::sin((dec2 - dec1) * d2r / 2), t = std::sin((ra2 - ra1) * 15.0 * d2r / 2);
    const double h = s * s + std::cos(dec1 * d2r) * std::cos(dec2 * d2r) * t * t;
    // Rounding can push the root just above 1, where asin would give NaN.
    return 2.0 * std::asin(std::min(1.0, std::sqrt(h))) / d2r * 3600.0;
}

double lstNow() { return host::localSiderealHours(unixNow(), kLon); }

std::string hours(double h) {
    char b[32];
    // Adding 48 keeps the argument of fmod positive for values down to -48: -1.5 becomes 46.5,
    // then 22.5.
    std::snprintf(b, sizeof b, "%.6f", std::fmod(h + 48.0, 24.0));
    return b;
}

std::string degrees(double d) {
    char b[32];
    std::snprintf(b, sizeof b, "%+.6f", d);
    return b;
}

}  // namespace e2e
