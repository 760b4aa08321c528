// Slews with their slew-time compensation and end-of-slew correction, abort, and park.
#include <cmath>

#include "../common/ResultCodes.h"
#include "../common/Trace.h"
#include "Geometry.h"
#include "Mirelund.h"

namespace {
// A residual under this many arcseconds after a slew is taken into the pointing offset.
constexpr double kResidualGateArcsec = 100.0;
}  // namespace

int Mirelund::startSlewTo(double dHa, double dDec, double dRa) {
    const geometry::Form form = geometry::slewForm(nMountType, dHa);
    const geometry::AxisAngles target = geometry::skyToAxes(dHa, dDec, bNorthern, form);
    // The position is not read again: the distance runs from the last angle read.
    const double dAxis1Command = geometry::compensatedAxis1(
        target.dAxis1, dAxis1, dAxis1Offset, bNorthern, dAxis1SlewSpeed, dAxis1Accel);
    // Both targets are known before the first goto: a slew that cannot send both sends
    // neither, rather than moving axis 1 and then refusing axis 2.
    if (!std::isfinite(dAxis1Command) || !std::isfinite(target.dAxis2) || !std::isfinite(dRa)) {
        log(this, kTraceError, "startSlewTo: no finite target for dHa %f dDec %f - nothing sent\n",
            dHa, dDec);
        return kErrNoValidReply;
    }

    // Stored before any command, so they describe the request even when a command fails.
    dSlewTargetRa = dRa;
    bAborted = false;

    ReplyBuffer szResp;
    CommandBuffer szSent = {};
    int nErr = gotoAxisAngle(1, dAxis1Command, szResp, &szSent);
    if (nErr != kOk)
        return nErr;
    log(this, kTraceRoutine, "startSlewTo: dHa: %f command: %s response %s\n", dHa, szSent,
        szResp);
    return gotoAxisAngle(2, target.dAxis2, szResp);
}

int Mirelund::finishSlewTo() {
    if (bAborted)
        return kOk;
    ReplyBuffer szResp;
    double dAngle = 0.0;
    int nErr = queryAxisPosition(1, dAngle, szResp);
    if (nErr != kOk)
        return nErr;
    dAxis1 = dAngle;

    // Where the target is now; the sign of its hour angle decides the form again.
    const double dHa = pSkyFacade->hourAngleOf(dSlewTargetRa);
    const geometry::Form form = geometry::slewForm(nMountType, dHa);
    // Axis 1 does not depend on the declination.
    const double dTarget = geometry::skyToAxes(dHa, 0.0, bNorthern, form).dAxis1;
    const double dResidual = dTarget - dAxis1;
    if (std::fabs(dResidual) * 3600 < kResidualGateArcsec)
        dAxis1Offset += dResidual;
    return kOk;
}

int Mirelund::abortMotion() {
    // A stop is asked of both axes whatever the first one answers: an axis 1 that does not
    // answer must not leave axis 2 slewing.
    ReplyBuffer szResp;
    const int nErr1 = stopAxis(1, szResp);
    const int nErr2 = stopAxis(2, szResp);
    if (nErr1 != kOk)
        return nErr1;
    if (nErr2 != kOk)
        return nErr2;
    bAborted = true;
    return kOk;
}

int Mirelund::beginPark() {
    bAborted = false;
    int nErr = setTrackingRates(false, true, 0.0, 0.0);
    if (nErr != kOk)
        return nErr;
    ReplyBuffer szResp;
    nErr = gotoParkAngle(1, szResp);
    if (nErr != kOk)
        return nErr;
    nErr = gotoParkAngle(2, szResp);
    if (nErr != kOk)
        return nErr;
    bParking = true;
    return kOk;
}

int Mirelund::parkIsComplete(bool& bComplete) {
    if (!bParking) {
        bComplete = true;
        return kOk;
    }
    int nErr = isSlewToComplete(bComplete);
    if (nErr != kOk)
        return nErr;
    if (bComplete) {
        bParking = false;
        bParked = !bAborted;
    }
    return kOk;
}
