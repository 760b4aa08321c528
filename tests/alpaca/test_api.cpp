// The request layer against a fake telescope: paths, parameters, the envelope, error numbers.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "Api.h"
#include "Text.h"
#include "FakeDevice.h"
#include "HttpServer.h"

using namespace alpaca;
using nlohmann::json;

namespace {

// Drives the request layer in process: a Request goes straight to Api::handle, and the checks read
// the Reply's status, its JSON envelope and the calls the fake device recorded. gtest builds a new
// fixture for each TEST_F, so device state, recorded calls, targets and the server's transaction
// counter start afresh, while inside one test they carry over from step to step and the order of
// steps matters. Answers fall into three kinds: success and ASCOM errors both come as HTTP 200
// with an envelope, and requests that cannot be interpreted come as 400 in plain text. The last
// test leaves the fixture aside and checks the parsing, date and form-reading functions directly.
struct ApiTest : ::testing::Test {
    FakeDevice dev;
    // Members are built in declaration order, so dev has to stay above api, whose constructor is
    // given it.
    Api api{dev, ServerInfo{"Srv", "Maker", "2.04", "pier", "uid-1", "Mirelund telescope"}};

    // Checks nothing itself, so it also suits requests that should end in 400. The member name
    // goes into the path unchanged, case included.
    Reply call(const std::string& method, const std::string& member,
               std::vector<std::pair<std::string, std::string>> params = {}) {
        return api.handle(Request{method, "/api/v1/telescope/0/" + member, std::move(params)});
    }
    // Uses EXPECT because gtest's ASSERT macros need a function returning void. After a wrong
    // status it therefore goes on to json::parse, which throws on a plain-text body; gtest reports
    // that as a failure of the test.
    json ok(const std::string& method, const std::string& member,
            std::vector<std::pair<std::string, std::string>> params = {}) {
        Reply r = call(method, member, std::move(params));
        EXPECT_EQ(r.status, 200) << member << ": " << r.body;
        json j = json::parse(r.body);
        // On a non-const json, operator[] adds a missing key as null, and null does not equal 0,
        // so an envelope without ErrorNumber fails here too.
        EXPECT_EQ(j["ErrorNumber"], 0) << member << ": " << j["ErrorMessage"];
        return j;
    }
    // The counterpart of ok(): a refusal is still HTTP 200, but must carry a message and no Value.
    // The number is returned rather than checked, so each caller has to compare it.
    int error(const std::string& method, const std::string& member,
              std::vector<std::pair<std::string, std::string>> params = {}) {
        Reply r = call(method, member, std::move(params));
        EXPECT_EQ(r.status, 200) << member << ": " << r.body;
        json j = json::parse(r.body);
        EXPECT_FALSE(j.contains("Value")) << member;
        EXPECT_FALSE(j["ErrorMessage"].get<std::string>().empty()) << member;
        return j["ErrorNumber"];
    }
};

// Parameters that make every member's request well formed.
std::vector<std::pair<std::string, std::string>> goodParams(const std::string& member) {
    if (member == "axisrates" || member == "canmoveaxis") return {{"Axis", "0"}};
    if (member == "destinationsideofpier" || member == "slewtocoordinatesasync" ||
        member == "slewtocoordinates" || member == "synctocoordinates")
        return {{"RightAscension", "3.5"}, {"Declination", "20"}};
    // Rate 0 is a stop, so it is well formed without having to match one of the axis's listed
    // rates.
    if (member == "moveaxis") return {{"Axis", "1"}, {"Rate", "0"}};
    if (member == "pulseguide") return {{"Direction", "0"}, {"Duration", "100"}};
    if (member == "action") return {{"Action", "x"}, {"Parameters", ""}};
    // rfind with position 0 can match only at the start, so this is a prefix test covering each
    // member whose name begins with "command".
    if (member.rfind("command", 0) == 0) return {{"Command", "x"}, {"Raw", "true"}};
    if (member.find("altaz") != std::string::npos) return {{"Azimuth", "10"}, {"Altitude", "20"}};
    // Nothing to add: either the member takes no parameters or its value for a PUT comes from
    // putValue.
    return {};
}

// The form field that sets a member, keyed by the lower-case path name but spelled in the
// interface's own case, since a PUT form's names are matched exactly. A member without an entry
// gets an empty list.
std::vector<std::pair<std::string, std::string>> putValue(const std::string& member) {
    static const std::map<std::string, std::pair<std::string, std::string>> v = {
        {"connected", {"Connected", "true"}},
        {"tracking", {"Tracking", "true"}},
        {"trackingrate", {"TrackingRate", "1"}},
        {"rightascensionrate", {"RightAscensionRate", "0.01"}},
        {"declinationrate", {"DeclinationRate", "-2"}},
        {"doesrefraction", {"DoesRefraction", "true"}},
        {"sideofpier", {"SideOfPier", "0"}},
        {"sitelatitude", {"SiteLatitude", "10"}},
        {"sitelongitude", {"SiteLongitude", "10"}},
        {"siteelevation", {"SiteElevation", "10"}},
        {"slewsettletime", {"SlewSettleTime", "1"}},
        {"targetrightascension", {"TargetRightAscension", "1"}},
        {"targetdeclination", {"TargetDeclination", "1"}},
        {"guideraterightascension", {"GuideRateRightAscension", "0.001"}},
        {"guideratedeclination", {"GuideRateDeclination", "0.001"}},
        {"utcdate", {"UTCDate", "2016-03-04T17:45:31.1234567Z"}},
    };
    auto it = v.find(member);
    if (it == v.end()) return {};
    return {it->second};
}

}  // namespace

