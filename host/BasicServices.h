#pragma once
// The small host services: logger, I/O mutex, sleeper and tick counter.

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
    int sleepMs(const int& nMs) override;
};

class SteadyTickCounter : public HostTickCounter {
public:
    SteadyTickCounter() : start_(std::chrono::steady_clock::now()) {}
    int elapsedMs() override;

private:
    std::chrono::steady_clock::time_point start_;
};

}  // namespace host
