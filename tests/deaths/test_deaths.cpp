// Every way a front end can die or freeze while the mount moves, for each of the three: the
// mount stops (both axes' stop frames, and no axis moving) within 1.5 s on the simulator's log.
// The signals the front end takes stop through its session; the rest (SIGKILL, the signals that
// end it outright, abort(), a crash, SIGSTOP) are the guardian's. One table, its cases run side
// by side, each with its own simulator, folders and ports.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "ChildProcess.h"
#include "FreePort.h"
#include "IndiRig.h"
#include "Rig.h"
#include "Waiting.h"

namespace {

struct Death {
    std::string name;
    int signo;           // 0: the front end dies by itself (inject)
    const char* inject;  // MIRELUND_TEST_DEATH in a test build: abort, throw or crash
};

// Every signal whose default ends or stops a process, and the deaths no signal is sent for.
std::vector<Death> deaths() {
    std::vector<Death> d;
    const int ending[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP,   SIGABRT, SIGBUS,    SIGFPE,
                          SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM,   SIGTERM, SIGSTKFLT, SIGXCPU,
                          SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR,    SIGSYS,  SIGKILL,   SIGSTOP, SIGTSTP};
    for (int s : ending) d.push_back({sigabbrev_np(s), s, nullptr});
    for (int s : {SIGRTMIN, SIGRTMIN + 1, SIGRTMAX - 1, SIGRTMAX})
        d.push_back({"RT" + std::to_string(s), s, nullptr});
    for (const char* how : {"abort", "throw", "crash"}) d.push_back({how, 0, how});
    return d;
}

// A front end of one kind, moving an axis on its own simulator in its own folder.
class Moving {
public:
    explicit Moving(const std::string& kind, const Death& d)
        : dir(e2e::tempDir("death-" + kind + "-" + d.name)), sim_(std::make_unique<e2e::Sim>(dir)), sim(sim_.get()) {}
    virtual ~Moving() = default;
    virtual pid_t pid() = 0;
    const std::string dir;

private:
    std::unique_ptr<e2e::Sim> sim_;

public:
    e2e::Sim* const sim;
};

// Forks and environment changes of the cases are one at a time: a front end started while
// another case's MIRELUND_TEST_DEATH is set would die of it.
std::mutex gSpawn;

// The process is gone, or only its exit status waits to be read.
bool dead(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return true;
    const auto close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

char state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return '?';
    const auto close = stat.rfind(')');
    return close == std::string::npos ? '?' : stat[close + 2];
}

// The simulator's time now, from its own log: its last line, which is never later than now.
// The wall clock would run ahead of it by the simulator's start-up.
double simNow(const e2e::Sim& sim) {
    double t = 0;
    for (const e2e::Json& j : sim.log()) t = std::max(t, e2e::num(j, "t"));
    return t;
}

// How soon after a death both axes must stand.
constexpr double kBoundS = 1.5;

// One case: the death while the axis moves, then the simulator's log. Empty when it stopped.
std::string one(const Death& d, const std::function<std::unique_ptr<Moving>(const Death&)>& start,
                double& took) {
    std::unique_ptr<Moving> m;
    try {
        m = start(d);
    } catch (const std::exception& e) {
        return std::string("could not start: ") + e.what();
    }
    if (!m) return "could not start";
    const pid_t pid = m->pid();
    // From the signal; an injected death comes at the first beat, which is a moment into the
    // motion, so it counts from the motion's start.
    const double at = simNow(*m->sim);
    if (d.signo) {
        if (!m->sim->moving()) return "nothing moved before the signal";
        ::kill(pid, d.signo);
    } else if (!waiting::until([&] { return dead(pid); }, 5.0)) {
        return "the injected death did not happen";
    }
    std::string fault;
    // Both axes stand: the session's own stop ends a jog with each axis's tracking frame, the
    // guardian with each axis's stop frame. Then they stay standing to the bound's end, as a
    // state logged there shows.
    double stood = m->sim->waitStood(at, 10.0);
    if (stood >= 0 && !m->sim->stateAt(at + kBoundS)) fault = "the simulator logged nothing more";
    if (stood >= 0 && m->sim->stoodAfter(at) != stood) fault = "an axis moved again after it stood";
    bool movedAfter = false;
    // It moved at the death (the last state before it), or after it.
    for (const e2e::SimState& st : m->sim->states()) movedAfter = st.t < at ? st.moving : movedAfter || st.moving;
    if (!movedAfter) fault = "nothing moved to be stopped";
    else if (stood < 0) fault = "an axis still moves";
    else if (stood - at > kBoundS) fault = "stood only " + std::to_string(stood - at) + " s after";
    took = stood - at;
    if (fault.empty() && d.signo == SIGTSTP && !waiting::until([&] { return state(pid) == 'T'; }, 5.0))
        fault = "not suspended after the stop";
    if (d.signo == SIGSTOP || d.signo == SIGTSTP) {
        ::kill(pid, SIGKILL);
        ::kill(pid, SIGCONT);
    }
    const std::string dir = m->dir;
    m.reset();
    if (fault.empty()) std::filesystem::remove_all(dir);
    return fault;
}

void everyDeath(const std::function<std::unique_ptr<Moving>(const Death&)>& start) {
    const std::vector<Death> all = deaths();
    std::vector<std::string> faults(all.size());
    std::vector<double> took(all.size(), -1);
    std::vector<std::thread> running;
    std::atomic<size_t> next{0};
    // A few cases at a time: each is two or three processes that mostly wait.
    for (int t = 0; t < 8; ++t)
        running.emplace_back([&] {
            for (size_t i; (i = next++) < all.size();) faults[i] = one(all[i], start, took[i]);
        });
    for (auto& t : running) t.join();
    size_t slowest = 0;
    double frozen = -1;
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(faults[i], "") << all[i].name;
        if (all[i].signo == SIGSTOP) frozen = took[i];
        else if (took[i] > took[slowest]) slowest = i;
    }
    // For the reader, not a check: the simulator's log tells it to within its 0.1 s states.
    std::printf("slowest stop: %.2f s after %s; after SIGSTOP (a missed beat): %.2f s\n", took[slowest],
                all[slowest].name.c_str(), frozen);
}

