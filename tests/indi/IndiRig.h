#pragma once
// End-to-end rig for the INDI driver: a real indiserver (its own free port, socket path and
// HOME) running the driver against the simulator, and a small INDI client of our own that
// speaks the XML protocol over TCP and keeps the latest value of every element.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace indi_e2e {

class Client {
public:
    ~Client();
    bool connect(int port, double timeoutS = 10.0);
    void send(const std::string& xml);
    void setNumber(const std::string& dev, const std::string& prop,
                   const std::vector<std::pair<std::string, std::string>>& values);
    void setSwitch(const std::string& dev, const std::string& prop, const std::string& elem);  // that one On
    void setText(const std::string& dev, const std::string& prop, const std::string& elem, const std::string& v);

    // "DEV.PROP.ELEM" -> text; "DEV.PROP" -> state (Idle, Ok, Busy, Alert)
    std::string value(const std::string& key);
    double number(const std::string& key);
    std::string state(const std::string& devProp) { return value(devProp); }
    bool has(const std::string& key);
    // Waits until pred holds on the values (checked after every element), or the timeout.
    bool waitFor(const std::function<bool()>& pred, double timeoutS);
    std::vector<std::string> messages();
    // Wall-clock (unix) arrival times of every set message of one property, "DEV.PROP".
    std::vector<double> arrivals(const std::string& devProp);
    // Seconds on the steady clock when an element last changed to the text (0 if never).
    double whenSet(const std::string& key, const std::string& text);
    // How many def and set messages of one property, "DEV.PROP", have come so far.
    long seen(const std::string& devProp);
    // How often an element's value or a property's state, "DEV.PROP[.ELEM]", has changed.
    long changes(const std::string& key);
    // The properties defined to this client so far, "DEV.PROP", in order of name.
    std::vector<std::string> defined();
    std::size_t messageCount();

private:
    void reader();
    void element(const std::string& xml);
    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::condition_variable cv_;
    std::map<std::string, std::string> values_;
    std::map<std::string, double> changed_;
    std::vector<std::string> messages_;
    std::map<std::string, std::vector<double>> arrivals_;
    std::map<std::string, long> seen_;
    std::map<std::string, long> changes_;
    std::map<std::string, bool> defined_;
};

class Server {
public:
    // Writes a configuration into HOME (site, polling period; no site when lat is NaN), then
    // starts indiserver with the driver. env adds variables for the driver (INDIDEV, ...);
    // restarts is how often indiserver starts the driver again after it died.
    Server(const std::string& dir, const std::string& device, double lat, double lon,
           std::vector<std::string> env = {}, int restarts = 0, int pollMs = 200);
    ~Server();
    int port() const { return port_; }
    pid_t pid() const { return pid_; }  // indiserver's; the driver is its child
    pid_t driverPid() const;            // -1 when it has none
    const std::string& home() const { return home_; }
    std::string log() const;

private:
    bool start(const std::string& sock, const std::vector<std::string>& env, int restarts);

    pid_t pid_ = -1;
    int port_ = 0;
    std::string home_, logPath_;
};

double steadyNow();

}  // namespace indi_e2e
