// What the user types at the bench host: coordinates, directions, rates, numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>

#include "Parse.h"

using namespace host;

namespace {

// Holds the parsers and formatters to tables of typed text, each row giving either the expected
// value or words the error must contain. Right ascension and declination share this row type and
// one checking function through parameterized tests; the other parsers loop over tables of their
// own. Parsed results are tested for success before their value is dereferenced, except where a
// test expects plain success. The formatting test closes the circle by parsing what was formatted.
struct CoordCase {
    const char* text;
    bool ok;
    double value;        // when ok
    const char* inError; // a word the message must hold when not ok
};

// The case by its text, so a test's name says what was typed.
void PrintTo(const CoordCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

// Two empty fixtures over one row type give each parser its own table, and let both tables carry
// the same instantiation name.
class RightAscension : public ::testing::TestWithParam<CoordCase> {};
class Declination : public ::testing::TestWithParam<CoordCase> {};

// What was parsed against the case: its value, or an error that says why.
template <class Parsed>
void expectParsed(const CoordCase& c, const Parsed& p) {
    // The assertion leaves this function on a mismatch, so a failed parse is not dereferenced on
    // the next line.
    ASSERT_EQ(bool(p), c.ok) << c.text << " -> " << p.error;
    // The tolerance of 1e-9 hours is 3.6 microseconds of time, far below the tenth of a second
    // typed in the table.
    if (c.ok) EXPECT_NEAR(*p.value, c.value, 1e-9) << c.text;
    else EXPECT_NE(p.error.find(c.inError), std::string::npos) << p.error;
}

TEST_P(RightAscension, Parses) { expectParsed(GetParam(), parseRightAscension(GetParam().text)); }

TEST_P(Declination, Parses) { expectParsed(GetParam(), parseDeclination(GetParam().text)); }

// Fields add up as hours, minutes / 60 and seconds / 3600: 18:36:56.3 is 18 + 0.6 + 0.015639 =
// 18.615639. Trailing fields may be left out, so 5:30 is 5.5. Only the last field given may hold a
// fraction, hence the refusal of 18.5:30. The range is open at the top: 23:59:59.9 passes and
// 24:00:00 does not.
INSTANTIATE_TEST_SUITE_P(
    Table, RightAscension,
    ::testing::Values(CoordCase{"18:36:56.3", true, 18 + 36 / 60.0 + 56.3 / 3600.0, ""},
                      CoordCase{"18.6156", true, 18.6156, ""},
                      CoordCase{"18h36m56.3s", true, 18 + 36 / 60.0 + 56.3 / 3600.0, ""},
                      CoordCase{"0:00:00", true, 0.0, ""},
                      CoordCase{"18 36 56", true, 18 + 36 / 60.0 + 56 / 3600.0, ""},
                      CoordCase{"18h 36m 56s", true, 18 + 36 / 60.0 + 56 / 3600.0, ""},
                      CoordCase{"18h36m", true, 18.6, ""},
                      CoordCase{"5:30", true, 5.5, ""},
                      CoordCase{"23:59:59.9", true, 23 + 59 / 60.0 + 59.9 / 3600.0, ""},
                      CoordCase{"24:00:00", false, 0, "outside 0 to 24"},
                      CoordCase{"-1.0", false, 0, "outside 0 to 24"},
                      CoordCase{"18:61:00", false, 0, "minutes must be below 60"},
                      CoordCase{"18:36:60", false, 0, "seconds must be below 60"},
                      CoordCase{"18.5:30", false, 0, "not a whole number"},
                      CoordCase{"vega", false, 0, "cannot read right ascension"},
                      CoordCase{"18::56", false, 0, "empty"},
                      CoordCase{"1:2:3:4", false, 0, "too many"},
                      CoordCase{"18,6", false, 0, "not a number"},
                      CoordCase{"", false, 0, "empty"}));

// The sign covers the whole value, not the degrees alone: -16d42m58s is -(16 + 0.7 + 0.016111) =
// -16.716111. Unlike the 24 hours of right ascension, both ends belong to the range: 90 passes,
// and one arc second more is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, Declination,
    ::testing::Values(CoordCase{"+38:47:01", true, 38 + 47 / 60.0 + 1 / 3600.0, ""},
                      CoordCase{"38.78", true, 38.78, ""},
                      CoordCase{"-00:30:00", true, -0.5, ""},  // the sign of a zero degree field
                      CoordCase{"-16d42m58s", true, -(16 + 42 / 60.0 + 58 / 3600.0), ""},
                      CoordCase{"38\u00b047\u203201\u2033", true, 38 + 47 / 60.0 + 1 / 3600.0, ""},
                      CoordCase{"38\u00b047'01\"", true, 38 + 47 / 60.0 + 1 / 3600.0, ""},
                      CoordCase{"-0:30", true, -0.5, ""},
                      CoordCase{"+38 47 01", true, 38 + 47 / 60.0 + 1 / 3600.0, ""},
                      CoordCase{"+90", true, 90.0, ""},
                      CoordCase{"-90:00:00", true, -90.0, ""},
                      CoordCase{"90:00:01", false, 0, "beyond +/-90"},
                      CoordCase{"-95", false, 0, "beyond +/-90"},
                      CoordCase{"+-5", false, 0, "cannot read declination"},
                      CoordCase{"38:47:01x", false, 0, "cannot read declination"}));

TEST(Site, LatitudeAndLongitudeWithHemisphereLetters) {
    struct Case {
        const char* text;
        bool latitude, ok;
        double value;
    };
    // S and W make the value negative, so 33:52S is -33.8667. A number without a letter keeps its
    // own sign, but a sign together with a letter is refused, as in -5N. Latitude ends before 91
    // and longitude before 181.
    const Case cases[] = {{"51:30N", true, true, 51.5},  {"33:52S", true, true, -(33 + 52 / 60.0)},
                          {"-12.5", true, true, -12.5},  {"91", true, false, 0},
                          {"-5N", true, false, 0},       {"0:07W", false, true, -7 / 60.0},
                          {"16.3738", false, true, 16.3738}, {"16:22:26E", false, true, 16 + 22 / 60.0 + 26 / 3600.0},
                          {"181W", false, false, 0},     {"51:30X", true, false, 0}};
    for (const Case& c : cases) {
        auto p = c.latitude ? parseLatitude(c.text) : parseLongitude(c.text);
        ASSERT_EQ(static_cast<bool>(p), c.ok) << c.text << ": " << p.error;
        if (c.ok) EXPECT_NEAR(*p.value, c.value, 1e-9) << c.text;
        else EXPECT_FALSE(p.error.empty());
    }
}

// What is not a number is named as the user gave it: "nan" ends in the hemisphere letter n,
// and was reported as "na".
TEST(Site, NotANumberIsNamedAsGiven) {
    // The whole text is quoted, hemisphere letter included, while a bad field is named without
    // that letter: 51:3xN complains about 3x.
    const std::pair<const char*, const char*> cases[] = {
        {"nan", "cannot read latitude \"nan\": not a number"},
        {"inf", "cannot read latitude \"inf\": not a number"},
        {"51:3xN", "cannot read latitude \"51:3xN\": \"3x\" is not a number"},
        {"abcs", "cannot read latitude \"abcs\": not a number"}};
    for (const auto& [text, want] : cases) {
        auto p = parseLatitude(text);
        ASSERT_FALSE(p) << text;
        // rfind with position 0 matches only at the start, so the message must begin with the
        // wanted words and may go on after them.
        EXPECT_EQ(p.error.rfind(want, 0), 0u) << p.error;
    }
    auto p = parseLongitude("nanw");
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error.rfind("cannot read longitude \"nanw\": not a number", 0), 0u) << p.error;
}

