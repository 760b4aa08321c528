// The soak's line check on small hand-made logs: it must pass an honest line, and see a reply
// taken for the wrong command or from an earlier sending, or bytes the mount never wrote.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LineCheck.h"

namespace {

// Builds the two logs of one scenario by hand: sim is the mount's side, wire the driver's. Nothing
// ties the two together, so a case can make them disagree on purpose. Each method returns *this to
// allow chaining from a temporary; the finished chain is copied into the case table before that
// temporary dies.
struct Line {
    std::string sim, wire;
    std::vector<std::size_t> boundaries;  // where an operation begins in the wire log
    // Must be called before the host lines of its operation, since it records the wire log's
    // length so far as a byte offset. In the failed query case the first call stores 0 and the
    // second 72, after two lines of 36 bytes each.
    Line& operation() {
        boundaries.push_back(wire.size());
        return *this;
    }
    // The frame goes into the JSON string unescaped, so it must hold no quote or backslash. Times
    // are written with six decimals: 0.3 becomes 0.300000.
    Line& rx(double t, const std::string& frame) {
        sim += "{\"t\":" + std::to_string(t) + ",\"dir\":\"rx\",\"frame\":\"" + frame + "\"}\n";
        return *this;
    }
    // cmd names the command being answered, which need not be the last one received: a goto's
    // duplicate echo can follow the next query's rx and still carry the goto. bytes may start with
    // noise, or be empty for a dropped reply.
    Line& tx(double t, const std::string& bytes, const std::string& cmd, const std::string& fault = "none") {
        sim += "{\"t\":" + std::to_string(t) + ",\"dir\":\"tx\",\"frame\":\"" + bytes + "\",\"fault\":\"" +
               fault + "\",\"cmd\":\"" + cmd + "\",\"reply\":\"\"}\n";
        return *this;
    }
    // Directions are mirrored between the logs: what the driver sends with hostTx is the mount's
    // rx, and the mount's tx comes back as hostRx.
    Line& hostTx(const std::string& bytes) { return host("TX", bytes); }
    Line& hostRx(const std::string& bytes) { return host("RX", bytes); }
    // One call is one read or write, so two frames passed together stand for a backlog fetched at
    // once, while two calls stand for two reads.
    Line& host(const char* dir, const std::string& bytes) {
        // The timestamp is the same on every line, so only the order of the lines tells the
        // sequence. The size counts noise too: "ab<2p2.000000>" is logged as RX 14.
        wire += std::string("2025-01-01T00:00:00.000Z ") + dir + " " + std::to_string(bytes.size()) + " " +
                bytes + "\n";
        return *this;
    }
};

struct Case {
    const char* name;
    Line line;
    // Wrong replies are among the accepted ones: the goto echo case accepts three replies, one of
    // them wrong.
    std::size_t accepted, wrong;
    // True when the check must report an error; the two counts are then not compared.
    bool unreadable;
    // Null skips the check, whereas "" demands that the first command ended without a reply.
    const char* firstReply = nullptr;  // what the first command took, when it matters
};

TEST(LineCheck, SeesEveryReplyTakenForTheWrongCommand) {
    // Sends and accepted replies are not one to one. The backlog case sends <1x> twice and <1t?>
    // once but expects 2 accepted, because a repeat before an answer is a retry of the same
    // command. An error reply does not end a command either: the query sent again after <1e0>
    // gives 1 accepted, not 2.
    const std::vector<Case> cases = {
        {"an honest poll, noise before one reply",
         Line{}.rx(0.0, "<1p?>").tx(0.0, "<1p1.000000>", "<1p?>")
             .rx(0.01, "<2p?>").tx(0.01, "ab<2p2.000000>", "<2p?>", "stray")
             .hostTx("<1p?>").hostRx("<1p1.000000>").hostTx("<2p?>").hostRx("ab<2p2.000000>"),
         2, 0, false},
        {"an error reply, then the resend's answer",
         Line{}.rx(0.0, "<1p?>").tx(0.0, "<1e0>", "<1p?>", "error")
             .rx(0.01, "<1p?>").tx(0.01, "<1p1.000000>", "<1p?>")
             .hostTx("<1p?>").hostRx("<1e0>").hostTx("<1p?>").hostRx("<1p1.000000>"),
         1, 0, false},
        {"a backlog read together: the newest frame counts",
         Line{}.rx(0.0, "<1x>").rx(0.3, "<1x>").tx(0.31, "<1x>", "<1x>", "late").tx(0.31, "<1x>", "<1x>")
             .rx(0.4, "<1t?>").tx(0.4, "<1t0>", "<1t?>")
             .hostTx("<1x>").hostTx("<1x>").hostRx("<1x><1x>").hostTx("<1t?>").hostRx("<1t0>"),
         2, 0, false},
        {"the drain after a late reply takes the first frame of what it read",
         Line{}.rx(0.0, "<1p?>").rx(0.3, "<1p?>").rx(0.6, "<1p?>")
             .tx(0.64, "<1p1.000000>", "<1p?>", "late").tx(0.64, "<1p2.000000>", "<1p?>", "dup")
             .tx(0.7, "<1p2.000000>", "<1p?>", "dup").tx(0.7, "<1p3.000000>", "<1p?>")
             .rx(0.9, "<2p?>").tx(0.9, "<2p5.000000>", "<2p?>")
             .hostTx("<1p?>").hostTx("<1p?>").hostTx("<1p?>").hostRx("<1p1.000000><1p2.000000>")
             .hostRx("<1p2.000000><1p3.000000>").hostTx("<2p?>").hostRx("<2p5.000000>"),
         2, 0, false, "<1p2.000000>"},
        {"a drain read with noise first keeps the reply it had",
         Line{}.rx(0.0, "<1p?>").rx(0.3, "<1p?>")
             .tx(0.4, "<1p1.000000>", "<1p?>", "late").tx(0.4, "ab<1p2.000000>", "<1p?>", "stray")
             .rx(0.9, "<2p?>").tx(0.9, "<2p5.000000>", "<2p?>")
             .hostTx("<1p?>").hostTx("<1p?>").hostRx("<1p1.000000>").hostRx("ab<1p2.000000>")
             .hostTx("<2p?>").hostRx("<2p5.000000>"),
         2, 0, false, "<1p1.000000>"},
        {"a goto's duplicate echo taken as the position",
         Line{}.rx(0.0, "<1p10.000000>").tx(0.0, "<1p>", "<1p10.000000>", "dup")
             .rx(0.05, "<1p?>").tx(0.06, "<1p>", "<1p10.000000>", "dup").tx(0.06, "<1p3.000000>", "<1p?>")
             .rx(0.1, "<2p?>").tx(0.1, "<2p1.000000>", "<2p?>")
             .hostTx("<1p10.000000>").hostRx("<1p>").hostTx("<1p?>").hostRx("<1p>")
             .hostTx("<2p?>").hostRx("<2p1.000000>"),
         3, 1, false},
        {"the same query twice in a row, each answered: two commands",
         Line{}.rx(0.0, "<1p?>").tx(0.0, "<1p1.000000>", "<1p?>").rx(0.01, "<1p?>").tx(0.01, "<1p2.000000>", "<1p?>")
             .hostTx("<1p?>").hostRx("<1p1.000000>").hostTx("<1p?>").hostRx("<1p2.000000>"),
         2, 0, false, "<1p1.000000>"},
        {"a query that failed, then the next operation's same query",
         Line{}.rx(0.0, "<1p?>").tx(0.0, "", "<1p?>", "drop").rx(0.3, "<1p?>").tx(0.3, "", "<1p?>", "drop")
             .rx(2.0, "<1p?>").tx(2.0, "<1p2.000000>", "<1p?>")
             .operation().hostTx("<1p?>").hostTx("<1p?>").operation().hostTx("<1p?>").hostRx("<1p2.000000>"),
         1, 0, false, ""},
        {"a tracking command's late duplicate passed over by the move after it",
         Line{}.rx(0.0, "<2ve0.000000>").tx(0.0, "<2ve>", "<2ve0.000000>", "dup")
             .rx(0.05, "<2v-3850.513572>").tx(0.06, "<2ve>", "<2ve0.000000>", "dup")
             .tx(0.06, "<2v>", "<2v-3850.513572>")
             .hostTx("<2ve0.000000>").hostRx("<2ve>").hostTx("<2v-3850.513572>").hostRx("<2ve>")
             .hostRx("<2v>"),
         2, 0, false},
        {"'#'-form replies to queries",
         Line{}.rx(0.0, "<1p?>").tx(0.0, "<1#p1.000000>", "<1p?>", "hash")
             .rx(0.01, "<1ve0.000000>").tx(0.01, "<1#ve>", "<1ve0.000000>", "hash")
             .hostTx("<1p?>").hostRx("<1#p1.000000>").hostTx("<1ve0.000000>").hostRx("<1#ve>"),
         2, 0, false, "<1#p1.000000>"},
        {"bytes the mount never wrote",
         Line{}.rx(0.0, "<1p?>").tx(0.0, "<1p1.000000>", "<1p?>").hostTx("<1p?>").hostRx("<1p9.000000>"),
         0, 0, true},
        {"a frame the mount never received",
         Line{}.rx(0.0, "<1p?>").tx(0.0, "<1p1.000000>", "<1p?>").hostTx("<2p?>"), 0, 0, true},
    };
    for (const Case& c : cases) {
        // Names the case in a failure's output, as all cases share the same assertions.
        SCOPED_TRACE(c.name);
        const soak::LineCheck r = soak::checkLine(c.line.sim, c.line.wire, c.line.boundaries);
        EXPECT_EQ(!r.error.empty(), c.unreadable) << r.error;
        if (c.unreadable) continue;
        EXPECT_EQ(r.accepted, c.accepted);
        EXPECT_EQ(r.wrong, c.wrong) << (r.wrongDetails.empty() ? "" : r.wrongDetails.front());
        if (c.firstReply) {
            // at() throws if no command was found, which fails the test instead of reading past
            // the end.
            EXPECT_EQ(r.commands.at(0).reply, c.firstReply);
        }
        // Three equal sends under two boundaries must give two commands: the unanswered pair is
        // one, and the third stands alone although its frame is the same.
        if (!c.line.boundaries.empty()) {
            EXPECT_EQ(r.commands.size(), c.line.boundaries.size()) << "no command spans an operation";
        }
    }
}

// The same query's earlier answer, written after the query went out again, has the bytes of
// this answer and was not in the port at the purge: counted apart, as stale, not as wrong.
TEST(LineCheck, AnEarlierSendingsAnswerAfterThePurgeIsStale) {
    // In both logs the reply taken fits the query, so only the simulator's order gives it away. In
    // the first, <1p1.000000> answers the sending at 0.0 but is written at 0.03, after the query
    // came in again at 0.02, whose own answer is <1p2.000000>. That answer never appears in the
    // wire log, which must not count as an error.
    const std::vector<Line> lines = {
        // a late reply to a poll whose tries gave up, taken by the next poll of the same axis
        Line{}.rx(0.0, "<1p?>").rx(0.01, "<1t?>").rx(0.02, "<1p?>")
            .tx(0.03, "<1p1.000000>", "<1p?>", "late").tx(0.03, "<1t0>", "<1t?>").tx(0.03, "<1p2.000000>", "<1p?>")
            .rx(0.1, "<2p?>").tx(0.1, "<2p5.000000>", "<2p?>")
            .hostTx("<1p?>").hostTx("<1t?>").hostTx("<1p?>").hostRx("<1p1.000000>")
            .hostTx("<2p?>").hostRx("<2p5.000000>"),
        // a poll's duplicate answer, still on its way when the same poll goes out again
        Line{}.rx(0.0, "<1t?>").tx(0.0, "<1t1>", "<1t?>", "dup")
            .rx(0.02, "<1t?>").tx(0.03, "<1t1>", "<1t?>", "dup").tx(0.03, "<1t0>", "<1t?>")
            .hostTx("<1t?>").hostRx("<1t1>").hostTx("<1t?>").hostRx("<1t1>"),
    };
    for (const Line& line : lines) {
        const soak::LineCheck r = soak::checkLine(line.sim, line.wire);
        // Stops the whole test here, since the counts mean nothing once the logs could not be
        // matched.
        ASSERT_TRUE(r.error.empty()) << r.error;
        EXPECT_EQ(r.wrong, 0u) << (r.wrongDetails.empty() ? "" : r.wrongDetails.front());
        EXPECT_EQ(r.stale, 1u);
        EXPECT_EQ(r.staleDetails.size(), 1u);
    }
}

// An echo repeats the command's digit and letters without its value, so v and ve must not be mixed
// up. A '#' after the digit changes neither the match nor the value, and an error reply counts as
// an answer to a query. The values compare exactly because -75.5 and 10800 have exact binary
// forms.
TEST(LineCheck, EchoesAndValuesInBothForms) {
    EXPECT_TRUE(soak::answers("<2v-1.000000>", "<2v>"));
    EXPECT_FALSE(soak::answers("<2v-1.000000>", "<2ve>"));
    EXPECT_FALSE(soak::answers("<2v?>", "<2#ve0.000000>"));
    EXPECT_TRUE(soak::answers("<2ve0.000000>", "<2#ve>"));
    EXPECT_TRUE(soak::answers("<1zs?>", "<1zs10800>"));
    EXPECT_FALSE(soak::answers("<1zs?>", "<1zv2.35>"));
    EXPECT_TRUE(soak::answers("<1p?>", "<1e0>"));
    EXPECT_EQ(soak::replyValue("<1p-75.500000>"), -75.5);
    EXPECT_EQ(soak::replyValue("<1#p-75.500000>"), -75.5);
    EXPECT_EQ(soak::replyValue("<1#zs10800.000000>"), 10800.0);
}

// The log holds only the summary record and the wire log is empty, so the figures can come from
// nowhere else. Replies without a fault are listed too, under "none", which is why the eight
// counts add up to the 48 replies.
TEST(LineCheck, ReadsTheSimulatorsSummary) {
    const std::string sim =
        "{\"t\":1.000000,\"summary\":{\"frames\":48,\"replies\":48,\"discarded_bytes\":0,\"overflow\":0,"
        "\"faults\":{\"none\":19,\"late\":2,\"dup\":5,\"error\":4,\"hash\":3,\"drop\":6,\"stray\":4,\"lineend\":5}}}\n";
    const soak::LineCheck r = soak::checkLine(sim, "");
    EXPECT_EQ(r.simFrames, 48u);
    EXPECT_EQ(r.faults.at("late"), 2);
    EXPECT_EQ(r.faults.at("lineend"), 5);
    EXPECT_EQ(r.faults.at("none"), 19);
}

}  // namespace
