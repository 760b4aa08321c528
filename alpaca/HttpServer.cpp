#include "HttpServer.h"

#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <list>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "Text.h"


namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace alpaca {

namespace {

std::string base64Decode(const std::string& in) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    unsigned bits = 0;
    int count = 0;
    // Each character adds 6 bits, and a byte leaves as soon as 8 are there. "YTpi" is 24, 19, 41,
    // 34 and gives "a:b". Bits left over at the end are dropped, and a character outside the
    // alphabet empties the whole result.
    for (char c : in) {
        if (c == '=') break;
        const int v = value(c);
        if (v < 0) return {};
        bits = (bits << 6) | static_cast<unsigned>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

Reply textReply(int status, std::string body) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.contentType = "text/plain";
    return r;
}

// An answer of a few hundred bytes that has not left in this time waits on a client that does
// not read.
constexpr auto kStalledWrite = std::chrono::milliseconds(250);
// Connections let in past a bound when every open one is at work, each for one request.
constexpr int kReserve = 32;
// Refused Host names logged, each once.
constexpr size_t kLoggedNames = 256;
// Failed logins remembered, by address and by name, each.
constexpr std::size_t kThrottleEntries = 4096;
// A connection's read buffer holds the header bound and this much more (a body's first bytes).
constexpr std::size_t kReadSlack = 4096;
// How often the housekeeping looks at the memory, and the crowd of connections it frees after.
constexpr auto kHousekeepingEvery = std::chrono::seconds(10);
constexpr size_t kTrimAfterCrowd = 64;
// An accept that failed (out of descriptors, most likely) is tried again after this.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// The warning that the connection bound is reached comes at most this often.
constexpr auto kBoundWarningEvery = std::chrono::seconds(10);
// A failed login's user name is logged to this many characters.
constexpr size_t kLoggedUserChars = 64;
// Descriptors beyond the connection bound (the port, the log, the settings, the serial line),
// and the fewest connections served when the descriptor limit is low.
constexpr int kSpareDescriptors = 128;
constexpr int kFewestConnections = 16;

}  // namespace

// ---------------------------------------------------------------------------------------------

class Connection;

struct HttpServer::Impl {
    Impl(Api& api, HttpOptions o)
        : api(api),
          opt(std::move(o)),
          throttle(LoginThrottle::Policy{opt.freeFailures, opt.firstLockoutS, opt.maxLockoutS, kThrottleEntries}),
          acceptor(ioc),
          retry(ioc),
          workers(static_cast<size_t>(std::max(1, opt.workers))),
          stopLane(static_cast<size_t>(std::max(1, opt.stopLane))) {
        if (opt.user) {
            expectUser = *opt.user;
            expectPassword = opt.password;
        }
        for (const auto& name : opt.allowHosts) hosts.allow(name);
        // The name the user had it listen on is one of its names; an address for every network is none.
        if (opt.address != "0.0.0.0" && opt.address != "::" && opt.address != "[::]") hosts.allow(opt.address);
        hosts.allowOwnNames();
    }

    Api& api;
    HttpOptions opt;
    std::vector<std::pair<std::string, Handler>> routes;
    std::string expectUser, expectPassword;
    HostCheck hosts;

    // Everything below the line is touched on the event thread only.
    std::list<Connection*> open;                       // every open connection
    std::unordered_map<std::string, int> perPeer;      // open connections per peer address
    LoginThrottle throttle;                            // failed logins per address and per name
    std::unordered_set<std::string> refusedNames;      // Host refusals already logged
    Clock::time_point lastBoundWarning{};

    // Declared last among the members the connections use: destroyed first.
    asio::io_context ioc;
    tcp::acceptor acceptor;
    asio::steady_timer retry;
    asio::thread_pool workers;
    asio::thread_pool stopLane;

    // Guards running alone, which run() sets for waitUntilRunning() on another thread.
    std::mutex m;
    std::condition_variable cv;
    bool running = false;

    // After a crowd of connections has gone, the memory their buffers took goes back to the
    // system: the allocator keeps freed small blocks for itself otherwise.
    asio::steady_timer housekeeping{ioc};
    size_t crowd = 0;  // most connections open since the last trim
    void keepHouse() {
        housekeeping.expires_after(kHousekeepingEvery);
        housekeeping.async_wait([this](beast::error_code ec) {
            if (ec) return;
            if (crowd >= kTrimAfterCrowd && open.size() < crowd / 2) {
                malloc_trim(0);
                crowd = open.size();
            }
            keepHouse();
        });
    }

    void warn(const std::string& text) {
        if (opt.log) opt.log(text);
    }
    void accept();
    // Room for one more connection from PEER; ONESHOT when it is let in past a bound.
    bool makeRoom(const std::string& peer, bool& oneShot);
    // Why a request is refused before anything else is read: empty when it may go on.
    struct Refusal {
        Reply reply;
        std::string retryAfter;
        double waitS = 0;  // the answer waits this long (failed logins)
    };
    void refusedHost(const std::string& why) {
        if (refusedNames.count(why)) return;
        if (refusedNames.size() == kLoggedNames) {
            refusedNames.insert(why);
            return warn("requests for further names are refused without a word in the log");
        }
        if (refusedNames.size() > kLoggedNames) return;
        refusedNames.insert(why);
        warn("refused a request: " + why);
    }
    std::optional<Refusal> checkAuth(const http::request_header<>& header, const std::string& peer);
    Handler handlerFor(const std::string& path) {
        for (auto& [prefix, h] : routes)
            if (path == prefix || path.rfind(prefix + "/", 0) == 0) return h;
        return [this](const Request& r) { return api.handle(r); };
    }
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(HttpServer::Impl& s, tcp::socket socket, std::string peer, bool oneShot)
        : s_(s), socket_(std::move(socket)), timer_(s.ioc), buffer_(s.opt.maxHeader + kReadSlack), peer_(std::move(peer)),
          oneShot_(oneShot) {
        beast::error_code ec;
        const auto here = socket_.local_endpoint(ec);
        if (!ec) local_ = here.address().to_string();
        self_ = s_.open.insert(s_.open.end(), this);
        ++s_.perPeer[peer_];
    }
    ~Connection() { close(); }

    void start() { readHeader(); }

    // Closes the socket (what is pending ends with operation_aborted) and leaves the counts.
    // ABORT resets it instead: an answer the peer has not read is dropped, not sent on by the
    // kernel for as long as the peer takes.
    void close(bool abort = false) {
        if (closed_) return;
        closed_ = true;
        beast::error_code ec;
        if (abort) socket_.set_option(asio::socket_base::linger(true, 0), ec);
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
        timer_.cancel();
        s_.open.erase(self_);
        if (--s_.perPeer[peer_] <= 0) s_.perPeer.erase(peer_);
    }

    // Whether it may be closed to make room, and how soon: 0 it makes no progress of its own
    // (an answer sits unread, or it waits out failed logins), 1 it waits for a request (idle
    // between requests, or one still coming in), -1 it is at work. The longest so goes first.
    int stalled(Clock::time_point now) const {
        if (closed_) return -1;
        switch (phase_) {
        case Phase::Held: return 0;
        case Phase::Writing: return now - since_ >= kStalledWrite ? 0 : -1;
        case Phase::Reading: return 1;
        case Phase::Working: return -1;
        }
        return -1;
    }
    Clock::time_point since() const { return since_; }
    const std::string& peer() const { return peer_; }

private:
    void arm() {
        timer_.expires_after(std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(s_.opt.requestTimeoutS)));
        timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
            if (ec) return;
            if (auto self = weak.lock()) self->close(self->phase_ == Phase::Writing);
        });
    }

    void readHeader() {
        enter(Phase::Reading);
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(s_.opt.maxHeader));
        parser_->body_limit(s_.opt.maxBody);
        arm();
        http::async_read_header(socket_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    self->onHeader(ec);
                                });
    }

    void onHeader(beast::error_code ec) {
        if (ec) return readFailed(ec);
        const auto& header = parser_->get();
        version_ = header.version();
        // Refusals of the framing and the name end the connection: what follows cannot be trusted
        // to be where a request starts.
        std::vector<std::string> codings;
        const auto te = header.equal_range(http::field::transfer_encoding);
        for (auto it = te.first; it != te.second; ++it) codings.emplace_back(it->value());
        if (auto bad = framingRefusal(codings, header.count(http::field::content_length) > 0))
            return answer(textReply(bad->first, bad->second), false);
        {
            const auto h = header.find(http::field::host);
            const auto o = header.find(http::field::origin);
            const std::string host = h == header.end() ? "" : std::string(h->value());
            const std::string origin = o == header.end() ? "" : std::string(o->value());
            const std::string why = s_.hosts.refusal(h == header.end() ? nullptr : &host,
                                                     o == header.end() ? nullptr : &origin, local_);
            if (!why.empty()) {
                s_.refusedHost(why);
                // A wrong Host is a misdirected request; a right one from another site's page is forbidden.
                const bool hostWrong = !s_.hosts.refusal(h == header.end() ? nullptr : &host, nullptr, local_).empty();
                return answer(textReply(hostWrong ? 421 : 403, why), false);
            }
        }
        if (auto refusal = s_.checkAuth(header, peer_)) {
            // A body that follows is not read: the connection ends after the answer.
            const bool keep = parser_->is_done() && header.keep_alive();
            if (refusal->waitS <= 0) return answer(std::move(refusal->reply), keep, refusal->retryAfter);
            enter(Phase::Held);
            timer_.expires_after(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(refusal->waitS)));
            timer_.async_wait([self = shared_from_this(), r = std::move(*refusal), keep](beast::error_code e) mutable {
                if (e) return;
                self->answer(std::move(r.reply), keep, r.retryAfter);
            });
            return;
        }
        if (!parser_->is_done() && beast::iequals(header[http::field::expect], "100-continue")) {
            static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
            asio::async_write(socket_, asio::buffer(kContinue, sizeof kContinue - 1),
                              [self = shared_from_this()](beast::error_code e, std::size_t) {
                                  if (e) return self->close();
                                  self->readBody();
                              });
            return;
        }
        readBody();
    }

    void readBody() {
        // A request without a body is complete once its header is, so there is nothing to wait
        // for.
        if (parser_->is_done()) return dispatch();
        http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->readFailed(ec);
            self->dispatch();
        });
    }

    void readFailed(beast::error_code ec) {
        // Closed from our side: the error is just the aborted read.
        if (closed_) return;
        Reply r;
        r.contentType = "text/plain";
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
            r.status = 431;
            r.body = "the request line and headers are limited to " + std::to_string(s_.opt.maxHeader) + " bytes";
        } else if (ec == http::error::body_limit) {
            r.status = 413;
            // What remains in the HTTP library's own error category is malformed input and earns a
            // 400. The two codes left out mean the peer ended the stream, with nobody left to
            // answer.
            r.body = "request bodies are limited to " + std::to_string(s_.opt.maxBody) + " bytes";
        } else if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
                   ec != http::error::end_of_stream && ec != http::error::partial_message) {
            r.status = 400;
            r.body = "not an HTTP request this server can read (" + ec.message() + ")";
        } else {
            return close();  // the peer left, or took too long
        }
        // Where the next request would begin is unknown after a failed read, so the connection
        // ends with this answer.
        answer(std::move(r), false);
    }

    void dispatch() {
        timer_.cancel();
        enter(Phase::Working);
        auto req = parser_->release();
        keepAlive_ = req.keep_alive();
        version_ = req.version();
        const std::string target(req.target());
        const std::string path = urlDecode(target.substr(0, target.find('?')), false);
        std::string error;
        Request r = toRequest(std::string(req.method_string()), path, target,
                              std::string(req[http::field::content_type]), req.body(), error);
        if (!error.empty()) {
            Reply bad;
            bad.status = 400;
            bad.body = error;
            bad.contentType = "text/plain";
            return answer(std::move(bad), keepAlive_);
        }
        for (const char* name : kRequestHeaders)
            if (auto it = req.find(name); it != req.end()) r.headers.emplace_back(name, std::string(it->value()));
        HttpServer::Handler h = s_.handlerFor(path);
        // A stop takes its own lane from here: it never waits for a worker.
        asio::thread_pool& lane = isStopRequest(r) ? s_.stopLane : s_.workers;
        asio::post(lane, [self = shared_from_this(), h = std::move(h), r = std::move(r)]() mutable {
            Reply reply;
            try {
                reply = h(r);
            } catch (const std::exception& e) {
                // A fault in a handler costs that request, never the server.
                reply.status = 500;
                reply.body = std::string("the server failed on this request: ") + e.what();
                reply.contentType = "text/plain";
            }
            auto& ioc = self->s_.ioc;
            // The event thread takes the last hold on the connection: it alone ends connections.
            asio::post(ioc, [self = std::move(self), reply = std::move(reply)]() mutable {
                self->answer(std::move(reply), self->keepAlive_);
            });
        });
    }

    void answer(Reply reply, bool keepAlive, const std::string& retryAfter = "") {
        if (closed_) return;
        enter(Phase::Writing);
        keepAlive = keepAlive && !oneShot_;
        res_ = {};
        res_.version(version_);
        res_.result(static_cast<unsigned>(reply.status));
        res_.set(http::field::content_type, reply.contentType);
        if (reply.status == 401) res_.set(http::field::www_authenticate, "Basic realm=\"mirelund-alpaca\"");
        if (!retryAfter.empty()) res_.set(http::field::retry_after, retryAfter);
        for (const auto& h : reply.headers) res_.set(h.first, h.second);
        res_.body() = std::move(reply.body);
        res_.keep_alive(keepAlive);
        res_.prepare_payload();
        arm();
        // Header and body leave in one write, so no delayed acknowledgement holds the body back.
        http::async_write(socket_, res_, [self = shared_from_this(), keepAlive](beast::error_code ec, std::size_t) {
            self->timer_.cancel();
            if (ec || !keepAlive) return self->close();
            self->readHeader();
        });
    }

    enum class Phase { Reading, Working, Writing, Held };
    void enter(Phase p) {
        phase_ = p;
        since_ = Clock::now();
    }

    HttpServer::Impl& s_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::response<http::string_body> res_;
    std::string peer_;
    std::string local_;  // the address the peer reached, numeric
    std::list<Connection*>::iterator self_;
    Phase phase_ = Phase::Reading;
    Clock::time_point since_ = Clock::now();  // when the phase began
    unsigned version_ = 11;
    bool keepAlive_ = true;
    bool oneShot_ = false;  // let in past a bound: one request, then closed
    bool closed_ = false;
};

