#pragma once
// What the soak programs share around the check of the line: the options they all take, the
// folder of a run, the simulator under its faults, the draw of the mix, waiting for a child,
// the readings of a child's descriptors and memory in /proc, and the reasons to fail that every
// soak gives in the same words.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "LineCheck.h"

namespace soak {

using Clock = std::chrono::steady_clock;

double wallNow();                           // unix seconds
double secondsSince(Clock::time_point t);
std::string slurp(const std::string& path);  // the whole file; empty when it cannot be read
std::string fmt(const char* f, double v);    // one number through a printf format

// 0 after a normal exit, 128 + signal after a crash, -1 when it had to be killed.
using child::waitFor;

// From /proc: the open descriptors (-1 when the process is gone), what they are counted by
// target ("socket x2, /dev/pts/3 x1", for a message), a "Key:" line of status in kB (-1 when
// missing: "VmHWM:", "VmRSS:").
long openDescriptors(pid_t pid);
std::string descriptorKinds(pid_t pid);
long procStatusKb(pid_t pid, const char* key);

// The options every soak takes; each program adds its own fields and options.
struct Options {
    explicit Options(long defaultOps) : ops(defaultOps) {}
    long ops;
    long minExchanges = 0;
    unsigned long long seed = 1;
    std::map<std::string, double> shares = {{"late", 0.002}, {"dup", 0.01},  {"error", 0.004},
                                            {"hash", 0.005}, {"drop", 0.002}, {"stray", 0.01},
                                            {"lineend", 0.001}};
    std::string keep;
};

// Reads --ops N, --seed S, --min-exchanges N, --keep DIR and --share KIND=P into opt, and hands
// every other option to own(option, value): own calls value() for the option's value and says
// whether it knew the option. A missing value ends the program with status 2; an unknown
// option or a bad --share is said on standard error (after "program: ") and returns 2; else 0.
// MIRELUND_SOAK_OPS, when set and not empty, then overrides --ops (and drops --min-exchanges,
// which only guards the default length).
using Value = std::function<std::string()>;
int readOptions(const char* program, int argc, char** argv, Options& opt,
                const std::function<bool(const std::string& option, const Value& value)>& own);

// The run's folder, emptied: DIR of --keep, or STEM-PID in the temporary folder.
std::string runFolder(const std::string& keep, const std::string& stem);

// The simulator of a run: quick slews, so the run spends its time on the line, the faults at
// the given shares, its JSON log at simLog and its standard error in DIR/sim-stderr.txt. Waits
// up to 10 s for the device it prints. False when no pipe could be made; device stays empty
// when the simulator printed none (it is left to the caller then).
struct Simulator {
    pid_t pid = -1;
    std::string device;
};
bool startSimulator(const std::string& program, const std::string& dir, const std::string& simLog,
                    unsigned long long seed, const std::map<std::string, double>& shares, Simulator& sim);

// One kind of operation from a table of weights, drawn from rng: the same seed, the same mix.
using Weights = std::vector<std::pair<const char*, int>>;
std::string pickKind(const Weights& weights, std::mt19937_64& rng);

// The faults the simulator injected, as the figure lines print them: "late=N dup=N ... lineend=N".
std::string faultCounts(const LineCheck& line);

// On standard error after "prefix: ", when the line check took any: the same query's earlier
// answer taken for the later sending's.
void sayStale(const char* prefix, const LineCheck& line);

// The reasons to fail, each empty when there is none. lineProblem: frames that `sender` ("the
// host") sent but the simulator did not count, then replies accepted for the wrong command.
// descriptorsGrew, peakGrew: `who`'s open descriptors or peak memory (by more than allowedKb)
// between the reading after the warm-up and the one at the end, or a reading that failed.
std::string lineProblem(const LineCheck& line, const std::string& sender);
std::string descriptorsGrew(const std::string& who, long start, long end);
std::string peakGrew(const std::string& who, long startKb, long endKb, long allowedKb);
std::string tooFewExchanges(std::size_t frames, long minExchanges);

// The end of a run: a problem is said on standard error after "program: FAILED: ", with the
// folder its logs are kept in, and gives 1; else the folder goes (unless --keep named it) and 0.
int finish(const char* program, const std::string& problem, const std::string& dir, const std::string& keep);

}  // namespace soak
