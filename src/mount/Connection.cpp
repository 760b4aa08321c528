// Bringing the link up: port, hemisphere, motion parameters, and the tracking state adopted
// or set; the firmware version and the firmware's own safety limits.
#include <cmath>
#include <cstring>

#include "../link/CommandSet.h"
#include "../common/ResultCodes.h"
#include "../common/Trace.h"
#include "Mirelund.h"

namespace {
// 25 arcseconds: the pointing offset a fresh link starts from, in the hemisphere's direction.
constexpr double kInitialAxis1OffsetDeg = 0.006944444444444444;
// Below this magnitude (arcseconds per second) an axis counts as standing still.
constexpr double kStillVelocity = 0.001;
// The first firmware that knows the safety-limit commands.
constexpr double kFirstFirmwareWithLimits = 2.35;
}  // namespace

int Mirelund::Connect(const char* pszPort) {
    log(this, kTraceRoutine, "Mirelund::Connect Called %s\n", pszPort);
    if (pSerialPort->openPort(pszPort, 115200, 0, "-DTR_CONTROL 1") != 0) {
        bLinked = false;
        return kErrPortOpen;
    }
    // From here on the port stays open whatever happens.
    bLinked = true;

    bNorthern = pSkyFacade->observerLatitude() > 0;  // the equator counts as south
    ReplyBuffer szResp;
    if (sendAxis1Direction(bNorthern, szResp) != kOk)
        return kErrCommandFailed;
    dAxis1Offset = bNorthern ? kInitialAxis1OffsetDeg : -kInitialAxis1OffsetDeg;

    // Each value is kept as soon as it is read, so a later failure leaves it stored.
    double dValue = 0.0;
    if (querySlewSpeed(dValue, szResp) != kOk)
        return kErrCommandFailed;
    dAxis1SlewSpeed = dValue;
    if (queryAcceleration(1, dValue, szResp) != kOk)
        return kErrCommandFailed;
    dAxis1Accel = dValue;
    if (queryAcceleration(2, dValue, szResp) != kOk)
        return kErrCommandFailed;
    dAxis2Accel = dValue;
    if (queryVelocity(1, dValue, szResp) != kOk)
        return kErrCommandFailed;
    log(this, kTraceRoutine, "Mirelund::Connect RAVel response %s\n", szResp);
    const double dAxis1Velocity = dValue;
    dRaRate = dAxis1Velocity;
    if (queryVelocity(2, dValue, szResp) != kOk)
        return kErrCommandFailed;
    log(this, kTraceRoutine, "Mirelund::Connect DECVel response %s\n", szResp);
    const double dAxis2Velocity = dValue;
    dDecRate = dAxis2Velocity;

    if (std::fabs(dAxis2Velocity) >= kStillVelocity) {
        // The declination axis is moving: adopt the running motion as it is.
        bTracking = true;
        dRaRate = bNorthern ? dAxis1Velocity - SiderealRate : dAxis1Velocity + SiderealRate;
        return kOk;
    }
    const bool bAxis1Still = std::fabs(dAxis1Velocity) < kStillVelocity;
    // Both still: tracking off. Only the RA axis moving: sidereal tracking.
    int nErr = setTrackingRates(!bAxis1Still, true, 0.0, 0.0);
    return nErr == kOk ? kOk : kErrCommandFailed;
}

int Mirelund::getFirmwareVersion(char* pszVersion, std::size_t nVersionSize) {
    if (!bLinked.load())
        return kErrNotLinkedEngine;
    char szVersion[kReplyCapacity] = {};
    ReplyBuffer szResp;
    int nErr = queryFirmwareVersion(szVersion, sizeof szVersion, szResp);
    if (nErr != kOk)
        return nErr;
    std::memcpy(sFirmwareVersion, szVersion, sizeof sFirmwareVersion);
    if (pszVersion && nVersionSize > 0) {
        std::strncpy(pszVersion, szVersion, nVersionSize - 1);
        pszVersion[nVersionSize - 1] = '\0';
    }
    return kOk;
}

int Mirelund::sendSafetyLimits(double dMeridianLimitDeg, double dHorizonLimitDeg,
                               double dLatitudeDeg) {
    if (!bLinked.load())
        return kErrNotLinkedEngine;
    // All three limits go out or none: a limit that is not a number is refused before the first.
    if (!std::isfinite(dMeridianLimitDeg) || !std::isfinite(dHorizonLimitDeg) ||
        !std::isfinite(dLatitudeDeg))
        return kErrLimitCommand;
    char szVersion[kReplyCapacity] = {};
    int nErr = getFirmwareVersion(szVersion, sizeof szVersion);
    if (nErr != kOk)
        return nErr;
    // Read as the controller's numbers are read: text that does not begin with a number is 0.
    if (frames::readNumber(szVersion, sizeof szVersion, 0) < kFirstFirmwareWithLimits) {
        log(this, kTraceError,
            "[Mirelund::sendSafetyLimits] Firmware %s predates %.2f - firmware safety limits "
            "not supported, skipping\n",
            szVersion, kFirstFirmwareWithLimits);
        return kOk;
    }
    ReplyBuffer szResp;
    if (sendLatitudeLimit(dLatitudeDeg, szResp) != kOk)
        return kErrLimitCommand;
    if (sendMeridianLimit(dMeridianLimitDeg, szResp) != kOk)
        return kErrLimitCommand;
    if (sendHorizonLimit(dHorizonLimitDeg, szResp) != kOk)
        return kErrLimitCommand;
    return kOk;
}
