#include "Guardian.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "Log.h"

extern char** environ;

namespace host {
namespace {

// The sockets of the guardians alive in this process, for the stand-down at a clean exit:
// read there without a lock, since another thread may hold any lock as exit() runs.
constexpr int kSlots = 8;
std::atomic<int> gSockets[kSlots];
std::once_flag gAtExit;
std::atomic<pid_t> gOwner{0};  // a forked child that calls exit() stands down nothing of ours

void registerSocket(int fd) {
    for (auto& s : gSockets) {
        int free = -1;
        if (s.compare_exchange_strong(free, fd)) return;
    }
}

void forgetSocket(int fd) {
    for (auto& s : gSockets) {
        int mine = fd;
        if (s.compare_exchange_strong(mine, -1)) return;
    }
}

void standDownAll() {
    if (::getpid() != gOwner.load()) return;
    for (auto& s : gSockets) {
        const int fd = s.exchange(-1);
        if (fd >= 0) (void)::send(fd, &guard::kStandDown, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
}

#ifdef MIRELUND_TEST_DEATHS
// Test builds only: MIRELUND_TEST_DEATH=abort, throw or crash ends the front end that way at
// the first beat, so the tests see the guardian answer the deaths no handler can catch.
void dieForTest(const std::string& how) {
    if (how == "abort") std::abort();
    if (how == "throw") throw std::runtime_error("a death for the tests");
    if (how == "crash") {
        volatile int* nowhere = nullptr;
        *nowhere = 1;
    }
}
#endif

// A descriptor moved above the ones posix_spawn places, so no placement overwrites another.
int high(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 64); }

}  // namespace

std::string guardianProgramBeside(const std::string& pluginPath) {
    const auto slash = pluginPath.rfind('/');
    return (slash == std::string::npos ? std::string(".") : pluginPath.substr(0, slash)) + "/mirelund-guardian";
}

void standDownGuardiansAtExit() {
    std::call_once(gAtExit, [] {
        gOwner = ::getpid();
        for (auto& s : gSockets) s = -1;
        std::atexit(standDownAll);
    });
}

std::unique_ptr<Guardian> Guardian::start(const std::string& program, int portFd, Probe probe,
                                          std::shared_ptr<Log> log) {
    standDownGuardiansAtExit();
    auto fail = [&](const std::string& why, int err) -> std::unique_ptr<Guardian> {
        log->error("no guardian for this link (" + why + ": " + std::strerror(err) +
                   "): a death of this program would leave the mount moving");
        return nullptr;
    };
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return fail("socketpair", errno);
    const int port = high(portFd), theirs = high(pair[1]);
    ::close(pair[1]);
    if (port < 0 || theirs < 0) {
        const int err = errno;
        ::close(pair[0]);
        if (port >= 0) ::close(port);
        if (theirs >= 0) ::close(theirs);
        return fail("cannot pass the port", err);
    }

    posix_spawn_file_actions_t files;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&files);
    ::posix_spawn_file_actions_adddup2(&files, port, guard::kPortFd);
    ::posix_spawn_file_actions_adddup2(&files, theirs, guard::kSocketFd);
    // Standard error for its one line; the front end's input and output (a pipe to indiserver,
    // a reader of JSON lines) are not held open by it.
    ::posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawnattr_init(&attr);
    // Its own process group: the terminal's Ctrl-C and Ctrl-Z, and a kill of the front end's
    // group, reach the front end, which the guardian then outlives. The signals the front end
    // blocks are open again in the guardian, and every handler is the default.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setpgroup(&attr, 0);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &all);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string name = "mirelund-guardian";
    char* argv[] = {name.data(), nullptr};
    pid_t pid = -1;
    const int err = ::posix_spawn(&pid, program.c_str(), &files, &attr, argv, environ);
    ::posix_spawn_file_actions_destroy(&files);
    ::posix_spawnattr_destroy(&attr);
    ::close(port);
    ::close(theirs);
    if (err != 0) {
        ::close(pair[0]);
        return fail("cannot start " + program, err);
    }

    std::unique_ptr<Guardian> g(new Guardian());
    g->pid_ = pid;
    g->socket_ = pair[0];
    g->probe_ = std::move(probe);
    g->log_ = std::move(log);
    registerSocket(g->socket_);
    std::string death;
#ifdef MIRELUND_TEST_DEATHS
    if (const char* how = std::getenv("MIRELUND_TEST_DEATH")) death = how;
#endif
    g->thread_ = std::thread([raw = g.get(), death] {
#ifdef MIRELUND_TEST_DEATHS
        raw->death_ = death;
#endif
        raw->beats();
    });
    g->log_->debug("guardian " + std::to_string(pid) + " holds the serial port");
    return g;
}

Guardian::~Guardian() {
    {
        std::lock_guard<std::mutex> l(m_);
        quit_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    forgetSocket(socket_);
    say(guard::kStandDown);
    ::close(socket_);
    // It exits at once on the stand-down; one stuck in a write to a hung adapter is not
    // waited for longer than this.
    for (int i = 0; i < 1000; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) != 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

static long long steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void Guardian::arm() {
    armedAt_ = steadyNs();
    beating_ = true;
    say(guard::kBeat);
}

bool Guardian::say(char what) {
    if (::send(socket_, &what, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) return true;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;  // beats enough are waiting
    if (!gone_.exchange(true))
        log_->error(std::string("the guardian has gone (") + std::strerror(errno) +
                    "): a death of this program would leave the mount moving");
    return false;
}

// A beat every kBeatSeconds while something moves and the session's thread is not stuck; one
// idle word when the motion has ended. A process that is stopped or frozen sends nothing.
void Guardian::beats() {
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
        if (cv_.wait_for(l, std::chrono::duration<double>(guard::kBeatSeconds), [this] { return quit_; }))
            return;
        // Just armed counts as moving: the session marks the motion only once its frame is
        // answered.
        const bool armed = steadyNs() - armedAt_.load() < static_cast<long long>(guard::kMissedBeatSeconds * 1e9);
        const bool moving = armed || (probe_.moving && probe_.moving());
        if (moving && !(probe_.stuck && probe_.stuck())) {
            say(guard::kBeat);
            beating_ = true;
#ifdef MIRELUND_TEST_DEATHS
            if (!death_.empty()) dieForTest(death_);
#endif
        } else if (!moving && beating_.exchange(false)) {
            say(guard::kIdle);
        }
    }
}

}  // namespace host
