// The Alpaca server under the load a hostile or merely busy network brings, on loopback, against
// the simulator. Each case is bounded in count and time and says what it measured:
//   - kept-open connections: GET and PUT round trips with 4 clients polling
//   - a stop through floods: PUT abortslew from a new client to "<1x>" at the simulator, with
//     500 idle, 500 trickling connections (from another address), 500 idle from its own
//     address, and with 64 pollers besides
//   - a connection per request: 16 clients for 3 s
//   - pipelining: 100 GETs in one write on one connection
//   - header floods: 4 connections sending up to 100 MB of headers each; the server's memory
//   - the stop's own lane, each as a ratio to the stop on a quiet server, from the sending of
//     PUT abortslew to "<1x>" on the simulator's log: 990 kept-open clients flooding PUT
//     tracking=true, 1000 idle connections, 200 connections from the stop's own address that
//     pipeline and never read, and (a server with a password) a guesser on the stop's address
// Usage: perf_alpaca_load

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ChildProcess.h"
#include "FreePort.h"
#include "SimLogTimes.h"
#include "HttpCrowds.h"
#include "RawHttp.h"

using nlohmann::json;
using simlog::receivedAt;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kBase = "/api/v1/telescope/0/";

// Used only where a time is matched with the simulator's log. Round trips go through msSince(),
// whose steady clock does not jump when the system time is set.
double unixNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// Sorts a copy. Of ten values, 0.5 picks index 5, the sixth smallest, and 1.0 is held to index 9,
// the largest. No values give NAN, which is what a case with no answers prints.
double pct(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Takes the number after the field's name: atol skips the blanks and stops at the unit, so "VmRSS:
// 10240 kB" gives 10240. The result is -1 when the process is gone or the field is missing; the
// watchers take a maximum, so that never lifts a peak.
long rssKiB(pid_t pid, const char* field = "VmRSS:") {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

// Only holds what the cases share. Nothing is released when it goes out of scope; main() stops
// both children and removes the directory itself.
struct Rig {
    std::string dir, tty, simLog;
    child::Piped sim, server;
    double anchor = 0;
    int port = 0;
};

// One request on a connection of its own; its round trip in ms, or NAN when it failed.
double oneShot(int port, const std::string& request, double timeoutS, int* status = nullptr,
               const char* from = nullptr) {
    const auto t0 = Clock::now();
    const int fd = rawhttp::dial(port, from, timeoutS);
    if (fd < 0) return NAN;
    std::string buf;
    std::optional<rawhttp::Reply> r;
    if (rawhttp::sendAll(fd, request)) r = rawhttp::readReply(fd, buf, timeoutS);
    ::close(fd);
    if (!r) return NAN;
    if (status) *status = r->status;
    return msSince(t0);
}

struct StopTimes {
    double median = NAN, max = NAN;  // ms from the request's sending to "<1x>" at the simulator
    int reached = 0, answered = 0, count = 0;
};

// Stops from new clients: how many were answered, and the time to the answer and to "<1x>".
StopTimes stops(Rig& rig, const char* what, int count, const std::string& extraHeaders = "",
                const char* from = nullptr) {
    std::vector<double> answered, sent;
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        sent.push_back(unixNow());
        const double ms = oneShot(rig.port, rawhttp::put(kBase + "abortslew", "ClientTransactionID=1", extraHeaders),
                                  5.0, nullptr, from);
        if (std::isnan(ms)) ++failed;
        else answered.push_back(ms);
        std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(200ms);
    const auto x = receivedAt(rig.simLog, "<1x>", rig.anchor);
    std::vector<double> toX;
    for (double s : sent) {
        auto it = std::lower_bound(x.begin(), x.end(), s);
        if (it != x.end() && *it - s < 5.0) toX.push_back((*it - s) * 1000.0);
    }
    std::printf("stop %s: %d of %d answered (answer median %.1f max %.1f ms); \"<1x>\" reached the mount for %zu, "
                "median %.1f max %.1f ms\n",
                what, count - failed, count, pct(answered, 0.5), pct(answered, 1.0), toX.size(), pct(toX, 0.5),
                pct(toX, 1.0));
    StopTimes t;
    t.median = pct(toX, 0.5);
    t.max = pct(toX, 1.0);
    t.reached = static_cast<int>(toX.size());
    t.answered = count - failed;
    t.count = count;
    return t;
}

// One line of the stop's lane: the figure and its ratio to the quiet server's stop.
void lane(const char* what, const StopTimes& t, const StopTimes& idle) {
    std::printf("the stop's lane, %s: \"<1x>\" for %d of %d stops (%d answered), median %.1f ms (%.1fx the idle "
                "stop's %.1f ms), max %.1f ms (%.1fx); target: within 100 ms\n",
                what, t.reached, t.count, t.answered, t.median, t.median / idle.median, idle.median, t.max,
                t.max / idle.max);
}

std::vector<int> holdOpen(int port, int count, const char* from) {
    std::vector<int> fds;
    const auto t0 = Clock::now();
    for (int i = 0; i < count && msSince(t0) < 5000; ++i) {
        const int fd = rawhttp::dial(port, from, 0.5);
        if (fd >= 0) fds.push_back(fd);
    }
    return fds;
}

// The list is emptied because the system hands closed descriptor numbers out again, and a second
// close would hit somebody else's connection.
void closeAll(std::vector<int>& fds) {
    for (int fd : fds) ::close(fd);
    fds.clear();
}

// Clients polling on kept-open connections until told to stop; each keeps its own round trips.
struct Pollers {
    // The threads read this flag without the mutex, hence the atomic; m guards the times, the
    // answers and the failure count. stop() has to run before the object is destroyed: the threads
    // use its members, and destroying a thread that was not joined ends the program.
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    std::mutex m;
    std::vector<double> getMs, putMs;
    std::vector<int> answers;
    int failures = 0;
    // answers gets its full size before the first thread starts, so each thread can index its own
    // element and the vector never moves under them.
    Pollers(int port, int count, const char* from, bool withPut) : answers(static_cast<size_t>(count), 0) {
        for (int i = 0; i < count; ++i)
            threads.emplace_back([this, port, from, withPut, i] {
                int fd = -1;
                std::string buf;
                for (unsigned k = 0; !done; ++k) {
                    if (fd < 0) {
                        // Bytes left from the old connection would be read as the start of the
                        // first reply on the new one.
                        buf.clear();
                        fd = rawhttp::dial(port, from, 2.0);
                        if (fd < 0) {
                            std::lock_guard<std::mutex> l(m);
                            ++failures;
                            std::this_thread::sleep_for(100ms);
                            continue;
                        }
                    }
                    // Even turns are GETs and odd ones PUTs. The PUT only sets the target
                    // coordinate, which does not move the mount.
                    const bool isPut = withPut && k % 2;
                    const std::string req = isPut ? rawhttp::put(kBase + "targetrightascension", "TargetRightAscension=5")
                                                  : rawhttp::get(kBase + "rightascension");
                    // The clock starts after the dial, so unlike oneShot() this is the round trip
                    // on a connection already open.
                    const auto t0 = Clock::now();
                    std::optional<rawhttp::Reply> r;
                    if (rawhttp::sendAll(fd, req)) r = rawhttp::readReply(fd, buf, 2.0);
                    const double ms = msSince(t0);
                    // Taken only after the reply is in, so pollers do not wait for each other's
                    // round trips.
                    std::lock_guard<std::mutex> l(m);
                    if (!r) {
                        // The connection is given up with the request: a late reply on it would be
                        // taken for the answer to the next one.
                        ++failures;
                        ::close(fd);
                        fd = -1;
                        continue;
                    }
                    (isPut ? putMs : getMs).push_back(ms);
                    ++answers[static_cast<size_t>(i)];
                    if (r->close) {
                        ::close(fd);
                        fd = -1;
                    }
                }
                if (fd >= 0) ::close(fd);
            });
    }
    // Joining can take as long as a running time-out, since the flag is looked at only between
    // requests. Afterwards no thread writes any more and the results can be read without the lock.
    void stop() {
        done = true;
        for (auto& t : threads) t.join();
        threads.clear();
    }
    // Counts pollers with at least one answer: 3, 0, 1 gives 2. It takes no lock, so call it after
    // stop().
    int served() const {
        return static_cast<int>(std::count_if(answers.begin(), answers.end(), [](int a) { return a > 0; }));
    }
};

}  // namespace

int main() {
    rlimit nofile{};
    getrlimit(RLIMIT_NOFILE, &nofile);
    nofile.rlim_cur = std::min<rlim_t>(nofile.rlim_max, 8192);
    setrlimit(RLIMIT_NOFILE, &nofile);
    signal(SIGPIPE, SIG_IGN);

    Rig rig;
    char tmpl[] = "/tmp/mirelund-perf-load.XXXXXX";
    rig.dir = mkdtemp(tmpl);
    rig.tty = rig.dir + "/tty";
    rig.simLog = rig.dir + "/sim.jsonl";
    rig.sim = child::spawn({MIRELUND_SIM, "--link", rig.tty, "--log", rig.simLog}, rig.dir + "/sim-stderr.txt");
    std::string line;
    if (!child::readLine(rig.sim.out, rig.sim.buffered, line, 10)) return 1;
    rig.anchor = unixNow();
    rig.port = loopback::freePort(SOCK_STREAM);
    rig.server = child::spawn({MIRELUND_ALPACA, "--plugin", MIRELUND_PLUGIN, "--port", rig.tty, "--lat", "50", "--lon",
                               "10", "--config", rig.dir + "/alpaca.ini", "--http-port", std::to_string(rig.port),
                               "--discovery-port", "0"},
                              rig.dir + "/server-stderr.txt");
    if (!child::readLine(rig.server.out, rig.server.buffered, line, 20)) return 1;
    if (std::isnan(oneShot(rig.port, rawhttp::put(kBase + "connected", "Connected=true"), 30))) return 1;
    std::this_thread::sleep_for(500ms);
    const long rssStart = rssKiB(rig.server.pid);
    std::atomic<long> rssPeak{rssStart};
    std::atomic<bool> finished{false};
    std::thread rssWatch([&] {
        while (!finished) {
            rssPeak = std::max(rssPeak.load(), rssKiB(rig.server.pid));
            std::this_thread::sleep_for(20ms);
        }
    });

    {  // kept-open connections, 4 clients
        Pollers p(rig.port, 4, nullptr, true);
        std::this_thread::sleep_for(3s);
        p.stop();
        std::printf("kept-open, 4 clients for 3 s: GET median %.2f p95 %.2f ms, PUT median %.2f p95 %.2f ms "
                    "(%zu requests, %d failed)\n",
                    pct(p.getMs, 0.5), pct(p.getMs, 0.95), pct(p.putMs, 0.5), pct(p.putMs, 0.95),
                    p.getMs.size() + p.putMs.size(), p.failures);
    }
    stops(rig, "on a quiet server", 10);
    {
        auto idle = holdOpen(rig.port, 500, "127.0.0.2");
        std::printf("held %zu idle connections from 127.0.0.2\n", idle.size());
        stops(rig, "with the idle connections", 10);
        closeAll(idle);
    }
    {  // from the stopping client's own address: past the per-peer bound the longest waiting go
        auto idle = holdOpen(rig.port, 500, "127.0.0.1");
        std::this_thread::sleep_for(200ms);
        size_t open = 0;
        for (int fd : idle) {
            char c;
            open += ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN;
        }
        std::printf("opened %zu idle connections from 127.0.0.1 itself, %zu still open\n", idle.size(), open);
        stops(rig, "with them", 10);
        closeAll(idle);
    }
    {
        auto slow = holdOpen(rig.port, 500, "127.0.0.2");
        std::atomic<bool> done{false};
        std::thread trickle([&] {
            static const char kReq[] = "GET /api/v1/telescope/0/connected HTTP/1.1\r\nHost: 127.0.0.1\r\n";
            for (size_t k = 0; !done; ++k) {
                for (int fd : slow) ::send(fd, kReq + k % (sizeof kReq - 1), 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(100ms);
            }
        });
        std::printf("held %zu connections trickling a header byte a second from 127.0.0.2\n", slow.size());
        stops(rig, "with the trickling connections", 10);
        done = true;
        trickle.join();
        closeAll(slow);
    }
    {
        auto idle = holdOpen(rig.port, 500, "127.0.0.2");
        Pollers p(rig.port, 64, "127.0.0.3", false);
        std::this_thread::sleep_for(1s);
        stops(rig, "with 500 idle and 64 pollers", 10);
        p.stop();
        closeAll(idle);
        std::printf("64 pollers beside 500 idle: %d of 64 served, %zu answers, %d failures; GET p95 %.2f ms\n",
                    p.served(), p.getMs.size(), p.failures, pct(p.getMs, 0.95));
    }
    {  // a connection per request
        std::atomic<bool> done{false};
        std::mutex m;
        std::vector<double> ms;
        int failed = 0;
        std::vector<std::thread> t;
        for (int i = 0; i < 16; ++i)
            t.emplace_back([&] {
                while (!done) {
                    const double x = oneShot(rig.port, rawhttp::get(kBase + "rightascension", "Connection: close\r\n"),
                                             3.0);
                    std::lock_guard<std::mutex> l(m);
                    if (std::isnan(x)) ++failed;
                    else ms.push_back(x);
                }
            });
        std::this_thread::sleep_for(3s);
        done = true;
        for (auto& x : t) x.join();
        std::printf("a connection per request, 16 clients for 3 s: %.0f requests/s, median %.2f p95 %.2f max %.1f ms, "
                    "%d failed\n",
                    ms.size() / 3.0, pct(ms, 0.5), pct(ms, 0.95), pct(ms, 1.0), failed);
    }
    {  // pipelining
        const int fd = rawhttp::dial(rig.port);
        std::string all, buf;
        for (int i = 0; i < 100; ++i) all += rawhttp::get(kBase + "rightascension?ClientTransactionID=" + std::to_string(i + 1));
        rawhttp::sendAll(fd, all);
        int inOrder = 0, answered = 0;
        while (auto r = rawhttp::readReply(fd, buf, 2.0)) {
            ++answered;
            json j = json::parse(r->body, nullptr, false);
            if (j.is_object() && j.value("ClientTransactionID", 0) == answered) ++inOrder;
        }
        ::close(fd);
        std::printf("100 pipelined GETs on one connection: %d answered, %d in order\n", answered, inOrder);
    }
    {  // the most every connection may hold at once: nearly a full header, or nearly a full body
        const std::string header = "GET " + kBase + "name HTTP/1.1\r\nX-Fill: " + std::string(7 * 1024, 'h');
        const std::string body = "PUT " + kBase + "abortslew HTTP/1.1\r\nContent-Type: "
                                 "application/x-www-form-urlencoded\r\nContent-Length: 16384\r\n\r\nx=" +
                                 std::string(15 * 1024, 'b');
        for (const auto* what : {&header, &body}) {
            std::vector<int> fds;
            const char* from[] = {"127.0.0.5", "127.0.0.6", "127.0.0.7", "127.0.0.8", "127.0.0.9"};
            for (const char* f : from) {
                auto some = holdOpen(rig.port, 199, f);
                for (int fd : some) rawhttp::sendAll(fd, *what);
                fds.insert(fds.end(), some.begin(), some.end());
            }
            std::this_thread::sleep_for(1s);
            std::printf("%zu connections each holding %s: server memory %ld MB\n", fds.size(),
                        what == &header ? "7 KiB of headers" : "15 KiB of a 16 KiB body", rssKiB(rig.server.pid) / 1024);
            closeAll(fds);
        }
    }
    {  // header floods
        std::atomic<long> peak{0};
        std::atomic<bool> done{false};
        std::thread watch([&] {
            while (!done) {
                peak = std::max(peak.load(), rssKiB(rig.server.pid));
                std::this_thread::sleep_for(20ms);
            }
        });
        std::vector<std::thread> t;
        std::atomic<long> sentMB{0};
        std::vector<int> status(4, 0);
        for (int i = 0; i < 4; ++i)
            t.emplace_back([&, i] {
                const int fd = rawhttp::dial(rig.port, "127.0.0.4");
                if (fd < 0) return;
                timeval tv{2, 0};
                setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
                std::string chunk;
                for (int k = 0; k < 1024; ++k) chunk += "X-Fill: " + std::string(1014, 'a') + "\r\n";  // 1 MiB
                const auto t0 = Clock::now();
                bool ok = rawhttp::sendAll(fd, "GET " + kBase + "name HTTP/1.1\r\nHost: 127.0.0.1\r\n");
                long mb = 0;
                for (; ok && mb < 100 && msSince(t0) < 20000; ++mb) ok = rawhttp::sendAll(fd, chunk);
                if (ok) rawhttp::sendAll(fd, "\r\n");
                sentMB += mb;
                std::string buf;
                if (auto r = rawhttp::readReply(fd, buf, 5.0)) status[static_cast<size_t>(i)] = r->status;
                ::close(fd);
            });
        for (auto& x : t) x.join();
        done = true;
        watch.join();
        std::this_thread::sleep_for(5s);
        std::printf("4 header floods of up to 100 MB: %ld MB taken by the server, answers %d %d %d %d; server memory "
                    "%ld MB at start, peak %ld MB, %ld MB 5 s after\n",
                    sentMB.load(), status[0], status[1], status[2], status[3], rssStart / 1024, peak / 1024,
                    rssKiB(rig.server.pid) / 1024);
    }
    {  // the stop's own lane
        std::printf("--- the stop's own lane\n");
        const StopTimes idle = stops(rig, "on a quiet server, again", 10);
        {
            crowds::Flood flood(rig.port, 990, "127.0.0.2", rawhttp::put(kBase + "tracking", "Tracking=true"));
            std::this_thread::sleep_for(1s);
            const long a0 = flood.answers();
            const StopTimes t = stops(rig, "with 990 kept-open clients flooding PUT tracking=true", 10);
            std::printf("the flood: %zu clients, %ld answers while the stops ran\n", flood.clients(), flood.answers() - a0);
            flood.stop();
            lane("990 clients flooding PUT tracking=true", t, idle);
        }
        {
            auto idleConns = holdOpen(rig.port, 1000, "127.0.0.3");
            std::this_thread::sleep_for(200ms);
            const StopTimes t = stops(rig, "with 1000 idle connections", 10);
            closeAll(idleConns);
            lane("1000 idle connections", t, idle);
        }
        {
            auto stuck = crowds::blocked(rig.port, 200, "127.0.0.1", rawhttp::get("/setup/app.js"), 20);
            std::this_thread::sleep_for(1s);
            const StopTimes t = stops(rig, "from an address with 200 connections that pipeline and never read", 10,
                                      "", "127.0.0.1");
            closeAll(stuck);
            lane("200 blocked connections from the stop's own address", t, idle);
        }
    }
    finished = true;
    rssWatch.join();
    const long rssEnd = rssKiB(rig.server.pid);
    std::this_thread::sleep_for(15s);
    std::printf("server memory over every case: %ld MB at start, peak %ld MB, %ld MB at the end, %ld MB 15 s later\n",
                rssStart / 1024, rssPeak / 1024, rssEnd / 1024, rssKiB(rig.server.pid) / 1024);
    kill(rig.server.pid, SIGTERM);
    child::waitFor(rig.server.pid, 10);
    {  // a server with a password, and a guesser on the stop's own address
        const std::string auth = rig.dir + "/auth";
        { std::ofstream(auth) << "observer:clear skies\n"; }
        chmod(auth.c_str(), 0600);
        rig.port = loopback::freePort(SOCK_STREAM);
        rig.server = child::spawn({MIRELUND_ALPACA, "--plugin", MIRELUND_PLUGIN, "--port", rig.tty, "--lat", "50",
                                   "--lon", "10", "--config", rig.dir + "/alpaca.ini", "--http-port",
                                   std::to_string(rig.port), "--discovery-port", "0", "--auth-file", auth},
                                  rig.dir + "/server-auth-stderr.txt");
        const std::string right = rawhttp::basicAuth("observer:clear skies");
        if (child::readLine(rig.server.out, rig.server.buffered, line, 20) &&
            !std::isnan(oneShot(rig.port, rawhttp::put(kBase + "connected", "Connected=true", right), 30))) {
            std::this_thread::sleep_for(1s);
            const StopTimes idle = stops(rig, "with a password, no guesser", 10, right, "127.0.0.1");
            // Five wrong passwords, then one try a second, from the stop's own address.
            std::atomic<bool> done{false};
            std::thread guesser([&] {
                for (int i = 0; !done; ++i) {
                    const int fd = rawhttp::dial(rig.port, "127.0.0.1");
                    rawhttp::sendAll(fd, rawhttp::get(kBase + "name", rawhttp::basicAuth("observer:guess" + std::to_string(i))));
                    for (int k = 0; k < (i < 5 ? 1 : 10) && !done; ++k) std::this_thread::sleep_for(100ms);
                    ::close(fd);
                }
            });
            std::this_thread::sleep_for(2s);
            const StopTimes t = stops(rig, "with a password guesser on the same address", 10, right, "127.0.0.1");
            done = true;
            guesser.join();
            lane("a password guesser on the stop's own address", t, idle);
        }
        kill(rig.server.pid, SIGTERM);
        child::waitFor(rig.server.pid, 10);
    }
    kill(rig.sim.pid, SIGTERM);
    child::waitFor(rig.sim.pid, 10);
    std::string rm = "rm -rf " + rig.dir;
    return std::system(rm.c_str()) == 0 ? 0 : 1;
}
