#pragma once
// The serial line on a POSIX terminal device: raw 8N1 at the asked rate.

#include <atomic>
#include <memory>
#include <string>

#include "Log.h"
#include "common/HostServices.h"

namespace host {

// Errors handed to the driver are this base plus the system's errno, so they never collide
// with the driver's own result codes.
constexpr int kSerialErrorBase = 1000;

class PosixSerialPort : public HostSerialPort {
public:
    PosixSerialPort(std::shared_ptr<Log> log, std::shared_ptr<WireLog> wire);
    ~PosixSerialPort() override;

    int openPort(const char* pszPort, const int& nBaudRate, const int& nSecond,
                 const char* pszOptions) override;
    int closePort() override;
    int flushTx() override;
    int purgeTxRx() override;
    int readFile(void* pBuffer, unsigned long nCount, unsigned long& nRead,
                 const unsigned long& nTimeoutMs) override;
    int writeFile(const void* pBuffer, const unsigned long& nCount,
                  unsigned long& nWritten) override;
    int bytesWaitingRx(int& nCount) override;

    bool isOpen() const { return fd_ >= 0; }
    // Set when a call failed because the device went away (EIO, ENXIO, ENODEV, a hang-up),
    // cleared when the port opens again. Shared with whoever must not wait on a dead line.
    std::shared_ptr<const std::atomic<bool>> adapterGone() const { return goneFlag_; }
    // What the last opening achieved towards low latency, as logged at open.
    const std::string& latencyReport() const { return latency_; }
    int descriptor() const { return fd_; }  // -1 when closed

private:
    int fail(const char* what, int err);
    std::shared_ptr<Log> log_;
    std::shared_ptr<WireLog> wire_;
    int fd_ = -1;
    std::string name_;
    bool hungUp_ = false;
    std::string lastFailure_;  // the last failure logged since the port opened
    bool gone_ = false;        // the device went away: nothing more is logged
    std::shared_ptr<std::atomic<bool>> goneFlag_ = std::make_shared<std::atomic<bool>>(false);
    std::string latency_;
};

}  // namespace host
