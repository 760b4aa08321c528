// Frames out and values in: the pure formatting and reading, and every named command of the
// controller as it goes over the scripted line.

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>

#include "LinkRig.h"
#include "link/CommandSet.h"
#include "common/ResultCodes.h"

namespace {

using Call = ScriptedSerialPort;

// Folds the outcome into one string, so a table row can name a frame and a refusal in the same
// column. A refusal has its own text when the first byte is not NUL, so a row expecting
// "(refused)" also checks that the buffer was emptied.
std::string format(const char* pszFormat, double dValue) {
    char sz[frames::kFrameCapacity];
    // The '#' filling makes the clearing visible: without it, a stray zero byte on the stack could
    // pass for an emptied buffer.
    std::memset(sz, '#', sizeof sz);
    if (!frames::formatFrame(sz, sizeof sz, pszFormat, dValue))
        return sz[0] == '\0' ? "(refused)" : "(refused, buffer not cleared)";
    return sz;
}

// Position 3 is the first character after a one-letter command: in "<1p45" the indexes 0 to 2 hold
// "<1p" and the number starts at 3. Two-letter commands such as "<1zs" pass 4.
double number(const char* pszReply, size_t nPos = 3) {
    return frames::readNumber(pszReply, frames::kFrameCapacity, nPos);
}

// Values are rounded to the sixth decimal, so 0.0000016 goes out as 0.000002 and 0.0000004 as
// zero. A negative value that rounds to zero keeps its minus sign. Values that are not finite are
// refused, and so is a format without exactly one %f. A null frame marks the row that is checked
// by its shape instead of its full text.
TEST(CommandFormat, NumbersPrintWithSixDecimalsAndAPoint) {
    const double kInf = std::numeric_limits<double>::infinity();
    const struct {
        const char* format;
        double value;
        const char* frame;
    } cases[] = {
        {"<2p%f>", 30.5, "<2p30.500000>"},
        {"<2p%f>", -45.0, "<2p-45.000000>"},
        {"<1p%f>", -0.0, "<1p-0.000000>"},
        {"<1p%f>", 0.0, "<1p0.000000>"},
        {"<1p%f>", 0.0000004, "<1p0.000000>"},
        {"<1p%f>", -0.0000004, "<1p-0.000000>"},
        {"<1p%f>", 0.0000016, "<1p0.000002>"},
        {"<1p%f>", 1e7, "<1p10000000.000000>"},
        {"<1ve%f>", 15.04106864, "<1ve15.041069>"},
        {"<1la%f>", -33.865, "<1la-33.865000>"},
        // The frame is complete or it is not sent: 1e243 has 244 digits, its frame is 255
        // characters; one more digit does not fit with the NUL.
        {"<1p%f>", 1e243, nullptr},
        {"<1p%f>", 1e244, "(refused)"},
        {"<1p%f>", 1e300, "(refused)"},
        {"<1p%f>", std::nan(""), "(refused)"},
        {"<1p%f>", kInf, "(refused)"},
        {"<1p%f>", -kInf, "(refused)"},
        {"<1p>", 1.0, "(refused)"},
        {"<1p%f%f>", 1.0, "(refused)"},
        {"<1p%d>", 1.0, "(refused)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.value));
        const std::string frame = format(c.format, c.value);
        if (c.frame) {
            EXPECT_EQ(frame, c.frame);
        } else {
            // A double near 1e243 does not print as a one followed by zeros, so the row checks
            // only length, start and end. The length adds up as 3 for "<1p", 244 digits, 7 for the
            // point and decimals, and 1 for ">", which makes 255.
            EXPECT_EQ(frame.size(), 255u);
            EXPECT_EQ(frame.substr(0, 4), "<1p1");
            EXPECT_EQ(frame.substr(frame.size() - 8), ".000000>");
        }
    }
}

TEST(CommandFormat, SmallBufferIsNeverFilledWithACutFrame) {
    char sz[14];
    EXPECT_TRUE(frames::formatFrame(sz, sizeof sz, "<2p%f>", 30.5));  // 13 and its NUL
    EXPECT_STREQ(sz, "<2p30.500000>");
    // With one byte less, the 13 characters would fit but their NUL would not. The buffer still
    // holds the frame from the call above, so the empty string that follows shows that a refusal
    // wipes old content and leaves nothing that could be sent by mistake.
    EXPECT_FALSE(frames::formatFrame(sz, sizeof sz - 1, "<2p%f>", 30.5));
    EXPECT_STREQ(sz, "");
}

// The longest leading decimal number counts and the rest is ignored, so "5abc" gives 5 and "2.5e"
// gives 2.5. Text without such a number gives 0.0, and that includes inf, nan and the hexadecimal
// form, which the C library's strtod would accept. Too large a number comes back as an infinity,
// which lets a caller tell it from a real value.
TEST(CommandRead, ValuesAtTheirPosition) {
    const struct {
        const char* reply;
        double value;
        size_t pos = 3;
    } cases[] = {
        {"<1p45.123456", 45.123456},
        {"<1p-12.5", -12.5},
        {"<1p", 0.0},
        {"<1p+3", 3.0},
        {"<1p  7.25", 7.25},
        {"<1p.5", 0.5},
        {"<1p-.5", -0.5},
        {"<1p1e3", 1000.0},
        {"<1p2.5e", 2.5},
        {"<1p5abc", 5.0},
        {"<1p-", 0.0},
        {"<1p.", 0.0},
        {"<1pinf", 0.0},
        {"<1pnan", 0.0},
        {"<1p0x10", 0.0},
        {"<1p1e999", HUGE_VAL},
        {"<1p-1e999", -HUGE_VAL},
        {"<1p1e-999", 0.0},
        {"<1#p12.5", 0.0},  // the '#' form is read at the plain form's position
        {"<1zs10800.5", 10800.5, 4},
        {"<1zs", 0.0, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(number(c.reply, c.pos), c.value);
    }
    // Minus zero compares equal to zero, so the table above could not tell them apart; only the
    // sign bit shows that the minus was read.
    EXPECT_TRUE(std::signbit(number("<1p-0")));
    // This reply ends at index 2, before the position asked for, although the size passed in is
    // far larger. The reader has to notice the NUL on its way to the position instead of jumping
    // over it.
    EXPECT_EQ(frames::readNumber("<1", frames::kFrameCapacity, 3), 0.0);
}

TEST(CommandRead, PositionsFlagsAndTexts) {
    // The position is that of the '?' in the query, because the value takes its place in the plain
    // reply. It therefore follows the length of the command's name: 3 for "<1p?>", 4 for "<1zs?>".
    EXPECT_EQ(frames::valuePosition("<1p?>"), 3u);
    EXPECT_EQ(frames::valuePosition("<2t?>"), 3u);
    EXPECT_EQ(frames::valuePosition("<1zs?>"), 4u);
    EXPECT_EQ(frames::valuePosition("<1zv?>"), 4u);

    const size_t n = frames::kFrameCapacity;
    // Only the digit 1 means true. Another digit or a missing one reads as false.
    EXPECT_TRUE(frames::readFlag("<1t1", n, 3));
    EXPECT_FALSE(frames::readFlag("<1t0", n, 3));
    EXPECT_FALSE(frames::readFlag("<1t2", n, 3));
    EXPECT_FALSE(frames::readFlag("<1t", n, 3));

    // Room for four characters and the NUL. Unlike an outgoing frame, a text that is too long is
    // cut to fit: "2.401" becomes "2.40".
    char sz[5];
    frames::readText("<1zv2.40", n, 4, sz, sizeof sz);
    EXPECT_STREQ(sz, "2.40");
    frames::readText("<1zv2.401", n, 4, sz, sizeof sz);
    EXPECT_STREQ(sz, "2.40");
    // The buffer still holds "2.40" here, so the empty result proves that a missing text
    // overwrites the old one.
    frames::readText("<1zv", n, 4, sz, sizeof sz);
    EXPECT_STREQ(sz, "");

    // A reply buffer without a NUL is read only within its bytes.
    char full[frames::kFrameCapacity];
    // Every byte is a digit and there is no NUL, so only the size can stop the reader. From index
    // 250 six bytes remain of 256, which gives 555555; one byte too many would change the number
    // or read past the array.
    std::memset(full, '5', sizeof full);
    EXPECT_EQ(frames::readNumber(full, sizeof full, 250), 555555.0);
}

// The host may run under a locale with a decimal comma; the controller speaks with a point.
TEST(CommandFormat, DecimalCommaLocaleChangesNothingOnTheWire) {
    // A later setlocale call may overwrite the string this one returns, hence the copy.
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8") && !std::setlocale(LC_ALL, "de_DE.utf8"))
        GTEST_SKIP() << "no de_DE locale on this machine (localedef -i de_DE -f UTF-8 de_DE.UTF-8)";
    // Plain snprintf serves as the control: it has to print a comma, or the test would pass
    // without the locale having any effect.
    char szLocal[32];
    std::snprintf(szLocal, sizeof szLocal, "%.1f", 12.5);
    const std::string local = szLocal;
    const std::string frame = format("<1p%f>", -12.5);
    const double value = number("<1p-12.5");
    // The locale belongs to the whole process, so it is put back before the first assertion. A
    // failing ASSERT_EQ leaves the function at once and would otherwise hand the comma to the
    // tests that run after it.
    std::setlocale(LC_ALL, saved.c_str());

    ASSERT_EQ(local, "12,5") << "the locale is not active";
    EXPECT_EQ(frame, "<1p-12.500000>");
    EXPECT_EQ(value, -12.5);
}

// --- The named commands on the wire -------------------------------------------------------------

struct CommandCase {
    const char* frame;  // what goes out
    const char* answer;
    // Calls one command of the engine and returns its result code; the reply lands in the buffer
    // passed in.
    std::function<int(Mirelund&, ReplyBuffer&)> send;
};

// The answers show how little a reply has to repeat: "<1d>" is accepted for "<1d-1>", and "<2#x>"
// for "<2x>". The park commands send the fixed text 0.0, not the six decimals of the other gotos.
TEST(CommandSet, EveryCommandGoesOutAsItsFrame) {
    const CommandCase cases[] = {
        {"<1d1>", "<1d1>", [](Mirelund& m, ReplyBuffer& r) { return m.sendAxis1Direction(true, r); }},
        {"<1d-1>", "<1d>", [](Mirelund& m, ReplyBuffer& r) { return m.sendAxis1Direction(false, r); }},
        {"<1la51.500000>", "<1la>", [](Mirelund& m, ReplyBuffer& r) { return m.sendLatitudeLimit(51.5, r); }},
        {"<1lt48.000000>", "<1lt>", [](Mirelund& m, ReplyBuffer& r) { return m.sendMeridianLimit(48, r); }},
        {"<1lh-3.000000>", "<1lh>", [](Mirelund& m, ReplyBuffer& r) { return m.sendHorizonLimit(-3, r); }},
        {"<1y90.000000>", "<1y>", [](Mirelund& m, ReplyBuffer& r) { return m.setAxisPosition(1, 90, r); }},
        {"<2y-12.250000>", "<2y>", [](Mirelund& m, ReplyBuffer& r) { return m.setAxisPosition(2, -12.25, r); }},
        {"<1ve15.041069>", "<1ve>", [](Mirelund& m, ReplyBuffer& r) { return m.setTrackingVelocity(1, SiderealRate, r); }},
        {"<2ve0.000000>", "<2ve>", [](Mirelund& m, ReplyBuffer& r) { return m.setTrackingVelocity(2, 0, r); }},
        {"<1p30.500000>", "<1p>", [](Mirelund& m, ReplyBuffer& r) { return m.gotoAxisAngle(1, 30.5, r); }},
        {"<2p-45.000000>", "<2p>", [](Mirelund& m, ReplyBuffer& r) { return m.gotoAxisAngle(2, -45, r); }},
        {"<1p0.0>", "<1p>", [](Mirelund& m, ReplyBuffer& r) { return m.gotoParkAngle(1, r); }},
        {"<2p0.0>", "<2p>", [](Mirelund& m, ReplyBuffer& r) { return m.gotoParkAngle(2, r); }},
        {"<1v-7.500000>", "<1v>", [](Mirelund& m, ReplyBuffer& r) { return m.moveAxisAtVelocity(1, -7.5, r); }},
        {"<2v120.000000>", "<2v>", [](Mirelund& m, ReplyBuffer& r) { return m.moveAxisAtVelocity(2, 120, r); }},
        {"<1x>", "<1x>", [](Mirelund& m, ReplyBuffer& r) { return m.stopAxis(1, r); }},
        {"<2x>", "<2#x>", [](Mirelund& m, ReplyBuffer& r) { return m.stopAxis(2, r); }},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.frame);
        // A fresh link for each row keeps written() down to the bytes of a single command.
        Link link;
        link.port.on(c.frame, c.answer);
        EXPECT_EQ(c.send(link.engine, link.reply.buf), kOk);
        EXPECT_EQ(link.port.written(), c.frame) << "exactly the frame, nothing appended";
    }
}

TEST(CommandSet, QueriesReadTheirValueAtItsPosition) {
    Link link;
    link.port.on("<1zs?>", "<1zs10800.5>")
        .on("<1a?>", "<1a3600>")
        .on("<2a?>", "<2a1800.25>")
        .on("<1v?>", "<1v-0.25>")
        .on("<2v?>", "<2v3>")
        .on("<1p?>", "<1p-12.5>")
        .on("<2p?>", "<2#p45.0>")
        .on("<1t?>", "<1t1>")
        .on("<2t?>", "<2t>")
        .on("<1zv?>", "<1zv2.40 beta>");
    double d[8] = {};
    // Both flags start as the opposite of the expected answer, so a query that left its flag
    // untouched would fail. The second reply, "<2t>", has no digit and must read as not moving.
    bool bMoving1 = false, bMoving2 = true;
    char szVersion[32];
    ReplyBuffer& r = link.reply.buf;
    Mirelund& m = link.engine;
    EXPECT_EQ(m.querySlewSpeed(d[0], r), kOk);
    EXPECT_EQ(m.queryAcceleration(1, d[1], r), kOk);
    EXPECT_EQ(m.queryAcceleration(2, d[2], r), kOk);
    EXPECT_EQ(m.queryVelocity(1, d[3], r), kOk);
    EXPECT_EQ(m.queryVelocity(2, d[4], r), kOk);
    EXPECT_EQ(m.queryAxisPosition(1, d[5], r), kOk);
    EXPECT_EQ(m.queryAxisPosition(2, d[6], r), kOk);
    EXPECT_EQ(m.queryAxisMoving(1, bMoving1, r), kOk);
    EXPECT_EQ(m.queryAxisMoving(2, bMoving2, r), kOk);
    EXPECT_EQ(m.queryFirmwareVersion(szVersion, sizeof szVersion, r), kOk);
    EXPECT_EQ(link.port.frames(),
              (std::vector<std::string>{"<1zs?>", "<1a?>", "<2a?>", "<1v?>", "<2v?>", "<1p?>",
                                        "<2p?>", "<1t?>", "<2t?>", "<1zv?>"}));
    EXPECT_EQ(d[0], 10800.5);
    EXPECT_EQ(d[1], 3600.0);
    EXPECT_EQ(d[2], 1800.25);
    EXPECT_EQ(d[3], -0.25);
    EXPECT_EQ(d[4], 3.0);
    EXPECT_EQ(d[5], -12.5);
    EXPECT_EQ(d[6], 45.0) << "a '#'-form reply is read after its '#'";
    EXPECT_TRUE(bMoving1);
    EXPECT_FALSE(bMoving2);
    EXPECT_STREQ(szVersion, "2.40 beta");
    // The buffer keeps the last reply without its closing '>', which is why the version text ends
    // cleanly at "beta".
    EXPECT_STREQ(r, "<1zv2.40 beta");
}

// The '#' form carries the same value one character later: a query answered in it must read
// what the plain form would have given, never the 0.0 of reading at the letter.
TEST(CommandSet, HashFormRepliesGiveTheSameValuesAsPlainOnes) {
    const struct {
        const char* plain;
        const char* hash;
    } forms[] = {
        {"<1p-75.000000>", "<1#p-75.000000>"},
        {"<1zs10800.5>", "<1#zs10800.5>"},
        {"<1t1>", "<1#t1>"},
        {"<1zv2.40 beta>", "<1#zv2.40 beta>"},
    };
    for (const auto& f : forms) {
        SCOPED_TRACE(f.hash);
        double dPosition[2] = {}, dSpeed[2] = {};
        bool bMoving[2] = {};
        char szVersion[2][32] = {};
        // The first pass answers in the plain form and the second in the '#' form, each on its own
        // link, with the results stored under the pass's index.
        for (int i = 0; i < 2; ++i) {
            Link link;
            link.port.responder = [&](const std::string&) {
                return Reply(i == 0 ? f.plain : f.hash);
            };
            ReplyBuffer& r = link.reply.buf;
            // The row's query is picked from the plain form, since the '#' form has its '#' at
            // index 2. Both 'z' commands fall to the default case, where the next letter separates
            // speed from version.
            switch (f.plain[2]) {
            case 'p': EXPECT_EQ(link.engine.queryAxisPosition(1, dPosition[i], r), kOk); break;
            case 't': EXPECT_EQ(link.engine.queryAxisMoving(1, bMoving[i], r), kOk); break;
            default:
                if (f.plain[3] == 's')
                    EXPECT_EQ(link.engine.querySlewSpeed(dSpeed[i], r), kOk);
                else
                    EXPECT_EQ(link.engine.queryFirmwareVersion(szVersion[i], 32, r), kOk);
            }
        }
        // A row fills only the pair its query reads; the other pairs stay zero on both sides and
        // compare equal.
        EXPECT_EQ(dPosition[1], dPosition[0]);
        EXPECT_EQ(dSpeed[1], dSpeed[0]);
        EXPECT_EQ(bMoving[1], bMoving[0]);
        EXPECT_STREQ(szVersion[1], szVersion[0]);
    }
}

// A number beyond a double is no mount's position or speed: the query fails and keeps
// nothing, while a text with no digits at all still reads as 0.0.
TEST(CommandSet, NumbersBeyondADoubleFailTheQuery) {
    const struct {
        const char* reply;
        int result;
        double value;
    } cases[] = {
        {"<1p1e400>", kErrNoValidReply, 7.0},
        {"<1p-1e400>", kErrNoValidReply, 7.0},
        {"<1#p1e400>", kErrNoValidReply, 7.0},
        {"<1p1e-400>", kOk, 0.0},
        {"<1pabc>", kOk, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        Link link;
        link.port.on("<1p?>", c.reply);
        // Neither 0.0 nor an infinity, so a value left alone can be told from one read as zero.
        // The underflowing 1e-400 counts as a valid 0.0 and does replace it.
        double d = 7.0;
        EXPECT_EQ(link.engine.queryAxisPosition(1, d, link.reply.buf), c.result);
        EXPECT_EQ(d, c.value);
        EXPECT_EQ(link.port.count(Call::Write), 1) << "a reply that came is not asked for again";
    }
}

TEST(CommandSet, FailedQueryKeepsTheValueAndPassesTheResultOn) {
    Link link;
    link.port.always("<1p?>", "<1e5>");
    double d = 7.0;
    EXPECT_EQ(link.engine.queryAxisPosition(1, d, link.reply.buf), kErrNoValidReply);
    EXPECT_EQ(d, 7.0);
    EXPECT_STREQ(link.reply.buf, "<1e5");
    // An answer that does not match the query is treated differently from a matching one with an
    // unusable number: the query goes out three times before it fails, and the last answer stays
    // in the buffer.
    EXPECT_EQ(link.port.count(Call::Write), 3);
}

// A frame that cannot be formed whole never reaches the wire, and the sender fails.
TEST(CommandSet, RefusedFramesWriteNothing) {
    const double kNaN = std::nan("");
    const double kInf = std::numeric_limits<double>::infinity();
    // The rows cover values that are not finite, frames that are too long and axes other than 1
    // and 2. With "<1la" and a minus sign, the 244 digits of -1e243 make 257 characters, where 255
    // fit.
    const struct {
        const char* name;
        std::function<int(Mirelund&, ReplyBuffer&)> send;
    } cases[] = {
        {"goto nan", [&](Mirelund& m, ReplyBuffer& r) { return m.gotoAxisAngle(1, kNaN, r); }},
        {"goto inf", [&](Mirelund& m, ReplyBuffer& r) { return m.gotoAxisAngle(2, kInf, r); }},
        {"sync -inf", [&](Mirelund& m, ReplyBuffer& r) { return m.setAxisPosition(1, -kInf, r); }},
        {"tracking nan", [&](Mirelund& m, ReplyBuffer& r) { return m.setTrackingVelocity(2, kNaN, r); }},
        {"move too long", [&](Mirelund& m, ReplyBuffer& r) { return m.moveAxisAtVelocity(1, 1e300, r); }},
        {"limit one digit too long", [&](Mirelund& m, ReplyBuffer& r) { return m.sendLatitudeLimit(-1e243, r); }},
        {"no axis 3", [&](Mirelund& m, ReplyBuffer& r) { return m.stopAxis(3, r); }},
        {"no axis 0", [&](Mirelund& m, ReplyBuffer& r) { return m.gotoAxisAngle(0, 1.0, r); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link link;
        // The port would echo any frame as a good reply, so a failure here can only come from the
        // refusal and not from a silent line.
        link.port.responder = [](const std::string& frame) { return Reply(frame); };
        EXPECT_NE(c.send(link.engine, link.reply.buf), kOk);
        EXPECT_EQ(link.port.count(Call::Write), 0);
        // The refusal comes before the port is touched at all: there is no purge either, and the
        // reply buffer, filled with '#' by the link, is emptied.
        EXPECT_EQ(link.port.count(Call::Purge), 0);
        EXPECT_EQ(link.reply.buf[0], '\0');
        EXPECT_EQ(link.traces(1, "nothing sent"), 1);
    }

    Link link;
    CommandBuffer szSent;
    std::memset(szSent, '#', sizeof szSent);
    EXPECT_EQ(link.engine.gotoAxisAngle(1, kNaN, link.reply.buf, &szSent), kErrNoValidReply);
    EXPECT_STREQ(szSent, "") << "no frame to report as sent";
}

TEST(CommandSet, GotoReportsTheFrameItSent) {
    Link link;
    // The script knows only the frame with the minus sign, so the sign of a negative zero has to
    // survive both on the wire and in the reported copy.
    link.port.on("<1p-0.000000>", "<1p>");
    CommandBuffer szSent;
    ASSERT_EQ(link.engine.gotoAxisAngle(1, -0.0, link.reply.buf, &szSent), kOk);
    EXPECT_STREQ(szSent, "<1p-0.000000>");
}

}  // namespace
