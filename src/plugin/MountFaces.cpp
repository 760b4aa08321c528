// The mount faces of the driver object: each is a guarded call around engine operations.
#include <cmath>
#include <cstring>

#include "../mount/Geometry.h"
#include "../common/Trace.h"
#include "X2Mount.h"

namespace {
constexpr const char* kTrackingTrace =
    "setTrackingRates Called. Tracking On: %s , Ra rate : %f , Dec rate: %f nerr %d\n";
const char* onOff(bool b) { return b ? "true" : "false"; }
}  // namespace

// --- Position, limit monitor and sync ---------------------------------------------------------

int X2Mount::getRaDec(double& dRa, double& dDec) {
    // The report answers a failed horizontal conversion with that service's own code, so its
    // result is carried out of the guarded call beside the guard's own.
    int nReport = kOk;
    int nGuard = guarded([&] {
        double dHa = 0.0;
        if (engine.getHaAndDec(dHa, dDec) != kOk) {
            nReport = kErrCommandFailed;
            return kOk;
        }
        dRa = geometry::rightAscension(pSkyFacade->localSiderealTime(), dHa);

        bool bComplete = false;
        if (engine.isSlewToComplete(bComplete) != kOk) {
            nReport = kErrCommandFailed;
            return kOk;
        }
        if (!bComplete)
            return kOk;  // strikes are counted only while no slew runs

        double dAz = 0.0, dAlt = 0.0;
        int nErr = pSkyFacade->equatorialToHorizontal(dRa, dDec, dAz, dAlt);
        if (nErr != kOk) {
            nReport = nErr;
            return kOk;
        }
        if (!geometry::outsideLimits(engine.bBeyondPole.load(), dHa, dAlt, dMeridianLimit.load(),
                                     dHorizonLimit.load())) {
            nLimitStrikes = 0;
            return kOk;
        }
        if (++nLimitStrikes < 4)
            return kOk;
        // Stopping tracking does not reset the count: every further report outside the
        // limits stops it again.
        nErr = engine.setTrackingRates(false, true, 0.0, 0.0);
        log(this, kTraceRoutine, kTrackingTrace, "false", 0.0, 0.0, nErr);
        if (nErr != kOk)
            nReport = kErrCommandFailed;
        return kOk;
    });
    return nGuard != kOk ? nGuard : nReport;
}

int X2Mount::syncMount(const double& dRa, const double& dDec) {
    return guarded([&] { return engine.setAxisPositions(pSkyFacade->hourAngleOf(dRa), dDec); });
}

// --- Link -------------------------------------------------------------------------------------

int X2Mount::openLink() {
    // No link test: this call makes the link, and running it while linked starts afresh.
    ScopedIoLock lock(pIoMutex);
    // A port left open, by an earlier link or by a connect that failed after opening it, is
    // closed first: a port is never opened twice.
    if (engine.bLinked.load())
        closePort();
    bLinked = false;
    char szPort[1000];
    readPortName(szPort);
    int nErr = engine.Connect(szPort);
    if (nErr != kOk) {
        bLinked = false;
        return nErr;
    }
    bLinked = true;
    // The firmware's own limits sit 3 degrees outside the driver's; an upload that fails or
    // is skipped leaves the link up.
    engine.sendSafetyLimits(dMeridianLimit.load() * 15 + 3, dHorizonLimit.load() - 3,
                            pSkyFacade->observerLatitude());
    return kOk;
}

int X2Mount::closeLink() {
    ScopedIoLock lock(pIoMutex);
    closePort();
    bLinked = false;
    return kOk;
}

void X2Mount::hardwareFirmware(HostText& str) {
    if (!bLinked.load()) {
        str.setText("Not connected");
        return;
    }
    ScopedIoLock lock(pIoMutex);
    if (!bLinked.load()) {  // closed while this call waited for the lock
        str.setText("Not connected");
        return;
    }
    // A failed query leaves the text empty, and the host gets an empty text.
    char szVersion[kReplyCapacity] = {};
    engine.getFirmwareVersion(szVersion, sizeof szVersion);
    str.setText(szVersion);
}

// --- Slews, abort, park -----------------------------------------------------------------------

int X2Mount::abortMotion() {
    return guarded([&] { return engine.abortMotion(); });
}

