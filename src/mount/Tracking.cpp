// The tracking command, the one place tracking speeds go to the mount, and the motion state.
#include <cmath>

#include "../common/ResultCodes.h"
#include "../common/Trace.h"
#include "Mirelund.h"

namespace {
// Stored as the RA rate while tracking is off; never sent.
constexpr double kRaRateWhenOff = 15.0410681;
}  // namespace

int Mirelund::setTrackingRates(bool bTrackingOn, bool bIgnoreRates, double dRaRateArg,
                               double dDecRateArg) {
    const double s = bNorthern ? 1.0 : -1.0;
    // Rates that are used must be numbers: nothing is stored or sent for a rate that would
    // turn into a speed no frame can carry.
    if (bTrackingOn && !bIgnoreRates && (!std::isfinite(dRaRateArg) || !std::isfinite(dDecRateArg)))
        return kErrNoValidReply;
    double dAxis1Speed, dAxis2Speed;
    if (!bTrackingOn) {
        bTracking = false;
        dRaRate = kRaRateWhenOff;
        dDecRate = 0.0;
        dAxis1Speed = 0.0;
        dAxis2Speed = 0.0;
    } else if (bIgnoreRates) {
        bTracking = true;
        dRaRate = 0.0;
        dDecRate = 0.0;
        dAxis1Speed = s * SiderealRate;
        dAxis2Speed = 0.0;
    } else {
        bTracking = true;
        dRaRate = dRaRateArg;
        dDecRate = dDecRateArg;
        dAxis1Speed = s * (SiderealRate - dRaRateArg);
        // The declination axis runs the other way on a single arm and beyond the pole; a
        // zero rate keeps its sign, so the mount sees -0.000000 there.
        const bool bNormalSide = nMountType != 0 && !bBeyondPole.load();
        dAxis2Speed = bNormalSide ? dDecRateArg : -dDecRateArg;
    }

    ReplyBuffer szResp;
    int nErr = setTrackingVelocity(1, dAxis1Speed, szResp);
    if (nErr != kOk)
        return nErr;
    return setTrackingVelocity(2, dAxis2Speed, szResp);
}

int Mirelund::isSlewToComplete(bool& bComplete) {
    bComplete = false;
    ReplyBuffer szResp;
    bool bMoving = false;
    int nErr = queryAxisMoving(1, bMoving, szResp);
    if (nErr != kOk)
        return nErr;
    log(this, kTraceRoutine, "[Mirelund::isSlewToComplete] RA szResp : %s\n", szResp);
    if (bMoving)
        return kOk;

    nErr = queryAxisMoving(2, bMoving, szResp);
    if (nErr != kOk)
        return nErr;
    log(this, kTraceRoutine, "[Mirelund::isSlewToComplete] DEC szResp : %s\n", szResp);
    bComplete = !bMoving;
    return kOk;
}
