/*
 * Settles the observing site from the caller's coordinates and the settings file. The path
 * overload loads the file and hands it to the other one, which fills each missing coordinate from
 * the file, checks the ranges and records the source. Failure comes back in the error text, never
 * as a default site.
 */
#include "SiteLookup.h"

#include <cmath>

#include "Parse.h"

namespace host {
namespace {
constexpr const char* kSection = "MirelundHost";
}

SiteFound findSite(std::optional<double> latitudeDeg, std::optional<double> longitudeDeg,
                   const IniSettings& file, Log& log) {
    SiteFound f;
    auto stored = [&](const char* key) -> std::optional<double> {
        auto v = file.get(kSection, key);
        if (!v) return std::nullopt;
        auto p = parseNumber(*v, std::string(kSection) + "/" + key);
        if (!p) log.warn(p.error);
        return p.value;
    };
    const bool given = latitudeDeg && longitudeDeg;
    // Each coordinate falls back separately, so a given latitude can pair with a stored longitude.
    const std::optional<double> lat = latitudeDeg ? latitudeDeg : stored("Latitude");
    const std::optional<double> lon = longitudeDeg ? longitudeDeg : stored("Longitude");
    if (!lat || !lon) {
        f.unknown = true;
        f.error = "no observing site is known: none was given, and " + file.path() +
                  " holds no Latitude and Longitude in [" + kSection + "]";
        return f;
    }
    // Written as negated <= so that a NaN, which fails every comparison, is rejected too.
    if (!(std::fabs(*lat) <= 90.0) || !(std::fabs(*lon) <= 180.0)) {
        f.error = "site latitude must be within +/-90 and longitude within +/-180 degrees";
        return f;
    }
    f.site = Site{*lat, *lon};
    // "given" needs both coordinates from the caller; a mixed site names the file.
    f.source = given ? "given" : file.path();
    return f;
}

// A load failure leaves unknown false, which sets it apart from a site nobody entered. The log
// must not be null, since it is dereferenced here.
SiteFound findSite(std::optional<double> latitudeDeg, std::optional<double> longitudeDeg,
                   const std::string& path, const std::shared_ptr<Log>& log) {
    IniSettings file(path, log);
    if (!file.load()) {
        SiteFound f;
        f.error = file.error();
        return f;
    }
    return findSite(latitudeDeg, longitudeDeg, file, *log);
}

}  // namespace host
