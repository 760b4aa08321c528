/*
 * Turns typed coordinates, directions, rates and numbers into values, and angles back into text.
 * The angle parsers share one path: parseSexagesimal reduces the accepted notations to
 * colon-separated fields and sums them, then its caller applies the range of that coordinate. Bad
 * input comes back as a message in Parsed, with the offending text quoted, and not as an
 * exception. Nothing is kept between calls, so they may come in any order.
 */
#include "Parse.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "Text.h"

namespace host {
namespace {

// False for empty text. The lambda takes an unsigned char because isdigit is undefined for
// negative values, which a plain char above 0x7f may have.
bool allDigits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(),
                                     [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Unsigned decimal number that fills the whole text; locale-independent.
std::optional<double> readUnsigned(const std::string& s) {
    // The first character must be a digit or a point because from_chars would also take "-5",
    // "inf" and "nan". Signs are the callers' business.
    if (s.empty() || !(std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '.'))
        return std::nullopt;
    double v = 0.0;
    // The fixed format knows no exponent: "1e3" stops at the e, and the test for the end of the
    // text then refuses it.
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// "a:b:c", "a:b" or "a" (or with the unit letters, as 18h36m56.3s / 38d47m01s), with an
// optional leading sign. Fields after the first must be below 60; only the last may have
// a fraction. An error names the value as given (shown: a site angle's with its hemisphere
// letter, which "nan" ends in).
Parsed<double> parseSexagesimal(const std::string& raw, const char* what, char unitLetter,
                                const char* example, const std::string* shown = nullptr) {
    const std::string text = trimmed(raw);
    auto bad = [&](const std::string& why) {
        return Parsed<double>::fail("cannot read " + std::string(what) + " \"" + (shown ? *shown : raw) + "\": " +
                                    why + " (expected " + example + ")");
    };
    if (text.empty()) return bad("it is empty");

    // The typographic marks (degree, prime, double prime) and spaces are field marks too.
    std::string s;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The marks are matched as their UTF-8 bytes, two for the degree sign and three for the
        // primes, and the extra bytes are skipped. The length tests come first, so a sequence cut
        // short at the end of the text is not read past; its bytes are copied and fail later as a
        // number.
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xB0) {
            s += unitLetter;  // the degree sign
            ++i;
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xB2 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xB3)) {
            s += static_cast<unsigned char>(text[i + 2]) == 0xB2 ? 'm' : 's';  // prime, double prime
            i += 2;
        } else if (c == '\'') {
            s += 'm';
        } else if (c == '"') {
            s += 's';
        } else if (c == ' ' || c == '\t') {
            // Between two numbers only: "18 36 56" and "18h 36m 56s" alike.
            if (!s.empty() && (std::isdigit(static_cast<unsigned char>(s.back())) || s.back() == '.')) s += ':';
        } else {
            s += static_cast<char>(c);
        }
    }
    // "18h36m56s" and "18 36 56" alike: a mark right before the next field is one separator.
    double sign = 1.0;
    // The sign is taken off here and applied to the finished sum, because a leading field of zero
    // cannot carry it: "-0:30" must give -0.5.
    if (s[0] == '+' || s[0] == '-') {
        if (s[0] == '-') sign = -1.0;
        s.erase(0, 1);
    }
    // Unit letters become field separators.
    std::string norm;
    for (char c : lowerCase(s)) {
        if (c == unitLetter || c == 'm') {
            // A space after a digit has already become a colon, so the mark behind it must not add
            // a second one: "18 h 36 m" arrives as "18:h36:m" and leaves as "18:36:". Without the
            // test there would be an empty field between the two.
            if (norm.empty() || norm.back() != ':') norm += ':';
        } else {
            // The seconds mark ends a field and opens none, so a colon made from the space before
            // it goes: "56:s" becomes "56s".
            if (c == 's' && !norm.empty() && norm.back() == ':') norm.pop_back();
            norm += c;
        }
    }
    // The seconds letter is dropped only when another field came before it. A lone "56s" keeps its
    // letter and fails as a number, since it would otherwise be read as hours or degrees.
    if (!norm.empty() && norm.back() == 's' && norm.find(':') != std::string::npos) norm.pop_back();
    // A closing mark leaves a colon with nothing behind it: "18h36m" gives "18:36:", which becomes
    // "18:36". Text without the unit letter keeps the colon, so an unfinished "18:36:" is refused
    // for its empty field.
    if (!norm.empty() && norm.back() == ':' && lowerCase(s).find(unitLetter) != std::string::npos)
        norm.pop_back();

    std::vector<std::string> fields;
    size_t start = 0;
    // At least one field is pushed even when nothing is left, so a bare "-" is reported as an
    // empty field.
    for (;;) {
        size_t p = norm.find(':', start);
        fields.push_back(norm.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) break;
        start = p + 1;
    }
    if (fields.size() > 3) return bad("too many fields");

