#pragma once
// The small text, number and time helpers that host/ and the front ends share, one of each.
// They need nothing but the standard library, so the request layer and the fuzz targets take
// them as they are.

#include <optional>
#include <string>
#include <string_view>

namespace host {

// ASCII letters only: a protocol's names and a command's words, never a person's text.
bool equalsIgnoringCase(std::string_view a, std::string_view b);
std::string lowerCase(std::string s);
// Without the blanks at either end.
std::string trimmed(std::string_view s, std::string_view blanks = " \t\r\n");

// One number through a printf format: "%.10g" (a value written back as read), "%.2f".
std::string formatted(const char* format, double v);

// Every byte compared, whatever differs first, so the time taken says nothing about where a
// guess went wrong.
bool sameSecret(std::string_view got, std::string_view expected);

// "YYYY-MM-DDTHH:MM:SS[.fraction][Z]" in UTC, two digits each, to unix seconds; none for a day
// the month does not have. zoneRequired: the Z must be there (ASCOM's dates have it).
std::optional<double> parseUtc(const std::string& text, bool zoneRequired = false);
// Unix seconds to "YYYY-MM-DDTHH:MM:SS[.fraction]Z", with `decimals` digits of the second
// (0 to 9), rounded.
std::string formatUtc(double unixSeconds, int decimals = 0);

}  // namespace host
