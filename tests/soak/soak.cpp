// Soak: the bench host, driving the real plug-in in one process, runs a seeded mix of what an
// observatory host does (position polls, slews, jogs, guide pulses, tracking changes, parks,
// aborts, syncs) against the simulator while the simulator injects late replies, duplicates,
// stray bytes, error replies and drops. It prints one line of figures and fails on a reply
// accepted for the wrong command, a reported position that is not the one the mount sent, a
// crash, a hang, or growth of the host's peak memory.
//
//   mirelund_soak [--ops N] [--seed S] [--min-exchanges N] [--share KIND=P ...] [--keep DIR]
//                 [--sim PATH] [--host PATH] [--plugin PATH]   (default: the ones built here)
//                 [--jobs N]
//
// With --jobs N, N runs side by side, seeds S to S+N-1, each with its own simulator and host;
// the figures are summed into one line, and --min-exchanges then guards the sum. Any run's
// failure fails the whole, naming its seed.
//
// MIRELUND_SOAK_OPS, when set and not empty, overrides --ops (and drops --min-exchanges,
// which only guards the default length).
//
// Besides polls, slews and the rest, the mix closes the line and links again (unlink, link):
// the host's open descriptors and memory must not grow over those cycles.
//
// How "accepted for the wrong command" is measured: see LineCheck.h. Every command's accepted
// reply is found in the host's wire log and traced to the simulator's write, which names the
// frame it answered; the reply must answer this command and this sending of it. On top of
// that, every position the host reported is checked against the axis values in the replies the
// simulator wrote for that poll's "<1p?>" and "<2p?>": the declination exactly (to the
// printed digits), the right ascension through the sidereal time of the poll's time window.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LineCheck.h"
#include "ChildProcess.h"
#include "SoakRig.h"
#include "Sky.h"

namespace fs = std::filesystem;

