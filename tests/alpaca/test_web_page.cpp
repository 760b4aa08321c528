// The setup page's request layer against a fake panel: which requests may change anything, and
// that what the server prints into the page is text. The page itself is tested in a browser
// (tests/web).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "WebPage.h"

using namespace alpaca::web;
using nlohmann::json;

namespace {

struct FakePanel : Panel {
    int connects = 0, parks = 0;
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
    SetupOutcome applySetup(const SetupChange& c) override {
        lastSetup = c;
        return {true, {"saved"}};
    }
    Outcome connect() override { return ++connects, Outcome::done("connecting"); }
    Outcome disconnect() override { return {}; }
    Outcome abort() override { return {}; }
    Outcome park() override { return ++parks, Outcome::done("parking"); }
    Outcome unpark() override { return {}; }
    Outcome setTracking(const std::string&) override { return {}; }
    Outcome gotoCoordinates(const std::string&, const std::string&, const std::string&) override { return {}; }
    Outcome gotoBody(const std::string&) override { return {}; }
    Outcome jogStart(const std::string&, const std::string&, const std::string&) override { return {}; }
    Outcome jogAlive(const std::string&) override { return {}; }
    Outcome jogStop(const std::string&) override { return {}; }
};

std::string header(const PageReply& r, const std::string& name) {
    for (const auto& h : r.headers)
        if (h.first == name) return h.second;
    return {};
}

std::string tokenOf(const PageReply& page) {
    const std::string mark = "name=\"mirelund-token\" content=\"";
    const size_t at = page.body.find(mark);
    return at == std::string::npos ? std::string() : page.body.substr(at + mark.size(), 32);
}

class WebPageTest : public ::testing::Test {
protected:
    FakePanel panel;
    WebPage web{panel, {"Srv <b>", "2.04", "Mount \"X\" & <script>alert(1)</script>"}};

    PageReply get(const std::string& path) { return web.handle({"GET", path, {}, "127.0.0.1:9", "", "", "", ""}); }
    PageReply post(const std::string& action, std::vector<std::pair<std::string, std::string>> params,
                   const std::string& token, const std::string& origin = "http://127.0.0.1:9",
                   const std::string& site = "same-origin",
                   const std::string& type = "application/x-www-form-urlencoded") {
        return web.handle({"POST", "/setup/api/" + action, std::move(params), "127.0.0.1:9", origin, site, type, token});
    }
};

}  // namespace

TEST_F(WebPageTest, ThePageEscapesWhatItPrintsAndForbidsInlineScript) {
    for (const char* path : {"/setup", "/setup/v1/telescope/0/setup"}) {
        const PageReply p = get(path);
        EXPECT_EQ(p.status, 200) << path;
        EXPECT_EQ(p.contentType.find("text/html"), 0u);
        EXPECT_EQ(p.body.find("<script>alert"), std::string::npos);
        EXPECT_EQ(p.body.find("<b>"), std::string::npos);
        EXPECT_NE(p.body.find("Mount &quot;X&quot; &amp; &lt;script&gt;"), std::string::npos);
        EXPECT_NE(header(p, "Content-Security-Policy").find("script-src 'self'"), std::string::npos);
        EXPECT_EQ(header(p, "Content-Security-Policy").find("unsafe-inline"), std::string::npos);
        EXPECT_EQ(header(p, "X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(tokenOf(p).size(), 32u);
    }
    EXPECT_EQ(get("/setup/assets/app.js").contentType.find("text/javascript"), 0u);
    EXPECT_EQ(get("/setup/assets/app.css").contentType.find("text/css"), 0u);
    EXPECT_EQ(get("/setup/assets/../../etc/passwd").status, 404);
    EXPECT_EQ(get("/setup/v1/camera/0/setup").status, 404);
}

TEST_F(WebPageTest, OnlyAPostWithAFreshTokenFromThePagesOriginChangesAnything) {
    const std::string token = tokenOf(get("/setup"));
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
    EXPECT_EQ(web.handle({"GET", "/setup/api/park", {{"token", token}}, "127.0.0.1:9", "", "", "", token}).status, 405);
    EXPECT_EQ(panel.parks, 1);
}

TEST_F(WebPageTest, AnOldPagesTokenExpires) {
    const std::string first = tokenOf(get("/setup"));
    for (size_t i = 0; i < WebPage::kTokens - 1; ++i) get("/setup");
    EXPECT_EQ(post("connect", {}, first).status, 200);
    get("/setup");
    EXPECT_EQ(post("connect", {}, first).status, 403);
}

TEST_F(WebPageTest, SetupPassesOnlyTheFieldsGiven) {
    const std::string token = tokenOf(get("/setup"));
    const PageReply r = post("setup", {{"latitude", "51:30N"}, {"guideRate", "2"}}, token);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body)["lines"], json::array({"saved"}));
    EXPECT_EQ(panel.lastSetup.latitude.value_or(""), "51:30N");
    EXPECT_EQ(panel.lastSetup.guideRate.value_or(""), "2");
    EXPECT_FALSE(panel.lastSetup.port.has_value());
    EXPECT_FALSE(panel.lastSetup.horizonDeg.has_value());
}

TEST_F(WebPageTest, StateIsJsonWithTheTextAsGiven) {
    panel.port = "<script>x</script>\xff";
    const PageReply r = get("/setup/api/state");
    EXPECT_EQ(r.contentType, "application/json");
    EXPECT_EQ(json::parse(r.body)["port"].get<std::string>().rfind("<script>x</script>", 0), 0u);
}
