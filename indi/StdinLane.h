#pragma once
// The driver's standard input (indiserver's messages) read on a thread of its own, so a stop
// never waits behind the event loop: it may be busy writing a hundred clients' properties, or
// in libindi's XML reader, which takes seconds over deeply nested elements. Each top-level
// element is parsed here and handed to the event loop in order; an abort is also told at once,
// before it is handed on. An element nested deeper than any INDI message is dropped unread.
//
// libindi's own reader watches descriptor 0, which becomes a pipe that never carries data: it
// ends when indiserver's end does, so the library exits as before.

#include <libindi/lilxml.h>

#include <atomic>
#include <functional>
#include <thread>

namespace mirelund_indi {

class StdinLane {
public:
    // element: on the lane's thread, in order; it owns the element. Returns at once.
    // Both are set before start().
    std::function<void(XMLEle*)> element;
    // False when there is no standard input to take over (nothing is started).
    bool start();
    ~StdinLane();

    static constexpr int kMaxDepth = 4;  // newXVector > oneX is 2; BLOBs and pings are as deep

private:
    void run();
    int in_ = -1;     // indiserver's end
    int quiet_ = -1;  // the write end of what descriptor 0 now is
    std::thread thread_;
};

}  // namespace mirelund_indi
