// The setup page's request layer against a fake panel: which requests may change anything, and
// that what the server prints into the page is text. The page itself is tested in a browser
// (tests/web).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "WebPage.h"

using namespace alpaca::web;
using nlohmann::json;

namespace {

// Stands in for the real panel and keeps count of the calls that reach it, so a test can tell a
// refused request that did nothing from one that was refused but still acted. The four counters
// cover connect, park and the two kinds of goto; the other actions return a default Outcome and
// leave no trace.
struct FakePanel : Panel {
    int connects = 0, parks = 0, bodies = 0, coordinates = 0;
    std::string lastBody, lastRa;
    SetupChange lastSetup;
    std::string port = "/dev/ttyUSB0";

    PanelState state() override {
        PanelState s;
        s.port = port;
        return s;
    }
    PanelSetup setup() override {
        PanelSetup s;
        s.port = port;
        return s;
    }
    // Keeps the whole change for the test to inspect, and answers with one line that must come
    // back in the reply's "lines" array.
    SetupOutcome applySetup(const SetupChange& c) override {
        lastSetup = c;
        SetupOutcome o;
        o.lines = {"saved"};
        return o;
    }
    // The comma operator counts the call first and then yields the Outcome as the return value;
    // park and both gotos use the same form.
    Outcome connect() override { return ++connects, Outcome::done("connecting"); }
    Outcome disconnect() override { return {}; }
    Outcome abort() override { return {}; }
    Outcome park() override { return ++parks, Outcome::done("parking"); }
    Outcome unpark() override { return {}; }
    Outcome setTracking(const std::string&) override { return {}; }
    Outcome gotoCoordinates(const std::string& ra, const std::string&, const std::string&) override {
        return ++coordinates, lastRa = ra, Outcome::done("slewing");
    }
    Outcome gotoBody(const std::string& b) override { return ++bodies, lastBody = b, Outcome::done("slewing"); }
    Outcome sync(const std::string&, const std::string&, const std::string&) override { return {}; }
    Outcome jogStart(const std::string&, const std::string&, const std::string&) override { return {}; }
    Outcome jogAlive(const std::string&) override { return {}; }
    Outcome jogStop(const std::string&) override { return {}; }
};

// Matches the name exactly, case included, and gives the first hit. An absent header and an empty
// one both come back as "", which is what the tests for a missing header compare with.
std::string header(const PageReply& r, const std::string& name) {
    for (const auto& h : r.headers)
        if (h.first == name) return h.second;
    return {};
}

// A refusal gives "" without its body being parsed, so asking for a token from a refused reply
// fails a comparison rather than throwing.
std::string tokenOf(const PageReply& reply) {
    if (reply.status != 200) return {};
    return json::parse(reply.body).value("token", "");
}

class WebPageTest : public ::testing::Test {
protected:
    // Must stay declared before web, which is built on it: members are constructed in this order
    // and destroyed in reverse. Each test gets a new fixture, so counters start at zero.
    FakePanel panel;
    // The names hold quotes, an ampersand and tags on purpose, so a name printed without escaping
    // shows up as markup or as broken JSON.
    WebPage web{panel, {"Srv <b>", "2.04", "Mount \"X\" & <script>alert(1)</script>"}};

    PageReply get(const std::string& path, const std::string& site = "same-origin", const std::string& encoding = "") {
        return web.handle({"GET", path, {}, "127.0.0.1:9", "", site, "", "", encoding});
    }
    // Each call makes the server issue another token, which counts towards the kTokens limit.
    std::string token() { return tokenOf(get("/setup/api/token")); }
    PageReply post(const std::string& action, std::vector<std::pair<std::string, std::string>> params,
                   const std::string& token, const std::string& origin = "http://127.0.0.1:9",
                   const std::string& site = "same-origin",
                   const std::string& type = "application/x-www-form-urlencoded") {
        return web.handle({"POST", "/setup/api/" + action, std::move(params), "127.0.0.1:9", origin, site, type, token, ""});
    }
};

}  // namespace

