// Time sources for the simulated controller. The motion model only ever sees
// a time in seconds; the server reads it from a monotonic clock, tests from a
// virtual one they advance by hand.
#pragma once

#include <chrono>

namespace mirelund::sim {

class Clock {
public:
    virtual ~Clock() = default;
    // Seconds since the clock's own epoch.
    virtual double now() const = 0;
};

class MonotonicClock final : public Clock {
public:
    MonotonicClock()
        : start_(std::chrono::steady_clock::now()),
          unixAtStart_(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count()) {}
    double now() const override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }
    // The wall time (Unix seconds) at t = 0, read within a microsecond of it: what the log
    // gives, so that another process can put the log's times on its own wall clock.
    double unixAtStart() const { return unixAtStart_; }
    // Where t = 0 is on the system's monotonic clock (CLOCK_MONOTONIC on Linux), in seconds:
    // a client that stamps its own requests on that clock can lay them beside the log.
    double epoch() const { return std::chrono::duration<double>(start_.time_since_epoch()).count(); }

private:
    std::chrono::steady_clock::time_point start_;
    double unixAtStart_;
};

class VirtualClock final : public Clock {
public:
    explicit VirtualClock(double t = 0.0) : t_(t) {}
    double now() const override { return t_; }
    void set(double t) { t_ = t; }
    void advance(double dt) { t_ += dt; }

private:
    double t_;
};

}  // namespace mirelund::sim
