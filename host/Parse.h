#pragma once
// Pure parsing of what the user types at the bench host: coordinates, directions, rates and
// durations. No I/O here, so every rule can be checked with a table of cases.

#include <optional>
#include <string>
#include <vector>

namespace host {

// A parse either gives a value or a message that names the problem.
template <typename T>
struct Parsed {
    std::optional<T> value;
    std::string error;

    static Parsed ok(T v) { return Parsed{std::move(v), {}}; }
    static Parsed fail(std::string why) { return Parsed{std::nullopt, std::move(why)}; }
    explicit operator bool() const { return value.has_value(); }
};

// Right ascension in hours: "18:36:56.3", "18 36 56.3" (one word with spaces),
// "18h36m56.3s" or decimal "18.6156". 0 <= RA < 24.
Parsed<double> parseRightAscension(const std::string& text);

// Declination in degrees: "+38:47:01", "-0:30", "38d47m01s", "38°47′01″" or decimal "38.78".
// |Dec| <= 90.
Parsed<double> parseDeclination(const std::string& text);

// Site latitude (north positive) and longitude (east positive): "51:30N", "0:07W", "-0.1167",
// "51.5", "51d30m".
Parsed<double> parseLatitude(const std::string& text);
Parsed<double> parseLongitude(const std::string& text);

// Move direction: 0 to 3, or north, south, east, west (also n, s, e, w), any letter case.
Parsed<int> parseDirection(const std::string& text);

// A rate given as an index into `names` or as one of the names. A name matches exactly
// (ignoring case) or by its first word, so "1x" finds "1x (siderial)".
Parsed<int> parseRateIndex(const std::string& text, const std::vector<std::string>& names);

// A plain decimal number with nothing after it; `what` names it in the message.
Parsed<double> parseNumber(const std::string& text, const std::string& what);

// A number within [lo, hi]; `unit` is appended to the bounds in the message.
Parsed<double> parseNumberIn(const std::string& text, const std::string& what, double lo,
                             double hi, const std::string& unit);

// Sexagesimal text: hours as "18:36:56.3", degrees with sign as "+38:47:01.0".
std::string formatHours(double hours, int secondDecimals = 1);
std::string formatDegrees(double degrees, int secondDecimals = 0);

// Splits a command line into words; text in double quotes stays one word.
std::vector<std::string> splitWords(const std::string& line);

}  // namespace host
