#pragma once
// A telescope for the request layer's tests: it records what it was told and fails on demand.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Device.h"

namespace alpaca {

class FakeDevice : public Device {
public:
    bool linked = true;
    bool parked = false;
    bool failMount = false;  // every mount operation fails as a lost link would
    std::vector<std::string> calls;
    std::vector<std::string> clients;  // who asked for each move and stop, in order
    std::mutex m;
    // Called before each mount operation, outside the lock: a test may hold one there.
    std::function<void(const std::string&)> before;

    void record(const std::string& s) {
        std::lock_guard<std::mutex> lock(m);
        calls.push_back(s);
    }
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> lock(m);
        return calls;
    }
    void mount(const std::string& what) {
        if (before) before(what);
        record(what);
        if (failMount) throw Failure(kDriverError + 3, "the mount did not answer (no valid reply)");
    }
    void moving(const std::string& what) {
        if (parked) throw Failure(kInvalidWhileParked, "the mount is parked: unpark it first");
        mount(what);
    }

    void connect() override { record("connect"), linked = true; }
    void disconnect() override { record("disconnect"), linked = false; }
    bool connecting() override { return false; }
    bool connected() override { return linked; }
    Identity identity() override { return {"Mirelund", "MirelundPro mount", "mirelund-alpaca", "2.04"}; }
    bool germanPolar() override { return true; }
    double siteLatitude() override { return 50; }
    double siteLongitude() override { return 10; }
    double siteElevation() override { return 0; }
    void setSite(std::optional<double>, std::optional<double>, std::optional<double>) override { record("site"); }
    double utcNow() override { return 1700000000.25; }
    double siderealTime() override { return 5.5; }
    Place place() override {
        mount("place");
        return {3.25, 40.5, 30, 120, PierSide::West};
    }
    bool slewing() override { return false; }
    int slewSettleTime() override { return 0; }
    void setSlewSettleTime(int s) override { record("settle " + std::to_string(s)); }
    bool atPark() override { return parked; }
    bool pulseGuiding() override { return false; }
    PierSide destinationSideOfPier(double, double) override { return PierSide::East; }
    void slewTo(double ra, double dec) override { moving("slewTo " + std::to_string(ra) + " " + std::to_string(dec)); }
    void syncTo(double ra, double dec) override { moving("syncTo " + std::to_string(ra) + " " + std::to_string(dec)); }
    void abortSlew() override { mount("abortSlew"); }
    void park() override { mount("park"), parked = true; }
    void unpark() override { mount("unpark"), parked = false; }
    std::vector<double> axisRates() override { return {0.25 / 3600, 0.5 / 3600, 1.0 / 3600, 2.0}; }
    void moveAxis(int axis, int index, bool positive, const std::string& client) override {
        moving("moveAxis " + std::to_string(axis) + " " + std::to_string(index) + (positive ? " +" : " -"));
        std::lock_guard<std::mutex> lock(m);
        clients.push_back(client);
    }
    void stopAxis(int axis, const std::string& client) override {
        mount("stopAxis " + std::to_string(axis));
        std::lock_guard<std::mutex> lock(m);
        clients.push_back(client);
    }
    void pulseGuide(GuideDirection d, int ms) override {
        moving("pulseGuide " + std::to_string(static_cast<int>(d)) + " " + std::to_string(ms));
    }
    double guideRate() override { return 0.5 * 15.041 / 3600; }
    void setGuideRate(double) override { record("guide rate"); }
    bool tracking() override { return true; }
    void setTracking(bool on) override { moving(on ? "track on" : "track off"); }
    DriveRate trackingRate() override { return DriveRate::Sidereal; }
    void setTrackingRate(DriveRate r) override { mount("rate " + std::to_string(static_cast<int>(r))); }
    double rightAscensionRate() override { return 0; }
    double declinationRate() override { return 0; }
    void setRates(double ra, double dec) override { mount("rates " + std::to_string(ra) + " " + std::to_string(dec)); }
    bool doesRefraction() override { return true; }
};

}  // namespace alpaca
