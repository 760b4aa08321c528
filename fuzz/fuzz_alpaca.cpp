// Fuzz target for the Alpaca request handling: a method, a path with its query, a content type
// and a body, as the HTTP side hands them over (toRequest), answered by the request layer
// (Api::handle) on a telescope of this target's own. Checks, by rules of this target's own:
//   - the status is 200, 400 or 403; a ClientID or ClientTransactionID that is not a whole
//     number from 0 to 4294967295 is 400 (names in any case in a GET query, exact in a PUT
//     form); a 200 with JSON carries the envelope: ClientTransactionID (the request's, when it
//     has one, else 0), ServerTransactionID
//     1 for the first request and one more for each enveloped answer after it, ErrorNumber one
//     of ASCOM's numbers and ErrorMessage empty exactly when it is 0, a Value only with 0;
//   - a request answered 400, or with ErrorNumber 0x401 (invalid value) or 0x407 (not
//     connected), moved nothing: the telescope saw no action;
//   - an action reaches the telescope only with values Alpaca allows: right ascension in
//     [0, 24) hours, declination within +/-90 degrees, axis 0 or 1 with a rate index the
//     telescope offered, a guide direction 0 to 3 for 0 to 600 000 ms, a tracking rate 0 to 2,
//     rates finite and within their bounds; and none but connect or disconnect while it is not
//     connected.
//
// Input: byte 0 the method, byte 1 the telescope (connected, which reads fail), byte 2 the
// content type; then the target (path and query) up to the first newline, the body after it.
// Two requests are made when the body holds a second newline: the rest is a second target.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Api.h"
#include "Device.h"
#include "HttpRequest.h"

namespace {

using nlohmann::json;

[[noreturn]] void failed(const char* pszWhat, const std::string& detail) {
    std::fprintf(stderr, "fuzz_alpaca: %s (%s)\n", pszWhat, detail.c_str());
    std::abort();
}

std::string shown(const alpaca::Request& r) {
    std::string s = r.method + " " + r.path;
    for (const auto& p : r.params)
        s += " [" + p.first + "=" + p.second + "]";
    return s;
}

// A telescope that checks every action it is given and counts them.
class CheckingTelescope : public alpaca::Device {
public:
    explicit CheckingTelescope(uint8_t flags) : flags_(flags), linked_(flags & 1) {}

    int actions = 0;
    std::string request;  // for the messages