TEST(Direction, NumbersAndNames) {
    // The codes are north 0, south 1, east 2 and west 3; names match in either case, by full word
    // or first letter.
    const std::pair<const char*, int> ok[] = {{"0", 0}, {"north", 0}, {"N", 0},   {"1", 1},
                                              {"South", 1}, {"2", 2}, {"east", 2}, {"w", 3},
                                              {"3", 3}};
    for (const auto& [text, dir] : ok) {
        auto p = parseDirection(text);
        ASSERT_TRUE(p) << text;
        EXPECT_EQ(*p.value, dir) << text;
    }
    // "northeast" begins with a valid name, which must not be enough.
    for (const char* bad : {"4", "-1", "up", "", "northeast"}) {
        auto p = parseDirection(bad);
        EXPECT_FALSE(p) << bad;
        EXPECT_NE(p.error.find("direction"), std::string::npos);
    }
}

TEST(Rate, IndexOrNameWithinTheTable) {
    // A name's place in this list is its index, so the six names allow 0 to 5.
    const std::vector<std::string> names = {"0.1x", "0.25x", "0.5x", "1x (siderial)", "2x", "512x"};
    EXPECT_EQ(*parseRateIndex("0", names).value, 0);
    EXPECT_EQ(*parseRateIndex("5", names).value, 5);
    EXPECT_EQ(*parseRateIndex("0.25x", names).value, 1);
    EXPECT_EQ(*parseRateIndex("1x", names).value, 3);  // first word of "1x (siderial)"
    EXPECT_EQ(*parseRateIndex("1X (Siderial)", names).value, 3);
    auto outside = parseRateIndex("6", names);
    ASSERT_FALSE(outside);
    EXPECT_NE(outside.error.find("outside the rate table (0 to 5)"), std::string::npos) << outside.error;
    // "3x" starts with a valid index but is neither a number nor a name. Finding 512x, the last
    // entry, shows that the error's list reaches the end of the table.
    auto unknown = parseRateIndex("3x", names);
    ASSERT_FALSE(unknown);
    EXPECT_NE(unknown.error.find("512x"), std::string::npos) << "lists the names: " << unknown.error;
    EXPECT_FALSE(parseRateIndex("-1", names));
}

