// Fuzz target for the command set's frames: formatting a command frame from its format and a
// value, and reading values from reply texts. The process runs under a locale with a decimal
// comma, and every result is checked against a rule of this target's own, computed in the C
// locale:
//   - formatFrame writes the frame the format asks for with the value printed "%.6f" in the C
//     locale, or fails with an empty buffer when the value is not finite, the format does
//     not hold exactly one "%f" and no other '%', or the frame with its NUL does not fit; the
//     printed number read back with readNumber is the value rounded to six decimals;
//   - readNumber, readFlag and readText give what the text up to its first NUL (or its size
//     bound) says, and do not change when the bytes after that NUL do;
// and no call touches a byte outside its buffers: every buffer is a heap block of exactly its
// size, holding no NUL unless the input put one there, so AddressSanitizer stops any access
// past it.
//
// Input: 8 bytes of a double's bits; 2 bytes of the frame buffer's size (mod 300); 1 byte of
// the read position; 1 byte of the text buffer's size; then the format up to the first NUL
// byte, and the reply text (at most 256 bytes, NUL bytes included) after it.

#include <cerrno>
#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <memory>
#include <string>

#include "CNumbers.h"
#include "link/CommandSet.h"

namespace {

using fuzzing::cLocale;
using fuzzing::cStrtod;

// A block of exactly n bytes, so any access past it is an AddressSanitizer report.
struct Block {
    explicit Block(std::size_t n) : p(new char[n]), size(n) {}
    std::unique_ptr<char[]> p;
    std::size_t size;
};

Block copyOf(const std::string& s) {
    Block b(s.size());
    std::memcpy(b.p.get(), s.data(), s.size());
    return b;
}

[[noreturn]] void failed(const char* pszWhat, const std::string& detail) {
    std::fprintf(stderr, "fuzz_frames: %s (%s)\n", pszWhat, detail.c_str());
    std::abort();
}

// The process runs under a locale whose decimal point is a comma, where there is one.
bool useCommaLocale() {
    for (const char* pszName : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "nl_NL.UTF-8"}) {
        if (std::setlocale(LC_ALL, pszName) && std::localeconv()->decimal_point[0] == ',')
            return true;
    }
    std::fprintf(stderr, "fuzz_frames: no locale with a decimal comma here; running in C\n");
    return false;
}

// "%.6f" of the value, in the C locale.
std::string printedSixDecimals(double d) {
    const locale_t previous = uselocale(cLocale());
    char sz[400];
    std::snprintf(sz, sizeof sz, "%.6f", d);
    uselocale(previous);
    return sz;
}

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The text a reader may look at: up to the first NUL or the size bound.
std::string textOf(const char* p, std::size_t nSize) {
    const void* pNul = std::memchr(p, '\0', nSize);
    return std::string(p, pNul ? static_cast<const char*>(pNul) - p : nSize);
}

// The decimal number at nPos of the text, as this target reads it: white space, a sign, then
// digits with a point and an exponent, handed to strtod in the C locale. bExact is false
// where the result may also be read as 0 (a value below the normal range).
double expectedNumber(const std::string& text, std::size_t nPos, bool& bExact) {
    bExact = true;
    if (nPos >= text.size())
        return 0.0;
    std::size_t i = nPos;
    while (i < text.size() && isSpace(text[i]))
        ++i;
    const std::size_t nStart = i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    const std::size_t nMantissa = i;
    while (i < text.size() && isDigit(text[i]))
        ++i;
    bool bDigits = i > nMantissa;
    if (i < text.size() && text[i] == '.') {
        const std::size_t nPoint = i++;
        while (i < text.size() && isDigit(text[i]))
            ++i;
        bDigits = bDigits || i > nPoint + 1;
    }
    if (!bDigits)
        return 0.0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-'))
            ++j;
        if (j < text.size() && isDigit(text[j])) {
            while (j < text.size() && isDigit(text[j]))
                ++j;
            i = j;
        }
    }
    bool bRange = false;
    const double d = cStrtod(text.substr(nStart, i - nStart), bRange);
    if (std::fabs(d) < DBL_MIN)
        bExact = false;
    return d;
}