namespace {

constexpr double kLat = 50.0, kLon = 10.0;
constexpr double kOpTimeoutS = 120.0;       // an operation this long is a hang
constexpr long kMemoryGrowthKb = 512;        // allowed rise of the peak between the two readings
constexpr int kWarmupOps = 200;              // before the first memory reading

using soak::fmt;
using soak::openDescriptors;
using soak::procStatusKb;
using soak::slurp;
using soak::waitFor;
using soak::wallNow;

std::size_t fileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

// One JSON report line of the host: only the flat fields the soak reads.
std::string jfield(const std::string& line, const std::string& key) {
    const std::string pat = "\"" + key + "\":";
    const std::size_t at = line.find(pat);
    if (at == std::string::npos) return {};
    std::size_t i = at + pat.size();
    if (i < line.size() && line[i] == '"') {
        const std::size_t e = line.find('"', i + 1);
        return line.substr(i + 1, e - i - 1);
    }
    std::size_t e = i;
    while (e < line.size() && line[e] != ',' && line[e] != '}') ++e;
    return line.substr(i, e - i);
}

struct Op {
    std::string command;
    double start = 0, end = 0;      // wall seconds
    std::size_t wireFrom = 0, wireTo = 0;  // the wire log's bytes written meanwhile
    bool ok = false;
    std::string report;
};

struct Options : soak::Options {
    Options() : soak::Options(2000) {}
    std::string sim = MIRELUND_SIM, host = MIRELUND_HOST, plugin = MIRELUND_PLUGIN;
    int jobs = 0;  // 0: one run in this process
};

// The mix. Weights per operation; positions are polled most, as a host does.
std::string nextCommand(std::mt19937_64& rng, double lastRa, double lastDec) {
    auto uni = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
    auto pick = [&](int n) { return static_cast<int>(std::uniform_int_distribution<int>(0, n - 1)(rng)); };
    static const soak::Weights weights = {
        {"status", 600}, {"guide", 140}, {"jog", 80}, {"track", 100}, {"goto", 10},
        {"park", 5},     {"abort", 40},  {"sync", 20}, {"rates", 20}, {"relink", 5}};
    const std::string kind = soak::pickKind(weights, rng);
    const char* dirs[] = {"north", "south", "east", "west"};
    if (kind == "guide") return std::string("guide ") + dirs[pick(4)] + " " + std::to_string(5 + pick(56));
    if (kind == "jog")
        return std::string("jog ") + std::to_string(pick(4)) + " " + std::to_string(4 + pick(9)) + " " +
               fmt("%.2f", uni(0.02, 0.08));
    if (kind == "track") {
        const int k = pick(3);
        if (k == 0) return "track on";
        if (k == 1) return "track off";
        return "track " + fmt("%.4f", uni(-2, 2)) + " " + fmt("%.4f", uni(-2, 2));
    }
    if (kind == "goto") {
        // Up in the sky at the site: hour angle within 4 h, declination 0 to 80.
        double ra = std::fmod(host::localSiderealHours(wallNow(), kLon) - uni(-4, 4) + 48.0, 24.0);
        return "goto " + fmt("%.5f", ra) + " " + fmt("%+.4f", uni(0, 80));
    }
    if (kind == "sync" && lastDec > -90) return "sync " + fmt("%.6f", lastRa) + " " + fmt("%+.6f", lastDec);
    if (kind == "park") return "park";
    if (kind == "relink") return "relink";
    if (kind == "abort") return "abort";
    return "status";
}

// Many seeds side by side: each run is this program again with its own seed, simulator and
// host; their figures are summed into one line.
int runMany(const Options& opt, const std::string& self) {
    const std::string dir = (fs::temp_directory_path() / ("mirelund-soak-many-" + std::to_string(::getpid()))).string();
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::vector<std::pair<unsigned long long, pid_t>> runs;
    for (int j = 0; j < opt.jobs; ++j) {
        const unsigned long long seed = opt.seed + static_cast<unsigned long long>(j);
        std::vector<std::string> argv = {self, "--ops", std::to_string(opt.ops), "--seed", std::to_string(seed),
                                         "--sim", opt.sim, "--host", opt.host, "--plugin", opt.plugin};
        for (const auto& [kind, p] : opt.shares) {
            argv.push_back("--share");
            argv.push_back(kind + "=" + fmt("%.6f", p));
        }
        if (!opt.keep.empty()) {
            argv.push_back("--keep");
            argv.push_back(opt.keep + "/seed" + std::to_string(seed));
        }
        const std::string base = dir + "/seed" + std::to_string(seed);
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int o = ::open((base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = ::open((base + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (o >= 0) ::dup2(o, STDOUT_FILENO);
            if (e >= 0) ::dup2(e, STDERR_FILENO);
            child::execOrDie(argv);
        }
        runs.push_back({seed, pid});
    }

    std::map<std::string, double> sum;
    std::vector<std::string> failures, memory;
    double longest = 0;
    std::string longestOp;
    const char* const kSummed[] = {"operations", "exchanges", "late", "dup", "stray", "error", "drop", "hash",
                                   "lineend", "wrong", "stale", "replies", "positions", "flags", "failed", "recovered", "relinks"};
    for (const auto& [seed, pid] : runs) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        const std::string base = dir + "/seed" + std::to_string(seed);
        const std::string out = slurp(base + ".out"), err = slurp(base + ".err");
        std::fputs(out.c_str(), stdout);
        std::map<std::string, std::string> f;
        const std::size_t at = out.find("soak-figures:");
        if (at != std::string::npos) {
            std::istringstream words(out.substr(at + 13, out.find('\n', at) - at - 13));
            for (std::string w; words >> w;)
                if (const std::size_t eq = w.find('='); eq != std::string::npos) f[w.substr(0, eq)] = w.substr(eq + 1);
        }
        for (const char* k : kSummed) sum[k] += std::atof(f[k].c_str());
        if (std::atof(f["longest"].c_str()) > longest) {
            longest = std::atof(f["longest"].c_str());
            longestOp = f["longest-op"];
        }
        memory.push_back(f["hwm-start"] + "->" + f["hwm-end"]);
        // A stale duplicate does not fail the run, but what it was is worth seeing.
        if (const std::size_t st = err.find("earlier answer"); st != std::string::npos) {
            const std::size_t from = err.rfind('\n', st) == std::string::npos ? 0 : err.rfind('\n', st) + 1;
            std::fprintf(stderr, "seed %llu: %s\n", seed, err.substr(from, err.find('\n', st) - from).c_str());
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            const std::size_t why = err.find("FAILED:");
            failures.push_back("seed " + std::to_string(seed) + ": " +
                               (why == std::string::npos ? "exit status " + std::to_string(status)
                                                         : err.substr(why, err.find('\n', why) - why)));
        }
    }
    std::string mem;
    for (const auto& m : memory) mem += (mem.empty() ? "" : " ") + m;
    std::printf("soak: seeds=%llu..%llu operations=%.0f exchanges=%.0f faults: late=%.0f dup=%.0f stray=%.0f "
                "error=%.0f drop=%.0f hash=%.0f lineend=%.0f wrong-replies-accepted=%.0f stale-duplicates-taken=%.0f "
                "(replies checked %.0f, positions checked %.0f, moving flags checked %.0f) failed=%.0f recovered=%.0f relinks=%.0f longest=%s %.2fs "
                "peak-memory-kB per host: %s\n",
                opt.seed, opt.seed + static_cast<unsigned long long>(opt.jobs) - 1, sum["operations"],
                sum["exchanges"], sum["late"], sum["dup"], sum["stray"], sum["error"], sum["drop"], sum["hash"],
                sum["lineend"], sum["wrong"], sum["stale"], sum["replies"], sum["positions"], sum["flags"], sum["failed"], sum["recovered"],
                sum["relinks"], longestOp.c_str(), longest, mem.c_str());
    if (failures.empty() && sum["exchanges"] < static_cast<double>(opt.minExchanges))
        failures.push_back("only " + fmt("%.0f", sum["exchanges"]) + " exchanges, fewer than the " +
                           std::to_string(opt.minExchanges) + " this run must reach");
    for (const auto& f : failures) std::fprintf(stderr, "mirelund_soak: %s\n", f.c_str());
    if (failures.empty()) fs::remove_all(dir);
    else std::fprintf(stderr, "(each run's output kept in %s)\n", dir.c_str());
    return failures.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    const int bad = soak::readOptions("mirelund_soak", argc, argv, opt, [&](const std::string& a, const soak::Value& value) {
        if (a == "--sim") opt.sim = value();
        else if (a == "--host") opt.host = value();
        else if (a == "--plugin") opt.plugin = value();
        else if (a == "--jobs") opt.jobs = std::atoi(value().c_str());
        else return false;
        return true;
    });
    if (bad) return bad;
    if (opt.ops < 1) {
        std::fprintf(stderr, "mirelund_soak: the number of operations must be at least 1\n");
        return 2;
    }
    if (opt.jobs > 0) return runMany(opt, fs::read_symlink("/proc/self/exe").string());

    const std::string dir = soak::runFolder(opt.keep, "mirelund-soak");
    const std::string simLog = dir + "/sim.jsonl", wireLog = dir + "/wire.log";
    ::signal(SIGPIPE, SIG_IGN);

    // ---- the simulator ----
    soak::Simulator sim;
    if (!soak::startSimulator(opt.sim, dir, simLog, opt.seed, opt.shares, sim)) return 1;
    const pid_t simPid = sim.pid;
    const std::string& device = sim.device;
    if (device.empty()) {
        std::fprintf(stderr, "mirelund_soak: the simulator printed no device\n");
        return 1;
    }

    // ---- the bench host, commands on its standard input, one JSON report per command ----
    const std::vector<std::string> hostArgv = {
        opt.host, "--plugin", opt.plugin, "--json", "--no-gui", "--lat", fmt("%.4f", kLat),
        "--lon", fmt("%.4f", kLon), "--config", dir + "/host.ini", "--port", device,
        "--wire-log", wireLog, "--slew-timeout", "60"};
    child::Piped host = child::spawn(hostArgv, dir + "/host-stderr.txt", true);
    if (host.pid < 0) return 1;
    const pid_t hostPid = host.pid;

    std::vector<Op> ops;
    std::string problem;  // the first reason to fail
    auto run = [&](const std::string& command) -> bool {
        Op op;
        op.command = command;
        op.wireFrom = fileSize(wireLog);
        op.start = wallNow();
        const std::string line = command + "\n";
        std::string reply;
        const bool sent = ::write(host.in, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        const bool got = sent && child::readLine(host.out, host.buffered, reply, kOpTimeoutS);
        op.end = wallNow();
        op.wireTo = fileSize(wireLog);
        if (!got) {
            const int status = waitFor(hostPid, 0.5);
            problem = "\"" + command + "\": " +
                      (status > 128 ? "the host crashed (signal " + std::to_string(status - 128) + ")"
                                    : status >= 0 ? "the host exited (" + std::to_string(status) + ")"
                                                  : "no report within " + fmt("%.0f", kOpTimeoutS) + " s (hang)");
            return false;
        }
        op.ok = jfield(reply, "ok") == "true";
        op.report = reply;
        ops.push_back(op);
        return true;
    };

    std::mt19937_64 rng(opt.seed);
    long hwmStart = -1, hwmEnd = -1, rssStart = -1, rssEnd = -1, fdStart = -1, fdEnd = -1;
    long relinks = 0;
    double lastRa = 0, lastDec = -100;
    bool alive = run("link");
    if (alive && !ops.back().ok) problem = "the link failed: " + ops.back().report;
    for (long i = 0; alive && problem.empty() && i < opt.ops; ++i) {
        if (i == std::min<long>(kWarmupOps, opt.ops / 4)) {
            hwmStart = procStatusKb(hostPid, "VmHWM:");
            rssStart = procStatusKb(hostPid, "VmRSS:");
            fdStart = openDescriptors(hostPid);
        }
        const std::string c = nextCommand(rng, lastRa, lastDec);
        if (c == "rates") {
            alive = run("track on");
            continue;
        }
        if (c == "relink") {
            // The line closed and opened again: the link must come back whole.
            alive = run("unlink") && run("link");
            if (alive && !ops.back().ok && problem.empty()) problem = "the link failed again: " + ops.back().report;
            ++relinks;
            continue;
        }
        alive = run(c);
        if (alive && c == "status" && ops.back().ok) {
            lastRa = std::atof(jfield(ops.back().report, "ra_hours").c_str());
            lastDec = std::atof(jfield(ops.back().report, "dec_degrees").c_str());
        }
        if (alive && c == "park") alive = run("unpark");
    }
    if (alive) alive = run("status");  // the link still works at the end
    if (alive && !ops.back().ok && problem.empty()) problem = "the last position poll failed";
    hwmEnd = procStatusKb(hostPid, "VmHWM:");
    rssEnd = procStatusKb(hostPid, "VmRSS:");
    fdEnd = openDescriptors(hostPid);
    if (alive) run("unlink");
    ::close(host.in);
    const int hostStatus = waitFor(hostPid, 20.0);
    if (problem.empty() && (hostStatus > 128 || hostStatus < 0))
        problem = hostStatus < 0 ? "the host did not exit" : "the host crashed at exit";
    ::close(host.out);
    ::kill(simPid, SIGTERM);
    waitFor(simPid, 10.0);

    // ---- the line, command by command ----
    std::vector<std::size_t> boundaries;
    for (const Op& op : ops) boundaries.push_back(op.wireFrom);
    const soak::LineCheck line = soak::checkLine(slurp(simLog), slurp(wireLog), boundaries);
    if (!line.error.empty() && problem.empty()) problem = "line check: " + line.error;

    // ---- every reported position against the replies of its poll ----
    long positions = 0, positionsOff = 0;
    std::string positionDetail;
    std::size_t ci = 0;
    for (const Op& op : ops) {
        while (ci < line.commands.size() && line.commands[ci].wireOffset < op.wireFrom) ++ci;
        if (op.command != "status" || !op.ok) continue;
        const soak::Command *p1 = nullptr, *p2 = nullptr;
        for (std::size_t k = ci; k < line.commands.size() && line.commands[k].wireOffset < op.wireTo; ++k) {
            const auto& c = line.commands[k];
            if (!c.answered || c.errorReply) continue;
            if (c.text == "<1p?>") p1 = &c;
            if (c.text == "<2p?>") p2 = &c;
        }
        ++positions;
        const double ra = std::atof(jfield(op.report, "ra_hours").c_str());
        const double dec = std::atof(jfield(op.report, "dec_degrees").c_str());
        // The start as this program took it: the host prints its time to 10 ms only.
        const double when = op.start;
        const bool beyond = jfield(op.report, "beyond_pole") == "true";
        bool good = p1 && p2;
        if (good) {
            const double a1 = soak::replyValue(p1->reply), a2 = soak::replyValue(p2->reply);
            const double wantDec = beyond ? 90.0 - a2 : 90.0 + a2;
            // The driver asks the sidereal time after reading the axes, within the poll.
            const double ha = a1 / 15.0 + (beyond ? -6.0 : 6.0);
            const double raAtStart = host::localSiderealHours(when, kLon) - ha;
            double lag = std::fmod(ra - raAtStart, 24.0);
            if (lag < -12) lag += 24;
            if (lag > 12) lag -= 24;
            const double windowH = (op.end - when) / 3600.0 * 1.0028 + 1e-7;  // sidereal hours
            good = std::fabs(dec - wantDec) < 1e-6 && lag > -3e-7 && lag < windowH + 3e-7;
            if (!good && positionDetail.empty())
                positionDetail = op.report + " from " + p1->reply + " " + p2->reply;
        } else if (positionDetail.empty()) {
            positionDetail = op.report + " with no accepted axis reply found on the line";
        }
        if (!good) ++positionsOff;
    }

    // ---- every moving flag the host acted on against the replies it read it from ----
    // A status says "slewing" from axis 1's flag, or from axis 2's when axis 1 stands; a goto
    // waits until both say stopped, so the last pair it read must say so.
    long flags = 0, flagsOff = 0;
    std::string flagDetail;
    ci = 0;
    for (const Op& op : ops) {
        while (ci < line.commands.size() && line.commands[ci].wireOffset < op.wireFrom) ++ci;
        const bool isGoto = op.command.rfind("goto ", 0) == 0;
        if (!op.ok || (op.command != "status" && !isGoto)) continue;
        const soak::Command *t1 = nullptr, *t2 = nullptr;
        for (std::size_t k = ci; k < line.commands.size() && line.commands[k].wireOffset < op.wireTo; ++k) {
            const auto& c = line.commands[k];
            const bool read = c.answered && !c.errorReply;
            if (c.text == "<1t?>") {
                t1 = read ? &c : nullptr;
                t2 = nullptr;
            } else if (c.text == "<2t?>" && t1) {
                t2 = read ? &c : nullptr;
            }
        }
        if (!t1) continue;
        const bool moving1 = soak::replyValue(t1->reply) != 0.0;
        const bool moving2 = t2 && soak::replyValue(t2->reply) != 0.0;
        bool good;
        if (isGoto) {
            if (!t2) continue;
            good = !moving1 && !moving2;
        } else {
            if (!moving1 && !t2) continue;  // axis 2 not read: the driver says nothing of motion
            good = (jfield(op.report, "slewing") == "true") == (moving1 || moving2);
        }
        ++flags;
        if (!good) {
            ++flagsOff;
            if (flagDetail.empty())
                flagDetail = op.command + " -> " + op.report + " from " + t1->reply + (t2 ? " " + t2->reply : "");
        }
    }

    // ---- figures ----
    long failed = 0, recovered = 0;
    double longest = 0;
    std::string longestCmd;
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const double d = ops[i].end - ops[i].start;
        if (d > longest) {
            longest = d;
            longestCmd = ops[i].command.substr(0, ops[i].command.find(' '));
        }
        if (ops[i].ok) continue;
        ++failed;
        for (std::size_t k = i + 1; k < ops.size(); ++k)
            if (ops[k].ok) {
                ++recovered;
                break;
            }
    }
    // Where the time went, by kind of operation (on standard error, beside the figures).
    std::map<std::string, std::pair<long, double>> byKind;
    for (const Op& op : ops) {
        auto& k = byKind[op.command.substr(0, op.command.find(' '))];
        ++k.first;
        k.second += op.end - op.start;
    }
    std::string kinds;
    for (const auto& [name, k] : byKind)
        kinds += " " + name + "=" + std::to_string(k.first) + "x" + fmt("%.0f", 1000.0 * k.second / k.first) + "ms";
    std::fprintf(stderr, "soak: operations by kind (count x mean):%s\n", kinds.c_str());

    const std::string faults = soak::faultCounts(line);
    const long wrong = static_cast<long>(line.wrong) + positionsOff + flagsOff;
    std::printf("soak: seed=%llu operations=%zu exchanges=%zu faults: %s wrong-replies-accepted=%ld "
                "stale-duplicates-taken=%zu (replies checked %zu, positions checked %ld, moving flags checked %ld) failed=%ld recovered=%ld longest=%s %.2fs "
                "relinks=%ld descriptors: %ld -> %ld peak-memory-kB: start=%ld end=%ld (rss %ld -> %ld)\n",
                opt.seed, ops.size(), line.frames, faults.c_str(), wrong, line.stale, line.accepted, positions, flags, failed,
                recovered, longestCmd.c_str(), longest, relinks, fdStart, fdEnd, hwmStart, hwmEnd, rssStart,
                rssEnd);
    // The same figures as key=value words, for a run of many seeds to sum.
    std::printf("soak-figures: operations=%zu exchanges=%zu", ops.size(), line.frames);
    for (const char* k : {"late", "dup", "stray", "error", "drop", "hash", "lineend"})
        std::printf(" %s=%ld", k, line.faults.count(k) ? line.faults.at(k) : 0L);
    std::printf(" wrong=%ld stale=%zu replies=%zu positions=%ld flags=%ld failed=%ld recovered=%ld longest=%.3f longest-op=%s "
                "relinks=%ld fd-start=%ld fd-end=%ld hwm-start=%ld hwm-end=%ld\n",
                wrong, line.stale, line.accepted, positions, flags, failed, recovered, longest,
                longestCmd.empty() ? "-" : longestCmd.c_str(), relinks, fdStart, fdEnd, hwmStart, hwmEnd);
    std::fflush(stdout);
    soak::sayStale("soak", line);

    if (problem.empty()) problem = soak::lineProblem(line, "the host");
    if (problem.empty() && flagsOff)
        problem = std::to_string(flagsOff) + " moving flags not the ones the mount sent, first: " + flagDetail;
    if (problem.empty() && positionsOff)
        problem = std::to_string(positionsOff) + " reported positions not the mount's, first: " + positionDetail;
    if (problem.empty()) problem = soak::descriptorsGrew("the host", fdStart, fdEnd);
    if (problem.empty()) problem = soak::peakGrew("the host", hwmStart, hwmEnd, kMemoryGrowthKb);
    if (problem.empty()) problem = soak::tooFewExchanges(line.frames, opt.minExchanges);
    return soak::finish("mirelund_soak", problem, dir, opt.keep);
}
