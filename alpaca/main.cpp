// mirelund-alpaca: serves the mount driver plug-in as ASCOM Alpaca telescope 0 on the network,
// until SIGINT or SIGTERM, which stop any motion first.

#include <signal.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Api.h"
#include "Discovery.h"
#include "HttpServer.h"
#include "IniSettings.h"
#include "Parse.h"
#include "Session.h"
#include "SessionDevice.h"

namespace {

void usage(std::FILE* f) {
    std::fprintf(f,
                 "usage: mirelund-alpaca [options]\n"
                 "Serves the mount as ASCOM Alpaca telescope 0 until SIGINT or SIGTERM.\n"
                 "options:\n"
                 "  --port NAME            serial port of the mount (else the one in the settings)\n"
                 "  --lat DEG --lon DEG    observing site, east longitude positive (else the settings)\n"
                 "  --config PATH          settings file (default: %s)\n"
                 "  --http-port N          HTTP port (default 11111)\n"
                 "  --discovery-port N     UDP discovery port (default 32227; 0 turns discovery off)\n"
                 "  --listen ADDRESS       address to serve on (default 127.0.0.1, this computer only;\n"
                 "                         0.0.0.0 for every network)\n"
                 "  --auth-file PATH       require HTTP Basic authentication with user:password from PATH\n"
                 "  --plugin PATH          the driver plug-in (default: ../lib/libMirelund.so beside this program)\n"
                 "  --single-arm           the single-arm mount\n"
                 "  --wire-log FILE        log every byte on the serial line with timestamps\n"
                 "  --verbose              more log lines on standard error\n",
                 host::defaultConfigPath().c_str());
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

}  // namespace

int main(int argc, char** argv) {
    host::SessionConfig config;
    alpaca::HttpOptions http;
    int discoveryPort = 32227;
    std::string authFile;
    bool verbose = false;

    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&]() -> const std::string* {
            if (i + 1 >= args.size()) {
                std::fprintf(stderr, "mirelund-alpaca: %s needs a value\n", a.c_str());
                return nullptr;
            }
            return &args[++i];
        };
        const std::string* v = nullptr;
        if (a == "--help") {
            usage(stdout);
            return 0;
        } else if (a == "--single-arm") {
            config.singleArm = true;
        } else if (a == "--verbose") {
            verbose = true;
        } else if (a == "--port" || a == "--config" || a == "--listen" || a == "--auth-file" || a == "--plugin" ||
                   a == "--wire-log") {
            if (!(v = value())) return 2;
            if (a == "--port") config.portForThisRun = *v;
            else if (a == "--config") config.configPath = *v;
            else if (a == "--listen") http.address = *v;
            else if (a == "--auth-file") authFile = *v;
            else if (a == "--plugin") config.pluginPath = *v;
            else config.wireLogPath = *v;
        } else if (a == "--lat" || a == "--lon" || a == "--http-port" || a == "--discovery-port") {
            if (!(v = value())) return 2;
            auto p = a == "--lat"         ? host::parseNumberIn(*v, "latitude", -90, 90, "degrees")
                     : a == "--lon"       ? host::parseNumberIn(*v, "longitude", -180, 180, "degrees")
                     : a == "--http-port" ? host::parseNumberIn(*v, "HTTP port", 1, 65535, "")
                                          : host::parseNumberIn(*v, "discovery port", 0, 65535, "");
            if (!p) {
                std::fprintf(stderr, "mirelund-alpaca: %s\n", p.error.c_str());
                return 2;
            }
            if (a == "--lat") config.latitudeDeg = *p.value;
            else if (a == "--lon") config.longitudeDeg = *p.value;
            else if (a == "--http-port") http.port = static_cast<int>(*p.value);
            else discoveryPort = static_cast<int>(*p.value);
        } else {
            std::fprintf(stderr, "mirelund-alpaca: unknown option %s (try --help)\n", a.c_str());
            return 2;
        }
    }

    auto log = std::make_shared<host::Log>(stderr, verbose);
    config.log = log;
    config.headless = true;
    if (!authFile.empty()) {
        std::string error;
        http.user.emplace();
        if (!alpaca::readCredentials(authFile, *http.user, http.password, error)) {
            std::fprintf(stderr, "mirelund-alpaca: %s\n", error.c_str());
            return 2;
        }
    }

    // The telescope's UniqueID lives in the settings file, made once.
    const std::string configPath = config.configPath.empty() ? host::defaultConfigPath() : config.configPath;
    std::string uniqueId;
    {
        host::IniSettings ini(configPath, log);
        if (!ini.load()) {
            std::fprintf(stderr, "mirelund-alpaca: %s\n", ini.error().c_str());
            return 1;
        }
        if (auto id = ini.get("MirelundAlpaca", "UniqueID"); id && !id->empty()) {
            uniqueId = *id;
        } else {
            uniqueId = newUuid();
            if (!ini.set("MirelundAlpaca", "UniqueID", uniqueId))
                log->warn("cannot keep the UniqueID in " + configPath + ": " + ini.error());
        }
    }

    // Signals are taken by one thread with sigwait; every other thread runs with them blocked.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::string error;
    std::unique_ptr<host::Session> session = host::Session::open(config, error);
    if (!session) {
        std::fprintf(stderr, "mirelund-alpaca: %s\n", error.c_str());
        return 1;
    }
    alpaca::SessionDevice device(*session, config.singleArm);
    alpaca::ServerInfo info;
    info.serverName = "Mirelund Alpaca server";
    info.manufacturer = "Mirelund";
    info.version = device.identity().driverVersion;
    info.location = "";
    info.uniqueId = uniqueId;
    info.deviceName = device.identity().description;
    alpaca::Api api(device, info);

    alpaca::HttpServer server(api, http);
    if (!server.bind(error)) {
        std::fprintf(stderr, "mirelund-alpaca: %s\n", error.c_str());
        return 1;
    }
    alpaca::Discovery discovery;
    if (discoveryPort > 0) {
        // Discovery answers where the server can be reached: loopback only, or every network.
        const std::string where = http.address.rfind("127.", 0) == 0 ? http.address : "0.0.0.0";
        if (!discovery.start(where, discoveryPort, server.port(), error)) {
            std::fprintf(stderr, "mirelund-alpaca: %s\n", error.c_str());
            return 1;
        }
    }
    log->info("serving telescope 0 on http://" + http.address + ":" + std::to_string(server.port()) +
              "/api/v1/telescope/0/" + (discoveryPort > 0 ? ", discovery on UDP " + std::to_string(discovery.port())
                                                          : std::string(", no discovery")));
    std::printf("mirelund-alpaca: listening on %s:%d\n", http.address.c_str(), server.port());
    std::fflush(stdout);

    std::thread serving([&] { server.run(); });
    server.waitUntilRunning();
    int sig = 0;
    sigwait(&stopSignals, &sig);
    log->info(std::string("stopping on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM") + ": motion first");
    device.stopEverything();
    server.stop();
    serving.join();
    discovery.stop();
    return 0;
}
