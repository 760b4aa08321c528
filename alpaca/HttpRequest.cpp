/*
 * Turns the raw text of an HTTP request into the request layer's Request and decides which
 * requests are turned away first. The server asks framingRefusal, then HostCheck, then checks the
 * login, and only after that calls toRequest and isStopRequest, so the early refusals work from
 * headers alone. Host names are compared as plain strings, which works because the allowed, sent
 * and local ones all pass through normalName. HostCheck's list is filled by allow before requests
 * are judged, while LoginThrottle's two tables change with each failed login and rely on the
 * caller to keep to one thread.
 */
#include "HttpRequest.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "SafeFile.h"
#include "Text.h"

namespace alpaca {

namespace {

// name=value&name=value, each decoded; names keep their case.
void parseForm(const std::string& text, std::vector<std::pair<std::string, std::string>>& out) {
    // Pairs are split before anything is decoded, so an encoded %26 or %3D stays part of its name
    // or value. Empty parts are skipped: "a=1&&b" gives (a, 1) and (b, empty). After the last
    // part, at becomes size + 1, which ends the loop.
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find('&', at);
        if (end == std::string::npos) end = text.size();
        const std::string part = text.substr(at, end - at);
        if (!part.empty()) {
            const size_t eq = part.find('=');
            // Only the first '=' separates: "a=b=c" is the name a with the value "b=c".
            if (eq == std::string::npos) out.emplace_back(urlDecode(part, true), "");
            else out.emplace_back(urlDecode(part.substr(0, eq), true), urlDecode(part.substr(eq + 1), true));
        }
        at = end + 1;
    }
}

// The blanks HTTP allows around a header value.
constexpr std::string_view kBlanks = " \t";
using host::lowerCase;

// Text from a client, made fit for one line of a log or an answer.
std::string shown(const std::string& s) {
    // The cut comes first, so a huge header costs no more than 100 bytes of work. Quotes are
    // replaced because callers put the result between quotes, and a non-ASCII character turns into
    // one '?' per byte.
    std::string out = s.substr(0, 100);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F || c == '"') c = '?';
    return s.size() > 100 ? out + "..." : out;
}

// An IPv4 or IPv6 address in its one numeric spelling, or empty when TEXT is none.
std::string numeric(const std::string& text) {
    unsigned char bytes[16];
    char out[INET6_ADDRSTRLEN];
    if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) return ::inet_ntop(AF_INET, bytes, out, sizeof out);
    if (::inet_pton(AF_INET6, text.c_str(), bytes) == 1) return ::inet_ntop(AF_INET6, bytes, out, sizeof out);
    return {};
}

bool loopback(const std::string& name) {
    static const char* const kNames[] = {"localhost", "localhost.localdomain", "ip6-localhost", "ip6-loopback"};
    for (const char* n : kNames)
        if (name == n) return true;
    unsigned char b[16];
    if (::inet_pton(AF_INET, name.c_str(), b) == 1) return b[0] == 127;
    if (::inet_pton(AF_INET6, name.c_str(), b) == 1) {
        static const unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        return std::equal(b, b + 16, kOne) || (std::equal(b, b + 12, kMapped) && b[12] == 127);
    }
    return false;
}

// A name as allowed and compared: lower case, no brackets, no trailing dot, addresses numeric.
std::string normalName(std::string n) {
    n = lowerCase(host::trimmed(n, kBlanks));
    // Brackets and the dot must go before numeric is asked, because inet_pton accepts neither.
    // "[0:0:0:0:0:0:0:1]" thus ends as "::1".
    if (n.size() >= 2 && n.front() == '[' && n.back() == ']') n = n.substr(1, n.size() - 2);
    if (!n.empty() && n.back() == '.') n.pop_back();
    const std::string num = numeric(n);
    return num.empty() ? n : num;
}

}  // namespace

bool readCredentials(const std::string& path, std::string& user, std::string& password, std::string& error) {
    std::string text;
    struct stat st{};
    const std::string what = "the credentials file " + path;
    if (!host::readSmallFile(path, what, kMaxCredentialsFile, text, error, &st)) return false;
    // As ssh does with keys: a password others can read is no secret. A file with an access
    // list (systemd hands credentials over with one naming the service's user) shows the list's
    // mask in its group bits, so for such a file only the bits for others count.
    const bool acl = ::getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) > 0;
    // Mode 0640 shows the difference: without an access list 0640 & 077 leaves 040 and the file is
    // refused, with one 0640 & 07 leaves 0 and it passes. If getxattr fails, the stricter test
    // applies.
    if (st.st_mode & (acl ? S_IRWXO : S_IRWXG | S_IRWXO)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        error = what + " can be read by others (mode " + mode + "): chmod 600 " + path;
        return false;
    }
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The first colon divides, as in the server's reading of the Basic header, so a password may
    // contain colons and a user name may not. Neither side may be empty.
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == line.size()) {
        error = what + " must hold one line user:password";
        return false;
    }
    user = line.substr(0, colon);
    password = line.substr(colon + 1);
    return true;
}