bool HttpServer::Impl::makeRoom(const std::string& peer, bool& oneShot) {
    oneShot = false;
    auto mine = [&] {
        auto it = perPeer.find(peer);
        return it == perPeer.end() ? 0 : it->second;
    };
    const auto now = Clock::now();
    while (static_cast<int>(open.size()) >= opt.maxConnections || mine() >= opt.maxPerPeer) {
        const bool peerFull = mine() >= opt.maxPerPeer;
        Connection* best = nullptr;
        int bestTier = 0;
        for (Connection* c : open) {
            if (peerFull && c->peer() != peer) continue;
            const int tier = c->stalled(now);
            if (tier < 0) continue;
            if (!best || tier < bestTier || (tier == bestTier && c->since() < best->since())) {
                best = c;
                bestTier = tier;
            }
        }
        if (!best) {
            // Every one is at work: a few more come in for one request each, so a stop still does.
            if (static_cast<int>(open.size()) < opt.maxConnections + kReserve && mine() < opt.maxPerPeer + kReserve) {
                oneShot = true;
                return true;
            }
            return false;
        }
        best->close(true);
    }
    return true;
}

void HttpServer::Impl::accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        if (ec) {
            // Out of descriptors, most likely: wait a little rather than spin.
            warn("cannot accept a connection: " + ec.message());
            retry.expires_after(kAcceptRetry);
            retry.async_wait([this](beast::error_code e) {
                if (!e) accept();
            });
            return;
        }
        beast::error_code e;
        const auto remote = socket.remote_endpoint(e);
        const std::string peer = e ? std::string("?") : remote.address().to_string();
        bool oneShot = false;
        if (!makeRoom(peer, oneShot)) {
            socket.close(e);
        } else {
            if (open.size() + 1 >= static_cast<size_t>(opt.maxConnections) &&
                Clock::now() - lastBoundWarning > kBoundWarningEvery) {
                lastBoundWarning = Clock::now();
                warn("at the bound of " + std::to_string(opt.maxConnections) +
                     " connections: the ones making no progress longest are closed to make room");
            }
            socket.set_option(tcp::no_delay(true), e);
            std::make_shared<Connection>(*this, std::move(socket), peer, oneShot)->start();
            crowd = std::max(crowd, open.size());
        }
        accept();
    });
}

