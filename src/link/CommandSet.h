#pragma once
// The controller's frames: how a command frame is formed from its format and value, and how
// a value is read from a reply text. Pure functions with no host services, no heap and no
// dependence on the process locale: the host may run under a locale with a decimal comma,
// and the controller only ever speaks with a '.' decimal point.

#include <cstddef>

namespace frames {

constexpr std::size_t kFrameCapacity = 256;  // a frame with its NUL, as a reply buffer

// Fills pszFormat's one "%f" with dValue printed with six decimals and a '.' point (a leading
// '-' for negative values, negative zero included; no '+', no exponent, no width) and copies
// the rest of the format around it. Fails, leaving pszOut empty, when dValue is not finite,
// when the format does not hold exactly one "%f" and no other '%', or when the frame with its
// NUL would not fit nOutSize bytes. A frame is never cut short: it is complete or absent.
bool formatFrame(char* pszOut, std::size_t nOutSize, const char* pszFormat, double dValue);

// Where a query's value starts in its reply text: the length of the command's '<', axis
// digit and letters, so the value follows the echoed letters (3 for "<1p?>", 4 for "<1zs?>").
std::size_t valuePosition(const char* pszCmd);

// The same for one reply: in the '#' form ("<1#p45.0") the echoed letters, and so the value,
// come one character later than in the plain form.
std::size_t valuePosition(const char* pszCmd, const char* pszReply);

// How many letters the text echoes of the controller's commands: the length of the longest
// command letters of the set ("d", "zs", "a", "v", "zv", "la", "lt", "lh", "p", "y", "ve",
// "t", "x") that pszText begins with; 0 when it begins with none. A reply to "<2v-1.0>" that
// echoes "ve" (2) answers a tracking command, not the move.
std::size_t echoedCommandLetters(const char* pszText);

// Whether the n letters at pszLetters are those of a set command, whose answer is only its
// letters: d la lt lh y ve p v x. Of the queries' letters only p and v are also a set's.
bool setCommandLetters(const char* pszLetters, std::size_t n);

// The number at nPos of a reply text of at most nSize bytes, read as a decimal conversion
// would read it: leading white space skipped, an optional sign, digits with an optional
// decimal point and exponent, stopping at the first character that cannot continue the
// number. No number at all, or a position past the text, gives 0.0.
double readNumber(const char* pszReply, std::size_t nSize, std::size_t nPos);

// The character at nPos is '1' (a position past the text is not).
bool readFlag(const char* pszReply, std::size_t nSize, std::size_t nPos);

// The rest of the reply text from nPos, cut to fit nOutSize bytes with its NUL; empty when the
// text ends before nPos.
void readText(const char* pszReply, std::size_t nSize, std::size_t nPos, char* pszOut,
              std::size_t nOutSize);

}  // namespace frames
