#pragma once
// A linked driver whose port is answered by a controller: tests set the controller's state,
// call a face, and read the wire as a list of frames.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DriverRig.h"
#include "FakeController.h"

using Frames = std::vector<std::string>;

class MountTest : public ::testing::Test {
protected:
    explicit MountTest(RigOptions options = RigOptions()) : rig(std::move(options)) {}

    // Linked without a handshake, in the given hemisphere, with nothing on the wire yet.
    X2Mount& linked(bool bNorthern = true) {
        rig.forceLinked(bNorthern);
        rig.port->clearRecord();
        return *rig.driver;
    }
    Frames wire() const { return rig.port->frames(); }
    void clearWire() { rig.port->clearRecord(); }
    Mirelund& engine() { return rig.driver->engine; }

    DriverRig rig;
    FakeController mount{*rig.port};
};

// Three tries of one frame, as the wire shows a command that failed.
inline Frames thrice(const std::string& frame) { return {frame, frame, frame}; }

inline Frames operator+(Frames a, const Frames& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
