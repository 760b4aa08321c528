// Position read and synchronisation: the two axis angles through the axis mapping.
#include <cmath>

#include "../common/ResultCodes.h"
#include "../common/Trace.h"
#include "Geometry.h"
#include "Mirelund.h"

int Mirelund::getHaAndDec(double& dHa, double& dDec) {
    ReplyBuffer szResp;
    double dAngle = 0.0;
    int nErr = queryAxisPosition(1, dAngle, szResp);
    if (nErr != kOk)
        return nErr;
    log(this, kTraceRoutine, "[Mirelund::getHaAndDec] szResp = %s\n", szResp);
    dAxis1 = dAngle;

    nErr = queryAxisPosition(2, dAngle, szResp);
    if (nErr != kOk)
        return nErr;  // dAxis1 keeps its new value; the side and the outputs do not change
    dAxis2 = dAngle;

    const geometry::Form form = geometry::readForm(nMountType, bNorthern, dAxis2);
    const geometry::SkyPosition sky = geometry::axesToSky(dAxis1, dAxis2, bNorthern, form);
    dHa = sky.dHa;
    dDec = sky.dDec;
    bBeyondPole = geometry::beyondPole(nMountType, bNorthern, dAxis2);
    return kOk;
}

int Mirelund::setAxisPositions(double dHa, double dDec) {
    // The mount stays on the side the last position read found, whatever the hour angle.
    const geometry::Form form = geometry::syncForm(nMountType, bBeyondPole.load());
    const geometry::AxisAngles axes = geometry::skyToAxes(dHa, dDec, bNorthern, form);
    // Both angles are checked before the first command: a sync is whole or not at all.
    if (!std::isfinite(axes.dAxis1) || !std::isfinite(axes.dAxis2))
        return kErrLimitCommand;
    ReplyBuffer szResp;
    if (setAxisPosition(1, axes.dAxis1, szResp) != kOk)
        return kErrLimitCommand;
    if (setAxisPosition(2, axes.dAxis2, szResp) != kOk)
        return kErrLimitCommand;
    return kOk;
}
