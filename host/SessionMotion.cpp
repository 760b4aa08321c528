// Motion the session starts and ends: each axis's jog or guide pulse with its own end, the
// wait for a slew or park, the stop that undoes what is running, and the stop sent when the
// session loses sight of a motion it started.
#include <chrono>
#include <cmath>

#include "Guardian.h"
#include "Observers.h"
#include "Plugin.h"
#include "Session.h"
#include "SessionParts.h"
#include "common/ResultCodes.h"

namespace host {
namespace {

Result interrupted() { return Result::refused(Refusal::Busy, "interrupted"); }

Result badGuideRate(int rate) {
    return Result::refused(Refusal::BadInput,
                           "the stored guide rate index " + std::to_string(rate) +
                               " is not a guide rate (" + guideRateRange() + ") (nothing was sent)",
                           Hint::GuideRate);
}

// Waits for an axis's end on the caller's thread, a cancel cutting the wait short.
Result waitEnded(std::future<Result>& f, Cancel* cancel) {
    if (!cancel) return f.get();
    while (f.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
        if (cancel->raised()) return interrupted();
    return f.get();
}

}  // namespace

Motion Session::currentMotion() const {
    const Motion m = motion_.load();
    return m != Motion::None ? m : axesSummary_.load();
}

void Session::axesChanged() {
    // What the axes run, copied for the threads that read it without queueing.
    axisUse_[0] = axes_.of(MountAxis::Ra).use;
    axisUse_[1] = axes_.of(MountAxis::Dec).use;
    axesSummary_ = axes_.summary();
}

// --- Losing sight -----------------------------------------------------------------------------

Result Session::loseSightNow(const Result& why, const std::string& what) {
    markLine();
    // The driver's abort asks both axes to stop, each whatever the other answered.
    const int code = driver_->mount->abortMotion();
    const bool parking = motion_.load() == Motion::Park;
    motion_ = Motion::None;
    if (parking) {
        bool done = false;
        driver_->park->parkIsComplete(done);  // an aborted park does not count as parked
    }
    Result r = why;
    r.mayBeMoving = code != 0;
    r.message = what + ": " + why.message +
                (code == 0 ? "; the mount was told to stop and acknowledged it"
                           : "; the stop was not acknowledged either: the mount may still be moving");
    log_->warn(r.message);
    forgetAxesNow(r);
    return r;
}

// --- Slews and parks --------------------------------------------------------------------------

Pointing Session::pointNow(const Target& target, bool force, bool isSync, unsigned stopsWhenAsked) {
    Pointing p;
    if (stopsAsked_.load() != stopsWhenAsked) {
        // A stop was asked for after this: the goto it would have ended never starts.
        p.result = Result::refused(Refusal::Busy, "interrupted");
        return p;
    }
    if (auto refused = refuseIfParking()) {
        p.result = *refused;
        return p;
    }
    if (stopsAsked_.load() != stopsWhenAsked) {  // one cut in while the park's end was read
        p.result = Result::refused(Refusal::Busy, "interrupted");
        return p;
    }
    const double t = now();
    p.mount = mountPlaceOf(target, t, observer_, &p.observed);
    const GuardResult g = checkTarget(isSync ? "sync" : "go there", p.observed.altDeg,
                                      horizonLimitDeg(), driver_->park->parkedState(), force);
    if (!g) {
        p.result = Result::refused(g.refusal, g.reason);
        return p;
    }
    sideFresh_ = false;  // the side is read again once it has moved
    // A goto or sync ends the axes' moves first; the mount would end them anyway.
    if (axes_.any()) endAxesNow(true, true, Result::refused(Refusal::Busy, "interrupted"));
    markLine();
    if (isSync) {
        p.result = fail(driver_->sync->syncMount(p.mount.raHours, p.mount.decDeg), "syncMount");
        return p;
    }
    if (guardian_) guardian_->arm();  // watched from before its first frame
    motion_ = Motion::Slew;
    afterSlew_.reset();
    trackingOnForSlewNow();
    trackingStopped_.clear();  // the slew tells the mount to track again: read back after it
    const char* what = "";
    p.result = fail(pointing_->start(target, p.mount, what), what);
    if (!p.result.ok()) motion_ = Motion::None;
    return p;
}

Result Session::startParkNow(unsigned asked) {
    // A stop asked for after this park: it never starts.
    if (stopsAsked_.load() != asked) return Result::refused(Refusal::Busy, "interrupted");
    // Already parked, and nothing under way: there is nothing to do, and nothing is sent.
    if (motion_.load() == Motion::None && !axes_.any() && driver_->park->parkedState()) return Result{};
    // The park's goto ends the axes' moves; they are ended first, as their own.
    if (axes_.any()) endAxesNow(true, true, Result::refused(Refusal::Busy, "interrupted"));
    markLine();
    if (guardian_) guardian_->arm();  // watched from before its first frame
    motion_ = Motion::Park;
    trackingOffForParkNow();
    Result r = fail(driver_->park->beginPark(), "beginPark");
    if (!r.ok()) motion_ = Motion::None;
    return r;
}


Result Session::motionDoneNow(bool& done) {
    done = true;
    markLine();
    switch (motion_.load()) {
    case Motion::Slew: {
        if (afterSlew_) {
            // Ended and corrected already: only the read-back after it is left.
            done = afterSlewReadBackNow();
            if (done) motion_ = Motion::None;
            return {};
        }
        bool complete = false;
        Result r = fail(driver_->slew->slewIsComplete(complete), "slewIsComplete");
        if (letStopIn()) return {};  // it aborted the goto: done, as the stop says
        if (!r.ok()) return loseSightNow(r, "the goto's progress could not be read");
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
        // The driver tracks at sidereal from the slew on: the chosen rates go back.
        Result t = restoreTrackingNow();
        if (!r.ok() || !t.ok()) {
            motion_ = Motion::None;
            return r.ok() ? t : r;
        }
        // Then one read-back, so a goto that ends with the mount not tracking says so at its
        // end, not a poll window later.
        if (!afterSlewReadBackNow()) {
            done = false;
            return {};
        }
        motion_ = Motion::None;
        return {};
    }
    case Motion::Park: {
        bool complete = false;
        Result r = fail(driver_->park->parkIsComplete(complete), "parkIsComplete");
        if (letStopIn()) return {};  // it aborted the park, which is not parked
        if (!r.ok()) return loseSightNow(r, "the park's progress could not be read");
        done = complete;
        if (!complete) return {};
        motion_ = Motion::None;
        return fail(driver_->park->finishPark(), "finishPark");
    }
    case Motion::Jog:
    case Motion::Guide:
    case Motion::None:
        break;
    }
    // Jogs and pulses end by their time, endMove() or stop().
    done = !axes_.any();
    return {};
}

Result Session::motionDone(bool& done) {
    bool d = true;
    Result r = call([&] { return motionDoneNow(d); });
    done = d;
    return r;
}


Result Session::waitForMotion(double timeoutS, Cancel* cancel,
                              const std::function<void(const Status&)>& progress, double interval) {
    const auto t0 = std::chrono::steady_clock::now();
    for (;;) {
        if (cancel && cancel->raised()) return interrupted();
        bool done = false;
        Result r = motionDone(done);
        if (!r.ok() || done) return r;
        if (progress) {
            // The status checks the motion too: a loss it saw is this wait's end.
            const Status st = status();
            if (!st.motionCheck.ok()) return st.motionCheck;
            progress(st);
        }
        const double waited =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (waited > timeoutS) {
            // Past its time the motion is out of sight too: it is stopped, and the words say so.
            return call([&] {
                Result t;
                t.code = kErrCommandFailed;
                t.message = "did not end within " + fmt("%g", timeoutS) + " s";
                return loseSightNow(t, "the " + std::string(motionName(currentMotion())));
            });
        }
        if (!sleepOrCancel(cancel, interval)) return interrupted();
    }
}

// --- Each axis's move -------------------------------------------------------------------------

int Session::driverDirectionFor(SkyDirection d) {
    return call([=] { return driverDirection(d, northern(), flippedSide()); });
}

Result Session::startAxisNow(int dir, int rate, Motion use, std::optional<double> seconds, Ended ended,
                             unsigned stopsWhenAsked, const MotionOwner& owner) {
    if (dir < 0 || dir >= kDriverDirections)
        return Result::refused(Refusal::BadInput, "direction " + std::to_string(dir) +
                                                      " is not a driver direction (0 to " +
                                                      std::to_string(kDriverDirections - 1) + ")");
    if (rate < 0 || rate >= driver_->openLoop->rateCount())
        return Result::refused(Refusal::BadInput, "rate index " + std::to_string(rate) +
                                                      " is outside the rate table");
    if (auto refused = refuseIfParked()) return *refused;
    if (stopsAsked_.load() != stopsWhenAsked) return interrupted();  // a stop came after it was asked
    if (auto refused = refuseIfParking()) return *refused;
    if (motion_ != Motion::None) {
        // A slew seen to its end by nobody yet is ended here; one still running is not cut
        // into by a move.
        bool done = false;
        Result r = motionDoneNow(done);
        if (!r.ok()) return r;
        if (!done) return Result::refused(Refusal::Busy, "the mount is slewing: wait for it to end, or abort it");
    }
    if (stopsAsked_.load() != stopsWhenAsked) return interrupted();  // one cut in meanwhile
    const MountAxis axis = axisOfDriverDirection(dir);
    if (owner.yields && axes_.moving(axis) && axes_.of(axis).owner != owner.id)
        return Result::refused(Refusal::Busy, std::string("another client is moving the ") + axisName(axis) +
                                                  " axis: wait for it to end, or abort it");
    markLine();
    // The move's time counts from its frame going out, which is only known to have happened
    // once the driver returns: the exchange may first wait out a duplicate of the last
    // answer of that form, and the reply follows the frame within a poll.
    if (guardian_) guardian_->arm();  // watched from before its first frame
    Result r = fail(driver_->openLoop->startOpenLoopMove(dir, rate), "startOpenLoopMove");
    const auto t0 = AxisRun::Clock::now();
    AxisRun run;
    run.use = use;
    run.direction = dir;
    run.rate = rate;
    run.owner = owner.id;
    if (seconds)
        run.ends = t0 + std::chrono::duration_cast<AxisRun::Clock::duration>(std::chrono::duration<double>(*seconds));
    axes_.start(axis, run);
    axesChanged();
    if (!r.ok()) {
        // A move that did begin must not run on: ended as any other, the other axis goes on.
        const Result e = endAxesNow(axis == MountAxis::Ra, axis == MountAxis::Dec, r);
        return e.mayBeMoving ? e : r;
    }
    if (ended) ended_[axis == MountAxis::Ra ? 0 : 1].push_back(std::move(ended));
    return r;
}

Result Session::endAxesNow(bool ra, bool dec, const Result& why) {
    const bool endRa = ra && axes_.moving(MountAxis::Ra), endDec = dec && axes_.moving(MountAxis::Dec);
    if (!endRa && !endDec) return {};
    markLine();
    const Result r = fail(driver_->openLoop->endOpenLoopMove(), "endOpenLoopMove");
    if (!r.ok()) {
        if (r.code == kErrNotLinked || r.code == kErrNotLinkedEngine) {
            forgetAxesNow(r);
            return r;
        }
        return loseSightNow(r, "the move's end was not acknowledged");
    }
    std::vector<Ended> told;
    for (MountAxis a : {MountAxis::Ra, MountAxis::Dec}) {
        if (!(a == MountAxis::Ra ? endRa : endDec)) continue;
        auto& e = ended_[a == MountAxis::Ra ? 0 : 1];
        told.insert(told.end(), e.begin(), e.end());
        e.clear();
        axes_.end(a);
    }
    // The driver ends a move at sidereal: the chosen tracking goes back, then the other axis's
    // move, which the driver's end stopped too.
    Result t = restoreTrackingNow();
    resumeAxesNow();
    axesChanged();
    const Result said = why.ok() ? t : why;
    for (auto& f : told) f(said);
    return t;
}

void Session::forgetAxesNow(const Result& why) {
    std::vector<Ended> told;
    for (MountAxis a : {MountAxis::Ra, MountAxis::Dec}) {
        auto& e = ended_[a == MountAxis::Ra ? 0 : 1];
        told.insert(told.end(), e.begin(), e.end());
        e.clear();
        axes_.end(a);
    }
    axesChanged();
    for (auto& f : told) f(why);
}

void Session::forgetMotionNow(const Result& why) {
    motion_ = Motion::None;
    forgetAxesNow(why);
}

void Session::resumeAxesNow() {
    for (MountAxis a : {MountAxis::Ra, MountAxis::Dec}) {
        if (!axes_.moving(a)) continue;
        const AxisRun& run = axes_.of(a);
        const Result r = fail(driver_->openLoop->startOpenLoopMove(run.direction, run.rate), "startOpenLoopMove");
        if (!r.ok()) {
            loseSightNow(r, std::string("the ") + axisName(a) + " axis's move could not go on");
            return;
        }
    }
}

void Session::endDueNow() {
    const auto due = axes_.due(AxisRun::Clock::now());
    bool ra = false, dec = false;
    for (MountAxis a : due) (a == MountAxis::Ra ? ra : dec) = true;
    endAxesNow(ra, dec, Result{});
}

Result Session::startMove(SkyDirection d, int rate, const MotionOwner& owner) {
    const unsigned asked = stopsAsked_.load();
    return call([=] {
        if (auto refused = refuseIfParked()) return *refused;  // before the side is read
        refreshSideNow();
        return startAxisNow(driverDirection(d, northern(), flippedSide()), rate, Motion::Jog, std::nullopt, {},
                            asked, owner);
    });
}

Result Session::endMove() {
    return call([this]() -> Result {
        if (!axes_.any())
            if (auto refused = refuseIfParked()) return *refused;
        return endAxesNow(true, true, interrupted());
    });
}

Result Session::endMove(MountAxis axis, const std::string& owner) {
    return call([this, axis, owner]() -> Result {
        // A stop of a move that is not running is still a move request: not while parked.
        if (!axes_.moving(axis))
            if (auto refused = refuseIfParked()) return *refused;
        // Another owner's motion on the axis is theirs to end: nothing is sent.
        if (!owner.empty() && axes_.moving(axis) && axes_.of(axis).owner != owner) return Result{};
        return endAxesNow(axis == MountAxis::Ra, axis == MountAxis::Dec, interrupted());
    });
}

Result Session::timedAxis(const std::function<Result(Ended)>& start, Cancel* cancel) {
    auto done = std::make_shared<std::promise<Result>>();
    std::future<Result> f = done->get_future();
    Result r = start([done](const Result& e) { done->set_value(e); });
    if (!r.ok()) return r;
    return waitEnded(f, cancel);
}

Result Session::jogFor(SkyDirection d, int rate, double seconds, Cancel* cancel) {
    const unsigned asked = stopsAsked_.load();
    return timedAxis(
        [&](Ended e) {
            return call([&] {
                if (auto refused = refuseIfParked()) return *refused;
                refreshSideNow();
                return startAxisNow(driverDirection(d, northern(), flippedSide()), rate, Motion::Jog, seconds,
                                    std::move(e), asked);
            });
        },
        cancel);
}
Result Session::jogForRaw(int dir, int rate, double seconds, Cancel* cancel) {
    const unsigned asked = stopsAsked_.load();
    return timedAxis([&](Ended e) { return call([&] { return startAxisNow(dir, rate, Motion::Jog, seconds, std::move(e), asked); }); },
                     cancel);
}

// --- Guide pulses -----------------------------------------------------------------------------

Result Session::startPulseNow(std::optional<SkyDirection> sky, int raw, double ms, Ended ended, int* rateOut,
                              unsigned stopsWhenAsked) {
    int rate = 0;
    OpenLoopMoveInterface* face = nullptr;
    Result r = fail(driver_->pulseGuide->pulseGuideSetup(rate, face), "pulseGuideSetup");
    if (!r.ok()) return r;
    if (rateOut) *rateOut = rate;
    if (auto refused = refuseIfParked()) return *refused;
    if (rate < 0 || rate >= kGuideRateCount) return badGuideRate(rate);
    if (!std::isfinite(ms) || ms < 0)
        return Result::refused(Refusal::BadInput, "a pulse lasts 0 ms or more");
    if (ms == 0) {
        // Nothing to move: nothing is sent, and the pulse has ended.
        if (ended) ended(Result{});
        return {};
    }
    if (sky) {
        // Only north and south depend on the side, and a pulse hardly moves the mount: the side
        // read since the last goto will do, so the pulse goes out at once.
        if (axisOf(*sky) == MountAxis::Dec && !sideFresh_) refreshSideNow();
        raw = driverDirection(*sky, northern(), flippedSide());
    }
    return startAxisNow(raw, rate, Motion::Guide, ms / 1000.0, std::move(ended), stopsWhenAsked);
}

Result Session::startPulse(SkyDirection d, double ms, std::function<void(const Result&)> ended, int* rateOut) {
    const unsigned asked = stopsAsked_.load();
    return call([&] { return startPulseNow(d, -1, ms, std::move(ended), rateOut, asked); });
}

Result Session::guidePulse(SkyDirection d, double ms, Cancel* cancel, int* rateOut) {
    const unsigned asked = stopsAsked_.load();
    return timedAxis([&](Ended e) { return call([&] { return startPulseNow(d, -1, ms, std::move(e), rateOut, asked); }); },
                     cancel);
}

Result Session::guidePulseRaw(int dir, double ms, Cancel* cancel, int* rateOut) {
    const unsigned asked = stopsAsked_.load();
    return timedAxis(
        [&](Ended e) { return call([&] { return startPulseNow(std::nullopt, dir, ms, std::move(e), rateOut, asked); }); },
        cancel);
}

std::future<Result> Session::guidePulseAsync(SkyDirection d, double ms) {
    const unsigned asked = stopsAsked_.load();
    auto done = std::make_shared<std::promise<Result>>();
    std::future<Result> f = done->get_future();
    post([=] {
        Result r = startPulseNow(d, -1, ms, [done](const Result& e) { done->set_value(e); }, nullptr, asked);
        if (!r.ok()) done->set_value(r);
        return 0;
    });
    return f;
}

// --- Stop -------------------------------------------------------------------------------------

StopReport Session::stopNow(StopKind kind) {
    ++stops_;
    StopReport s;
    s.stopped = currentMotion();
    markLine();
    const Motion m = motion_.load();
    if (kind == StopKind::Abort && m == Motion::None && !axes_.any() && !sawMotion_ &&
        driver_->park->parkedState()) {
        // Parked, and nothing this session knows of moves: there is nothing to abort.
        s.result = Result::refused(Refusal::Parked, "the mount is parked: nothing to abort");
        return s;
    }
    if (m == Motion::Slew || m == Motion::Park) {
        // The driver's abort stops both axes and waits for their answers; a park that was
        // aborted does not count as parked.
        if (axes_.any()) forgetAxesNow(interrupted());
        s.result = fail(driver_->mount->abortMotion(), "abortMotion");
        if (m == Motion::Park) {
            bool done = false;
            driver_->park->parkIsComplete(done);
        }
        if (s.result.ok() || s.result.code == kErrNotLinked) motion_ = Motion::None;
        // A slew started at sidereal: the chosen tracking goes back (a park's is off, as the
        // driver left it).
        if (s.result.ok()) s.result = restoreTrackingNow();
    } else if (kind == StopKind::Abort) {
        // Whoever started them, every axis's motion ends with the driver's abort, and whatever
        // else may move (a status that showed motion) stops with it.
        if (axes_.any()) forgetAxesNow(interrupted());
        s.result = fail(driver_->mount->abortMotion(), "abortMotion");
        if (s.result.ok()) sawMotion_ = false;
        if (s.result.ok() && !driver_->park->parkedState()) s.result = restoreTrackingNow();
    } else if (axes_.any()) {
        s.result = endAxesNow(true, true, interrupted());
    } else if (kind == StopKind::Always) {
        s.result = fail(driver_->mount->abortMotion(), "abortMotion");
    }
    return s;
}

StopReport Session::stopRun(StopKind kind) {
    StopReport r = stopNow(kind);
    publishNow(false);
    return r;
}

StopReport Session::stopFirst(StopKind kind) {
    ++stopsAsked_;
    if (onWorker()) return stopNow(kind);
    return stopLane(kind).ask().get();
}

StopReport Session::stop(bool always) { return stopFirst(always ? StopKind::Always : StopKind::IfRunning); }

StopReport Session::abort() { return stopFirst(StopKind::Abort); }

std::future<StopReport> Session::stopAsync(bool always) {
    // Every ask counts, joined or not: a move asked before it never starts.
    ++stopsAsked_;
    return stopLane(always ? StopKind::Always : StopKind::IfRunning).ask();
}

}  // namespace host
