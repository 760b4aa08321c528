#pragma once
// The site options every front end's command line has, read one way: --lat and --lon as given,
// and the check, before the session opens, that a site is known at all. None is never taken
// for latitude 0 (see SiteLookup.h).

#include <memory>
#include <optional>
#include <string>

#include "Log.h"
#include "SiteLookup.h"

namespace host {

struct SiteArgs {
    std::string latitude, longitude;                  // as given; empty: not given
    std::optional<double> latitudeDeg, longitudeDeg;  // what read() made of them

    // False, with the parser's words, when a value given cannot be read.
    bool read(std::string& error);
};

// The site this run links with: the one given, else the settings file's at path. When none was
// given or saved, error also says how to give one; whereSaved adds where this front end's users
// keep it (empty: the settings file is all there is).
SiteFound siteForRun(const SiteArgs& args, const std::string& path, const std::shared_ptr<Log>& log,
                     const std::string& whereSaved = "");

}  // namespace host
