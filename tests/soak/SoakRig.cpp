/*
 * Carries a soak run from its command line to its exit status, with readings of a child process in
 * between. A run first fills its options, then empties its folder, and only then starts the
 * simulator, whose standard error goes to a file in that folder. Later the /proc readers give
 * figures at two moments, and the functions that compare them return a sentence for a failure or
 * an empty string. The caller passes the sentence it settles on to finish, which turns it into the
 * exit status. Nothing is kept here between calls.
 */
#include "SoakRig.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "ChildProcess.h"

namespace fs = std::filesystem;

namespace soak {

// Uses the system clock because soak.cpp derives sidereal time from it; elapsed times use the
// steady clock, which setting the time doesn't disturb.
double wallNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The format must take exactly one double; a result longer than 63 characters is cut.
std::string fmt(const char* f, double v) {
    char b[64];
    std::snprintf(b, sizeof b, f, v);
    return b;
}

long openDescriptors(pid_t pid) {
    std::error_code ec;
    long n = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        ++n;
    // An error part way through also gives -1, so a partial count is never returned.
    return ec ? -1 : n;
}

std::string descriptorKinds(pid_t pid) {
    std::map<std::string, int> kinds;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string target = fs::read_symlink(it->path(), ec).string();
        // A descriptor may close between the listing and this read; it is skipped, and the
        // increment sets ec afresh, so the loop goes on.
        if (ec) continue;
        // Drops the inode number so that descriptors of one kind count together: "socket:[4711]"
        // becomes "socket".
        if (const std::size_t colon = target.find(":["); colon != std::string::npos) target.resize(colon);
        ++kinds[target];
    }
    std::string out;
    for (const auto& [k, n] : kinds) out += (out.empty() ? "" : ", ") + k + " x" + std::to_string(n);
    return out;
}

long procStatusKb(pid_t pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key) + 1);
    return -1;
}

int readOptions(const char* program, int argc, char** argv, Options& opt,
                const std::function<bool(const std::string& option, const Value& value)>& own) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Captures i by reference, so taking a value also moves the loop past it. It must be
        // called once per option that has a value, by own as well.
        const Value value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s: %s needs a value\n", program, a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        // Text that is not a number becomes 0 here, so the range is left to the caller to check.
        if (a == "--ops") opt.ops = std::atol(value().c_str());
        else if (a == "--seed") opt.seed = std::strtoull(value().c_str(), nullptr, 10);
        else if (a == "--min-exchanges") opt.minExchanges = std::atol(value().c_str());
        else if (a == "--keep") opt.keep = value();
        else if (a == "--share") {
            const std::string kv = value();
            const std::size_t eq = kv.find('=');
            // Only kinds already in opt.shares are accepted, so the defaults there are also the
            // list of valid names.
            if (eq == std::string::npos || !opt.shares.count(kv.substr(0, eq))) {
                std::fprintf(stderr, "%s: --share KIND=P, KIND one of late dup error hash drop stray lineend\n", program);
                return 2;
            }
            opt.shares[kv.substr(0, eq)] = std::atof(kv.c_str() + eq + 1);
        } else if (!own(a, value)) {
            std::fprintf(stderr, "%s: unknown option %s\n", program, a.c_str());
            return 2;
        }
    }
    if (const char* env = std::getenv("MIRELUND_SOAK_OPS"); env && *env) {
        opt.ops = std::atol(env);
        opt.minExchanges = 0;
    }
    return 0;
}

