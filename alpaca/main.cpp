// mirelund-alpaca: serves the mount driver plug-in as ASCOM Alpaca telescope 0 on the network,
// until SIGINT or SIGTERM, which stop any motion first.
//
// Exit codes: 128 + the signal that ended it, once the mount is stopped; 1 the server could
// not start (a port taken, say: trying again may help); 2 a bad option; 78 the configuration
// is incomplete or unreadable (no site, a bad settings file, no plug-in), which no restart
// mends: the service does not restart on 2 or 78.

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "Api.h"
#include "Discovery.h"
#include "HttpServer.h"
#include "IniSettings.h"
#include "Parse.h"
#include "SiteArgs.h"
#include "Session.h"
#include "SessionDevice.h"
#include "SessionPanel.h"
#include "StopOnSignal.h"
#include "WebPage.h"
#include "MirelundVersion.h"

namespace {

constexpr int kConfigError = 78;  // EX_CONFIG of sysexits.h
constexpr int kBadOption = 2;
constexpr int kCannotServe = 1;

int failed(int code, const std::string& why) {
    std::fprintf(stderr, "mirelund-alpaca: %s\n", why.c_str());
    return code;
}

// A random UUID (version 4), the telescope's UniqueID the first time the server runs.
std::string newUuid() {
    std::random_device rd;
    unsigned char b[16];
    for (auto& x : b) x = static_cast<unsigned char>(rd());
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    char s[40];
    std::snprintf(s, sizeof s, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return s;
}

struct Options {
    host::SessionConfig config;
    alpaca::HttpOptions http;
    int discoveryPort = 32227;
    host::SiteArgs site;
    bool verbose = false;
};

// The command line into opt; an exit code when the program ends here (--help, a bad option).
std::optional<int> readOptions(int argc, char** argv, Options& opt) {
    host::SessionConfig& config = opt.config;
    alpaca::HttpOptions& http = opt.http;
    std::string port, authFile;
    CLI::App app{"mirelund-alpaca: serves the mount as ASCOM Alpaca telescope 0 until SIGINT or SIGTERM, which\n"
                 "stop any motion first.",
                 "mirelund-alpaca"};
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--port", port, "serial port of the mount for this run (else the one in the settings)");
    app.add_option("--lat", opt.site.latitude, "site latitude: 51.5, 51:30N, -33:52 (else the settings)");
    app.add_option("--lon", opt.site.longitude, "site longitude, east positive: -0.1167, 0:07W (else the settings)");
    app.add_option("--config", config.configPath, std::string("settings file (default: ") + host::kDefaultConfigRule + ")");
    app.add_option("--http-port", http.port, "HTTP port (default 11111)")->check(CLI::Range(1, 65535));
    app.add_option("--discovery-port", opt.discoveryPort, "UDP discovery port (default 32227; 0: no discovery)")
        ->check(CLI::Range(0, 65535));
    app.add_option("--listen", http.address,
                   "address to serve on (default 127.0.0.1: this computer only; 0.0.0.0: every network)");
    app.add_option("--allow-host", http.allowHosts,
                   "another name this server is reached by (a reverse proxy's, a DNS alias); repeatable, or "
                   "several with commas. Its own names and addresses and the loopback ones need none")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->delimiter(',')
        ->allow_extra_args(false);
    app.add_option("--auth-file", authFile, "require HTTP Basic authentication with the user:password in this file");
    app.add_option("--plugin", config.pluginPath,
                   "the driver plug-in (default: ../lib/libMirelund.so beside this program)");
    app.add_flag("--single-arm", config.singleArm, "the single-arm mount");
    app.add_option("--wire-log", config.wireLogPath, "log every byte on the serial line with timestamps");
    app.add_flag("--verbose", opt.verbose, "more log lines on standard error");
    app.set_version_flag("--version", std::string("mirelund-alpaca ") + MIRELUND_VERSION);
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {  // --help, --version
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return failed(kBadOption, std::string(e.what()) + " (try --help)");
    }
    if (!port.empty()) config.portForThisRun = port;
    std::string error;
    if (!opt.site.read(error)) return failed(kBadOption, error);
    config.latitudeDeg = opt.site.latitudeDeg;
    config.longitudeDeg = opt.site.longitudeDeg;

    // An empty value (the service's ALLOW_HOSTS left empty) names nothing.
    http.allowHosts.erase(std::remove_if(http.allowHosts.begin(), http.allowHosts.end(),
                                         [](const std::string& n) { return n.find_first_not_of(" \t") == std::string::npos; }),
                          http.allowHosts.end());
    for (const auto& name : http.allowHosts)
        if (alpaca::HostCheck::nameOf(name).empty())
            return failed(kBadOption, "--allow-host " + name + ": not a host name or an address");
    if (!authFile.empty()) {
        http.user.emplace();
        if (!alpaca::readCredentials(authFile, *http.user, http.password, error)) return failed(kBadOption, error);
    }
    return std::nullopt;
}

// The telescope's UniqueID, kept in the settings file, made the first time; false when the file
// cannot be read.
bool uniqueIdFrom(const std::string& configPath, const std::shared_ptr<host::Log>& log, std::string& uniqueId) {
    host::IniSettings ini(configPath, log);
    if (!ini.load()) {
        std::fprintf(stderr, "mirelund-alpaca: %s\n", ini.error().c_str());
        return false;
    }
    if (auto id = ini.get("MirelundAlpaca", "UniqueID"); id && !id->empty()) {
        uniqueId = *id;
    } else {
        uniqueId = newUuid();
        if (!ini.set("MirelundAlpaca", "UniqueID", uniqueId))
            log->warn("cannot keep the UniqueID in " + configPath + ": " + ini.error());
    }
    return true;
}

// Waits for an ending signal, which stops the mount first (host/StopOnSignal); its number.
int untilEndingSignal(alpaca::SessionDevice& device, const std::shared_ptr<host::Log>& log) {
    std::promise<int> ending;
    host::SignalWatch watch;
    watch.log = log;
    watch.stop = [&](int sig) {
        log->info(std::string("stopping on SIG") + sigabbrev_np(sig) + ": motion first");
        device.stopEverything();
        host::signalStopDone();  // closing the server may take longer than the stop
        ending.set_value(sig);
        return false;
    };
    host::watchSignals(watch);
    return ending.get_future().get();
}

// The API, the setup page and discovery on one session, until an ending signal.
int serve(host::Session& session, Options& opt, const std::string& uniqueId, const std::shared_ptr<host::Log>& log) {
    alpaca::SessionDevice device(session, opt.config.singleArm);
    alpaca::ServerInfo info;
    info.version = MIRELUND_VERSION;
    info.uniqueId = uniqueId;
    info.deviceName = device.identity().description;
    alpaca::Api api(device, info);

    opt.http.log = [log](const std::string& line) { log->warn(line); };
    // The setup and control page, on the same session as the API.
    alpaca::web::SessionPanel panel(session);
    panel.setOtherClients([&api] { return api.secondsSinceDeviceCall(); });
    panel.setIdentity(info.deviceName, info.version);
    panel.setStatusSource([&device] { return device.recentStatus(); });
    alpaca::web::WebPage page(panel, {info.serverName, info.version, info.deviceName});
    alpaca::HttpServer server(api, opt.http);
    server.route("/setup", [&page](const alpaca::Request& r) { return page.handle(r); });
    std::string error;
    if (!server.bind(error)) return failed(kCannotServe, error);
    alpaca::Discovery discovery;
    const bool discovering = opt.discoveryPort > 0;
    // Discovery answers where the server can be reached: on its address's family and interface.
    if (discovering && !discovery.start(server.boundAddress(), opt.discoveryPort, server.port(), error))
        return failed(kCannotServe, error);
    panel.setServedOn({server.boundAddress(), server.port(), discovering ? discovery.port() : 0, opt.http.user.has_value()});
    // The address as bound (a name resolved), IPv6 in brackets as a URL has it.
    const std::string bound = server.boundAddress();
    const std::string host = bound.find(':') == std::string::npos ? bound : "[" + bound + "]";
    log->info("serving telescope 0 on http://" + host + ":" + std::to_string(server.port()) + "/api/v1/telescope/0/" +
              (discovering ? ", discovery on UDP " + discovery.boundAddress() + " port " + std::to_string(discovery.port())
                           : std::string(", no discovery")));
    std::printf("mirelund-alpaca: listening on %s:%d\n", host.c_str(), server.port());
    std::fflush(stdout);

    std::thread serving([&] { server.run(); });
    server.waitUntilRunning();
    const int sig = untilEndingSignal(device, log);
    server.stop();
    serving.join();
    discovery.stop();
    return 128 + sig;
}

}  // namespace

// Under LeakSanitizer: fontconfig, loaded by Qt for the settings dialog, keeps a cache per
// thread that it never frees, and the dialog runs on the session's worker, which ends before
// the process. That is the library's, not ours. (Without the sanitizer nothing calls this.)
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

int main(int argc, char** argv) {
    // Before any thread starts; a SIGPIPE from a client's closed socket stays with the thread
    // that wrote, whose write fails.
    host::blockEndingSignals();
    Options opt;
    if (const std::optional<int> ended = readOptions(argc, argv, opt)) return *ended;
    auto log = std::make_shared<host::Log>(stderr, opt.verbose);
    opt.config.log = log;
    opt.config.headless = true;

    const std::string configPath = opt.config.configPath.empty() ? host::defaultConfigPath() : opt.config.configPath;
    // No site is an error at start, never latitude 0, and a configuration error (78): the service
    // does not restart on it. Its user sets the site in the service's settings, so say where.
    const host::SiteFound site = host::siteForRun(
        opt.site, configPath, log, " (the mirelund-alpaca service: LATITUDE and LONGITUDE in /etc/default/mirelund-alpaca)");
    if (!site.site) return failed(kConfigError, site.error);
    std::string uniqueId, error;
    if (!uniqueIdFrom(configPath, log, uniqueId)) return kConfigError;
    std::unique_ptr<host::Session> session = host::Session::open(opt.config, error);
    if (!session) return failed(kConfigError, error);
    return serve(*session, opt, uniqueId, log);
}
