// The command exchange against a scripted controller in virtual time: what one try takes as
// the answer, how the tries follow each other, and what is left on the line afterwards.

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "LinkRig.h"
#include "common/ResultCodes.h"

namespace {

using Call = ScriptedSerialPort;

const char* const kQuery = "<1p?>";

std::string repeat(char c, size_t n) { return std::string(n, c); }

// --- One first try ---------------------------------------------------------------------------

struct TryCase {
    const char* name;
    const char* cmd;
    // Reply::inChunks sends the pieces given, then the rest as a last piece, with the gap in ms
    // between them: {4, 4} cuts 13 bytes into 4, 4 and 5.
    Reply reply;
    int result;
    const char* text;  // what the caller's buffer holds afterwards; nullptr: left alone
    int mismatches;    // stale replies read past
    bool recovered;    // the answer was taken from the end of a backlog
};

TEST(ExchangeTry, WhatOneFirstTryTakesAsTheAnswer) {
    const std::string full = "<1p" + repeat('7', 252) + ">";  // 256 bytes with its '>'
    const std::string fullText = full.substr(0, 255);
    const std::string unclosed = "<1p" + repeat('7', 253);    // 256 bytes, no '>'
    const TryCase cases[] = {
        {"plain reply", kQuery, "<1p45.123456>", kOk, "<1p45.123456", 0, false},
        {"reply in pieces", kQuery, Reply("<1p12.500000>").inChunks({1, 4, 3}, 50), kOk,
         "<1p12.500000", 0, false},
        // The timeout is an idle timeout: each gap is short, the whole is longer than 300 ms.
        {"trickle with short gaps", kQuery, Reply("<1p12.500000>").inChunks({4, 4}, 290), kOk,
         "<1p12.500000", 0, false},
        {"gap longer than the timeout", kQuery, Reply("<1p12.500000>").inChunks({4}, 310),
         kErrNoValidReply, nullptr, 0, false},
        {"two frames read together", kQuery, "<1p1.000000><1p2.000000>", kOk, "<1p2.000000", 0,
         true},
        {"noise before the frame", kQuery, "\x01junk<1p3.0>", kOk, "<1p3.0", 0, true},
        // A framing error or a break reaches the port as a NUL: inside the frame it would cut
        // the value short (4 for 45.5); before the frame it is noise like any other.
        {"NUL inside the frame", kQuery, Reply(std::string("<1p4\0.5>", 8)), kErrNoValidReply, nullptr, 0,
         false},
        {"NUL before the frame", kQuery, Reply(std::string("\0<1p4.5>", 8)), kOk, "<1p4.5", 0, false},
        {"noise byte inside the frame", kQuery, "<1p45.1\x05\x99" "23456>", kErrNoValidReply, nullptr, 0, false},
        {"older matching frame does not count", kQuery, "<1p1.000000><2p5.000000>",
         kErrNoValidReply, nullptr, 1, false},
        {"frame for another command", kQuery, "<2p5.000000>", kErrNoValidReply, nullptr, 1,
         false},
        {"two stale frames, then the answer", kQuery,
         Reply("<2p5.0><2x><1p7.0>").inChunks({7, 4}, 20), kOk, "<1p7.0", 2, false},
        {"three stale frames", kQuery, Reply("<2p5.0><2x><2a1><1p7.0>").inChunks({7, 4, 5}, 20),
         kErrNoValidReply, nullptr, 2, false},
        {"line end after the bracket", kQuery, "<1p1.000000>\r\n", kErrNoValidReply, nullptr, 0,
         false},
        {"error reply for the axis", kQuery, "<1e3>", kErrNoValidReply, "<1e3", 0, false},
        {"error reply for the other axis", kQuery, "<2e3>", kErrNoValidReply, nullptr, 1, false},
        {"# form", kQuery, "<1#p45.0>", kOk, "<1#p45.0", 0, false},
        {"# form with other letters", kQuery, "<1#v>", kErrNoValidReply, nullptr, 1, false},
        {"echo shorter than the letters", kQuery, "<1>", kErrNoValidReply, nullptr, 1, false},
        // A query's answer carries its value; bare letters are a set's (a late "<1p" of a goto).
        {"query answered without a value", kQuery, "<1p>", kErrNoValidReply, nullptr, 1, false},
        {"goto's late answer, then the position", kQuery, Reply("<1p><1p7.0>").inChunks({4}, 20), kOk,
         "<1p7.0", 1, false},
        {"two-letter query", "<1zs?>", "<1zs10800>", kOk, "<1zs10800", 0, false},
        {"two-letter query, one letter echoed", "<1zs?>", "<1z5>", kErrNoValidReply, nullptr, 1,
         false},
        {"set command answered", "<1ve15.041069>", "<1ve>", kOk, "<1ve", 0, false},
        {"set command echoed", "<1ve15.041069>", "<1ve15.041069>", kOk, "<1ve15.041069", 0, false},
        // A set's answer with another value is a query's (a late position read's, for a goto).
        {"set command answered with another value", "<1p30.000000>", "<1p29.990000>", kErrNoValidReply,
         nullptr, 1, false},
        {"set command, one letter echoed", "<1ve15.041069>", "<1v0>", kErrNoValidReply, nullptr,
         1, false},
        {"256 bytes ending in '>'", kQuery, full.c_str(), kOk, fullText.c_str(), 0, false},
        {"256 bytes without '>'", kQuery, unclosed.c_str(), kErrNoValidReply, nullptr, 0, false},
    };
    for (const TryCase& c : cases) {
        SCOPED_TRACE(c.name);
        Link link;
        link.port.on(c.cmd, c.reply);
        EXPECT_EQ(link.tryOnce(c.cmd, false), c.result);
        EXPECT_EQ(link.port.frames(), std::vector<std::string>{c.cmd});
        if (c.text) {
            EXPECT_EQ(link.reply.text(), c.text);
            EXPECT_TRUE(link.reply.nulFilledAfterText());
        } else {
            EXPECT_EQ(link.reply.text(), repeat('#', 256)) << "the caller's buffer was written";
        }
        EXPECT_EQ(link.traces(2, "Mismatched response"), c.mismatches);
        EXPECT_EQ(link.traces(2, "Recovered matching reply") == 1, c.recovered);
        EXPECT_EQ(link.traces(2, "more byte(s) already waiting"), 0) << "no drain on a first try";
    }
}

// The reader removes only the final '>', so the first frame keeps its bracket in the trace.
// Cutting off the older frame happens afterwards, in matching, and is traced as a recovery and not
// as a mismatch.
TEST(ExchangeTry, BacklogRecoveryTracesEveryStep) {
    Link link;
    link.port.on(kQuery, "<1p1.000000><1p2.000000>");
    ASSERT_EQ(link.tryOnce(kQuery, false), kOk);
    EXPECT_EQ(link.traceLines(),
              (std::vector<std::string>{
                  "2 [Mirelund::MirelundSendCommandInnerLoop] Sending <1p?>\n",
                  "3 [Mirelund::readResponse] *pszRespBuffer = <1p1.000000><1p2.000000 nErr 0\n",
                  "2 [Mirelund::MirelundSendCommandInnerLoop] Recovered matching reply for Cmd: "
                  "<1p?> from end of stale backlog: '<1p2.000000'\n",
              }));
}

// The stale reply came at once, so the 300 ms slept are the timeout of the one reread. The try
// does not write again on its own; sending once more is left to the tries that follow.
TEST(ExchangeTry, StaleReplyThenSilenceTracesTheDiscardAndTheFailedReread) {
    Link link;
    link.port.on(kQuery, "<2p5.000000>");
    ASSERT_EQ(link.tryOnce(kQuery, false), kErrNoValidReply);
    EXPECT_EQ(link.port.count(Call::Write), 1);
    EXPECT_EQ(link.sleeper.totalMs, 300);
    EXPECT_EQ(link.traceLines(),
              (std::vector<std::string>{
                  "2 [Mirelund::MirelundSendCommandInnerLoop] Sending <1p?>\n",
                  "3 [Mirelund::readResponse] *pszRespBuffer = <2p5.000000 nErr 0\n",
                  "2 [Mirelund::MirelundSendCommandInnerLoop] Mismatched response for Cmd: <1p?> "
                  "-- got stale reply: '<2p5.000000', discarding (attempt 1/2)\n",
                  "2 [Mirelund::MirelundSendCommandInnerLoop] error 3 re-reading response while "
                  "discarding stale reply for Cmd: <1p?>\n",
              }));
}

TEST(ExchangeTry, HostErrorWhileRereadingIsPassedOn) {
    Link link;
    link.port.on(kQuery, Reply("<2p5.0><1p1.0>").inChunks({7}, 10));
    // The arguments are the code, how many calls fail and how many succeed before that. The first
    // read takes the stale frame, the reread fails, and the host's 8 comes back in place of
    // kErrNoValidReply.
    link.port.fail(Call::Read, 8, 1, 1);  // the second read fails
    EXPECT_EQ(link.tryOnce(kQuery, false), 8);
    EXPECT_EQ(link.traces(1, "[Mirelund::readResponse] readFile error 8 reading 7 waiting "
                             "byte(s) (had 0 byte(s) so far: '')\n"),
              1);
    EXPECT_EQ(link.traces(2, "error 8 re-reading response while discarding stale reply for "
                             "Cmd: <1p?>\n"),
              1);
}

TEST(ExchangeTry, PurgesWhatWaitsBeforeWritingAndSaysSo) {
    Link link;
    // These 7 bytes have to go before the write, or the first read would take them for the reply
    // to the query.
    link.port.arrive("<2p1.0>");
    link.port.on(kQuery, "<1p3.0>");
    ASSERT_EQ(link.tryOnce(kQuery, false), kOk);
    EXPECT_EQ(link.reply.text(), "<1p3.0");
    EXPECT_EQ(link.traces(2, "[Mirelund::MirelundSendCommandInnerLoop] purgeTxRx for Cmd: <1p?> "
                             "-- bytesWaitingRx before: 7, after: 0\n"),
              1);

    Link quiet;  // nothing waiting: purged all the same, but nothing to say
    quiet.port.on(kQuery, "<1p3.0>");
    ASSERT_EQ(quiet.tryOnce(kQuery, false), kOk);
    EXPECT_EQ(quiet.port.count(Call::Purge), 1);
    EXPECT_EQ(quiet.traces(2, "purgeTxRx"), 0);
}

// The first 7 bytes end in '>' and finish the read, so the frame 50 ms behind them is still to
// come when the try returns. Removing it is left to the next command's purge, which the trace
// confirms with 7 bytes before and 0 after.
TEST(ExchangeTry, FirstTryLeavesLaterBytesForTheNextCommandsPurge) {
    Link link;
    link.port.on(kQuery, Reply("<1p1.0><1p2.0>").inChunks({7}, 50));
    link.port.on("<2p?>", "<2p8.0>");
    ASSERT_EQ(link.tryOnce(kQuery, false), kOk);
    EXPECT_EQ(link.reply.text(), "<1p1.0");
    EXPECT_EQ(link.sleeper.totalMs, 0) << "a first try does not wait for duplicates";

    link.sleeper.sleepMs(100);  // the duplicate arrives meanwhile
    ASSERT_EQ(link.send("<2p?>"), kOk);
    EXPECT_EQ(link.reply.text(), "<2p8.0");
    EXPECT_EQ(link.traces(2, "<2p?> -- bytesWaitingRx before: 7, after: 0"), 1);
}

// --- Reading one reply ------------------------------------------------------------------------

TEST(ExchangeRead, NoClosingBracketStopsAt256BytesAndLeavesTheRest) {
    Link link;
    // 3 + 297 bytes make 300. The read stops after 256 without a '>' and fails, and the remaining
    // 44 stay on the line for a later try or purge.
    const std::string noise = "<1p" + repeat('9', 297);
    link.port.arrive(noise);
    EXPECT_EQ(link.read(), kErrNoValidReply);
    EXPECT_EQ(link.port.pendingBytes(), 44u);
    EXPECT_EQ(link.traces(1, "[Mirelund::readResponse] No closing bracket: *pszRespBuffer = " +
                                 noise.substr(0, 256) + " bytes read 256\n"),
              1);
}

TEST(ExchangeRead, ShortAndFailedReads) {
    {
        SCOPED_TRACE("fewer bytes than reported: go on reading");
        Link link;
        link.port.arrive("<1p1.0>");
        // One read delivers a byte less than was reported, here 6 of 7. The missing byte is the
        // '>', so the read has to go on polling instead of taking the short delivery as an error.
        link.port.shortReads(1);
        EXPECT_EQ(link.read(), kOk);
        EXPECT_EQ(link.reply.text(), "<1p1.0");
        EXPECT_EQ(link.traces(1, "[Mirelund::readResponse] readFile got 6 byte(s), bytesWaitingRx "
                                 "had reported 7 waiting (had 0 byte(s) so far: '<1p1.0')\n"),
                  1);
    }
    {
        SCOPED_TRACE("a failed read ends the read with the host's code");
        Link link;
        link.port.arrive("<1p");
        link.port.arrive("1.0>", 10);
        link.port.fail(Call::Read, 5, 1, 1);
        EXPECT_EQ(link.read(), 5);
        EXPECT_EQ(link.traces(1, "readFile error 5 reading 4 waiting byte(s) (had 3 byte(s) so "
                                 "far: '<1p')\n"),
                  1);
    }
    {
        SCOPED_TRACE("a port that reports bytes and never delivers them cannot hold the read");
        Link link;
        link.port.arrive("<");
        // With one byte waiting and one byte missing from each read, nothing ever arrives. A read
        // that delivers nothing must count as an idle poll, or the loop would not end; the count
        // is therefore the same 101 polls as on a silent line.
        link.port.shortReads(1 << 30);
        EXPECT_EQ(link.read(), kErrNoValidReply);
        EXPECT_EQ(link.port.count(Call::BytesWaiting), 101);
        EXPECT_EQ(link.sleeper.totalMs, 300);
    }
}

// One poll comes before the first 3 ms sleep and one after each, so polls are sleeps plus one.
// 1600 ms need 534 sleeps, since 533 give only 1599, and the read therefore ends at 1602 ms.
struct PollCase {
    const char* name;
    int timeoutMs;
    bool sleeper;
    bool waitingFails;
    int polls;
    int sleeps;
    int virtualMs;
};

// The timeout is counted in polls and not read from a clock. Without a sleeper no virtual time
// passes, yet the read ends after the same number of polls. A failing bytesWaitingRx is treated
// like an empty line.
TEST(ExchangeRead, SilentReadEndsAtItsCountedPoll) {
    const PollCase cases[] = {
        {"300 ms", 300, true, false, 101, 100, 300},
        {"1600 ms", 1600, true, false, 535, 534, 1602},
        {"300 ms without a sleeper", 300, false, false, 101, 0, 0},
        {"1600 ms without a sleeper", 1600, false, false, 535, 0, 0},
        {"bytesWaitingRx failing on every poll", 300, true, true, 101, 100, 300},
    };
    for (const PollCase& c : cases) {
        SCOPED_TRACE(c.name);
        Link link;
        if (!c.sleeper)
            link.engine.pSleeper = nullptr;
        if (c.waitingFails)
            link.port.fail(Call::BytesWaiting, 5);
        EXPECT_EQ(link.read(c.timeoutMs), kErrNoValidReply);
        EXPECT_EQ(link.port.count(Call::BytesWaiting), c.polls);
        EXPECT_EQ(link.sleeper.calls, c.sleeps);
        EXPECT_EQ(link.clock.nowMs, c.virtualMs);
        EXPECT_EQ(link.port.count(Call::Read), 0);
        EXPECT_TRUE(link.trace.entries.empty()) << "a timeout is not traced";
    }
}

// --- Later tries: the late reply and the duplicate drain ---------------------------------------

TEST(ExchangeLaterTry, LateReplyWaitingIsTakenWithoutResending) {
    Link link;
    link.port.arrive("<1p9.0>");
    // The second argument true makes this a later try, which looks at the line before it sends.
    // Purging here would throw away the very answer that came too late for the try before.
    ASSERT_EQ(link.tryOnce(kQuery, true), kOk);
    EXPECT_EQ(link.reply.text(), "<1p9.0");
    EXPECT_EQ(link.port.count(Call::Purge), 0);
    EXPECT_EQ(link.port.count(Call::Write), 0);
    EXPECT_EQ(link.sleeper.totalMs, 200) << "the drain waits once for a duplicate";
    EXPECT_EQ(link.traces(2, "[Mirelund::MirelundSendCommandInnerLoop] 7 byte(s) already waiting "
                             "for Cmd: <1p?> -- reading without resending\n"),
              1);
}

TEST(ExchangeLaterTry, NothingWaitingMeansPurgeAndWriteAgain) {
    Link link;
    link.port.on(kQuery, "<1p9.0>");
    ASSERT_EQ(link.tryOnce(kQuery, true), kOk);
    EXPECT_EQ(link.reply.text(), "<1p9.0");
    EXPECT_EQ(link.port.calls,
              (std::vector<std::string>{"purge", "write <1p?>", "flush", "read 7"}));
    // A later try waits for duplicates even when it has just written again, because a reply to an
    // earlier write may still be on its way.
    EXPECT_EQ(link.sleeper.totalMs, 200);
}

struct DrainCase {
    const char* name;
    std::vector<std::pair<std::string, int>> later;  // bytes and when they arrive
    int result;
    const char* text;
    int sleptMs;
    int replaced;
    int kept;
};

// After a match the drain sleeps 200 ms, reads what is waiting and lets a matching reply replace
// the one held, at most twice. With duplicates arriving at 100, 300 and 450 ms, the looks at 200
// and 400 ms take the first two; "<1p4.0>" comes after the last look, so "<1p3.0" is the answer. A
// look that finds nothing, or a read that does not match, ends the drain earlier.
TEST(ExchangeLaterTry, DrainKeepsTheNewestMatchingReply) {
    // In the row without '>', 200 ms of drain and the 300 ms read timeout make 500. An error reply
    // counts as the newest answer too: it replaces a good one, and the try then fails.
    const DrainCase cases[] = {
        {"nothing more", {}, kOk, "<1p1.0", 200, 0, 0},
        {"a duplicate replaces the reply", {{"<1p2.0>", 100}}, kOk, "<1p2.0", 400, 1, 0},
        {"at most two passes",
         {{"<1p2.0>", 100}, {"<1p3.0>", 300}, {"<1p4.0>", 450}},
         kOk, "<1p3.0", 400, 2, 0},
        {"a reply for another command ends the drain", {{"<2p2.0>", 100}, {"<1p3.0>", 300}},
         kOk, "<1p1.0", 200, 0, 1},
        {"the drained read is not searched for its last frame", {{"<2p0.0><1p3.0>", 100}}, kOk,
         "<1p1.0", 200, 0, 1},
        {"a drained read without '>' keeps the reply", {{"<1p2.0", 100}}, kOk, "<1p1.0", 500, 0,
         1},
        {"an error reply for the axis replaces the reply", {{"<1e1>", 100}}, kErrNoValidReply,
         "<1e1", 400, 1, 0},
    };
    for (const DrainCase& c : cases) {
        SCOPED_TRACE(c.name);
        Link link;
        link.port.arrive("<1p1.0>");
        for (const auto& [bytes, atMs] : c.later)
            link.port.arrive(bytes, atMs);
        EXPECT_EQ(link.tryOnce(kQuery, true), c.result);
        EXPECT_EQ(link.reply.text(), c.text);
        EXPECT_EQ(link.sleeper.totalMs, c.sleptMs);
        EXPECT_EQ(link.traces(2, "discarding stale duplicate reply"), c.replaced);
        EXPECT_EQ(link.traces(1, "did not match or failed to read"), c.kept);
        EXPECT_EQ(link.port.count(Call::Write), 0);
    }
}

TEST(ExchangeLaterTry, DrainTracesTheKeptAndTheNewerReply) {
    Link link;
    link.port.arrive("<1p1.0>");
    link.port.arrive("<1p2.0>", 100);
    ASSERT_EQ(link.tryOnce(kQuery, true), kOk);
    EXPECT_EQ(link.traces(2, "[Mirelund::MirelundSendCommandInnerLoop] 7 more byte(s) already "
                             "waiting after matching reply for Cmd: <1p?> -- reading likely "
                             "duplicate reply (attempt 1/2)\n"),
              1);
    EXPECT_EQ(link.traces(2, "[Mirelund::MirelundSendCommandInnerLoop] discarding stale "
                             "duplicate reply: '<1p1.0', keeping newer reply: '<1p2.0' for Cmd: "
                             "<1p?>\n"),
              1);

    Link other;
    other.port.arrive("<1p1.0>");
    other.port.arrive("<2p2.0>", 100);
    ASSERT_EQ(other.tryOnce(kQuery, true), kOk);
    EXPECT_EQ(other.traces(1, "[Mirelund::MirelundSendCommandInnerLoop] extra reply for Cmd: "
                              "<1p?> did not match or failed to read - keeping previous reply: "
                              "'<1p1.0'\n"),
              1);
}

// --- Three tries ------------------------------------------------------------------------------

TEST(ExchangeRetry, SilentControllerCostsThreeTriesAndAbout2200ms) {
    Link link;
    link.reply.fill('#');
    EXPECT_EQ(link.send(kQuery), kErrNoValidReply);
    EXPECT_EQ(link.port.frames(), (std::vector<std::string>{kQuery, kQuery, kQuery}));
    EXPECT_EQ(link.port.count(Call::Purge), 3);
    // Two tries time out after 100 sleeps of 3 ms; the third has the longer timeout of 1600 ms and
    // takes 534. Since nothing was received there is no drain, so the sum is 2202 ms.
    EXPECT_EQ(link.sleeper.calls, 100 + 100 + 534);
    EXPECT_EQ(link.clock.nowMs, 300 + 300 + 1602);
    EXPECT_EQ(link.reply.buf[0], '\0');
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(link.traces(2, "Mirelund::MirelundSendCommand itries " + std::to_string(i) +
                                     " Cmd: <1p?> Result:  \n"),
                  1);
}

// The result is that of the last try made, but the buffer is not reset between tries: an error
// reply from the first one survives two silent tries. With readFailsAfter 0 the failing read
// belongs to the third try, because a silent line never leads to a readFile call.
TEST(ExchangeRetry, ReturnsTheThirdTrysResult) {
    struct Case {
        const char* name;
        std::vector<Reply> replies;
        int readFailsAfter;  // readFile calls that succeed before one fails; -1: none fails
        int result;
        const char* text;
        int writes;
    } cases[] = {
        {"host error on the third try", {silence(), silence(), "<1p1.0>"}, 0, 77, "", 3},
        {"error reply stays in the buffer", {"<1e7>", silence(), silence()}, -1,
         kErrNoValidReply, "<1e7", 3},
        {"error reply, then the answer", {"<1e7>", "<1p2.0>"}, -1, kOk, "<1p2.0", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Link link;
        for (const Reply& r : c.replies)
            link.port.on(kQuery, r);
        if (c.readFailsAfter >= 0)
            link.port.fail(Call::Read, 77, 1, c.readFailsAfter);
        EXPECT_EQ(link.send(kQuery), c.result);
        EXPECT_EQ(link.reply.text(), c.text);
        EXPECT_EQ(link.port.count(Call::Write), c.writes);
    }
}

// A failed write ends its try before any read, but the flush still runs. The exchange tries three
// times and returns the host's 9, not kErrNoValidReply.
TEST(ExchangeRetry, FailedWritesAreFlushedTracedAndPassedOn) {
    Link link;
    link.port.fail(Call::Write, 9);
    EXPECT_EQ(link.send(kQuery), 9);
    EXPECT_EQ(link.port.count(Call::Write), 3);
    EXPECT_EQ(link.port.count(Call::Flush), 3);
    EXPECT_EQ(link.port.count(Call::Read), 0);
    EXPECT_EQ(link.traces(1, "[Mirelund::WriteCommand] error 9 sending command : <1p?>\n"), 3);
}

// A failed bytesWaitingRx says nothing about the line (the port even reports a count), so a
// later try does not take it as a late reply: it purges and writes again.
TEST(ExchangeRetry, BytesWaitingFailingEverywhereStillResendsEachTry) {
    Link link;
    link.port.fail(Call::BytesWaiting, 5);
    // The replies do arrive, but a read relies on the count to know that there is something to
    // take. The tries therefore time out one after another, 300 + 300 + 1602 ms.
    link.port.always(kQuery, "<1p1.0>");
    EXPECT_EQ(link.send(kQuery), kErrNoValidReply);
    EXPECT_EQ(link.port.count(Call::Write), 3);
    EXPECT_EQ(link.clock.nowMs, 2202);
    EXPECT_EQ(link.traces(2, "already waiting"), 0);
}

TEST(ExchangeRetry, LineNoiseOnTheFirstTryThenTheReplyIsReadWithoutResending) {
    Link link;
    // The 256 '~' fill the first read completely and leave the 7 bytes of the reply on the line.
    // The second try finds them waiting and takes them, so one write is enough.
    link.port.on(kQuery, repeat('~', 256) + "<1p4.0>");
    ASSERT_EQ(link.send(kQuery), kOk);
    EXPECT_EQ(link.reply.text(), "<1p4.0");
    EXPECT_EQ(link.port.count(Call::Write), 1);
    EXPECT_EQ(link.traces(2, "7 byte(s) already waiting for Cmd: <1p?> -- reading without "
                             "resending"),
              1);
}

// The controller answers the first try too late and the resend as well: the late answer is
// taken first, and the drain replaces it with the answer to the resend.
TEST(ExchangeRetry, LateReplyAndTheResendsReplyNewestWins) {
    Link link;
    // In virtual time, the first try gives up at 300 ms and the second writes then. The first
    // reply arrives at 400 and is taken; the second, at 450, falls within the drain's 200 ms wait
    // and replaces it.
    link.port.on(kQuery, Reply("<1p1.0>").after(400));
    link.port.on(kQuery, Reply("<1p2.0>").after(150));
    ASSERT_EQ(link.send(kQuery), kOk);
    EXPECT_EQ(link.reply.text(), "<1p2.0");
    EXPECT_EQ(link.port.count(Call::Write), 2);
    EXPECT_EQ(link.traces(2, "keeping newer reply: '<1p2.0'"), 1);
    EXPECT_EQ(link.port.pendingBytes(), 0u);
}

// --- Matching -------------------------------------------------------------------------------

TEST(ExchangeMatch, WhichFramesAnswerACommand) {
    struct Case {
        const char* cmd;
        const char* buffer;
        bool accepted;
        const char* after;  // the buffer afterwards
    } cases[] = {
        {"<1p?>", "<1p5", true, "<1p5"},
        {"<1p?>", "<1p", false, "<1p"},
        {"<1p?>", "<1", false, "<1"},
        {"<1p?>", "<2p5", false, "<2p5"},
        {"<1p?>", "<1v5", false, "<1v5"},
        {"<1p?>", "1p5", false, "1p5"},
        {"<1p?>", "", false, ""},
        {"<1p?>", "<1e", true, "<1e"},
        {"<1p?>", "<2e", false, "<2e"},
        {"<1p?>", "<1#p12", true, "<1#p12"},
        {"<1p?>", "<1#", false, "<1#"},
        {"<1p?>", "<1p1<2p2", false, "<1p1<2p2"},
        {"<1p?>", "<2p1<1p2", true, "<1p2"},
        {"<1p?>", "xx<1p5", true, "<1p5"},
        {"<1zs?>", "<1zs10800", true, "<1zs10800"},
        {"<1zs?>", "<1z", false, "<1z"},
        {"<1zs?>", "<1#zs", true, "<1#zs"},  // no set has these letters: the bare answer is the query's
        {"<1zs?>", "<1#z", false, "<1#z"},
        {"<1d-1>", "<1d", true, "<1d"},
        {"<1x>", "<1x", true, "<1x"},
        {"<2x>", "<2xe", false, "<2xe"},
        {"<1p30.000000>", "<1p45.0", false, "<1p45.0"},  // a position read's, not the goto's
        {"<1p30.000000>", "<1p30.000000", true, "<1p30.000000"},  // the goto echoed
        {"<1p30.000000>", "<1p30.0000001", false, "<1p30.0000001"},
        {"<1p30.000000>", "<1#p", true, "<1#p"},
        {"<1ex>", "<1e5", false, "<1e5"},  // an 'e' command's own echo is no error reply
        {"<1la51.500000>", "<1la", true, "<1la"},
        {"<1la51.500000>", "<1l", false, "<1l"},
        {"1p?>", "1p5", false, "1p5"},
        {"<ap?>", "<ap5", false, "<ap5"},
        // Letters that go on into another command's letters answer that command.
        {"<2v-3850.513572>", "<2ve", false, "<2ve"},
        {"<2v-3850.513572>", "<2#ve", false, "<2#ve"},
        {"<2v?>", "<2ve0.000000", false, "<2ve0.000000"},
        {"<2v-3850.513572>", "<2v", true, "<2v"},
        {"<2v?>", "<2v-3.5", true, "<2v-3.5"},
        {"<2v?>", "<2v3.5e2", true, "<2v3.5e2"},
        {"<2v-1.0>", "<2vq", false, "<2vq"},  // "vq" is no command, but a value follows "v"
        {"<2ve0.000000>", "<2ve", true, "<2ve"},
        {"<2v-1.0>", "<2ve<2v", true, "<2v"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cmd) + " / " + c.buffer);
        Link link;
        link.reply.fill('\0');
        std::strcpy(link.reply.buf, c.buffer);
        EXPECT_EQ(link.engine.replyMatchesCommand(c.cmd, link.reply.buf), c.accepted);
        EXPECT_STREQ(link.reply.buf, c.after);
    }
}

// Every command of the controller against a reply echoing every other command's letters on
// the same axis, plain and in the '#' form: only the same letters answer. Where one command's
// letters begin another's ("v" and "ve"), the longer echo answers only the longer command.
TEST(ExchangeMatch, NoCommandTakesAnotherCommandsEcho) {
    const char* const kCommands[] = {
        "<1d1>", "<1d-1>", "<1zs?>", "<1a?>", "<2a?>", "<1v?>", "<2v?>", "<1zv?>",
        "<1la51.500000>", "<1lt48.000000>", "<1lh-3.000000>", "<1p?>", "<2p?>", "<1y90.000000>",
        "<2y-12.250000>", "<1ve15.041069>", "<2ve0.000000>", "<1p30.500000>", "<2p-45.000000>",
        "<1p0.0>", "<2p0.0>", "<1t?>", "<2t?>", "<1v-7.500000>", "<2v120.000000>", "<1x>", "<2x>",
    };
    auto letters = [](const std::string& cmd) {
        size_t n = 2;
        while (n < cmd.size() && std::isalpha(static_cast<unsigned char>(cmd[n])))
            ++n;
        return cmd.substr(2, n - 2);
    };
    int nPrefixPairs = 0;
    for (const std::string cmd : kCommands) {
        for (const std::string other : kCommands) {
            const std::string mine = letters(cmd), theirs = letters(other);
            const bool bPrefix = theirs.size() > mine.size() && theirs.compare(0, mine.size(), mine) == 0;
            nPrefixPairs += bPrefix;
            for (const std::string value : {"", "0", "-1.5"}) {
                for (const char* pszForm : {"", "#"}) {
                    const std::string frame = cmd.substr(0, 2) + pszForm + theirs + value;
                    SCOPED_TRACE(cmd + " / " + frame);
                    Link link;
                    link.reply.fill('\0');
                    std::strcpy(link.reply.buf, frame.c_str());
                    // A query's answer carries a value where a set shares its letters (p, v); a
                    // set's is its letters or its echo.
                    const std::string arg = cmd.substr(2 + mine.size(), cmd.size() - 3 - mine.size());
                    const bool bShared = mine == "p" || mine == "v";
                    const bool bAnswer = arg == "?" ? !value.empty() || !bShared : value.empty() || value == arg;
                    EXPECT_EQ(link.engine.replyMatchesCommand(cmd.c_str(), link.reply.buf),
                              mine == theirs && bAnswer);
                }
            }
        }
    }
    EXPECT_EQ(nPrefixPairs, 8) << "v/ve on each axis: <1v?>, <1v-7.5>, <2v?>, <2v120> each "
                                  "against one ve command";
}

// The line that showed the fault: the controller's late duplicate of the answer to a tracking
// command arrives while a move waits for its own answer.
TEST(ExchangeMatch, LateTrackingEchoIsNotTheMovesAnswer) {
    Link link;
    // The first piece, "<2ve>", is 5 bytes and ends in '>', so it is read as a reply of its own.
    // It has to be dropped as stale; the real answer 20 ms later is found by the reread.
    link.port.on("<2v-3850.513572>", Reply("<2ve><2v>").inChunks({5}, 20));
    EXPECT_EQ(link.tryOnce("<2v-3850.513572>", false), kOk);
    EXPECT_EQ(link.reply.text(), "<2v");
    EXPECT_EQ(link.traces(2, "Mismatched response"), 1);

    // In the drain of a later try, the same late echo ends the drain and keeps the answer.
    Link later;
    later.port.arrive("<2v>");
    later.port.arrive("<2ve>", 100);
    EXPECT_EQ(later.tryOnce("<2v-3850.513572>", true), kOk);
    EXPECT_EQ(later.reply.text(), "<2v");
    EXPECT_EQ(later.traces(1, "did not match or failed to read"), 1);
}

// The first call moves "<1p2" to the front and traces that. The second finds it there already, so
// checking the same buffer twice neither changes it nor traces a second recovery.
TEST(ExchangeMatch, MovedBufferMatchesAgainWithoutAnotherMove) {
    Link link;
    link.reply.fill('\0');
    std::strcpy(link.reply.buf, "<1p1<1p2");
    ASSERT_TRUE(link.engine.replyMatchesCommand(kQuery, link.reply.buf));
    ASSERT_TRUE(link.engine.replyMatchesCommand(kQuery, link.reply.buf));
    EXPECT_STREQ(link.reply.buf, "<1p2");
    EXPECT_EQ(link.traces(2, "Recovered matching reply"), 1);
}

TEST(ExchangeMatch, BufferWithoutNulIsNotAReply) {
    Link link;
    // Without a NUL the text has no end inside the buffer, and a search for its last '<' could run
    // past it. Such a buffer is refused.
    link.reply.fill('<');
    EXPECT_FALSE(link.engine.replyMatchesCommand(kQuery, link.reply.buf));
}

}  // namespace

