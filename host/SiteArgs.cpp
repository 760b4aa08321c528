#include "SiteArgs.h"

#include "Parse.h"

namespace host {

bool SiteArgs::read(std::string& error) {
    if (!latitude.empty()) {
        const Parsed<double> p = parseLatitude(latitude);
        if (!p) {
            error = p.error;
            return false;
        }
        latitudeDeg = p.value;
    }
    if (!longitude.empty()) {
        const Parsed<double> p = parseLongitude(longitude);
        if (!p) {
            error = p.error;
            return false;
        }
        longitudeDeg = p.value;
    }
    return true;
}

SiteFound siteForRun(const SiteArgs& args, const std::string& path, const std::shared_ptr<Log>& log,
                     const std::string& whereSaved) {
    SiteFound site = findSite(args.latitudeDeg, args.longitudeDeg, path, log);
    if (site.unknown) site.error += "; give --lat DEG --lon DEG (east positive), or set them there" + whereSaved;
    return site;
}

}  // namespace host
