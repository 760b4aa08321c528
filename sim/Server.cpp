#include "Server.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include "Clock.h"
#include "JsonLog.h"
#include "Protocol.h"

namespace mirelund::sim {

namespace {

// A volatile sig_atomic_t is what a signal handler may portably write; the loop tests it at the
// start of each pass.
volatile sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

// One write to the device, with what its log line needs. A reply can take several. `bytes` is what
// goes out, while `reply` keeps the plain text from before the '#' form and the fault.
struct Pending {
    double due;  // seconds, server clock
    std::string bytes;
    FaultKind fault;
    std::string cmd;
    std::string reply;
};

// Tested before a reply's writes are added, so the queue can pass this by the writes of one reply:
// at 255 entries, a reply of two writes makes 257.
constexpr std::size_t kMaxPending = 256;
// With --once: how long the device must stay closed before the server ends,
// so that a client that closes and reopens the port is still served.
constexpr double kOnceGraceS = 0.5;

// Whole seconds are split off because nanosleep refuses a tv_nsec of a second or more: 1500 ms
// becomes 1 s and 500000000 ns. A signal ends the sleep early.
void sleepMs(double ms) {
    if (ms <= 0) return;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ms / 1000.0);
    ts.tv_nsec = static_cast<long>(std::fmod(ms, 1000.0) * 1e6);
    nanosleep(&ts, nullptr);
}

// A new pseudo-terminal, its master non-blocking; -1 when none could be made.
int openDevice(std::string& slave) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        std::perror("mirelund-sim: pseudo-terminal");
        if (master >= 0) close(master);
        return -1;
    }
    const char* slaveName = ptsname(master);
    if (!slaveName) {
        std::perror("mirelund-sim: ptsname");
        close(master);
        return -1;
    }
    slave = slaveName;
    struct termios tio;
    if (tcgetattr(master, &tio) == 0) {
        cfmakeraw(&tio);
        cfsetispeed(&tio, B115200);
        cfsetospeed(&tio, B115200);
        tcsetattr(master, TCSANOW, &tio);
    }
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    return master;
}