// --- A duplicate after the next command's purge ------------------------------------------------

// The controller's time, as the host's tick counter gives it.
class VirtualTicks : public HostTickCounter {
public:
    explicit VirtualTicks(VirtualClock& clock) : m_clock(clock) {}
    int elapsedMs() override { return static_cast<int>(m_clock.nowMs); }

private:
    VirtualClock& m_clock;
};

struct SettleCase {
    const char* name;
    const char* first;   // answered at once, and its answer again dupMs later
    const char* firstReply;
    const char* second;  // sent 10 ms after the first's answer was taken
    Reply secondReply;   // silence: the controller never got it
    int result;
    bool waited;         // the second command waited for the first's duplicate
};

// A set command's answer is only its letters: a late copy of the last one must never be
// taken for the next command of the same form, least of all one the controller never got.
TEST(ExchangeSettle, ADuplicateOfTheLastAnswerNeverConfirmsTheNextCommandOfItsForm) {
    const SettleCase cases[] = {
        {"lost set after a set", "<1v5.000000>", "<1v>", "<1v-5.000000>", silence(), kErrNoValidReply, true},
        {"answered set after a set", "<1v5.000000>", "<1v>", "<1v-5.000000>", Reply("<1v>"), kOk, true},
        // A query never takes bare letters, so it never waits: the goto's copy is read past.
        {"position poll after a goto: no wait", "<1p30.000000>", "<1p>", "<1p?>", Reply("<1p30.000000>"), kOk,
         false},
        {"# form of the bare letters", "<1v5.000000>", "<1#v>", "<1v-5.000000>", silence(), kErrNoValidReply, true},
        // An answer with a value is a query's: the goto after it keeps its timing.
        {"goto after a position poll: no wait", "<1p?>", "<1p45.000000>", "<1p30.000000>", Reply("<1p>"), kOk,
         false},
        {"the same poll again: no wait", "<1p?>", "<1p45.000000>", "<1p?>", Reply("<1p45.100000>"), kOk, false},
        {"the same stop again: no wait", "<1x>", "<1x>", "<1x>", Reply("<1x>"), kOk, false},
        {"another axis: no wait", "<1v5.000000>", "<1v>", "<2v-5.000000>", Reply("<2v>"), kOk, false},
        {"tracking after a move: no wait", "<1v5.000000>", "<1v>", "<1ve15.041069>", Reply("<1ve>"), kOk, false},
    };
    for (const SettleCase& c : cases) {
        SCOPED_TRACE(c.name);
        Link link;
        VirtualTicks ticks(link.clock);
        link.engine.pTickCounter = &ticks;
        link.port.arrive("<2x>", 0);  // a line that has shown a late answer
        link.port.on(c.first, c.firstReply);
        ASSERT_EQ(link.send(c.first), kOk);
        link.port.arrive(c.firstReply, 200);  // the duplicate, 200 ms after the answer
        link.clock.nowMs += 10;
        link.port.on(c.second, c.secondReply);
        const int64_t before = link.sleeper.totalMs;
        EXPECT_EQ(link.send(c.second), c.result);
        if (c.result == kOk) {
            EXPECT_EQ(link.reply.text(), std::string(c.secondReply.bytes, 0, c.secondReply.bytes.size() - 1));
        }
        EXPECT_EQ(link.traces(2, "waiting 290 ms for a late duplicate"), c.waited ? 1 : 0);
        if (!c.waited && c.result == kOk) {
            EXPECT_LT(link.sleeper.totalMs - before, 200) << "the second command waited";
        }
    }
}

