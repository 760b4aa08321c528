#pragma once
// The real pieces for end-to-end tests: the simulator on a pseudo-terminal, the bench host
// as a child process speaking JSON lines, and readers for the simulator's log.

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// A flat view of one JSON object: nested objects become "outer.inner" keys; strings keep
// their text, numbers and booleans their literal.
using Json = std::map<std::string, std::string>;
std::optional<Json> parseJson(const std::string& line);
double num(const Json& j, const std::string& key);  // NaN when absent
bool flag(const Json& j, const std::string& key);
std::string str(const Json& j, const std::string& key);

double unixNow();

struct Frame {
    double t;           // simulator seconds
    std::string frame;  // as received from the host
};
struct SimState {
    double t;
    double a1, a2;
    double track1, track2;
    bool moving;               // either axis
    bool moving1 = false, moving2 = false;
};

// One axis's move as the controller saw it: from its first move frame ("<1v15.0...") to the
// tracking frame that ended its last run ("<1ve..."); the driver's end of a move stops both
// axes, so a move that went on across the other's end shows as more than one run.
struct AxisMoveSeen {
    double start = -1, end = -1;  // simulator seconds; -1 when never seen
    int runs = 0;
    double lengthMs() const { return (end - start) * 1000.0; }
};
AxisMoveSeen axisMoveSeen(const std::vector<Frame>& frames, char axis, size_t from = 0);

class Sim {
public:
    explicit Sim(const std::string& dir, std::vector<std::string> extra = {});
    ~Sim();
    const std::string& device() const { return device_; }
    bool running() const { return pid_ > 0; }
    void kill();                 // SIGKILL, as if the cable were pulled
    void signal(int signo);      // SIGSTOP: a controller that hangs; SIGCONT: it reads on
    // Wall time at the simulator's t = 0: as its log's start line gives it, read on the
    // simulator's own clocks (before that line is there: the moment it was started, a few
    // milliseconds early).
    double startUnix() const;

    std::vector<Json> log() const;
    std::vector<Frame> received() const;  // frames from the host, in order
    std::vector<SimState> states() const;
    // The first logged time at or after `from` from which both axes stood (no goto or move)
    // to the end of the log; -1 while they still move.
    double stoodAfter(double from) const;
    // Whether the last logged state has an axis moving.
    bool moving() const;

    // Waiting on the log, for tests that would otherwise sleep. Each gives up at its deadline.
    // Simulator seconds now, on the wall clock against the start its log gives.
    double now() const { return unixNow() - startUnix(); }
    // The first state logged at or after simulator time t; empty at the deadline.
    std::optional<SimState> stateAt(double t, double timeoutS = 5.0) const;
    // The first state logged from now on: where the axes are after what came before the call.
    std::optional<SimState> stateNow(double timeoutS = 5.0) const { return stateAt(now(), timeoutS); }
    // Whether the log came to show an axis moving.
    bool waitMoving(double timeoutS = 10.0) const;
    // stoodAfter(from), once a state logged from now on shows both axes standing; -1 when they
    // still moved at the deadline.
    double waitStood(double from, double timeoutS = 5.0) const;
    // Whether the frames received came to satisfy `holds`.
    template <class Condition>
    bool waitReceived(Condition&& holds, double timeoutS = 5.0) const {
        return waitLog([&] { return holds(received()); }, timeoutS);
    }

private:
    static bool waitLog(const std::function<bool()>& holds, double timeoutS);
    pid_t pid_ = -1;
    std::string device_, logPath_;
    mutable double startUnix_ = 0;
    mutable bool startRead_ = false;
};

class Host {
public:
    Host(const std::string& dir, std::vector<std::string> options);
    ~Host();
    // Sends one command line and returns its JSON report (empty on timeout or exit).
    std::optional<Json> run(const std::string& command, double timeoutS = 60.0);
    // The same in two steps, for a command that is to be interrupted.
    bool send(const std::string& command);
    std::optional<Json> report(double timeoutS = 60.0);
    // The progress lines that came before the last report.
    const std::vector<Json>& progress() const { return progress_; }
    void signal(int signo);
    pid_t pid() const { return pid_; }
    // Closes our end of the host's standard output, as a reader that went away would.
    void closeOutput();
    // Closes standard input and waits; the exit status, or -1 when it had to be killed.
    int finish(double timeoutS = 20.0);
    std::string stderrText() const;

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string buffered_, errPath_;
    std::vector<Json> progress_;
};

// Runs the host once with a command line; gives the exit status and standard output.
int runHostOnce(const std::vector<std::string>& args, std::string& out, std::string& err);

// Site of every end-to-end session.
constexpr double kLat = 50.0, kLon = 10.0;

// The sky position the simulator's axes point at, read through the two-sided northern axis
// mapping at the simulator's time.
void axesToSky(double a1, double a2, double unixTime, double& raHours, double& decDeg);
double separationArcsec(double ra1, double dec1, double ra2, double dec2);
double lstNow();  // local sidereal time at the test site, hours
// An hour value as a command takes it, six decimals, brought into 0..24.
std::string hours(double h);
// A degree value as a command takes it: signed, six decimals.
std::string degrees(double d);

std::string tempDir(const std::string& name);
std::string slurp(const std::string& path);

}  // namespace e2e
