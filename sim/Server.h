// The simulated controller on a pseudo-terminal.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "Faults.h"
#include "Line.h"
#include "MotionModel.h"

namespace mirelund::sim {

struct ServerOptions {
    MountConfig mount;
    std::string link;                          // symlink to the device, if set
    std::string group;                         // the device's group, read and write for it (dialout)
    bool once = false;                         // exit when the first client hangs up
    double replyDelayMs = 0.0;                 // added to every reply
    bool hashForm = false;                     // every reply but an error reply in the '#' form
    std::uint64_t seed = 1;
    std::array<double, kFaultKinds> shares{};  // per FaultKind
    long long disconnectAfter = -1;            // answer this many frames, then disconnect
    bool disconnectClose = false;              // close the device instead of going silent
    std::string logPath;
    double stateIntervalMs = 0.0;              // extra state lines while idle; 0: none
    LineConfig line;                           // baud and adapter; off by default
    std::array<double, kNoiseKinds> noise{};   // per NoiseKind, per reply
    long long unplugAfter = -1;                // the device vanishes on receiving this frame
    double replugAfterMs = -1.0;               // and comes back, under the same link, after this
    // At this simulator time the controller stops tracking by itself, on both axes, as it does
    // at a limit or after a loss of power; negative: never.
    double stopTrackingAt = -1.0;
};

// Serves until SIGINT/SIGTERM (or, with `once`, the client's hang-up).
// Returns the process exit code.
int runServer(const ServerOptions& opt);

}  // namespace mirelund::sim
