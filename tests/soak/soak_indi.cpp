// Soak of the INDI driver: a real indiserver runs indi_mirelund_telescope against the simulator,
// which injects late replies, duplicates, stray bytes, error replies and drops, while several
// INDI clients, each on its own connection, do at once what clients do: read the position, go
// to targets, abort, send timed guide pulses, move north/south and west/east, change the
// tracking, park and unpark, sync. At the end the driver's wire log is read against the
// simulator's log (LineCheck.h): every reply the driver accepted must answer the command it was
// taken for, and the frames it sent must be the frames the simulator received. It prints one
// line of figures and fails on a wrong reply, a crash of the driver, a request left unanswered
// (a hang), or growth of the driver's peak memory or open descriptors.
//
//   mirelund_soak_indi [--ops N] [--clients K] [--seed S] [--share KIND=P ...]
//                      [--min-exchanges N] [--poll-ms MS] [--keep DIR]
//
// --ops counts the clients' requests, all clients together. MIRELUND_SOAK_OPS, when set and
// not empty, overrides --ops (and drops --min-exchanges).

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "IndiRig.h"
#include "LineCheck.h"
#include "Sky.h"
#include "SoakRig.h"

namespace fs = std::filesystem;
using indi_e2e::Client;

namespace {

constexpr double kLat = 50.0, kLon = 10.0;
const std::string kDev = "MirelundPro";
constexpr double kAnswerS = 30.0;       // a request unanswered this long is a hang
constexpr double kMotionEndS = 120.0;   // a park or a guide pulse must have ended by then
constexpr long kMemoryGrowthKb = 512;   // allowed rise of the peak between the two readings

using soak::fmt;
using soak::openDescriptors;
using soak::procStatusKb;
using soak::slurp;
using soak::wallNow;

void sleepS(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// The process state letter of /proc/PID/stat ('Z' for a zombie), or 0 when it is gone.
char procState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    std::getline(in, s);
    const std::size_t e = s.rfind(')');
    return e == std::string::npos || e + 2 >= s.size() ? 0 : s[e + 2];
}

// indiserver forks the driver: its only child.
pid_t childOf(pid_t parent) {
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(it->path() / "stat");
        std::string s;
        std::getline(in, s);
        const std::size_t e = s.rfind(')');
        if (e == std::string::npos) continue;
        std::istringstream rest(s.substr(e + 2));
        char state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) return static_cast<pid_t>(std::atol(name.c_str()));
    }
    return -1;
}

struct Options : soak::Options {
    Options() : soak::Options(2000) {}
    int clients = 4;
    int pollMs = 10;  // the driver polls the mount this often: the line stays busy
};

// What one client's request came to.
struct Tally {
    std::map<std::string, long> count;     // by kind
    std::map<std::string, double> longest;  // seconds until the driver answered, by kind
    long alerts = 0;                        // answered with the property in Alert
    std::string hang;                       // the first request left unanswered
};

