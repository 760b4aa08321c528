#pragma once
// Which axis moves and why: each of the mount's two axes runs a jog or a guide pulse of its
// own, with its own end. The driver ends every move on both axes at once, so the session,
// which owns this, ends the one and starts the other again; this unit keeps the facts and
// answers which ends are due, with no clock of its own.

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "SkyTerms.h"

namespace host {

// What the session started and has not seen end.
enum class Motion { None, Slew, Park, Jog, Guide };
const char* motionName(Motion m);  // "none", "goto", "park", "jog", "guide"

struct AxisRun {
    using Clock = std::chrono::steady_clock;
    Motion use = Motion::None;  // None, Jog or Guide
    int direction = -1;         // the driver's 0..3
    int rate = -1;              // index into the driver's rate table
    std::optional<Clock::time_point> ends;  // a pulse's or a timed jog's end; none: until stopped
    std::string owner;          // who started it ("alpaca", a page's id); empty: the caller of the session
};

class AxisMotion {
public:
    using Clock = AxisRun::Clock;

    const AxisRun& of(MountAxis a) const { return runs_[index(a)]; }
    bool moving(MountAxis a) const { return of(a).use != Motion::None; }
    bool any() const { return moving(MountAxis::Ra) || moving(MountAxis::Dec); }
    // A guide pulse over a jog over nothing: what a front end that shows one motion says.
    Motion summary() const;

    void start(MountAxis a, const AxisRun& run) { runs_[index(a)] = run; }
    void end(MountAxis a) { runs_[index(a)] = AxisRun{}; }

    // The first end to come, of either axis; none when nothing runs on a clock.
    std::optional<Clock::time_point> nextEnd() const;
    // The axes whose end has come at `now`.
    std::vector<MountAxis> due(Clock::time_point now) const;

private:
    static size_t index(MountAxis a) { return a == MountAxis::Ra ? 0 : 1; }
    std::array<AxisRun, 2> runs_{};
};

}  // namespace host