// --- the bench host -------------------------------------------------------------------------

class HostMoving : public Moving {
public:
    explicit HostMoving(const Death& d) : Moving("host", d) {
        {
            std::lock_guard<std::mutex> l(gSpawn);
            if (d.inject) ::setenv("MIRELUND_TEST_DEATH", d.inject, 1);
            host_ = std::make_unique<e2e::Host>(dir, std::vector<std::string>{"--port", sim->device()});
            ::unsetenv("MIRELUND_TEST_DEATH");
        }
        if (!host_->run("link", 30.0)) throw std::runtime_error("no link");
        host_->send("jog 0 8x 30");
        if (!d.inject) sim->waitMoving(5.0);
    }
    ~HostMoving() override {
        host_->signal(SIGKILL);
        host_->finish(5.0);
    }
    pid_t pid() override { return host_->pid(); }

private:
    std::unique_ptr<e2e::Host> host_;
};

TEST(Deaths, TheBenchHostStopsTheMountOnEveryDeath) {
    everyDeath([](const Death& d) { return std::make_unique<HostMoving>(d); });
}

// --- the Alpaca server ----------------------------------------------------------------------

class AlpacaMoving : public Moving {
public:
    explicit AlpacaMoving(const Death& d) : Moving("alpaca", d) {
        for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) start(d);
        if (pid_ < 0) throw std::runtime_error("the server did not start: " + e2e::slurp(dir + "/server-stderr.txt"));
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(30, 0);
        std::string refused;
        auto put = [&](const std::string& member, const httplib::Params& p) {
            auto r = c.Put("/api/v1/telescope/0/" + member, p);
            if (refused.empty() && (!r || r->status != 200 || r->body.find("\"ErrorNumber\":0") == std::string::npos))
                refused = "PUT " + member + ": " + (r ? r->body : std::string("no answer"));
        };
        put("connected", {{"Connected", "true"}});
        put("moveaxis", {{"Axis", "0"}, {"Rate", "0.03342459698"}});  // 8x sidereal
        if (!refused.empty()) {
            // A constructor that throws runs no destructor of its own.
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            throw std::runtime_error(refused);
        }
        if (!d.inject) sim->waitMoving(5.0);
    }
    ~AlpacaMoving() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() override { return pid_; }

