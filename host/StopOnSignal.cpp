/*
 * Stops what moves before a signal ends or suspends the process. A single watcher thread takes the
 * blocked signals, runs the stop hook on another thread and meanwhile counts further signals and
 * watches the deadline. The round's state is in atomics, which the front end changes through
 * signalStopDone() and signalHandled(). Suspension has its own list of stops under a mutex. Both
 * paths fall back on stop frames written straight to the registered port. Signals must be blocked
 * before other threads start, or one of those could take them.
 */
#include "StopOnSignal.h"

#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <cstdio>
#include <string>
#include <thread>

#include "Log.h"
#include "link/StopFrames.h"

namespace host {

namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM};

// Guards gSuspendStops and is held while the stops run, so a stop must not add or remove entries
// itself: it would deadlock.
std::mutex gSuspendM;
std::map<const void*, std::function<void()>> gSuspendStops;
std::atomic<bool> gSuspending{false};

std::atomic<int> gPort{-1};
std::atomic<int> gFirst{0};
std::atomic<bool> gStopDone{false};
// Never destroyed: the watcher may still read it while the process exits.
SignalWatch* gWatch = nullptr;

sigset_t endingSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kEndingSignals) sigaddset(&set, s);
    // SIGTSTP ends nothing, but it has to be blocked as well, or its default action would suspend
    // the process before anything was stopped.
    sigaddset(&set, SIGTSTP);
    return set;
}

// Ctrl-Z: what moves is stopped first, then the process stops as SIGTSTP would have stopped it.
void suspendAfterStop() {
    if (gSuspending.exchange(true)) return;  // a second Ctrl-Z while the first stops
    std::thread([] {
        auto done = std::make_shared<std::promise<void>>();
        auto ended = done->get_future();
        std::thread([done] {
            std::lock_guard<std::mutex> l(gSuspendM);
            for (auto& [key, stop] : gSuspendStops) stop();
            done->set_value();
        }).detach();
        // Waits up to 5000 ms. A timeout does not cancel the worker: it shares ownership of the
        // promise, so it can still finish after this thread has gone.
        if (ended.wait_for(std::chrono::milliseconds(static_cast<long long>(kStopGraceSeconds * 1000))) !=
            std::future_status::ready) {
            sendEmergencyStop();
            if (gWatch->log) gWatch->log->error("the stop did not end in time: stop frames sent, suspending");
        } else if (gWatch->log) {
            gWatch->log->info("stopped what moved; suspended (fg or SIGCONT goes on)");
        }
        // Cleared before SIGSTOP, since this thread is suspended too; after SIGCONT the next
        // Ctrl-Z is then accepted.
        gSuspending = false;
        ::kill(::getpid(), SIGSTOP);
    }).detach();
}

[[noreturn]] void exitAfterStop(int signo) {
    if (gWatch->lastWords) gWatch->lastWords();
    // _exit skips the usual flushing of stdio, so it is done by hand. SIGINT, signal 2, gives exit
    // status 130.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(128 + signo);
}

// No flushing of stdio here: another thread may hold its lock mid-write.
[[noreturn]] void exitAtOnce(int signo) {
    sendEmergencyStop();
    if (gWatch->lastWords) gWatch->lastWords();
    ::_exit(128 + signo);
}

void watcher() {
    const sigset_t set = endingSet();
    int seen = 0;  // signals of this round
    auto deadline = std::chrono::steady_clock::now();
    for (;;) {
        siginfo_t info;
        int s;
        if (gFirst.load() == 0) {
            seen = 0;
            s = ::sigwaitinfo(&set, &info);
        } else {
            // While a stop runs: wake often enough to see the deadline and signalHandled().
            auto left = deadline - std::chrono::steady_clock::now();
            // With the stop done the deadline no longer counts; the loop just polls for another
            // signal or the end of the round.
            if (gStopDone.load()) left = std::chrono::milliseconds(100);
            if (left <= std::chrono::steady_clock::duration::zero()) {
                if (gWatch->log) gWatch->log->error("the stop did not end in time: stop frames sent, exiting");
                exitAtOnce(gFirst.load());
            }
            // Capped at 100 ms, which also keeps the value below the one second that tv_nsec must
            // not reach.
            const auto ns = std::min<long long>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(left).count(), 100000000LL);
            timespec ts{0, static_cast<long>(ns)};
            s = ::sigtimedwait(&set, &info, &ts);
        }
        if (s <= 0) continue;  // EAGAIN or EINTR: look again
        if (s == SIGTSTP) {
            suspendAfterStop();
            continue;
        }
        int expected = 0;
        // Succeeds only when no round is open, including one that signalHandled() closed during
        // the wait. Later signals fail here and are counted: the second logs a note, the third
        // exits with the first signal's status.
        if (gFirst.compare_exchange_strong(expected, s)) {
            seen = 1;
            gStopDone = false;
            deadline = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(static_cast<long long>(kStopGraceSeconds * 1000));
            // The hook gets its own thread so that the watcher can go on counting signals and
            // checking the deadline. Without a hook the process exits directly.
            std::thread([s] {
                const bool exitNow = gWatch->stop ? gWatch->stop(s) : true;
                if (exitNow) exitAfterStop(s);
            }).detach();
        } else if (++seen == 2) {
            if (gWatch->log) gWatch->log->warn("stopping the mount first; one more signal ends at once");
        } else {
            exitAtOnce(gFirst.load());
        }
    }
}

}  // namespace

void blockEndingSignals() {
    const sigset_t set = endingSet();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void watchSignals(SignalWatch watch) {
    blockEndingSignals();
    // Set before the watcher starts, because the watcher reads it without a lock.
    gWatch = new SignalWatch(std::move(watch));
    std::thread(watcher).detach();
}

int signalReceived() { return gFirst.load(); }

void signalHandled() { gFirst = 0; }

void signalStopDone() { gStopDone = true; }

void addSuspendStop(const void* key, std::function<void()> stop) {
    std::lock_guard<std::mutex> l(gSuspendM);
    gSuspendStops[key] = std::move(stop);
}

void removeSuspendStop(const void* key) {
    std::lock_guard<std::mutex> l(gSuspendM);
    gSuspendStops.erase(key);
}

// Only the number is kept, not ownership. It must go back to -1 before the descriptor is closed,
// or the frames could reach whatever reuses that number.
void setEmergencyPort(int fd) { gPort = fd; }

void sendEmergencyStop() {
    const int fd = gPort.load();
    if (fd < 0) return;
    // The command set's stop for each axis; a frame always starts afresh at '<', whatever was
    // half-sent before it.
    (void)!::write(fd, frames::stopFrame(1), frames::kStopFrameLength);
    (void)!::write(fd, frames::stopFrame(2), frames::kStopFrameLength);
    ::tcdrain(fd);
}

}  // namespace host
