#include "CommandSet.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace frames {
namespace {

// Character classes of the C locale, whatever the process locale says.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

void clear(char* pszOut, std::size_t nOutSize) {
    if (pszOut && nOutSize > 0)
        pszOut[0] = '\0';
}

}  // namespace

bool formatFrame(char* pszOut, std::size_t nOutSize, const char* pszFormat, double dValue) {
    clear(pszOut, nOutSize);
    if (!pszOut || nOutSize == 0 || !pszFormat || !std::isfinite(dValue))
        return false;
    const char* pszConversion = std::strchr(pszFormat, '%');
    if (!pszConversion || pszConversion[1] != 'f' || std::strchr(pszConversion + 2, '%'))
        return false;

    const std::size_t nPrefix = static_cast<std::size_t>(pszConversion - pszFormat);
    const char* pszSuffix = pszConversion + 2;
    const std::size_t nSuffix = std::strlen(pszSuffix);
    // Room for the prefix, at least one digit, the suffix and the NUL.
    if (nPrefix + 1 + nSuffix + 1 > nOutSize)
        return false;

    std::memcpy(pszOut, pszFormat, nPrefix);
    char* pNumberEnd = pszOut + nOutSize - nSuffix - 1;
    const std::to_chars_result r =
        std::to_chars(pszOut + nPrefix, pNumberEnd, dValue, std::chars_format::fixed, 6);
    if (r.ec != std::errc()) {
        clear(pszOut, nOutSize);
        return false;
    }
    std::memcpy(r.ptr, pszSuffix, nSuffix + 1);  // with its NUL
    return true;
}

std::size_t valuePosition(const char* pszCmd) {
    if (!pszCmd || pszCmd[0] == '\0' || pszCmd[1] == '\0')
        return 0;
    std::size_t n = 2;
    while (isLetter(pszCmd[n]))
        ++n;
    return n;
}

std::size_t valuePosition(const char* pszCmd, const char* pszReply) {
    const std::size_t nPos = valuePosition(pszCmd);
    const bool bHashForm = pszReply && pszReply[0] != '\0' && pszReply[1] != '\0' && pszReply[2] == '#';
    return bHashForm ? nPos + 1 : nPos;
}

bool setCommandLetters(const char* pszLetters, std::size_t n) {
    static const char* const kSets[] = {"d", "la", "lt", "lh", "y", "ve", "p", "v", "x"};
    for (const char* pszSet : kSets)
        if (std::strlen(pszSet) == n && std::strncmp(pszSet, pszLetters, n) == 0)
            return true;
    return false;
}

std::size_t echoedCommandLetters(const char* pszText) {
    // Every command of the controller by its letters: d zs a v zv la lt lh p y ve t x. Every
    // reply goes through here, so the letters are told apart by their first one rather than by
    // a search of the list.
    if (!pszText)
        return 0;
    const char c = pszText[0], next = c == '\0' ? '\0' : pszText[1];
    switch (c) {
    case 'd':
    case 'a':
    case 'p':
    case 'y':
    case 't':
    case 'x':
        return 1;
    case 'v':
        return next == 'e' ? 2 : 1;
    case 'z':
        return next == 's' || next == 'v' ? 2 : 0;
    case 'l':
        return next == 'a' || next == 't' || next == 'h' ? 2 : 0;
    default:
        return 0;
    }
}

double readNumber(const char* pszReply, std::size_t nSize, std::size_t nPos) {
    if (!pszReply)
        return 0.0;
    const std::size_t nLength = strnlen(pszReply, nSize);
    if (nPos >= nLength)
        return 0.0;
    const char* p = pszReply + nPos;
    const char* const pEnd = pszReply + nLength;
    while (p < pEnd && isSpace(*p))
        ++p;
    bool bNegative = false;
    if (p < pEnd && (*p == '+' || *p == '-')) {
        bNegative = *p == '-';
        ++p;
    }
    // Only a decimal number counts: digits, or a point followed by a digit. No "inf", no
    // "nan", no hexadecimal.
    const bool bDigits = p < pEnd && (isDigit(*p) || (*p == '.' && p + 1 < pEnd && isDigit(p[1])));
    if (!bDigits)
        return 0.0;

    double dValue = 0.0;
    const std::from_chars_result r = std::from_chars(p, pEnd, dValue, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
        // Too large or too small for a double; a reply text is too short for the digits alone
        // to do either, so the exponent's sign tells which.
        const char* pExponent = p;
        while (pExponent < r.ptr && *pExponent != 'e' && *pExponent != 'E')
            ++pExponent;
        const bool bTiny = pExponent + 1 < r.ptr && pExponent[1] == '-';
        dValue = bTiny ? 0.0 : HUGE_VAL;
    } else if (r.ec != std::errc()) {
        return 0.0;
    }
    return bNegative ? -dValue : dValue;
}

bool readFlag(const char* pszReply, std::size_t nSize, std::size_t nPos) {
    return pszReply && nPos < strnlen(pszReply, nSize) && pszReply[nPos] == '1';
}

void readText(const char* pszReply, std::size_t nSize, std::size_t nPos, char* pszOut,
              std::size_t nOutSize) {
    clear(pszOut, nOutSize);
    if (!pszReply || !pszOut || nOutSize == 0)
        return;
    const std::size_t nLength = strnlen(pszReply, nSize);
    if (nPos >= nLength)
        return;
    std::size_t nCopy = nLength - nPos;
    if (nCopy > nOutSize - 1)
        nCopy = nOutSize - 1;
    std::memcpy(pszOut, pszReply + nPos, nCopy);
    pszOut[nCopy] = '\0';
}

}  // namespace frames
