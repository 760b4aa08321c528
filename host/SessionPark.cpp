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


Result Session::startPark() {
    return call([this] {
        // The park's goto ends the axes' moves; they are ended first, as their own.
        if (axes_.any()) endAxesNow(true, true, Result::refused(Refusal::Busy, "interrupted"));
        markLine();
        if (guardian_) guardian_->arm();  // watched from before its first frame
        motion_ = Motion::Park;
        choice_.on = false;  // the driver stops tracking for the park; unpark leaves it off
        Result r = fail(driver_->park->beginPark(), "beginPark");
        if (!r.ok()) motion_ = Motion::None;
        return r;
    });
}
std::future<Result> Session::startParkAsync() { return post([this] { return startPark(); }); }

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
std::future<Result> Session::unparkAsync() { return post([this] { return unpark(); }); }


}  // namespace host
