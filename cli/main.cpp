// mirelund-host: runs the mount driver plug-in from the command line, with real services,
// against a mount or the simulator. A thin front end on the shared session (host/Session).
//
// Exit codes: 0 every command succeeded; 1 a mount operation failed; 2 bad input or setup;
// 128 + the signal when interrupted (130 for SIGINT, 143 for SIGTERM, 129 for SIGHUP; every
// signal that ends a process by default does the same).

#include <editline/readline.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "Bench.h"
#include "IniSettings.h"
#include "Parse.h"
#include "SiteArgs.h"
#include "StopOnSignal.h"
#include "MirelundVersion.h"

using namespace host;

namespace {

// --- Signals ----------------------------------------------------------------------------------
// host/StopOnSignal takes every ending signal on its own thread. The first one during a command
// cancels it (the command stops what it started and reports it, then the process exits with
// 128 + the signal); between commands it stops the session and ends the process at once.

// Never destroyed: the signal's thread may still use them while the process exits.
Cancel& gCancel = *new Cancel;
std::mutex& gRunMutex = *new std::mutex;  // a command starts, or a signal ends the process
bool gCommandRunning = false;
Bench* gBench = nullptr;
bool gSavedTerminal = false;
termios gTerminal{};

void restoreTerminal() {
    if (gSavedTerminal) ::tcsetattr(STDIN_FILENO, TCSANOW, &gTerminal);
    static const char nl[] = "\n";
    if (::isatty(STDOUT_FILENO)) (void)!::write(STDOUT_FILENO, nl, 1);
}

bool onSignal(int) {
    std::lock_guard<std::mutex> lock(gRunMutex);
    if (gCommandRunning) {
        gCancel.raise();
        return false;  // main exits once the command has stopped and reported
    }
    if (gBench) gBench->stopSession();
    return true;
}

// --- Options ----------------------------------------------------------------------------------

int worst(int a, Outcome o) {
    const int b = o == Outcome::Ok ? 0 : (o == Outcome::Failed ? 1 : 2);
    return a > b ? a : b;
}

// "link, status" and "link , status": a word that ends in "," or ";" ends a command.
std::vector<std::vector<std::string>> splitCommands(const std::vector<std::string>& words) {
    std::vector<std::vector<std::string>> commands;
    std::vector<std::string> cur;
    auto flush = [&] {
        if (!cur.empty()) commands.push_back(cur);
        cur.clear();
    };
    for (std::string w : words) {
        if (w == "," || w == ";") {
            flush();
            continue;
        }
        const bool ends = w.size() > 1 && (w.back() == ',' || w.back() == ';');
        if (ends) w.pop_back();
        cur.push_back(w);
        if (ends) flush();
    }
    flush();
    return commands;
}

std::string historyPath() {
    const char* state = std::getenv("XDG_STATE_HOME");
    std::string base;
    if (state && *state) base = state;
    else if (const char* home = std::getenv("HOME")) base = std::string(home) + "/.local/state";
    else return {};
    base += "/mirelund";
    // Make the folders one by one, as mkdir -p would.
    for (size_t p = 1; p != std::string::npos; p = base.find('/', p + 1)) ::mkdir(base.substr(0, p).c_str(), 0700);
    ::mkdir(base.c_str(), 0700);
    return base + "/history";
}

char* completeWord(const char* text, int state) {
    static size_t next = 0;
    if (state == 0) next = 0;
    const auto& words = Bench::commandWords();
    const size_t n = std::strlen(text);
    while (next < words.size()) {
        const std::string& w = words[next++];
        if (w.compare(0, n, text) == 0) return ::strdup(w.c_str());
    }
    return nullptr;
}

char** completeLine(const char* text, int start, int) {
    ::rl_attempted_completion_over = 1;  // no file names
    if (start != 0) return nullptr;
    return ::rl_completion_matches(text, completeWord);
}

int fail(const std::string& m) {
    std::fprintf(stderr, "mirelund-host: %s\n", m.c_str());
    return 2;
}

// The command line into opt and the commands after the options; an exit code when the program
// ends here (--help, --version, a bad option).
std::optional<int> readOptions(int argc, char** argv, BenchOptions& opt, SiteArgs& site, bool& verbose,
                               std::vector<std::vector<std::string>>& commands) {
    std::string port, coordinates = "j2000", utc;
    bool noGui = false;
    SessionConfig& sc = opt.session;
    CLI::App app{"mirelund-host: runs the mount driver plug-in against a mount or the simulator.\n"
                 "With no command, reads commands from standard input, one per line.",
                 "mirelund-host"};
    app.prefix_command();  // the first word that is not an option starts the commands
    // An option given twice takes the later value, so a script can override a default.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.set_version_flag("--version", std::string("mirelund-host ") + MIRELUND_VERSION);
    app.add_option("--plugin", sc.pluginPath, "the driver plug-in (default: ../lib/libMirelund.so beside this program)");
    app.add_flag("--single-arm", sc.singleArm, "create the driver for the single-arm mount");
    app.add_option("--port", port, "serial port for this run (not saved; `port NAME` saves one)");
    app.add_option("--lat", site.latitude, "site latitude: 51.5, 51:30N, -33:52 (north positive)");
    app.add_option("--lon", site.longitude, "site longitude: -0.1167, 0:07W, 16:22E (east positive)");
    app.add_option("--utc", utc, "start the clock at YYYY-MM-DDTHH:MM:SS (it then runs)");
    app.add_option("--coordinates", coordinates,
                   "what goto and sync take: j2000 (default, catalogue), jnow (apparent), or mount "
                   "(passed to the driver unchanged)");
    app.add_option("--config", sc.configPath, std::string("settings file (default: ") + kDefaultConfigRule + ")");
    app.add_flag("--no-gui", noGui, "never show the settings dialog; 'settings' fills it and presses OK");
    app.add_flag("--json", opt.json, "one JSON object per command; watch adds one per position");
    app.add_flag("--progress", opt.jsonProgress,
                 "with --json, goto and park add a line per progress step (\"progress\": true)");
    app.add_option("--wire-log", sc.wireLogPath, "log every byte on the serial line with timestamps");
    app.add_option("--slew-timeout", opt.slewTimeoutS, "give up waiting for a slew or park after S seconds (default 300)")
        ->check(CLI::Range(1.0, 86400.0));
    app.add_option("--screenshot", sc.screenshotPath, "save a picture of the settings dialog, then cancel it");
    app.add_flag("--verbose", verbose, "more log lines on standard error");
    app.add_flag("-q,--quiet", opt.quiet, "errors and results only: no progress, no info lines");
    app.footer(Bench::helpText() +
               "\nexit codes: 0 ok, 1 a mount operation failed, 2 bad input or setup,\n"
               "128 + the signal when interrupted: 130 SIGINT, 143 SIGTERM, 129 SIGHUP, ... (the operation\n"
               "was stopped first; a third signal ends at once, after a stop frame for each axis)\n");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return fail(std::string(e.what()) + " (try --help)");
    }

