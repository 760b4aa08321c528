/*
 * Turns raw HTTP text into the request layer's parameters and reads the login the server asks for.
 * toRequest() picks the body or the query by method and has parseForm() split it, with urlDecode()
 * applied to each name and value after the split. readCredentials() stands apart: it checks the
 * file's mode before it takes anything from the text.
 */
#include "HttpRequest.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdio>

#include "SafeFile.h"

namespace alpaca {

namespace {

// name=value&name=value, each decoded; names keep their case.
void parseForm(const std::string& text, std::vector<std::pair<std::string, std::string>>& out) {
    size_t at = 0;
    // "a=1&&b" gives (a, 1) and (b, empty): the empty piece is skipped. The last piece ends at
    // text.size(), which puts at one past it and ends the loop.
    while (at <= text.size()) {
        size_t end = text.find('&', at);
        if (end == std::string::npos) end = text.size();
        const std::string part = text.substr(at, end - at);
        if (!part.empty()) {
            const size_t eq = part.find('=');
            // Split before decoding, so an encoded & or = stays part of the value.
            if (eq == std::string::npos) out.emplace_back(urlDecode(part, true), "");
            else out.emplace_back(urlDecode(part.substr(0, eq), true), urlDecode(part.substr(eq + 1), true));
        }
        at = end + 1;
    }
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
    // Any bit counts, not just reading. Mode 0640 leaves 0040 under the mask 0077 and is refused;
    // with an access list the mask is 0007, nothing is left, and it passes.
    if (st.st_mode & (acl ? S_IRWXO : S_IRWXG | S_IRWXO)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        error = what + " can be read by others (mode " + mode + "): chmod 600 " + path;
        return false;
    }
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    // Neither half may be empty. The first colon divides, so "a:b:c" is user a with password b:c.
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
        // "%2F" becomes 2 * 16 + 15 = 47, a slash. An incomplete or non-hex escape stays as typed,
        // and decoded text is not decoded again: "%2541" gives "%41".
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
        // A missing content type is accepted, and searching within the text allows a charset after
        // the type. On a mismatch the request comes back without parameters, so the caller must
        // look at error first. A query string on PUT or POST is ignored.
        if (!body.empty() && !contentType.empty() &&
            contentType.find("application/x-www-form-urlencoded") == std::string::npos) {
            error = method + " parameters must be sent form-encoded (application/x-www-form-urlencoded)";
            return r;
        }
        parseForm(body, r.params);
    } else {
        const size_t q = target.find('?');
        if (q != std::string::npos) parseForm(target.substr(q + 1), r.params);
    }
    return r;
}

}  // namespace alpaca
