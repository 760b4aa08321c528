// Fuzz target for what a user types at the bench host: the command line split into words and
// every word read as a coordinate, a direction, a rate or a number. The process runs as the
// bench host does: character classes from a UTF-8 user locale, numbers in the C locale.
// Checks, by rules of this target's own:
//   - words never hold white space from outside quotes, never a quote, and together hold
//     every other character of the line in order;
//   - an accepted right ascension is within [0, 24) hours, a declination within +/-90
//     degrees, and each prints (formatHours, formatDegrees) as text that reads back as the
//     same angle to the printed digits; plain "h:m:s" and decimal forms are always accepted
//     with their value, and a text with a character no form uses is never accepted;
//   - a direction is accepted exactly for 0 to 3 and the names and initials of north, south,
//     east and west; a rate exactly for an index of the table or a name or first word of one;
//   - a site's latitude or longitude is accepted, as "51:30N", "0:07W" or a signed number,
//     within +/-90 or +/-180 degrees, never with both a sign and a hemisphere letter, and reads
//     back as printed; plain forms are always accepted with their value;
//   - a number is accepted exactly for a plain decimal (sign, digits, one point) that fits a
//     double, with the value strtod gives in the C locale, and within its bounds when given.
//
// Input: the bytes are the line; its first byte also picks the rate table's size.

#include <cerrno>
#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <string>
#include <vector>

#include "CNumbers.h"
#include "Parse.h"

