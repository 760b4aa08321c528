// The mount faces of the driver object. Until the engine does the work, every operation that
// needs the mount answers as an unlinked driver does.
#include "X2Mount.h"

namespace {
int notYet() { return kErrCommandFailed; }
}  // namespace

int X2Mount::getRaDec(double&, double&) { return guarded(notYet); }
int X2Mount::abortMotion() { return guarded(notYet); }

int X2Mount::openLink() {
    ScopedIoLock lock(pIoMutex);
    bLinked = false;
    return kErrNotLinked;
}

int X2Mount::closeLink() {
    ScopedIoLock lock(pIoMutex);
    closePort();
    bLinked = false;
    return kOk;
}

void X2Mount::hardwareFirmware(HostText& str) { str.setText("Not connected"); }

int X2Mount::syncMount(const double&, const double&) { return guarded(notYet); }
int X2Mount::startSlewTo(const double&, const double&) { return guarded(notYet); }
int X2Mount::slewIsComplete(bool&) { return guarded(notYet); }
int X2Mount::finishSlewTo() { return guarded(notYet); }

int X2Mount::startOpenLoopMove(const int&, const int&) { return guarded(notYet); }
int X2Mount::endOpenLoopMove() { return guarded(notYet); }

int X2Mount::rateCount() {
    ScopedIoLock lock(pIoMutex);
    return kRateCount;
}

int X2Mount::rateNameFromIndexOpenLoopMove(const int&, char*, const int&) {
    return kErrCommandFailed;
}

int X2Mount::setTrackingRates(const bool&, const bool&, const double&, const double&) {
    return guarded(notYet);
}
int X2Mount::trackingOff() { return guarded(notYet); }
int X2Mount::siderealTrackingOn() { return guarded(notYet); }
int X2Mount::trackingRates(bool&, double&, double&) { return lockedThenLinked(notYet); }

int X2Mount::beginPark() { return guarded(notYet); }
int X2Mount::parkIsComplete(bool&) { return lockedThenLinked(notYet); }
int X2Mount::beginUnpark() { return guarded(notYet); }
