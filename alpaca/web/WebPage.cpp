#include "WebPage.h"

#include <cstdio>
#include <random>

#include <nlohmann/json.hpp>

#include "Assets.h"

using nlohmann::json;

namespace alpaca::web {
namespace {

// Nothing from elsewhere, no inline script or style, never inside a frame.
constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

void secure(PageReply& r) {
    r.headers.emplace_back("Content-Security-Policy", kPolicy);
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    r.headers.emplace_back("X-Frame-Options", "DENY");
    r.headers.emplace_back("Referrer-Policy", "no-referrer");
}

PageReply textReply(int status, const std::string& text) {
    PageReply r;
    r.status = status;
    r.body = text;
    r.headers.emplace_back("Cache-Control", "no-store");
    secure(r);
    return r;
}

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

json outcomeJson(const Outcome& o) { return json{{"ok", o.ok}, {"message", o.message}}; }

std::string replaceAll(std::string text, const std::string& what, const std::string& with) {
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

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

std::string paramOr(const PageRequest& r, const char* name, const std::string& fallback = {}) {
    const std::string* v = param(r, name);
    return v ? *v : fallback;
}

bool sameBytes(const std::string& a, const std::string& b) {
    unsigned diff = a.size() != b.size();
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
    return diff == 0;
}

}  // namespace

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

bool WebPage::owns(const std::string& path) { return path == "/setup" || path.rfind("/setup/", 0) == 0; }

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
    for (const auto& t : tokens_) known |= sameBytes(t, token);
    return known;
}

PageReply WebPage::handle(const PageRequest& r) {
    const std::string& p = r.path;
    if (p == "/setup" || p == "/setup/" || p == "/setup/v1/telescope/0/setup") {
        if (r.method != "GET" && r.method != "HEAD") {
            PageReply no = textReply(405, "the page is read with GET");
            no.headers.emplace_back("Allow", "GET");
            return no;
        }
        return page();
    }
    const std::string assetsAt = "/setup/assets/", apiAt = "/setup/api/";
    if (p.rfind(assetsAt, 0) == 0) {
        if (r.method != "GET" && r.method != "HEAD") return textReply(405, "the page's files are read with GET");
        return asset(p.substr(assetsAt.size()));
    }
    if (p.rfind(apiAt, 0) == 0) {
        const std::string what = p.substr(apiAt.size());
        if (r.method == "GET" && (what == "state" || what == "setup")) return read(what);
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
    PageReply answer = handle(p);
    Reply out;
    out.status = answer.status;
    out.body = std::move(answer.body);
    out.contentType = std::move(answer.contentType);
    out.headers = std::move(answer.headers);
    return out;
}

PageReply WebPage::page() {
    PageReply r;
    r.contentType = "text/html; charset=utf-8";
    std::string title = info_.title;
    if (!info_.deviceName.empty()) title += " \xE2\x80\x94 " + info_.deviceName;
    std::string html = assets::kIndexHtml;
    html = replaceAll(html, "{{TITLE}}", escapeHtml(title));
    html = replaceAll(html, "{{VERSION}}", escapeHtml(info_.version));
    html = replaceAll(html, "{{TOKEN}}", escapeHtml(newToken()));
    r.body = std::move(html);
    r.headers.emplace_back("Cache-Control", "no-store");
    secure(r);
    return r;
}

PageReply WebPage::asset(const std::string& name) {
    PageReply r;
    if (name == "app.css") {
        r.contentType = "text/css; charset=utf-8";
        r.body = assets::kAppCss;
    } else if (name == "app.js") {
        r.contentType = "text/javascript; charset=utf-8";
        r.body = assets::kAppJs;
    } else if (name == "icon.svg") {
        r.contentType = "image/svg+xml";
        r.body = assets::kIconSvg;
    } else {
        return textReply(404, "no such file");
    }
    // The files change only with the program, which a reload after an upgrade picks up.
    r.headers.emplace_back("Cache-Control", "no-cache");
    secure(r);
    return r;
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
                              {"jogging", s.jogging}});
    }
    const PanelSetup s = panel_.setup();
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
                          {"authentication", s.authentication}});
}

PageReply WebPage::change(const PageRequest& r, const std::string& action) {
    // A form another site's page posts here carries a foreign Origin, or a Sec-Fetch-Site other
    // than same-origin; and without this page's token it is refused anyway.
    if (!r.origin.empty() && r.origin != "http://" + r.host && r.origin != "https://" + r.host)
        return textReply(403, "a change must come from this server's own page");
    if (!r.secFetchSite.empty() && r.secFetchSite != "same-origin" && r.secFetchSite != "none")
        return textReply(403, "a change must come from this server's own page");
    if (r.contentType.rfind("application/x-www-form-urlencoded", 0) != 0)
        return textReply(415, "a change is sent form-encoded (application/x-www-form-urlencoded)");
    const std::string token = !r.token.empty() ? r.token : paramOr(r, "token");
    if (!knownToken(token)) return textReply(403, "this page has expired or did not come from this server: reload it");

    if (action == "connect") return jsonReply(outcomeJson(panel_.connect()));
    if (action == "disconnect") return jsonReply(outcomeJson(panel_.disconnect()));
    if (action == "abort") return jsonReply(outcomeJson(panel_.abort()));
    if (action == "park") return jsonReply(outcomeJson(panel_.park()));
    if (action == "unpark") return jsonReply(outcomeJson(panel_.unpark()));
    if (action == "tracking") return jsonReply(outcomeJson(panel_.setTracking(paramOr(r, "mode"))));
    if (action == "goto") {
        if (const std::string* body = param(r, "body"); body && !body->empty())
            return jsonReply(outcomeJson(panel_.gotoBody(*body)));
        return jsonReply(outcomeJson(
            panel_.gotoCoordinates(paramOr(r, "ra"), paramOr(r, "dec"), paramOr(r, "frame", "j2000"))));
    }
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
        return jsonReply(json{{"ok", o.ok}, {"lines", o.lines}});
    }
    return textReply(404, "no such action \"" + action + "\"");
}

}  // namespace alpaca::web
