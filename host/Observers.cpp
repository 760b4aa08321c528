/*
 * Stands between the driver and the real settings store and serial port, passing calls on and
 * keeping what the host may want to report afterwards. Held strings are answered from memory;
 * other settings calls go to the store, and a failed write leaves a count and a text. The port
 * side gathers bytes and the last errno under a mutex. mark() has to come before the operation
 * whose account is wanted, or older bytes are counted with it.
 */
#include "Observers.h"

#include <cstdio>
#include <cstring>

#include "IniSettings.h"
#include "SkyTerms.h"

namespace host {

SettingsOverlay::SettingsOverlay(std::unique_ptr<IniSettings> store) : store_(std::move(store)) {}
// Defined here because the header only forward-declares IniSettings, and unique_ptr needs the
// whole type to delete it.
SettingsOverlay::~SettingsOverlay() = default;

void SettingsOverlay::holdForThisRun(const std::string& section, const std::string& key,
                                     const std::string& value) {
    held_[{section, key}] = value;
}

void SettingsOverlay::release(const std::string& section, const std::string& key) {
    held_.erase({section, key});
}

// The pointer leads into the map, so it is good only until that entry is released. Null names are
// looked up as empty ones.
const std::string* SettingsOverlay::held(const char* section, const char* key) const {
    auto it = held_.find({section ? section : "", key ? key : ""});
    return it == held_.end() ? nullptr : &it->second;
}

void SettingsOverlay::noteWrite(int result) {
    if (result == 0) return;
    ++failures_;
    lastError_ = store_->error();
    // A refused write may come with no error text; the result number then stands in, so a counted
    // failure has a message.
    if (lastError_.empty()) lastError_ = "the settings store refused the write (" +
                                         std::to_string(result) + ")";
}

int SettingsOverlay::readInt(const char* s, const char* k, const int& d) {
    return store_->readInt(s, k, d);
}
int SettingsOverlay::writeInt(const char* s, const char* k, const int& v) {
    const int r = store_->writeInt(s, k, v);
    noteWrite(r);
    return r;
}
double SettingsOverlay::readDouble(const char* s, const char* k, const double& d) {
    return store_->readDouble(s, k, d);
}
int SettingsOverlay::writeDouble(const char* s, const char* k, const double& v) {
    const int r = store_->writeDouble(s, k, v);
    noteWrite(r);
    return r;
}
int SettingsOverlay::readString(const char* s, const char* k, const char* d, char* out,
                                const int& size) {
    if (const std::string* h = held(s, k)) {
        if (!out || size <= 0) return 1;
        // The held value wins over both file and default. It is cut to size - 1 characters and
        // ended with a zero: size 4 turns "ttyS0" into "tty".
        std::snprintf(out, static_cast<size_t>(size), "%s", h->c_str());
        return 0;
    }
    return store_->readString(s, k, d, out, size);
}
int SettingsOverlay::writeString(const char* s, const char* k, const char* v) {
    if (held(s, k)) {
        held_[{s, k}] = v ? v : "";
        return 0;
    }
    const int r = store_->writeString(s, k, v);
    noteWrite(r);
    return r;
}

// --- The serial line --------------------------------------------------------------------------

ObservedSerialPort::ObservedSerialPort(HostSerialPort* port) : port_(port) {}
ObservedSerialPort::~ObservedSerialPort() = default;

void ObservedSerialPort::mark() {
    std::lock_guard<std::mutex> l(m_);
    written_.clear();
    read_.clear();
    lastErrno_ = 0;
}
int ObservedSerialPort::lastErrno() const {
    std::lock_guard<std::mutex> l(m_);
    return lastErrno_;
}
bool ObservedSerialPort::wroteUnanswered() const {
    std::lock_guard<std::mutex> l(m_);
    return !written_.empty() && read_.empty();
}
std::string ObservedSerialPort::written() const {
    std::lock_guard<std::mutex> l(m_);
    return written_;
}
std::string ObservedSerialPort::read() const {
    std::lock_guard<std::mutex> l(m_);
    return read_;
}
std::string ObservedSerialPort::portName() const {
    std::lock_guard<std::mutex> l(m_);
    return name_;
}

int ObservedSerialPort::note(int result) {
    // Only results in this window carry an errno: base + 5 stores 5. Others, success included,
    // leave the earlier errno standing until mark(). The mutex is not recursive, so a caller must
    // have let go of it before coming here.
    if (result >= kSerialErrorCodeBase && result < kSerialErrorCodeBase + 4096) {
        std::lock_guard<std::mutex> l(m_);
        lastErrno_ = result - kSerialErrorCodeBase;
    }
    return result;
}

int ObservedSerialPort::openPort(const char* p, const int& baud, const int& sec, const char* o) {
    {
        // The lock covers the name alone, so a slow open does not block the host's queries. The
        // name stays even when the open fails.
        std::lock_guard<std::mutex> l(m_);
        name_ = p ? p : "";
    }
    return note(port_->openPort(p, baud, sec, o));
}
int ObservedSerialPort::closePort() { return note(port_->closePort()); }
int ObservedSerialPort::flushTx() { return note(port_->flushTx()); }
int ObservedSerialPort::purgeTxRx() { return note(port_->purgeTxRx()); }
int ObservedSerialPort::readFile(void* b, unsigned long n, unsigned long& got,
                                 const unsigned long& ms) {
    const int r = port_->readFile(b, n, got, ms);
    // Judged by the bytes delivered, not by the result, so a partial read that ends in an error
    // still counts as an answer.
    if (got > 0) {
        std::lock_guard<std::mutex> l(m_);
        if (read_.size() < 65536) read_.append(static_cast<const char*>(b), got);
    }
    return note(r);
}
int ObservedSerialPort::writeFile(const void* b, const unsigned long& n, unsigned long& put) {
    const int r = port_->writeFile(b, n, put);
    if (put > 0) {
        std::lock_guard<std::mutex> l(m_);
        // The cap is tested before the append, so the text can pass it by one chunk: 65000 bytes
        // plus 1000 gives 66000, and later chunks are not kept.
        if (written_.size() < 65536) written_.append(static_cast<const char*>(b), put);
    }
    return note(r);
}
int ObservedSerialPort::bytesWaitingRx(int& n) { return note(port_->bytesWaitingRx(n)); }

}  // namespace host
