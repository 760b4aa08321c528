// The INDI driver's stop under load, through a real indiserver to the simulator: a client's
// abort during a jog to the stop's first frame on the wire, idle and while
//   - 100 other clients each send their getProperties at once;
//   - one other client sends 10 000 or 20 000 nested XML elements;
// each as a ratio against the idle stop. Then what a burst of 5 000 aborts in one write puts on
// the line, and the driver's memory over 3 000 connections that each ask for the properties.
// Times are wall times against the simulator's log mapped to wall time from its start: the
// few milliseconds of that mapping are common to every figure.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "IndiRig.h"
#include "Rig.h"
#include "SessionOnSim.h"

namespace {

const std::string kDev = "MirelundPro";

void sleepS(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

double median(std::vector<double> v) {
    if (v.empty()) return std::nan("");
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A raw connection to indiserver that never reads: for the loads.
int rawConnect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void sendAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        const ssize_t w = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (w <= 0) return;
        off += static_cast<size_t>(w);
    }
}

// Reads what is waiting for up to `seconds`, so indiserver does not hold the connection back.
void drain(int fd, double seconds) {
    const double end = indi_e2e::steadyNow() + seconds;
    char buf[65536];
    while (indi_e2e::steadyNow() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) return;
    }
}

long rssKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

struct Rig {
    std::string dir = e2e::tempDir("bench-indi-load");
    e2e::Sim sim{dir};
    indi_e2e::Server server{dir, kDev, e2e::kLat, e2e::kLon};
    indi_e2e::Client client;
    double offset = 0;

