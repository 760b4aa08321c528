// Guide pulses on both axes sent together, as a guider sends them: each pulse's start and end
// as the controller saw them (the simulator's log), against the moment both were asked for.
// Usage: perf_pulses [ROUNDS]   (default 5)

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Rig.h"
#include "SessionOnSim.h"
#include "Session.h"

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const double northMs = 1000, westMs = 400;
    std::vector<double> northErr, westErr, westLag;
    const std::string dir = e2e::tempDir("perf-pulses");
    {
        e2e::Sim sim(dir);
        auto s = e2e::linkedSessionOn(sim, dir, "perf_pulses");
        if (!s) return 1;
        for (int round = 0; round < rounds; ++round) {
            const size_t from = sim.received().size();
            const double asked = e2e::unixNow() - sim.startUnix();
            auto north = s->guidePulseAsync(host::SkyDirection::North, northMs);
            auto west = s->guidePulseAsync(host::SkyDirection::West, westMs);
            const host::Result n = north.get(), w = west.get();
            if (!n.ok() || !w.ok()) {
                std::fprintf(stderr, "perf_pulses: a pulse failed: %s%s\n", n.message.c_str(), w.message.c_str());
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const auto frames = sim.received();
            const e2e::AxisMoveSeen ns = e2e::axisMoveSeen(frames, '2', from), we = e2e::axisMoveSeen(frames, '1', from);
            std::printf("round %d: north %4.0f ms: start %+6.1f ms, end %7.1f ms (%.1f ms long, %d runs); "
                        "west %4.0f ms: start %+6.1f ms, end %7.1f ms (%.1f ms long)  [ms after both were asked]\n",
                        round + 1, northMs, (ns.start - asked) * 1000, (ns.end - asked) * 1000, ns.lengthMs(), ns.runs,
                        westMs, (we.start - asked) * 1000, (we.end - asked) * 1000, we.lengthMs());
            // Both clocks are one (the log gives the simulator's start on the wall clock): a pulse
            // that seems to start before it was asked is a fault of the measurement, not a figure.
            if (ns.start < 0 || we.start < 0) {
                std::fprintf(stderr, "perf_pulses: a pulse never reached the controller\n");
                return 1;
            }
            if (ns.start < asked || we.start < asked) {
                std::fprintf(stderr, "perf_pulses: a pulse starts before it was asked for: the clocks disagree\n");
                return 1;
            }
            northErr.push_back(std::fabs(ns.lengthMs() - northMs));
            westErr.push_back(std::fabs(we.lengthMs() - westMs));
            westLag.push_back((we.start - ns.start) * 1000);
        }
    }
    std::filesystem::remove_all(dir);
    auto largest = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
    std::printf("pulses sent together: length off by at most %.1f ms (north) and %.1f ms (west) at the "
                "controller; west started at most %.1f ms after north (goal: each within 10 ms, one exchange)\n",
                largest(northErr), largest(westErr), largest(westLag));
    return 0;
}
