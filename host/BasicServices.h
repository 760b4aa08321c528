#pragma once
// The small host services: logger, I/O mutex, sleeper and tick counter.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "Log.h"
#include "common/HostServices.h"

namespace host {

class StderrLogger : public LoggerInterface {
public:
    explicit StderrLogger(std::shared_ptr<Log> log) : log_(std::move(log)) {}
    int logMessage(const char* pszMessage) override {
        log_->driver(pszMessage ? pszMessage : "");
        return 0;
    }

private:
    std::shared_ptr<Log> log_;
};

// Recursive, so a thread that holds it across the modal dialog may lock it again.
class RecursiveIoMutex : public HostIoMutex {
public:
    int lock() override {
        m_.lock();
        return 0;
    }
    int unlock() override {
        m_.unlock();
        return 0;
    }

private:
    std::recursive_mutex m_;
};

class ThreadSleeper : public HostSleeper {
public:
    ThreadSleeper() = default;
    // While *lineGone holds, sleeps return at once: the driver's polls of a port whose
    // adapter has gone then end in no time, instead of three idle timeouts per command.
    explicit ThreadSleeper(std::shared_ptr<const std::atomic<bool>> lineGone) : lineGone_(std::move(lineGone)) {}
    int sleepMs(const int& nMs) override;

private:
    std::shared_ptr<const std::atomic<bool>> lineGone_;
};

class SteadyTickCounter : public HostTickCounter {
public:
    SteadyTickCounter() : start_(std::chrono::steady_clock::now()) {}
    int elapsedMs() override;

private:
    std::chrono::steady_clock::time_point start_;
};

}  // namespace host
