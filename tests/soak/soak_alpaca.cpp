// Soak of the Alpaca server: mirelund-alpaca serves the real plug-in on the simulator while
// the simulator injects late replies, duplicates, stray bytes, error replies, drops, '#' forms
// and line ends, and several HTTP clients at once run a seeded mix of what Alpaca clients do
// (position and state polls, connects, asynchronous slews polled to their end, aborts, guide
// pulses, axis moves, tracking and tracking rates, parks, syncs, now and then a disconnect and
// connect). It prints one line of figures and fails on:
//  - a reply the driver accepted for another command than the one it was taken for, or a frame
//    the host sent that the simulator did not receive (the check of LineCheck.h on the
//    simulator's log and the server's wire log);
//  - an HTTP request not answered within kRequestTimeoutS (a hang), an answer that is not a
//    well-formed Alpaca envelope, a client transaction id not echoed, a server transaction id
//    seen twice or lower than one the server gave out before the request was sent;
//  - the server crashing or not stopping on SIGTERM, a final position read that does not work;
//  - growth of the server's open descriptors or peak memory between a reading after the warm-up
//    and one at the end.
//
//   mirelund_soak_alpaca [--ops N] [--clients N] [--seed S] [--min-exchanges N]
//                        [--share KIND=P ...] [--keep DIR]
//                        [--sim PATH] [--alpaca PATH] [--plugin PATH]   (default: the ones built here)
//
// --ops counts the operations of all clients together. MIRELUND_SOAK_OPS, when set and not
// empty, overrides --ops (and drops --min-exchanges, which only guards the default length).
//
// Many clients share one line, and the server's reads come from a status its monitor keeps,
// so a reported position cannot be traced to one poll's replies as the bench host's soak does:
// what this soak checks on the wire is the line itself, reply by reply.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "ChildProcess.h"
#include "FreePort.h"
#include "LineCheck.h"
#include "Sky.h"
#include "SoakRig.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr double kLat = 50.0, kLon = 10.0;
constexpr double kRequestTimeoutS = 90.0;   // a request unanswered this long is a hang
constexpr double kMotionWaitS = 60.0;        // a slew or park not over by then is reported
constexpr long kMemoryGrowthKb = 512;        // allowed rise of the peak between the two readings
constexpr std::uint32_t kTxRange = 100000000; // each client's ClientTransactionIDs: k * range + 1 ...

using Clock = std::chrono::steady_clock;

using loopback::freePort;
using soak::descriptorKinds;
using soak::fmt;
using soak::openDescriptors;
using soak::procStatusKb;
using soak::secondsSince;
using soak::slurp;
using soak::waitFor;
using soak::wallNow;

struct Options : soak::Options {
    Options() : soak::Options(4000) {}
    int clients = 4;
    std::string sim = MIRELUND_SIM, alpaca = MIRELUND_ALPACA, plugin = MIRELUND_PLUGIN;
};

// One request as the soak saw it.
struct Sent {
    std::uint32_t serverTx = 0;
    Clock::time_point sent, answered;
};

// What every client gathers; merged after the run.
struct Tally {
    long operations = 0, requests = 0;
    long failedOps = 0, recoveredOps = 0;
    bool lastOpFailed = false;
    std::map<int, long> errors;             // Alpaca error numbers of the replies, 0 left out
    std::map<std::string, long> errorsByMember;
    std::map<std::string, long> opsByKind;
    std::map<std::string, double> secondsByKind;
    std::vector<Sent> sent;
    double longest = 0;
    std::string longestWhat;
    std::vector<std::string> problems;      // each fails the run
    std::string lastError;                  // the newest error reply, for the message
};

// One Alpaca client: its own connection, ClientID and range of ClientTransactionIDs. Every
// reply is checked as it arrives.
class Client {
public:
    Client(int port, int index, Tally& tally)
        : http_("127.0.0.1", port), id_(index + 1), tx_(static_cast<std::uint32_t>(index) * kTxRange), t_(tally) {
        http_.set_connection_timeout(10, 0);
        http_.set_read_timeout(static_cast<time_t>(kRequestTimeoutS), 0);
        http_.set_write_timeout(10, 0);
        http_.set_keep_alive(true);
    }

    struct Answer {
        bool ok = false;     // a reply with ErrorNumber 0
        int error = -1;      // its ErrorNumber; -1 when there was no valid reply
        json value;
    };