    if (!port.empty()) sc.portForThisRun = port;
    sc.headless = noGui || (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"));
    if (!parseCoordinates(coordinates, opt.coordinates))
        return fail("--coordinates \"" + coordinates + "\": expected j2000, jnow or mount");
    std::string error;
    if (!site.read(error)) return fail(error);
    sc.latitudeDeg = site.latitudeDeg;
    sc.longitudeDeg = site.longitudeDeg;
    if (!utc.empty()) {
        sc.utcStart = parseUtc(utc);
        if (!sc.utcStart) return fail("cannot read --utc \"" + utc + "\" (expected YYYY-MM-DDTHH:MM:SS)");
    }

    const std::vector<std::string> rest = app.remaining();
    if (!rest.empty() && rest[0].size() > 1 && rest[0][0] == '-')
        return fail("unknown option " + rest[0] + " (try --help)");
    commands = splitCommands(rest);
    if (commands.size() == 1 && commands[0][0] == "help" && !opt.json) {
        std::printf("%s", app.help().c_str());
        return 0;
    }
    return std::nullopt;
}

// One command, unless a signal came first: the signal's number, or 0. The first signal during
// the command cancels it; the command stops what it started.
int runOne(Bench& bench, const std::vector<std::string>& words, int& status) {
    {
        std::lock_guard<std::mutex> lock(gRunMutex);
        if (const int signo = signalReceived()) return signo;
        gCancel.reset();
        gCommandRunning = true;
    }
    status = worst(status, bench.run(words, gCancel));
    std::lock_guard<std::mutex> lock(gRunMutex);
    gCommandRunning = false;
    const int signo = signalReceived();
    if (signo) signalStopDone();  // the command stopped what it started
    return signo;
}

// One line at a time from standard input (with editing and history at a terminal), until its
// end or quit; the exit code.
int readCommands(Bench& bench, const BenchOptions& opt, int status) {
    const bool interactive = ::isatty(STDIN_FILENO) && !opt.json;
    std::string history;
    if (interactive) {
        gSavedTerminal = ::tcgetattr(STDIN_FILENO, &gTerminal) == 0;
        history = historyPath();
        ::using_history();
        if (!history.empty()) ::read_history(history.c_str());
        ::rl_attempted_completion_function = completeLine;
    }
    for (;;) {
        std::string line;
        if (interactive) {
            char* got = ::readline("mirelund> ");
            if (!got) break;
            line = got;
            std::free(got);
            if (line.find_first_not_of(" \t") != std::string::npos) {
                ::add_history(line.c_str());
                if (!history.empty()) ::write_history(history.c_str());
            }
        } else if (!std::getline(std::cin, line)) {
            break;
        }
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        for (const auto& words : splitCommands(splitWords(line))) {
            if (words[0] == "quit" || words[0] == "exit") {
                if (interactive) std::printf("\n");
                return status;
            }
            if (!opt.json && !interactive && !opt.quiet) {
                std::string echo;
                for (const auto& w : words) echo += (echo.empty() ? "" : " ") + w;
                std::printf("> %s\n", echo.c_str());
            }
            const int signo = runOne(bench, words, status);
            if (signo && !interactive) return 128 + signo;
            if (signo) {  // back to the prompt
                signalHandled();
                break;
            }
            if (bench.outputClosed()) return 1;
        }
    }
    if (interactive) std::printf("\n");
    return status;
}

}  // namespace