    double value = 0.0;
    double scale = 1.0;
    for (size_t i = 0; i < fields.size(); ++i) {
        const std::string& f = fields[i];
        const bool last = i + 1 == fields.size();
        if (f.empty()) return bad("a field is empty");
        if (!last && !allDigits(f)) return bad("\"" + f + "\" is not a whole number");
        auto v = readUnsigned(f);
        if (!v) return bad(fields.size() == 1 ? std::string("not a number") : "\"" + f + "\" is not a number");
        // The first field has no upper bound here; the callers check the whole value.
        if (i > 0 && *v >= 60.0)
            return bad(std::string(i == 1 ? "minutes" : "seconds") + " must be below 60");
        // Each field weighs a sixtieth of the one before: 18:36:56.3 is 18 + 36/60 + 56.3/3600,
        // about 18.61564.
        value += *v * scale;
        scale /= 60.0;
    }
    return Parsed<double>::ok(sign * value);
}

std::string formatSexagesimal(double value, int decimals, bool withSign, int leadWidth) {
    // No angle of the sky is this large; past it the split below would not fit its integers.
    if (!std::isfinite(value) || std::fabs(value) > 1e6) return "--:--:--";
    // The sign is printed as text of its own, as the leading number may be zero: -0.5 gives
    // "-00:30:00".
    const char* sign = value < 0 ? "-" : (withSign ? "+" : "");
    double a = std::fabs(value);
    // Round once at the last shown digit, then split, so 59.95 s never prints as 60.0.
    double unit = std::pow(10.0, decimals);
    // The angle becomes a whole count of the smallest shown unit, and the fields are split from
    // that with integers. With one decimal, 59.96 s is 599.6 tenths, rounds to 600, and splits
    // into 1 minute and 0 seconds.
    double totalUnits = std::round(a * 3600.0 * unit);
    long long whole = static_cast<long long>(totalUnits);
    long long perSecond = static_cast<long long>(unit);
    long long secUnits = whole % (60 * perSecond);
    long long minutes = (whole / (60 * perSecond)) % 60;
    // The leading field is not wrapped, so a time just short of 24 hours can round up to 24 here;
    // formatHours deals with that.
    long long lead = whole / (3600 * perSecond);
    char buf[64];
    if (decimals > 0) {
        // The seconds' width counts two digits, the point and the decimals: with one decimal it is
        // 4, so 5.3 prints as "05.3".
        std::snprintf(buf, sizeof buf, "%s%0*lld:%02lld:%0*.*f", sign, leadWidth, lead, minutes,
                      decimals + 3, decimals, static_cast<double>(secUnits) / unit);
    } else {
        std::snprintf(buf, sizeof buf, "%s%0*lld:%02lld:%02lld", sign, leadWidth, lead, minutes,
                      secUnits);
    }
    return buf;
}

// "51:30N", "0:07W", "-0.1166", "51.5": degrees, with a hemisphere letter or a sign.
Parsed<double> parseSiteAngle(const std::string& raw, const char* what, char plus, char minus,
                              double limit) {
    std::string t = trimmed(raw);
    double sign = 1.0;
    if (!t.empty()) {
        const char last = static_cast<char>(std::tolower(static_cast<unsigned char>(t.back())));
        // The letter only sets the sign and is removed before the angle is parsed: "0:07W" is read
        // as 0:07, about 0.1167, and returned as -0.1167. A typed sign as well would leave two
        // claims about the side, so that is refused.
        if (last == plus || last == minus) {
            if (last == minus) sign = -1.0;
            t.pop_back();
            if (!t.empty() && (t[0] == '+' || t[0] == '-'))
                return Parsed<double>::fail(std::string("cannot read ") + what + " \"" + raw +
                                            "\": a sign and a hemisphere letter together");
        }
    }
    auto p = parseSexagesimal(t, what, 'd', limit > 90 ? "degrees as 0:07W or -0.1167" : "degrees as 51:30N or 51.5",
                              &raw);
    if (!p) return p;
    const double v = sign * *p.value;
    if (std::fabs(v) > limit) {
        char b[120];
        std::snprintf(b, sizeof b, " is outside +/-%g degrees", limit);
        return Parsed<double>::fail(std::string(what) + " \"" + raw + "\"" + b);
    }
    return Parsed<double>::ok(v);
}

}  // namespace

Parsed<double> parseRightAscension(const std::string& text) {
    auto p = parseSexagesimal(text, "right ascension", 'h', "hours as 18:36:56.3 or 18.6156");
    if (!p) return p;
    // The upper end is excluded, because 24 hours is the same place as 0: "23:59:59.9" passes and
    // "24:00:00" fails.
    if (*p.value < 0.0 || *p.value >= 24.0)
        return Parsed<double>::fail("right ascension \"" + text +
                                    "\" is outside 0 to 24 hours");
    return p;
}

