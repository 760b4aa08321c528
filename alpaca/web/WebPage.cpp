#include "WebPage.h"

#include <cstdio>
#include <random>

#include <nlohmann/json.hpp>

#include "Assets.h"
#include "Text.h"

using nlohmann::json;

namespace alpaca::web {
namespace {

// Nothing from elsewhere, no inline script or style, never inside a frame.
constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

// Appends to the headers without looking for earlier ones, so each reply builder calls it once.
// With nosniff the browser holds to the declared content type, so asset() has to name the right
// one or the style and script are not applied.
void secure(PageReply& r) {
    r.headers.emplace_back("Content-Security-Policy", kPolicy);
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    r.headers.emplace_back("X-Frame-Options", "DENY");
    r.headers.emplace_back("Referrer-Policy", "no-referrer");
}

// The content type stays PageReply's text/plain, so a method or action name echoed in a message is
// shown as text and not parsed as markup.
PageReply textReply(int status, const std::string& text) {
    PageReply r;
    r.status = status;
    r.body = text;
    r.headers.emplace_back("Cache-Control", "no-store");
    secure(r);
    return r;
}

// Bytes that are not valid UTF-8 become the replacement character; with the library's default
// handler dump() would throw on them.
PageReply jsonReply(const json& j, int status = 200) {
    PageReply r;
    r.status = status;
    r.contentType = "application/json";
    // Our own strings may hold anything a user typed: the dump escapes them as JSON, and the
    // page puts them in as text.
    r.body = j.dump(-1, ' ', false, json::error_handler_t::replace);
    r.headers.emplace_back("Cache-Control", "no-store");
    secure(r);
    return r;
}

// A refused action still goes out with status 200: the caller has to look at "ok", not at the HTTP
// status.
json outcomeJson(const Outcome& o) { return json{{"ok", o.ok}, {"message", o.message}}; }

// The first match wins when a name is sent twice. The pointer leads into the request's own params
// and is good only as long as they are; null means not sent, which differs from sent empty.
const std::string* param(const PageRequest& r, const char* name) {
    for (const auto& kv : r.params)
        if (kv.first == name) return &kv.second;
    return nullptr;
}

std::optional<std::string> optionalParam(const PageRequest& r, const char* name) {
    const std::string* v = param(r, name);
    if (!v) return std::nullopt;
    return *v;
}

// The fallback stands in only for a missing parameter: "frame=" yields an empty string, not the
// fallback.
std::string paramOr(const PageRequest& r, const char* name, const std::string& fallback = {}) {
    const std::string* v = param(r, name);
    return v ? *v : fallback;
}

}  // namespace

// One pass over the input, so the ampersands it writes are not escaped again: "<a&b>" becomes
// "&lt;a&amp;b&gt;". Bytes of multi-byte UTF-8 characters pass through unchanged.
std::string escapeHtml(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

WebPage::WebPage(Panel& panel, PageInfo info) : panel_(panel), info_(std::move(info)) {}

// The slash in the prefix keeps "/setupx" out. An unknown path such as "/setup/x" is still owned,
// and gets its 404 from handle().
bool WebPage::owns(const std::string& path) { return path == "/setup" || path.rfind("/setup/", 0) == 0; }

// Four 32-bit draws make 32 hex digits. Each snprintf writes 8 digits and a terminator that the
// next piece overwrites; the last piece fills b[24] to b[32], exactly the end of the buffer. The
// lock is taken after the draws, as only the queue is shared.
std::string WebPage::newToken() {
    std::random_device rd;
    char b[33];
    for (int i = 0; i < 4; ++i) std::snprintf(b + 8 * i, 9, "%08x", static_cast<unsigned>(rd()));
    std::lock_guard<std::mutex> l(tokenMutex_);
    tokens_.emplace_back(b);
    while (tokens_.size() > kTokens) tokens_.pop_front();
    return b;
}

bool WebPage::knownToken(const std::string& token) {
    if (token.empty()) return false;
    std::lock_guard<std::mutex> l(tokenMutex_);
    bool known = false;
    for (const auto& t : tokens_) known |= host::sameSecret(token, t);
    return known;
}

const std::vector<FieldRange>& setupRanges() {
    static const std::vector<FieldRange> ranges = {
        {"latitude", -90, 90, "\xC2\xB0"},      {"longitude", -180, 180, "\xC2\xB0"},
        {"elevation", -300, 10000, " m"},       {"meridianHours", 0, 6, " h"},
        {"horizonDeg", -10, 60, "\xC2\xB0"},     {"pressure", 0, 1200, " hPa"},
        {"temperature", -60, 60, " \xC2\xB0" "C"}, {"guideRate", 0, 3, ""},
    };
    return ranges;
}

PageReply WebPage::handle(const PageRequest& r) {
    const std::string& p = r.path;
    const bool gzipOk = r.acceptEncoding.find("gzip") != std::string::npos;
    if (p == "/setup" || p == "/setup/" || p == "/setup/v1/telescope/0/setup") {
        if (r.method != "GET" && r.method != "HEAD") {
            PageReply no = textReply(405, "the page is read with GET");
            no.headers.emplace_back("Allow", "GET");
            return no;
        }
        return asset("index.html", gzipOk);
    }
    const std::string assetsAt = "/setup/assets/", apiAt = "/setup/api/";
    if (p.rfind(assetsAt, 0) == 0) {
        if (r.method != "GET" && r.method != "HEAD") return textReply(405, "the page's files are read with GET");
        const std::string name = p.substr(assetsAt.size());
        if (name == "index.html") return textReply(404, "no such file");
        return asset(name, gzipOk);
    }
    if (p.rfind(apiAt, 0) == 0) {
        const std::string what = p.substr(apiAt.size());
        if (r.method == "GET" && (what == "state" || what == "setup")) return read(what);
        if (r.method == "GET" && what == "token") return token(r);
        if (r.method != "POST") {
            PageReply no = textReply(405, "a change is made with POST, never with " + r.method);
            no.headers.emplace_back("Allow", "POST");
            return no;
        }
        return change(r, what);
    }
    return textReply(404, "no such page: the setup page is /setup");
}

Reply WebPage::handle(const Request& r) {
    PageRequest p;
    p.method = r.method;
    p.path = r.path;
    p.params = r.params;
    auto header = [&](const char* name) {
        const std::string* v = r.header(name);
        return v ? *v : std::string();
    };
    p.host = header("host");
    p.origin = header("origin");
    p.secFetchSite = header("sec-fetch-site");
    p.contentType = header("content-type");
    p.token = header("x-mirelund-token");
    p.acceptEncoding = header("accept-encoding");
    PageReply answer = handle(p);
    Reply out;
    out.status = answer.status;
    out.body = std::move(answer.body);
    out.contentType = std::move(answer.contentType);
    out.headers = std::move(answer.headers);
    return out;
}

PageReply WebPage::asset(const std::string& name, bool gzipOk) {
    for (std::size_t i = 0; i < assets::kAssetCount; ++i) {
        const assets::Asset& a = assets::kAssets[i];
        if (name != a.name) continue;
        PageReply r;
        r.contentType = a.contentType;
        if (gzipOk) {
            r.body.assign(reinterpret_cast<const char*>(a.gzip), a.gzipSize);
            r.headers.emplace_back("Content-Encoding", "gzip");
        } else {
            r.body.assign(a.text, a.size);
        }
        r.headers.emplace_back("Vary", "Accept-Encoding");
        // The files change only with the program, which a reload after an upgrade picks up.
        r.headers.emplace_back("Cache-Control", "no-cache");
        secure(r);
        return r;
    }
    return textReply(404, "no such file");
}

bool WebPage::fromOwnPage(const PageRequest& r) const {
    // A form another site's page posts here carries a foreign Origin, or a Sec-Fetch-Site other
    // than same-origin; and without a token it read from this server it is refused anyway.
    if (!r.origin.empty() && r.origin != "http://" + r.host && r.origin != "https://" + r.host) return false;
    if (!r.secFetchSite.empty() && r.secFetchSite != "same-origin" && r.secFetchSite != "none") return false;
    return true;
}

PageReply WebPage::token(const PageRequest& r) {
    if (!fromOwnPage(r)) return textReply(403, "a token is handed only to this server's own page");
    return jsonReply(json{{"token", newToken()}, {"title", info_.title}, {"device", info_.deviceName},
                          {"version", info_.version}});
}

PageReply WebPage::read(const std::string& what) {
    if (what == "state") {
        const PanelState s = panel_.state();
        return jsonReply(json{{"linked", s.linked},
                              {"connecting", s.connecting},
                              {"port", s.port},
                              {"problem", s.problem},
                              {"positionKnown", s.positionKnown},
                              {"raJ2000", s.raJ2000},
                              {"decJ2000", s.decJ2000},
                              {"raApparent", s.raApparent},
                              {"decApparent", s.decApparent},
                              {"alt", s.altDeg},
                              {"az", s.azDeg},
                              {"pierSide", s.pierSide},
                              {"tracking", s.tracking},
                              {"parked", s.parked},
                              {"slewing", s.slewing},
                              {"motion", s.motion},
                              {"jogging", s.jogging},
                              {"trackingOn", s.trackingOn},
                              {"parking", s.parking},
                              {"pulseGuiding", s.pulseGuiding},
                              {"utc", s.utc},
                              {"lst", s.siderealHours},
                              {"hourAngle", s.hourAngleHours},
                              {"meridianLimit", s.meridianLimitHours},
                              {"target", s.target},
                              {"statusAge", s.statusAge},
                              {"otherClientsAgo", s.otherClientsAgo}});
    }
    const PanelSetup s = panel_.setup();
    json ranges = json::object();
    for (const FieldRange& f : setupRanges()) ranges[f.field] = json{{"lo", f.lo}, {"hi", f.hi}, {"unit", f.unit}};
    return jsonReply(json{{"port", s.port},
                          {"ports", s.ports},
                          {"latitude", s.latitudeDeg},
                          {"longitude", s.longitudeDeg},
                          {"elevation", s.elevationM},
                          {"guideRate", s.guideRate},
                          {"guideRates", s.guideRates},
                          {"meridianHours", s.meridianHours},
                          {"horizonDeg", s.horizonDeg},
                          {"pressure", s.pressureHpa},
                          {"temperature", s.temperatureC},
                          {"moveRates", s.moveRates},
                          {"listen", s.listen},
                          {"httpPort", s.httpPort},
                          {"discoveryPort", s.discoveryPort},
                          {"authentication", s.authentication},
                          {"latitudeText", s.latitudeText},
                          {"longitudeText", s.longitudeText},
                          {"ranges", ranges}});
}

PageReply WebPage::change(const PageRequest& r, const std::string& action) {
    if (!fromOwnPage(r)) return textReply(403, "a change must come from this server's own page");
    if (r.contentType.rfind("application/x-www-form-urlencoded", 0) != 0)
        return textReply(415, "a change is sent form-encoded (application/x-www-form-urlencoded)");
    const std::string token = !r.token.empty() ? r.token : paramOr(r, "token");
    // The page's own fetch takes a new token on this answer and sends its change once more
    // (a restarted server knows none of the old ones).
    if (!knownToken(token)) {
        PageReply no = jsonReply(json{{"ok", false}, {"tokenUnknown", true},
                                      {"message", "this server does not know the page's token"}},
                                 403);
        return no;
    }

    if (action == "connect") return jsonReply(outcomeJson(panel_.connect()));
    if (action == "disconnect") return jsonReply(outcomeJson(panel_.disconnect()));
    if (action == "abort") return jsonReply(outcomeJson(panel_.abort()));
    if (action == "park") return jsonReply(outcomeJson(panel_.park()));
    if (action == "unpark") return jsonReply(outcomeJson(panel_.unpark()));
    if (action == "tracking") return jsonReply(outcomeJson(panel_.setTracking(paramOr(r, "mode"))));
    if (action == "goto") {
        // One target, named by what the user chose: never a body left chosen over typed coordinates.
        const std::string kind = paramOr(r, "kind");
        const std::string body = paramOr(r, "body"), ra = paramOr(r, "ra"), dec = paramOr(r, "dec");
        if (kind == "body") return jsonReply(outcomeJson(panel_.gotoBody(body)));
        if (kind == "coordinates")
            return jsonReply(outcomeJson(panel_.gotoCoordinates(ra, dec, paramOr(r, "frame", "j2000"))));
        if (!body.empty() && (!ra.empty() || !dec.empty()))
            return jsonReply(outcomeJson(Outcome::refused("a goto takes coordinates or a body, not both")));
        if (!body.empty()) return jsonReply(outcomeJson(panel_.gotoBody(body)));
        return jsonReply(outcomeJson(panel_.gotoCoordinates(ra, dec, paramOr(r, "frame", "j2000"))));
    }
    if (action == "sync")
        return jsonReply(outcomeJson(panel_.sync(paramOr(r, "ra"), paramOr(r, "dec"), paramOr(r, "frame", "j2000"))));
    if (action == "jog")
        return jsonReply(outcomeJson(panel_.jogStart(token, paramOr(r, "direction"), paramOr(r, "rate"))));
    if (action == "jog-alive") return jsonReply(outcomeJson(panel_.jogAlive(token)));
    if (action == "jog-stop") return jsonReply(outcomeJson(panel_.jogStop(token)));
    if (action == "setup") {
        SetupChange c;
        c.port = optionalParam(r, "port");
        c.latitude = optionalParam(r, "latitude");
        c.longitude = optionalParam(r, "longitude");
        c.elevation = optionalParam(r, "elevation");
        c.guideRate = optionalParam(r, "guideRate");
        c.meridianHours = optionalParam(r, "meridianHours");
        c.horizonDeg = optionalParam(r, "horizonDeg");
        c.pressure = optionalParam(r, "pressure");
        c.temperature = optionalParam(r, "temperature");
        const SetupOutcome o = panel_.applySetup(c);
        json fields = json::array();
        for (const SetupLine& l : o.fields) fields.push_back(json{{"field", l.field}, {"ok", l.ok}, {"text", l.text}});
        return jsonReply(json{{"ok", o.ok}, {"lines", o.lines}, {"fields", fields}});
    }
    return textReply(404, "no such action \"" + action + "\"");
}

}  // namespace alpaca::web