// One INDI client: its own connection, its own seeded mix.
class Worker {
public:
    Worker(int port, unsigned long long seed) : rng_(seed), port_(port) {}
    bool connect() {
        return client_.connect(port_) &&
               client_.waitFor([&] { return client_.has(kDev + ".EQUATORIAL_EOD_COORD.RA"); }, 20);
    }
    void run(long n) {
        for (long i = 0; i < n && tally.hang.empty(); ++i) step();
    }
    Tally tally;

private:
    double uni(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng_); }
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    std::string v(const std::string& key) { return client_.value(kDev + "." + key); }

    // Sends xml and waits for the driver's next word on prop (a def or a set message), or a
    // message: a refusal may come as a message alone ("Cannot reverse tracking ...").
    bool ask(const std::string& kind, const std::string& prop, const std::string& xml) {
        const long before = client_.seen(kDev + "." + prop);
        const std::size_t said = client_.messageCount();
        const double t0 = indi_e2e::steadyNow();
        client_.send(xml);
        const bool got = client_.waitFor(
            [&] { return client_.seen(kDev + "." + prop) > before || client_.messageCount() > said; }, kAnswerS);
        const double took = indi_e2e::steadyNow() - t0;
        ++tally.count[kind];
        tally.longest[kind] = std::max(tally.longest[kind], took);
        if (!got) {
            if (tally.hang.empty()) tally.hang = kind + ": no word on " + prop + " within " + fmt("%.0f", kAnswerS) + " s";
            return false;
        }
        if (v(prop) == "Alert") ++tally.alerts;
        return true;
    }
    // Waits until prop is no longer Busy (a park or a pulse has ended).
    void settle(const std::string& kind, const std::string& prop) {
        if (!client_.waitFor([&] { return v(prop) != "Busy"; }, kMotionEndS) && tally.hang.empty())
            tally.hang = kind + ": " + prop + " still Busy after " + fmt("%.0f", kMotionEndS) + " s";
    }
    static std::string sw(const std::string& prop, const std::string& elem, bool on = true) {
        return "<newSwitchVector device='" + kDev + "' name='" + prop + "'><oneSwitch name='" + elem + "'>" +
               (on ? "On" : "Off") + "</oneSwitch></newSwitchVector>\n";
    }
    static std::string num(const std::string& prop, const std::vector<std::pair<std::string, double>>& vals) {
        std::string x = "<newNumberVector device='" + kDev + "' name='" + prop + "'>";
        for (const auto& [k, val] : vals) x += "<oneNumber name='" + k + "'>" + fmt("%.6f", val) + "</oneNumber>";
        return x + "</newNumberVector>\n";
    }

    void step() {
        static const soak::Weights weights = {
            {"read", 400}, {"guide", 140}, {"motion", 70}, {"track", 80}, {"mode", 40}, {"goto", 40},
            {"abort", 40}, {"sync", 15},   {"park", 8}};
        const std::string kind = soak::pickKind(weights, rng_);
        if (kind == "read") {
            ask(kind, "EQUATORIAL_EOD_COORD",
                "<getProperties version='1.7' device='" + kDev + "' name='EQUATORIAL_EOD_COORD'/>\n");
        } else if (kind == "guide") {
            const bool ns = pick(2) == 0;
            const std::string prop = ns ? "TELESCOPE_TIMED_GUIDE_NS" : "TELESCOPE_TIMED_GUIDE_WE";
            const char* elem = ns ? (pick(2) ? "TIMED_GUIDE_N" : "TIMED_GUIDE_S") : (pick(2) ? "TIMED_GUIDE_W" : "TIMED_GUIDE_E");
            if (ask(kind, prop, num(prop, {{elem, 5.0 + pick(120)}}))) settle(kind, prop);
        } else if (kind == "motion") {
            const bool ns = pick(2) == 0;
            const std::string prop = ns ? "TELESCOPE_MOTION_NS" : "TELESCOPE_MOTION_WE";
            const char* elem = ns ? (pick(2) ? "MOTION_NORTH" : "MOTION_SOUTH") : (pick(2) ? "MOTION_WEST" : "MOTION_EAST");
            if (ask(kind, prop, sw(prop, elem))) {
                sleepS(uni(0.02, 0.15));
                ask(kind, prop, sw(prop, elem, false));
            }
        } else if (kind == "track") {
            ask(kind, "TELESCOPE_TRACK_STATE", sw("TELESCOPE_TRACK_STATE", pick(3) ? "TRACK_ON" : "TRACK_OFF"));
        } else if (kind == "mode") {
            static const char* modes[] = {"TRACK_SIDEREAL", "TRACK_LUNAR", "TRACK_SOLAR", "TRACK_CUSTOM"};
            const int m = pick(4);
            if (ask(kind, "TELESCOPE_TRACK_MODE", sw("TELESCOPE_TRACK_MODE", modes[m])) && m == 3)
                ask(kind, "TELESCOPE_TRACK_RATE",
                    num("TELESCOPE_TRACK_RATE", {{"TRACK_RATE_RA", uni(14.0, 16.0)}, {"TRACK_RATE_DE", uni(-1, 1)}}));
        } else if (kind == "goto") {
            // Up in the sky at the site: hour angle within 4 h, declination 0 to 80.
            const double ra = std::fmod(host::localSiderealHours(wallNow(), kLon) - uni(-4, 4) + 48.0, 24.0);
            ask(kind, "EQUATORIAL_EOD_COORD",
                sw("ON_COORD_SET", "TRACK") + num("EQUATORIAL_EOD_COORD", {{"RA", ra}, {"DEC", uni(0, 80)}}));
        } else if (kind == "abort") {
            ask(kind, "TELESCOPE_ABORT_MOTION", sw("TELESCOPE_ABORT_MOTION", "ABORT"));
        } else if (kind == "sync") {
            // Where the driver says the mount points: a sync that changes next to nothing.
            const double ra = client_.number(kDev + ".EQUATORIAL_EOD_COORD.RA");
            const double dec = client_.number(kDev + ".EQUATORIAL_EOD_COORD.DEC");
            if (std::isfinite(ra) && std::isfinite(dec) && dec < 89.0)
                ask(kind, "EQUATORIAL_EOD_COORD",
                    sw("ON_COORD_SET", "SYNC") + num("EQUATORIAL_EOD_COORD", {{"RA", ra}, {"DEC", dec}}));
        } else if (kind == "park") {
            if (ask(kind, "TELESCOPE_PARK", sw("TELESCOPE_PARK", "PARK"))) settle(kind, "TELESCOPE_PARK");
            if (tally.hang.empty()) ask("unpark", "TELESCOPE_PARK", sw("TELESCOPE_PARK", "UNPARK"));
        }
    }

    std::mt19937_64 rng_;
    int port_;
    Client client_;
};