    bool up() {
        if (!client.connect(server.port())) return false;
        client.waitFor([&] { return client.has(kDev + ".DEVICE_PORT.PORT"); }, 10);
        client.setText(kDev, "DEVICE_PORT", "PORT", sim.device());
        client.setSwitch(kDev, "CONNECTION", "CONNECT");
        return client.waitFor([&] { return client.value(kDev + ".CONNECTION.CONNECT") == "On"; }, 15);
    }
    int failed(const char* what) {
        std::fprintf(stderr, "perf_indi_load: %s\n", what);
        const auto m = client.messages();
        for (size_t i = m.size() > 8 ? m.size() - 8 : 0; i < m.size(); ++i) std::fprintf(stderr, "  %s\n", m[i].c_str());
        std::vector<e2e::Frame> f;
        for (auto& x : sim.received())
            if (x.frame.find('?') == std::string::npos) f.push_back(x);
        for (size_t i = f.size() > 12 ? f.size() - 12 : 0; i < f.size(); ++i)
            std::fprintf(stderr, "  %.3f %s\n", f[i].t, f[i].frame.c_str());
        const auto st = sim.states();
        for (size_t i = st.size() > 5 ? st.size() - 5 : 0; i < st.size(); ++i)
            std::fprintf(stderr, "  state %.3f a1 %.3f a2 %.3f moving %d %d\n", st[i].t, st[i].a1, st[i].a2, st[i].moving1, st[i].moving2);
        std::fprintf(stderr, "  simulator now %.3f\n", e2e::unixNow() - sim.startUnix());

        return 1;
    }
    double lastFrame() {
        const auto f = sim.received();
        return f.empty() ? 0.0 : f.back().t + 1e-6;
    }
    // A jog north at a fast rate: it moves until it is stopped.
    bool move() {
        client.setSwitch(kDev, "TELESCOPE_SLEW_RATE", "9x");
        client.setSwitch(kDev, "TELESCOPE_MOTION_NS", "MOTION_NORTH");
        return client.waitFor([&] { return sim.moving(); }, 10);
    }
    // Sends the abort, then waits for the first frame after it that is not a query (the stop):
    // seconds from the send to that frame, NaN if none came.
    double abortToWire(double waitS = 30.0) {
        const size_t before = sim.received().size();
        const double sent = e2e::unixNow();
        client.setSwitch(kDev, "TELESCOPE_ABORT_MOTION", "ABORT");
        double at = std::nan("");
        client.waitFor([&] {
            const auto f = sim.received();
            for (size_t i = before; i < f.size(); ++i)
                if (f[i].frame.find('?') == std::string::npos) return !std::isnan(at = sim.startUnix() + f[i].t);
            return false;
        }, waitS);
        client.waitFor([&] { return !sim.moving(); }, 5);
        return at - offset - sent;
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int reps = argc > 1 ? std::atoi(argv[1]) : 5;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it is measured
    Rig rig;
    // The simulator's log is mapped to wall time from its start, a few milliseconds off. The
    // offset is the least delay of a stop made by a session in this process, which reaches the
    // wire within a fraction of a millisecond of the call.
    double offset = 0;
    {
        auto session = e2e::linkedSessionOn(rig.sim, rig.dir, "perf_indi_load");
        if (!session) return 1;
        std::vector<double> sent;
        const double from = rig.lastFrame();
        for (int i = 0; i < 20; ++i) {
            sleepS(0.02);
            sent.push_back(e2e::unixNow());
            session->stop(true);
        }
        session->unlink();
        sleepS(0.3);
        std::vector<double> stops;
        for (auto& f : rig.sim.received())
            if (f.t >= from && f.frame == "<1x>") stops.push_back(rig.sim.startUnix() + f.t);
        offset = 1e9;
        for (size_t i = 0; i < sent.size() && i < stops.size(); ++i) offset = std::min(offset, stops[i] - sent[i]);
        if (stops.empty()) offset = 0;
    }
    rig.offset = offset;
    std::printf("clock offset of the simulator's log: %.2f ms (the least of 20 in-process stops, taken out)\n",
                offset * 1e3);
    if (!rig.up()) {
        std::fprintf(stderr, "perf_indi_load: the driver did not connect\n%s", rig.server.log().c_str());
        return 1;
    }
    sleepS(1.0);

    std::vector<double> idle;
    for (int i = 0; i < reps; ++i) {
        if (!rig.move()) return rig.failed("the jog did not start");
        sleepS(0.3);
        idle.push_back(rig.abortToWire());
        sleepS(0.3);
    }
    const double idleMs = median(idle) * 1e3;
    std::printf("idle: abort to the stop on the wire median %.2f ms (%d aborts)\n", idleMs, reps);

    // 100 clients ask for the properties at once; another client's abort follows.
    {
        std::vector<double> d;
        for (int i = 0; i < reps; ++i) {
            if (!rig.move()) return rig.failed("the jog did not start");
            sleepS(0.3);
            // Connected first, then each sends its getProperties at once; a thread reads for them.
            std::vector<int> fds;
            for (int k = 0; k < 100; ++k) fds.push_back(rawConnect(rig.server.port()));
            std::atomic<bool> done{false};
            std::thread reader([&] {
                while (!done)
                    for (int fd : fds) drain(fd, 0.001);
            });
            for (int fd : fds) sendAll(fd, "<getProperties version='1.7'/>\n");
            d.push_back(rig.abortToWire());
            done = true;
            reader.join();
            for (int fd : fds) ::close(fd);
            sleepS(1.0);
        }
        const double ms = median(d) * 1e3;
        std::printf("100 clients' getProperties at once: abort to the stop on the wire median %.2f ms, worst %.2f ms: ratio %.1f "
                    "against idle (target 500 ms)\n",
                    ms, *std::max_element(d.begin(), d.end()) * 1e3, ms / idleMs);
    }

    // One client sends deeply nested elements; another client's abort follows.
    for (int depth : {10000, 20000}) {
        std::vector<double> d;
        std::string nested = "<newSwitchVector device='" + kDev + "' name='TELESCOPE_MOTION_NS'>";
        for (int k = 0; k < depth; ++k) nested += "<a>";
        for (int k = 0; k < depth; ++k) nested += "</a>";
        nested += "</newSwitchVector>\n";
        for (int i = 0; i < reps; ++i) {
            if (!rig.move()) return rig.failed("the jog did not start");
            sleepS(0.3);
            const int fd = rawConnect(rig.server.port());
            sendAll(fd, nested);
            sleepS(0.02);
            d.push_back(rig.abortToWire());
            drain(fd, 0.2);
            ::close(fd);
            sleepS(0.5);
        }
        const double ms = median(d) * 1e3;
        std::printf("%d nested elements (%zu bytes) from another client: abort to the stop on the wire median %.2f ms, worst %.2f ms: "
                    "ratio %.1f against idle (target 500 ms)\n",
                    depth, nested.size(), ms, *std::max_element(d.begin(), d.end()) * 1e3, ms / idleMs);
    }

    // 5 000 aborts in one write during a goto: what reaches the line, and how long the burst takes.
    {
        if (!rig.move()) return rig.failed("the jog did not start");
        sleepS(0.3);
        std::string burst;
        for (int k = 0; k < 5000; ++k)
            burst += "<newSwitchVector device='" + kDev +
                     "' name='TELESCOPE_ABORT_MOTION'><oneSwitch name='ABORT'>On</oneSwitch></newSwitchVector>\n";
        const double from = rig.lastFrame();
        const long before = rig.client.seen(kDev + ".TELESCOPE_ABORT_MOTION");
        const double t0 = indi_e2e::steadyNow();
        rig.client.send(burst);
        rig.client.waitFor([&] { return rig.client.seen(kDev + ".TELESCOPE_ABORT_MOTION") >= before + 5000; }, 60);
        const double answered = indi_e2e::steadyNow() - t0;
        sleepS(0.5);
        int frames = 0;
        for (auto& f : rig.sim.received()) frames += f.t >= from && f.frame.find('?') == std::string::npos;
        std::printf("5000 aborts in one write: %d frames turned or stopped the mount (one stop is 2), the last "
                    "answered after %.2f s\n",
                    frames, answered);
    }

    // Memory over 3 000 connections that each ask for the properties (in groups of 100 at once).
    {
        const pid_t driver = rig.server.driverPid();
        const long start = rssKb(driver);
        long at1000 = 0;
        for (int group = 0; group < 30; ++group) {
            std::vector<int> fds;
            for (int k = 0; k < 100; ++k) {
                const int fd = rawConnect(rig.server.port());
                if (fd < 0) continue;
                sendAll(fd, "<getProperties version='1.7'/>\n");
                fds.push_back(fd);
            }
            for (int fd : fds) drain(fd, 0.005);
            for (int fd : fds) ::close(fd);
            if (group == 9) {
                sleepS(0.5);
                at1000 = rssKb(driver);
            }
        }
        sleepS(0.5);
        const long end = rssKb(driver);
        std::printf("driver memory over 3000 connections asking for the properties: %ld kB at the start, %ld kB "
                    "after 1000, %ld kB after 3000 (%+ld kB over the last 2000)\n",
                    start, at1000, end, end - at1000);
    }
    return 0;
}