std::optional<HttpServer::Impl::Refusal> HttpServer::Impl::checkAuth(const http::request_header<>& header,
                                                                      const std::string& peer) {
    if (!opt.user) return std::nullopt;
    auto refused = [](int status, std::string body) {
        Refusal r;
        r.reply = textReply(status, std::move(body));
        return r;
    };
    const std::string got(header[http::field::authorization]);
    if (got.empty()) return refused(401, "this server needs a user name and password");
    const size_t space = got.find(' ');
    const std::string scheme = got.substr(0, space);
    std::string user, password;
    if (space != std::string::npos && host::equalsIgnoringCase(scheme, "basic")) {
        size_t at = got.find_first_not_of(' ', space);
        const std::string decoded = base64Decode(at == std::string::npos ? "" : got.substr(at));
        const size_t colon = decoded.find(':');
        if (colon != std::string::npos) {
            user = decoded.substr(0, colon);
            password = decoded.substr(colon + 1);
        }
    }
    // The credentials first: the right ones pass whatever others have tried from anywhere.
    const bool userOk = host::sameSecret(user, expectUser);
    const bool passwordOk = host::sameSecret(password, expectPassword);
    if (userOk && passwordOk) return std::nullopt;
    const LoginThrottle::Verdict v = throttle.failed(peer, user, Clock::now());
    // The name as sent, shortened and printable; never the password.
    std::string shown = user.substr(0, kLoggedUserChars);
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '"') c = '?';
    std::string line = "failed login from " + peer + " as \"" + shown + "\" (" + std::to_string(v.count) + " in a row)";
    Refusal r = refused(401, "wrong user name or password");
    if (v.lockedOut) {
        char s[96];
        std::snprintf(s, sizeof s, "; locked out: this answer waits %.0f s", v.waitS);
        line += s;
        r.waitS = v.waitS;
    }
    warn(line);
    return r;
}

