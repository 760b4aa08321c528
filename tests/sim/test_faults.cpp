/*
 * Checks what a FaultInjector makes of controller replies: which kind of fault it picks and which
 * bytes go out after which delay. Two reply shapes are fed to decide(), one carrying a value and
 * one that only echoes its letters, and the returned FaultDecision is compared with the original
 * text. The injector keeps state between calls, so a result depends on the seed and on the replies
 * decided before it, and counts() tallies the outcomes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Faults.h"

using namespace mirelund::sim;

namespace {

Reply query() {
    Reply r;
    r.text = "<1p45.000000>";
    r.letters = "p";
    r.query = true;
    return r;
}

Reply setter() {
    Reply r;
    r.text = "<2ve>";
    r.axis = '2';
    r.letters = "ve";
    return r;
}

// Slot 0 is FaultKind::None and stays 0; the 30 % left over by the other slots goes out unaltered.
// Another kind would take a further 10 % of that rest.
std::array<double, kFaultKinds> evenShares() {
    std::array<double, kFaultKinds> s{};
    for (std::size_t i = 1; i < kFaultKinds; ++i) s[i] = 0.1;  // 70 % of replies faulted
    return s;
}

// Flattens a decision into one string so that whole sequences compare with a single ==. A dropped
// reply has no writes and gives the bare name.
std::string render(const FaultDecision& d) {
    std::string s = faultName(d.kind);
    for (const Write& w : d.writes) s += "|" + std::to_string(w.delayMs) + ":" + w.bytes;
    return s;
}

TEST(Faults, SameSeedSameFaultsOnTheSameReplies) {
    FaultInjector a(7, evenShares()), b(7, evenShares()), c(8, evenShares());
    std::vector<std::string> ra, rb, rc;
    for (int i = 0; i < 300; ++i) {
        // All three injectors get the same reply, so only the seed can make their sequences
        // differ.
        const Reply r = i % 3 ? setter() : query();
        ra.push_back(render(a.decide(r)));
        rb.push_back(render(b.decide(r)));
        rc.push_back(render(c.decide(r)));
    }
    EXPECT_EQ(ra, rb);
    EXPECT_NE(ra, rc);
    EXPECT_EQ(a.counts(), b.counts());
    for (std::size_t k = 1; k < kFaultKinds; ++k) EXPECT_GT(a.counts()[k], 0u) << faultName(FaultKind(k));
}

TEST(Faults, EachKindPutsTheRightBytesOnTheLine) {
    FaultInjector inj(1, evenShares());
    bool seen[kFaultKinds] = {};
    // At a share of 0.1, 2000 replies give about 200 of each fault, enough to meet both reply
    // shapes.
    for (int i = 0; i < 2000; ++i) {
        const bool q = i % 2;
        const Reply r = q ? query() : setter();
        const FaultDecision d = inj.decide(r);
        seen[static_cast<std::size_t>(d.kind)] = true;
        switch (d.kind) {
            case FaultKind::None:
                ASSERT_EQ(d.writes.size(), 1u);
                EXPECT_EQ(d.writes[0].bytes, r.text);
                EXPECT_EQ(d.writes[0].delayMs, 0.0);
                break;
            case FaultKind::Late:
                ASSERT_EQ(d.writes.size(), 1u);
                EXPECT_EQ(d.writes[0].bytes, r.text);
                EXPECT_GE(d.writes[0].delayMs, 400.0);  // past the driver's 300 ms
                EXPECT_LE(d.writes[0].delayMs, 700.0);
                break;
            case FaultKind::Dup:
                ASSERT_EQ(d.writes.size(), 2u);
                EXPECT_EQ(d.writes[0].bytes, r.text);
                EXPECT_EQ(d.writes[1].bytes, r.text);
                break;
            case FaultKind::Error:
                ASSERT_EQ(d.writes.size(), 1u);
                EXPECT_EQ(d.writes[0].bytes.substr(0, 3), std::string("<") + r.axis + "e");
                break;
            case FaultKind::Hash:
                // The value, where there is one, follows the echoed letters as in the plain form.
                EXPECT_EQ(d.writes.at(0).bytes, q ? "<1#p45.000000>" : "<2#ve>");
                break;
            case FaultKind::Drop: EXPECT_TRUE(d.writes.empty()); break;
            case FaultKind::Stray: {
                const std::string& b = d.writes.at(0).bytes;
                // Without this check a shorter write would wrap the unsigned subtraction below.
                ASSERT_GT(b.size(), r.text.size());
                const std::string noise = b.substr(0, b.size() - r.text.size());
                EXPECT_EQ(b.substr(noise.size()), r.text);
                EXPECT_EQ(noise.find_first_of("<>"), std::string::npos) << noise;
                break;
            }
            case FaultKind::LineEnd: EXPECT_EQ(d.writes.at(0).bytes, r.text + "\r\n"); break;
        }
    }
    // Starts at 0, unlike the count check above: a kind that was not drawn would leave its case
    // untested.
    for (std::size_t k = 0; k < kFaultKinds; ++k) EXPECT_TRUE(seen[k]) << faultName(FaultKind(k));
}

TEST(Faults, NoSharesNoFaults) {
    FaultInjector inj(99, {});
    for (int i = 0; i < 100; ++i) EXPECT_EQ(inj.decide(query()).kind, FaultKind::None);
    EXPECT_EQ(inj.counts()[0], 100u);
}

}  // namespace
