// End to end, in the sky's terms: what a signal does to a running jog or goto, and which way
// each sky direction moves the simulator's axes on both pier sides and in both hemispheres.
#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <ostream>
#include <thread>

#include "ChildProcess.h"
#include "Rig.h"
#include "Sky.h"
#include "Waiting.h"

using namespace e2e;

namespace {

// The last two frames the simulator received are a stop frame for each axis.
bool stopFramesLast(const std::vector<Frame>& f) {
    return f.size() >= 2 && f[f.size() - 2].frame == "<1x>" && f.back().frame == "<2x>";
}

// Waits until the command is under way on the mount. A jog or pulse is, once its one frame has
// an axis moving; a goto once both axes' goto frames are out and its position reads have begun:
// a signal in between would cut its start short, not the slew.
bool underWay(const Sim& sim, const std::string& command) {
    if (command.rfind("goto", 0) != 0) return sim.waitMoving();
    return sim.waitReceived([](const std::vector<Frame>& f) {
        bool second = false;
        for (const Frame& x : f) {
            if (x.frame.rfind("<2p", 0) == 0 && x.frame != "<2p?>") second = true;
            else if (second && x.frame == "<1p?>") return true;
        }
        return false;
    }, 10.0);
}

// --- Interrupts -------------------------------------------------------------------------------

struct InterruptCase {
    int signo;
    const char* command;  // the operation the signal cuts short
    const char* stopped;  // what the host says it stopped
};

void PrintTo(const InterruptCase& c, std::ostream* os) { *os << strsignal(c.signo) << " during " << c.command; }

class Interrupt : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(Interrupt, StopsBothAxesWithinASecondAndExitsWithTheSignal) {
    const InterruptCase c = GetParam();
    const std::string dir = tempDir(std::string("interrupt-") + std::to_string(c.signo) + c.stopped);
    {
        // A slow slew, so the goto is still running when the signal comes.
        Sim sim(dir, {"--slew-speed", "3600", "--accel", "3600"});
        Host host(dir, {"--port", sim.device(), "--coordinates", "mount"});
        auto link = host.run("link");
        ASSERT_TRUE(link && flag(*link, "ok")) << host.stderrText();
        const std::string command = std::string(c.command) == "goto"
                                        ? "goto " + hours(lstNow() - 2.0) + " +20"
                                        : std::string(c.command);
        ASSERT_TRUE(host.send(command));
        ASSERT_TRUE(underWay(sim, command)) << "the " << c.command << " never started";
        const double signalledAt = sim.now();
        host.signal(c.signo);
        auto j = host.report(10.0);
        ASSERT_TRUE(j) << host.stderrText();
        EXPECT_TRUE(flag(*j, "interrupted")) << host.stderrText();
        EXPECT_EQ(str(*j, "stopped"), c.stopped);
        EXPECT_EQ(host.finish(), 128 + c.signo);

        // The simulator logs its state every 100 ms; the clocks agree to a few tens of ms.
        const double stood = sim.waitStood(signalledAt);
        ASSERT_GE(stood, 0) << "the axes never stopped";
        EXPECT_LT(stood - signalledAt, 1.0);
        double lastMoving = -1;
        for (const SimState& s : sim.states())
            if (s.moving) lastMoving = s.t;
        EXPECT_GT(lastMoving, signalledAt - 0.3) << "the operation ran until the signal came";
    }
    if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, Interrupt,
    ::testing::Values(InterruptCase{SIGINT, "jog north 64x 30", "jog"},
                      InterruptCase{SIGTERM, "jog east 64x 30", "jog"},
                      InterruptCase{SIGHUP, "jog 0 64x 30", "jog"},
                      InterruptCase{SIGINT, "goto", "goto"},
                      InterruptCase{SIGTERM, "goto", "goto"},
                      InterruptCase{SIGHUP, "goto", "goto"},
                      InterruptCase{SIGTERM, "guide south 20000", "guide"},
                      InterruptCase{SIGQUIT, "jog west 64x 30", "jog"},
                      InterruptCase{SIGUSR1, "goto", "goto"},
                      InterruptCase{SIGUSR2, "jog south 64x 30", "jog"},
                      InterruptCase{SIGPIPE, "goto", "goto"},
                      InterruptCase{SIGALRM, "guide north 20000", "guide"}));

TEST(Interrupt, TwoSignalsBackToBackStillStopTheMount) {
    // coreutils' timeout sends SIGINT to the program, then again to its whole group. The
    // replies come late, so the second signal lands while the stop is on the line.
    const std::string dir = tempDir("interrupt-twice");
    {
        Sim sim(dir, {"--reply-delay-ms", "150", "--slew-speed", "3600", "--accel", "3600"});
        struct Round {
            std::string command;
            int first, second;
        };
        for (const Round& round : {Round{"goto " + hours(lstNow() - 2.0) + " +20", SIGINT, SIGINT},
                                   Round{"jog 0 8x 30", SIGTERM, SIGINT}}) {
            SCOPED_TRACE(round.command);
            Host host(dir, {"--port", sim.device(), "--coordinates", "mount"});
            ASSERT_TRUE(host.run("link", 30.0));
            ASSERT_TRUE(host.send(round.command));
            ASSERT_TRUE(underWay(sim, round.command)) << "it never started";
            const double at = sim.now();
            host.signal(round.first);
            host.signal(round.second);
            // Pending together, the lower-numbered signal is taken first: either names the exit.
            const int code = host.finish(10.0);
            EXPECT_TRUE(code == 128 + round.first || code == 128 + round.second) << code;
            const double stood = sim.waitStood(at);
            ASSERT_GE(stood, 0) << "the motion went on";
            EXPECT_LT(stood - at, 1.0);
        }
    }
    if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir);
}

