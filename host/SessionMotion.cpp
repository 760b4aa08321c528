// Motion the session starts and ends: jogs, guide pulses, the wait for a slew or park, and the
// stop that undoes what is running.
#include <chrono>
#include <cmath>

#include "Observers.h"
#include "Plugin.h"
#include "Session.h"
#include "SessionParts.h"
#include "plugin/ResultCodes.h"

namespace host {

Result Session::motionDoneNow(bool& done) {
    done = true;
    markLine();
    switch (motion_.load()) {
    case Motion::Slew: {
        bool complete = false;
        Result r = fail(driver_->slew->slewIsComplete(complete), "slewIsComplete");
        if (!r.ok()) return r;
        done = complete;
        if (!complete) return {};
        r = fail(driver_->slew->finishSlewTo(), "finishSlewTo");
        if (r.ok()) {
            // A goto that ended too far off goes on with its one correction.
            const char* what = "";
            bool settled = true;
            r = fail(pointing_->arrived(settled, what), what);
            if (!settled) {
                done = false;
                return {};
            }
        }
        motion_ = Motion::None;
        // The driver tracks at sidereal from the slew on: the chosen rates go back.
        Result t = restoreTrackingNow();
        return r.ok() ? t : r;
    }
    case Motion::Park: {
        bool complete = false;
        Result r = fail(driver_->park->parkIsComplete(complete), "parkIsComplete");
        if (!r.ok()) return r;
        done = complete;
        if (!complete) return {};
        motion_ = Motion::None;
        return fail(driver_->park->finishPark(), "finishPark");
    }
    case Motion::Jog:
    case Motion::Guide:
        done = false;
        return {};
    case Motion::None:
        return {};
    }
    return {};
}

Result Session::motionDone(bool& done) {
    bool d = true;
    Result r = call([&] { return motionDoneNow(d); });
    done = d;
    return r;
}

std::future<std::pair<Result, bool>> Session::motionDoneAsync() {
    return post([this] {
        bool d = true;
        Result r = motionDoneNow(d);
        return std::make_pair(r, d);
    });
}

Result Session::waitForMotion(double timeoutS, Cancel* cancel,
                              const std::function<void(const Status&)>& progress, double interval) {
    const auto t0 = std::chrono::steady_clock::now();
    for (;;) {
        if (cancel && cancel->raised()) return Result::refused(Refusal::Busy, "interrupted");
        bool done = false;
        Result r = motionDone(done);
        if (!r.ok() || done) return r;
        if (progress) progress(status());
        const double waited =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (waited > timeoutS) {
            Result t;
            t.code = kErrCommandFailed;
            t.message = "the " + std::string(motionName(motion_.load())) + " did not end within " +
                        fmt("%g", timeoutS) + " s";
            return t;
        }
        if (!sleepOrCancel(cancel, interval)) return Result::refused(Refusal::Busy, "interrupted");
    }
}

// --- Moves ------------------------------------------------------------------------------------

int Session::driverDirectionFor(SkyDirection d) {
    return call([=] { return driverDirection(d, northern(), flippedSide()); });
}

Result Session::startMoveNow(int dir, int rate, Motion kind) {
    if (dir < 0 || dir > 3)
        return Result::refused(Refusal::BadInput, "direction " + std::to_string(dir) +
                                                      " is not a driver direction (0 to 3)");
    if (rate < 0 || rate >= driver_->openLoop->rateCount())
        return Result::refused(Refusal::BadInput, "rate index " + std::to_string(rate) +
                                                      " is outside the rate table");
    if (auto refused = refuseIfParked()) return *refused;
    markLine();
    motion_ = kind;
    Result r = fail(driver_->openLoop->startOpenLoopMove(dir, rate), "startOpenLoopMove");
    if (!r.ok()) {
        // A move that did begin must not run on.
        driver_->openLoop->endOpenLoopMove();
        motion_ = Motion::None;
    }
    return r;
}

Result Session::endMoveNow() {
    // A stop of a move that is not running is still a move request: not while parked.
    if (motion_ == Motion::None)
        if (auto refused = refuseIfParked()) return *refused;
    markLine();
    Result r = fail(driver_->openLoop->endOpenLoopMove(), "endOpenLoopMove");
    if (r.ok() || r.code == kErrNotLinked) motion_ = Motion::None;
    // The driver ends a move at sidereal: the chosen tracking goes back.
    if (r.ok()) r = restoreTrackingNow();
    return r;
}

Result Session::startMove(SkyDirection d, int rate) {
    return call([=] {
        if (auto refused = refuseIfParked()) return *refused;  // before the side is read
        refreshSideNow();
        return startMoveNow(driverDirection(d, northern(), flippedSide()), rate, Motion::Jog);
    });
}
Result Session::startRawMove(int dir, int rate) {
    return call([=] { return startMoveNow(dir, rate, Motion::Jog); });
}
std::future<Result> Session::startMoveAsync(SkyDirection d, int rate) {
    return post([=] { return startMove(d, rate); });
}
Result Session::endMove() { return call([this] { return endMoveNow(); }); }
Result Session::endMove(MountAxis) {
    return call([this]() -> Result {
        const Motion m = motion_.load();
        if (m == Motion::Jog || m == Motion::Guide) return endMoveNow();
        if (auto refused = refuseIfParked()) return *refused;
        return {};
    });
}
std::future<Result> Session::endMoveAsync() { return post([this] { return endMoveNow(); }); }

namespace {
Result timedMove(Session& s, const std::function<Result()>& start, double seconds, Cancel* cancel) {
    const unsigned stopsBefore = s.stopsSoFar();
    Result r = start();
    if (!r.ok()) return r;
    const bool whole = sleepOrCancel(cancel, seconds);
    if (!whole) {
        // The stop that interrupted the wait ends the move it finds, or will when the caller
        // makes it. But a stop that jumped the queue ahead of this start found no move, and
        // the move must not outlive its own interruption.
        const Motion m = s.currentMotion();
        if (s.stopsSoFar() != stopsBefore && (m == Motion::Jog || m == Motion::Guide)) s.endMove();
        return Result::refused(Refusal::Busy, "interrupted");
    }
    return s.endMove();
}
}  // namespace

Result Session::jogFor(SkyDirection d, int rate, double seconds, Cancel* cancel) {
    return timedMove(*this, [&] { return startMove(d, rate); }, seconds, cancel);
}
Result Session::jogForRaw(int dir, int rate, double seconds, Cancel* cancel) {
    return timedMove(*this, [&] { return startRawMove(dir, rate); }, seconds, cancel);
}

namespace {
Result badGuideRate(int rate) {
    return Result::refused(Refusal::BadInput,
                           "the stored guide rate index " + std::to_string(rate) +
                               " is not a guide rate (0 to 3) (nothing was sent)",
                           Hint::GuideRate);
}
}  // namespace

Result Session::guideFor(std::optional<SkyDirection> sky, int raw, double ms, Cancel* cancel,
                         int* rateOut) {
    auto start = [&]() -> Result {
        return call([&]() -> Result {
            int rate = 0;
            OpenLoopMoveInterface* face = nullptr;
            Result r = fail(driver_->pulseGuide->pulseGuideSetup(rate, face), "pulseGuideSetup");
            if (!r.ok()) return r;
            if (rateOut) *rateOut = rate;
            if (auto refused = refuseIfParked()) return *refused;
            if (rate < 0 || rate >= kGuideRates) return badGuideRate(rate);
            if (sky) {
                refreshSideNow();
                raw = driverDirection(*sky, northern(), flippedSide());
            }
            return startMoveNow(raw, rate, Motion::Guide);
        });
    };
    return timedMove(*this, start, ms / 1000.0, cancel);
}

Result Session::startGuide(SkyDirection d) {
    return call([=]() -> Result {
        int rate = 0;
        OpenLoopMoveInterface* face = nullptr;
        Result r = fail(driver_->pulseGuide->pulseGuideSetup(rate, face), "pulseGuideSetup");
        if (!r.ok()) return r;
        if (auto refused = refuseIfParked()) return *refused;
        if (rate < 0 || rate >= kGuideRates) return badGuideRate(rate);
        refreshSideNow();
        return startMoveNow(driverDirection(d, northern(), flippedSide()), rate, Motion::Guide);
    });
}

std::future<Result> Session::guidePulseAsync(SkyDirection d, double ms) {
    // The wait runs on a thread of its own; stop() (or endMove()) cuts it short.
    pulseCancel_.reset();
    return std::async(std::launch::async, [this, d, ms] { return guidePulse(d, ms, &pulseCancel_); });
}

Result Session::guidePulseRaw(int dir, double ms, Cancel* cancel, int* rateOut) {
    return guideFor(std::nullopt, dir, ms, cancel, rateOut);
}

Result Session::guidePulse(SkyDirection d, double ms, Cancel* cancel, int* rateOut) {
    return guideFor(d, -1, ms, cancel, rateOut);
}

// --- Stop -------------------------------------------------------------------------------------

StopReport Session::stopNow(bool always) {
    ++stops_;
    StopReport s;
    s.stopped = motion_.load();
    markLine();
    switch (s.stopped) {
    case Motion::Slew:
    case Motion::Park:
        // The driver's abort stops both axes and waits for their answers; a park that was
        // aborted does not count as parked.
        s.result = fail(driver_->mount->abortMotion(), "abortMotion");
        if (s.stopped == Motion::Park) {
            bool done = false;
            driver_->park->parkIsComplete(done);
        }
        break;
    case Motion::Jog:
    case Motion::Guide:
        s.result = fail(driver_->openLoop->endOpenLoopMove(), "endOpenLoopMove");
        break;
    case Motion::None:
        if (always) s.result = fail(driver_->mount->abortMotion(), "abortMotion");
        break;
    }
    if (s.result.ok() || s.result.code == kErrNotLinked) motion_ = Motion::None;
    // A move ends at sidereal and a slew started at it: the chosen tracking goes back (a
    // park's is off, as the driver left it).
    if (s.result.ok() && s.stopped != Motion::None) s.result = restoreTrackingNow();
    return s;
}

StopReport Session::stop(bool always) {
    pulseCancel_.raise();
    if (onWorker()) return stopNow(always);
    auto task = std::make_shared<std::packaged_task<StopReport()>>([=] { return stopNow(always); });
    auto f = task->get_future();
    work_.enqueue([task] { (*task)(); }, true);
    return f.get();
}

std::future<StopReport> Session::stopAsync(bool always) {
    pulseCancel_.raise();
    auto task = std::make_shared<std::packaged_task<StopReport()>>([=] { return stopNow(always); });
    auto f = task->get_future();
    work_.enqueue([task] { (*task)(); }, true);
    return f;
}


}  // namespace host
