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
#include <cstring>
#include <deque>
#include <vector>

#include "Clock.h"
#include "JsonLog.h"
#include "Protocol.h"

namespace mirelund::sim {

namespace {

volatile sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

struct Pending {
    double due;  // seconds, server clock
    std::string bytes;
    FaultKind fault;
    std::string cmd;
    std::string reply;
};

constexpr std::size_t kMaxPending = 256;
// With --once: how long the device must stay closed before the server ends,
// so that a client that closes and reopens the port is still served.
constexpr double kOnceGraceS = 0.5;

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

}  // namespace

int runServer(const ServerOptions& opt) {
    std::string slave;
    int master = openDevice(slave);
    if (master < 0) return 1;
    // A pseudo-terminal is its user's alone (group tty may only write to it): another user's
    // program, such as a service in group dialout, opens it once the group is its own.
    auto giveGroup = [&]() -> int {
        if (opt.group.empty()) return 0;
        const struct group* g = getgrnam(opt.group.c_str());
        if (!g) {
            std::fprintf(stderr, "mirelund-sim: no group %s\n", opt.group.c_str());
            return 2;
        }
        if (chown(slave.c_str(), static_cast<uid_t>(-1), g->gr_gid) != 0 || chmod(slave.c_str(), 0660) != 0) {
            std::fprintf(stderr, "mirelund-sim: cannot give %s to group %s: %s (as root, or as a member of %s)\n",
                         slave.c_str(), opt.group.c_str(), std::strerror(errno), opt.group.c_str());
            return 1;
        }
        return 0;
    };
    if (const int g = giveGroup()) return g;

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

    MonotonicClock clock;
    Mount mount(opt.mount, clock.now());
    Controller controller(mount);
    FaultInjector faults(opt.seed, opt.shares);
    FrameParser parser;
    std::deque<Pending> queue;
    double lastDue = 0.0;
    long long frames = 0, replies = 0, overflow = 0;
    bool silent = false, hungUp = false, closing = false;
    double hupSince = 0.0;
    double lastState = 0.0;
    Line line(opt.line);
    const bool lineModel = opt.line.baud > 0 || opt.line.adapter != AdapterKind::None;
    Noise noise(opt.seed, opt.noise);
    double replugAt = -1.0;  // while unplugged: when the device comes back; < 0: never

    char unix[32];
    std::snprintf(unix, sizeof unix, "%.6f", clock.unixAtStart());
    log.line(clock.now(), "\"event\":\"start\",\"device\":" + jsonString(slave) + ",\"firmware\":" +
                              jsonString(opt.mount.firmware) + ",\"seed\":" + std::to_string(opt.seed) +
                              ",\"baud\":" + std::to_string(opt.line.baud) + ",\"adapter\":\"" +
                              adapterName(opt.line.adapter) + "\",\"latency_ms\":" +
                              std::to_string(opt.line.latencyMs) +
                              ",\"unix\":" + unix + ",\"monotonic\":" + formatNumber(clock.epoch()));
    log.line(clock.now(), "\"state\":" + stateJson(mount, clock.now()));

    auto flushDue = [&](double now) {
        while (!queue.empty() && queue.front().due <= now) {
            Pending& p = queue.front();
            std::string extra;
            if (noise.any()) {
                const NoiseKind n = noise.apply(p.bytes);
                if (n != NoiseKind::None) extra = std::string(",\"noise\":\"") + noiseName(n) + "\"";
            }
            if (lineModel) {
                line.send(now, p.bytes);  // the line writes it to the device as the adapter lets go
            } else {
                const ssize_t w = write(master, p.bytes.data(), p.bytes.size());
                if (w < 0)
                    extra += ",\"written\":0";
                else if (static_cast<std::size_t>(w) != p.bytes.size())
                    extra += ",\"written\":" + std::to_string(w);
            }
            log.line(now, "\"dir\":\"tx\",\"frame\":" + jsonString(p.bytes) + ",\"fault\":\"" +
                              faultName(p.fault) + "\",\"cmd\":" + jsonString(p.cmd) +
                              ",\"reply\":" + jsonString(p.reply) + extra);
            queue.pop_front();
        }
    };

    std::vector<std::string> got;
    char buf[4096];
    auto flushLine = [&](double now) {
        if (!lineModel || master < 0) return;
        const std::string out = line.take(now);
        if (!out.empty() && write(master, out.data(), out.size()) < 0 && errno != EAGAIN)
            log.line(now, "\"event\":\"write failed\",\"error\":" + jsonString(std::strerror(errno)));
    };

    bool trackingStopped = false;
    while (!gStop && !closing) {
        double now = clock.now();
        if (master < 0) {
            // Unplugged: the mount runs on; the device is back only if asked to come back.
            mount.update(now);
            if (replugAt >= 0 && now >= replugAt) {
                master = openDevice(slave);
                if (master < 0 || giveGroup() != 0 || (!opt.link.empty() && !linkTo(opt.link, slave))) break;
                replugAt = -1.0;
                hungUp = false;
                log.line(now, "\"event\":\"replug\",\"device\":" + jsonString(slave));
                std::printf("%s\n", slave.c_str());
                std::fflush(stdout);
            } else {
                sleepMs(5.0);
            }
            continue;
        }
        flushDue(now);
        flushLine(now);
        if (!trackingStopped && opt.stopTrackingAt >= 0 && now >= opt.stopTrackingAt) {
            trackingStopped = true;
            mount.axis(1).setTracking(now, 0.0);
            mount.axis(2).setTracking(now, 0.0);
            log.line(now, "\"event\":\"tracking-stopped\"");
            log.line(now, "\"state\":" + stateJson(mount, now));
        }
        const LimitBreach breach = mount.update(now);
        if (breach != LimitBreach::None) {
            log.line(now, std::string("\"event\":\"limit\",\"limit\":\"") + breachName(breach) + "\"");
            log.line(now, "\"state\":" + stateJson(mount, now));
        }
        if (opt.stateIntervalMs > 0 && (now - lastState) * 1000.0 >= opt.stateIntervalMs) {
            log.line(now, "\"state\":" + stateJson(mount, now));
            lastState = now;
        }

        double waitMs = 20.0;
        if (!queue.empty()) waitMs = std::min(waitMs, std::max(0.0, (queue.front().due - now) * 1000.0));
        if (line.nextRelease() >= 0) waitMs = std::min(waitMs, std::max(0.0, (line.nextRelease() - now) * 1000.0));
        struct pollfd pfd {master, POLLIN, 0};
        // To the microsecond: a byte at 115200 baud takes 87 us, and a wait rounded up to whole
        // milliseconds would deliver a modelled line's bytes a millisecond apart.
        struct timespec wait;
        wait.tv_sec = static_cast<time_t>(waitMs / 1000.0);
        wait.tv_nsec = static_cast<long>(std::fmod(waitMs, 1000.0) * 1e6);
        const int pr = ppoll(&pfd, 1, &wait, nullptr);
        if (pr < 0) {
            if (errno == EINTR) continue;
            std::perror("mirelund-sim: poll");
            break;
        }
        now = clock.now();

        bool hup = (pfd.revents & (POLLHUP | POLLERR)) != 0;
        if (pfd.revents & POLLIN) {
            const ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) {
                got.clear();
                parser.feed(buf, static_cast<std::size_t>(n), got);
                for (const std::string& f : got) {
                    ++frames;
                    log.line(now, "\"dir\":\"rx\",\"frame\":" + jsonString(f));
                    if (opt.unplugAfter >= 0 && frames == opt.unplugAfter) {
                        // Pulled mid-exchange: the frame arrived, its answer never leaves.
                        log.line(now, "\"event\":\"unplug\"");
                        close(master);
                        master = -1;
                        queue.clear();
                        line.clear();
                        if (!opt.link.empty()) unlink(opt.link.c_str());
                        if (opt.replugAfterMs >= 0) replugAt = now + opt.replugAfterMs / 1000.0;
                        break;
                    }
                    if (silent) continue;
                    const LimitBreach b = mount.update(now);  // answer from the state after any limit stop
                    if (b != LimitBreach::None)
                        log.line(now, std::string("\"event\":\"limit\",\"limit\":\"") + breachName(b) + "\"");
                    const auto reply = controller.handle(f, now);
                    log.line(now, "\"state\":" + stateJson(mount, now));
                    if (reply) {
                        ++replies;
                        Reply answer = *reply;
                        if (opt.hashForm && !answer.error) answer.text = hashForm(answer.text);
                        FaultDecision d = faults.decide(answer);
                        if (d.writes.empty()) {
                            log.line(now, "\"dir\":\"tx\",\"frame\":\"\",\"fault\":\"" + std::string(faultName(d.kind)) +
                                              "\",\"cmd\":" + jsonString(f) + ",\"reply\":" + jsonString(reply->text));
                        } else if (queue.size() >= kMaxPending) {
                            ++overflow;
                        } else {
                            // With the line modelled, the command's own bytes took their time.
                            const double inS = line.byteSeconds() * static_cast<double>(f.size());
                            double due = std::max(now + inS + opt.replyDelayMs / 1000.0, lastDue);
                            for (const Write& w : d.writes) {
                                due += w.delayMs / 1000.0;
                                queue.push_back({due, w.bytes, d.kind, f, reply->text});
                            }
                            lastDue = due;
                        }
                    }
                    if (opt.disconnectAfter >= 0 && frames >= opt.disconnectAfter && !silent) {
                        silent = true;
                        log.line(now, std::string("\"event\":\"disconnect\",\"mode\":\"") +
                                          (opt.disconnectClose ? "close" : "silent") + "\"");
                        if (opt.disconnectClose) {
                            // The replies already owed still go out, at once.
                            for (Pending& p : queue) p.due = now;
                            flushDue(now);
                            sleepMs(200.0);  // let the client read them before the line goes
                            closing = true;
                            break;
                        }
                    }
                }
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) hup = true;
        }
        if (hup) {
            // Nobody holds the device open any more. (A master whose device was
            // never opened reports no hang-up, so there is nothing to wait out
            // before the first client.)
            if (!hungUp) {
                hungUp = true;
                hupSince = now;
                log.line(now, "\"event\":\"hangup\"");
                queue.clear();
            }
            if (opt.once && now - hupSince >= kOnceGraceS) break;
            sleepMs(20.0);
        } else if (hungUp) {
            hungUp = false;
            log.line(now, "\"event\":\"client\"");
        }
    }