TEST(Interrupt, AThirdSignalEndsAtOnceWithAStopFrameForEachAxis) {
    // Replies 400 ms late: ending a move is two exchanges, so the stop is still on the line
    // when the third signal comes, and the host does not wait for it.
    const std::string dir = tempDir("interrupt-thrice");
    {
        Sim sim(dir, {"--reply-delay-ms", "400"});
        Host host(dir, {"--port", sim.device()});
        ASSERT_TRUE(host.run("link", 30.0));
        ASSERT_TRUE(host.send("jog 0 8x 30"));
        ASSERT_TRUE(sim.waitMoving()) << "the jog never started";
        const double at = sim.now();
        // Each taken before the next is sent, since a signal still pending merges with the
        // next one of its kind.
        for (int i = 0; i < 3; ++i) {
            host.signal(SIGINT);
            waiting::until([&] { return !child::signalPending(host.pid(), SIGINT); }, 2.0);
        }
        EXPECT_EQ(host.finish(5.0), 130);
        const double exitedAt = sim.now();
        EXPECT_LT(exitedAt - at, 0.7) << "the third signal waited for the stop";
        // Every frame written before the exit reaches the log, the last two the stop's.
        EXPECT_TRUE(sim.waitReceived(stopFramesLast)) << "the stop's frames were not the last";
        const double stood = sim.waitStood(at);
        ASSERT_GE(stood, 0) << "the jog went on";
        EXPECT_LT(stood - at, 1.0);
    }
    if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir);
}

