// Open-loop moves, the rate table's faces and guiding.
#include "MountTest.h"

#include <cstring>

namespace {

const Frames kSidereal = {"<1ve15.041069>", "<2ve0.000000>"};

class OpenLoopMove : public MountTest {};

// The frames show the rule. Directions 0 and 1 drive axis 2 at minus and plus the rate, while 2
// and 3 add it to or take it from the sidereal rate on axis 1. Rate 1 is a quarter of sidereal, so
// direction 2 gives 15.041069 + 3.760267 = 18.801336. In the south only the sidereal part changes
// sign, which leaves about -11.2808. Rate 3 equals sidereal, so direction 3 cancels it to zero.
TEST_F(OpenLoopMove, OneCommandPerDirectionAndRate) {
    struct Case {
        bool bNorthern;
        int nDirection, nRate;
        const char* frame;
    } cases[] = {
        {true, 0, 1, "<2v-3.760267>"},   {true, 1, 1, "<2v3.760267>"},
        {true, 2, 1, "<1v18.801336>"},   {true, 3, 1, "<1v11.280801>"},
        {false, 0, 1, "<2v-3.760267>"},  {false, 1, 1, "<2v3.760267>"},
        {false, 2, 1, "<1v-11.280801>"}, {false, 3, 1, "<1v-18.801336>"},
        {true, 3, 3, "<1v0.000000>"},    {true, 1, 12, "<2v7701.027144>"},
    };
    X2Mount& d = linked();
    engine().bBeyondPole = true;  // north and south take no side sign
    // Starting from false lets the check after the loop notice a move that switches tracking on.
    engine().bTracking = false;
    for (const Case& c : cases) {
        clearWire();
        engine().bNorthern = c.bNorthern;
        ASSERT_EQ(d.startOpenLoopMove(c.nDirection, c.nRate), 0);
        EXPECT_EQ(wire(), Frames{c.frame}) << c.bNorthern << c.nDirection << c.nRate;
        EXPECT_EQ(d.currentRateIndex(), c.nRate);
        EXPECT_EQ(engine().nMoveDirection, c.nDirection);
    }
    EXPECT_FALSE(engine().bTracking);  // a move leaves the tracking fields alone
}

TEST_F(OpenLoopMove, MoveOutsideTheTablesSendsNothing) {
    X2Mount& d = linked();
    // Directions run from 0 to 3 and rates from 0 to 12. The first four pairs each step just
    // outside one end while the other value stays valid.
    const int bad[][2] = {{-1, 1}, {4, 1}, {0, -1}, {0, 13}, {2, 1000000}};
    for (const auto& b : bad) {
        EXPECT_EQ(d.startOpenLoopMove(b[0], b[1]), 206) << b[0] << " " << b[1];
        // A new driver starts at index 1, so a refused move must not have stored its rate.
        EXPECT_EQ(d.currentRateIndex(), 1);
    }
    EXPECT_TRUE(wire().empty());
    EXPECT_EQ(rig.logger->messages, std::vector<std::string>(5, "startOpenLoopMove ERROR"));
    EXPECT_EQ(rig.mutex->depth, 0);
}

TEST_F(OpenLoopMove, FailedMoveLogsAndKeepsTheRate) {
    X2Mount& d = linked();
    mount.refuse("<2v");
    EXPECT_EQ(d.startOpenLoopMove(1, 5), 206);
    // A refused command is sent three times before the call gives up. The rate index below is 5
    // all the same, so it is stored even when the move fails.
    EXPECT_EQ(wire(), thrice("<2v60.164275>"));
    EXPECT_EQ(d.currentRateIndex(), 5);
    EXPECT_EQ(rig.logger->messages, std::vector<std::string>{"startOpenLoopMove ERROR"});
}

TEST_F(OpenLoopMove, EndAlwaysLeavesSiderealTracking) {
    X2Mount& d = linked();
    // Tracking is off before the move, which shows that ending it switches sidereal tracking on
    // instead of restoring the earlier state.
    ASSERT_EQ(d.trackingOff(), 0);
    ASSERT_EQ(d.startOpenLoopMove(0, 2), 0);
    clearWire();
    ASSERT_EQ(d.endOpenLoopMove(), 0);
    EXPECT_EQ(wire(), kSidereal);
    EXPECT_TRUE(engine().bTracking);
    EXPECT_EQ(engine().dRaRate, 0.0);

    // Custom rates go in first, so the zeros checked below can only come from the failed end of
    // the move.
    ASSERT_EQ(d.setTrackingRates(true, false, 1.0, 2.0), 0);
    mount.refuse("<2ve");
    EXPECT_EQ(d.endOpenLoopMove(), 206);
    EXPECT_EQ(rig.logger->messages, std::vector<std::string>{"endOpenLoopMove ERROR"});
    EXPECT_EQ(engine().dRaRate, 0.0);  // already sidereal in the fields
    EXPECT_EQ(engine().dDecRate, 0.0);
}

TEST_F(OpenLoopMove, NotLinkedChangesNothing) {
    X2Mount& d = rig.create();
    EXPECT_EQ(d.startOpenLoopMove(0, 5), 215);
    EXPECT_EQ(d.endOpenLoopMove(), 215);
    EXPECT_EQ(d.currentRateIndex(), 1);
    EXPECT_TRUE(rig.port->calls.empty());
    EXPECT_TRUE(rig.logger->messages.empty());
}

class RateNames : public MountTest {};

TEST_F(RateNames, CountAnswersUnderTheLockLinkedOrNot) {
    X2Mount& d = rig.create();
    EXPECT_EQ(d.rateCount(), 13);
    EXPECT_EQ(rig.mutex->locks, 1);
    EXPECT_EQ(rig.mutex->depth, 0);
}

// Names go into a buffer with canary bytes around the size the caller gives.
TEST_F(RateNames, NeverWritesPastTheCallersSize) {
    X2Mount& d = rig.create();
    struct Case {
        int nRate, nSize;
        const char* expect;  // nullptr: refused, buffer untouched
    } cases[] = {
        {3, 32, "1x (siderial)"},
        {3, 14, "1x (siderial)"},  // exactly fits with its zero byte
        {3, 13, "1x (siderial"},   // one short: cut, still a string
        {12, 2, "5"},
        {0, 1, ""},
        {13, 32, nullptr},
        {-1, 32, nullptr},
        {0, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.nRate) + " into " + std::to_string(c.nSize));
        char buffer[48];
        std::memset(buffer, '#', sizeof buffer);
        // Eight canary bytes lie before the output and 40 bytes follow its start, so the largest
        // size, 32, still leaves eight canaries behind it.
        char* pOut = buffer + 8;
        const int nResult = d.rateNameFromIndexOpenLoopMove(c.nRate, pOut, c.nSize);
        for (int i = 0; i < 8; ++i)
            ASSERT_EQ(buffer[i], '#') << "before, " << i;
        for (char* p = pOut + c.nSize; p < buffer + sizeof buffer; ++p)
            ASSERT_EQ(*p, '#') << "past the size, " << (p - pOut);
        if (!c.expect) {
            EXPECT_EQ(nResult, 206);
            EXPECT_EQ(pOut[0], '#');
            continue;
        }
        EXPECT_EQ(nResult, 0);
        EXPECT_STREQ(pOut, c.expect);
        // The rest of the caller's size is filled with zeros, not just terminated.
        for (int i = static_cast<int>(std::strlen(c.expect)); i < c.nSize; ++i)
            EXPECT_EQ(pOut[i], '\0') << "zero fill at " << i;
    }
    EXPECT_EQ(rig.logger->messages,
              std::vector<std::string>(3, "rateNameFromIndexOpenLoopMove ERROR"));
    // Names are handed out without the lock, unlike the count.
    EXPECT_EQ(rig.mutex->locks, 0);
}

TEST_F(RateNames, PulseGuideHandsOutTheGuideRateAndTheMoveFace) {
    rig.settings->values["MirelundMount/GuideRate"] = "2";
    X2Mount& d = rig.create();
    // The first pass runs unlinked; linked() at its end makes the second pass repeat the same
    // answers with a link.
    for (int nPass = 0; nPass < 2; ++nPass) {
        int nRate = -1;
        OpenLoopMoveInterface* pFace = nullptr;
        EXPECT_EQ(d.pulseGuideSetup(nRate, pFace), 0);
        EXPECT_EQ(nRate, 2);
        EXPECT_EQ(pFace, static_cast<OpenLoopMoveInterface*>(&d));
        linked();
    }
}

}  // namespace