TEST(Number, WholeTextAndRange) {
    EXPECT_DOUBLE_EQ(*parseNumber("-2.5", "x").value, -2.5);
    EXPECT_DOUBLE_EQ(*parseNumber("+3", "x").value, 3.0);
    EXPECT_FALSE(parseNumber("3s", "x"));
    EXPECT_FALSE(parseNumber("1e3", "x"));  // plain decimals only
    EXPECT_FALSE(parseNumber("", "x"));
    // The name, the text, the bounds and the unit all appear in the message, which is compared
    // whole.
    auto p = parseNumberIn("7", "meridian limit", 0, 6, "hours");
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error, "meridian limit 7 is outside 0 to 6 hours");
    // The upper bound itself is allowed.
    EXPECT_TRUE(parseNumberIn("6", "m", 0, 6, ""));
}

TEST(Format, SexagesimalRoundsWithoutSixtySeconds) {
    // 0.6156 h is 36.936 minutes, and 0.936 of a minute is 56.16 s, shown as 56.2.
    EXPECT_EQ(formatHours(18.6156), "18:36:56.2");
    EXPECT_EQ(formatHours(1.0 - 0.01 / 3600.0), "01:00:00.0");  // 00:59:59.99 rounds up
    // The seconds come to 0.999996 here, so cutting instead of rounding would show 00.
    EXPECT_EQ(formatDegrees(38.78361111), "+38:47:01");
    EXPECT_EQ(formatDegrees(-0.5), "-00:30:00");
    // This is 89:59:59.964; rounding makes 60 seconds, which must carry through the minutes into
    // the degrees.
    EXPECT_EQ(formatDegrees(-89.99999), "-90:00:00");
    EXPECT_EQ(formatHours(24.0 - 0.01 / 3600.0), "00:00:00.0");  // the end of the day is its start
    EXPECT_EQ(formatHours(24.0), "00:00:00.0");
    // 1e300 is finite but gets the same dashes as NaN and the infinities.
    for (double v : {std::nan(""), HUGE_VAL, -HUGE_VAL, 1e300}) EXPECT_EQ(formatDegrees(v), "--:--:--") << v;
    for (double v : {0.0, 5.25, 12.3456789, 23.99}) {
        // Three decimals round by at most 0.0005 s, within the 0.001 s allowed below. The values
        // stay clear of 24 h, which would come back as 0.
        auto back = parseRightAscension(formatHours(v, 3));
        ASSERT_TRUE(back);
        EXPECT_NEAR(*back.value, v, 0.001 / 3600.0);
    }
}

TEST(Words, QuotesKeepOneWord) {
    // Spaces at the ends and runs of spaces between words give no empty words.
    EXPECT_EQ(splitWords("  goto 18:36:56  +38:47:01 "),
              (std::vector<std::string>{"goto", "18:36:56", "+38:47:01"}));
    // The quotes hold the space inside the word and are not part of the result.
    EXPECT_EQ(splitWords("port \"/dev/my port\""),
              (std::vector<std::string>{"port", "/dev/my port"}));
    EXPECT_TRUE(splitWords("   ").empty());
}

}  // namespace
