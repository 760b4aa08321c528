#include "SerialPort.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "StopOnSignal.h"

namespace host {
namespace {

// Returns false for a rate outside the table, such as 14400, and then leaves out unset, so the
// caller must not use it.
bool baudConstant(int baud, speed_t& out) {
    switch (baud) {
        case 1200: out = B1200; return true;
        case 2400: out = B2400; return true;
        case 4800: out = B4800; return true;
        case 9600: out = B9600; return true;
        case 19200: out = B19200; return true;
        case 38400: out = B38400; return true;
        case 57600: out = B57600; return true;
        case 115200: out = B115200; return true;
        case 230400: out = B230400; return true;
        default: return false;
    }
}

// The kernel's name of the device behind a path (a /dev/serial/by-id link included).
std::string resolved(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
}

std::string firstLine(const std::string& path) {
    std::ifstream f(path);
    std::string line;
    std::getline(f, line);
    return line;
}

// Received bytes wait in a USB adapter until its latency timer runs out, 16 ms by default on
// FTDI chips: four such waits make a position read take 64 ms instead of 13. The kernel's
// low-latency flag asks the tty layer (and some adapters' drivers) to pass bytes on at once;
// the FTDI timer itself is set by the udev rule (packaging/60-mirelund.rules) through sysfs.
// Whatever is achieved is reported, never required: a pseudo-terminal has neither.
std::string askLowLatency(int fd, const std::string& device) {
    std::string report;
    serial_struct ss{};
    if (::ioctl(fd, TIOCGSERIAL, &ss) != 0) {
        report = "low latency: not offered by this device";
    } else {
        if (!(ss.flags & ASYNC_LOW_LATENCY)) {
            ss.flags |= ASYNC_LOW_LATENCY;
            ::ioctl(fd, TIOCSSERIAL, &ss);
            ss = {};
            ::ioctl(fd, TIOCGSERIAL, &ss);
        }
        report = (ss.flags & ASYNC_LOW_LATENCY) ? "low latency: on" : "low latency: refused by the driver";
    }
    const std::string tty = device.substr(device.rfind('/') + 1);
    const std::string sys = "/sys/class/tty/" + tty + "/device";
    char link[PATH_MAX];
    const ssize_t n = ::readlink((sys + "/driver").c_str(), link, sizeof link - 1);
    if (n > 0) {
        const std::string driver(link, static_cast<std::size_t>(n));
        report += ", driver " + driver.substr(driver.rfind('/') + 1);
    }
    const std::string timer = firstLine(sys + "/latency_timer");
    if (!timer.empty()) {
        report += ", latency timer " + timer + " ms";
        if (timer != "1") report += " (received bytes may wait that long: see 60-mirelund.rules)";
    }
    return report;
}

}  // namespace

// The wire log may be null and is tested before each use; the ordinary log is used without a test,
// so it must be there.
PosixSerialPort::PosixSerialPort(std::shared_ptr<Log> log, std::shared_ptr<WireLog> wire)
    : log_(std::move(log)), wire_(std::move(wire)) {}

PosixSerialPort::~PosixSerialPort() {
    if (fd_ >= 0) {
        // The emergency port is cleared before the close, because the system may hand the same
        // descriptor number to the next file opened.
        setEmergencyPort(-1);
        ::close(fd_);
    }
}

int PosixSerialPort::fail(const char* what, int err) {
    // A line that has gone away fails every call in the same way: one log line says so.
    // Once the device has gone (unplugged, the other end closed), every later call fails too:
    // that is said once, until the port is opened again.
    if (gone_) return kSerialErrorBase + err;
    const std::string text = std::string(what) + ": " + std::strerror(err);
    if (text == lastFailure_) return kSerialErrorBase + err;
    lastFailure_ = text;
    gone_ = err == EIO || err == ENXIO || err == ENODEV;
    if (gone_) goneFlag_->store(true);
    log_->error("serial port " + name_ + ": " + text +
                (gone_ ? " (the device has gone; its further errors are not logged)" : ""));
    if (wire_) wire_->note(std::string(what) + ": " + std::strerror(err));
    return kSerialErrorBase + err;
}

int PosixSerialPort::openPort(const char* pszPort, const int& nBaudRate, const int&,
                              const char* pszOptions) {
    if (fd_ >= 0) closePort();
    name_ = pszPort ? pszPort : "";
    hungUp_ = false;
    lastFailure_.clear();
    gone_ = false;
    goneFlag_->store(false);
    speed_t speed;
    if (!baudConstant(nBaudRate, speed)) {
        log_->error("serial port " + name_ + ": unsupported baud rate " + std::to_string(nBaudRate));
        return kSerialErrorBase + EINVAL;
    }
    int fd = ::open(name_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail("cannot open", errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(fd);
        return fail(err == EWOULDBLOCK ? "busy, another program holds it" : "cannot lock", err);
    }
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        int err = errno;
        ::close(fd);
        return fail("not a serial device", err);
    }
    ::cfmakeraw(&tio);
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
        int err = errno;
        ::close(fd);
        return fail("cannot configure", err);
    }
    if (pszOptions && std::strstr(pszOptions, "-DTR_CONTROL 1")) {
        int bits = TIOCM_DTR;
        // A pseudo-terminal has no modem lines; that is no reason to refuse it.
        if (::ioctl(fd, TIOCMBIS, &bits) != 0 && errno != ENOTTY && errno != EINVAL) {
            int err = errno;
            ::close(fd);
            return fail("cannot assert DTR", err);
        }
    }
    ::tcflush(fd, TCIOFLUSH);
    fd_ = fd;
    setEmergencyPort(fd);  // where a front end's last-ditch stop frames go
    // A name under /dev/serial/by-id follows the adapter to whatever ttyUSB it gets this time.
    const std::string device = resolved(name_);
    latency_ = askLowLatency(fd, device);
    log_->info("serial port " + name_ + (device != name_ ? " (" + device + ")" : std::string()) + " open at " +
               std::to_string(nBaudRate) + " baud, 8N1; " + latency_);
    if (wire_) wire_->note("open " + name_ + " " + std::to_string(nBaudRate) + " 8N1");
    return 0;
}

