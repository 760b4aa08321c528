#pragma once
// Where the observing site comes from, one rule for every front end: what this run was given
// (the command line's --lat/--lon, the INDI configuration's saved site), else the settings
// file's [MirelundHost] Latitude and Longitude, else none. None is never taken for latitude 0:
// the driver fixes its hemisphere from the latitude when it links.

#include <optional>
#include <string>

#include "IniSettings.h"
#include "Log.h"
#include "Sky.h"

namespace host {

struct SiteFound {
    std::optional<Site> site;  // empty: error says why
    bool unknown = false;      // no site was given or saved (rather than a bad one or a bad file)
    std::string source;        // "given", or the settings file that held it
    std::string error;
};

// Each of latitude and longitude is the one given, else the file's. A value out of range is an
// error, not a missing site.
SiteFound findSite(std::optional<double> latitudeDeg, std::optional<double> longitudeDeg,
                   const IniSettings& file, Log& log);
// The same with the file read from path (a missing file holds no site).
SiteFound findSite(std::optional<double> latitudeDeg, std::optional<double> longitudeDeg,
                   const std::string& path, const std::shared_ptr<Log>& log);

}  // namespace host