Parsed<double> parseDeclination(const std::string& text) {
    auto p = parseSexagesimal(text, "declination", 'd', "degrees as +38:47:01 or 38.78");
    if (!p) return p;
    // Exactly 90 is accepted at either end, since the poles are valid declinations.
    if (std::fabs(*p.value) > 90.0)
        return Parsed<double>::fail("declination \"" + text + "\" is beyond +/-90 degrees");
    return p;
}

Parsed<int> parseDirection(const std::string& raw) {
    static const char* const names[] = {"north", "south", "east", "west"};
    const std::string t = lowerCase(trimmed(raw));
    for (int i = 0; i < 4; ++i) {
        // The place in the table is the code returned, so its order matters: "south", "s" and "1"
        // all give 1. Other abbreviations, such as "so", are refused.
        if (t == names[i] || t == std::string(1, names[i][0]) || t == std::to_string(i))
            return Parsed<int>::ok(i);
    }
    return Parsed<int>::fail("unknown direction \"" + raw +
                             "\" (expected 0 to 3 or north, south, east, west)");
}

Parsed<int> parseRateIndex(const std::string& raw, const std::vector<std::string>& names) {
    const std::string t = lowerCase(trimmed(raw));
    const int count = static_cast<int>(names.size());
    // Digits are taken as an index and never tried as a name. An index too long for an int fails
    // in from_chars and gets the same message as one past the table.
    if (allDigits(t)) {
        int v = -1;
        auto r = std::from_chars(t.data(), t.data() + t.size(), v);
        if (r.ec == std::errc() && v >= 0 && v < count) return Parsed<int>::ok(v);
        return Parsed<int>::fail("rate index " + raw + " is outside the rate table (0 to " +
                                 std::to_string(count - 1) + ")");
    }
    for (int i = 0; i < count; ++i) {
        const std::string n = lowerCase(names[i]);
        // A name without a space is compared whole, as find then gives npos. If two names share a
        // first word, the lower index wins.
        if (!t.empty() && (t == n || t == n.substr(0, n.find(' ')))) return Parsed<int>::ok(i);
    }
    std::string list;
    for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
    return Parsed<int>::fail("unknown rate \"" + raw + "\" (expected an index 0 to " +
                             std::to_string(count - 1) + " or one of: " + list + ")");
}

Parsed<double> parseNumber(const std::string& raw, const std::string& what) {
    std::string t = trimmed(raw);
    double sign = 1.0;
    // One sign is removed here because readUnsigned takes none; "--5" therefore fails on the
    // second.
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        if (t[0] == '-') sign = -1.0;
        t.erase(0, 1);
    }
    auto v = readUnsigned(t);
    if (!v) return Parsed<double>::fail("cannot read " + what + " \"" + raw + "\": not a number");
    return Parsed<double>::ok(sign * *v);
}

Parsed<double> parseNumberIn(const std::string& raw, const std::string& what, double lo,
                             double hi, const std::string& unit) {
    auto p = parseNumber(raw, what);
    if (!p) return p;
    // Both bounds are themselves allowed.
    if (*p.value < lo || *p.value > hi) {
        char buf[160];
        std::snprintf(buf, sizeof buf, " is outside %g to %g%s%s", lo, hi,
                      unit.empty() ? "" : " ", unit.c_str());
        return Parsed<double>::fail(what + " " + trimmed(raw) + buf);
    }
    return p;
}

std::string formatHours(double hours, int secondDecimals) {
    // For example, 23.99999 hours is 86399.964 s, which at one decimal rounds up to "24:00:00.0"
    // and is shown as "00:00:00.0".
    std::string t = formatSexagesimal(hours, secondDecimals, false, 2);
    // The end of the day is its start: 24:00:00 prints as 00:00:00.
    if (t.rfind("24:", 0) == 0) t.replace(0, 2, "00");
    return t;
}

Parsed<double> parseLatitude(const std::string& raw) {
    return parseSiteAngle(raw, "latitude", 'n', 's', 90.0);
}

Parsed<double> parseLongitude(const std::string& raw) {
    return parseSiteAngle(raw, "longitude", 'e', 'w', 180.0);
}

std::string formatDegrees(double degrees, int secondDecimals) {
    return formatSexagesimal(degrees, secondDecimals, true, 2);
}

// Quotes may open and close inside a word, so ab"c d"e is the single word abc de. There is no
// escape for a quote, and one left open runs to the end of the line.
std::vector<std::string> splitWords(const std::string& line) {
    std::vector<std::string> out;
    std::string cur;
    bool inWord = false, quoted = false;
    for (char c : line) {
        if (quoted) {
            if (c == '"') quoted = false;
            else cur += c;
        } else if (c == '"') {
            quoted = true;
            // Marking the word at the quote, not at its first character, lets "" give an empty
            // word.
            inWord = true;
        } else if (std::isspace(static_cast<unsigned char>(c))) {
            if (inWord) out.push_back(cur);
            cur.clear();
            inWord = false;
        } else {
            cur += c;
            inWord = true;
        }
    }
    if (inWord) out.push_back(cur);
    return out;
}

}  // namespace host
