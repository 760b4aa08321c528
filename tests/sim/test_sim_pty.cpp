// The built simulator over a real pseudo-terminal. Every read is bounded by
// poll timeouts; every child is killed at the end of its test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../fixtures/Waiting.h"

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock isn't moved when the wall clock is set, so the deadlines built on this hold.
double msSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The pid keeps test processes that run side by side from sharing a file; within one process the
// tag must differ.
std::string tempPath(const std::string& tag) {
    return (::testing::TempDir().empty() ? std::string("/tmp/") : ::testing::TempDir()) + "mirelund-sim-" +
           tag + "-" + std::to_string(getpid());
}

// A file that can't be opened reads as an empty string, so a caller can poll a log before the
// child has created it.
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// One mirelund-sim child and the client end of its device.
class Sim {
public:
    // Returns once the child has printed its device line, has closed its stdout, or 5 s have
    // passed. A child that ends without printing leaves device() empty, which RejectsBadOptions
    // relies on. The static counter gives each Sim its own stderr file.
    explicit Sim(std::vector<std::string> args) : errPath_(tempPath("stderr-" + std::to_string(++count_))) {
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            // Stderr goes to a file rather than a second pipe, so the child can't block on it and
            // its text can still be read after the child has ended.
            const int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err >= 0) dup2(err, 2);
            close(out[0]);
            close(out[1]);
            std::vector<char*> argv;
            static std::string exe = MIRELUND_SIM_EXE;
            argv.push_back(exe.data());
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(exe.c_str(), argv.data());
            // Reached only when execv fails. _exit skips the exit handlers and stdio buffers
            // copied from the test process; 127 then shows up in waitExit.
            _exit(127);
        }
        // The parent must drop its write end: the pipe reports a hang-up only when no writer is
        // left, and without that the loop below would sit out its 5 s for a child that has died.
        close(out[1]);
        stdout_ = out[0];
        // The first line is the device.
        const auto t0 = Clock::now();
        while (device_.empty() || device_.back() != '\n') {
            struct pollfd p {stdout_, POLLIN, 0};
            if (msSince(t0) > 5000 || poll(&p, 1, 100) < 0) return;
            char c;
            if ((p.revents & POLLIN) && read(stdout_, &c, 1) == 1) device_.push_back(c);
            if (p.revents & POLLHUP) break;
        }
        if (!device_.empty() && device_.back() == '\n') device_.pop_back();
    }

    // The order matters: the child is gone before the read end of its stdout closes, so it can't
    // be hit by SIGPIPE on a late print. The stderr file goes too, so stderrText() has to be
    // called while the Sim is alive.
    ~Sim() {
        closeClient();
        stop();
        if (stdout_ >= 0) close(stdout_);
        unlink(errPath_.c_str());
    }

    const std::string& device() const { return device_; }
    pid_t pid() const { return pid_; }

    bool connect() {
        // O_NOCTTY keeps the device from becoming the test process's controlling terminal.
        fd_ = open(device_.c_str(), O_RDWR | O_NOCTTY);
        if (fd_ < 0) return false;
        struct termios t;
        tcgetattr(fd_, &t);
        // Raw mode turns off echo, line buffering, signal characters and CR/LF translation.
        // Without it a \r or ^C inside a frame would be changed or swallowed before it reached the
        // simulator.
        cfmakeraw(&t);
        tcsetattr(fd_, TCSANOW, &t);
        return true;
    }
    void closeClient() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    // A write may take fewer bytes than offered, so off marks what has gone and the rest is
    // offered again. Giving up after a hang-up or 5 s is silent: the caller notices only by the
    // missing reply.
    void send(const std::string& bytes) {
        std::size_t off = 0;
        const auto t0 = Clock::now();
        while (off < bytes.size() && msSince(t0) < 5000) {
            struct pollfd p {fd_, POLLOUT, 0};
            poll(&p, 1, 50);
            if (p.revents & (POLLHUP | POLLERR)) return;
            if (!(p.revents & POLLOUT)) continue;
            const ssize_t n = write(fd_, bytes.data() + off, bytes.size() - off);
            if (n > 0) off += static_cast<std::size_t>(n);
            if (n < 0 && errno != EAGAIN && errno != EINTR) return;
        }
    }

    // Everything that arrives until the line has been quiet for quietMs after
    // the last byte (firstMs before the first one; maxMs in all); stops early
    // once `until` has been seen at the end.
    std::string receive(double quietMs, double maxMs = 5000, const std::string& until = {}, double firstMs = -1) {
        std::string got;
        const auto t0 = Clock::now();
        auto last = Clock::now();
        // While nothing has come, the wait is firstMs, or quietMs if firstMs is negative; after
        // that each read restarts the quietMs wait. With exchange()'s values the first byte may
        // take 2 s, the reply ends 50 ms after its last byte, and the whole never runs much past 3
        // s.
        while (msSince(t0) < maxMs && msSince(last) < (got.empty() && firstMs >= 0 ? firstMs : quietMs)) {
            struct pollfd p {fd_, POLLIN, 0};
            poll(&p, 1, 10);
            // Input is looked at before the hang-up flag, so bytes still buffered when the other
            // end closes are read first.
            if (p.revents & POLLIN) {
                char buf[4096];
                const ssize_t n = read(fd_, buf, sizeof buf);
                if (n > 0) {
                    got.append(buf, static_cast<std::size_t>(n));
                    last = Clock::now();
                    // Only the very end of the collected text is compared. If a read brings
                    // further bytes after `until`, there is no match and the quiet time ends the
                    // wait instead.
                    if (!until.empty() && got.size() >= until.size() &&
                        got.compare(got.size() - until.size(), until.size(), until) == 0)
                        break;
                }
            } else if (p.revents & (POLLHUP | POLLERR)) {
                break;
            }
        }
        return got;
    }

    // One exchange: the reply to `frame` (waited for up to 2 s), and anything
    // that follows it within 50 ms.
    std::string exchange(const std::string& frame) {
        send(frame);
        // Waits for quiet rather than for '>', so a stray byte after the bracket lands in the
        // result and fails the caller's exact comparison.
        return receive(50, 3000, {}, 2000);
    }

    // No answer to `frame` within ms.
    bool unanswered(const std::string& frame, double ms = 300) {
        send(frame);
        // The total is 100 ms above the quiet time, so with no reply it is the quiet time that
        // ends the wait.
        return receive(ms, ms + 100).empty();
    }

    // Waits for the child to end by itself; -1 when it is still running.
    int waitExit(double maxMs) {
        // Reaping the child sets pid_ to -1, so the exit code is handed out once and stop() can't
        // signal a pid the system has since reused. A death by signal is reported the shell's way:
        // SIGKILL, 9, gives 137.
        const auto t0 = Clock::now();
        while (pid_ > 0 && msSince(t0) < maxMs) {
            int st;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    // SIGTERM first, so the child can finish its summary and log; SIGKILL, which can't be caught,
    // if it is still there after 3 s. A later call returns the saved code.
    int stop() {
        if (pid_ <= 0) return exit_;
        kill(pid_, SIGTERM);
        int rc = waitExit(3000);
        if (rc < 0) {
            kill(pid_, SIGKILL);
            rc = waitExit(3000);
        }
        exit_ = rc;
        return rc;
    }

    std::string stderrText() const { return slurp(errPath_); }

    // Resident memory from /proc, in kB. The offset 6 skips "VmRSS:", and strtol passes over the
    // blanks and stops at the unit. Gives -1 when there is no such line.
    long rssKb() const {
        std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(f, line))
            if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
        return -1;
    }

private:
    static inline int count_ = 0;
    std::string errPath_;
    pid_t pid_ = -1;
    int stdout_ = -1;
    int fd_ = -1;
    int exit_ = -1;
    std::string device_;
};