int X2Mount::startSlewTo(const double& dRa, const double& dDec) {
    return guarded(
        [&]() -> int {
            // A target that is not a number sends nothing, not even the tracking change.
            if (!std::isfinite(dRa) || !std::isfinite(dDec))
                return kErrNoValidReply;
            // A slew always ends tracking at the sidereal rate; a failure here does not
            // stop the slew.
            int nErr = engine.setTrackingRates(true, true, 0.0, 0.0);
            log(this, kTraceRoutine, kTrackingTrace, "true", 0.0, 0.0, nErr);
            const double dHa = pSkyFacade->hourAngleOf(dRa);
            return engine.startSlewTo(dHa, dDec, dRa);
        },
        "startSlewTo ERROR");
}

int X2Mount::slewIsComplete(bool& bComplete) {
    return guarded([&] { return engine.isSlewToComplete(bComplete); });
}

int X2Mount::finishSlewTo() {
    return guarded([&] { return engine.finishSlewTo(); });
}

int X2Mount::beginPark() {
    return guarded([&] { return engine.beginPark(); });
}

int X2Mount::parkIsComplete(bool& bComplete) {
    return lockedThenLinked(
        [&] { return engine.parkIsComplete(bComplete) == kOk ? kOk : kErrCommandFailed; });
}

int X2Mount::beginUnpark() {
    // Nothing is sent: unparking neither moves the mount nor starts tracking.
    return guarded([&] {
        engine.bParked = false;
        return kOk;
    });
}

// --- Open-loop moves --------------------------------------------------------------------------

int X2Mount::startOpenLoopMove(const int& nDirection, const int& nRateIndex) {
    return guarded(
        [&] {
            // Kept before the command goes out, so it holds even when the command fails; a
            // rate that does not exist is not kept, as the host reads it back as an index.
            if (Mirelund::isOpenLoopMove(nDirection, nRateIndex))
                nJogRateIndex = nRateIndex;
            return engine.startOpenLoopMove(nDirection, nRateIndex);
        },
        "startOpenLoopMove ERROR");
}

int X2Mount::endOpenLoopMove() {
    // Whatever moved, and whatever tracking was before, a move ends at the sidereal rate.
    return guarded([&] { return engine.setTrackingRates(true, true, 0.0, 0.0); },
                   "endOpenLoopMove ERROR");
}

int X2Mount::rateCount() {
    ScopedIoLock lock(pIoMutex);
    return kRateCount;
}

int X2Mount::rateNameFromIndexOpenLoopMove(const int& nRateIndex, char* pszOut,
                                           const int& nOutMaxSize) {
    if (nRateIndex < 0 || nRateIndex >= kRateCount || !pszOut || nOutMaxSize <= 0) {
        logError("rateNameFromIndexOpenLoopMove ERROR");
        return kErrCommandFailed;
    }
    // Never past the caller's size, and always a string: a name that fits is followed by
    // zero bytes up to that size; one that does not is cut to leave room for its zero byte.
    const std::size_t nSize = static_cast<std::size_t>(nOutMaxSize);
    std::strncpy(pszOut, engine.rateNames[nRateIndex], nSize - 1);
    pszOut[nSize - 1] = '\0';
    return kOk;
}

// --- Tracking rates ---------------------------------------------------------------------------

int X2Mount::setTrackingRates(const bool& bTrackingOn, const bool& bIgnoreRates,
                              const double& dRaRate, const double& dDecRate) {
    return guarded([&] {
        int nErr = engine.setTrackingRates(bTrackingOn, bIgnoreRates, dRaRate, dDecRate);
        log(this, kTraceRoutine, kTrackingTrace, onOff(bTrackingOn), dRaRate, dDecRate, nErr);
        return nErr;
    });
}

int X2Mount::trackingOff() {
    return guarded([&] {
        int nErr = engine.setTrackingRates(false, true, 0.0, 0.0);
        log(this, kTraceRoutine, kTrackingTrace, "false", 0.0, 0.0, nErr);
        return nErr;
    });
}

int X2Mount::siderealTrackingOn() {
    return guarded([&] {
        int nErr = engine.setTrackingRates(true, true, 0.0, 0.0);
        log(this, kTraceRoutine, kTrackingTrace, "true", 0.0, 0.0, nErr);
        return nErr;
    });
}

int X2Mount::trackingRates(bool& bTrackingOn, double& dRaRate, double& dDecRate) {
    return lockedThenLinked([&] {
        bTrackingOn = engine.bTracking;
        dRaRate = engine.dRaRate;
        dDecRate = engine.dDecRate;
        log(this, kTraceRoutine,
            "trackingRates Called. Tracking On: %s , Ra rate : %f , Dec rate: %f nerr %d\n",
            onOff(bTrackingOn), dRaRate, dDecRate, 0);
        return kOk;
    });
}
