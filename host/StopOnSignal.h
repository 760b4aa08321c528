#pragma once
// What a signal does to a front end, once for all of them: every signal whose default is to end
// the process (INT, TERM, HUP, QUIT, USR1, USR2, PIPE, ALRM) first stops what the session
// started, then the process exits with 128 + the signal.
//
// - The signals are blocked in every thread and taken by one watcher thread (sigwaitinfo), so
//   nothing runs in a signal handler. A SIGPIPE raised by our own write to a closed pipe or
//   socket is directed at the writing thread and stays pending there: the write fails with
//   EPIPE and the front end handles that. Only a SIGPIPE sent to the process ends it.
// - A second signal while the stop runs does not cut it short. A third signal, or the stop
//   not done within kStopGraceSeconds, ends the process at once; even then the last thing
//   done is one stop frame per axis written straight to the open serial port. Once the stop
//   has ended, the front end may take its time to close down.
// - SIGTSTP (the terminal's Ctrl-Z) stops what every session moves, then suspends the process;
//   it goes on where it was at SIGCONT. A stop that does not end within kStopGraceSeconds is
//   cut short by the stop frames, and the process is suspended all the same.
// - The deaths no handler sees (SIGKILL, SIGSTOP, abort(), a crash) are the guardian's
//   (Guardian.h).

#include <functional>
#include <memory>

namespace host {

class Log;

constexpr double kStopGraceSeconds = 5.0;

// Call first in main (or before any thread starts): every thread started afterwards inherits
// the mask. A signal that comes before watchSignals() waits for it.
void blockEndingSignals();

struct SignalWatch {
    // Runs on a thread of its own at the first signal; stops what the session started.
    // Returns true when the process is now to exit with 128 + the signal; false when the
    // front end ends by itself (or, after signalHandled(), goes on).
    std::function<bool(int signo)> stop;
    std::shared_ptr<Log> log;      // where the second signal's note goes; may be empty
    void (*lastWords)() = nullptr; // just before any exit from here (restore the terminal)
};
void watchSignals(SignalWatch watch);

// The first signal of this round, or 0.
int signalReceived();
// The stop the signal asked for has ended (for a front end whose stop hook left it the stop):
// from now on only a third signal ends the process at once, not the time it takes to exit.
void signalStopDone();
// The front end dealt with the signal and carries on (an interactive prompt): the next signal
// is a first one again.
void signalHandled();

// What SIGTSTP runs before the process is suspended, one per session (key), on a thread of
// its own; removing one waits for a run of it that has begun.
void addSuspendStop(const void* key, std::function<void()> stop);
void removeSuspendStop(const void* key);

// The serial port the last-ditch stop frames go to; -1 when none is open. Set by the port.
void setEmergencyPort(int fd);
// Writes one stop frame per axis to that port, if any. Async-signal-safe.
void sendEmergencyStop();

}  // namespace host