TEST(SimPty, AnswersFramesInPlainFormWithNothingAfterTheBracket) {
    // Axis 1 stands still, so its position can be compared to the last digit.
    Sim sim({"--axis1", "45.123456", "--vel1", "0"});
    ASSERT_EQ(sim.device().rfind("/dev/", 0), 0u) << sim.device();
    ASSERT_TRUE(sim.connect());
    const std::pair<const char*, const char*> table[] = {
        {"<1p?>", "<1p45.123456>"},     {"<1zs?>", "<1zs10800.000000>"}, {"<1zv?>", "<1zv2.35>"},
        {"<1a?>", "<1a3600.000000>"},   {"<1t?>", "<1t0>"},              {"<1d-1>", "<1d>"},
        {"<2p30.500000>", "<2p>"},      {"<2t?>", "<2t1>"},              {"<2x>", "<2x>"},
        {"<2t?>", "<2t0>"},             {"<1ve15.041069>", "<1ve>"},     {"<1v?>", "<1v15.041069>"},
        {"<1la50.000000>", "<1la>"},    {"<1pabc1>", "<1e1>"},           {"<2p1.2.3>", "<2e2>"},
    };
    // The rows share one simulator and their order counts: <2x> turns the <2t?> answer from 1 to
    // 0, and <1v?> reads back what <1ve> set.
    for (const auto& [frame, want] : table) EXPECT_EQ(sim.exchange(frame), want) << frame;
    EXPECT_TRUE(sim.unanswered("<p?>"));  // no axis: no answer
    // Raw line: a carriage return or ^C in a frame reaches the controller untouched.
    EXPECT_EQ(sim.exchange("<1p\r\x03>"), "<1e2>");
}

