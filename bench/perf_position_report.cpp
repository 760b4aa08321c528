// A host position report (getRaDec) through the plug-in, over a pseudo-terminal to the
// simulator, against the floor for its exchanges: every byte of each exchange at 115200 baud
// (10 bits a byte: start, 8 data, stop) plus the one 3 ms poll an exchange must sleep before
// its reply can have arrived (the reply cannot be there at the first poll, right after the
// write). The plug-in is loaded with dlopen and given the bench host's real services; the
// serial port is wrapped to count the bytes and writes, so the floor is computed from what
// actually crossed the line.
//
// A pseudo-terminal moves bytes at memory speed, not at 115200 baud, so the measured time can
// come out below the floor: what is left is the polls, the sleeps and the driver's own work.
//
// With simulator options after the count (--baud N, --adapter KIND, --latency-ms MS), the line
// is modelled: bytes at that rate, and the USB adapter's hold of what it received. The floor is
// then that line's: 4 polls of 3 ms (two exchanges) plus every byte at its baud rate, and the
// ratio says what the adapter adds to it.
//
//   perf_position_report [REPORTS] [SIMULATOR OPTIONS...]   (default 300)

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>

#include "BasicServices.h"
#include "IniSettings.h"
#include "Log.h"
#include "Plugin.h"
#include "SerialPort.h"
#include "Sky.h"

namespace {

constexpr double kBaud = 115200.0, kBitsPerByte = 10.0, kPollMs = 3.0;

class CountingPort : public HostSerialPort {
public:
    explicit CountingPort(HostSerialPort* inner) : inner_(inner) {}
    ~CountingPort() override { delete inner_; }
    int openPort(const char* p, const int& b, const int& s, const char* o) override { return inner_->openPort(p, b, s, o); }
    int closePort() override { return inner_->closePort(); }
    int flushTx() override { return inner_->flushTx(); }
    int purgeTxRx() override { return inner_->purgeTxRx(); }
    int readFile(void* p, unsigned long n, unsigned long& got, const unsigned long& t) override {
        const int r = inner_->readFile(p, n, got, t);
        bytes += got;
        return r;
    }
    int writeFile(const void* p, const unsigned long& n, unsigned long& written) override {
        const int r = inner_->writeFile(p, n, written);
        bytes += written;
        ++writes;
        return r;
    }
    int bytesWaitingRx(int& n) override { return inner_->bytesWaitingRx(n); }
    unsigned long bytes = 0, writes = 0;

private:
    HostSerialPort* inner_;
};

}  // namespace

int main(int argc, char** argv) {
    const int reports = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
    std::vector<std::string> simArgs;
    double lineBaud = 0;
    std::string lineText;
    for (int i = 2; i < argc; ++i) {
        simArgs.push_back(argv[i]);
        lineText += std::string(i > 2 ? " " : "") + argv[i];
        if (std::string(argv[i]) == "--baud" && i + 1 < argc) lineBaud = std::atof(argv[i + 1]);
    }
    const std::string dir = (std::filesystem::temp_directory_path() /
                             ("mirelund-perf-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(dir);

    // The simulator, no faults.
    int out[2];
    if (::pipe(out) != 0) return 1;
    const pid_t sim = ::fork();
    if (sim == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, STDERR_FILENO);
        std::vector<char*> args{const_cast<char*>(MIRELUND_SIM)};
        for (auto& a : simArgs) args.push_back(a.data());
        args.push_back(nullptr);
        ::execv(MIRELUND_SIM, args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string device;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') device += c;
    if (device.empty()) {
        std::fprintf(stderr, "perf_position_report: the simulator printed no device\n");
        return 1;
    }

    std::FILE* quiet = std::fopen("/dev/null", "w");  // the port's open and close notes
    auto log = std::make_shared<host::Log>(quiet ? quiet : stderr, false);
    host::PluginLibrary library;
    std::string error;
    if (!library.open(MIRELUND_PLUGIN, error)) {
        std::fprintf(stderr, "perf_position_report: %s\n", error.c_str());
        return 1;
    }
    auto* port = new CountingPort(new host::PosixSerialPort(log, nullptr));
    auto* store = new host::IniSettings(dir + "/host.ini", log);
    store->load();
    const host::Site site{50.0, 10.0};
    host::HostServiceSet services{port, new host::ErfaSkyFacade(site, host::UtcClock(), nullptr),
                                  new host::ThreadSleeper(), store, new host::StderrLogger(log),
                                  new host::RecursiveIoMutex(), new host::SteadyTickCounter()};
    host::DriverFaces driver;
    if (!library.create("MirelundPro", 0, services, driver, error)) {
        std::fprintf(stderr, "perf_position_report: %s\n", error.c_str());
        return 1;
    }
    driver.serialParams->setPortName(device.c_str());
    int status = 1;
    if (driver.mount->openLink() != 0) {
        std::fprintf(stderr, "perf_position_report: cannot link to %s\n", device.c_str());
    } else {
        double ra = 0, dec = 0;
        for (int i = 0; i < 20; ++i) driver.mount->getRaDec(ra, dec);  // warm up
        const unsigned long bytes0 = port->bytes, writes0 = port->writes;
        std::vector<double> ms;
        int failures = 0;
        for (int i = 0; i < reports; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            failures += driver.mount->getRaDec(ra, dec) != 0;
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
        const double exchanges = double(port->writes - writes0) / reports;
        const double bytes = double(port->bytes - bytes0) / reports;
        std::sort(ms.begin(), ms.end());
        double mean = 0;
        for (double v : ms) mean += v / reports;
        const double median = ms[ms.size() / 2];
        const double floorMs = bytes * kBitsPerByte / kBaud * 1000.0 + exchanges * kPollMs;
        std::printf("position report (getRaDec) over a pty: %.2f exchanges, %.1f bytes per report; "
                    "measured median %.2f ms (mean %.2f, max %.2f) over %d reports, %d failed; "
                    "floor %.2f ms (%.2f ms of bytes at 115200 baud + %.0f x 3 ms poll)\n",
                    exchanges, bytes, median, mean, ms.back(), reports, failures, floorMs,
                    bytes * kBitsPerByte / kBaud * 1000.0, exchanges);
        std::printf("ratio measured/floor: %.3f   (against the %.0f polls alone, the floor of a line "
                    "with no baud rate: %.3f)\n",
                    median / floorMs, exchanges, median / (exchanges * kPollMs));
        if (lineBaud > 0) {
            const double lineFloorMs = bytes * kBitsPerByte / lineBaud * 1000.0 + 4 * kPollMs;
            std::printf("modelled line (%s): position age median %.2f ms; that line's floor %.2f ms "
                        "(4 x 3 ms poll + %.2f ms of bytes); ratio %.3f\n",
                        lineText.c_str(), median, lineFloorMs, bytes * kBitsPerByte / lineBaud * 1000.0,
                        median / lineFloorMs);
        }
        status = failures ? 1 : 0;
        driver.mount->closeLink();
    }
    library.destroy(driver);
    ::kill(sim, SIGTERM);
    ::waitpid(sim, nullptr, 0);
    std::filesystem::remove_all(dir);
    return status;
}
