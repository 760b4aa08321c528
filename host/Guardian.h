#pragma once
// The dead-man's handle. While the link is open a small process of its own, mirelund-guardian,
// holds a descriptor of the serial port and a socket to the front end. When the front end dies
// in any way (any signal, SIGKILL and an out-of-memory kill among them, abort(), a crash) the
// socket's end closes and the guardian writes the stop frames of both axes and drains the line;
// it does the same when the front end stops answering while something moves: no beat for
// kMissedBeatSeconds (SIGSTOP, a session thread that is stuck). A clean unlink or exit tells
// it to stand down. It does nothing else, holds no other state, and exits right after.
//
// Why a process of its own started with posix_spawn, and not a forked child of the front end:
// docs/reliability.md ("The dead-man's handle").

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace host {

class Log;

// What goes over the socket, one byte each.
namespace guard {
constexpr char kBeat = 'b';       // something moves and the front end answers
constexpr char kIdle = 'i';       // nothing moves: no beat is due
constexpr char kStandDown = 'q';  // a clean unlink or exit: exit without a word to the mount
constexpr int kPortFd = 3;        // the guardian's descriptors, as it is started
constexpr int kSocketFd = 4;
constexpr double kBeatSeconds = 0.25;
constexpr double kMissedBeatSeconds = 1.0;
// How long the session's thread may sit in one job while something moves before the front end
// counts as not answering: longer than the longest exchange the driver waits for (its three
// tries, 2.2 s), so a slow line never stops a motion; a deadlock shows within this plus a
// missed beat.
constexpr double kStuckSeconds = 3.0;
}  // namespace guard

class Guardian {
public:
    struct Probe {
        std::function<bool()> moving;  // something the session started moves
        std::function<bool()> stuck;   // the session's thread has sat in one job too long
    };
    // Starts the guardian on the open port; null when it cannot be started, with the reason
    // logged (the link goes on without it). Both probes are called from the beat thread.
    static std::unique_ptr<Guardian> start(const std::string& program, int portFd, Probe probe,
                                           std::shared_ptr<Log> log);
    // Stands the guardian down and reaps it.
    ~Guardian();
    Guardian(const Guardian&) = delete;
    Guardian& operator=(const Guardian&) = delete;

    // A motion is about to start: a beat at once, so a front end frozen before the next
    // regular beat is still answered for. Any thread.
    void arm();

    pid_t pid() const { return pid_; }

private:
    Guardian() = default;
    void beats();
    bool say(char what);

    pid_t pid_ = -1;
    int socket_ = -1;
    Probe probe_;
    std::shared_ptr<Log> log_;
    std::mutex m_;
    std::condition_variable cv_;
    bool quit_ = false;
    std::atomic<bool> beating_{false};
    std::atomic<long long> armedAt_{0};  // steady-clock ns of the last arm()  // beats were sent: an idle word is due when it ends
    std::atomic<bool> gone_{false};  // the guardian went away by itself: said once
    std::thread thread_;
    std::string death_;  // test builds: how the front end is to die at the first beat
};

// Where the guardian program lies: beside the plug-in, in the build tree and installed alike.
std::string guardianProgramBeside(const std::string& pluginPath);

// A clean exit of the process (exit(), a return from main) stands every guardian down, as an
// unlink would; a death never runs this.
void standDownGuardiansAtExit();

}  // namespace host