int PosixSerialPort::closePort() {
    if (fd_ < 0) return 0;
    setEmergencyPort(-1);
    ::close(fd_);
    fd_ = -1;
    log_->info("serial port " + name_ + " closed");
    if (wire_) wire_->note("close " + name_);
    return 0;
}

int PosixSerialPort::flushTx() {
    if (fd_ < 0) return kSerialErrorBase + EBADF;
    // Waits until the queued bytes have been transmitted, whereas purgeTxRx() throws them away
    // along with unread input.
    if (::tcdrain(fd_) != 0) return fail("cannot drain output", errno);
    return 0;
}

int PosixSerialPort::purgeTxRx() {
    if (fd_ < 0) return kSerialErrorBase + EBADF;
    if (::tcflush(fd_, TCIOFLUSH) != 0) return fail("cannot purge", errno);
    return 0;
}

int PosixSerialPort::readFile(void* pBuffer, unsigned long nCount, unsigned long& nRead,
                              const unsigned long& nTimeoutMs) {
    nRead = 0;
    if (fd_ < 0) return kSerialErrorBase + EBADF;
    using clock = std::chrono::steady_clock;
    // One deadline covers the whole read. With 250 ms allowed, if 3 of 8 bytes arrive after 100
    // ms, the wait for the rest is at most 150 ms.
    const auto deadline = clock::now() + std::chrono::milliseconds(nTimeoutMs);
    auto* out = static_cast<unsigned char*>(pBuffer);
    while (nRead < nCount) {
        ssize_t n = ::read(fd_, out + nRead, nCount - nRead);
        if (n > 0) {
            if (wire_) wire_->record("RX", out + nRead, static_cast<size_t>(n));
            nRead += static_cast<unsigned long>(n);
            continue;
        }
        // Raw mode with VMIN 0 reads 0 bytes when nothing waits; poll tells that apart from
        // a hang-up.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail("read failed", errno);
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return fail("poll failed", errno);
        // Reached only after a read found nothing, so bytes that arrived before a hang-up are
        // delivered first.
        if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) return fail("device hung up", EIO);
        // Time running out is not an error: the result is 0 and nRead is less than nCount, which
        // the caller has to check.
        if (r == 0) break;
    }
    return 0;
}

int PosixSerialPort::writeFile(const void* pBuffer, const unsigned long& nCount,
                               unsigned long& nWritten) {
    nWritten = 0;
    if (fd_ < 0) return kSerialErrorBase + EBADF;
    const auto* in = static_cast<const unsigned char*>(pBuffer);
    while (nWritten < nCount) {
        ssize_t n = ::write(fd_, in + nWritten, nCount - nWritten);
        if (n > 0) {
            if (wire_) wire_->record("TX", in + nWritten, static_cast<size_t>(n));
            nWritten += static_cast<unsigned long>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd_, POLLOUT, 0};
            // The second is allowed for each stall, not for the whole write, so a slow line that
            // keeps taking bytes does not time out. On failure nWritten still tells how much went
            // out.
            int r = ::poll(&p, 1, 1000);
            if (r == 0) return fail("write timed out", ETIMEDOUT);
            if (r > 0 && (p.revents & (POLLHUP | POLLERR))) return fail("device hung up", EIO);
            continue;
        }
        return fail("write failed", n < 0 ? errno : EIO);
    }
    return 0;
}

int PosixSerialPort::bytesWaitingRx(int& nCount) {
    nCount = 0;
    if (fd_ < 0) return kSerialErrorBase + EBADF;
    int n = 0;
    if (::ioctl(fd_, FIONREAD, &n) != 0) return fail("cannot count waiting bytes", errno);
    if (n == 0) {
        // An unplugged device shows as a hang-up; say so once instead of polling silently.
        pollfd p{fd_, POLLIN, 0};
        // POLLIN is tested too, because bytes may have arrived since the count was taken; those
        // are left for the next call to count.
        if (::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP) && !(p.revents & POLLIN)) {
            if (!hungUp_) {
                hungUp_ = true;
                return fail("device hung up (unplugged?)", EIO);
            }
            return kSerialErrorBase + EIO;
        }
    }
    nCount = n;
    return 0;
}

}  // namespace host