// Every member, read or set with good parameters, answers a well-formed envelope: the client's
// id echoed, the server's id one more than the last, an error number from ASCOM's set, and a
// message exactly when there is an error.
TEST_F(ApiTest, EveryMemberAnswersAnEnvelope) {
    // kInvalidValue, kNotConnected and kInvalidWhileParked are left out on purpose: the parameters
    // are good and the device is linked and unparked before each call, so any of them would be a
    // wrong answer.
    const std::set<int> allowed = {0, kNotImplemented, kValueNotSet, kInvalidOperation};
    // The server id of the last enveloped answer. Zero fits a fresh Api, whose first id must be 1.
    std::uint32_t last = 0;
    int n = 0;
    for (const std::string& m : Api::memberNames()) {
        for (const char* method : {"GET", "PUT"}) {
            auto params = goodParams(m);
            // The value is added only for PUT, behind whatever goodParams gave, so a GET of the
            // same member goes out without it.
            if (std::string(method) == "PUT") {
                auto extra = putValue(m);
                params.insert(params.end(), extra.begin(), extra.end());
            }
            params.emplace_back("ClientTransactionID", std::to_string(++n));
            dev.linked = true;  // disconnect and park come by in the list
            dev.parked = false;
            Reply r = call(method, m, params);
            // last is not advanced here, so the next enveloped answer must still be last + 1: a
            // 400 may not use up a server id. n has already grown, so client ids do skip a number.
            if (r.status == 400) continue;  // not served with this method (checked below)
            // ASSERT rather than EXPECT, as the parse below needs a JSON body.
            ASSERT_EQ(r.status, 200) << method << " " << m << ": " << r.body;
            json j = json::parse(r.body);
            EXPECT_EQ(j["ClientTransactionID"], n) << m;
            EXPECT_EQ(j["ServerTransactionID"], last + 1) << m;
            last = j["ServerTransactionID"];
            int e = j["ErrorNumber"];
            EXPECT_TRUE(allowed.count(e)) << method << " " << m << ": " << e << " " << j["ErrorMessage"];
            // Compares two truths, so it fails both for an error without a message and for a
            // message without an error.
            EXPECT_EQ(e == 0, j["ErrorMessage"] == "") << m;
            if (e != 0) {
                EXPECT_FALSE(j.contains("Value")) << m;
            }
        }
    }
    // Guards against a loop that passes because nearly everything was skipped as 400.
    EXPECT_GT(last, 90u);  // the 70-odd members, many both read and set
}