    // GET or PUT one member; `want` is the type the Value must have on success (null: none).
    Answer call(const char* method, const std::string& member, httplib::Params params = {},
                json::value_t want = json::value_t::null) {
        const std::string path = "/api/v1/telescope/0/" + member;
        const std::uint32_t tx = ++tx_;
        params.emplace("ClientID", std::to_string(id_));
        params.emplace("ClientTransactionID", std::to_string(tx));
        const auto start = Clock::now();
        httplib::Result r = std::strcmp(method, "GET") == 0 ? http_.Get(path, params, httplib::Headers{})
                                                            : http_.Put(path, params);
        const auto end = Clock::now();
        ++t_.requests;
        const double took = std::chrono::duration<double>(end - start).count();
        const std::string what = std::string(method) + " " + member;
        if (took > t_.longest) {
            t_.longest = took;
            t_.longestWhat = what;
        }
        Answer a;
        auto problem = [&](const std::string& why) {
            t_.problems.push_back(what + " (ClientTransactionID " + std::to_string(tx) + "): " + why);
            return a;
        };
        if (!r) return problem("no answer (" + httplib::to_string(r.error()) + ") after " + fmt("%.1f s", took));
        if (took > kRequestTimeoutS) return problem("answered only after " + fmt("%.1f s", took));
        if (r->status != 200) return problem("HTTP " + std::to_string(r->status) + ": " + r->body);
        const json j = json::parse(r->body, nullptr, false);
        if (!j.is_object() || !j.contains("ClientTransactionID") || !j["ClientTransactionID"].is_number_unsigned() ||
            !j.contains("ServerTransactionID") || !j["ServerTransactionID"].is_number_unsigned() ||
            !j.contains("ErrorNumber") || !j["ErrorNumber"].is_number_integer() || !j.contains("ErrorMessage") ||
            !j["ErrorMessage"].is_string())
            return problem("not an Alpaca envelope: " + r->body);
        if (j["ClientTransactionID"].get<std::uint64_t>() != tx)
            return problem("ClientTransactionID " + j["ClientTransactionID"].dump() + " in the reply");
        a.error = j["ErrorNumber"].get<int>();
        t_.sent.push_back({j["ServerTransactionID"].get<std::uint32_t>(), start, end});
        if (a.error != 0) {
            if (j["ErrorMessage"].get<std::string>().empty()) return problem("error " + std::to_string(a.error) + " with no message");
            if (j.contains("Value")) return problem("a Value beside error " + std::to_string(a.error));
            ++t_.errors[a.error];
            ++t_.errorsByMember[what + " " + std::to_string(a.error)];
            t_.lastError = what + ": " + std::to_string(a.error) + " " + j["ErrorMessage"].get<std::string>();
            return a;
        }
        if (want == json::value_t::null) {
            if (j.contains("Value")) return problem("a Value from a method: " + r->body);
        } else {
            if (!j.contains("Value")) return problem("no Value: " + r->body);
            const json& v = j["Value"];
            const bool typed = want == json::value_t::boolean         ? v.is_boolean()
                               : want == json::value_t::number_integer ? v.is_number_integer()
                               : want == json::value_t::array          ? v.is_array()
                                                                        : v.is_number();
            if (!typed) return problem("a Value of the wrong type: " + r->body);
            a.value = v;
        }
        a.ok = true;
        return a;
    }

    Answer get(const std::string& member, json::value_t want, httplib::Params params = {}) {
        return call("GET", member, std::move(params), want);
    }
    Answer put(const std::string& member, httplib::Params params = {}) { return call("PUT", member, std::move(params)); }

