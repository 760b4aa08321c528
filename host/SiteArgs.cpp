/*
 * Turns the command line's latitude and longitude texts into numbers, then looks up the site with
 * them, adding advice on how to give one when none is known.
 */
#include "SiteArgs.h"

#include "Parse.h"

namespace host {

bool SiteArgs::read(std::string& error) {
    struct Arg {
        const std::string& text;
        Parsed<double> (*parse)(const std::string&);
        std::optional<double>& value;
    };
    // Latitude is stored before longitude is parsed, so a bad longitude returns false with
    // latitudeDeg already set.
    for (const Arg& a : {Arg{latitude, parseLatitude, latitudeDeg}, Arg{longitude, parseLongitude, longitudeDeg}}) {
        if (a.text.empty()) continue;
        const Parsed<double> p = a.parse(a.text);
        if (!p) {
            error = p.error;
            return false;
        }
        a.value = p.value;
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
