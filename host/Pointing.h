#pragma once
// A goto from the host's side, from its start to the moment it is reported complete.
// - The driver measures its slew-time compensation from the last angle it read, so the
//   position is read right before the goto starts, as a host that polls does: after a sync or
//   a move, the angle the driver holds is otherwise the one before them.
// - When the driver's slew has ended, the position is read and compared with the target as
//   the mount reports it. The connect seeds the driver's end-of-slew offset, so the first
//   slew after it ends about 25" off; a slew that ends farther off than the tolerance gets one
//   corrective goto, never more, before the goto is complete. Which one it was is said.

#include <memory>
#include <mutex>
#include <string>

#include "Astrometry.h"
#include "Log.h"
#include "Plugin.h"

namespace host {

struct Target {
    Coordinates frame = Coordinates::J2000;
    RaDec position;
};

// The target as the driver takes it (the observed place, as the driver's right ascension and
// declination) at an instant, and where that is in the sky.
RaDec mountPlaceOf(const Target& target, double unixUtc, const Observer& obs, Observed* where);

// Where the last goto ended.
struct Arrival {
    bool known = false;          // a goto ended and its position was read
    double firstOffArcsec = 0;   // from the target, where the driver's slew ended
    double offArcsec = 0;        // from the target, where the goto ended (after any correction)
    bool corrected = false;      // one corrective goto ran
    // "the goto ended 24.6" from its target; one corrective goto brought it to 0.7"", or
    // "the goto ended 0.8" from its target".
    std::string describe() const;
};

class GotoPointing {
public:
    static constexpr double kToleranceArcsec = 5.0;

    // The clock and the observer are the session's, read when a goto starts and ends.
    GotoPointing(DriverFaces& driver, const UtcClock& clock, const Observer& observer,
                 std::shared_ptr<Log> log)
        : driver_(driver), clock_(clock), observer_(observer), log_(std::move(log)) {}

    // Reads the position, then starts the slew to `mount`, the target's driver coordinates
    // now. A driver code; `what` names the call that gave it.
    int start(const Target& target, const RaDec& mount, const char*& what);
    // The driver's slew has ended and its finish has run: reads where it ended. Within the
    // tolerance, or corrected once already, the goto is settled; else the corrective goto
    // starts and `settled` is false until it ends in its turn.
    int arrived(bool& settled, const char*& what);
    Arrival last() const;  // any thread

private:
    int readOff(double& offArcsec, RaDec& targetNow);

    DriverFaces& driver_;
    const UtcClock& clock_;
    const Observer& observer_;
    std::shared_ptr<Log> log_;
    Target target_;              // worker only
    bool correcting_ = false;    // worker only: the corrective goto runs
    double firstOff_ = 0;        // worker only
    mutable std::mutex m_;
    Arrival last_;
};

}  // namespace host
