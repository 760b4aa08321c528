/*
 * Checks the text side of the simulated mount: numbers to and from text, a byte stream cut into
 * frames, the controller's answers, and the escaping of log strings. The parser tests pass raw
 * bytes to feed(), which appends finished frames to a vector, while the controller tests hand
 * complete frames straight to handle() through ask(). Within one controller test all calls share a
 * Mount, so a command changes what later queries answer, and the times given do not run backwards.
 */
#include <gtest/gtest.h>

#include <locale>
#include <string>

#include "JsonLog.h"
#include "Protocol.h"

using namespace mirelund::sim;

namespace {

TEST(Numbers, FixedSixDecimalsWithADotWhateverTheLocale) {
    struct CommaPoint : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
    };
    // The new locale owns the facet and deletes it. Until the old locale is restored only EXPECT
    // is used, since a failing ASSERT would return early and leave the comma in force for later
    // tests.
    const std::locale saved = std::locale::global(std::locale(std::locale::classic(), new CommaPoint));
    EXPECT_EQ(formatNumber(15.04106864), "15.041069");
    EXPECT_EQ(formatNumber(-45.0), "-45.000000");
    EXPECT_EQ(formatNumber(-0.0), "-0.000000");
    EXPECT_EQ(formatNumber(0.0000004), "0.000000");
    EXPECT_EQ(formatNumber(1e7), "10000000.000000");
    EXPECT_EQ(parseNumber("12.5"), 12.5);
    std::locale::global(saved);

    EXPECT_EQ(parseNumber("-0.0"), -0.0);
    EXPECT_EQ(parseNumber("1e3"), 1000.0);
    // The whole text must be one finite number. strtod would be laxer: it skips the blank in " 5",
    // takes "+5" and "inf", and stops quietly at the x of "12.5x".
    for (const char* bad : {"", "abc", "12.5x", "1.2.3", "+5", " 5", "inf", "nan", "1e400", "12,5"})
        EXPECT_FALSE(parseNumber(bad).has_value()) << bad;
}

TEST(FrameParser, CutsTheStreamIntoFramesAndStaysBounded) {
    FrameParser p;
    std::vector<std::string> f;
    // One frame split over two calls: the parser has to keep "<1p" until the rest arrives.
    p.feed("<1p", 3, f);
    EXPECT_TRUE(f.empty());
    p.feed("?>", 2, f);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0], "<1p?>");

    // Bytes outside frames and an unfinished frame cut off by '<' are dropped.
    f.clear();
    const std::string noisy = "junk\r\n<1p<2p?>>x<1t?>";
    p.feed(noisy.data(), noisy.size(), f);
    EXPECT_EQ(f, (std::vector<std::string>{"<2p?>", "<1t?>"}));
    // 6 for "junk\r\n", 3 for the cut-off "<1p", 2 for the stray ">x".
    EXPECT_EQ(p.discarded(), 6u + 3u + 2u);

    // A 10 kB frame without '>' never grows the buffer past the frame limit
    // and is dropped up to the next '<'.
    f.clear();
    std::string big = "<1p" + std::string(10000, '1');
    // Fed byte by byte so that the bound is checked after each one, not just at the end.
    for (char c : big) {
        p.feed(&c, 1, f);
        ASSERT_LT(p.pending(), FrameParser::kMaxFrame);
    }
    // The opening '<' is already gone, so these closing brackets must not complete a frame.
    const std::string tail = "2345>>>";
    p.feed(tail.data(), tail.size(), f);
    EXPECT_TRUE(f.empty());
    p.feed("<1zv?>", 6, f);
    EXPECT_EQ(f, (std::vector<std::string>{"<1zv?>"}));

    // The longest frame that fits is still taken.
    f.clear();
    // "<1p" and ">" take 4 characters, so the zeros bring the frame to exactly kMaxFrame.
    const std::string longest = "<1p" + std::string(FrameParser::kMaxFrame - 4, '0') + ">";
    p.feed(longest.data(), longest.size(), f);
    EXPECT_EQ(f.size(), 1u);
}

class ControllerTest : public ::testing::Test {
protected:
    ControllerTest() : mount_(config()), ctl_(mount_) {}
    // Static because it runs before any member exists. With vel1 at 0 axis 1 stays put as time
    // passes, so the expected positions are exact.
    static MountConfig config() {
        MountConfig c;
        c.axis1 = 45.123456;
        c.axis2 = -30.0;
        c.vel1 = 0.0;
        return c;
    }
    std::string ask(const std::string& frame, double t = 0.0) {
        const auto r = ctl_.handle(frame, t);
        return r ? r->text : std::string("(none)");
    }
    // Must stay declared before ctl_, which is built on it and changes it.
    Mount mount_;
    Controller ctl_;
};

