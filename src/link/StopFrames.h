#pragma once
// The controller's stop, one frame per axis: the only place its text is written. The command
// set sends it through the exchange; the host writes the same bytes straight to the line when
// no driver call can run any more (a signal's last words, the guardian process that outlives
// a dead front end). Constants in a header, so the host shares them without linking any of the
// plug-in's code and the plug-in exports nothing new: host/ includes link/, never the reverse.

#include <cstddef>

namespace frames {

inline constexpr char kStopAxis1[] = "<1x>";
inline constexpr char kStopAxis2[] = "<2x>";
inline constexpr std::size_t kStopFrameLength = sizeof kStopAxis1 - 1;
static_assert(sizeof kStopAxis1 == sizeof kStopAxis2, "one length for both axes' stops");

// The stop for axis 1 or 2; none for any other axis.
constexpr const char* stopFrame(int nAxis) {
    return nAxis == 1 ? kStopAxis1 : nAxis == 2 ? kStopAxis2 : nullptr;
}

}  // namespace frames