    void connect() override { action(true); }
    void disconnect() override { action(true); }
    bool connecting() override { return false; }
    bool connected() override { return linked_; }
    alpaca::Identity identity() override { return {"Mirelund", "MirelundPro", "fuzz", "2.04"}; }
    bool germanPolar() override { return flags_ & 2; }
    double siteLatitude() override { return read(48.2); }
    double siteLongitude() override { return read(16.4); }
    double siteElevation() override { return read(180.0); }
    void setSite(std::optional<double> lat, std::optional<double> lon, std::optional<double> elevation) override {
        if ((lat && !(std::fabs(*lat) <= 90)) || (lon && !(std::fabs(*lon) <= 180)) ||
            (elevation && !(*elevation >= -300 && *elevation <= 10000)))
            failed("a site out of range reached the telescope", request);
        action(true);
    }
    double utcNow() override { return read(1.7e9 + 0.25); }
    double siderealTime() override { return read(5.5); }
    alpaca::Place place() override {
        read(0);
        return {18.6, 38.8, 67.4, 103.9, alpaca::PierSide::West};
    }
    bool slewing() override { return read(0) != 0; }
    int slewSettleTime() override { return 0; }
    void setSlewSettleTime(int seconds) override {
        if (seconds < 0)
            failed("a negative settle time reached the telescope", request);
        action(true);
    }
    bool atPark() override { return read(0) != 0; }
    bool pulseGuiding() override { return read(0) != 0; }
    alpaca::PierSide destinationSideOfPier(double ra, double dec) override {
        coordinates(ra, dec);
        return alpaca::PierSide::East;
    }
    void slewTo(double ra, double dec) override {
        coordinates(ra, dec);
        action();
    }
    void syncTo(double ra, double dec) override {
        coordinates(ra, dec);
        action();
    }
    void abortSlew() override { action(); }
    void park() override { action(); }
    void unpark() override { action(); }
    std::vector<double> axisRates() override { return kRates; }
    void moveAxis(int axis, int rateIndex, bool, const std::string&) override {
        if (axis < 0 || axis > 1 || rateIndex < 0 || rateIndex >= static_cast<int>(kRates.size()))
            failed("a move with an axis or rate the telescope does not have", request);
        action();
    }
    void stopAxis(int axis, const std::string&) override {
        if (axis < 0 || axis > 1)
            failed("a stop of an axis the telescope does not have", request);
        action();
    }
    void pulseGuide(alpaca::GuideDirection direction, int durationMs) override {
        const int d = static_cast<int>(direction);
        if (d < 0 || d > 3 || durationMs < 0 || durationMs > 600000)
            failed("a guide pulse with a direction or duration out of range", request);
        action();
    }
    double guideRate() override { return read(0.0042); }
    void setGuideRate(double degPerSec) override {
        if (!std::isfinite(degPerSec) || degPerSec <= 0)
            failed("a guide rate out of range reached the telescope", request);
        action(true);
    }
    bool tracking() override { return read(1) != 0; }
    void setTracking(bool) override { action(); }
    alpaca::DriveRate trackingRate() override {
        read(0);
        return alpaca::DriveRate::Sidereal;
    }
    void setTrackingRate(alpaca::DriveRate rate) override {
        if (static_cast<int>(rate) < 0 || static_cast<int>(rate) > 2)
            failed("a tracking rate out of range", request);
        action();
    }
    double rightAscensionRate() override { return read(0.0); }
    double declinationRate() override { return read(0.0); }
    void setRates(double ra, double dec) override {
        if (!std::isfinite(ra) || !std::isfinite(dec) || std::fabs(ra) > 1e4 || std::fabs(dec) > 1e5)
            failed("offset rates out of range", request);
        action();
    }
    bool doesRefraction() override { return flags_ & 4; }

private:
    const std::vector<double> kRates = {0.0042, 0.0167, 0.5, 2.0, 4.0};

