/*
 * Runs a real indiserver with the driver under test and talks to it as a small INDI client. Server
 * writes a configuration into a private HOME, forks indiserver on a free port and returns once
 * that process itself listens there. Client connects, and its reader thread cuts the incoming XML
 * into top-level elements and files each one in maps guarded by one mutex; the test's thread reads
 * those maps through short locked getters or sleeps in waitFor. A Client must be connected before
 * anything is sent, and requests return nothing: their effect shows only in what the reader files
 * later.
 */
#include "IndiRig.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <stdexcept>

#include "ChildProcess.h"
#include "FreePort.h"

namespace indi_e2e {
namespace fs = std::filesystem;

// Client stamps value changes with this same clock, so a time taken here just before a request can
// be compared with whenSet().
double steadyNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace {

// Whether process pid holds a socket listening at port, IPv4 or IPv6 (from /proc).
bool listensOn(pid_t pid, int port) {
    // The links in fd read like "socket:[12345]": 8 characters are skipped and 9 dropped in all,
    // which leaves the inode "12345".
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        // With ec a descriptor closed since the listing yields an empty target, which is passed
        // over, instead of an exception.
        const std::string target = fs::read_symlink(e.path(), ec).string();
        if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream tcp(table);
        std::string line;
        std::getline(tcp, line);
        while (std::getline(tcp, line)) {
            std::istringstream in(line);
            std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
            in >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
            // The port follows the last colon in hexadecimal: "0100007F:1F90" is port 8080. The
            // inode then decides whether this process owns the listener.
            const size_t colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
            if (std::stoi(local.substr(colon + 1), nullptr, 16) == port && inodes.count(inode)) return true;
        }
    }
    return false;
}

// The blank in the key keeps "name" from matching the tail of a longer attribute name. Either kind
// of quote is taken from the tag itself. A missing attribute and an empty one both give an empty
// string, and entities such as &amp; are not turned back.
std::string attr(const std::string& tag, const std::string& name) {
    const std::string key = " " + name + "=";
    size_t p = tag.find(key);
    if (p == std::string::npos) return {};
    p += key.size();
    const char q = tag[p];
    const size_t e = tag.find(q, p + 1);
    return tag.substr(p + 1, e - p - 1);
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Enough for text and for attributes in single quotes, which is how the setters below write them;
// a double quote needs no escape there.
std::string escape(const std::string& s) {
    std::string o;
    for (char c : s) {
        if (c == '<') o += "&lt;";
        else if (c == '&') o += "&amp;";
        else if (c == '\'') o += "&apos;";
        else o += c;
    }
    return o;
}

}  // namespace

// The order matters: shutdown wakes a reader blocked in recv, the join waits for it to leave, and
// only then is the descriptor closed, so the reader can't touch a number that has been reused.
Client::~Client() {
    stop_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
}

// Tries every 50 ms with a new socket each time, as one whose connect failed can't be relied on
// for another try. Call it once per Client: assigning to a thread that is still joinable ends the
// program.
bool Client::connect(int port, double timeoutS) {
    const double end = steadyNow() + timeoutS;
    while (steadyNow() < end) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            thread_ = std::thread([this] { reader(); });
            send("<getProperties version='1.7'/>\n");
            return true;
        }
        ::close(fd_);
        fd_ = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Loops because a write may take only part of the text. MSG_NOSIGNAL turns a closed connection
// into an error instead of a signal that would end the test; the rest is then dropped silently,
// and the caller notices only by the answer that doesn't come.
void Client::send(const std::string& xml) {
    size_t off = 0;
    while (off < xml.size()) {
        const ssize_t w = ::send(fd_, xml.data() + off, xml.size() - off, MSG_NOSIGNAL);
        if (w <= 0) return;
        off += static_cast<size_t>(w);
    }
}

// Values go out as the text given, so a test can send "nan" or "1e300". All pairs travel in one
// vector, so RA and DEC arrive as one request.
void Client::setNumber(const std::string& dev, const std::string& prop,
                       const std::vector<std::pair<std::string, std::string>>& values) {
    std::string x = "<newNumberVector device='" + escape(dev) + "' name='" + prop + "'>";
    for (auto& [k, v] : values) x += "<oneNumber name='" + k + "'>" + v + "</oneNumber>";
    send(x + "</newNumberVector>\n");
}

void Client::setSwitch(const std::string& dev, const std::string& prop, const std::string& elem) {
    send("<newSwitchVector device='" + escape(dev) + "' name='" + prop + "'><oneSwitch name='" + elem +
         "'>On</oneSwitch></newSwitchVector>\n");
}

void Client::setText(const std::string& dev, const std::string& prop, const std::string& elem,
                     const std::string& v) {
    send("<newTextVector device='" + escape(dev) + "' name='" + prop + "'><oneText name='" + elem + "'>" +
         escape(v) + "</oneText></newTextVector>\n");
}

// TCP delivers bytes without regard to elements, so buf holds an unfinished element until more
// arrives: each break out of the inner loop means "read more", and nothing is erased before its
// end has been seen.
void Client::reader() {
    std::string buf;
    char chunk[8192];
    while (!stop_) {
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
        // Top-level elements: <defXVector ...>...</defXVector>, <setXVector>, <message .../>,
        // <delProperty .../>.
        for (;;) {
            const size_t b = buf.find('<');
            if (b == std::string::npos) {
                buf.clear();
                break;
            }
            if (b) buf.erase(0, b);
            if (buf.compare(0, 2, "<?") == 0) {
                const size_t e = buf.find("?>");
                if (e == std::string::npos) break;
                buf.erase(0, e + 2);
                continue;
            }
            size_t nameEnd = buf.find_first_of(" />\n\t", 1);
            if (nameEnd == std::string::npos) break;
            const std::string name = buf.substr(1, nameEnd - 1);
            const size_t tagEnd = buf.find('>');
            if (tagEnd == std::string::npos) break;
            size_t end;
            // A tag such as <message .../> ends with itself; any other runs to its closing tag,
            // which may still be on its way.
            if (buf[tagEnd - 1] == '/') {
                end = tagEnd + 1;
            } else {
                const std::string close = "</" + name + ">";
                const size_t c = buf.find(close);
                if (c == std::string::npos) break;
                end = c + close.size();
            }
            element(buf.substr(0, end));
            buf.erase(0, end);
        }
    }
}

// Runs on the reader thread. The lock covers the whole element, so no getter sees a vector half
// filed; two getter calls in a row may still see different vectors.
void Client::element(const std::string& xml) {
    const size_t tagEnd = xml.find('>');
    const std::string tag = xml.substr(0, tagEnd);
    const std::string dev = attr(tag, "device"), name = attr(tag, "name");
    const std::string msg = attr(tag, "message");
    const double now = steadyNow();
    const double unix =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::lock_guard<std::mutex> g(m_);
    // Any element may carry a message, a set vector as well as a plain <message>.
    if (!msg.empty()) messages_.push_back(dev + ": " + msg);
    if (tag.compare(0, 4, "<set") == 0) arrivals_[dev + "." + name].push_back(unix);
    if (tag.compare(0, 4, "<def") == 0 || tag.compare(0, 4, "<set") == 0) {
        ++seen_[dev + "." + name];
        if (tag.compare(0, 4, "<def") == 0) defined_[dev + "." + name] = true;
        const std::string st = attr(tag, "state");
        if (!st.empty()) {
            // A key not seen before starts as empty text, so the first value that isn't empty
            // counts as a change too.
            std::string& v = values_[dev + "." + name];
            if (v != st) {
                // The key includes the text, so a short state can still be found after the next
                // one replaced it. Busy at 1.0, Busy at 1.2 and Ok at 1.5 leave "=Busy" at 1.0 and
                // "=Ok" at 1.5: a repeat does not renew the time, and seen() is what counts
                // repeats.
                changed_[dev + "." + name + "=" + st] = now;
                ++changes_[dev + "." + name];
            }
            v = st;
        }
        // Inner elements: <oneNumber name='X'>v</oneNumber>, <defSwitch name='X' ...>On</defSwitch>
        size_t p = tagEnd + 1;
        for (;;) {
            size_t b = xml.find('<', p);
            // The closing tag of the vector itself ends the walk; a vector without inner elements
            // ends it at once.
            if (b == std::string::npos || xml[b + 1] == '/') break;
            const size_t te = xml.find('>', b);
            if (te == std::string::npos) break;
            const std::string inner = xml.substr(b, te - b);
            const size_t ce = xml.find("</", te);
            if (ce == std::string::npos) break;
            const std::string key = dev + "." + name + "." + attr(inner, "name");
            // Trimmed so that text on a line of its own equals the plain value: "\n5\n" is stored
            // as "5".
            const std::string val = trim(xml.substr(te + 1, ce - te - 1));
            std::string& v = values_[key];
            if (v != val) {
                changed_[key + "=" + val] = now;
                ++changes_[key];
            }
            v = val;
            p = xml.find('>', ce) + 1;
        }
    }
    cv_.notify_all();
}

std::string Client::value(const std::string& key) {
    std::lock_guard<std::mutex> g(m_);
    auto it = values_.find(key);
    return it == values_.end() ? std::string() : it->second;
}

// A missing or empty value gives NaN, which fails every < and > test, so a waitFor on a range goes
// on until a value comes. Text that is no number reads as 0.
double Client::number(const std::string& key) {
    const std::string v = value(key);
    return v.empty() ? std::nan("") : std::strtod(v.c_str(), nullptr);
}

bool Client::has(const std::string& key) {
    std::lock_guard<std::mutex> g(m_);
    return values_.count(key) > 0;
}

double Client::whenSet(const std::string& key, const std::string& text) {
    std::lock_guard<std::mutex> g(m_);
    auto it = changed_.find(key + "=" + text);
    return it == changed_.end() ? 0.0 : it->second;
}

// pred runs without the lock because the getters it calls take it themselves, and the mutex is not
// recursive. A notice that falls between pred and the wait is missed; the 20 ms cap makes up for
// that and also polls conditions outside this client, such as the simulator's state. pred is tried
// at least once, even with a timeout of 0.
bool Client::waitFor(const std::function<bool()>& pred, double timeoutS) {
    const double end = steadyNow() + timeoutS;
    for (;;) {
        if (pred()) return true;
        if (steadyNow() >= end) return false;
        std::unique_lock<std::mutex> l(m_);
        cv_.wait_for(l, std::chrono::milliseconds(20));
    }
}

long Client::changes(const std::string& key) {
    std::lock_guard<std::mutex> g(m_);
    auto it = changes_.find(key);
    return it == changes_.end() ? 0 : it->second;
}

// The map's order lets two clients' lists be compared with ==. Nothing is removed on a
// delProperty, here or in the values, so a deleted property still counts as defined.
std::vector<std::string> Client::defined() {
    std::lock_guard<std::mutex> g(m_);
    std::vector<std::string> out;
    for (auto& kv : defined_) out.push_back(kv.first);
    return out;
}

long Client::seen(const std::string& devProp) {
    std::lock_guard<std::mutex> g(m_);
    auto it = seen_.find(devProp);
    return it == seen_.end() ? 0 : it->second;
}

std::size_t Client::messageCount() {
    std::lock_guard<std::mutex> g(m_);
    return messages_.size();
}

std::vector<double> Client::arrivals(const std::string& devProp) {
    std::lock_guard<std::mutex> g(m_);
    return arrivals_[devProp];
}

// A copy, so it can be searched without the lock. The list only grows, so a count taken earlier
// stays valid as the index of the first newer message.
std::vector<std::string> Client::messages() {
    std::lock_guard<std::mutex> g(m_);
    return messages_;
}

Server::Server(const std::string& dir, const std::string& device, double lat, double lon,
               std::vector<std::string> env, int restarts, int pollMs) {
    home_ = dir + "/home";
    fs::create_directories(home_ + "/.indi");
    {
        std::ofstream c(home_ + "/.indi/" + device + "_config.xml");
        c << "<INDIDriver>\n";
        // NaN leaves the site out of the file altogether, while the polling period is written in
        // any case.
        if (!std::isnan(lat))
            c << "<newNumberVector device='" << device << "' name='GEOGRAPHIC_COORD'>\n"
              << "  <oneNumber name='LAT'>" << lat << "</oneNumber>\n"
              << "  <oneNumber name='LONG'>" << lon << "</oneNumber>\n"
              << "  <oneNumber name='ELEV'>0</oneNumber>\n"
              << "</newNumberVector>\n";
        c << "<newNumberVector device='" << device << "' name='POLLING_PERIOD'>\n"
          << "  <oneNumber name='PERIOD_MS'>" << pollMs << "</oneNumber>\n"
          << "</newNumberVector>\n"
          << "</INDIDriver>\n";
    }
    logPath_ = dir + "/indiserver.log";
    const std::string sock = dir + "/indiserver.sock";
    // The free port can be taken by another test before indiserver binds it; indiserver then
    // exits. Start it again on a new port until it is the one listening.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Set before start(), which puts port_ on the command line and looks for its listener. The
        // socket path is the same for each attempt, so what an earlier one left there is removed
        // first.
        port_ = loopback::freePort(SOCK_STREAM);
        ::unlink(sock.c_str());
        if (start(sock, env, restarts)) return;
    }
    // No process is left behind although the destructor won't run: start() returns false only
    // after it has reaped the child.
    throw std::runtime_error("indiserver did not start: " + log());
}

