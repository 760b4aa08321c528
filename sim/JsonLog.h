// One JSON object per line: frames received, bytes sent, axis states, events.
#pragma once

#include <cstdio>
#include <string>

#include "MotionModel.h"

namespace mirelund::sim {

// A JSON string literal (with quotes) for raw bytes: '"', '\\' and control
// characters escaped; bytes from 0x7f up are written as \u00XX, i.e. each byte
// stands for the code point of the same value.
std::string jsonString(const std::string& bytes);

// {"a1":..,"a2":..,"v1":..,"v2":..,"track1":..,"track2":..,"moving1":..,
//  "moving2":..,"mode1":"track","mode2":"goto","dir":1}
std::string stateJson(const Mount& mount, double t);

class JsonLog {
public:
    JsonLog() = default;
    ~JsonLog();
    JsonLog(const JsonLog&) = delete;
    JsonLog& operator=(const JsonLog&) = delete;

    bool open(const std::string& path);
    bool enabled() const { return f_ != nullptr; }
    // Writes {"t":<t>,<fields>} and a line end; `fields` is JSON members
    // without the braces.
    void line(double t, const std::string& fields);
    void close();

private:
    std::FILE* f_ = nullptr;
};

}  // namespace mirelund::sim
