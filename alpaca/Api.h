#pragma once
// The Alpaca request layer: one call from (method, path, parameters) to (HTTP status, body).
// It knows the Alpaca paths, the parameters of every Telescope member, their types and ranges,
// the JSON envelope and the error numbers; everything about the mount it asks the Device.
// A request it cannot interpret gets HTTP 400 and never reaches the Device.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Device.h"

namespace alpaca {

struct Request {
    std::string method;  // "GET" or "PUT"
    std::string path;    // decoded, without the query
    // GET: the query's parameters; PUT: the form body's. Names in any case.
    std::vector<std::pair<std::string, std::string>> params;
    // The few request headers the setup page's rules read (kRequestHeaders), names in lower case.
    std::vector<std::pair<std::string, std::string>> headers = {};
    const std::string* header(const std::string& lowerName) const {
        for (const auto& h : headers)
            if (h.first == lowerName) return &h.second;
        return nullptr;
    }
};

// The headers the server hands on with a request.
inline constexpr const char* kRequestHeaders[] = {"host", "origin", "sec-fetch-site", "content-type",
                                                  "x-mirelund-token", "accept-encoding"};

struct Reply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;  // beside Content-Type
};

struct ServerInfo {
    std::string serverName = "Mirelund Alpaca server";
    std::string manufacturer = "Mirelund";
    std::string version;
    std::string location;
    std::string uniqueId;     // of telescope 0, kept in the settings file
    std::string deviceName;   // as listed in configureddevices
};

class Api {
public:
    Api(Device& device, ServerInfo info);

    Reply handle(const Request& request);

    // How long PUT connected=true waits for the link before it reports a failure.
    void setConnectWaitSeconds(double s) { connectWaitS_ = s; }

    // Seconds since a client last called a device member; negative when none has. The setup
    // page asks before its Disconnect drops the link such a client still uses.
    double secondsSinceDeviceCall() const;

    // The names of every Telescope member served, lower case (for tests and the README).
    static std::vector<std::string> memberNames();

    struct Call;  // one request inside a member

private:
    Reply device(const Request& r, const std::string& member);
    Reply management(const Request& r, const std::string& rest);

    Device& dev_;
    ServerInfo info_;
    std::atomic<std::uint32_t> serverTx_{0};
    double connectWaitS_ = 60.0;
    std::atomic<long long> lastDeviceCallNs_{0};  // steady clock; 0: none yet

    std::mutex targetMutex_;
    std::optional<double> targetRa_, targetDec_;
};

// Numbers as ASCOM clients send them: a decimal number, with a point whatever the locale.
std::optional<double> parseNumber(const std::string& text);
std::optional<long long> parseInteger(const std::string& text);
std::optional<bool> parseBool(const std::string& text);
// ASCOM's dates ("2016-03-04T17:45:31.1234567Z") are host::parseUtc's and host::formatUtc's.

}  // namespace alpaca
