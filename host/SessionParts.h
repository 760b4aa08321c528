#pragma once
// What the session's units share among themselves; front ends never include it.

#include <string>

namespace host {

class Cancel;

// The settings file's sections: the host's own keys (site, weather) and the driver's.
constexpr const char* kHostSection = "MirelundHost";
constexpr const char* kDriverSection = "MirelundMount";

// "0 to 3" for the guide rates' indices (kGuideRateCount), as every refusal words them.
std::string guideRateRange();

std::string fmt(const char* format, double v);
// Sleeps up to `seconds` on the caller's thread; false when the cancel was raised first.
bool sleepOrCancel(Cancel* cancel, double seconds);

}  // namespace host
