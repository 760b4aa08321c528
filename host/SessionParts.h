#pragma once
// What the session's units share among themselves; front ends never include it.

#include <string>

namespace host {

class Cancel;

constexpr int kGuideRates = 4;  // the driver's first four move rates are its guide rates

std::string fmt(const char* format, double v);
// Sleeps up to `seconds` on the caller's thread; false when the cancel was raised first.
bool sleepOrCancel(Cancel* cancel, double seconds);

}  // namespace host
