#include "Report.h"

#include <cmath>

namespace host {

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char b[8];
                    std::snprintf(b, sizeof b, "\\u%04x", c);
                    out += b;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

void Report::value(const std::string& key, double v) {
    char b[40];
    if (std::isfinite(v)) std::snprintf(b, sizeof b, "%.12g", v);
    else std::snprintf(b, sizeof b, "null");
    values_.emplace_back(key, b);
}
void Report::value(const std::string& key, int v) { values_.emplace_back(key, std::to_string(v)); }
void Report::value(const std::string& key, bool v) { values_.emplace_back(key, v ? "true" : "false"); }
void Report::value(const std::string& key, const std::string& v) {
    values_.emplace_back(key, jsonString(v));
}

void Report::fail(int code, const std::string& message) {
    if (outcome_ == Outcome::Ok) {
        outcome_ = Outcome::Failed;
        code_ = code;
        message_ = message;
    }
}

void Report::badInput(const std::string& message) {
    outcome_ = Outcome::BadInput;
    code_ = -1;
    message_ = message;
}

void Report::printText(std::FILE* out, std::FILE* err) const {
    for (const auto& l : lines_) std::fprintf(out, "%s\n", l.c_str());
    std::fflush(out);
    if (outcome_ == Outcome::BadInput)
        std::fprintf(err, "mirelund-host: %s: %s\n", command_.c_str(), message_.c_str());
    else if (outcome_ == Outcome::Failed)
        std::fprintf(err, "mirelund-host: %s failed: %s\n", command_.c_str(), message_.c_str());
    std::fflush(err);
}

void Report::printJson(std::FILE* out) const {
    std::string s = "{\"command\":" + jsonString(command_) + ",\"result\":" + std::to_string(code_) +
                    ",\"ok\":" + (outcome_ == Outcome::Ok ? "true" : "false");
    if (outcome_ == Outcome::BadInput) s += ",\"bad_input\":true";
    if (!message_.empty()) s += ",\"error\":" + jsonString(message_);
    for (const auto& [k, v] : values_) s += "," + jsonString(k) + ":" + v;
    s += "}";
    std::fprintf(out, "%s\n", s.c_str());
    std::fflush(out);
}

}  // namespace host