// Under LeakSanitizer: fontconfig, loaded by Qt for the dialog, keeps a cache per thread that
// it never frees, and the dialog runs on the session's worker, which ends before the process.
// That is the library's, not ours. (Without the sanitizer nothing calls this.)
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

int main(int argc, char** argv) {
    // Before any thread starts. A closed output pipe raises SIGPIPE at the writing thread,
    // where it stays blocked: the write fails and is handled.
    blockEndingSignals();

    BenchOptions opt;
    SiteArgs site;
    bool verbose = false;
    std::vector<std::vector<std::string>> commands;
    if (const std::optional<int> ended = readOptions(argc, argv, opt, site, verbose, commands)) return *ended;
    auto log = std::make_shared<Log>(stderr, verbose);
    log->setQuiet(opt.quiet);
    // No site is an error at start, never latitude 0.
    const SessionConfig& sc = opt.session;
    if (const SiteFound found = siteForRun(site, sc.configPath.empty() ? defaultConfigPath() : sc.configPath, log);
        found.unknown)
        return fail(found.error);
    Bench bench(opt, log);
    SignalWatch watch;
    watch.stop = onSignal;
    watch.log = log;
    watch.lastWords = restoreTerminal;
    watchSignals(watch);
    // Forgotten before the bench goes, so a late signal finds no bench rather than a dead one.
    struct Forget {
        ~Forget() {
            std::lock_guard<std::mutex> lock(gRunMutex);
            gBench = nullptr;
        }
    } forget;
    std::string error;
    {
        std::lock_guard<std::mutex> lock(gRunMutex);
        if (!bench.start(error)) return fail(error);
        gBench = &bench;
    }

    int status = 0;
    if (commands.empty()) return readCommands(bench, opt, status);
    for (const auto& c : commands) {
        if (const int signo = runOne(bench, c, status)) return 128 + signo;
        if (bench.outputClosed()) return 1;
    }
    return status;
}
