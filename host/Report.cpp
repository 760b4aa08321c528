/*
 * Collects what one command produced and prints it as text or as a single JSON line. Values are
 * rendered to JSON when they are added, so printJson only joins them; text lines and values are
 * separate stores, and each printer uses just one of them. The state starts as Ok, and fail and
 * badInput decide which code and message are kept.
 */
#include "Report.h"

#include <cmath>

namespace host {

namespace {
// The length of the valid UTF-8 sequence that starts at s[i], or 0.
size_t utf8Length(const std::string& s, size_t i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    // A sequence cut off by the end of the string counts as invalid: E2 82 as the last two bytes
    // needs a third and gives 0.
    if (n == 0 || i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
    const unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) ||
        (c == 0xF4 && c1 > 0x8F))
        return 0;  // overlong forms, surrogates, beyond U+10FFFF
    return n;
}
}  // namespace

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            const size_t n = utf8Length(s, i);
            if (n == 0) {
                char b[8];
                std::snprintf(b, sizeof b, "\\u%04x", c);
                out += b;
            } else {
                out.append(s, i, n);
                // The loop's own increment steps over the last byte of the sequence.
                i += n - 1;
            }
            continue;
        }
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
    // JSON has no NaN or infinity, hence null. The number needs the C numeric locale, since a
    // decimal comma would break the JSON.
    if (std::isfinite(v)) std::snprintf(b, sizeof b, "%.12g", v);
    else std::snprintf(b, sizeof b, "null");
    values_.emplace_back(key, b);
}
void Report::value(const std::string& key, const std::vector<std::string>& list) {
    std::string v = "[";
    // A length above 1 means an element already follows the bracket, so a comma is due; an empty
    // list gives [].
    for (const auto& e : list) v += (v.size() > 1 ? "," : "") + jsonString(e);
    values_.emplace_back(key, v + "]");
}
void Report::value(const std::string& key, int v) { values_.emplace_back(key, std::to_string(v)); }
void Report::value(const std::string& key, bool v) { values_.emplace_back(key, v ? "true" : "false"); }
void Report::value(const std::string& key, const std::string& v) {
    values_.emplace_back(key, jsonString(v));
}

void Report::fail(int code, const std::string& message) {
    // The first failure is kept, since later ones often follow from it. After badInput this does
    // nothing.
    if (outcome_ == Outcome::Ok) {
        outcome_ = Outcome::Failed;
        code_ = code;
        message_ = message;
    }
}

void Report::badInput(const std::string& message) {
    // Replaces whatever was recorded before, a failure included.
    outcome_ = Outcome::BadInput;
    code_ = -1;
    message_ = message;
}

void Report::printText(std::FILE* out, std::FILE* err) const {
    for (const auto& l : lines_) std::fprintf(out, "%s\n", l.c_str());
    // Flushed before the error is written, so the lines come first when both streams go to one
    // terminal.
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
    // v is rendered already and must not be quoted again. Keys are not merged: one added twice
    // appears twice.
    for (const auto& [k, v] : values_) s += "," + jsonString(k) + ":" + v;
    s += "}";
    std::fprintf(out, "%s\n", s.c_str());
    std::fflush(out);
}

}  // namespace host
