// The Alpaca server against the bench host over the same pseudo-terminal to the simulator:
//   - a position read: GET rightascension against the bench host's `status`, round trips
//   - a stop: PUT abortslew against the bench host's `abort`, from the request to the moment
//     the simulator received "<1x>"; for the server also in the middle of a slew, with four
//     other clients polling.
// Usage: perf_alpaca [N]   (N reads and N stops of each; default 200 and 20)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "ChildProcess.h"
#include "FreePort.h"
#include "SimLogTimes.h"

using nlohmann::json;
using simlog::receivedAt;
using namespace std::chrono_literals;

namespace {

// Wall time, not a steady clock, because the simulator's log times are placed on the same axis
// through the anchor. A clock adjusted during the run would shift the figures.
double unixNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// Works on a copy, so the caller's order stays. An even count gives the upper of the two middle
// values: 1, 2, 3, 4 gives 3. No values give NAN.
double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The index is p times the count, cut to a whole number and held to the last element: of 200
// values, 0.95 picks index 190 and 1.0 picks index 199, the largest.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

using loopback::freePort;

using Child = child::Piped;
using child::spawn;

// Closing the input first lets a child that reads it see the end. The wait has no time limit, so
// the signal must be one the child ends on. The descriptors are not reset, so this is called once
// for each child.
void end(Child& c, int sig) {
    if (c.in >= 0) close(c.in);
    if (c.pid > 0) {
        kill(c.pid, sig);
        waitpid(c.pid, nullptr, 0);
    }
    if (c.out >= 0) close(c.out);
}

// For each request time, how long until the simulator next received the frame.
std::vector<double> toFrame(const std::vector<double>& sent, const std::vector<double>& received) {
    // The received times must be in ascending order, as the log has them. Sent at 10.000 with
    // frames at 9.990 and 10.004 gives 4 ms. A request with no later frame adds nothing, so the
    // result can be shorter than the list of requests.
    std::vector<double> out;
    for (double s : sent) {
        auto it = std::lower_bound(received.begin(), received.end(), s);
        if (it != received.end()) out.push_back((*it - s) * 1000.0);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 200;
    // A tenth of the reads but at least five: 200 reads give 20 stops, 20 reads give 5.
    const int stops = std::max(5, n / 10);
    char tmpl[] = "/tmp/mirelund-perf-alpaca.XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string tty = dir + "/tty", simLog = dir + "/sim.jsonl";

    // The simulator; its clock starts as it prints the device, which anchors its log to ours.
    Child sim = spawn({MIRELUND_SIM, "--link", tty, "--log", simLog}, dir + "/sim-stderr.txt", false);
    std::string line;
    if (!child::readLine(sim.out, sim.buffered, line, 10)) return 1;
    // Must follow the simulator's first line directly: a delay of 2 ms here would put each logged
    // frame 2 ms later and lengthen each stop by as much.
    const double anchor = unixNow();

    // The bench host.
    Child hostProc = spawn({MIRELUND_HOST, "--plugin", MIRELUND_PLUGIN, "--json", "--no-gui", "--lat", "50",
                            "--lon", "10", "--config", dir + "/host.ini", "--port", tty},
                           dir + "/host-stderr.txt", true);
    // One line out, one line back. The reply has to be read before the next command goes out, or
    // later calls would time the answer to an earlier one.
    auto run = [&](const std::string& cmd) {
        const std::string l = cmd + "\n";
        if (write(hostProc.in, l.data(), l.size()) != static_cast<ssize_t>(l.size())) std::exit(1);
        std::string reply;
        if (!child::readLine(hostProc.out, hostProc.buffered, reply, 60)) std::exit(1);
        return reply;
    };
    run("link");
    std::vector<double> hostStatus, hostAbortSent;
    for (int i = 0; i < n; ++i) {
        const double t0 = unixNow();
        run("status");
        hostStatus.push_back((unixNow() - t0) * 1000.0);
    }
    for (int i = 0; i < stops; ++i) {
        hostAbortSent.push_back(unixNow());
        run("abort");
        // The gap gives a stop's frame time to arrive before the next request is stamped, so that
        // it is not taken for the next one's.
        std::this_thread::sleep_for(20ms);
    }
    // The host has to let go of the line before the server opens it. Its frames are read from the
    // log before the server starts, so a stop of the server's cannot be counted for the host.
    run("unlink");
    end(hostProc, SIGTERM);
    const std::vector<double> hostAbort = toFrame(hostAbortSent, receivedAt(simLog, "<1x>", anchor));

    // The Alpaca server on the same line.
    const int port = freePort(SOCK_STREAM);
    Child server = spawn({MIRELUND_ALPACA, "--plugin", MIRELUND_PLUGIN, "--port", tty, "--lat", "50", "--lon", "10",
                          "--config", dir + "/alpaca.ini", "--http-port", std::to_string(port), "--discovery-port",
                          "0"},
                         dir + "/server-stderr.txt", false);
    if (!child::readLine(server.out, server.buffered, line, 20)) return 1;
    httplib::Client c("127.0.0.1", port);
    c.Put("/api/v1/telescope/0/connected", "Connected=true", "application/x-www-form-urlencoded");
    // Gives the server time to have a position to serve; the first read that is not a 200 ends the
    // run.
    std::this_thread::sleep_for(500ms);
    std::vector<double> get;
    for (int i = 0; i < n; ++i) {
        const double t0 = unixNow();
        auto r = c.Get("/api/v1/telescope/0/rightascension");
        if (!r || r->status != 200) return 1;
        get.push_back((unixNow() - t0) * 1000.0);
    }
    std::vector<double> idleSent, slewSent;
    for (int i = 0; i < stops; ++i) {
        idleSent.push_back(unixNow());
        c.Put("/api/v1/telescope/0/abortslew", "", "application/x-www-form-urlencoded");
        std::this_thread::sleep_for(20ms);
    }
    // Mid-slew, with four other clients polling.
    std::atomic<bool> done{false};
    std::vector<std::thread> pollers;
    for (int i = 0; i < 4; ++i)
        pollers.emplace_back([&] {
            httplib::Client p("127.0.0.1", port);
            while (!done) p.Get("/api/v1/telescope/0/rightascension");
        });
    for (int i = 0; i < stops; ++i) {
        // The target alternates between 14 h and 2 h, so each goto asks for a place 12 hours from
        // the one before and leaves the mount far to go when the stop comes.
        const std::string body = "RightAscension=" + std::to_string(i % 2 ? 2.0 : 14.0) + "&Declination=20";
        c.Put("/api/v1/telescope/0/slewtocoordinatesasync", body, "application/x-www-form-urlencoded");
        std::this_thread::sleep_for(300ms);
        slewSent.push_back(unixNow());
        c.Put("/api/v1/telescope/0/abortslew", "", "application/x-www-form-urlencoded");
        std::this_thread::sleep_for(50ms);
    }
    // The pollers hold references to done and port, so they must be joined before these go out of
    // scope.
    done = true;
    for (auto& t : pollers) t.join();
    end(server, SIGTERM);
    end(sim, SIGTERM);
    // Read after both processes have ended, so no frame is still to come. The list also holds the
    // bench host's stops, but those lie before the request times used here and the search passes
    // over them.
    const std::vector<double> x = receivedAt(simLog, "<1x>", anchor);
    const std::vector<double> idle = toFrame(idleSent, x), slewing = toFrame(slewSent, x);

    std::printf("position read, round trip (ms): bench host `status` median %.2f p95 %.2f; "
                "GET rightascension median %.2f p95 %.2f; ratio %.3f\n",
                median(hostStatus), percentile(hostStatus, 0.95), median(get), percentile(get, 0.95),
                median(get) / median(hostStatus));
    std::printf("stop to \"<1x>\" (ms): bench host `abort` median %.2f; PUT abortslew median %.2f (ratio %.2f); "
                "mid-slew with four pollers median %.2f max %.2f (ratio %.2f)\n",
                median(hostAbort), median(idle), median(idle) / median(hostAbort), median(slewing),
                percentile(slewing, 1.0), median(slewing) / median(hostAbort));
    std::printf("(%d reads, %d stops each; the server's reads come from the status its monitor keeps, "
                "at most two poll intervals old)\n", n, stops);
    // The exit code tells only whether the directory was removed; the figures themselves are
    // printed, not judged.
    std::string rm = "rm -rf " + dir;
    return std::system(rm.c_str()) == 0 ? 0 : 1;
}