TEST_F(ApiTest, ValuesAndCapabilities) {
    EXPECT_EQ(ok("GET", "interfaceversion")["Value"], 4);
    EXPECT_EQ(ok("GET", "equatorialsystem")["Value"], 1);
    EXPECT_EQ(ok("GET", "doesrefraction")["Value"], true);
    EXPECT_EQ(ok("GET", "alignmentmode")["Value"], 2);
    EXPECT_EQ(ok("GET", "cansetpierside")["Value"], false);
    EXPECT_EQ(ok("GET", "canslew")["Value"], false);
    EXPECT_EQ(ok("GET", "canslewasync")["Value"], true);
    EXPECT_EQ(ok("GET", "trackingrates")["Value"], json::array({0, 1, 2}));
    EXPECT_EQ(ok("GET", "sideofpier")["Value"], 1);
    EXPECT_DOUBLE_EQ(ok("GET", "rightascension")["Value"].get<double>(), 3.25);
    // The fraction is written with seven digits, so a quarter of a second appears as .2500000.
    EXPECT_EQ(ok("GET", "utcdate")["Value"], "2023-11-14T22:13:20.2500000Z");
    EXPECT_EQ(ok("GET", "canmoveaxis", {{"Axis", "1"}})["Value"], true);
    EXPECT_EQ(ok("GET", "canmoveaxis", {{"Axis", "2"}})["Value"], false);
    json rates = ok("GET", "axisrates", {{"Axis", "0"}})["Value"];
    // Stops the test before rates[3] is read from a shorter list.
    ASSERT_EQ(rates.size(), 4u);
    // Equal ends make this entry a single speed, not a range. Its place in the list, 3, is the
    // index that a move at rate 2 hands to the device in MoveAxisPicksTheRateAndItsSign.
    EXPECT_DOUBLE_EQ(rates[3]["Minimum"].get<double>(), 2.0);
    EXPECT_DOUBLE_EQ(rates[3]["Maximum"].get<double>(), 2.0);
    // Axis 2 is a valid question with an empty answer; an axis outside the interface, such as -1,
    // is an error instead.
    EXPECT_TRUE(ok("GET", "axisrates", {{"Axis", "2"}})["Value"].empty());
    json state = ok("GET", "devicestate")["Value"];
    std::set<std::string> names;
    for (const auto& item : state) names.insert(item["Name"]);
    // Only asks that these names are present; further items in the state would pass.
    for (const char* n : {"Altitude", "AtHome", "AtPark", "Azimuth", "Declination", "IsPulseGuiding",
                          "RightAscension", "SideOfPier", "SiderealTime", "Slewing", "Tracking", "UTCDate",
                          "TimeStamp"})
        EXPECT_TRUE(names.count(n)) << n;
}

