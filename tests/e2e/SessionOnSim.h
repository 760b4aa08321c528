#pragma once
// A session in this process on the simulator, with the rig's site and its settings file in DIR,
// for the tests and benchmarks that drive the session itself. Null, with the reason, when it
// cannot be opened. Needs MIRELUND_PLUGIN, as the rig's programs do.

#include <cstdio>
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

// The same, linked, for a program that can go no further without it: null after saying why on
// standard error, `who` first (a failed link said with its own words, not an empty error).
inline std::unique_ptr<host::Session> linkedSessionOn(const Sim& sim, const std::string& dir, const char* who) {
    std::string error;
    auto session = sessionOn(sim, dir, error);
    if (session) {
        const host::Result linked = session->link();
        if (linked.ok()) return session;
        error = "the link failed: " + linked.message;
    }
    std::fprintf(stderr, "%s: no session on the simulator: %s\n", who, error.c_str());
    return nullptr;
}

}  // namespace e2e
