#pragma once
// What the HTTP side makes of a request before the request layer sees it, and the reading of
// the credentials file: no sockets here, so the fuzz target and the tests take them alone.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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

// A stop: PUT abortslew, PUT moveaxis at rate 0, the page's Abort. The server gives these a lane
// of their own, so they never wait behind other requests for a worker.
bool isStopRequest(const Request& r);

// The framing rules a request's headers must meet before its body is read: one Transfer-Encoding,
// and that "chunked", never beside a Content-Length. A reverse proxy that reads the framing
// another way would otherwise see a second request where this server sees a body, or the other
// way round. The refusal's status and one-line reason, or nothing.
std::optional<std::pair<int, std::string>> framingRefusal(const std::vector<std::string>& transferEncodings,
                                                          bool hasContentLength);

// Which names a request may give in its Host header (and its Origin): after a DNS rebinding a
// page from another site reaches this server under that site's name, and the name is all that
// tells it apart. Allowed: the loopback names and addresses, the address a connection came in
// on (the bound address, or any of the machine's when bound to every network), and the names
// added (the machine's own, those the user gives).
class HostCheck {
public:
    // A name or an address, in any case, without a port; IPv6 with or without brackets.
    void allow(const std::string& name);
    // The machine's own names: gethostname's, its first label, and each with ".local".
    void allowOwnNames();
    const std::vector<std::string>& names() const { return names_; }

    // Why a request is refused, or empty. HOST and ORIGIN are the headers as sent (nullptr:
    // absent), LOCAL the numeric address the connection came in on. No Host at all is no
    // browser's request and passes; an Origin of "null" (a file, a sandboxed frame) is left to
    // the page's own rules, which refuse changes from it.
    std::string refusal(const std::string* host, const std::string* origin, const std::string& local) const;
    // The name part of a Host header: lower case, no port, no brackets, no trailing dot; empty
    // when it is not a name or an address.
    static std::string nameOf(const std::string& hostHeader);
    // The same for an Origin ("http://name:port"); empty when it is none.
    static std::string nameOfOrigin(const std::string& origin);

private:
    bool allowed(const std::string& name, const std::string& local) const;
    std::vector<std::string> names_;
};

// Failed logins, counted per peer address and per user name. Past the free failures each one
// earns a wait that doubles, and the waits of one address or one name queue up behind each
// other: many connections guessing at once go no faster than one. The right credentials never
// ask here, so no one is refused for another's guesses. Time is given by the caller.
class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;
    struct Policy {
        int freeFailures = 5;                  // answered at once; the next ones wait
        double firstWaitS = 1, maxWaitS = 60;  // the wait one failure adds, doubling to this
        std::size_t maxEntries = 4096;         // addresses and names remembered, each
    };
    explicit LoginThrottle(Policy p) : p_(p) {}

    struct Verdict {
        double waitS = 0;   // how long the failure's answer waits
        int count = 0;      // failures in a row, of the address or the name, whichever is more
        bool lockedOut = false;
    };
    // A success forgets nothing: a guesser beside a working client on the same address would
    // otherwise start afresh with each of that client's requests. An hour without a failure does.
    Verdict failed(const std::string& address, const std::string& user, Clock::time_point now);

private:
    struct Entry {
        int count = 0;
        Clock::time_point until{};  // the last queued answer's time
        Clock::time_point last{};
    };
    using Table = std::unordered_map<std::string, Entry>;
    Entry& entry(Table& t, const std::string& key, Clock::time_point now);
    Policy p_;
    Table byAddress_, byUser_;
};

}  // namespace alpaca
