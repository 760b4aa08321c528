/*
 * Names the motions and answers, from the two axes' runs, which one to show and which timed ends
 * come next. A caller can wait until nextEnd and then ask due; neither clears a run, so an axis
 * stays due until it is ended or restarted.
 */
#include "AxisMotion.h"

namespace host {

const char* motionName(Motion m) {
    switch (m) {
    case Motion::None: return "none";
    case Motion::Slew: return "goto";
    case Motion::Park: return "park";
    case Motion::Jog: return "jog";
    case Motion::Guide: return "guide";
    }
    return "?";
}

Motion AxisMotion::summary() const {
    Motion m = Motion::None;
    for (const AxisRun& r : runs_) {
        if (r.use == Motion::Guide) return Motion::Guide;
        if (r.use == Motion::Jog) m = Motion::Jog;
    }
    return m;
}

std::optional<AxisMotion::Clock::time_point> AxisMotion::nextEnd() const {
    std::optional<Clock::time_point> first;
    for (const AxisRun& r : runs_)
        if (r.use != Motion::None && r.ends && (!first || *r.ends < *first)) first = r.ends;
    return first;
}

std::vector<MountAxis> AxisMotion::due(Clock::time_point now) const {
    std::vector<MountAxis> out;
    // An end equal to now counts as come.
    for (MountAxis a : {MountAxis::Ra, MountAxis::Dec})
        if (moving(a) && of(a).ends && *of(a).ends <= now) out.push_back(a);
    return out;
}

}  // namespace host