bool linkTo(const std::string& link, const std::string& slave) {
    struct stat st;
    if (lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) unlink(link.c_str());
    if (symlink(slave.c_str(), link.c_str()) != 0) {
        std::fprintf(stderr, "mirelund-sim: cannot link %s: %s\n", link.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

// The device for group `group`, read and write (a pseudo-terminal is its user's alone: group
// tty may only write to it, and a service in group dialout could not open it). 0, or the exit
// code.
int giveGroup(const std::string& group, const std::string& slave) {
    if (group.empty()) return 0;
    const struct group* g = getgrnam(group.c_str());
    if (!g) {
        std::fprintf(stderr, "mirelund-sim: no group %s\n", group.c_str());
        return 2;
    }
    if (chown(slave.c_str(), static_cast<uid_t>(-1), g->gr_gid) != 0 || chmod(slave.c_str(), 0660) != 0) {
        std::fprintf(stderr, "mirelund-sim: cannot give %s to group %s: %s (as root, or as a member of %s)\n",
                     slave.c_str(), group.c_str(), std::strerror(errno), group.c_str());
        return 1;
    }
    return 0;
}

// ppoll's result: negative on an error, with errno.
int waitMs(double ms, struct pollfd* pfd) {
    // To the microsecond: a byte at 115200 baud takes 87 us, and a wait rounded up to whole
    // milliseconds would deliver a modelled line's bytes a millisecond apart.
    struct timespec wait;
    wait.tv_sec = static_cast<time_t>(ms / 1000.0);
    wait.tv_nsec = static_cast<long>(std::fmod(ms, 1000.0) * 1e6);
    return ppoll(pfd, 1, &wait, nullptr);
}

// One controller on its device: the mount behind it, the replies it owes and the line they
// leave on. Each step of the serving loop is one member.
class Server {
public:
    Server(const ServerOptions& opt, int master, std::string slave, JsonLog& log)
        : opt_(opt), master_(master), slave_(std::move(slave)), log_(log), mount_(opt.mount, clock_.now()),
          controller_(mount_), faults_(opt.seed, opt.shares), line_(opt.line),
          lineModel_(opt.line.baud > 0 || opt.line.adapter != AdapterKind::None), noise_(opt.seed, opt.noise) {}

    void serve() {
        logStart();
        while (!gStop && !done_) {
            const double now = clock_.now();
            if (master_ < 0) {
                whileUnplugged(now);
                continue;
            }
            sendWhatIsDue(now);
            stopTrackingIfDue(now);
            watchLimitsAndState(now);
            readAndAnswer(now);
        }
        logSummary();
    }
    int master() const { return master_; }

private:
    void logStart();
    void whileUnplugged(double now);
    void sendWhatIsDue(double now);
    void stopTrackingIfDue(double now);
    void watchLimitsAndState(double now);
    void readAndAnswer(double now);
    void answer(const std::string& frame, double now);
    void unplug(double now);
    void goSilent(double now);
    void hangUp(bool hup, double now);
    void logSummary();

    const ServerOptions& opt_;
    int master_;
    std::string slave_;
    JsonLog& log_;
    MonotonicClock clock_;
    Mount mount_;
    Controller controller_;
    FaultInjector faults_;
    FrameParser parser_;
    std::deque<Pending> queue_;
    double lastDue_ = 0.0;
    long long frames_ = 0, replies_ = 0, overflow_ = 0;
    bool silent_ = false, hungUp_ = false, done_ = false, trackingStopped_ = false;
    double hupSince_ = 0.0, lastState_ = 0.0;
    Line line_;
    const bool lineModel_;
    Noise noise_;
    double replugAt_ = -1.0;  // while unplugged: when the device comes back; < 0: never
};

void Server::logStart() {
    char unix[32];
    std::snprintf(unix, sizeof unix, "%.6f", clock_.unixAtStart());
    log_.line(clock_.now(), "\"event\":\"start\",\"device\":" + jsonString(slave_) + ",\"firmware\":" +
                                jsonString(opt_.mount.firmware) + ",\"seed\":" + std::to_string(opt_.seed) +
                                ",\"baud\":" + std::to_string(opt_.line.baud) + ",\"adapter\":\"" +
                                adapterName(opt_.line.adapter) + "\",\"latency_ms\":" +
                                std::to_string(opt_.line.latencyMs) + ",\"unix\":" + unix +
                                ",\"monotonic\":" + formatNumber(clock_.epoch()));
    log_.line(clock_.now(), "\"state\":" + stateJson(mount_, clock_.now()));
}

// Unplugged: the mount runs on; the device is back only if asked to come back.
void Server::whileUnplugged(double now) {
    mount_.update(now);
    if (replugAt_ < 0 || now < replugAt_) {
        sleepMs(5.0);
        return;
    }
    master_ = openDevice(slave_);
    if (master_ < 0 || giveGroup(opt_.group, slave_) != 0 || (!opt_.link.empty() && !linkTo(opt_.link, slave_))) {
        done_ = true;
        return;
    }
    replugAt_ = -1.0;
    hungUp_ = false;
    log_.line(now, "\"event\":\"replug\",\"device\":" + jsonString(slave_));
    std::printf("%s\n", slave_.c_str());
    std::fflush(stdout);
}

// The replies whose time has come, through the noise, onto the line (or the device); then
// whatever the line lets go of.
void Server::sendWhatIsDue(double now) {
    while (!queue_.empty() && queue_.front().due <= now) {
        Pending& p = queue_.front();
        std::string extra;
        if (noise_.any()) {
            const NoiseKind n = noise_.apply(p.bytes);
            if (n != NoiseKind::None) extra = std::string(",\"noise\":\"") + noiseName(n) + "\"";
        }
        if (lineModel_) {
            line_.send(now, p.bytes);  // the line writes it to the device as the adapter lets go
        } else {
            const ssize_t w = write(master_, p.bytes.data(), p.bytes.size());
            if (w < 0)
                extra += ",\"written\":0";
            else if (static_cast<std::size_t>(w) != p.bytes.size())
                extra += ",\"written\":" + std::to_string(w);
        }
        log_.line(now, "\"dir\":\"tx\",\"frame\":" + jsonString(p.bytes) + ",\"fault\":\"" + faultName(p.fault) +
                           "\",\"cmd\":" + jsonString(p.cmd) + ",\"reply\":" + jsonString(p.reply) + extra);
        queue_.pop_front();
    }
    if (!lineModel_ || master_ < 0) return;
    const std::string out = line_.take(now);
    if (!out.empty() && write(master_, out.data(), out.size()) < 0 && errno != EAGAIN)
        log_.line(now, "\"event\":\"write failed\",\"error\":" + jsonString(std::strerror(errno)));
}

void Server::stopTrackingIfDue(double now) {
    if (trackingStopped_ || opt_.stopTrackingAt < 0 || now < opt_.stopTrackingAt) return;
    trackingStopped_ = true;
    mount_.axis(1).setTracking(now, 0.0);
    mount_.axis(2).setTracking(now, 0.0);
    log_.line(now, "\"event\":\"tracking-stopped\"");
    log_.line(now, "\"state\":" + stateJson(mount_, now));
}

void Server::watchLimitsAndState(double now) {
    const LimitBreach breach = mount_.update(now);
    if (breach != LimitBreach::None) {
        log_.line(now, std::string("\"event\":\"limit\",\"limit\":\"") + breachName(breach) + "\"");
        log_.line(now, "\"state\":" + stateJson(mount_, now));
    }
    if (opt_.stateIntervalMs > 0 && (now - lastState_) * 1000.0 >= opt_.stateIntervalMs) {
        log_.line(now, "\"state\":" + stateJson(mount_, now));
        lastState_ = now;
    }
}

// Waits for the client's bytes until the next reply or released byte is due, and answers
// every frame they complete.
void Server::readAndAnswer(double now) {
    double waitFor = 20.0;
    if (!queue_.empty()) waitFor = std::min(waitFor, std::max(0.0, (queue_.front().due - now) * 1000.0));
    if (line_.nextRelease() >= 0) waitFor = std::min(waitFor, std::max(0.0, (line_.nextRelease() - now) * 1000.0));
    struct pollfd pfd {master_, POLLIN, 0};
    if (waitMs(waitFor, &pfd) < 0) {
        if (errno == EINTR) return;
        std::perror("mirelund-sim: poll");
        done_ = true;
        return;
    }
    now = clock_.now();
    bool hup = (pfd.revents & (POLLHUP | POLLERR)) != 0;
    if (pfd.revents & POLLIN) {
        char buf[4096];
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0) {
            std::vector<std::string> got;
            parser_.feed(buf, static_cast<std::size_t>(n), got);
            for (const std::string& f : got) {
                answer(f, now);
                if (master_ < 0 || done_) break;
            }
            return;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) hup = true;
    }
    hangUp(hup, now);
}

void Server::answer(const std::string& f, double now) {
    ++frames_;
    log_.line(now, "\"dir\":\"rx\",\"frame\":" + jsonString(f));
    if (opt_.unplugAfter >= 0 && frames_ == opt_.unplugAfter) {
        unplug(now);
        return;
    }
    if (silent_) return;
    const LimitBreach b = mount_.update(now);  // answer from the state after any limit stop
    if (b != LimitBreach::None) log_.line(now, std::string("\"event\":\"limit\",\"limit\":\"") + breachName(b) + "\"");
    const auto reply = controller_.handle(f, now);
    log_.line(now, "\"state\":" + stateJson(mount_, now));
    if (reply) {
        ++replies_;
        Reply out = *reply;
        if (opt_.hashForm && !out.error) out.text = hashForm(out.text);
        FaultDecision d = faults_.decide(out);
        if (d.writes.empty()) {
            log_.line(now, "\"dir\":\"tx\",\"frame\":\"\",\"fault\":\"" + std::string(faultName(d.kind)) +
                               "\",\"cmd\":" + jsonString(f) + ",\"reply\":" + jsonString(reply->text));
        } else if (queue_.size() >= kMaxPending) {
            ++overflow_;
        } else {
            // With the line modelled, the command's own bytes took their time.
            const double inS = line_.byteSeconds() * static_cast<double>(f.size());
            double due = std::max(now + inS + opt_.replyDelayMs / 1000.0, lastDue_);
            for (const Write& w : d.writes) {
                due += w.delayMs / 1000.0;
                queue_.push_back({due, w.bytes, d.kind, f, reply->text});
            }
            lastDue_ = due;
        }
    }
    if (opt_.disconnectAfter >= 0 && frames_ >= opt_.disconnectAfter && !silent_) goSilent(now);
}

// Pulled mid-exchange: the frame arrived, its answer never leaves.
void Server::unplug(double now) {
    log_.line(now, "\"event\":\"unplug\"");
    close(master_);
    master_ = -1;
    queue_.clear();
    line_.clear();
    if (!opt_.link.empty()) unlink(opt_.link.c_str());
    if (opt_.replugAfterMs >= 0) replugAt_ = now + opt_.replugAfterMs / 1000.0;
}

void Server::goSilent(double now) {
    silent_ = true;
    log_.line(now, std::string("\"event\":\"disconnect\",\"mode\":\"") + (opt_.disconnectClose ? "close" : "silent") +
                       "\"");
    if (!opt_.disconnectClose) return;
    // The replies already owed still go out, at once.
    for (Pending& p : queue_) p.due = now;
    sendWhatIsDue(now);
    sleepMs(200.0);  // let the client read them before the line goes
    done_ = true;
}

void Server::hangUp(bool hup, double now) {
    if (!hup) {
        if (hungUp_) {
            hungUp_ = false;
            log_.line(now, "\"event\":\"client\"");
        }
        return;
    }
    // Nobody holds the device open any more. (A master whose device was never opened reports
    // no hang-up, so there is nothing to wait out before the first client.)
    if (!hungUp_) {
        hungUp_ = true;
        hupSince_ = now;
        log_.line(now, "\"event\":\"hangup\"");
        queue_.clear();
    }
    if (opt_.once && now - hupSince_ >= kOnceGraceS) {
        done_ = true;
        return;
    }
    sleepMs(20.0);
}

void Server::logSummary() {
    const double end = clock_.now();
    const auto& c = faults_.counts();
    std::string fj = "{", fs;
    for (std::size_t i = 0; i < kFaultKinds; ++i) {
        fj += std::string(i ? "," : "") + "\"" + faultName(static_cast<FaultKind>(i)) + "\":" + std::to_string(c[i]);
        if (i) fs += std::string(" ") + faultName(static_cast<FaultKind>(i)) + "=" + std::to_string(c[i]);
    }
    fj += "}";
    std::string nj = "{";
    for (std::size_t i = 1; i < kNoiseKinds; ++i) {
        nj += std::string(i > 1 ? "," : "") + "\"" + noiseName(static_cast<NoiseKind>(i)) + "\":" +
              std::to_string(noise_.counts()[i]);
        if (noise_.any())
            fs += std::string(" ") + noiseName(static_cast<NoiseKind>(i)) + "=" + std::to_string(noise_.counts()[i]);
    }
    nj += "}";
    log_.line(end, "\"state\":" + stateJson(mount_, end));
    log_.line(end, "\"summary\":{\"frames\":" + std::to_string(frames_) + ",\"replies\":" + std::to_string(replies_) +
                       ",\"discarded_bytes\":" + std::to_string(parser_.discarded()) +
                       ",\"overflow\":" + std::to_string(overflow_) + ",\"faults\":" + fj + ",\"noise\":" + nj + "}");
    std::fprintf(stderr, "mirelund-sim: frames=%lld replies=%lld discarded=%zu faults:%s\n", frames_, replies_,
                 parser_.discarded(), fs.c_str());
}

}  // namespace

int runServer(const ServerOptions& opt) {
    std::string slave;
    const int master = openDevice(slave);
    if (master < 0) return 1;
    if (const int g = giveGroup(opt.group, slave)) return g;
    JsonLog log;
    if (!opt.logPath.empty() && !log.open(opt.logPath)) {
        std::fprintf(stderr, "mirelund-sim: cannot open log %s: %s\n", opt.logPath.c_str(), std::strerror(errno));
        return 1;
    }
    if (!opt.link.empty() && !linkTo(opt.link, slave)) return 1;

    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    std::printf("%s\n", slave.c_str());
    std::fflush(stdout);

    Server server(opt, master, slave, log);
    server.serve();
    log.close();
    if (!opt.link.empty()) unlink(opt.link.c_str());
    if (server.master() >= 0) close(server.master());
    return 0;
}

}  // namespace mirelund::sim