// What the server cannot interpret is HTTP 400 with a text; nothing reaches the mount.
TEST_F(ApiTest, UninterpretableRequestsAre400AndReachNothing) {
    struct Case {
        const char* method;
        const char* path;
        std::vector<std::pair<std::string, std::string>> params;
    };
    // The paths come first: they must match to the letter, so a capital, "00" for device 0, a dot
    // segment or an extra slash is not normalised away. Then come members asked with the wrong
    // method, then parameters that are missing or do not parse (a decimal comma, a leading blank,
    // "1e2" for an integer), and last the paths outside the telescope's.
    const std::vector<Case> cases = {
        {"GET", "/api/v1/telescope/0/nosuchmember", {}},
        {"GET", "/api/v1/telescope/0/RightAscension", {}},
        {"GET", "/api/v1/Telescope/0/rightascension", {}},
        {"GET", "/api/v1/camera/0/rightascension", {}},
        {"GET", "/api/v1/telescope/1/rightascension", {}},
        {"GET", "/api/v1/telescope/00/rightascension", {}},
        {"GET", "/api/v2/telescope/0/rightascension", {}},
        {"GET", "/api/v1/telescope/0/../0/rightascension", {}},
        {"GET", "/api/v1/telescope/0/rightascension/", {}},
        {"GET", "/api/v1/telescope/0//rightascension", {}},
        {"GET", "/api/v1/telescope/0/abortslew", {}},
        {"PUT", "/api/v1/telescope/0/rightascension", {}},
        {"POST", "/api/v1/telescope/0/park", {}},
        {"PUT", "/api/v1/telescope/0/slewtocoordinatesasync", {{"RightAscension", "1"}}},
        {"PUT", "/api/v1/telescope/0/slewtocoordinatesasync", {{"RightAscension", "x"}, {"Declination", "1"}}},
        {"PUT", "/api/v1/telescope/0/slewtocoordinatesasync", {{"RightAscension", "1,5"}, {"Declination", "1"}}},
        {"PUT", "/api/v1/telescope/0/slewtocoordinatesasync", {{"RightAscension", ""}, {"Declination", "1"}}},
        {"PUT", "/api/v1/telescope/0/slewtocoordinatesasync", {{"RightAscension", " 1"}, {"Declination", "1"}}},
        {"PUT", "/api/v1/telescope/0/moveaxis", {{"Axis", "0.5"}, {"Rate", "0"}}},
        {"PUT", "/api/v1/telescope/0/moveaxis", {{"Axis", "0"}}},
        {"PUT", "/api/v1/telescope/0/pulseguide", {{"Direction", "north"}, {"Duration", "100"}}},
        {"PUT", "/api/v1/telescope/0/pulseguide", {{"Direction", "0"}, {"Duration", "1e2"}}},
        {"PUT", "/api/v1/telescope/0/tracking", {{"Tracking", "yes"}}},
        {"PUT", "/api/v1/telescope/0/connected", {{"Connected", "1"}}},
        {"GET", "/management/v1/nothing", {}},
        {"PUT", "/management/apiversions", {}},
        {"GET", "/", {}},
    };
    for (const Case& c : cases) {
        Reply r = api.handle(Request{c.method, c.path, c.params});
        EXPECT_EQ(r.status, 400) << c.method << " " << c.path << ": " << r.body;
        EXPECT_FALSE(r.body.empty()) << c.path;
        // Position 0 means the type starts with text/plain, which leaves room for a charset after
        // it.
        EXPECT_EQ(r.contentType.find("text/plain"), 0u) << c.path;
    }
    // Checked once for the whole table: a single case that got through to the device would leave
    // its call here.
    EXPECT_TRUE(dev.calls.empty());
}

// Values the server understands but cannot use: ASCOM error numbers, and still nothing sent.
TEST_F(ApiTest, InvalidValuesAreRefusedBeforeTheMount) {
    struct Case {
        const char* member;
        std::vector<std::pair<std::string, std::string>> params;
        int number;
    };
    // These all parse, so they get past the 400 stage and fail on meaning. Right ascension 24 is
    // already outside while 0 is inside, and NaN and inf count as numbers out of range. Axis 3
    // does not exist, hence kInvalidValue; axis 2 exists but cannot move on this mount, hence
    // kNotImplemented.
    const std::vector<Case> cases = {
        {"slewtocoordinatesasync", {{"RightAscension", "24"}, {"Declination", "0"}}, kInvalidValue},
        {"slewtocoordinatesasync", {{"RightAscension", "-0.1"}, {"Declination", "0"}}, kInvalidValue},
        {"slewtocoordinatesasync", {{"RightAscension", "1"}, {"Declination", "90.0001"}}, kInvalidValue},
        {"slewtocoordinatesasync", {{"RightAscension", "NaN"}, {"Declination", "0"}}, kInvalidValue},
        {"synctocoordinates", {{"RightAscension", "1"}, {"Declination", "inf"}}, kInvalidValue},
        {"moveaxis", {{"Axis", "0"}, {"Rate", "0.3"}}, kInvalidValue},
        {"moveaxis", {{"Axis", "3"}, {"Rate", "2"}}, kInvalidValue},
        {"moveaxis", {{"Axis", "2"}, {"Rate", "2"}}, kNotImplemented},
        {"moveaxis", {{"Axis", "0"}, {"Rate", "nan"}}, kInvalidValue},
        {"pulseguide", {{"Direction", "4"}, {"Duration", "100"}}, kInvalidValue},
        {"pulseguide", {{"Direction", "0"}, {"Duration", "-1"}}, kInvalidValue},
        {"trackingrate", {{"TrackingRate", "3"}}, kInvalidValue},
        {"targetdeclination", {{"TargetDeclination", "-91"}}, kInvalidValue},
        {"slewtotargetasync", {}, kInvalidOperation},
        {"slewtocoordinates", {{"RightAscension", "1"}, {"Declination", "0"}}, kNotImplemented},
        {"doesrefraction", {{"DoesRefraction", "false"}}, kNotImplemented},
        {"sitelatitude", {{"SiteLatitude", "91"}}, kInvalidValue},
    };
    for (const Case& c : cases) EXPECT_EQ(error("PUT", c.member, c.params), c.number) << c.member;
    // An accepted slew leaves its coordinates as the target. None is set here, so the refused
    // slews above, one of them with a good right ascension of 1, must not have stored anything.
    EXPECT_EQ(error("GET", "targetrightascension"), kInvalidOperation);
    EXPECT_EQ(error("GET", "axisrates", {{"Axis", "-1"}}), kInvalidValue);
    EXPECT_TRUE(dev.calls.empty());
}