TEST_F(ControllerTest, AnswersEveryCommandOfTheSetInPlainForm) {
    // Order matters: the queries come first, while the mount still has its configured values, and
    // "<1d-1>" follows "<1d1>", which leaves the direction at -1.
    const std::pair<const char*, const char*> table[] = {
        {"<1p?>", "<1p45.123456>"},
        {"<2p?>", "<2p-30.000000>"},
        {"<1zs?>", "<1zs10800.000000>"},
        {"<1a?>", "<1a3600.000000>"},
        {"<2a?>", "<2a3600.000000>"},
        {"<1v?>", "<1v0.000000>"},
        {"<2v?>", "<2v0.000000>"},
        {"<1zv?>", "<1zv2.35>"},
        {"<1t?>", "<1t0>"},
        {"<2t?>", "<2t0>"},
        {"<1d1>", "<1d>"},
        {"<1d-1>", "<1d>"},
        {"<1la50.000000>", "<1la>"},
        {"<1lt18.000000>", "<1lt>"},
        {"<1lh-3.000000>", "<1lh>"},
        {"<1y10.000000>", "<1y>"},
        {"<2y-40.000000>", "<2y>"},
        {"<1ve15.041069>", "<1ve>"},
        {"<2ve-0.000000>", "<2ve>"},
        {"<1p-75.000000>", "<1p>"},
        {"<2p30.500000>", "<2p>"},
        {"<1p0.0>", "<1p>"},
        {"<2p0.0>", "<2p>"},
        {"<1v30.082137>", "<1v>"},
        {"<2v-7.520534>", "<2v>"},
        {"<1x>", "<1x>"},
        {"<2x>", "<2x>"},
    };
    for (const auto& [frame, want] : table) EXPECT_EQ(ask(frame), want) << frame;
    EXPECT_EQ(mount_.direction(), -1);
    EXPECT_TRUE(mount_.limits().haveMeridian);
    EXPECT_DOUBLE_EQ(mount_.limits().horizon, -3.0);
}

TEST_F(ControllerTest, CommandsActOnTheMount) {
    // From -30 to 30.5 is 60.5 degrees: 3 s up to 3 deg/s, 51.5 / 3 = 17.2 s of cruise and 3 s
    // down, about 23.2 s. So t = 3 is at full speed and t = 60 is past the end.
    EXPECT_EQ(ask("<2p30.500000>", 0.0), "<2p>");
    EXPECT_EQ(ask("<2t?>", 1.0), "<2t1>");
    EXPECT_EQ(ask("<2v?>", 3.0), "<2v10800.000000>");  // cruising
    EXPECT_EQ(ask("<2t?>", 60.0), "<2t0>");
    EXPECT_EQ(ask("<2p?>", 60.0), "<2p30.500000>");

    // 36 s at -100 arcseconds per second is -3600 arcseconds, one degree down from 45.123456.
    EXPECT_EQ(ask("<1v-100>", 100.0), "<1v>");
    EXPECT_EQ(ask("<1t?>", 136.0), "<1t1>");
    EXPECT_EQ(ask("<1p?>", 136.0), "<1p44.123456>");
    // Ends the move and sets tracking, which does not count as moving, hence the 0 from the next
    // query.
    EXPECT_EQ(ask("<1ve15.041069>", 136.0), "<1ve>");
    EXPECT_EQ(ask("<1t?>", 136.0), "<1t0>");
    EXPECT_EQ(ask("<1v?>", 137.0), "<1v15.041069>");

    EXPECT_EQ(ask("<1y0.0>", 200.0), "<1y>");
    // Asked at the same instant as the set, because tracking is still on and would shift the
    // position.
    EXPECT_EQ(ask("<1p?>", 200.0), "<1p0.000000>");
}

TEST_F(ControllerTest, BadFramesGetAnErrorForTheirAxisOrNothing) {
    const std::pair<const char*, const char*> table[] = {
        {"<1p12.5x>", "<1e2>"},   // non-numeric argument
        {"<2y1.2.3>", "<2e2>"},
        {"<1ve>", "<1e2>"},       // missing argument
        {"<1p>", "<1e2>"},
        {"<1t5>", "<1e2>"},
        {"<1x1>", "<1e2>"},
        {"<1d0>", "<1e2>"},       // direction is +1 or -1
        {"<1la91>", "<1e2>"},
        {"<1p1e400>", "<1e2>"},
        {"<1q?>", "<1e1>"},       // unknown letters
        {"<1pabc>", "<1e1>"},
        {"<1>", "<1e1>"},
        {"<1?>", "<1e1>"},
        {"<2d1>", "<2e3>"},       // axis-1 only
        {"<2la50>", "<2e3>"},
        {"<3p?>", "<3e4>"},       // no such axis
        {"<p?>", "(none)"},       // no axis digit
        {"<?>", "(none)"},
        {"<>", "(none)"},
    };
    for (const auto& [frame, want] : table) EXPECT_EQ(ask(frame), want) << frame;
    // Nothing of it moved the mount.
    EXPECT_EQ(ask("<1p?>"), "<1p45.123456>");
    EXPECT_EQ(mount_.direction(), 1);
}

TEST(JsonLog, EscapesEveryByte) {
    EXPECT_EQ(jsonString(std::string("<1p\"\\\r\n\t\x01\x7f\xff>") + '\0'),
              "\"<1p\\\"\\\\\\r\\n\\t\\u0001\\u007f\\u00ff>\\u0000\"");
}

}  // namespace