private:
    void start(const Death& d) {
        port_ = loopback::freePort(SOCK_STREAM);
        std::vector<std::string> argv = {MIRELUND_ALPACA, "--plugin", MIRELUND_PLUGIN, "--port", sim->device(),
                                         "--config", dir + "/alpaca.ini", "--http-port", std::to_string(port_),
                                         "--discovery-port", std::to_string(loopback::freePort(SOCK_DGRAM)),
                                         "--lat", std::to_string(e2e::kLat), "--lon", std::to_string(e2e::kLon)};
        child::Piped server;
        {
            std::lock_guard<std::mutex> l(gSpawn);
            if (d.inject) ::setenv("MIRELUND_TEST_DEATH", d.inject, 1);
            server = child::spawn(argv, dir + "/server-stderr.txt");
            ::unsetenv("MIRELUND_TEST_DEATH");
        }
        if (server.pid < 0) return;
        std::string line;
        const bool ok = child::readLine(server.out, server.buffered, line, 20.0);
        ::close(server.out);
        if (ok && line.find("listening") != std::string::npos) {
            pid_ = server.pid;
            return;
        }
        ::kill(server.pid, SIGKILL);
        ::waitpid(server.pid, nullptr, 0);
    }
    pid_t pid_ = -1;
    int port_ = 0;
};

TEST(Deaths, TheAlpacaServerStopsTheMountOnEveryDeath) {
    everyDeath([](const Death& d) { return std::make_unique<AlpacaMoving>(d); });
}

// --- the INDI driver ------------------------------------------------------------------------

#ifdef INDI_DRIVER
const std::string kDev = "Mirelund Telescope";

class IndiMoving : public Moving {
public:
    explicit IndiMoving(const Death& d) : Moving("indi", d) {
        std::vector<std::string> env{"INDIDEV=" + kDev};
        if (d.inject) env.push_back(std::string("MIRELUND_TEST_DEATH=") + d.inject);
        {
            std::lock_guard<std::mutex> l(gSpawn);
            server_ = std::make_unique<indi_e2e::Server>(dir, kDev, e2e::kLat, e2e::kLon, env);
        }
        if (!client_.connect(server_->port())) throw std::runtime_error("no indiserver");
        if (!client_.waitFor([&] { return client_.has(kDev + ".DEVICE_PORT.PORT"); }, 10))
            throw std::runtime_error("no driver: " + server_->log());
        client_.setText(kDev, "DEVICE_PORT", "PORT", sim->device());
        client_.setSwitch(kDev, "CONNECTION", "CONNECT");
        if (!client_.waitFor([&] { return client_.value(kDev + ".CONNECTION.CONNECT") == "On"; }, 15))
            throw std::runtime_error("no link: " + server_->log());
        driver_ = server_->driverPid();
        client_.setSwitch(kDev, "TELESCOPE_SLEW_RATE", "9x");
        client_.setSwitch(kDev, "TELESCOPE_MOTION_NS", "MOTION_NORTH");
        if (!d.inject) sim->waitMoving(5.0);
    }
    ~IndiMoving() override {
        if (driver_ > 0) ::kill(driver_, SIGKILL);
    }
    pid_t pid() override { return driver_; }

private:
    std::unique_ptr<indi_e2e::Server> server_;
    indi_e2e::Client client_;
    pid_t driver_ = -1;
};

TEST(Deaths, TheIndiDriverStopsTheMountOnEveryDeath) {
    everyDeath([](const Death& d) { return std::make_unique<IndiMoving>(d); });
}
#endif

}  // namespace
