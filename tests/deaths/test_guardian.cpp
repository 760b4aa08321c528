// The guardian on its own, on a pseudo-terminal standing for the line: what it writes when the
// session's thread is stuck while something moves, and that it writes nothing when it is only
// told that nothing moves or told to stand down. Real time: the guardian is a process of its own.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "Guardian.h"
#include "Log.h"

namespace {

// A raw pseudo-terminal: the guardian gets the side a front end would hold; the test reads
// what reaches the other.
struct Line {
    int master = -1, slave = -1;
    Line() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        ::grantpt(master);
        ::unlockpt(master);
        slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        termios t{};
        ::tcgetattr(slave, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(slave, TCSANOW, &t);
    }
    ~Line() {
        ::close(slave);
        ::close(master);
    }
    // What arrives within `seconds`, and when the first byte came (seconds from now, or -1).
    std::string read(double seconds, double* first = nullptr) {
        std::string got;
        const auto t0 = std::chrono::steady_clock::now();
        const auto end = t0 + std::chrono::duration<double>(seconds);
        if (first) *first = -1;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0) return got;
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char b[64];
            const ssize_t n = ::read(master, b, sizeof b);
            if (n <= 0) return got;
            if (first && *first < 0) *first = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            got.append(b, static_cast<size_t>(n));
        }
    }
};

std::unique_ptr<host::Guardian> guard(Line& line, std::atomic<bool>& moving, std::atomic<bool>& stuck) {
    host::Guardian::Probe probe;
    probe.moving = [&] { return moving.load(); };
    probe.stuck = [&] { return stuck.load(); };
    return host::Guardian::start(MIRELUND_GUARDIAN, line.slave, std::move(probe), std::make_shared<host::Log>(stderr, false));
}

// A deadlock: the front end lives and beats no more, because its session's thread sits in one
// job while the axis moves. The stop comes a missed beat later; once nothing is said to be
// stuck, the beats go on and nothing more is written.
TEST(Guardian, AStuckSessionWhileSomethingMovesGetsTheStop) {
    Line line;
    std::atomic<bool> moving{true}, stuck{false};
    auto g = guard(line, moving, stuck);
    ASSERT_TRUE(g);
    EXPECT_EQ(line.read(1.5), "") << "beats keep it quiet";
    stuck = true;
    double first = -1;
    EXPECT_EQ(line.read(2.0, &first), "<1x><2x>");
    EXPECT_GT(first, 0.5);
    EXPECT_LT(first, 1.5);
    stuck = false;
    EXPECT_EQ(line.read(1.5), "");
}

// An armed motion that never began, a motion that ended, and the stand-down: nothing reaches
// the line, and the guardian is gone once its object is.
TEST(Guardian, NothingMovingAndTheStandDownWriteNothing) {
    Line line;
    std::atomic<bool> moving{false}, stuck{false};
    auto g = guard(line, moving, stuck);
    ASSERT_TRUE(g);
    g->arm();  // the move's frame was refused: the session never marks it moving
    EXPECT_EQ(line.read(2.5), "") << "the idle word follows the arm's grace";
    moving = true;
    EXPECT_EQ(line.read(0.6), "");
    moving = false;
    const pid_t pid = g->pid();
    g.reset();
    EXPECT_EQ(line.read(1.5), "");
    EXPECT_NE(::kill(pid, 0), 0) << "reaped";
}

}  // namespace
