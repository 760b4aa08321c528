#pragma once
// Where the bench host's messages go: standard error, each line with a UTC timestamp.
// Shared by the services, so it outlives the driver that owns the service objects.

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace host {

std::string timestampNow();  // "2025-03-01T21:04:05.123Z"

class Log {
public:
    explicit Log(std::FILE* out = stderr, bool verbose = false) : out_(out), verbose_(verbose) {}
    void error(const std::string& text) { write("error", text); }
    void warn(const std::string& text) { write("warning", text); }
    void info(const std::string& text) {
        if (!quiet_) write("info", text);
    }
    void debug(const std::string& text) {
        if (verbose_) write("debug", text);
    }
    void driver(const std::string& text) { write("driver", text); }
    void setVerbose(bool v) { verbose_ = v; }
    // Errors and warnings only.
    void setQuiet(bool q) { quiet_ = q; }

private:
    void write(const char* level, const std::string& text);
    std::FILE* out_;
    bool verbose_;
    bool quiet_ = false;
    std::mutex m_;
};

// Every byte that crosses the serial line, one line per chunk, with a timestamp.
class WireLog {
public:
    static std::shared_ptr<WireLog> open(const std::string& path, std::string& error);
    ~WireLog();
    void record(const char* direction, const unsigned char* bytes, size_t count);
    void note(const std::string& text);

private:
    explicit WireLog(std::FILE* f) : f_(f) {}
    std::FILE* f_;
    std::mutex m_;
};

}  // namespace host