TEST(SimPty, HashFormOptionPutsEveryReplyButErrorsInThatForm) {
    // The hash goes between the axis digit and the letters, as in <1#p-75.000000>, while the last
    // row's <1e1> stays plain.
    Sim sim({"--axis1", "-75", "--vel1", "0", "--hash-form"});
    ASSERT_TRUE(sim.connect());
    const std::pair<const char*, const char*> table[] = {
        {"<1p?>", "<1#p-75.000000>"}, {"<1t?>", "<1#t0>"},   {"<1zs?>", "<1#zs10800.000000>"},
        {"<2ve0.000000>", "<2#ve>"},  {"<1x>", "<1#x>"},     {"<1pabc1>", "<1e1>"},
    };
    for (const auto& [frame, want] : table) EXPECT_EQ(sim.exchange(frame), want) << frame;
}

TEST(SimPty, StartOptionsAndReplyTiming) {
    Sim sim({"--firmware", "2.34", "--slew-speed", "7200", "--accel", "1800", "--axis2", "-20", "--vel1", "0",
             "--vel2", "3.5", "--reply-delay-ms", "150"});
    ASSERT_TRUE(sim.connect());
    const auto t0 = Clock::now();
    // The reply is due at 150 ms, so the first 100 ms must be silent; the next line then collects
    // it. The 140 ms bound leaves 10 ms of slack.
    EXPECT_TRUE(sim.unanswered("<1zv?>", 100));
    EXPECT_EQ(sim.receive(1000, 2000, ">"), "<1zv2.34>");
    EXPECT_GE(msSince(t0), 140.0);
    // Four frames in one write: the answers must come back complete and in the order of the
    // frames.
    sim.send("<2zs?><1a?><2v?><1v?>");
    EXPECT_EQ(sim.receive(300, 3000, "<1v0.000000>", 2000), "<2zs7200.000000><1a1800.000000><2v3.500000><1v0.000000>");
}

TEST(SimPty, LateFaultsArePastTheDriversIdleTimeout) {
    Sim sim({"--fault-late", "1", "--seed", "3"});
    ASSERT_TRUE(sim.connect());
    const auto t0 = Clock::now();
    sim.send("<1zv?>");
    // The 1 s wait is longer than the 900 ms bound below, so a reply that is somewhat too late
    // still arrives here and fails on its time, not as a missing text.
    EXPECT_EQ(sim.receive(1000, 2000, ">"), "<1zv2.35>");
    EXPECT_GE(msSince(t0), 390.0);
    EXPECT_LE(msSince(t0), 900.0);
}

TEST(SimPty, ControllerStopsTrackingPastTheUploadedMeridianLimit) {
    // Beyond the pole, 0.002 deg of axis 1 (half a second of tracking) short of
    // an 18-deg meridian limit.
    const std::string log = tempPath("limitlog");
    // The limit lies at axis 1 = (18 / 15 + 6) * 15 = 108 deg. The missing 0.002 deg are 7.2
    // arcsec, or 0.48 s at 15.04 arcsec/s.
    Sim sim({"--axis1", "107.998", "--axis2", "30", "--log", log});
    ASSERT_TRUE(sim.connect());
    EXPECT_EQ(sim.exchange("<1v?>"), "<1v15.041069>");
    EXPECT_EQ(sim.exchange("<1la50.000000>"), "<1la>");
    EXPECT_EQ(sim.exchange("<1lt18.000000>"), "<1lt>");
    EXPECT_EQ(sim.exchange("<1lh-3.000000>"), "<1lh>");
    ASSERT_TRUE(waiting::until([&] { return slurp(log).find("\"event\":\"limit\",\"limit\":\"meridian\"") != std::string::npos; }, 5.0))
        << "the limit was never reached";
    EXPECT_EQ(sim.exchange("<1v?>"), "<1v0.000000>");
    const std::string p1 = sim.exchange("<1p?>");
    // The sleep is what is under test: the axis stands through it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Tracking through 300 ms would add 4.5 arcsec, about 0.00125 deg, which shows in the six
    // decimals, so equal text means the axis stood.
    EXPECT_EQ(sim.exchange("<1p?>"), p1);
    sim.stop();
    unlink(log.c_str());
}

