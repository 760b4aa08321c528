// Heap allocations per exchange: the global operator new is replaced to count, and counts only
// while the exchanges run. Every kind of exchange: answered at once, a silent try answered on
// the second with its drain, a frame formatted with a value, a reply read back as a number.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "CountingAllocator.h"
#include "InstantSerialPort.h"
#include "mount/Mirelund.h"

int main(int argc, char** argv) {
    const long n = argc > 1 ? std::atol(argv[1]) : 40000;
    InstantRig rig;
    ReplyBuffer szResp;
    double d = 0.0;
    int failures = 0;
    g_counting = true;
    for (long i = 0; i < n; ++i) {
        if (i % 10 == 9) rig.port.nSilentWrites = 1;
        switch (i % 4) {
            case 0: failures += rig.engine.MirelundSendCommand("<1p?>", szResp) != 0; break;
            case 1: failures += rig.engine.queryAxisPosition(2, d, szResp) != 0; break;
            case 2: failures += rig.engine.gotoAxisAngle(1, -123.456789, szResp) != 0; break;
            default: failures += rig.engine.setTrackingVelocity(1, SiderealRate, szResp) != 0; break;
        }
    }
    g_counting = false;
    const long allocations = g_allocations.load();
    std::printf("heap allocations per exchange: %.6f (%ld in %ld exchanges of %ld commands, %d failed)\n",
                double(allocations) / double(rig.port.nWrites), allocations, rig.port.nWrites, n, failures);
    return failures ? 1 : 0;
}
