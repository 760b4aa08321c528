// The parked state's one owner: the driver holds it, the session keeps every operation that
// would turn an axis from reaching the mount while it is set. Park and unpark themselves, the
// stop, the status and the settings pass.
#include "Guardian.h"
#include "Observers.h"
#include "Plugin.h"
#include "Session.h"

namespace host {

std::optional<Result> Session::refuseIfParked() {
    if (!driver_->park->parkedState()) return std::nullopt;
    return Result::refused(Refusal::Parked, kParkedWords);
}

// A park in flight is not redirected: a goto, sync, move or pulse would end its goto short of
// the park position, and the driver would then call the mount parked where it stood. Only a
// stop ends it, which leaves it not parked. One seen to its end by nobody yet ends here.
std::optional<Result> Session::refuseIfParking() {
    if (motion_.load() != Motion::Park) return std::nullopt;
    bool done = false;
    Result r = motionDoneNow(done);
    if (!r.ok()) return r;
    if (!done) return Result::refused(Refusal::Busy, kParkingWords);
    return refuseIfParked();
}


Result Session::startPark() {
    const unsigned asked = stopsAsked_.load();
    return call([this, asked] { return startParkNow(asked); });
}

Result Session::unpark() {
    return call([this] {
        markLine();
        Result r = fail(driver_->unpark->beginUnpark(), "beginUnpark");
        if (!r.ok()) return r;
        bool done = false;
        r = fail(driver_->unpark->unparkIsComplete(done), "unparkIsComplete");
        if (!r.ok()) return r;
        return fail(driver_->unpark->finishUnpark(), "finishUnpark");
    });
}


}  // namespace host