    const double end = clock.now();
    const auto& c = faults.counts();
    std::string fj = "{";
    std::string fs;
    for (std::size_t i = 0; i < kFaultKinds; ++i) {
        fj += std::string(i ? "," : "") + "\"" + faultName(static_cast<FaultKind>(i)) + "\":" + std::to_string(c[i]);
        if (i) fs += std::string(" ") + faultName(static_cast<FaultKind>(i)) + "=" + std::to_string(c[i]);
    }
    fj += "}";
    std::string nj = "{";
    for (std::size_t i = 1; i < kNoiseKinds; ++i) {
        nj += std::string(i > 1 ? "," : "") + "\"" + noiseName(static_cast<NoiseKind>(i)) + "\":" +
              std::to_string(noise.counts()[i]);
        if (noise.any())
            fs += std::string(" ") + noiseName(static_cast<NoiseKind>(i)) + "=" + std::to_string(noise.counts()[i]);
    }
    nj += "}";
    log.line(end, "\"state\":" + stateJson(mount, end));
    log.line(end, "\"summary\":{\"frames\":" + std::to_string(frames) + ",\"replies\":" + std::to_string(replies) +
                      ",\"discarded_bytes\":" + std::to_string(parser.discarded()) +
                      ",\"overflow\":" + std::to_string(overflow) + ",\"faults\":" + fj + ",\"noise\":" + nj + "}");
    std::fprintf(stderr, "mirelund-sim: frames=%lld replies=%lld discarded=%zu faults:%s\n", frames, replies,
                 parser.discarded(), fs.c_str());
    log.close();
    if (!opt.link.empty()) unlink(opt.link.c_str());
    if (master >= 0) close(master);
    return 0;
}

}  // namespace mirelund::sim
