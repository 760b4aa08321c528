#pragma once
// Two thin wrappers the session puts between the driver and the real services, so the host
// can tell a user what really happened:
// - SettingsOverlay: the settings store as the driver sees it. A value given for one run
//   (a port named on the command line) is read back without being written to the file, and
//   every write's result is kept, because the driver does not look at it.
// - ObservedSerialPort: the serial port, noting the last error and whether a call's bytes
//   were answered, and which frames went out and came back while a watch is on.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "common/HostServices.h"

namespace host {

class IniSettings;

class SettingsOverlay : public HostSettingsStore {
public:
    explicit SettingsOverlay(std::unique_ptr<IniSettings> store);
    ~SettingsOverlay() override;

    // Until cleared, reads of this key give `value` and writes of it stay in memory.
    void holdForThisRun(const std::string& section, const std::string& key, const std::string& value);
    void release(const std::string& section, const std::string& key);

    // Writes through the driver since the last clearWriteFailures(): false when one failed.
    bool writesSucceeded() const { return failures_ == 0; }
    const std::string& lastWriteError() const { return lastError_; }
    void clearWriteFailures() {
        failures_ = 0;
        lastError_.clear();
    }
    IniSettings& file() { return *store_; }

    int readInt(const char* pszSection, const char* pszKey, const int& nDefault) override;
    int writeInt(const char* pszSection, const char* pszKey, const int& nValue) override;
    double readDouble(const char* pszSection, const char* pszKey, const double& dDefault) override;
    int writeDouble(const char* pszSection, const char* pszKey, const double& dValue) override;
    int readString(const char* pszSection, const char* pszKey, const char* pszDefault,
                   char* pszOut, const int& nOutSize) override;
    int writeString(const char* pszSection, const char* pszKey, const char* pszValue) override;

private:
    const std::string* held(const char* section, const char* key) const;
    void noteWrite(int result);
    std::unique_ptr<IniSettings> store_;
    std::map<std::pair<std::string, std::string>, std::string> held_;
    int failures_ = 0;
    std::string lastError_;
};

class ObservedSerialPort : public HostSerialPort {
public:
    explicit ObservedSerialPort(HostSerialPort* port);  // owns it
    ~ObservedSerialPort() override;

    // Starts a fresh account of the line for the call that follows.
    void mark();
    int lastErrno() const;        // errno of the last failure since mark(), else 0
    bool wroteUnanswered() const;  // bytes went out since mark() and none came back
    std::string written() const;   // bytes written since mark()
    std::string read() const;      // bytes read since mark()
    std::string portName() const;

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

private:
    int note(int result);
    std::unique_ptr<HostSerialPort> port_;
    mutable std::mutex m_;
    std::string name_;
    std::string written_, read_;
    int lastErrno_ = 0;
};

}  // namespace host