    // Polls a boolean member until it reads `want` (or an error), at most `timeoutS`.
    bool waitFor(const std::string& member, bool want, double timeoutS) {
        const auto start = Clock::now();
        while (secondsSince(start) < timeoutS) {
            const Answer a = get(member, json::value_t::boolean);
            if (!a.ok) return false;
            if (a.value.get<bool>() == want) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
        return false;
    }

private:
    httplib::Client http_;
    int id_;
    std::uint32_t tx_;
    Tally& t_;
};

std::string number(double v) { return fmt("%.8f", v); }

// One client's share of the mix. Reads come most, as a client's polling timer makes them.
void runClient(Client& c, Tally& t, std::mt19937_64& rng, long ops, const std::vector<double>& rates,
               const std::atomic<bool>& stop) {
    auto uni = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
    auto pick = [&](int n) { return static_cast<int>(std::uniform_int_distribution<int>(0, n - 1)(rng)); };
    static const soak::Weights weights = {
        {"read", 600}, {"guide", 100}, {"move", 60},  {"tracking", 60}, {"trackingrate", 30}, {"slew", 25},
        {"park", 6},   {"abort", 30},  {"sync", 20},  {"connect", 10},  {"relink", 3}};
    using V = json::value_t;
    const char* reads[][2] = {{"rightascension", "n"}, {"declination", "n"}, {"slewing", "b"},
                              {"atpark", "b"},         {"sideofpier", "i"},  {"tracking", "b"},
                              {"ispulseguiding", "b"}, {"trackingrate", "i"}};
    for (long i = 0; i < ops && !stop; ++i) {
        const std::string kind = soak::pickKind(weights, rng);
        ++t.operations;
        ++t.opsByKind[kind];
        const auto opStart = Clock::now();
        bool ok = true;
        if (kind == "read") {
            const auto& m = reads[pick(8)];
            ok = c.get(m[0], m[1][0] == 'n' ? V::number_float : m[1][0] == 'b' ? V::boolean : V::number_integer).ok;
        } else if (kind == "guide") {
            ok = c.put("pulseguide", {{"Direction", std::to_string(pick(4))}, {"Duration", std::to_string(5 + pick(56))}})
                     .ok;
            if (ok) ok = c.waitFor("ispulseguiding", false, 10.0);
        } else if (kind == "move") {
            const int axis = pick(2);
            const double rate = rates.empty() ? 0.0 : rates[static_cast<std::size_t>(pick(static_cast<int>(rates.size())))];
            ok = c.put("moveaxis", {{"Axis", std::to_string(axis)}, {"Rate", fmt("%.12g", pick(2) ? rate : -rate)}}).ok;
            std::this_thread::sleep_for(std::chrono::milliseconds(20 + pick(60)));
            c.get("slewing", V::boolean);
            const bool stopped = c.put("moveaxis", {{"Axis", std::to_string(axis)}, {"Rate", "0"}}).ok;
            if (!stopped) c.put("abortslew");  // as a client does when a move will not stop
            ok = stopped && ok;
        } else if (kind == "tracking") {
            ok = c.put("tracking", {{"Tracking", pick(3) ? "true" : "false"}}).ok;
            if (ok) ok = c.get("tracking", V::boolean).ok;
        } else if (kind == "trackingrate") {
            ok = c.put("trackingrate", {{"TrackingRate", std::to_string(pick(3))}}).ok;
            if (ok) ok = c.get("trackingrate", V::number_integer).ok;
        } else if (kind == "slew") {
            // Up in the sky at the site: hour angle within 4 h, declination 0 to 80.
            const double ra = std::fmod(host::localSiderealHours(wallNow(), kLon) - uni(-4, 4) + 48.0, 24.0);
            ok = c.put("slewtocoordinatesasync", {{"RightAscension", number(ra)}, {"Declination", number(uni(0, 80))}})
                     .ok;
            if (ok) ok = c.waitFor("slewing", false, kMotionWaitS);
            if (!ok) c.put("abortslew");
        } else if (kind == "park") {
            ok = c.put("park").ok;
            if (ok) ok = c.waitFor("atpark", true, kMotionWaitS);
            ok = c.put("unpark").ok && ok;
        } else if (kind == "abort") {
            ok = c.put("abortslew").ok;
        } else if (kind == "sync") {
            const auto ra = c.get("rightascension", V::number_float);
            const auto dec = ra.ok ? c.get("declination", V::number_float) : ra;
            ok = ra.ok && dec.ok;
            if (ok) {
                const double h = std::fmod(ra.value.get<double>() + 24.0, 24.0);
                ok = c.put("synctocoordinates",
                           {{"RightAscension", number(h >= 24.0 ? 0.0 : h)}, {"Declination", number(dec.value.get<double>())}})
                         .ok;
            }
        } else if (kind == "connect") {
            ok = c.put("connect").ok;
            if (ok) ok = c.waitFor("connecting", false, kMotionWaitS);
            if (ok) ok = c.get("connected", V::boolean).value == json(true);
        } else if (kind == "relink") {
            // The line closed and opened again under every client's feet.
            ok = c.put("connected", {{"Connected", "false"}}).ok;
            ok = c.put("connected", {{"Connected", "true"}}).ok && ok;
        }
        t.secondsByKind[kind] += secondsSince(opStart);
        if (!ok) ++t.failedOps;
        else if (t.lastOpFailed) ++t.recoveredOps;
        t.lastOpFailed = !ok;
        if (!t.problems.empty()) return;  // the first fault is the one to report
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    const int bad = soak::readOptions("mirelund_soak_alpaca", argc, argv, opt, [&](const std::string& a, const soak::Value& value) {
        if (a == "--clients") opt.clients = std::atoi(value().c_str());
        else if (a == "--sim") opt.sim = value();
        else if (a == "--alpaca") opt.alpaca = value();
        else if (a == "--plugin") opt.plugin = value();
        else return false;
        return true;
    });
    if (bad) return bad;
    if (opt.ops < 1 || opt.clients < 1 || opt.clients > 40) {
        std::fprintf(stderr, "mirelund_soak_alpaca: at least 1 operation, 1 to 40 clients\n");
        return 2;
    }

    const std::string dir = soak::runFolder(opt.keep, "mirelund-soak-alpaca");
    const std::string simLog = dir + "/sim.jsonl", wireLog = dir + "/wire.log";
    ::signal(SIGPIPE, SIG_IGN);
    auto fail = [&](const std::string& why) { return soak::finish("mirelund_soak_alpaca", why, dir, opt.keep); };

    // ---- the simulator ----
    soak::Simulator sim;
    if (!soak::startSimulator(opt.sim, dir, simLog, opt.seed, opt.shares, sim)) return 1;
    const pid_t simPid = sim.pid;
    const std::string& device = sim.device;
    if (device.empty()) {
        ::kill(simPid, SIGKILL);
        waitFor(simPid, 5.0);
        return fail("the simulator printed no device");
    }
    auto stopSim = [&] {
        ::kill(simPid, SIGTERM);
        waitFor(simPid, 10.0);
    };

    // ---- the server, on ports of its own (a port taken between choice and bind: try again) ----
    pid_t serverPid = -1;
    int httpPort = 0;
    for (int attempt = 0; attempt < 5 && serverPid < 0; ++attempt) {
        httpPort = freePort(SOCK_STREAM);
        const int udpPort = freePort(SOCK_DGRAM);
        const std::vector<std::string> argv2 = {
            opt.alpaca, "--plugin", opt.plugin, "--port", device, "--lat", fmt("%.4f", kLat), "--lon",
            fmt("%.4f", kLon), "--config", dir + "/alpaca.ini", "--http-port", std::to_string(httpPort),
            "--discovery-port", std::to_string(udpPort), "--wire-log", wireLog};
        child::Piped server = child::spawn(argv2, dir + "/server-stderr.txt");
        if (server.pid < 0) return 1;
        const pid_t pid = server.pid;
        std::string line;
        const bool up = child::readLine(server.out, server.buffered, line, 20.0);
        ::close(server.out);
        if (up && line.find("listening") != std::string::npos) {
            serverPid = pid;
            break;
        }
        waitFor(pid, 5.0);
        const std::string why = slurp(dir + "/server-stderr.txt");
        if (why.find("cannot listen") == std::string::npos && why.find("cannot bind") == std::string::npos) {
            stopSim();
            return fail("the server did not start: " + why);
        }
    }
    if (serverPid < 0) {
        stopSim();
        return fail("the server found no free port in five tries");
    }

    // ---- link, then the move rates every client picks from ----
    std::vector<Tally> tallies(static_cast<std::size_t>(opt.clients) + 1);
    Tally& own = tallies.back();  // this program's own requests, outside the mix
    Client setup(httpPort, opt.clients, own);
    bool linked = false;
    for (int attempt = 0; attempt < 3 && !linked; ++attempt)
        linked = setup.put("connected", {{"Connected", "true"}}).ok;
    std::vector<double> rates;
    if (const auto a = setup.get("axisrates", json::value_t::array, {{"Axis", "0"}}); a.ok)
        for (const auto& r : a.value) rates.push_back(r.value("Maximum", 0.0));
    std::string problem;
    if (!linked) problem = "the server did not link to the mount: " + own.lastError;

    // ---- the clients: a warm-up, the first reading, the rest, the last reading ----
    std::vector<std::mt19937_64> rngs;
    for (int k = 0; k < opt.clients; ++k) rngs.emplace_back(opt.seed * 1000003ULL + static_cast<unsigned long long>(k));
    std::vector<std::unique_ptr<Client>> clients;
    for (int k = 0; k < opt.clients; ++k)
        clients.push_back(std::make_unique<Client>(httpPort, k, tallies[static_cast<std::size_t>(k)]));
    std::atomic<bool> stop{false};
    auto phase = [&](long totalOps) {
        std::vector<std::thread> threads;
        for (int k = 0; k < opt.clients; ++k) {
            const long share = totalOps / opt.clients + (k < totalOps % opt.clients ? 1 : 0);
            threads.emplace_back([&, k, share] {
                Tally& t = tallies[static_cast<std::size_t>(k)];
                runClient(*clients[static_cast<std::size_t>(k)], t, rngs[static_cast<std::size_t>(k)], share, rates, stop);
                if (!t.problems.empty()) stop = true;
            });
        }
        for (auto& th : threads) th.join();
    };
    long hwmStart = -1, hwmEnd = -1, rssStart = -1, rssEnd = -1, fdStart = -1, fdEnd = -1;
    std::string fdKindsStart, fdKindsEnd;
    // Each reading sees the same server: linked, every client's connection open.
    auto steady = [&] {
        for (int attempt = 0; attempt < 3; ++attempt)
            if (setup.put("connected", {{"Connected", "true"}}).ok) break;
        for (auto& c : clients) c->get("connected", json::value_t::boolean);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    };
    const auto began = Clock::now();
    if (problem.empty()) {
        const long warmup = std::min<long>(400, opt.ops / 4);
        phase(warmup);
        steady();
        fdKindsStart = descriptorKinds(serverPid);
        hwmStart = procStatusKb(serverPid, "VmHWM:");
        rssStart = procStatusKb(serverPid, "VmRSS:");
        fdStart = openDescriptors(serverPid);
        if (!stop) phase(opt.ops - warmup);
    }
    // The server still links and reads the mount at the end (a read may meet a fault: three tries).
    if (problem.empty() && !stop) {
        bool connectedAtEnd = false, readAtEnd = false;
        for (int attempt = 0; attempt < 3 && !connectedAtEnd; ++attempt)
            connectedAtEnd = setup.put("connected", {{"Connected", "true"}}).ok;
        for (int attempt = 0; attempt < 3 && connectedAtEnd && !readAtEnd; ++attempt) {
            setup.put("unpark");
            readAtEnd = setup.get("rightascension", json::value_t::number_float).ok;
        }
        if (!readAtEnd) problem = "no position could be read at the end: " + own.lastError;
    }
    const double seconds = secondsSince(began);
    if (problem.empty() && !stop) steady();
    fdKindsEnd = descriptorKinds(serverPid);
    hwmEnd = procStatusKb(serverPid, "VmHWM:");
    rssEnd = procStatusKb(serverPid, "VmRSS:");
    fdEnd = openDescriptors(serverPid);
    clients.clear();

    // ---- the server stops on SIGTERM (motion first), then the simulator ----
    int crashed = 0;
    {
        int status = 0;
        if (::waitpid(serverPid, &status, WNOHANG) == serverPid)
            crashed = WIFSIGNALED(status) ? WTERMSIG(status) : -WEXITSTATUS(status) - 1000;
    }
    int serverStatus = 0;
    if (crashed == 0) {
        ::kill(serverPid, SIGTERM);
        serverStatus = waitFor(serverPid, 20.0);
    }
    stopSim();

    // ---- the line, reply by reply ----
    const soak::LineCheck line = soak::checkLine(slurp(simLog), slurp(wireLog));

    // ---- the merged tallies ----
    Tally all;
    for (Tally& t : tallies) {
        all.operations += t.operations;
        all.requests += t.requests;
        all.failedOps += t.failedOps;
        all.recoveredOps += t.recoveredOps;
        for (const auto& [n, count] : t.errors) all.errors[n] += count;
        all.sent.insert(all.sent.end(), t.sent.begin(), t.sent.end());
        all.problems.insert(all.problems.end(), t.problems.begin(), t.problems.end());
        if (t.longest > all.longest) {
            all.longest = t.longest;
            all.longestWhat = t.longestWhat;
        }
    }
    // Server transaction ids: each given once, and never lower than one the server had already
    // given out (answered) before this request was sent.
    std::sort(all.sent.begin(), all.sent.end(), [](const Sent& a, const Sent& b) { return a.serverTx < b.serverTx; });
    long repeated = 0, backwards = 0;
    std::string txDetail;
    for (std::size_t i = 1; i < all.sent.size(); ++i)
        if (all.sent[i].serverTx == all.sent[i - 1].serverTx) ++repeated;
    Clock::time_point latestSent = Clock::time_point::min();
    for (const Sent& s : all.sent) {
        // Any request with a lower id sent after this one was answered?
        if (latestSent > s.answered) {
            ++backwards;
            if (txDetail.empty()) txDetail = "ServerTransactionID " + std::to_string(s.serverTx);
        }
        latestSent = std::max(latestSent, s.sent);
    }

    const std::string faults = soak::faultCounts(line);
    std::string errors;
    for (const auto& [n, count] : all.errors) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%X", static_cast<unsigned>(n));
        errors += std::string(" ") + hex + "=" + std::to_string(count);
    }
    std::string kinds;
    for (Tally& t : tallies) {
        for (const auto& [k, n] : t.opsByKind) all.opsByKind[k] += n;
        for (const auto& [k, d] : t.secondsByKind) all.secondsByKind[k] += d;
    }
    for (const auto& [k, n] : all.opsByKind)
        kinds += " " + k + "=" + std::to_string(n) + "x" + fmt("%.0f", 1000.0 * all.secondsByKind[k] / n) + "ms";
    std::fprintf(stderr, "soak-alpaca: operations by kind (count x mean):%s\n", kinds.c_str());
    std::string byMember;
    for (Tally& t : tallies)
        for (const auto& [k, n] : t.errorsByMember) all.errorsByMember[k] += n;
    for (const auto& [k, n] : all.errorsByMember) byMember += " [" + k + "]=" + std::to_string(n);
    std::fprintf(stderr, "soak-alpaca: error replies by request:%s\n", byMember.c_str());
    std::printf("soak-alpaca: seed=%llu clients=%d operations=%ld requests=%ld exchanges=%zu faults: %s "
                "wrong-replies-accepted=%zu stale-duplicates-taken=%zu (replies checked %zu) alpaca-errors:%s failed=%ld recovered=%ld "
                "longest-request=%s %.2fs descriptors: %ld -> %ld peak-memory-kB: start=%ld end=%ld "
                "(rss %ld -> %ld) %.0fs\n",
                opt.seed, opt.clients, all.operations, all.requests, line.frames, faults.c_str(), line.wrong,
                line.stale, line.accepted, errors.empty() ? " none" : errors.c_str(), all.failedOps, all.recoveredOps,
                all.longestWhat.empty() ? "-" : all.longestWhat.c_str(), all.longest, fdStart, fdEnd, hwmStart, hwmEnd,
                rssStart, rssEnd, seconds);
    std::fflush(stdout);
    soak::sayStale("soak-alpaca", line);

    // A crash first: the requests it left unanswered follow from it.
    if (problem.empty() && crashed != 0) {
        std::string said = slurp(dir + "/server-stderr.txt");
        if (const std::size_t cut = said.rfind('\n', said.size() > 1 ? said.size() - 2 : 0); cut != std::string::npos)
            said = said.substr(cut + 1);
        if (!said.empty() && said.back() == '\n') said.pop_back();
        problem = (crashed > 0 ? "the server crashed (signal " + std::to_string(crashed) + ")"
                               : std::string("the server exited during the run")) +
                  ", its last words: " + said;
    }
    if (problem.empty() && !all.problems.empty()) problem = all.problems.front();
    // A stop on SIGTERM exits with 128 + 15 once the mount is stopped.
    if (problem.empty() && serverStatus != 128 + SIGTERM)
        problem = serverStatus < 0   ? "the server did not stop on SIGTERM"
                  : serverStatus > 128 ? "the server crashed as it stopped (signal " + std::to_string(serverStatus - 128) + ")"
                                       : "the server exited with status " + std::to_string(serverStatus) + " on SIGTERM";
    if (problem.empty() && !line.error.empty()) problem = "line check: " + line.error;
    if (problem.empty()) problem = soak::lineProblem(line, "the host");
    if (problem.empty() && repeated)
        problem = std::to_string(repeated) + " ServerTransactionIDs given to more than one request";
    if (problem.empty() && backwards)
        problem = std::to_string(backwards) + " ServerTransactionIDs lower than one given out before the request, first: " +
                  txDetail;
    if (problem.empty() && (fdStart < 0 || fdEnd > fdStart))
        problem = "the server's open descriptors grew from " + std::to_string(fdStart) + " (" + fdKindsStart + ") to " +
                  std::to_string(fdEnd) + " (" + fdKindsEnd + ")";
    if (problem.empty()) problem = soak::peakGrew("the server", hwmStart, hwmEnd, kMemoryGrowthKb);
    if (problem.empty()) problem = soak::tooFewExchanges(line.frames, opt.minExchanges);
    return soak::finish("mirelund_soak_alpaca", problem, dir, opt.keep);
}
