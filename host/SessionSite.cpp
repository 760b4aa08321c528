// The weather a front end sets for the host itself, and the driver's stored settings as read
// back, kept in the same settings file as the driver's own.
#include <cstdio>

#include "IniSettings.h"
#include "Observers.h"
#include "Session.h"
#include "SessionParts.h"
#include "Sky.h"

namespace host {
namespace {

std::string exact(double v) {
    char b[40];
    std::snprintf(b, sizeof b, "%.10g", v);
    return b;
}

// Sets every key, and keeps the first failure's words.
bool saveAll(IniSettings& file, std::initializer_list<std::pair<const char*, double>> values, std::string& error) {
    bool ok = true;
    for (const auto& kv : values)
        if (!file.set(kHostSection, kv.first, exact(kv.second)) && ok) {
            ok = false;
            error = file.error();
        }
    return ok;
}

}  // namespace

bool Session::saveWeather(double pressureHpa, double temperatureC, std::string& error) {
    return call([&] {
        Observer o = observer_;
        o.weather.pressureHpa = pressureHpa;
        o.weather.temperatureC = temperatureC;
        setObserverNow(o);
        return saveAll(settings_->file(), {{"Pressure", pressureHpa}, {"Temperature", temperatureC}}, error);
    });
}

StoredSettings Session::storedSettings() {
    return call([this] {
        StoredSettings s;
        const int zero = 0;
        const double meridian = 1.0, horizon = 0.0;
        s.guideRateIndex = settings_->readInt(kDriverSection, "GuideRate", zero);
        s.meridianHours = settings_->readDouble(kDriverSection, "HPMeridian", meridian);
        s.horizonDeg = settings_->readDouble(kDriverSection, "HorizonLimit", horizon);
        return s;
    });
}

}  // namespace host