// A GET query's names in any case; a PUT form's exactly as the interface spells them.
TEST_F(ApiTest, ParameterNamesInAnyCaseInAQueryExactInAForm) {
    EXPECT_EQ(call("PUT", "slewtocoordinatesasync", {{"rightascension", "2.5"}, {"DECLINATION", "-10"}}).status, 400);
    // Also sets the target right ascension that the next request reads back.
    ok("PUT", "slewtocoordinatesasync", {{"RightAscension", "2.5"}, {"Declination", "-10"}});
    json j = ok("GET", "targetrightascension", {{"clienttransactionid", "77"}});
    EXPECT_DOUBLE_EQ(j["Value"].get<double>(), 2.5);
    EXPECT_EQ(j["ClientTransactionID"], 77);
    // Unlike a missing coordinate, an unrecognised client id does not spoil the request: the abort
    // runs, and the id echoed is 0.
    EXPECT_EQ(ok("PUT", "abortslew", {{"clienttransactionid", "77"}})["ClientTransactionID"], 0);
    // The accepted slew and the abort; the misspelled form must have added nothing.
    ASSERT_EQ(dev.calls.size(), 2u);
    EXPECT_EQ(dev.calls[0], "slewTo 2.500000 -10.000000");
}

TEST_F(ApiTest, MoveAxisPicksTheRateAndItsSign) {
    // The sign and the size are used apart: 2 is looked up among the rates and found at index 3,
    // and the minus becomes the direction.
    ok("PUT", "moveaxis", {{"Axis", "0"}, {"Rate", "-2"}});
    char rate[40];
    // Seventeen significant digits bring a double back exactly, so the text parses to the very
    // value computed here.
    std::snprintf(rate, sizeof rate, "%.17g", 0.5 / 3600);  // as a client copies it from axisrates
    ok("PUT", "moveaxis", {{"Axis", "1"}, {"Rate", rate}});
    ok("PUT", "moveaxis", {{"Axis", "1"}, {"Rate", "0"}});
    // Each move reads axis, rate index, sign. Rate 0 is not looked up at all but becomes a stop of
    // that axis alone.
    EXPECT_EQ(dev.calls, (std::vector<std::string>{"moveAxis 0 3 -", "moveAxis 1 1 +", "stopAxis 1"}));
}

// A move is its client's: the device is told who asks, the ClientID in plain decimal (a form's
// "007" is client 7, a query's name in any case), and nobody when none was given.
TEST_F(ApiTest, MoveAxisAndItsStopNameTheirClient) {
    ok("PUT", "moveaxis", {{"Axis", "0"}, {"Rate", "2"}, {"ClientID", "007"}});
    // A ClientID of 0 that was sent is recorded as "0", which stays distinct from the empty string
    // for no ClientID. The stop passes the client on just as the move does.
    ok("PUT", "moveaxis", {{"Axis", "0"}, {"Rate", "0"}, {"ClientID", "0"}});
    ok("PUT", "moveaxis", {{"Axis", "1"}, {"Rate", "0"}});
    ok("PUT", "moveaxis", {{"Axis", "1"}, {"Rate", "0"}, {"clientid", "9"}});  // a form's names are exact
    EXPECT_EQ(dev.clients, (std::vector<std::string>{"7", "0", "", ""}));
}

