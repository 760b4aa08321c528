// Where gotos end, on the simulator at its own slew speed: for each round a fresh simulator and
// session, one goto right after connecting and a few later ones, all to mount coordinates.
// Each residual is measured twice: as the mount reports it (the session's arrival check) and on
// the simulator's axes, read at its own time against the target's place at that time.
// Usage: perf_pointing [ROUNDS]   (default 3)

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Rig.h"
#include "SessionOnSim.h"
#include "Session.h"

namespace {

struct Residuals {
    std::vector<double> driver, reported, sim;
    int corrected = 0;
};

double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
double largest(const std::vector<double>& v) {
    return v.empty() ? NAN : *std::max_element(v.begin(), v.end());
}

void print(const char* what, const Residuals& r) {
    std::printf("%-12s %2zu gotos, %d corrected: the driver's slew ended %5.1f\" (median; largest %5.1f\"), "
                "the goto %4.1f\" (largest %4.1f\"); on the simulator %4.1f\" (largest %4.1f\")\n",
                what, r.reported.size(), r.corrected, median(r.driver), largest(r.driver), median(r.reported),
                largest(r.reported), median(r.sim), largest(r.sim));
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    Residuals first, later;
    // Hour angles on the normal side near the park position, so each slew takes seconds.
    const double targets[][2] = {{5.0, 45.0}, {4.5, 55.0}, {5.5, 50.0}, {4.0, 60.0}};
    for (int round = 0; round < rounds; ++round) {
        const std::string dir = e2e::tempDir("perf-pointing");
        {
            e2e::Sim sim(dir);
            auto s = e2e::linkedSessionOn(sim, dir, "perf_pointing");
            if (!s) return 1;
            for (size_t i = 0; i < sizeof targets / sizeof targets[0]; ++i) {
                const double ra = std::fmod(e2e::lstNow() - targets[i][0] + 24.0, 24.0), dec = targets[i][1];
                const host::Target t{host::Coordinates::Mount, {ra, dec}};
                if (!s->startGoto(t).result.ok() || !s->waitForMotion(120, nullptr, {}, 0.2).ok()) {
                    std::fprintf(stderr, "perf_pointing: a goto failed\n");
                    return 1;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                const auto states = sim.states();
                double simRa = 0, simDec = 0;
                e2e::axesToSky(states.back().a1, states.back().a2, sim.startUnix() + states.back().t, simRa,
                               simDec);
                const host::Arrival a = s->lastArrival();
                Residuals& r = i == 0 ? first : later;
                r.driver.push_back(a.firstOffArcsec);
                r.reported.push_back(a.offArcsec);
                r.sim.push_back(e2e::separationArcsec(simRa, simDec, ra, dec));
                r.corrected += a.corrected;
            }
        }
        std::filesystem::remove_all(dir);
    }
    print("first goto", first);
    print("later gotos", later);
    return 0;
}
