#pragma once
// The page's panel on the shared host session: the same session, guards and words as the
// Alpaca members and the bench host. A jog started here runs only while its keep-alives come:
// a watchdog ends it when one is more than a second late (a closed tab, a lost network). Each
// page's jog is its own motion in the session: its release, keep-alives and watchdog touch that
// page's axis only, and whether it still runs is the session's to say (another client's abort
// ends it).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Panel.h"
#include "Session.h"

namespace alpaca::web {

// What the server was started with, shown read-only on the page.
struct ServedOn {
    std::string listen;
    int httpPort = 0;
    int discoveryPort = 0;
    bool authentication = false;
};

class SessionPanel : public Panel {
public:
    explicit SessionPanel(host::Session& session);
    ~SessionPanel() override;
    // Where the server listens, once it does (before it serves).
    void setServedOn(ServedOn served) { served_ = std::move(served); }
    // Seconds since another client last used the API (negative: never), for the Disconnect's
    // question. Set before the server serves.
    void setOtherClients(std::function<double()> secondsAgo) { otherClients_ = std::move(secondsAgo); }
    // Where a status comes from when the page has changed nothing since its last read: the
    // API's own recent status, so the pages add no reads of the mount. Unset: the session.
    void setStatusSource(std::function<host::Status()> source) { source_ = std::move(source); }
    void setIdentity(std::string deviceName, std::string version) {
        deviceName_ = std::move(deviceName);
        version_ = std::move(version);
    }

    // How old a status every open page shares may be: one read of the mount for all of them.
    static constexpr double kShareS = 0.9;

    // How late a keep-alive may be before the jog ends.
    static constexpr double kKeepAliveS = 1.0;

    PanelState state() override;
    PanelSetup setup() override;
    SetupOutcome applySetup(const SetupChange& change) override;

    Outcome connect() override;
    Outcome disconnect() override;
    Outcome abort() override;
    Outcome park() override;
    Outcome unpark() override;
    Outcome setTracking(const std::string& mode) override;
    Outcome gotoCoordinates(const std::string& ra, const std::string& dec, const std::string& frame) override;
    Outcome gotoBody(const std::string& name) override;
    Outcome sync(const std::string& ra, const std::string& dec, const std::string& frame) override;
    Outcome jogStart(const std::string& page, const std::string& direction, const std::string& rate) override;
    Outcome jogAlive(const std::string& page) override;
    Outcome jogStop(const std::string& page) override;

    // The session's owner id of a page's motion: the page token's hash, never the token itself.
    static std::string ownerOf(const std::string& page);

private:
    // The parts of a setup change, each adding its lines to out.
    void applySite(const SetupChange& c, SetupOutcome& out);
    void applyWeather(const SetupChange& c, SetupOutcome& out);
    void applyDriverSettings(const SetupChange& c, SetupOutcome& out);
    bool linking();                 // a connect from this page is still under way
    Outcome gotoTarget(const host::Target& t, const std::string& name);
    std::optional<host::Target> coordinates(const std::string& ra, const std::string& dec, const std::string& frame,
                                            std::string& error);
    // The status every page shares: read again only when older than kShareS or after a change.
    host::Status shared(double& age);
    void changed();  // an action went out: the next read is a fresh one
    void watchdog();

    host::Session& s_;
    ServedOn served_;
    std::function<double()> otherClients_;
    std::function<host::Status()> source_;
    std::string deviceName_, version_;

    std::mutex readMutex_;              // one read at a time; the pages waiting share it
    std::mutex shareMutex_;             // guards the four below
    std::optional<host::Status> shared_;
    std::chrono::steady_clock::time_point sharedAt_;
    bool stale_ = false;
    std::string target_;                // the running goto's, in words
    std::atomic<double> meridianHours_{1.0};  // the stored limit, as last read

    std::mutex linkMutex_;
    std::future<host::Result> link_;
    std::string linkProblem_;

    using Clock = std::chrono::steady_clock;
    struct PageJog {
        host::MountAxis axis;
        Clock::time_point deadline;
    };
    std::mutex jogMutex_;
    std::map<std::string, PageJog> jogs_;  // by owner id: the keep-alive each page's jog waits for
    bool quit_ = false;
    std::condition_variable jogCv_;
    std::thread watchdog_;
};

// The serial ports that exist now: /dev/serial/by-id/* first (stable across replugging), then
// /dev/ttyUSB*, /dev/ttyACM*, /dev/mirelund*.
std::vector<std::string> serialPorts();

}  // namespace alpaca::web
