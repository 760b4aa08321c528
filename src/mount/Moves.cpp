// Open-loop moves: one axis at one of the thirteen fixed rates until the move is ended.
#include "../common/ResultCodes.h"
#include "Mirelund.h"

int Mirelund::startOpenLoopMove(int nDirection, int nRateIndex) {
    // No command and no speed exist for other values; nothing of them is kept either.
    if (!isOpenLoopMove(nDirection, nRateIndex))
        return kErrCommandFailed;
    nMoveDirection = nDirection;

    const double x = rateValues[nRateIndex] * SiderealRate;
    const double s = bNorthern ? 1.0 : -1.0;
    ReplyBuffer szResp;
    // North and south drive the declination axis at the bare rate, with no side sign; east
    // and west run the RA axis at the hemisphere's sidereal rate plus or minus the rate,
    // whether tracking was on or not.
    int nErr = kOk;
    switch (nDirection) {
    case 0: nErr = moveAxisAtVelocity(2, -x, szResp); break;
    case 1: nErr = moveAxisAtVelocity(2, x, szResp); break;
    case 2: nErr = moveAxisAtVelocity(1, s * SiderealRate + x, szResp); break;
    default: nErr = moveAxisAtVelocity(1, s * SiderealRate - x, szResp); break;
    }
    return nErr == kOk ? kOk : kErrCommandFailed;
}