TEST_F(WebPageTest, ThePageForbidsInlineScriptAndItsFilesGoCompressedWhenTaken) {
    for (const char* path : {"/setup", "/setup/v1/telescope/0/setup"}) {
        const PageReply p = get(path);
        EXPECT_EQ(p.status, 200) << path;
        EXPECT_EQ(p.contentType.find("text/html"), 0u);
        EXPECT_NE(header(p, "Content-Security-Policy").find("script-src 'self'"), std::string::npos);
        EXPECT_EQ(header(p, "Content-Security-Policy").find("unsafe-inline"), std::string::npos);
        EXPECT_EQ(header(p, "X-Content-Type-Options"), "nosniff");
        // The bare tag is also part of the device name, so this fails on an unescaped name too; a
        // script tag with a src attribute does not match.
        EXPECT_EQ(p.body.find("<script>"), std::string::npos) << "an inline script";
    }
    EXPECT_EQ(get("/setup/assets/app.js").contentType.find("text/javascript"), 0u);
    EXPECT_EQ(get("/setup/assets/app.css").contentType.find("text/css"), 0u);
    EXPECT_EQ(get("/setup/assets/../../etc/passwd").status, 404);
    EXPECT_EQ(get("/setup/v1/camera/0/setup").status, 404);
    // gzip only to a client that says it takes it; the same file either way.
    for (const char* path : {"/setup", "/setup/assets/app.js", "/setup/assets/app.css"}) {
        const PageReply plain = get(path), packed = get(path, "same-origin", "gzip, deflate, br");
        EXPECT_EQ(header(plain, "Content-Encoding"), "") << path;
        EXPECT_EQ(header(packed, "Content-Encoding"), "gzip") << path;
        EXPECT_EQ(header(packed, "Vary"), "Accept-Encoding") << path;
        // Stops the test here on a shorter body, since the next checks read its first two bytes.
        ASSERT_GE(packed.body.size(), 2u);
        // 0x1f 0x8b opens every gzip stream. The cast matters where char is signed: 0x8b would
        // otherwise compare as -117, not 139.
        EXPECT_EQ(static_cast<unsigned char>(packed.body[0]), 0x1f) << path;
        EXPECT_EQ(static_cast<unsigned char>(packed.body[1]), 0x8b) << path;
        EXPECT_LT(packed.body.size() * 2, plain.body.size()) << path;
    }
}

TEST_F(WebPageTest, TheTokenGoesOnlyToThisServersOwnPageAndItsTextIsJson) {
    const PageReply t = get("/setup/api/token");
    ASSERT_EQ(t.status, 200);
    EXPECT_EQ(tokenOf(t).size(), 32u);
    EXPECT_EQ(header(t, "Cache-Control"), "no-store");
    EXPECT_EQ(json::parse(t.body)["device"], "Mount \"X\" & <script>alert(1)</script>");
    // Without this header a browser keeps the reply from scripts of other origins.
    EXPECT_EQ(header(t, "Access-Control-Allow-Origin"), "");
    EXPECT_EQ(get("/setup/api/token", "cross-site").status, 403);
    // A page on another port of the same host counts as same-site, so that is not enough either.
    EXPECT_EQ(get("/setup/api/token", "same-site").status, 403);
    EXPECT_NE(token(), token());
}