TEST(Interrupt, AStopThatCannotEndExitsAfterFiveSecondsWithAStopFrameForEachAxis) {
    // The controller hangs mid-goto: nothing the host sends is answered, so the stop it owes
    // cannot end in time. What it writes waits in the line until the controller reads on.
    const std::string dir = tempDir("interrupt-hung");
    {
        Sim sim(dir, {"--slew-speed", "3600", "--accel", "3600"});
        const std::string wire = dir + "/wire.log";
        Host host(dir, {"--port", sim.device(), "--coordinates", "mount", "--wire-log", wire});
        ASSERT_TRUE(host.run("link", 30.0));
        ASSERT_TRUE(host.send("goto " + hours(lstNow() - 2.0) + " +20"));
        ASSERT_TRUE(underWay(sim, "goto")) << "the goto never started";
        sim.signal(SIGSTOP);
        // Once two frames went out unanswered, the host is inside a position read whose every
        // query waits out its tries, so the stop could begin only after several seconds.
        const auto sent = [&] {
            const std::string w = slurp(wire);
            size_t n = 0;
            for (size_t at = w.find(" TX "); at != std::string::npos; at = w.find(" TX ", at + 1)) ++n;
            return n;
        };
        const size_t sentBefore = sent();
        ASSERT_TRUE(waiting::until([&] { return sent() >= sentBefore + 2; }, 5.0)) << slurp(wire);
        const auto t0 = std::chrono::steady_clock::now();
        host.signal(SIGINT);
        EXPECT_EQ(host.finish(15.0), 130);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_GT(took, 4.5) << "the stop was given its time";
        EXPECT_LT(took, 6.5);
        EXPECT_NE(host.stderrText().find("the stop did not end in time"), std::string::npos) << host.stderrText();
        const double resumedAt = sim.now();
        sim.signal(SIGCONT);
        // The controller reads the line's backlog, the stop's frames last, and slows to a stand.
        EXPECT_TRUE(sim.waitReceived(stopFramesLast)) << "the stop's frames were not the last";
        EXPECT_GE(sim.waitStood(resumedAt), 0) << "the goto went on";
    }
    if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir);
}

// A host killed outright together with its guardian cannot stop anything: the next link finds
// the axes moving and stops them.
TEST(Orphan, TheNextLinkStopsMotionAKilledHostLeftRunning) {
    const std::string dir = tempDir("orphan");
    {
        Sim sim(dir, {"--slew-speed", "3600", "--accel", "3600"});
        for (const std::string& command : {std::string("jog 0 8x 30"), "goto " + hours(lstNow() - 2.0) + " +20"}) {
            SCOPED_TRACE(command);
            {
                Host killed(dir, {"--port", sim.device(), "--coordinates", "mount"});
                ASSERT_TRUE(killed.run("link", 30.0));
                ASSERT_TRUE(killed.send(command));
                ASSERT_TRUE(underWay(sim, command)) << "it never started";
                child::killWithGuardian(killed.pid());
                killed.finish(5.0);
            }
            const auto orphaned = sim.stateNow();
            ASSERT_TRUE(orphaned && orphaned->moving) << "the motion outlived its host";
            Host next(dir, {"--port", sim.device()});
            const double at = sim.now();
            auto link = next.run("link", 30.0);
            ASSERT_TRUE(link && flag(*link, "ok")) << next.stderrText();
            EXPECT_EQ(str(*link, "note"), "the mount was moving when linked: stopped");
            const double stood = sim.waitStood(at);
            ASSERT_GE(stood, 0) << "the motion went on";
            EXPECT_LT(stood - at, 1.0);
            // A mount standing still is left alone, and nothing is said.
            auto again = next.run("unlink, link", 30.0);
            ASSERT_TRUE(again && flag(*again, "ok"));
            EXPECT_EQ(str(*again, "note"), "");
            EXPECT_EQ(next.finish(), 0);
        }
    }
    if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir);
}

// --- Sky directions ---------------------------------------------------------------------------

// The simulator's own reading of its axes as a two-sided mount, in either hemisphere.
void skyOf(const SimState& s, double unixTime, bool south, double& raH, double& decD) {
    const double t = s.a1 / 15.0;
    double ha;
    if (!south) {
        if (s.a2 > 0) { ha = t - 6; decD = 90 - s.a2; }
        else { ha = t + 6; decD = s.a2 + 90; }
    } else {
        if (s.a2 < 0) { ha = -6 - t; decD = -90 - s.a2; }
        else { ha = 6 - t; decD = s.a2 - 90; }
    }
    raH = host::localSiderealHours(unixTime, kLon) - ha;
}

struct SideCase {
    bool south;
    double ha;        // the goto's hour angle picks the pier side: negative is beyond the pole
    bool beyondPole;
};