// ---------------------------------------------------------------------------------------------

HttpServer::HttpServer(Api& api, HttpOptions options) : impl_(std::make_unique<Impl>(api, std::move(options))) {}

HttpServer::~HttpServer() {
    stop();
    impl_->workers.join();
    impl_->stopLane.join();
}

// The event thread reads the routes without a lock, so add them before run().
void HttpServer::route(const std::string& prefix, Handler handler) {
    impl_->routes.emplace_back(prefix, std::move(handler));
}

bool HttpServer::bind(std::string& error) {
    auto& s = *impl_;
    // One descriptor per connection, and some to spare: raise the soft limit as far as needed.
    rlimit nofile{};
    const rlim_t want = static_cast<rlim_t>(s.opt.maxConnections) + kSpareDescriptors;
    if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < want) {
        nofile.rlim_cur = std::min(want, nofile.rlim_max);
        setrlimit(RLIMIT_NOFILE, &nofile);
        if (nofile.rlim_cur < want) {
            s.opt.maxConnections = std::max(kFewestConnections, static_cast<int>(nofile.rlim_cur) - kSpareDescriptors);
            s.warn("the descriptor limit allows " + std::to_string(s.opt.maxConnections) + " connections");
        }
    }
    beast::error_code ec;
    tcp::resolver resolver(s.ioc);
    auto found = resolver.resolve(s.opt.address, std::to_string(s.opt.port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || found.empty()) {
        error = "cannot listen on " + s.opt.address + ": " + (ec ? ec.message() : "no such address");
        return false;
    }
    std::string why;
    for (const auto& entry : found) {
        const tcp::endpoint ep = entry.endpoint();
        beast::error_code e;
        s.acceptor.open(ep.protocol(), e);
        if (!e) s.acceptor.set_option(asio::socket_base::reuse_address(true), e);
        // "::" serves IPv6 only, as "0.0.0.0" serves IPv4 only.
        if (!e && ep.address().is_v6()) s.acceptor.set_option(asio::ip::v6_only(true), e);
        if (!e) s.acceptor.bind(ep, e);
        // The backlog fits the connection bound: a burst of connects waits in it, none is dropped.
        if (!e) s.acceptor.listen(s.opt.maxConnections, e);
        if (!e) {
            const auto bound = s.acceptor.local_endpoint(e);
            port_ = bound.port();
            boundAddress_ = bound.address().to_string();
            return true;
        }
        why = e.message();
        beast::error_code ignored;
        s.acceptor.close(ignored);
    }
    error = "cannot listen on " + s.opt.address + ":" + std::to_string(s.opt.port) + " (" + why +
            (why.find("in use") == std::string::npos ? "; in use, or not an address of this computer)" : ")");
    return false;
}

void HttpServer::run() {
    auto& s = *impl_;
    // Queued before running is set, so whoever waited finds the server accepting. bind() must have
    // succeeded first.
    s.accept();
    s.keepHouse();
    {
        std::lock_guard<std::mutex> l(s.m);
        s.running = true;
    }
    s.cv.notify_all();
    s.ioc.run();
    // Stopped: end every connection here, on the thread that owns them.
    s.ioc.restart();
    beast::error_code ec;
    s.acceptor.close(ec);
    s.housekeeping.cancel();
    s.retry.cancel();
    while (!s.open.empty()) s.open.front()->close();
    // Runs the handlers the closes have aborted; with them go their holds on the connections.
    s.ioc.poll();
}

void HttpServer::waitUntilRunning() {
    auto& s = *impl_;
    std::unique_lock<std::mutex> l(s.m);
    // Returns at once if run() has already begun; the flag stays set after the server stops.
    s.cv.wait(l, [&] { return s.running; });
}

// May be called from any thread: it just makes the event loop return, and run() then closes the
// connections on its own thread. It does not wait for that.
void HttpServer::stop() { impl_->ioc.stop(); }

}  // namespace alpaca
