/*
 * Builds JSON text and writes it to a log file one object at a time. jsonString and stateJson only
 * build strings, fit to go into the fields given to line. The file handle is the one switch: line
 * does nothing before a successful open or after close.
 */
#include "JsonLog.h"

#include "Protocol.h"

namespace mirelund::sim {

std::string jsonString(const std::string& bytes) {
    static const char* hex = "0123456789abcdef";
    std::string out = "\"";
    // Taken as unsigned so that a byte such as 0xff indexes the hex table at 15 and 15, not below
    // zero.
    for (unsigned char c : bytes) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c >= 0x7f) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

std::string stateJson(const Mount& m, double t) {
    const Axis& a = m.axis(1);
    const Axis& b = m.axis(2);
    auto flag = [](bool v) { return v ? "true" : "false"; };
    std::string s = "{\"a1\":" + formatNumber(a.position(t)) + ",\"a2\":" + formatNumber(b.position(t)) +
                    ",\"v1\":" + formatNumber(a.velocity(t)) + ",\"v2\":" + formatNumber(b.velocity(t)) +
                    ",\"track1\":" + formatNumber(a.trackingVelocity()) +
                    ",\"track2\":" + formatNumber(b.trackingVelocity()) + ",\"moving1\":" + flag(a.moving(t)) +
                    ",\"moving2\":" + flag(b.moving(t)) + ",\"mode1\":\"" + modeName(a.mode(t)) +
                    "\",\"mode2\":\"" + modeName(b.mode(t)) + "\",\"dir\":" + std::to_string(m.direction()) + "}";
    return s;
}

JsonLog::~JsonLog() { close(); }

bool JsonLog::open(const std::string& path) {
    close();
    // Mode w empties an existing file. On failure the handle stays null and later lines are
    // dropped.
    f_ = std::fopen(path.c_str(), "w");
    return f_ != nullptr;
}

void JsonLog::line(double t, const std::string& fields) {
    if (!f_) return;
    const std::string s = "{\"t\":" + formatNumber(t) + (fields.empty() ? "" : ",") + fields + "}\n";
    std::fwrite(s.data(), 1, s.size(), f_);
    // Flushed per line so the log can be followed live and keeps its lines if the program dies.
    std::fflush(f_);
}

void JsonLog::close() {
    if (f_) std::fclose(f_);
    // Cleared so that the destructor or another open can't close the same handle twice.
    f_ = nullptr;
}

}  // namespace mirelund::sim
