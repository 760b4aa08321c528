// What INDI adds, against the bench host (mirelund-host, a process of its own driven through its
// command line) over the same pty to the simulator:
//   - a client's abort to the "<1x>" frame on the wire;
//   - a position's age when it reaches the client: from the simulator's "<2p...>" reply to
//     the moment the client has the new place.
// Both paths are timed on one clock: the wall clock, on which the simulator's log gives its own
// start, so no offset between the two is estimated or taken out.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "IndiRig.h"
#include "Rig.h"
#include "SessionOnSim.h"

namespace {

void sleepS(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

double median(std::vector<double> v) {
    if (v.empty()) return std::nan("");
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Wall times of frames the simulator received (rx) or wrote (tx) that start with prefix.
std::vector<double> frameTimes(const e2e::Sim& sim, const char* dir, const std::string& prefix) {
    std::vector<double> out;
    for (const auto& j : sim.log())
        if (e2e::str(j, "dir") == dir && e2e::str(j, "frame").rfind(prefix, 0) == 0 &&
            e2e::str(j, "frame").find('?') == std::string::npos)
            out.push_back(sim.startUnix() + e2e::num(j, "t"));
    return out;
}

double lastBefore(const std::vector<double>& times, double t) {
    double best = std::nan("");
    for (double x : times)
        if (x <= t) best = x;
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 20;
    const std::string dev = "MirelundPro";
    const std::string dir = e2e::tempDir("bench-indi");
    e2e::Sim sim(dir);  // one simulator for every path, so they share one clock mapping

    // The simulator's log gives its wall time at t = 0, read on its own clocks: the frames'
    // times are on this process's wall clock, with no offset to estimate. As a check of that,
    // the session in this process, whose stop reaches the wire within microseconds of the
    // call: the smallest of ten is the mapping's error, and no time here is below it.
    double check = 0;
    {
        auto session = e2e::linkedSessionOn(sim, dir, "perf_indi");
        if (!session) return 1;
        std::vector<double> sent;
        for (int i = 0; i < 10; ++i) {
            sleepS(0.05);
            sent.push_back(e2e::unixNow());
            session->stop(true);
        }
        session->unlink();
        sleepS(0.3);
        const auto stops = frameTimes(sim, "rx", "<1x>");
        std::vector<double> d;
        for (size_t i = 0; i < sent.size() && i < stops.size(); ++i) d.push_back(stops[i] - sent[i]);
        check = d.empty() ? std::nan("") : *std::min_element(d.begin(), d.end());
    }
    // --- the bench host, a process of its own, driven through its command line ---
    std::vector<double> hostAbort, hostAge;
    {
        const size_t before = frameTimes(sim, "rx", "<1x>").size();
        e2e::Host cli(dir, {"--port", sim.device()});
        if (!cli.run("link")) return 1;
        std::vector<double> sent, got;
        for (int i = 0; i < n; ++i) {
            sleepS(0.05);
            sent.push_back(e2e::unixNow());
            cli.run("abort");
        }
        for (int i = 0; i < n; ++i) {
            cli.run("status");
            got.push_back(e2e::unixNow());
        }
        cli.run("unlink");
        cli.finish();
        sleepS(0.3);
        auto stops = frameTimes(sim, "rx", "<1x>");
        stops.erase(stops.begin(), stops.begin() + static_cast<long>(std::min(before, stops.size())));
        for (size_t i = 0; i < sent.size() && i < stops.size(); ++i) hostAbort.push_back(stops[i] - sent[i]);
        const auto replies = frameTimes(sim, "tx", "<2p");
        for (double t : got) hostAge.push_back(t - lastBefore(replies, t));
    }

    // --- through indiserver and the INDI driver ---
    std::vector<double> indiAbort, indiAge;
    {
        indi_e2e::Server server(dir, dev, e2e::kLat, e2e::kLon);
        indi_e2e::Client client;
        if (!client.connect(server.port())) return 1;
        client.waitFor([&] { return client.has(dev + ".DEVICE_PORT.PORT"); }, 10);
        client.setText(dev, "DEVICE_PORT", "PORT", sim.device());
        client.setSwitch(dev, "CONNECTION", "CONNECT");
        if (!client.waitFor([&] { return client.value(dev + ".CONNECTION.CONNECT") == "On"; }, 15)) return 1;
        sleepS(1.0);
        const size_t before = frameTimes(sim, "rx", "<1x>").size();
        std::vector<double> sent;
        for (int i = 0; i < n; ++i) {
            sleepS(0.137 * (1 + i % 3));  // at varied points of the poll cycle
            sent.push_back(e2e::unixNow());
            client.setSwitch(dev, "TELESCOPE_ABORT_MOTION", "ABORT");
        }
        sleepS(1.0);
        auto stops = frameTimes(sim, "rx", "<1x>");
        stops.erase(stops.begin(), stops.begin() + static_cast<long>(std::min(before, stops.size())));
        for (size_t i = 0; i < sent.size() && i < stops.size(); ++i) indiAbort.push_back(stops[i] - sent[i]);
        const auto replies = frameTimes(sim, "tx", "<2p");
        for (double t : client.arrivals(dev + ".EQUATORIAL_EOD_COORD")) indiAge.push_back(t - lastBefore(replies, t));
    }

    // One clock for all: a stop before its call, or an update older than its reply, is a fault
    // of the measurement, not a figure.
    for (const auto* v : {&indiAbort, &hostAbort, &indiAge, &hostAge})
        if (!v->empty() && *std::min_element(v->begin(), v->end()) < 0) {
            std::fprintf(stderr, "perf_indi: a time came out negative: the clocks disagree\n");
            return 1;
        }
    const double ia = median(indiAbort) * 1e3, ha = median(hostAbort) * 1e3;
    const double ip = median(indiAge) * 1e3, hp = median(hostAge) * 1e3;
    std::printf("the simulator's log on this wall clock: an in-process stop on the wire %.3f ms after the call "
                "(the smallest of 10; nothing taken out)\n",
                check * 1e3);
    std::printf("abort to <1x> on the wire: INDI client median %.2f ms, bench host %.2f ms: ratio %.1f (%zu aborts)\n",
                ia, ha, ia / ha, indiAbort.size());
    std::printf("position age at the client: INDI median %.2f ms, bench host %.2f ms: ratio %.1f (%zu updates)\n",
                ip, hp, ip / hp, indiAge.size());
    return 0;
}
