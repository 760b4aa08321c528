// Pointing through the bench host, checked on the simulator: the position read before a goto,
// and where it ends, read from the simulator's axes at its own time. (Where each goto ends,
// and its correction, is in test_e2e.cpp's GotoEndsOnTargetAndReportsThePierSide.)
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "Rig.h"

using namespace e2e;

namespace {

class Pointing : public ::testing::Test {
protected:
    void SetUp() override {
        dir = tempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        sim = std::make_unique<Sim>(dir, std::vector<std::string>{"--slew-speed", "108000", "--accel", "72000"});
        // Mount coordinates in and out, to be compared with the simulator's axes.
        host = std::make_unique<Host>(dir, std::vector<std::string>{"--port", sim->device(), "--slew-timeout",
                                                                    "60", "--coordinates", "mount"});
    }
    void TearDown() override {
        host.reset();
        sim.reset();
        if (!HasFailure()) std::filesystem::remove_all(dir);
    }
    Json ok(const std::string& command) {
        auto j = host->run(command, 90.0);
        EXPECT_TRUE(j) << command << ": no report\n" << host->stderrText();
        if (!j) return {};
        EXPECT_TRUE(flag(*j, "ok")) << command << ": " << str(*j, "error");
        return *j;
    }
    // How far the simulator's axes point from (ra, dec): a state it logged after the goto's
    // report, which has them standing.
    double simOff(double ra, double dec) {
        const auto s = sim->stateNow();
        EXPECT_TRUE(s) << "the simulator logged no state";
        if (!s) return INFINITY;
        EXPECT_FALSE(s->moving);
        double simRa = 0, simDec = 0;
        axesToSky(s->a1, s->a2, sim->startUnix() + s->t, simRa, simDec);
        return separationArcsec(simRa, simDec, ra, dec);
    }
    std::string gotoHa(double ha, double dec, double& ra) {
        ra = std::fmod(lstNow() - ha + 24.0, 24.0);
        return "goto " + hours(ra) + " " + degrees(dec);
    }

    // The axis-1 goto frames the simulator received since frame `from`.
    int axis1Gotos(size_t from) {
        int n = 0;
        const auto frames = sim->received();
        for (size_t i = from; i < frames.size(); ++i)
            n += frames[i].frame.rfind("<1p", 0) == 0 && frames[i].frame != "<1p?>";
        return n;
    }

    std::string dir;
    std::unique_ptr<Sim> sim;
    std::unique_ptr<Host> host;
};

TEST_F(Pointing, AGotoAfterASyncStartsFromThePresentAngle) {
    ok("link");
    double ra = 0;
    ok(gotoHa(1.0, 40.0, ra));  // takes the connect's seed out of the pointing offset
    // The sync moves the axes' angles 60 degrees; the next goto is 7.5 degrees from there.
    // Measured from the angle before the sync, its slew time would be 1.5 s long: 23" off.
    ok("sync " + hours(std::fmod(lstNow() - 5.0 + 24.0, 24.0)) + " +40");
    const size_t before = sim->received().size();
    const Json g = ok(gotoHa(4.5, 40.0, ra));
    EXPECT_LT(simOff(ra, 40.0), 5.0);
    EXPECT_FALSE(flag(g, "corrected")) << "it landed on its own";
    EXPECT_EQ(axis1Gotos(before), 1);
    // The position was read after the sync and before the goto's first frame.
    const auto frames = sim->received();
    size_t first = frames.size();
    for (size_t i = before; i < frames.size(); ++i)
        if (frames[i].frame.rfind("<1p", 0) == 0 && frames[i].frame != "<1p?>") {
            first = i;
            break;
        }
    ASSERT_LT(first, frames.size());
    bool read1 = false, read2 = false;
    for (size_t i = before; i < first; ++i) {
        read1 = read1 || frames[i].frame == "<1p?>";
        read2 = read2 || frames[i].frame == "<2p?>";
    }
    EXPECT_TRUE(read1 && read2);
}

}  // namespace
