#pragma once
// Numbers as the C locale reads them, for targets that run under a locale with a decimal comma
// and must judge what the code under test printed or read against the protocol's own form.

#include <locale.h>
#include <stdlib.h>

#include <cerrno>
#include <string>

namespace fuzzing {

inline locale_t cLocale() {
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return c;
}

// strtod in the C locale; bRange says it overflowed or underflowed.
inline double cStrtod(const std::string& s, bool& bRange) {
    errno = 0;
    const double d = strtod_l(s.c_str(), nullptr, cLocale());
    bRange = errno == ERANGE;
    return d;
}

}  // namespace fuzzing
