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


Result Session::startParkNow(unsigned asked) {
    {
        // A stop asked for after this park: it never starts.
        if (stopsAsked_.load() != asked) return Result::refused(Refusal::Busy, "interrupted");
        // Already parked, and nothing under way: there is nothing to do, and nothing is sent.
        if (motion_.load() == Motion::None && !axes_.any() && driver_->park->parkedState()) return Result{};
        // The park's goto ends the axes' moves; they are ended first, as their own.
        if (axes_.any()) endAxesNow(true, true, Result::refused(Refusal::Busy, "interrupted"));
        markLine();
        if (guardian_) guardian_->arm();  // watched from before its first frame
        motion_ = Motion::Park;
        choice_.on = false;  // the driver stops tracking for the park; unpark leaves it off
        Result r = fail(driver_->park->beginPark(), "beginPark");
        if (!r.ok()) motion_ = Motion::None;
        return r;
    }
}
Result Session::startPark() {
    const unsigned asked = stopsAsked_.load();
    return call([this, asked] { return startParkNow(asked); });
}
std::future<Result> Session::startParkAsync() {
    const unsigned asked = stopsAsked_.load();
    return post([this, asked] { return startParkNow(asked); });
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
std::future<Result> Session::unparkAsync() { return post([this] { return unpark(); }); }


}  // namespace host