TEST_F(ApiTest, TargetsFeedTheTargetMembers) {
    ok("PUT", "targetrightascension", {{"TargetRightAscension", "23.5"}});
    // With only one coordinate set the pair is incomplete. The list at the end also shows that
    // this attempt sent nothing.
    EXPECT_EQ(error("PUT", "synctotarget"), kInvalidOperation);
    ok("PUT", "targetdeclination", {{"TargetDeclination", "-45"}});
    ok("PUT", "synctotarget");
    // Still has both coordinates: the sync before it did not use the target up.
    ok("PUT", "slewtotargetasync");
    EXPECT_EQ(dev.calls, (std::vector<std::string>{"syncTo 23.500000 -45.000000", "slewTo 23.500000 -45.000000"}));
}

// The mount's own refusals and failures come back with their numbers and words.
TEST_F(ApiTest, DeviceStatesBecomeErrorNumbers) {
    dev.linked = false;
    for (const char* m : {"rightascension", "slewing", "atpark", "tracking", "devicestate"})
        EXPECT_EQ(error("GET", m), kNotConnected) << m;
    EXPECT_EQ(error("PUT", "park"), kNotConnected);
    // The coordinates are valid, so the missing link is the only reason left to refuse. Once
    // parked, the same request below gives kInvalidWhileParked.
    EXPECT_EQ(error("PUT", "slewtocoordinatesasync", {{"RightAscension", "1"}, {"Declination", "0"}}),
              kNotConnected);
    EXPECT_TRUE(dev.calls.empty());
    // what a client needs before it connects works without the mount
    EXPECT_EQ(ok("GET", "name")["Value"], "Mirelund");
    EXPECT_EQ(ok("GET", "canpark")["Value"], true);
    EXPECT_EQ(ok("GET", "connected")["Value"], false);
    // Links the device through the API itself; the rest of the test depends on it.
    ok("PUT", "connected", {{"Connected", "true"}});
    EXPECT_EQ(ok("GET", "connected")["Value"], true);

    ok("PUT", "park");
    EXPECT_EQ(ok("GET", "atpark")["Value"], true);
    EXPECT_EQ(error("PUT", "slewtocoordinatesasync", {{"RightAscension", "1"}, {"Declination", "0"}}),
              kInvalidWhileParked);
    EXPECT_EQ(error("PUT", "pulseguide", {{"Direction", "2"}, {"Duration", "100"}}), kInvalidWhileParked);
    EXPECT_EQ(error("PUT", "moveaxis", {{"Axis", "0"}, {"Rate", "2"}}), kInvalidWhileParked);
    ok("PUT", "unpark");

    // Comes last because it stays on for the rest of the test. A read and a command must report
    // the failure with the same number.
    dev.failMount = true;
    EXPECT_EQ(error("GET", "rightascension"), kDriverError + 3);
    EXPECT_EQ(error("PUT", "abortslew"), kDriverError + 3);
}

TEST_F(ApiTest, ManagementApi) {
    // Takes the whole path, since ok() can only build telescope paths. The auto return type drops
    // the reference, so callers get a copy that outlives j.
    auto get = [&](const std::string& path) {
        Reply r = api.handle(Request{"GET", path, {{"ClientTransactionID", "5"}}});
        EXPECT_EQ(r.status, 200) << path;
        json j = json::parse(r.body);
        EXPECT_EQ(j["ClientTransactionID"], 5);
        EXPECT_EQ(j["ErrorNumber"], 0);
        return j["Value"];
    };
    EXPECT_EQ(get("/management/apiversions"), json::array({1}));
    json d = get("/management/v1/description");
    EXPECT_EQ(d["ServerName"], "Srv");
    EXPECT_EQ(d["ManufacturerVersion"], "2.04");
    json c = get("/management/v1/configureddevices");
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0]["DeviceType"], "Telescope");
    EXPECT_EQ(c[0]["DeviceNumber"], 0);
    EXPECT_EQ(c[0]["UniqueID"], "uid-1");
}