    void coordinates(double ra, double dec) {
        if (!std::isfinite(ra) || ra < 0 || ra >= 24 || !std::isfinite(dec) || std::fabs(dec) > 90)
            failed("coordinates out of range reached the telescope", request);
    }
    void action(bool bLinkAction = false) {
        if (!bLinkAction && !linked_)
            failed("an action reached a telescope that is not connected", request);
        ++actions;
        if (flags_ & 8)
            throw alpaca::Failure(alpaca::kDriverError + 1, "the mount did not answer");
    }
    double read(double v) {
        if (flags_ & 16)
            throw alpaca::Failure(alpaca::kDriverError, "the mount did not answer");
        return v;
    }
    uint8_t flags_;
    bool linked_;
};

// A client's id by the interface's rules: a GET query's names in any case, a PUT form's
// exactly. -1 when absent, -2 when present but not a whole number from 0 to 4294967295 (the
// request must then be answered 400), else its value.
long long clientId(const alpaca::Request& r, const char* pszName) {
    for (const auto& p : r.params) {
        std::string name = p.first, want = pszName;
        if (r.method != "PUT") {
            for (char& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            for (char& c : want)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        if (name != want)
            continue;
        std::string v = p.second;
        if (!v.empty() && v[0] == '+')
            v.erase(0, 1);
        if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos)
            return -2;
        const size_t nz = v.find_first_not_of('0');
        if (nz == std::string::npos)
            return 0;  // ASCOM's own clients pick their ClientID from 0 up
        if (v.size() - nz > 10)
            return -2;
        const unsigned long long n = std::stoull(v.substr(nz));
        return n <= 0xFFFFFFFFull ? static_cast<long long>(n) : -2;
    }
    return -1;
}

bool knownErrorNumber(long long n) {
    switch (n) {
    case alpaca::kOk:
    case alpaca::kNotImplemented:
    case alpaca::kInvalidValue:
    case alpaca::kValueNotSet:
    case alpaca::kNotConnected:
    case alpaca::kInvalidWhileParked:
    case alpaca::kInvalidOperation:
        return true;
    default:
        return n >= 0x500 && n <= 0xFFF;
    }
}

// One request through both layers; returns whether it was answered with an envelope.
bool exchange(alpaca::Api& api, CheckingTelescope& telescope, const std::string& method,
              const std::string& target, const std::string& contentType, const std::string& body,
              uint32_t& serverTx) {
    const size_t q = target.find('?');
    std::string error;
    const alpaca::Request request =
        alpaca::toRequest(method, target.substr(0, q), target, contentType, body, error);
    if (!error.empty())
        return false;  // the HTTP side answers 400 itself
    telescope.request = shown(request);
    const int nActionsBefore = telescope.actions;
    const alpaca::Reply reply = api.handle(request);
    const bool bMoved = telescope.actions != nActionsBefore;

    if (reply.status != 200 && reply.status != 400 && reply.status != 403)
        failed("an HTTP status the server does not use", telescope.request);
    if (reply.status != 200) {
        if (bMoved)
            failed("a request answered 400 or 403 reached the telescope", telescope.request);
        return false;
    }
    if (reply.contentType != "application/json")
        return false;  // a setup page
    const json j = json::parse(reply.body, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        failed("a JSON answer that is not a JSON object", telescope.request);
    for (const char* pszField : {"ClientTransactionID", "ServerTransactionID", "ErrorNumber"})
        if (!j.contains(pszField) || !j[pszField].is_number_unsigned())
            failed("an envelope without its numbers", telescope.request + " " + pszField);
    if (!j.contains("ErrorMessage") || !j["ErrorMessage"].is_string())
        failed("an envelope without its message", telescope.request);
    if (clientId(request, "ClientID") == -2 || clientId(request, "ClientTransactionID") == -2)
        failed("an invalid ClientID or ClientTransactionID answered 200", telescope.request);
    const long long nTx = clientId(request, "ClientTransactionID");
    if (j["ClientTransactionID"].get<uint64_t>() != static_cast<uint64_t>(nTx < 0 ? 0 : nTx))
        failed("another ClientTransactionID", telescope.request);
    if (j["ServerTransactionID"].get<uint64_t>() != ++serverTx)
        failed("ServerTransactionID out of turn", telescope.request);
    const long long nError = j["ErrorNumber"].get<long long>();
    const std::string message = j["ErrorMessage"].get<std::string>();
    if (!knownErrorNumber(nError))
        failed("an error number that is not ASCOM's", telescope.request);
    if ((nError == 0) != message.empty())
        failed("ErrorMessage and ErrorNumber disagree", telescope.request);
    if (nError != 0 && j.contains("Value"))
        failed("a Value with an error", telescope.request);
    if (bMoved && (nError == alpaca::kInvalidValue || nError == alpaca::kNotConnected))
        failed("a refused request moved the telescope", telescope.request);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > 4096)
        return 0;
    static const char* const kMethods[] = {"GET", "PUT", "POST", "get", ""};
    static const char* const kTypes[] = {"", "application/x-www-form-urlencoded",
                                         "application/x-www-form-urlencoded; charset=utf-8",
                                         "application/json", "text/plain"};
    const std::string method = kMethods[data[0] % 5];
    const std::string contentType = kTypes[data[2] % 5];
    const std::string rest(reinterpret_cast<const char*>(data + 3), size - 3);
    const size_t nl = rest.find('\n');
    const std::string target = rest.substr(0, nl);
    std::string body = nl == std::string::npos ? "" : rest.substr(nl + 1);
    std::string second;
    if (const size_t nl2 = body.find('\n'); nl2 != std::string::npos) {
        second = body.substr(nl2 + 1);
        body.resize(nl2);
    }

    CheckingTelescope telescope(data[1]);
    alpaca::ServerInfo info;
    info.version = "2.04";
    info.uniqueId = "5d1c6c0e-0000-4000-8000-000000000000";
    info.deviceName = "MirelundPro";
    alpaca::Api api(telescope, info);
    api.setConnectWaitSeconds(0);
    uint32_t serverTx = 0;
    exchange(api, telescope, method, target, contentType, body, serverTx);
    if (!second.empty())
        exchange(api, telescope, method, second, contentType, body, serverTx);
    return 0;
}