void PrintTo(const SideCase& c, std::ostream* os) {
    *os << (c.south ? "southern" : "northern") << (c.beyondPole ? ", beyond the pole" : ", normal side");
}

class SkyDirections : public ::testing::TestWithParam<SideCase> {};

TEST_P(SkyDirections, NorthRaisesDecAndEastRaisesRa) {
    const SideCase c = GetParam();
    const std::string dir = tempDir(std::string("dirs-") + (c.south ? "s" : "n") + (c.beyondPole ? "b" : "e"));
    {
        std::vector<std::string> simArgs = {"--slew-speed", "36000", "--accel", "36000"};
        if (c.south) simArgs.push_back("--south");
        Sim sim(dir, simArgs);
        Host host(dir, {"--port", sim.device(), "--coordinates", "mount", "--lat", c.south ? "-50" : "50"});
        ASSERT_TRUE(host.run("link"));
        const double dec = c.south ? -40.0 : 40.0;
        char gotoCmd[80];
        std::snprintf(gotoCmd, sizeof gotoCmd, "goto %s %+.1f", hours(lstNow() - c.ha).c_str(), dec);
        auto g = host.run(gotoCmd, 90.0);
        ASSERT_TRUE(g && flag(*g, "ok")) << (g ? str(*g, "error") : host.stderrText());
        auto st = host.run("status");
        ASSERT_TRUE(st);
        ASSERT_EQ(flag(*st, "beyond_pole"), c.beyondPole);

        struct Move {
            const char* word;
            double dRaSign, dDecSign;  // which way the sky must move
        };
        const Move moves[] = {{"north", 0, 1}, {"south", 0, -1}, {"east", 1, 0}, {"west", -1, 0}};
        for (const Move& m : moves) {
            const auto standing = sim.stateNow();
            ASSERT_TRUE(standing);
            const SimState before = *standing;
            auto j = host.run(std::string("jog ") + m.word + " 16x 1");
            ASSERT_TRUE(j && flag(*j, "ok")) << m.word << ": " << (j ? str(*j, "error") : "");
            const auto moved = sim.stateNow();
            ASSERT_TRUE(moved);
            const SimState after = *moved;
            double ra0, dec0, ra1, dec1;
            skyOf(before, sim.startUnix() + before.t, c.south, ra0, dec0);
            skyOf(after, sim.startUnix() + after.t, c.south, ra1, dec1);
            const double dRa = std::remainder(ra1 - ra0, 24.0) * 15 * 3600;  // arcsec of RA
            const double dDec = (dec1 - dec0) * 3600;
            // 16x for a second is 240"; anything over half of that is the move, not noise.
            const std::string where = std::string(m.word) + (c.south ? " south" : " north") +
                                      (c.beyondPole ? " beyond the pole" : " normal side") +
                                      " (driver direction " + std::to_string(static_cast<int>(num(*j, "direction"))) + ")";
            if (m.dDecSign != 0) {
                EXPECT_GT(m.dDecSign * dDec, 120.0) << where << ": dDec " << dDec;
                EXPECT_LT(std::fabs(dRa), 30.0) << where << ": dRa " << dRa;
            } else {
                EXPECT_GT(m.dRaSign * dRa, 120.0) << where << ": dRa " << dRa;
                EXPECT_LT(std::fabs(dDec), 30.0) << where << ": dDec " << dDec;
            }
            std::printf("direction table: %-5s %s %-16s -> driver %d  dRA %+7.1f\"  dDec %+7.1f\"\n", m.word,
                        c.south ? "south" : "north", c.beyondPole ? "beyond the pole" : "normal side",
                        static_cast<int>(num(*j, "direction")), dRa, dDec);
        }
        host.run("unlink");
    }
    if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(BothSidesBothHemispheres, SkyDirections,
                         ::testing::Values(SideCase{false, 2.0, false}, SideCase{false, -2.0, true},
                                           SideCase{true, 2.0, false}, SideCase{true, -2.0, true}));

}  // namespace
