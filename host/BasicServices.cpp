/*
 * Sleeps for the driver unless the line has gone, and counts milliseconds since the counter was
 * made.
 */
#include "BasicServices.h"

#include <thread>

namespace host {

int ThreadSleeper::sleepMs(const int& nMs) {
    // Read once, before sleeping: a sleep already begun runs its full time.
    if (lineGone_ && lineGone_->load()) return 0;
    if (nMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(nMs));
    return 0;
}

int SteadyTickCounter::elapsedMs() {
    using namespace std::chrono;
    return static_cast<int>(duration_cast<milliseconds>(steady_clock::now() - start_).count());
}

}  // namespace host