TEST_F(WebPageTest, OnlyAPostWithAFreshTokenFromThePagesOriginChangesAnything) {
    // The local variable hides the fixture's method of the same name, hence this->.
    const std::string token = this->token();
    struct Case {
        const char* what;
        std::string token, origin, site, type;
        int status;
    } cases[] = {
        {"no token", "", "http://127.0.0.1:9", "same-origin", "application/x-www-form-urlencoded", 403},
        {"a made-up token", std::string(32, 'a'), "http://127.0.0.1:9", "same-origin",
         "application/x-www-form-urlencoded", 403},
        {"another origin", token, "http://evil.example", "cross-site", "application/x-www-form-urlencoded", 403},
        {"a cross-site fetch with no origin", token, "", "cross-site", "application/x-www-form-urlencoded", 403},
        {"not a form", token, "http://127.0.0.1:9", "same-origin", "application/json", 415},
        {"the page's own", token, "http://127.0.0.1:9", "same-origin", "application/x-www-form-urlencoded;charset=UTF-8",
         200},
    };
    // Counts the rows that expect 200, here one of six. A refused request that still reached the
    // panel would make connects larger than that.
    int allowed = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(post("connect", {}, c.token, c.origin, c.site, c.type).status, c.status) << c.what;
        allowed += c.status == 200;
    }
    EXPECT_EQ(panel.connects, allowed);
    // The token may come in the form instead of the header (a beacon cannot set headers).
    EXPECT_EQ(post("park", {{"token", token}}, "").status, 200);
    EXPECT_EQ(panel.parks, 1);
    // A GET never changes anything.
    EXPECT_EQ(web.handle({"GET", "/setup/api/park", {{"token", token}}, "127.0.0.1:9", "", "", "", token, ""}).status, 405);
    EXPECT_EQ(panel.parks, 1);
}

TEST_F(WebPageTest, AnOldPagesTokenExpiresAndTheRefusalSaysSoToThePage) {
    const std::string first = token();
    // The first token plus kTokens - 1 more fills the store exactly. With a limit of 4, three more
    // leave the first valid, and the one issued after the post pushes it out; using a token does
    // not renew its place.
    for (size_t i = 0; i < WebPage::kTokens - 1; ++i) token();
    EXPECT_EQ(post("connect", {}, first).status, 200);
    token();
    const PageReply no = post("connect", {}, first);
    EXPECT_EQ(no.status, 403);
    EXPECT_TRUE(json::parse(no.body).value("tokenUnknown", false));
    EXPECT_EQ(panel.connects, 1);
}

TEST_F(WebPageTest, AGotoTakesTheTargetTheUserChose) {
    const std::string t = token();
    post("goto", {{"kind", "coordinates"}, {"ra", "0:42:44"}, {"dec", "+41:16"}, {"body", "jupiter"}}, t);
    EXPECT_EQ(panel.coordinates, 1);
    EXPECT_EQ(panel.bodies, 0);
    post("goto", {{"kind", "body"}, {"ra", "0:42:44"}, {"body", "jupiter"}}, t);
    EXPECT_EQ(panel.bodies, 1);
    EXPECT_EQ(panel.lastBody, "jupiter");
    // Both given and no choice named: refused, nothing moves.
    const PageReply both = post("goto", {{"ra", "0:42:44"}, {"dec", "+41:16"}, {"body", "jupiter"}}, t);
    EXPECT_FALSE(json::parse(both.body)["ok"].get<bool>());
    // Still the one of each from the two posts above, so the refused request reached neither goto.
    EXPECT_EQ(panel.bodies + panel.coordinates, 2);
}

TEST_F(WebPageTest, SetupPassesOnlyTheFieldsGiven) {
    const std::string token = this->token();
    const PageReply r = post("setup", {{"latitude", "51:30N"}, {"guideRate", "2"}}, token);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body)["lines"], json::array({"saved"}));
    // value_or turns a field that was not passed on into a plain mismatch, where dereferencing an
    // empty optional would be undefined.
    EXPECT_EQ(panel.lastSetup.latitude.value_or(""), "51:30N");
    EXPECT_EQ(panel.lastSetup.guideRate.value_or(""), "2");
    EXPECT_FALSE(panel.lastSetup.port.has_value());
    EXPECT_FALSE(panel.lastSetup.horizonDeg.has_value());
}

TEST_F(WebPageTest, StateIsJsonWithTheTextAsGiven) {
    // The last byte is not valid UTF-8, which the JSON library refuses by default both when
    // writing and when parsing. The check below compares only the start of the text, leaving open
    // what replaces that byte.
    panel.port = "<script>x</script>\xff";
    const PageReply r = get("/setup/api/state");
    EXPECT_EQ(r.contentType, "application/json");
    EXPECT_EQ(json::parse(r.body)["port"].get<std::string>().rfind("<script>x</script>", 0), 0u);
}