// Forks indiserver and waits up to 30 s. False means that it exited, and the caller may try
// another port; true means that it listens, or that it still runs when the time is up.
bool Server::start(const std::string& sock, const std::vector<std::string>& env, int restarts) {
    std::vector<std::string> argv = {INDI_TOOLS "/indiserver", "-p", std::to_string(port_), "-u", sock, "-r", std::to_string(restarts),
                                     INDI_DRIVER};
    pid_ = ::fork();
    if (pid_ == 0) {
        ::setenv("HOME", home_.c_str(), 1);
        // The project's settings file is looked for here too, never in the user's own folder.
        ::setenv("XDG_CONFIG_HOME", (home_ + "/.config").c_str(), 1);
        ::setenv("MIRELUND_PLUGIN", MIRELUND_PLUGIN, 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // Set last and in the child only: an entry can override the variables above, and the
        // test's own environment stays as it was. Each entry is split at its first '=', so a value
        // may contain more of them.
        for (const auto& e : env) {
            const size_t eq = e.find('=');
            ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        // Appending keeps the output of failed attempts, so log() shows all of them when none
        // succeeds.
        int l = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (l >= 0) {
            ::dup2(l, STDOUT_FILENO);
            ::dup2(l, STDERR_FILENO);
        }
        child::execOrDie(argv);
    }
    // Ready when the port's listening socket is one of indiserver's own: a connect alone could
    // reach whoever took the port.
    const double end = steadyNow() + 30;
    while (steadyNow() < end) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // Once reaped, the number may go to another process; -1 keeps the destructor from
            // signalling it.
            pid_ = -1;
            return false;
        }
        if (listensOn(pid_, port_)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;  // the client's connect says the rest
}

// Gives indiserver 100 waits of 20 ms, about 2 s, to end on SIGTERM before it is killed. If a test
// killed it already, the first waitpid reaps it and returns.
Server::~Server() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
}

// Takes the first child listed for indiserver's main thread, read anew at each call, so after a
// restart it gives the new driver's pid.
pid_t Server::driverPid() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
    long child = -1;
    if (!(in >> child)) return -1;
    return static_cast<pid_t>(child);
}

std::string Server::log() const {
    std::ifstream in(logPath_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace indi_e2e
