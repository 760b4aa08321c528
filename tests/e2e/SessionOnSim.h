#pragma once
// A session in this process on the simulator, with the rig's site and its settings file in DIR,
// for the tests and benchmarks that drive the session itself. Null, with the reason, when it
// cannot be opened. Needs MIRELUND_PLUGIN, as the rig's programs do.

#include <memory>
#include <string>

#include "Rig.h"
#include "Session.h"

namespace e2e {

inline std::unique_ptr<host::Session> sessionOn(const Sim& sim, const std::string& dir, std::string& error) {
    host::SessionConfig c;
    c.pluginPath = MIRELUND_PLUGIN;
    c.configPath = dir + "/session.ini";
    c.portForThisRun = sim.device();
    c.latitudeDeg = kLat;
    c.longitudeDeg = kLon;
    c.log = std::make_shared<host::Log>(stderr, false);
    c.log->setQuiet(true);
    return host::Session::open(c, error);
}

}  // namespace e2e
