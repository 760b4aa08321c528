#pragma once
// The outcome of one bench-host command: its result code, its values, and the words for a
// person. Printed as text lines or as one JSON object.

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace host {

enum class Outcome { Ok, Failed, BadInput };

// A JSON string; bytes that are not valid UTF-8 become \u00XX escapes of their value, so
// every line stays valid JSON whatever the user typed.
std::string jsonString(const std::string& s);

class Report {
public:
    explicit Report(std::string command) : command_(std::move(command)) {}

    void line(const std::string& text) { lines_.push_back(text); }
    void value(const std::string& key, double v);
    void value(const std::string& key, int v);
    void value(const std::string& key, bool v);
    void value(const std::string& key, const std::string& v);
    void value(const std::string& key, const char* v) { value(key, std::string(v)); }
    void value(const std::string& key, const std::vector<std::string>& list);

    void fail(int code, const std::string& message);  // a driver or host failure
    void badInput(const std::string& message);         // nothing was sent

    Outcome outcome() const { return outcome_; }
    int code() const { return code_; }
    const std::string& message() const { return message_; }

    void printText(std::FILE* out, std::FILE* err) const;
    void printJson(std::FILE* out) const;

private:
    std::string command_;
    Outcome outcome_ = Outcome::Ok;
    int code_ = 0;
    std::string message_;
    std::vector<std::string> lines_;
    std::vector<std::pair<std::string, std::string>> values_;  // key, rendered JSON
};

}  // namespace host
