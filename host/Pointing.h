#pragma once
// A goto from the host's side. The driver measures its slew-time compensation from the last
// angle it read, so the position is read right before the goto starts, as a host that polls
// does: after a sync or a move, the angle the driver holds is otherwise the one before them.

#include "Astrometry.h"
#include "Plugin.h"

namespace host {

struct Target {
    Coordinates frame = Coordinates::J2000;
    RaDec position;
};

// The target as the driver takes it (the observed place, as the driver's right ascension and
// declination) at an instant, and where that is in the sky.
RaDec mountPlaceOf(const Target& target, double unixUtc, const Observer& obs, Observed* where);

class GotoPointing {
public:
    explicit GotoPointing(DriverFaces& driver) : driver_(driver) {}

    // Reads the position, then starts the slew to the driver's coordinates. A driver code;
    // `what` names the call that gave it.
    int start(const RaDec& mount, const char*& what);

private:
    DriverFaces& driver_;
};

}  // namespace host