// Until the line shows a late or extra answer, sets of one form go out at once (a pulse's
// end and the chosen rate after it); from the first one on, they wait.
TEST(ExchangeSettle, OnlyALineThatShowedALateAnswerSettles) {
    Link link;
    VirtualTicks ticks(link.clock);
    link.engine.pTickCounter = &ticks;
    link.port.always("<1ve15.041069>", "<1ve>").always("<1ve14.511415>", "<1ve>");
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(link.send("<1ve15.041069>"), kOk);
        ASSERT_EQ(link.send("<1ve14.511415>"), kOk);
    }
    EXPECT_EQ(link.traces(2, "for a late duplicate"), 0);
    EXPECT_LT(link.clock.nowMs, 100);
    link.port.arrive("<1ve>", 0);  // a late copy, waiting at the next purge
    ASSERT_EQ(link.send("<1ve15.041069>"), kOk);
    ASSERT_EQ(link.send("<1ve14.511415>"), kOk);
    EXPECT_EQ(link.traces(2, "for a late duplicate"), 1);
}

// Without a tick counter the engine cannot tell how long ago the last answer came: it waits
// the whole settle time.
TEST(ExchangeSettle, WithoutATickCounterTheWholeSettleTimeIsWaited) {
    Link link;
    link.port.arrive("<2x>", 0);  // a line that has shown a late answer
    link.port.on("<1ve0.000000>", "<1ve>");
    link.port.on("<1ve15.041069>", "<1ve>");
    ASSERT_EQ(link.send("<1ve0.000000>"), kOk);
    ASSERT_EQ(link.send("<1ve15.041069>"), kOk);
    EXPECT_EQ(link.traces(2, "waiting 300 ms for a late duplicate"), 1);
    // Each answer is waited out once: a park after a goto waits, position polls never do.
    link.port.on("<1p30.000000>", "<1p>");
    link.port.on("<1p0.0>", "<1p>");
    link.port.always("<1p?>", "<1p30.000000>");
    ASSERT_EQ(link.send("<1p30.000000>"), kOk);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(link.send("<1p?>"), kOk);
    ASSERT_EQ(link.send("<1p0.0>"), kOk);
    ASSERT_EQ(link.send("<1p?>"), kOk);
    EXPECT_EQ(link.traces(2, "waiting 300 ms for a late duplicate"), 2);
}
