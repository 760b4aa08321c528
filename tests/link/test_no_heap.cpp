// The exchange and the command set run on fixed buffers: a thousand exchanges of every kind
// (answered at once, answered only after a silent try, formatted with a value, read back as a
// number) allocate nothing. The global allocator is replaced to count, and counts only while
// the exchanges run.

#include <gtest/gtest.h>

#include "CountingAllocator.h"
#include "InstantSerialPort.h"
#include "mount/Mirelund.h"
#include "common/ResultCodes.h"

namespace {

struct Counting {
    Counting() {
        g_allocations = 0;
        g_counting = true;
    }
    ~Counting() { g_counting = false; }
};

TEST(ExchangeHeap, AThousandExchangesAllocateNothing) {
    InstantRig rig;
    ReplyBuffer szResp;
    double dAngle = 0.0;
    int nFailures = 0;
    long nAllocations = 0;
    {
        Counting counting;
        for (int i = 0; i < 1000; ++i) {
            if (i % 10 == 9)
                rig.port.nSilentWrites = 1;  // a retry with its drain
            switch (i % 4) {
            case 0: nFailures += rig.engine.MirelundSendCommand("<1p?>", szResp) != kOk; break;
            case 1: nFailures += rig.engine.queryAxisPosition(2, dAngle, szResp) != kOk; break;
            case 2: nFailures += rig.engine.gotoAxisAngle(1, -123.456789, szResp) != kOk; break;
            default: nFailures += rig.engine.setTrackingVelocity(1, SiderealRate, szResp) != kOk; break;
            }
        }
        nAllocations = g_allocations.load();
    }
    EXPECT_EQ(nFailures, 0);
    EXPECT_EQ(dAngle, 45.123456);
    EXPECT_GT(rig.sleeper.nSleptMs, 0) << "the retries ran";
    EXPECT_EQ(nAllocations, 0);

    // The counter itself works.
    {
        Counting counting;
        delete new int(1);
        nAllocations = g_allocations.load();
    }
    EXPECT_EQ(nAllocations, 1);
}

}  // namespace