std::string runFolder(const std::string& keep, const std::string& stem) {
    const std::string dir =
        keep.empty() ? (fs::temp_directory_path() / (stem + "-" + std::to_string(::getpid()))).string() : keep;
    // Deletes whatever the folder held, a --keep folder included, so logs of an earlier run can't
    // mix with this one's.
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

bool startSimulator(const std::string& program, const std::string& dir, const std::string& simLog,
                    unsigned long long seed, const std::map<std::string, double>& shares, Simulator& sim) {
    std::vector<std::string> simArgv = {program, "--log", simLog, "--seed", std::to_string(seed),
                                        "--slew-speed", "720000", "--accel", "7200000"};
    // Each share becomes two arguments, such as "--fault-late" and "0.002000".
    for (const auto& [kind, p] : shares) {
        simArgv.push_back("--fault-" + kind);
        simArgv.push_back(fmt("%.6f", p));
    }
    child::Piped p = child::spawn(simArgv, dir + "/sim-stderr.txt");
    if (p.pid < 0) return false;
    // Set before the wait, so the caller can still stop the simulator when no device arrives.
    sim.pid = p.pid;
    std::string device;
    const bool simUp = child::readLine(p.out, p.buffered, device, 10.0);
    ::close(p.out);
    if (simUp) sim.device = device;
    return true;
}

std::string pickKind(const Weights& weights, std::mt19937_64& rng) {
    int total = 0;
    for (const auto& w : weights) total += w.second;
    // The weights must add up to at least 1, or the range is empty. Each kind owns a stretch as
    // long as its weight: with 600 then 140, a draw of 650 passes the first, leaves 50 and picks
    // the second. Reordering the table changes the mix a seed gives.
    int r = std::uniform_int_distribution<int>(0, total - 1)(rng);
    std::string kind;
    for (const auto& w : weights) {
        if (r < w.second) {
            kind = w.first;
            break;
        }
        r -= w.second;
    }
    return kind;
}

std::string faultCounts(const LineCheck& line) {
    std::string faults;
    // The fixed list sets the order and prints 0 for a kind the summary lacks, where at() alone
    // would throw.
    for (const char* k : {"late", "dup", "stray", "error", "drop", "hash", "lineend"})
        faults += std::string(faults.empty() ? "" : " ") + k + "=" +
                  std::to_string(line.faults.count(k) ? line.faults.at(k) : 0);
    return faults;
}

void sayStale(const char* prefix, const LineCheck& line) {
    // A count above zero needs at least one detail, since front() is called on the list.
    if (line.stale)
        std::fprintf(stderr, "%s: the same query's earlier answer, still on its way when it went out again, "
                             "taken %zu times (no reader of the line can tell it apart), first: %s\n",
                     prefix, line.stale, line.staleDetails.front().c_str());
}

std::string lineProblem(const LineCheck& line, const std::string& sender) {
    // Compared first, because a differing frame count is reported ahead of wrong replies.
    // line.error is not looked at here; the caller reports it.
    if (line.frames != line.simFrames)
        return sender + " sent " + std::to_string(line.frames) + " frames, the simulator counted " +
               std::to_string(line.simFrames);
    if (line.wrong)
        return std::to_string(line.wrong) + " replies accepted for the wrong command, first: " + line.wrongDetails.front();
    return {};
}

std::string descriptorsGrew(const std::string& who, long start, long end) {
    // There is no allowance: 12 to 13 already fails.
    if (start < 0 || end > start)
        return who + "'s open descriptors grew from " + std::to_string(start) + " to " + std::to_string(end);
    return {};
}

std::string peakGrew(const std::string& who, long startKb, long endKb, long allowedKb) {
    // The limit itself passes: with 512 allowed, 8000 to 8512 is accepted and 8513 fails.
    if (startKb < 0 || endKb - startKb > allowedKb)
        return who + "'s peak memory grew from " + std::to_string(startKb) + " to " + std::to_string(endKb) + " kB";
    return {};
}

std::string tooFewExchanges(std::size_t frames, long minExchanges) {
    // With the default minimum of 0 this cannot fail.
    if (static_cast<long>(frames) < minExchanges)
        return "only " + std::to_string(frames) + " exchanges, fewer than the " + std::to_string(minExchanges) +
               " this run must reach";
    return {};
}

int finish(const char* program, const std::string& problem, const std::string& dir, const std::string& keep) {
    if (!problem.empty()) {
        std::fprintf(stderr, "%s: FAILED: %s\n(logs kept in %s)\n", program, problem.c_str(), dir.c_str());
        return 1;
    }
    if (keep.empty()) fs::remove_all(dir);
    return 0;
}

}  // namespace soak