namespace {

using fuzzing::cLocale;
using fuzzing::cStrtod;

[[noreturn]] void failed(const char* pszWhat, const std::string& text, const std::string& more = "") {
    std::fprintf(stderr, "fuzz_parse: %s (text \"%s\"%s%s)\n", pszWhat, text.c_str(),
                 more.empty() ? "" : ", ", more.c_str());
    std::abort();
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
char lowerOf(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string trimmed(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::string lowered(std::string s) {
    for (char& c : s)
        c = lowerOf(c);
    return s;
}

// A plain decimal: digits with at most one point and at least one digit.
bool isPlainDecimal(const std::string& s) {
    bool bDigit = false, bPoint = false;
    for (char c : s) {
        if (isDigit(c))
            bDigit = true;
        else if (c == '.' && !bPoint)
            bPoint = true;
        else
            return false;
    }
    return bDigit;
}

void checkWords(const std::string& line) {
    const std::vector<std::string> words = host::splitWords(line);
    std::string kept;  // every character but quotes and white space outside quotes
    bool bQuoted = false;
    for (char c : line) {
        if (c == '"')
            bQuoted = !bQuoted;
        else if (bQuoted || !std::isspace(static_cast<unsigned char>(c)))
            kept += c;
    }
    std::string joined;
    for (const std::string& w : words) {
        if (w.find('"') != std::string::npos)
            failed("a word holds a quote", line);
        joined += w;
    }
    if (joined != kept)
        failed("the words do not hold the line's characters", line, "joined \"" + joined + "\"");
    if (line.find('"') == std::string::npos) {
        for (const std::string& w : words)
            for (char c : w)
                if (std::isspace(static_cast<unsigned char>(c)))
                    failed("a word holds white space outside quotes", line);
    }
}

// h:m:s with whole h and m below 60, s a plain decimal below 60 (or fewer fields), a sign
// where one is allowed: the value it means, or nothing when the text is not of that form.
// bSixty is set for a text of that form but for a minute or second field of 60 or more.
bool plainSexagesimal(const std::string& raw, bool bSigned, double& dValue, bool* pbSixty = nullptr) {
    if (pbSixty)
        *pbSixty = false;
    std::string t = trimmed(raw);
    double sign = 1.0;
    if (bSigned && !t.empty() && (t[0] == '+' || t[0] == '-')) {
        sign = t[0] == '-' ? -1.0 : 1.0;
        t.erase(0, 1);
    }
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t p; (p = t.find(':', start)) != std::string::npos; start = p + 1)
        fields.push_back(t.substr(start, p - start));
    fields.push_back(t.substr(start));
    if (fields.size() > 3)
        return false;
    double v = 0.0, scale = 1.0;
    for (size_t i = 0; i < fields.size(); ++i) {
        const std::string& f = fields[i];
        const bool bLast = i + 1 == fields.size();
        if (f.empty() || f.size() > 12 || !isPlainDecimal(f) || (!bLast && f.find('.') != std::string::npos))
            return false;
        bool bRange = false;
        const double x = cStrtod(f, bRange);
        if (i > 0 && x >= 60.0) {
            if (pbSixty)
                *pbSixty = true;
            return false;
        }
        v += x * scale;
        scale /= 60.0;
    }
    dValue = sign * v;
    return true;
}

// Characters some form of an angle uses: digits, separators, signs, unit letters (h, d, m,
// s; n, s, e, w of a site), white space and the bytes of the typographic marks.
bool angleCharacter(unsigned char c) {
    return isDigit(static_cast<char>(c)) ||
           (c != 0 && std::strchr(":.+-hdmsnewHDMSNEW'\" \t\r\n", c)) || c >= 0x80;
}

// The angle between two readings, a day (of 24 h, or 360 degrees) apart counting as equal.
double apart(double a, double b, double period) {
    double d = std::fabs(a - b);
    if (period > 0)
        d = std::fmin(d, std::fabs(period - d));
    return d;
}

void checkAngles(const std::string& text) {
    const bool bStray = [&] {
        for (char c : text)
            if (!angleCharacter(static_cast<unsigned char>(c)))
                return true;
        return false;
    }();

    double dPlain = 0.0;
    bool bSixty = false;
    const host::Parsed<double> ra = host::parseRightAscension(text);
    if (ra && (plainSexagesimal(text, false, dPlain, &bSixty), bSixty))
        failed("a right ascension with 60 minutes or seconds accepted", text);
    if (ra) {
        const double h = *ra.value;
        if (!std::isfinite(h) || h < 0.0 || h >= 24.0)
            failed("a right ascension outside 0 to 24 hours", text);
        if (bStray)
            failed("a right ascension read from a text with a stray character", text);
        for (int decimals : {0, 1, 3}) {
            const std::string printed = host::formatHours(h, decimals);
            const host::Parsed<double> back = host::parseRightAscension(printed);
            const double unit = std::pow(10.0, -decimals) / 3600.0;
            if (!back || apart(*back.value, h, 24.0) > unit * 0.5 + 1e-9)
                failed("a right ascension does not read back as printed", text,
                       "printed \"" + printed + "\"");
        }
    } else if (plainSexagesimal(text, false, dPlain) && dPlain < 24.0) {
        failed("a plain right ascension refused", text, ra.error);
    }
    if (ra && plainSexagesimal(text, false, dPlain) && std::fabs(dPlain - *ra.value) > 1e-9)
        failed("a plain right ascension read as another value", text);

    const host::Parsed<double> dec = host::parseDeclination(text);
    if (dec && (plainSexagesimal(text, true, dPlain, &bSixty), bSixty))
        failed("a declination with 60 minutes or seconds accepted", text);
    if (dec) {
        const double d = *dec.value;
        if (!std::isfinite(d) || std::fabs(d) > 90.0)
            failed("a declination beyond 90 degrees", text);
        if (bStray)
            failed("a declination read from a text with a stray character", text);
        for (int decimals : {0, 2}) {
            const std::string printed = host::formatDegrees(d, decimals);
            const host::Parsed<double> back = host::parseDeclination(printed);
            const double unit = std::pow(10.0, -decimals) / 3600.0;
            if (!back || apart(*back.value, d, 0) > unit * 0.5 + 1e-9)
                failed("a declination does not read back as printed", text,
                       "printed \"" + printed + "\"");
        }
    } else if (plainSexagesimal(text, true, dPlain) && std::fabs(dPlain) <= 90.0) {
        failed("a plain declination refused", text, dec.error);
    }
    if (dec && plainSexagesimal(text, true, dPlain) && std::fabs(dPlain - *dec.value) > 1e-9)
        failed("a plain declination read as another value", text);
}

// A site's latitude or longitude: a hemisphere letter at the end gives the sign (and then no
// sign may come first); the rest reads as a declination does, within the limit.
void checkSiteAngle(const std::string& text, bool bLatitude) {
    const double limit = bLatitude ? 90.0 : 180.0;
    const char plus = bLatitude ? 'n' : 'e', minus = bLatitude ? 's' : 'w';
    const host::Parsed<double> p =
        bLatitude ? host::parseLatitude(text) : host::parseLongitude(text);
    const char* pszWhat = bLatitude ? "latitude" : "longitude";
    std::string t = trimmed(text);
    double sign = 1.0;
    bool bLetter = false;
    if (!t.empty() && (lowerOf(t.back()) == plus || lowerOf(t.back()) == minus)) {
        sign = lowerOf(t.back()) == minus ? -1.0 : 1.0;
        bLetter = true;
        t.pop_back();
    }
    const bool bSignToo = bLetter && !t.empty() && (t[0] == '+' || t[0] == '-');
    if (p) {
        const double v = *p.value;
        if (!std::isfinite(v) || std::fabs(v) > limit)
            failed("a site angle beyond its limit", text, pszWhat);
        if (bSignToo)
            failed("a site angle with a sign and a hemisphere letter", text, pszWhat);
        for (char c : text)
            if (!angleCharacter(static_cast<unsigned char>(c)))
                failed("a site angle read from a text with a stray character", text, pszWhat);
        const std::string printed = host::formatDegrees(v, 2);
        const host::Parsed<double> back =
            bLatitude ? host::parseLatitude(printed) : host::parseLongitude(printed);
        if (!back || std::fabs(*back.value - v) > 0.005 / 3600 + 1e-9)
            failed("a site angle does not read back as printed", text, printed);
    }
    double dPlain = 0.0;
    if (!bSignToo && plainSexagesimal(t, !bLetter, dPlain) && std::fabs(dPlain) <= limit) {
        if (!p)
            failed("a plain site angle refused", text, p.error);
        if (std::fabs(sign * dPlain - *p.value) > 1e-9)
            failed("a plain site angle read as another value", text, pszWhat);
    }
}

void checkDirection(const std::string& text) {
    static const char* const kWords[4][3] = {
        {"north", "n", "0"}, {"south", "s", "1"}, {"east", "e", "2"}, {"west", "w", "3"}};
    const std::string t = lowered(trimmed(text));
    int nExpected = -1;
    for (int i = 0; i < 4; ++i)
        for (const char* psz : kWords[i])
            if (t == psz)
                nExpected = i;
    const host::Parsed<int> p = host::parseDirection(text);
    if ((p ? *p.value : -1) != nExpected)
        failed("a direction read as another", text);
}

void checkRate(const std::string& text, size_t nNames) {
    static const std::vector<std::string> kAll = {"1x (siderial)", "2x", "8x", "16x",
                                                  "64x", "Max rate", "Guide 0.5x"};
    const std::vector<std::string> names(kAll.begin(), kAll.begin() + nNames % (kAll.size() + 1));
    const std::string t = lowered(trimmed(text));
    int nExpected = -1;
    bool bDigits = !t.empty();
    for (char c : t)
        bDigits = bDigits && isDigit(c);
    if (bDigits) {
        const std::string stripped = t.substr(std::min(t.find_first_not_of('0'), t.size() - 1));
        if (stripped.size() <= 2 && std::stoi(stripped) < static_cast<int>(names.size()))
            nExpected = std::stoi(stripped);
    } else if (!t.empty()) {
        for (size_t i = 0; i < names.size() && nExpected < 0; ++i) {
            const std::string n = lowered(names[i]);
            if (t == n || t == n.substr(0, n.find(' ')))
                nExpected = static_cast<int>(i);
        }
    }
    const host::Parsed<int> p = host::parseRateIndex(text, names);
    if ((p ? *p.value : -1) != nExpected)
        failed("a rate read as another", text);
}

void checkNumber(const std::string& text) {
    std::string t = trimmed(text);
    double sign = 1.0;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        sign = t[0] == '-' ? -1.0 : 1.0;
        t.erase(0, 1);
    }
    bool bRange = false;
    const bool bPlain = isPlainDecimal(t);
    const double dExpected = bPlain ? sign * cStrtod(t, bRange) : 0.0;
    const host::Parsed<double> p = host::parseNumber(text, "value");
    if (bPlain && !bRange) {
        if (!p)
            failed("a plain number refused", text, p.error);
        if (*p.value != dExpected)
            failed("a number read as another value", text);
    } else if (!bPlain && p) {
        failed("a number read from a text that is not one", text);
    } else if (p && !std::isfinite(*p.value)) {
        failed("a number read as a non-finite value", text);
    }
    const host::Parsed<double> in = host::parseNumberIn(text, "rate", -2.5, 90.0, "deg/s");
    if (in && (*in.value < -2.5 || *in.value > 90.0))
        failed("a number outside its bounds accepted", text);
    if (p && !in && *p.value >= -2.5 && *p.value <= 90.0)
        failed("a number within its bounds refused", text, in.error);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // As the bench host runs: the user's locale, with numbers in the C locale.
    for (const char* pszName : {"de_DE.UTF-8", "de_DE.utf8", "C.UTF-8"})
        if (std::setlocale(LC_ALL, pszName))
            break;
    std::setlocale(LC_NUMERIC, "C");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 512)
        return 0;
    const std::string line(reinterpret_cast<const char*>(data), size);
    checkWords(line);
    checkAngles(line);
    checkDirection(line);
    checkRate(line, data[0]);
    checkNumber(line);
    checkSiteAngle(line, true);
    checkSiteAngle(line, false);
    for (const std::string& word : host::splitWords(line)) {
        checkAngles(word);
        checkSiteAngle(word, true);
        checkSiteAngle(word, false);
        checkNumber(word);
    }
    return 0;
}
