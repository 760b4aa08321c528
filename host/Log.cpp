/*
 * Writes timestamped text lines to two sinks, messages and serial-line traffic. Each writer takes
 * its object's mutex before it reads the clock, prints and flushes, so lines from several threads
 * do not mix and the stamps are taken in the order of the lines.
 */
#include "Log.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "Text.h"

namespace host {

std::string timestampNow() {
    using namespace std::chrono;
    return formatUtc(duration<double>(system_clock::now().time_since_epoch()).count(), 3);
}

void Log::write(const char* level, const std::string& text) {
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::lock_guard<std::mutex> g(m_);
    std::fprintf(out_, "%s [%s] %s\n", timestampNow().c_str(), level, line.c_str());
    std::fflush(out_);
}

std::shared_ptr<WireLog> WireLog::open(const std::string& path, std::string& error) {
    // Append mode keeps the lines of earlier runs.
    std::FILE* f = std::fopen(path.c_str(), "a");
    if (!f) {
        error = "cannot open wire log " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    return std::shared_ptr<WireLog>(new WireLog(f));
}

WireLog::~WireLog() {
    if (f_) std::fclose(f_);
}

void WireLog::record(const char* direction, const unsigned char* bytes, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        const unsigned char c = bytes[i];
        // The backslash is escaped too, so an escape cannot be confused with sent text: the bytes
        // A, 0x0d, backslash are logged as A\x0d\x5c.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            text += static_cast<char>(c);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            text += esc;
        }
    }
    std::lock_guard<std::mutex> g(m_);
    // The count is of raw bytes, not of the longer escaped text.
    std::fprintf(f_, "%s %s %zu %s\n", timestampNow().c_str(), direction, count, text.c_str());
    std::fflush(f_);
}

void WireLog::note(const std::string& text) {
    std::lock_guard<std::mutex> g(m_);
    std::fprintf(f_, "%s -- %s\n", timestampNow().c_str(), text.c_str());
    std::fflush(f_);
}

}  // namespace host