void checkReads(const char* pText, std::size_t nSize, std::size_t nPos, std::size_t nOutSize,
                const std::string& input) {
    const std::string text = textOf(pText, nSize);

    bool bExact = true;
    const double dExpected = expectedNumber(text, nPos, bExact);
    const double dRead = frames::readNumber(pText, nSize, nPos);
    const bool bSame = dRead == dExpected || (std::isnan(dRead) && std::isnan(dExpected));
    if (!bSame && !(!bExact && dRead == 0.0))
        failed("readNumber reads another number", input);

    const bool bFlag = nPos < text.size() && text[nPos] == '1';
    if (frames::readFlag(pText, nSize, nPos) != bFlag)
        failed("readFlag reads another flag", input);

    Block out(nOutSize);
    std::memset(out.p.get(), 0x5a, nOutSize);
    frames::readText(pText, nSize, nPos, out.p.get(), nOutSize);
    if (nOutSize > 0) {
        std::string expected = nPos < text.size() ? text.substr(nPos) : std::string();
        if (expected.size() > nOutSize - 1)
            expected.resize(nOutSize - 1);
        if (!std::memchr(out.p.get(), '\0', nOutSize) || expected != out.p.get())
            failed("readText copies another text", input);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    useCommaLocale();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 12)
        return 0;
    const std::string input = [&] {
        std::string s;
        char sz[4];
        for (size_t i = 0; i < size && i < 64; ++i) {
            std::snprintf(sz, sizeof sz, "%02x", data[i]);
            s += sz;
        }
        return s;
    }();
    double dValue = 0.0;
    std::memcpy(&dValue, data, sizeof dValue);
    const std::size_t nFrameSize = (data[8] | (data[9] << 8)) % 300;
    const std::size_t nPos = data[10];
    const std::size_t nTextOutSize = data[11];
    const char* const pRest = reinterpret_cast<const char*>(data + 12);
    const std::size_t nRest = size - 12;
    const void* pNul = std::memchr(pRest, '\0', nRest);
    const std::size_t nFormat = pNul ? static_cast<const char*>(pNul) - pRest : nRest;
    const std::string format(pRest, nFormat);
    std::string text = pNul ? std::string(pRest + nFormat + 1, nRest - nFormat - 1) : "";
    if (text.size() > frames::kFrameCapacity)  // a reply text fits a reply buffer
        text.resize(frames::kFrameCapacity);

    // --- Formatting --------------------------------------------------------------------------
    const Block fmt = copyOf(format + '\0');
    Block frame(nFrameSize);
    std::memset(frame.p.get(), 0x5a, nFrameSize);
    const bool bOk = frames::formatFrame(frame.p.get(), nFrameSize, fmt.p.get(), dValue);

    const std::size_t nPercent = format.find('%');
    const bool bOneF = nPercent != std::string::npos && nPercent + 1 < format.size() &&
                       format[nPercent + 1] == 'f' &&
                       format.find('%', nPercent + 2) == std::string::npos;
    std::string expected;
    std::string number;
    if (bOneF && std::isfinite(dValue)) {
        number = printedSixDecimals(dValue);
        expected = format.substr(0, nPercent) + number + format.substr(nPercent + 2);
    }
    const bool bFits = !expected.empty() && expected.size() + 1 <= nFrameSize;
    if (bOk != bFits)
        failed(bOk ? "formatFrame made a frame it should refuse" : "formatFrame refused a frame",
               input);
    if (bOk) {
        if (!std::memchr(frame.p.get(), '\0', nFrameSize) || expected != frame.p.get())
            failed("formatFrame made another frame", input);
        // The printed number reads back as the value rounded to six decimals.
        const double dBack = frames::readNumber(frame.p.get(), nPercent + number.size(), nPercent);
        bool bRange = false;
        if (dBack != cStrtod(number, bRange))
            failed("the printed number reads back as another value", input);
        if (std::fabs(dBack - dValue) > 5e-7 + std::fabs(dValue) * DBL_EPSILON)
            failed("the printed number is not the value to six decimals", input);
        if (std::signbit(dBack) != std::signbit(dValue))
            failed("the printed number lost its sign", input);
    } else if (nFrameSize > 0 && frame.p[0] != '\0') {
        failed("a refused frame left text in the buffer", input);
    }

    // --- Reading -----------------------------------------------------------------------------
    const Block reply = copyOf(text);
    checkReads(reply.p.get(), reply.size, nPos, nTextOutSize, input);
    // What follows the first NUL is not part of the text.
    const void* pTextNul = std::memchr(text.data(), '\0', text.size());
    if (pTextNul) {
        std::string changed = text;
        const std::size_t nNul = static_cast<const char*>(pTextNul) - text.data();
        for (std::size_t i = nNul + 1; i < changed.size(); ++i)
            changed[i] = i % 2 ? '9' : '1';
        const Block other = copyOf(changed);
        const double a = frames::readNumber(reply.p.get(), reply.size, nPos);
        const double b = frames::readNumber(other.p.get(), other.size, nPos);
        if (!(a == b || (std::isnan(a) && std::isnan(b))))
            failed("readNumber reads past the text's NUL", input);
        checkReads(other.p.get(), other.size, nPos, nTextOutSize, input);
    }

    // --- Command letters ---------------------------------------------------------------------
    // The controller's commands by their letters; the longest one the text begins with.
    static const char* const kLetters[] = {"d",  "zs", "a", "v",  "zv", "la", "lt",
                                           "lh", "p",  "y", "ve", "t",  "x"};
    const Block cmd = copyOf(format + '\0');
    std::size_t nEcho = 0;
    for (const char* psz : kLetters)
        if (format.compare(0, std::strlen(psz), psz) == 0 && std::strlen(psz) > nEcho)
            nEcho = std::strlen(psz);
    if (frames::echoedCommandLetters(cmd.p.get()) != nEcho)
        failed("echoedCommandLetters counts other letters", input);

    std::size_t nValueAt = 0;
    if (format.size() >= 2) {
        nValueAt = 2;
        while (nValueAt < format.size() &&
               ((format[nValueAt] >= 'a' && format[nValueAt] <= 'z') ||
                (format[nValueAt] >= 'A' && format[nValueAt] <= 'Z')))
            ++nValueAt;
    }
    if (frames::valuePosition(cmd.p.get()) != nValueAt)
        failed("valuePosition(command) is elsewhere", input);
    const std::string replyText = textOf(reply.p.get(), reply.size);
    const Block replyString = copyOf(replyText + '\0');
    const bool bHash = replyText.size() >= 3 && replyText[2] == '#';
    if (frames::valuePosition(cmd.p.get(), replyString.p.get()) != nValueAt + (bHash ? 1 : 0))
        failed("valuePosition(command, reply) is elsewhere", input);
    return 0;
}