// The same commands against a seeded fault mix: the reply bytes, in order.
std::string faultRun(const std::string& seed, std::string* summary = nullptr, const std::string& log = {}) {
    // With axis 1 at rest its position replies don't depend on when a run asks for them, so two
    // runs can be compared byte by byte.
    std::vector<std::string> args = {"--seed", seed, "--vel1", "0", "--axis1", "12.25"};
    for (const char* k : {"late", "dup", "error", "hash", "drop", "stray", "lineend"}) {
        args.push_back(std::string("--fault-") + k);
        // The shares add up to 0.05 + 6 * 0.1 = 0.65. They have to stay within 1 in total:
        // RejectsBadOptions shows 0.6 + 0.6 being refused.
        args.push_back(std::string(k) == "late" ? "0.05" : "0.1");
    }
    if (!log.empty()) args.insert(args.end(), {"--log", log});
    Sim sim(args);
    if (!sim.connect()) return "no device";
    const char* cmds[] = {"<1p?>", "<2p?>", "<1zs?>", "<1a?>", "<2a?>", "<1zv?>", "<1t?>",
                          "<1d1>", "<1la50.000000>", "<1lt18.000000>", "<1lh-3.000000>", "<1ve0.000000>",
                          "<2ve0.000000>", "<1x>", "<2x>", "<1y12.250000>"};
    std::string out;
    // 3 rounds of 16 commands make the 48 frames that the test below counts; a change here changes
    // those numbers.
    for (int round = 0; round < 3; ++round)
        for (const char* c : cmds) {
            sim.send(c);
            // A reply that misses this short wait is picked up by a later one. As all reads are
            // joined, only the order of the bytes matters, not which read got them.
            out += sim.receive(15, 100);
        }
    out += sim.receive(900, 8000);  // late replies and second copies
    // Stopped before stderr is read, so that the summary is complete.
    sim.stop();
    if (summary) *summary = sim.stderrText();
    return out;
}

TEST(SimPty, SeededFaultRunIsTheSameOnEveryRun) {
    std::string s1, s2, s3;
    const std::string log = tempPath("faultlog");
    const std::string a = faultRun("42", &s1, log);
    const std::string b = faultRun("42", &s2);
    const std::string c = faultRun("43", &s3);
    EXPECT_EQ(a, b);
    EXPECT_EQ(s1, s2);
    EXPECT_NE(a, c);
    EXPECT_NE(a.find("<1e0>"), std::string::npos);
    EXPECT_NE(a.find(">\r\n"), std::string::npos);
    EXPECT_NE(a.find("#"), std::string::npos);
    EXPECT_NE(s1.find("frames=48 replies=48"), std::string::npos) << s1;

    // The log ends with the same counts, each line one object.
    const std::string text = slurp(log);
    unlink(log.c_str());
    std::istringstream lines(text);
    std::string line, last;
    int rx = 0, tx = 0;
    while (std::getline(lines, line)) {
        ASSERT_EQ(line.rfind("{\"t\":", 0), 0u) << line;
        ASSERT_EQ(line.back(), '}') << line;
        rx += line.find("\"dir\":\"rx\"") != std::string::npos;
        tx += line.find("\"dir\":\"tx\"") != std::string::npos;
        // After the loop this holds the log's final line, the summary.
        last = line;
    }
    EXPECT_EQ(rx, 48);
    EXPECT_GE(tx, 48);  // second copies add lines
    EXPECT_NE(last.find("\"summary\":{\"frames\":48,\"replies\":48"), std::string::npos) << last;
    for (const char* k : {"late", "dup", "error", "hash", "drop", "stray", "lineend"}) {
        const std::string key = std::string("\"") + k + "\":";
        const auto at = last.find(key);
        ASSERT_NE(at, std::string::npos) << k;
        // Cuts the number out of the JSON and looks for it in the stderr form: for "dup":5, the
        // key is 6 characters long, the comma stands at at + 7, so one digit is taken and "dup=5"
        // is searched for.
        EXPECT_NE(s1.find(std::string(k) + "=" + last.substr(at + key.size(), last.find_first_of(",}", at) - at - key.size())),
                  std::string::npos)
            << k;
    }
}

