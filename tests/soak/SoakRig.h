#pragma once
// What the soak programs share around the check of the line: the options they all take, the
// folder of a run, the simulator under its faults, waiting for a child, and the readings of a
// child's descriptors and memory in /proc.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>

namespace soak {

using Clock = std::chrono::steady_clock;

double wallNow();                           // unix seconds
double secondsSince(Clock::time_point t);
std::string slurp(const std::string& path);  // the whole file; empty when it cannot be read
std::string fmt(const char* f, double v);    // one number through a printf format

// 0 after a normal exit, 128 + signal after a crash, -1 when it had to be killed.
int waitFor(pid_t pid, double timeoutS);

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

}  // namespace soak
