/*
 * Small text helpers: ASCII case folding, trimming, number formatting, comparison of secrets, and
 * conversion between UTC text and Unix seconds. The two time functions use timegm and gmtime_r, so
 * the local time zone plays no part. Parsing is strict about the shape, while formatting rounds to
 * the decimals asked for.
 */
#include "Text.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace host {

namespace {
// Leaves bytes outside A to Z alone, so the result does not depend on the locale and UTF-8
// sequences stay intact.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

std::string lowerCase(std::string s) {
    for (char& c : s) c = lowerAscii(c);
    return s;
}

std::string trimmed(std::string_view s, std::string_view blanks) {
    const size_t b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of(blanks) - b + 1));
}

std::string formatted(const char* format, double v) {
    char b[64];
    // The format must take exactly one double; output beyond 63 characters is cut off.
    std::snprintf(b, sizeof b, format, v);
    return b;
}

bool sameSecret(std::string_view got, std::string_view expected) {
    // The length difference is recorded first, so a longer input that begins with the expected
    // text still fails. The loop runs over the whole expected text without stopping at a mismatch.
    unsigned diff = got.size() != expected.size();
    for (size_t i = 0; i < expected.size(); ++i)
        diff |= static_cast<unsigned char>(expected[i]) ^ static_cast<unsigned char>(i < got.size() ? got[i] : 0);
    return diff == 0;
}

std::optional<double> parseUtc(const std::string& t, bool zoneRequired) {
    // The fixed part, each field its two (the year its four) digits.
    static const char kShape[] = "dddd-dd-ddTdd:dd:dd";
    constexpr size_t kFixed = sizeof kShape - 1;
    if (t.size() < kFixed) return std::nullopt;
    for (size_t i = 0; i < kFixed; ++i)
        if (kShape[i] == 'd' ? !digit(t[i]) : t[i] != kShape[i]) return std::nullopt;
    auto field = [&](size_t at, size_t n) {
        int v = 0;
        for (size_t i = at; i < at + n; ++i) v = v * 10 + (t[i] - '0');
        return v;
    };
    const int y = field(0, 4), mo = field(5, 2), d = field(8, 2), h = field(11, 2), mi = field(14, 2),
              s = field(17, 2);
    size_t i = kFixed;
    double frac = 0, scale = 0.1;
    if (i < t.size() && t[i] == '.') {
        ++i;
        if (i >= t.size() || !digit(t[i])) return std::nullopt;
        for (; i < t.size() && digit(t[i]); ++i, scale /= 10) frac += (t[i] - '0') * scale;
    }
    if (i < t.size() && t[i] == 'Z') ++i;
    else if (zoneRequired) return std::nullopt;
    if (i != t.size()) return std::nullopt;
    // Second 60 is allowed for leap seconds. Seconds are added after timegm, so 23:59:60 gives the
    // same value as the next midnight.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    const std::time_t whole = timegm(&tm);
    std::tm back{};
    // timegm normalises impossible dates instead of refusing them: 30 February 2025 becomes 2
    // March, and the changed day gives it away.
    gmtime_r(&whole, &back);
    if (back.tm_mday != d) return std::nullopt;  // 2025-02-30 and the like
    return static_cast<double>(whole) + s + frac;
}

std::string formatUtc(double unixSeconds, int decimals) {
    if (decimals < 0) decimals = 0;
    if (decimals > 9) decimals = 9;
    long long perSecond = 1;
    for (int i = 0; i < decimals; ++i) perSecond *= 10;
    // floor keeps the fraction positive before 1970 too: -0.25 splits into -1 and 0.75 and prints
    // as 23:59:59.75 with two decimals.
    double whole = std::floor(unixSeconds);
    long long ticks = std::llround((unixSeconds - whole) * static_cast<double>(perSecond));
    // Rounding can fill a whole second, which must carry: 0.9996 at three decimals gives 1000
    // ticks, so the fraction becomes 000 and the second goes up by one.
    if (ticks >= perSecond) {
        ticks -= perSecond;
        whole += 1;
    }
    const std::time_t tt = static_cast<std::time_t>(whole);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (decimals > 0 && n > 0 && static_cast<size_t>(n) < sizeof buf)
        n += std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), ".%0*lld", decimals, ticks);
    if (n > 0 && static_cast<size_t>(n) + 1 < sizeof buf) {
        buf[n] = 'Z';
        buf[n + 1] = '\0';
    }
    return buf;
}

}  // namespace host