struct Reading {
    long hwm = -1, rss = -1, fds = -1;
};
Reading read(pid_t pid) { return {procStatusKb(pid, "VmHWM:"), procStatusKb(pid, "VmRSS:"), openDescriptors(pid)}; }

// Figures the driver wrote itself: polls that found no answer, and the mount answering again.
long countIn(const std::vector<std::string>& messages, const char* text) {
    return std::count_if(messages.begin(), messages.end(),
                         [&](const std::string& m) { return m.find(text) != std::string::npos; });
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    const int bad = soak::readOptions("mirelund_soak_indi", argc, argv, opt, [&](const std::string& a, const soak::Value& value) {
        if (a == "--clients") opt.clients = std::atoi(value().c_str());
        else if (a == "--poll-ms") opt.pollMs = std::atoi(value().c_str());
        else return false;
        return true;
    });
    if (bad) return bad;
    if (opt.ops < 1 || opt.clients < 1 || opt.pollMs < 10) {
        std::fprintf(stderr, "mirelund_soak_indi: --ops and --clients at least 1, --poll-ms at least 10\n");
        return 2;
    }
    const std::string dir = soak::runFolder(opt.keep, "mirelund-soak-indi");
    const std::string simLog = dir + "/sim.jsonl", wireLog = dir + "/wire.log";
    ::signal(SIGPIPE, SIG_IGN);
    std::string problem;  // the first reason to fail

    // ---- the simulator ----
    soak::Simulator sim;
    if (!soak::startSimulator(MIRELUND_SIM, dir, simLog, opt.seed, opt.shares, sim)) return 1;
    const pid_t simPid = sim.pid;
    const std::string& device = sim.device;
    if (device.empty()) {
        std::fprintf(stderr, "mirelund_soak_indi: the simulator printed no device\n");
        return 1;
    }

    Tally sum;
    Reading start, end;
    long failedPolls = 0, recoveredPolls = 0;
    pid_t driver = -1;
    double seconds = 0;
    {
        // ---- indiserver and the driver, with its wire log on ----
        indi_e2e::Server server(dir, kDev, kLat, kLon, {"INDIDEV=" + kDev, "MIRELUND_WIRE_LOG=" + wireLog});
        Client control;
        if (!control.connect(server.port()) ||
            !control.waitFor([&] { return control.has(kDev + ".DEVICE_PORT.PORT"); }, 20)) {
            std::fprintf(stderr, "mirelund_soak_indi: no driver under indiserver\n%s\n", server.log().c_str());
            ::kill(simPid, SIGTERM);
            return 1;
        }
        control.setText(kDev, "DEVICE_PORT", "PORT", device);
        control.setSwitch(kDev, "CONNECTION", "CONNECT");
        if (!control.waitFor([&] { return control.value(kDev + ".CONNECTION.CONNECT") == "On"; }, 30))
            problem = "the driver did not connect";
        control.setNumber(kDev, "POLLING_PERIOD", {{"PERIOD_MS", std::to_string(opt.pollMs)}});
        driver = childOf(server.pid());
        if (problem.empty() && driver <= 0) problem = "the driver process was not found";

        std::vector<std::unique_ptr<Worker>> workers;
        for (int k = 0; problem.empty() && k < opt.clients; ++k) {
            workers.push_back(std::make_unique<Worker>(server.port(), opt.seed * 1000 + static_cast<unsigned>(k)));
            if (!workers.back()->connect()) problem = "client " + std::to_string(k) + " could not connect";
        }
        // Two rounds: a warm-up, then the memory and descriptor reading, then the rest.
        const double t0 = wallNow();
        const long perClient = (opt.ops + opt.clients - 1) / opt.clients;
        const long warm = std::min<long>(50, perClient / 4);
        auto round = [&](long n) {
            std::vector<std::thread> threads;
            for (auto& w : workers) threads.emplace_back([&w, n] { w->run(n); });
            for (auto& t : threads) t.join();
        };
        if (problem.empty()) {
            round(warm);
            start = read(driver);
            round(perClient - warm);
        }
        seconds = wallNow() - t0;
        for (auto& w : workers) {
            for (const auto& [k, c] : w->tally.count) sum.count[k] += c;
            for (const auto& [k, l] : w->tally.longest) sum.longest[k] = std::max(sum.longest[k], l);
            sum.alerts += w->tally.alerts;
            if (problem.empty() && !w->tally.hang.empty()) problem = "a request went unanswered: " + w->tally.hang;
        }
        workers.clear();

        // The driver still answers, then stops everything and lets the line go.
        if (problem.empty()) {
            const long before = control.seen(kDev + ".EQUATORIAL_EOD_COORD");
            control.send("<getProperties version='1.7' device='" + kDev + "' name='EQUATORIAL_EOD_COORD'/>\n");
            if (!control.waitFor([&] { return control.seen(kDev + ".EQUATORIAL_EOD_COORD") > before; }, kAnswerS))
                problem = "the driver no longer answers at the end";
        }
        control.setSwitch(kDev, "TELESCOPE_ABORT_MOTION", "ABORT");
        sleepS(0.5);
        end = read(driver);
        const char st = procState(driver);
        if (problem.empty() && (st == 0 || st == 'Z' || childOf(server.pid()) != driver))
            problem = "the driver died during the run\n" + server.log();
        control.setSwitch(kDev, "CONNECTION", "DISCONNECT");
        control.waitFor([&] { return control.value(kDev + ".CONNECTION.DISCONNECT") == "On"; }, 10);
        sleepS(0.3);
        const auto messages = control.messages();
        failedPolls = countIn(messages, "No answer from the mount");
        recoveredPolls = countIn(messages, "The mount answers again");
        std::ofstream(dir + "/indiserver.txt") << server.log();
        std::ofstream said(dir + "/messages.txt");
        for (const auto& m : messages) said << m << "\n";
    }
    // The simulator reads what the driver wrote last before it goes: on a loaded machine the
    // driver's last poll can still be in the pseudo-terminal when indiserver has ended.
    for (std::size_t size = slurp(simLog).size(), i = 0; i < 50; ++i) {
        sleepS(0.1);
        const std::size_t now = slurp(simLog).size();
        if (now == size) break;
        size = now;
    }
    ::kill(simPid, SIGTERM);
    for (int i = 0; i < 1000; ++i) {
        int status = 0;
        if (::waitpid(simPid, &status, WNOHANG) == simPid) break;
        sleepS(0.01);
    }

    // ---- the line, command by command: the clients' requests overlap, so no boundaries ----
    const soak::LineCheck line = soak::checkLine(slurp(simLog), slurp(wireLog));
    if (!line.error.empty() && problem.empty()) problem = "line check: " + line.error;

    long operations = 0;
    std::string kinds;
    for (const auto& [k, c] : sum.count) {
        operations += c;
        kinds += " " + k + "=" + std::to_string(c) + "/" + fmt("%.2f", sum.longest[k]) + "s";
    }
    std::fprintf(stderr, "soak-indi: requests by kind (count/longest wait for the driver's answer):%s\n", kinds.c_str());
    const std::string faults = soak::faultCounts(line);
    std::printf("soak-indi: seed=%llu clients=%d operations=%ld in %.0fs exchanges=%zu faults: %s "
                "wrong-replies-accepted=%zu stale-duplicates-taken=%zu (replies checked %zu) failed=%ld recovered=%ld alerts=%ld "
                "descriptors: %ld -> %ld peak-memory-kB: start=%ld end=%ld (rss %ld -> %ld)\n",
                opt.seed, opt.clients, operations, seconds, line.frames, faults.c_str(), line.wrong, line.stale, line.accepted,
                failedPolls, recoveredPolls, sum.alerts, start.fds, end.fds, start.hwm, end.hwm, start.rss, end.rss);
    std::fflush(stdout);
    soak::sayStale("soak-indi", line);

    if (problem.empty()) problem = soak::lineProblem(line, "the driver");
    if (problem.empty()) problem = soak::descriptorsGrew("the driver", start.fds, end.fds);
    if (problem.empty()) problem = soak::peakGrew("the driver", start.hwm, end.hwm, kMemoryGrowthKb);
    if (problem.empty()) problem = soak::tooFewExchanges(line.frames, opt.minExchanges);
    return soak::finish("mirelund_soak_indi", problem, dir, opt.keep);
}