TEST(SimPty, BadInputIsAnsweredWhereItCanAndMemoryStaysBounded) {
    Sim sim({"--vel1", "0"});
    ASSERT_TRUE(sim.connect());
    // A burst of random bytes, rich in frame characters.
    std::mt19937 gen(5);
    const char alphabet[] = "<<>>12pvtxzsa?-.0123456789e#\r\n\x01\xff";
    std::string burst;
    // The C++ standard fixes mt19937's output for a given seed, so the burst is the same on every
    // run. Another seed could form a valid command that changes the velocity or position checked
    // further down. sizeof - 1 leaves out the closing NUL: 32 characters, 4 of them brackets.
    for (int i = 0; i < 20000; ++i) burst.push_back(alphabet[gen() % (sizeof alphabet - 1)]);
    sim.send(burst);
    sim.receive(200, 5000);
    EXPECT_EQ(sim.exchange("<1zv?>"), "<1zv2.35>");

    // An unterminated frame of 10 kB, then a good one.
    sim.send("<1p" + std::string(10000, '7'));
    EXPECT_EQ(sim.receive(200, 1000), "");
    // The open frame before this one never got its '>', so the new '<' has to start afresh.
    EXPECT_EQ(sim.exchange("<1t?>"), "<1t0>");

    // A non-numeric argument.
    EXPECT_EQ(sim.exchange("<1ve1.0abc>"), "<1e2>");
    // The refused command must leave the velocity as it was.
    EXPECT_EQ(sim.exchange("<1v?>"), "<1v0.000000>");

    // Four more megabytes of one endless frame: the controller does not grow.
    const long before = sim.rssKb();
    const std::string chunk = std::string(1 << 16, '9');
    sim.send("<2y");
    for (int i = 0; i < 64; ++i) sim.send(chunk);
    // Bytes are taken in order, so this answer shows that the simulator has consumed all 64 * 64
    // kB before its memory is read again.
    EXPECT_EQ(sim.exchange("<2p?>"), "<2p0.000000>");
    const long after = sim.rssKb();
    ASSERT_GT(before, 0);
    // The 1024 kB allowed are a quarter of the 4096 kB sent, so storing the frame would fail this.
    EXPECT_LT(after - before, 1024) << before << " kB -> " << after << " kB";
    EXPECT_EQ(sim.stop(), 0);  // still up, ends cleanly on SIGTERM
    EXPECT_NE(sim.stderrText().find("discarded="), std::string::npos);
}

TEST(SimPty, OnceEndsAfterTheClientHangsUpForGood) {
    const std::string link = tempPath("link");
    Sim sim({"--once", "--link", link});
    char target[256] = {};
    // readlink doesn't terminate its result; the zeroed array and the byte held back do.
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(sim.device(), target);

    // Nobody has opened the device yet: it waits.
    EXPECT_EQ(sim.waitExit(300), -1);
    ASSERT_TRUE(sim.connect());
    EXPECT_EQ(sim.exchange("<1t?>"), "<1t0>");
    // Closing and opening again soon after (an unlink and a link) is still served. The sleep
    // is what is under test: a gap the simulator sees as a hang-up, shorter than its grace.
    sim.closeClient();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(sim.connect());
    EXPECT_EQ(sim.exchange("<2t?>"), "<2t0>");
    sim.closeClient();
    EXPECT_EQ(sim.waitExit(3000), 0);
    struct stat st;
    // lstat looks at the link itself. stat would also fail on a link left pointing to a vanished
    // device, and the test would pass wrongly.
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "link left behind";
}

TEST(SimPty, DisconnectAfterSomeFrames) {
    {
        Sim sim({"--disconnect-after", "2"});
        ASSERT_TRUE(sim.connect());
        EXPECT_EQ(sim.exchange("<1zv?>"), "<1zv2.35>");
        EXPECT_EQ(sim.exchange("<1t?>"), "<1t0>");
        EXPECT_TRUE(sim.unanswered("<1zv?>", 500));
        EXPECT_EQ(sim.waitExit(100), -1);  // silent, still there
    }
    {
        Sim sim({"--disconnect-after", "1", "--disconnect-mode", "close"});
        ASSERT_TRUE(sim.connect());
        EXPECT_EQ(sim.exchange("<1zv?>"), "<1zv2.35>");
        EXPECT_EQ(sim.waitExit(3000), 0);
        // With the simulator gone the client end reports a hang-up, which ends both the send and
        // the receive.
        EXPECT_TRUE(sim.unanswered("<1t?>", 100));
    }
}

TEST(SimPty, RejectsBadOptions) {
    for (std::vector<std::string> bad : {std::vector<std::string>{"--slew-speed", "fast"},
                                         {"--fault-late", "1.5"},
                                         {"--fault-drop", "0.6", "--fault-dup", "0.6"},
                                         {"--fault-bogus", "0.1"},
                                         {"--accel"}}) {
        Sim sim(bad);
        EXPECT_EQ(sim.device(), "");
        // 2 is the simulator's own refusal; a failed exec would give 127.
        EXPECT_EQ(sim.waitExit(3000), 2) << bad[0];
    }
}

}  // namespace
