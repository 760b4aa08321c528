// Instructions per exchange, counted by callgrind, against a port that answers at once (no
// sleeps, no system calls: the driver's own work only). Collection is switched on around the
// loop only; bench/run.sh reads the total from callgrind's output and divides.
//
//   valgrind --tool=callgrind --collect-atstart=no perf_instructions KIND N
//   KIND: exchange (a bare "<1p?>" and its reply), position (the query read back as a number),
//         goto (a goto frame formatted from its value)

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
#define RUNNING_ON_VALGRIND 0
#endif

#include "InstantSerialPort.h"
#include "mount/Mirelund.h"

int main(int argc, char** argv) {
    const char* kind = argc > 1 ? argv[1] : "exchange";
    const long n = argc > 2 ? std::atol(argv[2]) : 10000;
    InstantRig rig;
    ReplyBuffer szResp;
    double d = 0.0;
    int failures = 0;
    rig.engine.MirelundSendCommand("<1p?>", szResp);  // first-call costs outside the count
    CALLGRIND_TOGGLE_COLLECT;
    if (std::strcmp(kind, "position") == 0)
        for (long i = 0; i < n; ++i) failures += rig.engine.queryAxisPosition(1, d, szResp) != 0;
    else if (std::strcmp(kind, "goto") == 0)
        for (long i = 0; i < n; ++i) failures += rig.engine.gotoAxisAngle(2, -123.456789, szResp) != 0;
    else
        for (long i = 0; i < n; ++i) failures += rig.engine.MirelundSendCommand("<1p?>", szResp) != 0;
    CALLGRIND_TOGGLE_COLLECT;
    std::printf("%s %ld exchanges, %ld writes, %d failed%s\n", kind, n, rig.port.nWrites - 1, failures,
                RUNNING_ON_VALGRIND ? "" : " (not under callgrind: nothing counted)");
    return failures ? 1 : 0;
}