// One counter for every client: ids stay unique when clients call at once.
TEST_F(ApiTest, ServerTransactionIdsUniqueAcrossThreads) {
    constexpr int kThreads = 4, kEach = 500;
    // Sized before any thread starts, so the outer vector does not move while they run. Each
    // thread appends only to its own element, which is why no lock is needed.
    std::vector<std::vector<std::uint32_t>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // The loop counter t is captured by value, because the outer loop changes it while
            // earlier threads are still running.
            for (int i = 0; i < kEach; ++i) {
                Reply r = api.handle(Request{"GET", "/api/v1/telescope/0/declination", {}});
                seen[t].push_back(json::parse(r.body)["ServerTransactionID"].get<std::uint32_t>());
            }
        });
    // The joins must come before seen is read: they make the threads' writes visible here.
    for (auto& th : threads) th.join();
    std::set<std::uint32_t> all;
    for (auto& v : seen) all.insert(v.begin(), v.end());
    // 4 threads of 500 calls make 2000 ids, and a duplicate would shrink the set. The largest
    // being 2000 as well shows that no ids were burnt along the way.
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(*all.rbegin(), static_cast<std::uint32_t>(kThreads * kEach));
}

TEST(AlpacaParse, NumbersDatesAndPlacement) {
    EXPECT_EQ(parseNumber("12.5"), 12.5);
    EXPECT_EQ(parseNumber("+1e1"), 10.0);
    EXPECT_EQ(parseNumber("-0.25"), -0.25);
    // Stricter than strtod, which would take the leading blank and the hexadecimal form: the whole
    // text has to be one plain decimal number.
    for (const char* bad : {"", "1,5", " 1", "1 ", "0x10", "--1", "1.2.3", "+"}) EXPECT_FALSE(parseNumber(bad)) << bad;
    EXPECT_FALSE(parseInteger("3.0"));
    EXPECT_EQ(parseBool("TRUE"), true);
    EXPECT_EQ(parseBool("False"), false);
    EXPECT_FALSE(parseBool("1"));
    // Half a second is exact in binary, so comparing for equality is sound here.
    EXPECT_EQ(host::parseUtc("2016-03-04T17:45:31.5Z", true), 1457113531.5);
    EXPECT_EQ(host::parseUtc("2016-03-04T17:45:31Z", true), 1457113531.0);
    // In turn: no Z, a blank in place of the T, a month 13, and a point with no digits after it.
    for (const char* bad : {"2016-03-04T17:45:31", "2016-03-04 17:45:31Z", "2016-13-04T17:45:31Z", "2016-03-04T17:45:31.Z"})
        EXPECT_FALSE(host::parseUtc(bad, true)) << bad;
    // Doubles of this size lie about 2.4e-7 apart, so the literal is already 1457113532.0 when it
    // arrives.
    EXPECT_EQ(host::formatUtc(1457113531.99999999, 7), "2016-03-04T17:45:32.0000000Z");
    // 0.0625 is exact in binary, so this is a true tie at three digits: 62.5 thousandths go up to
    // 063, not to the even 062.
    EXPECT_EQ(host::formatUtc(1457113531.0625, 3), "2016-03-04T17:45:31.063Z");
    // 999.6 thousandths round to 1000, which has to move into the seconds, 31 to 32, instead of
    // being printed as a fraction.
    EXPECT_EQ(host::formatUtc(1457113531.9996, 3), "2016-03-04T17:45:32.000Z") << "a rounded-up second carries";

    // GET reads the query only, PUT the form body only.
    std::string err;
    Request g = toRequest("GET", "/p", "/p?Axis=1&ClientTransactionID=3", "", "Axis=2", err);
    ASSERT_TRUE(err.empty());
    // Two parameters, both from the query: the body's Axis=2 was not added as a third.
    ASSERT_EQ(g.params.size(), 2u);
    Request p = toRequest("PUT", "/p", "/p?Axis=1", "application/x-www-form-urlencoded", "Rate=0.5&Axis=2", err);
    ASSERT_TRUE(err.empty());
    // Put in a set because the order of the fields is not part of what is checked. The query's
    // Axis=1 would show up as an extra element.
    std::set<std::pair<std::string, std::string>> got(p.params.begin(), p.params.end());
    EXPECT_EQ(got, (std::set<std::pair<std::string, std::string>>{{"Rate", "0.5"}, {"Axis", "2"}}));
    // A body that is not a form is reported through err, so a caller has to look at err before
    // using the Request returned.
    toRequest("PUT", "/p", "/p", "application/json", "{\"Axis\":2}", err);
    EXPECT_FALSE(err.empty());
}
