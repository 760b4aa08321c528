#pragma once
// What the HTTP side makes of a request before the request layer sees it, and the reading of
// the credentials file: no sockets here, so the fuzz target and the tests take them alone.

#include <cstddef>
#include <string>

#include "Api.h"

namespace alpaca {

// The largest credentials file read.
constexpr std::size_t kMaxCredentialsFile = 4096;

// Reads "user:password" from the first line of a file, exactly as written (only the line end is
// dropped). The file must be a regular file that neither its group nor others can read (for a
// file with an access list, that others cannot read).
// False with a message.
bool readCredentials(const std::string& path, std::string& user, std::string& password, std::string& error);

// The request layer's view of one HTTP request (exposed for the tests and the fuzz target).
Request toRequest(const std::string& method, const std::string& path, const std::string& target,
                  const std::string& contentType, const std::string& body, std::string& error);

// %XX decoded, and '+' as a space when asked (form and query text).
std::string urlDecode(const std::string& text, bool plusIsSpace);

}  // namespace alpaca