std::string urlDecode(const std::string& text, bool plusIsSpace) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // An escape that is cut short or not hexadecimal stays as written. "%41" becomes 4 * 16 +
        // 1 = 65, 'A'. Decoding happens once, so "%2541" yields "%41".
        if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}


Request toRequest(const std::string& method, const std::string& path, const std::string& target,
                  const std::string& contentType, const std::string& body, std::string& error) {
    Request r;
    r.method = method;
    r.path = path;
    if (method == "PUT" || method == "POST") {
        // A missing content type is accepted, and find lets a charset follow the type. On refusal
        // the Request comes back without parameters, so the caller must look at error first.
        if (!body.empty() && !contentType.empty() &&
            contentType.find("application/x-www-form-urlencoded") == std::string::npos) {
            error = method + " parameters must be sent form-encoded (application/x-www-form-urlencoded)";
            return r;
        }
        parseForm(body, r.params);
    } else {
        // Only methods other than PUT and POST take parameters from the query; for those two a
        // query in the target is ignored.
        const size_t q = target.find('?');
        if (q != std::string::npos) parseForm(target.substr(q + 1), r.params);
    }
    return r;
}

}  // namespace alpaca

namespace alpaca {

bool isStopRequest(const Request& r) {
    const std::string path = lowerCase(r.path);
    if (r.method == "POST") return path == "/setup/api/abort";
    if (r.method != "PUT") return false;
    if (path == "/api/v1/telescope/0/abortslew") return true;
    if (path != "/api/v1/telescope/0/moveaxis") return false;
    // The first parameter spelled exactly "Rate" decides. A missing or unreadable rate is no stop,
    // and the request then goes to the ordinary workers, which give the answer.
    for (const auto& p : r.params)
        if (p.first == "Rate") {
            const auto rate = parseNumber(p.second);
            return rate && *rate == 0.0;
        }
    return false;
}

std::optional<std::pair<int, std::string>> framingRefusal(const std::vector<std::string>& transferEncodings,
                                                          bool hasContentLength) {
    if (transferEncodings.empty()) return std::nullopt;
    if (hasContentLength) return std::make_pair(400, std::string("a request has a Content-Length or a Transfer-Encoding, not both"));
    std::string all;
    for (const auto& v : transferEncodings) all += (all.empty() ? "" : ", ") + v;
    // The whole value must be "chunked", so "gzip, chunked" in one header is refused just as two
    // separate headers are.
    if (transferEncodings.size() == 1 && lowerCase(host::trimmed(transferEncodings[0], kBlanks)) == "chunked") return std::nullopt;
    return std::make_pair(501, "only Transfer-Encoding: chunked is understood here, not \"" + shown(all) + "\"");
}

// --- Host names ---------------------------------------------------------------------------------

void HostCheck::allow(const std::string& name) {
    const std::string n = normalName(name);
    // Compared after normalising, so "Scope." and "scope" make one entry.
    if (!n.empty() && std::find(names_.begin(), names_.end(), n) == names_.end()) names_.push_back(n);
}

void HostCheck::allowOwnNames() {
    // The buffer is zeroed and its last byte held back, so a name that gets truncated still ends
    // in a null.
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return;
    const std::string full = normalName(buf);
    // A host called "scope.lan" adds scope.lan, scope.lan.local, scope and scope.local. Without a
    // dot both strings are the same, and allow drops the repeats.
    const std::string first = full.substr(0, full.find('.'));
    for (const std::string& n : {full, first}) {
        allow(n);
        allow(n + ".local");
    }
}

std::string HostCheck::nameOf(const std::string& hostHeader) {
    const std::string h = lowerCase(host::trimmed(hostHeader, kBlanks));
    std::string name, port;
    if (!h.empty() && h[0] == '[') {
        const size_t close = h.find(']');
        if (close == std::string::npos) return {};
        // For "[::1]:8080" close is 4, the name is the 3 characters from 1, and the port starts at
        // 6.
        name = h.substr(1, close - 1);
        if (close + 1 < h.size()) {
            if (h[close + 1] != ':') return {};
            port = h.substr(close + 2);
        }
        unsigned char b[16];
        if (::inet_pton(AF_INET6, name.c_str(), b) != 1) return {};
    } else {
        const size_t colon = h.find(':');
        // A second colon means an IPv6 address without brackets, where the port could not be told
        // from the address.
        if (colon != std::string::npos && h.find(':', colon + 1) != std::string::npos) return {};
        name = h.substr(0, colon);
        if (colon != std::string::npos) port = h.substr(colon + 1);
        for (char c : name)
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_')) return {};
    }
    // The port is checked for form only: up to five digits, or nothing after the colon. Its value
    // plays no part in the decision.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
    name = normalName(name);
    return name;
}

std::string HostCheck::nameOfOrigin(const std::string& origin) {
    const std::string o = lowerCase(host::trimmed(origin, kBlanks));
    for (const char* scheme : {"http://", "https://"})
        if (o.rfind(scheme, 0) == 0) {
            const std::string authority = o.substr(std::string(scheme).size());
            // A browser's Origin ends after the port, so a path, a query or a user part makes it
            // none. The port is dropped by nameOf, and the name alone is judged.
            if (authority.find_first_of("/?#@") != std::string::npos) return {};
            return nameOf(authority);
        }
    return {};
}

bool HostCheck::allowed(const std::string& name, const std::string& local) const {
    if (name.empty()) return false;
    if (loopback(name)) return true;
    // An empty local address, left when the socket could not tell its own, matches nothing.
    const std::string here = normalName(local);
    if (!here.empty() && name == here) return true;
    return std::find(names_.begin(), names_.end(), name) != names_.end();
}

std::string HostCheck::refusal(const std::string* host, const std::string* origin, const std::string& local) const {
    // The Host is judged before the Origin. The server calls this again without the Origin to tell
    // a wrong Host (421) from a foreign page (403).
    if (host) {
        const std::string name = nameOf(*host);
        if (name.empty()) return "the Host header \"" + shown(*host) + "\" names no host";
        if (!allowed(name, local))
            return "this server answers to its own names only, not to \"" + shown(name) +
                   "\" (if that is one of them: --allow-host " + shown(name) + ")";
    }
    if (origin && host::trimmed(*origin, kBlanks) != "null") {
        // An Origin that cannot be read gives an empty name, which allowed turns down.
        const std::string name = nameOfOrigin(*origin);
        if (!allowed(name, local))
            return "requests from pages of \"" + shown(*origin) + "\" are refused: that is not one of this server's names";
    }
    return {};
}

// --- Failed logins ------------------------------------------------------------------------------

LoginThrottle::Entry& LoginThrottle::entry(Table& t, const std::string& key, Clock::time_point now) {
    auto it = t.find(key);
    if (it != t.end()) {
        // An hour without a failure, and the count starts again.
        if (now - it->second.last > std::chrono::hours(1)) it->second = Entry{};
        return it->second;
    }
    if (t.size() >= p_.maxEntries) {
        // Room: first what no longer holds anything back, then the longest quiet.
        for (auto e = t.begin(); e != t.end();)
            e = e->second.until <= now && now - e->second.last > std::chrono::duration<double>(p_.maxWaitS)
                    ? t.erase(e)
                    : std::next(e);
        // If the sweep freed nothing, exactly one entry goes, so the table never grows past
        // maxEntries. That bound must be at least 1, since an empty table has no least element to
        // erase.
        if (t.size() >= p_.maxEntries)
            t.erase(std::min_element(t.begin(), t.end(), [](const auto& a, const auto& b) {
                return a.second.last < b.second.last;
            }));
    }
    return t[key];
}

LoginThrottle::Verdict LoginThrottle::failed(const std::string& address, const std::string& user,
                                             Clock::time_point now) {
    // Both references stay valid together: they point into different tables, so room made in one
    // cannot remove the other's entry.
    Entry& a = entry(byAddress_, address, now);
    Entry& u = entry(byUser_, user, now);
    ++a.count;
    ++u.count;
    a.last = u.last = now;
    Verdict v;
    v.count = std::max(a.count, u.count);
    if (v.count <= p_.freeFailures) return v;
    // With the default policy the sixth failure adds 1 s, the seventh 2 s, and the twelfth 64 s,
    // cut to 60. The exponent is held at 30 so that a long run of failures keeps the power finite.
    double add = p_.firstWaitS * std::pow(2.0, std::min(v.count - p_.freeFailures - 1, 30));
    add = std::min(add, p_.maxWaitS);
    // The new wait starts where the later of the two queues ends. If the sixth and seventh
    // failures arrive together, the first waits 1 s and the second 1 + 2 = 3 s, so waitS can
    // exceed maxWaitS. Storing the end in both entries makes changing only the name or only the
    // address no way round the queue.
    const Clock::time_point start = std::max({now, a.until, u.until});
    const Clock::time_point at = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(add));
    a.until = u.until = at;
    v.waitS = std::chrono::duration<double>(at - now).count();
    v.lockedOut = true;
    return v;
}

}  // namespace alpaca
