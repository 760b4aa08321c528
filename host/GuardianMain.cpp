// mirelund-guardian: the dead-man's handle a front end starts at link (host/Guardian.h). It
// finds the serial port and a socket to the front end at descriptors 3 and 4, and does one
// thing: when the socket's other end closes without a stand-down (the front end died, however
// it died), or a beat is missed for a second while something moves, it writes the stop of both
// axes and drains the line. It then exits at once on the death, and watches on otherwise.
//
// It opens nothing, allocates nothing after start and keeps no state but the beat's time, so
// an out-of-memory kill chooses the front end long before it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "Guardian.h"
#include "link/StopFrames.h"

namespace {

using namespace host::guard;

double now() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void say(const char* text) {
    std::size_t n = 0;
    while (text[n]) ++n;
    (void)!::write(STDERR_FILENO, text, n);
}

bool writeAll(const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(kPortFd, p, n);
        if (w > 0) {
            p += w;
            n -= static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        // The front end opened the line without blocking; that flag belongs to the line, so
        // it is waited out here rather than changed.
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p1{kPortFd, POLLOUT, 0};
            if (::poll(&p1, 1, 1000) > 0 && !(p1.revents & (POLLERR | POLLHUP | POLLNVAL))) continue;
        }
        return false;
    }
    return true;
}

// Each frame starts afresh at '<', whatever the front end had half-sent when it died.
void stopBoth(const char* why) {
    // A line that never drains (a hung adapter) ends the guardian rather than holding it.
    ::signal(SIGALRM, SIG_DFL);
    ::alarm(5);
    const bool sent = writeAll(frames::stopFrame(1), frames::kStopFrameLength) &&
                      writeAll(frames::stopFrame(2), frames::kStopFrameLength);
    if (sent) ::tcdrain(kPortFd);
    ::alarm(0);
    say("mirelund-guardian: ");
    say(why);
    say(sent ? ": stop frames sent to both axes\n" : ": the stop frames could not be written\n");
}

}  // namespace

int main() {
    // Only the front end's death or its word ends the guardian: the signals meant for the
    // front end's session, or its terminal, are not for it.
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE, SIGUSR1, SIGUSR2})
        ::signal(s, SIG_IGN);
    ::prctl(PR_SET_NAME, "mirelund-guard", 0, 0, 0);
    // Whatever else the front end left open without close-on-exec (a listening socket, a pipe)
    // is its own: held here, it would outlive the front end.
    ::close_range(kSocketFd + 1, ~0U, 0);
    if (::fcntl(kPortFd, F_GETFD) < 0 || ::fcntl(kSocketFd, F_GETFD) < 0) {
        say("mirelund-guardian: started by a front end only, with the port and its socket\n");
        return 2;
    }
    bool armed = false;
    double lastBeat = 0;
    for (;;) {
        int wait = -1;
        if (armed) {
            const double left = lastBeat + kMissedBeatSeconds - now();
            if (left <= 0) {
                stopBoth("the front end stopped answering while the mount moved");
                armed = false;
                continue;
            }
            wait = static_cast<int>(left * 1000) + 1;
        }
        pollfd p{kSocketFd, POLLIN, 0};
        const int r = ::poll(&p, 1, wait);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return 1;
        if (r == 0) continue;
        char words[64];
        const ssize_t n = ::read(kSocketFd, words, sizeof words);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            stopBoth("the front end has gone");
            return 0;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (words[i] == kStandDown) return 0;
            if (words[i] == kBeat) {
                armed = true;
                lastBeat = now();
            } else if (words[i] == kIdle) {
                armed = false;
            }
        }
    }
}
