// mirelund-host: runs the mount driver plug-in from the command line, with real services,
// against a mount or the simulator.

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "Bench.h"
#include "IniSettings.h"
#include "Parse.h"

using namespace host;

namespace {

void usage(std::FILE* f) {
    // The two %s take the default settings path and the command help, in that order; keep the
    // arguments in step when the text changes.
    std::fprintf(f,
                 "usage: mirelund-host [options] [COMMAND ARGS... [, COMMAND ARGS...]]\n"
                 "With no command, reads commands from standard input, one per line.\n"
                 "options:\n"
                 "  --plugin PATH     the driver plug-in (default: ../lib/libMirelund.so beside this program)\n"
                 "  --single-arm      create the driver for the single-arm mount\n"
                 "  --port NAME       serial port name to use when linking\n"
                 "  --lat DEG --lon DEG  observing site, east longitude positive\n"
                 "  --utc YYYY-MM-DDTHH:MM:SS  start the clock there (it then runs)\n"
                 "  --config PATH     settings file (default: %s)\n"
                 "  --no-gui          never show the settings dialog; 'settings' fills it and presses OK\n"
                 "  --json            one JSON object per command\n"
                 "  --wire-log FILE   log every byte on the serial line with timestamps\n"
                 "  --slew-timeout S  give up waiting for a slew or park after S seconds (default 300)\n"
                 "  --screenshot PNG  save a picture of the settings dialog, then cancel it\n"
                 "  --verbose         more log lines on standard error\n"
                 "\n%s",
                 defaultConfigPath().c_str(), Bench::helpText().c_str());
}

// Folds one outcome into the exit status, keeping the higher: Ok is 0, Failed 1, any other outcome
// 2. A status of 2 followed by Failed stays 2.
int worst(int a, Outcome o) {
    const int b = o == Outcome::Ok ? 0 : (o == Outcome::Failed ? 1 : 2);
    return a > b ? a : b;
}

}  // namespace

int main(int argc, char** argv) {
    BenchOptions opt;
    std::vector<std::string> args(argv + 1, argv + argc);
    // Shared by the option loop, need() and the command loop: where the options end, the commands
    // begin.
    size_t i = 0;
    // Takes the word after the current option and moves i onto it, so the loop's own ++i then
    // lands on the next option. With "--port X --json", i goes from 0 to 1 here and to 2 in the
    // loop. Null means the option was the last word; the message is already printed and the caller
    // only has to return 2.
    auto need = [&](const std::string& o) -> const std::string* {
        if (i + 1 >= args.size()) {
            std::fprintf(stderr, "mirelund-host: %s needs a value\n", o.c_str());
            return nullptr;
        }
        return &args[++i];
    };
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        // The first word that does not begin with "--" ends the options; it and all that follows
        // belong to the commands, even later words that look like options.
        if (a.rfind("--", 0) != 0) break;
        const std::string* v = nullptr;
        if (a == "--help") {
            usage(stdout);
            return 0;
        } else if (a == "--single-arm") {
            opt.singleArm = true;
        } else if (a == "--no-gui") {
            opt.noGui = true;
        } else if (a == "--json") {
            opt.json = true;
        } else if (a == "--verbose") {
            opt.verbose = true;
        } else if (a == "--plugin" || a == "--port" || a == "--config" || a == "--wire-log" ||
                   a == "--screenshot") {
            // The last else below stands for --screenshot, so another option added to this
            // condition needs a branch of its own there.
            if (!(v = need(a))) return 2;
            if (a == "--plugin") opt.pluginPath = *v;
            else if (a == "--port") opt.port = *v;
            else if (a == "--config") opt.configPath = *v;
            else if (a == "--wire-log") opt.wireLogPath = *v;
            else opt.screenshotPath = *v;
        } else if (a == "--lat" || a == "--lon" || a == "--slew-timeout") {
            if (!(v = need(a))) return 2;
            // Out-of-range or unreadable numbers end the program with status 2 before the driver
            // is touched. Here too the final branch, slew timeout, takes whatever is neither --lat
            // nor --lon, both in this choice and in the assignments below.
            auto p = a == "--lat" ? parseNumberIn(*v, "latitude", -90, 90, "degrees")
                     : a == "--lon" ? parseNumberIn(*v, "longitude", -180, 180, "degrees")
                                    : parseNumberIn(*v, "slew timeout", 1, 86400, "s");
            if (!p) {
                std::fprintf(stderr, "mirelund-host: %s\n", p.error.c_str());
                return 2;
            }
            if (a == "--lat") opt.latitude = p.value;
            else if (a == "--lon") opt.longitude = p.value;
            else opt.slewTimeoutS = *p.value;
        } else if (a == "--utc") {
            if (!(v = need(a))) return 2;
            opt.utcStart = parseUtc(*v);
            if (!opt.utcStart) {
                std::fprintf(stderr, "mirelund-host: cannot read --utc \"%s\" (expected YYYY-MM-DDTHH:MM:SS)\n",
                             v->c_str());
                return 2;
            }
        } else {
            std::fprintf(stderr, "mirelund-host: unknown option %s (try --help)\n", a.c_str());
            return 2;
        }
    }

    // Commands on the command line, separated by "," or ";" words.
    std::vector<std::vector<std::string>> commands;
    // Runs one step past the last word so that the final command is stored without a closing
    // separator; the size test must come first, as args[i] does not exist there. The words "a b ,
    // c" give {a, b} and {c}. A separator counts only as a word of its own, and empty commands are
    // dropped.
    for (std::vector<std::string> cur; i <= args.size(); ++i) {
        if (i == args.size() || args[i] == "," || args[i] == ";") {
            if (!cur.empty()) commands.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(args[i]);
        }
    }
    // Answered before the bench starts, so help needs no working plug-in. Stored commands have at
    // least one word, so commands[0][0] exists.
    if (commands.size() == 1 && commands[0][0] == "help") {
        usage(stdout);
        return 0;
    }

    auto log = std::make_shared<Log>(stderr, opt.verbose);
    Bench bench(opt, log);
    std::string error;
    if (!bench.start(error)) {
        std::fprintf(stderr, "mirelund-host: %s\n", error.c_str());
        return 2;
    }

    int status = 0;
    if (!commands.empty()) {
        // A failed command does not stop the ones after it: Ok, Failed, Ok runs all three and
        // returns 1.
        for (const auto& c : commands) status = worst(status, bench.run(c));
        return status;
    }
    // The prompt is only for a person at a terminal; with --json it would mix with the objects on
    // standard output.
    const bool interactive = ::isatty(STDIN_FILENO) && !opt.json;
    std::string line;
    for (;;) {
        if (interactive) {
            std::fputs("mirelund> ", stdout);
            // The prompt has no newline, so without a flush it could stay in the buffer while
            // getline waits.
            std::fflush(stdout);
        }
        if (!std::getline(std::cin, line)) break;
        // Everything from the first '#' is dropped, even inside a word: "a b#c" becomes "a b". A
        // line that is all comment leaves no words and is skipped.
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        const auto words = splitWords(line);
        if (words.empty()) continue;
        if (words[0] == "quit" || words[0] == "exit") break;
        // Commands read from a pipe or file are not otherwise visible in the output, so each is
        // echoed ahead of its result, its words joined by single spaces.
        if (!opt.json && !interactive) {
            std::string echo;
            for (const auto& w : words) echo += (echo.empty() ? "" : " ") + w;
            std::printf("> %s\n", echo.c_str());
        }
        // Reading goes on after a failure, and the worst outcome is still returned at "quit",
        // "exit" or end of input.
        status = worst(status, bench.run(words));
    }
    return status;
}
