/*
 * Serves HTTP with one event thread and a pool of workers. accept() makes a Connection for each
 * socket it keeps; the connection reads a header, has checkAuth() judge it, reads the body, and
 * posts the handler to a worker, whose reply is posted back to the event thread to be written. The
 * connection tables, login failures and timers belong to the event thread and carry no lock, so
 * workers must not touch them. A connection is kept alive by the operations pending on it, while
 * the list of open ones holds plain pointers. Call bind() and route() before run(), which blocks
 * until stop().
 */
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

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>


namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace alpaca {

namespace {

// Both must end together: "bas" against "basic" stops at index 3 with text left in b, and is
// unequal.
bool iequals(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return i == a.size() && !b[i];
}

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

// Every byte compared, so the time taken says nothing about where a guess went wrong.
bool sameSecret(const std::string& got, const std::string& expected) {
    // Starts from the length, because a longer guess that begins with the secret shows no
    // difference in the loop. The loop runs over the expected size, with missing bytes taken as 0,
    // so its length does not follow the guess.
    unsigned diff = got.size() != expected.size();
    for (size_t i = 0; i < expected.size(); ++i)
        diff |= static_cast<unsigned char>(expected[i]) ^ static_cast<unsigned char>(i < got.size() ? got[i] : 0);
    return diff == 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

class Connection;

struct HttpServer::Impl {
    // Members are set in the order they are declared: opt comes before workers, which reads it,
    // and ioc before the acceptor and the timers built on it. At least one worker is made, as
    // handlers run nowhere else.
    Impl(Api& api, HttpOptions o) : api(api), opt(std::move(o)), acceptor(ioc), retry(ioc), workers(static_cast<size_t>(std::max(1, opt.workers))) {
        if (opt.user) {
            expectUser = *opt.user;
            expectPassword = opt.password;
        }
    }

    Api& api;
    HttpOptions opt;
    std::vector<std::pair<std::string, Handler>> routes;
    std::string expectUser, expectPassword;

    // Everything below the line is touched on the event thread only.
    std::list<Connection*> open;                       // every open connection
    std::unordered_map<std::string, int> perPeer;      // open connections per peer address
    struct Failures {
        // Failures in a row: a good login erases the entry, and checkAuth() derives the lockout
        // from this count.
        int count = 0;
        Clock::time_point lockedUntil{};
        Clock::time_point last{};
    };
    std::unordered_map<std::string, Failures> failures;  // failed logins per peer address
    Clock::time_point lastBoundWarning{};

    // Declared last among the members the connections use: destroyed first.
    asio::io_context ioc;
    tcp::acceptor acceptor;
    asio::steady_timer retry;
    asio::thread_pool workers;

    // Guards running alone, which run() sets for waitUntilRunning() on another thread.
    std::mutex m;
    std::condition_variable cv;
    bool running = false;

    // After a crowd of connections has gone, the memory their buffers took goes back to the
    // system: the allocator keeps freed small blocks for itself otherwise.
    asio::steady_timer housekeeping{ioc};
    size_t crowd = 0;  // most connections open since the last trim
    void keepHouse() {
        housekeeping.expires_after(std::chrono::seconds(10));
        housekeeping.async_wait([this](beast::error_code ec) {
            if (ec) return;
            // Trims once fewer than half of the peak remain. With a peak of 100 it waits for 49 or
            // fewer, then takes that as the new peak, so the next trim needs a fresh crowd of 64.
            if (crowd >= 64 && open.size() < crowd / 2) {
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
    bool makeRoom(const std::string& peer);
    // Why a request is refused before anything else is read: empty when it may go on.
    struct Refusal {
        Reply reply;
        std::string retryAfter;
    };
    std::optional<Refusal> checkAuth(const http::request_header<>& header, const std::string& peer);
    // Routes are tried in the order they were added and the first match wins; the rest goes to the
    // Api. The added slash keeps whole path segments: "/setup" takes "/setup/x" but not "/setupx".
    Handler handlerFor(const std::string& path) {
        for (auto& [prefix, h] : routes)
            if (path == prefix || path.rfind(prefix + "/", 0) == 0) return h;
        return [this](const Request& r) { return api.handle(r); };
    }
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(HttpServer::Impl& s, tcp::socket socket, std::string peer)
        : s_(s), socket_(std::move(socket)), timer_(s.ioc), buffer_(s.opt.maxHeader + 4096), peer_(std::move(peer)) {
        // The iterator lets close() leave the list without a search. The count uses peer_, since
        // the parameter has been moved from.
        self_ = s_.open.insert(s_.open.end(), this);
        ++s_.perPeer[peer_];
    }
    // Covers a connection dropped without a close, so the list keeps no pointer to a dead object.
    ~Connection() { close(); }

    void start() { readHeader(); }

    // Closes the socket (what is pending ends with operation_aborted) and leaves the counts.
    void close() {
        // The timer, a failed read or write, makeRoom(), run() and the destructor can each get
        // here. Without the flag the list entry would be erased twice and the peer's count lowered
        // twice.
        if (closed_) return;
        closed_ = true;
        beast::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
        timer_.cancel();
        s_.open.erase(self_);
        // The entry goes with the last connection, so the table holds just the peers that are
        // connected.
        if (--s_.perPeer[peer_] <= 0) s_.perPeer.erase(peer_);
    }

    // Waiting for a request (idle between requests, or one still coming in): may be closed to
    // make room, the longest waiting first.
    bool waiting() const { return !busy_ && !closed_; }
    Clock::time_point waitingSince() const { return since_; }
    const std::string& peer() const { return peer_; }

private:
    void arm() {
        // Setting a new expiry cancels the wait before it, whose handler then sees an error and
        // returns. The weak pointer keeps the timer from holding a finished connection alive.
        timer_.expires_after(std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(s_.opt.requestTimeoutS)));
        timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
            if (ec) return;
            if (auto self = weak.lock()) self->close();
        });
    }

    void readHeader() {
        busy_ = false;
        since_ = Clock::now();
        // A parser serves one message, so each request gets a new one. buffer_ is kept, because it
        // may already hold the start of the next request.
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(s_.opt.maxHeader));
        parser_->body_limit(s_.opt.maxBody);
        // One deadline covers header and body: readBody() does not arm again, so a sender who
        // trickles bytes gains no time.
        arm();
        http::async_read_header(socket_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    self->onHeader(ec);
                                });
    }

    void onHeader(beast::error_code ec) {
        // Refused before the body is read. The connection can go on just when there was no body,
        // since unread bytes would be taken for the next request.
        if (ec) return readFailed(ec);
        const auto& header = parser_->get();
        if (auto refusal = s_.checkAuth(header, peer_)) {
            // A body that follows is not read: the connection ends after the answer.
            return answer(std::move(refusal->reply), parser_->is_done() && header.keep_alive(), refusal->retryAfter);
        }
        // Such a client holds its body back until told to go on. The text is static because the
        // write needs it after this function has returned.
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
        // The deadline is for the network and does not run while the handler works. busy_ also
        // keeps makeRoom() from choosing this connection.
        timer_.cancel();
        busy_ = true;
        auto req = parser_->release();
        keepAlive_ = req.keep_alive();
        version_ = req.version();
        const std::string target(req.target());
        // The query is cut off before decoding, so an encoded question mark stays in the path. A
        // plus sign stays a plus here; it means a space in form text alone.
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
        // Handlers see just the headers named in this list, under the list's spelling.
        for (const char* name : kRequestHeaders)
            if (auto it = req.find(name); it != req.end()) r.headers.emplace_back(name, std::string(it->value()));
        HttpServer::Handler h = s_.handlerFor(path);
        // Run on a worker, so a slow handler does not hold up the other connections. Request and
        // handler move into the task, which shares no changing state with the event thread.
        asio::post(s_.workers, [self = shared_from_this(), h = std::move(h), r = std::move(r)]() mutable {
            Reply reply;
            try {
                reply = h(r);
            } catch (const std::exception& e) {
                // A fault in a handler costs that request, never the server.
                reply.status = 500;
                reply.body = std::string("the server failed on this request: ") + e.what();
                reply.contentType = "text/plain";
            }
            // Taken before self is moved into the task below, after which it can no longer be
            // followed.
            auto& ioc = self->s_.ioc;
            // The event thread takes the last hold on the connection: it alone ends connections.
            asio::post(ioc, [self = std::move(self), reply = std::move(reply)]() mutable {
                self->answer(std::move(reply), self->keepAlive_);
            });
        });
    }

    void answer(Reply reply, bool keepAlive, const std::string& retryAfter = "") {
        // The connection may have been closed while a worker was preparing the reply, which is
        // then dropped.
        if (closed_) return;
        busy_ = true;
        // A member rather than a local, because the write reads it until its handler runs.
        res_ = {};
        res_.version(version_);
        res_.result(static_cast<unsigned>(reply.status));
        res_.set(http::field::content_type, reply.contentType);
        if (reply.status == 401) res_.set(http::field::www_authenticate, "Basic realm=\"mirelund-alpaca\"");
        if (!retryAfter.empty()) res_.set(http::field::retry_after, retryAfter);
        // set() replaces a field of the same name, so a handler's own header wins over those set
        // above.
        for (const auto& h : reply.headers) res_.set(h.first, h.second);
        res_.body() = std::move(reply.body);
        res_.keep_alive(keepAlive);
        // Works out the length from the body, so it must follow the move into it.
        res_.prepare_payload();
        // The write gets a full timeout of its own, so a peer that stops reading cannot hold the
        // connection for good.
        arm();
        // Header and body leave in one write, so no delayed acknowledgement holds the body back.
        http::async_write(socket_, res_, [self = shared_from_this(), keepAlive](beast::error_code ec, std::size_t) {
            self->timer_.cancel();
            if (ec || !keepAlive) return self->close();
            // Back to waiting for the next request, which clears busy_ and restarts the waiting
            // time.
            self->readHeader();
        });
    }

    HttpServer::Impl& s_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::response<http::string_body> res_;
    std::string peer_;
    std::list<Connection*>::iterator self_;
    Clock::time_point since_ = Clock::now();
    unsigned version_ = 11;
    bool keepAlive_ = true;
    bool busy_ = false;
    bool closed_ = false;
};

bool HttpServer::Impl::makeRoom(const std::string& peer) {
    // Worked out again after each close, as either bound may still be reached.
    auto full = [&] {
        auto it = perPeer.find(peer);
        return static_cast<int>(open.size()) >= opt.maxConnections ||
               (it != perPeer.end() && it->second >= opt.maxPerPeer);
    };
    while (full()) {
        // When the peer's own bound is reached, just its own connections qualify: closing another
        // peer's would not lower that count. Otherwise the longest waiting of all peers goes.
        const bool peerFull = perPeer.count(peer) && perPeer[peer] >= opt.maxPerPeer;
        Connection* oldest = nullptr;
        for (Connection* c : open)
            if (c->waiting() && (!peerFull || c->peer() == peer) &&
                (!oldest || c->waitingSince() < oldest->waitingSince()))
                oldest = c;
        // All candidates are busy with a request or an answer, and those are not cut off; the
        // newcomer is turned away instead.
        if (!oldest) return false;
        // Leaves the list at once, so the scan starts afresh. The object lives on until its
        // aborted read has run.
        oldest->close();
    }
    return true;
}

void HttpServer::Impl::accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        if (ec) {
            // Out of descriptors, most likely: wait a little rather than spin.
            warn("cannot accept a connection: " + ec.message());
            retry.expires_after(std::chrono::milliseconds(100));
            retry.async_wait([this](beast::error_code e) {
                if (!e) accept();
            });
            // No accept is pending now; the timer starts the next one.
            return;
        }
        beast::error_code e;
        const auto remote = socket.remote_endpoint(e);
        // The peer may be gone already, so its address can fail to read; such sockets share the
        // name "?" and one count.
        const std::string peer = e ? std::string("?") : remote.address().to_string();
        if (!makeRoom(peer)) {
            socket.close(e);
        } else {
            if (open.size() + 1 >= static_cast<size_t>(opt.maxConnections) &&
                Clock::now() - lastBoundWarning > std::chrono::seconds(10)) {
                lastBoundWarning = Clock::now();
                warn("at the bound of " + std::to_string(opt.maxConnections) +
                     " connections: the ones waiting longest are closed to make room");
            }
            socket.set_option(tcp::no_delay(true), e);
            // The read begun by start() takes over the hold on the connection, so no pointer is
            // kept here.
            std::make_shared<Connection>(*this, std::move(socket), peer)->start();
            crowd = std::max(crowd, open.size());
        }
        // One accept is pending at a time, and each completion starts the next.
        accept();
    });
}

std::optional<HttpServer::Impl::Refusal> HttpServer::Impl::checkAuth(const http::request_header<>& header,
                                                                      const std::string& peer) {
    if (!opt.user) return std::nullopt;
    const auto now = Clock::now();
    auto refused = [](int status, std::string body, std::string retryAfter = "") {
        Refusal r;
        r.reply.status = status;
        r.reply.body = std::move(body);
        r.reply.contentType = "text/plain";
        r.retryAfter = std::move(retryAfter);
        return r;
    };
    auto f = failures.find(peer);
    // Looked at before the password, so even the right one is refused during a lockout. Such a try
    // neither raises the count nor lengthens the wait.
    if (f != failures.end() && now < f->second.lockedUntil) {
        // The division drops the fraction, so 1 is added: with 1.4 s left the client is told 2,
        // and does not come back too early.
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(f->second.lockedUntil - now).count() + 1;
        return refused(429, "too many failed logins from this address: try again in " + std::to_string(left) + " s",
                       std::to_string(left));
    }
    const std::string got(header[http::field::authorization]);
    // Not counted as a failure, since HTTP clients commonly ask once without a login to learn that
    // one is needed.
    if (got.empty()) return refused(401, "this server needs a user name and password");
    const size_t space = got.find(' ');
    const std::string scheme = got.substr(0, space);
    std::string user, password;
    if (space != std::string::npos && iequals(scheme, "basic")) {
        size_t at = got.find_first_not_of(' ', space);
        const std::string decoded = base64Decode(at == std::string::npos ? "" : got.substr(at));
        // The first colon divides, as in readCredentials(), so a password may hold colons.
        const size_t colon = decoded.find(':');
        if (colon != std::string::npos) {
            user = decoded.substr(0, colon);
            password = decoded.substr(colon + 1);
        }
    }
    // Both are compared before either result is used, so a wrong name takes the same path as a
    // wrong password.
    const bool userOk = sameSecret(user, expectUser);
    const bool passwordOk = sameSecret(password, expectPassword);
    if (userOk && passwordOk) {
        if (f != failures.end()) failures.erase(f);
        return std::nullopt;
    }
    // Forget addresses quiet for an hour, so the table stays small.
    if (failures.size() > 4096)
        for (auto it = failures.begin(); it != failures.end();)
            it = now - it->second.last > std::chrono::hours(1) ? failures.erase(it) : std::next(it);
    // Looked up anew, because the cleanup above may have erased the entry f points to. A new peer
    // starts at 0.
    Failures& mine = failures[peer];
    ++mine.count;
    mine.last = now;
    // The name as sent, shortened and printable; never the password.
    std::string shown = user.substr(0, 64);
    // A control character could break up the log line, and a quote could end the quoted name
    // early.
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '"') c = '?';
    std::string line = "failed login from " + peer + " as \"" + shown + "\" (" +
                       std::to_string(mine.count) + " in a row)";
    if (mine.count >= opt.freeFailures) {
        double lock = opt.firstLockoutS;
        // Doubles once for each failure past the free ones. With 5 free, a first lockout of 2 s
        // and a maximum of 60 s, the 5th failure waits 2 s, the 6th 4 s, the 7th 8 s; the 10th
        // would reach 64 s and is cut to 60 s. Stopping at the maximum keeps a long run of
        // failures from growing the number without end.
        for (int i = opt.freeFailures; i < mine.count && lock < opt.maxLockoutS; ++i) lock *= 2;
        lock = std::min(lock, opt.maxLockoutS);
        mine.lockedUntil = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(lock));
        char s[64];
        std::snprintf(s, sizeof s, "; that address waits %.0f s", lock);
        line += s;
    }
    warn(line);
    return refused(401, "wrong user name or password");
}

// ---------------------------------------------------------------------------------------------

HttpServer::HttpServer(Api& api, HttpOptions options) : impl_(std::make_unique<Impl>(api, std::move(options))) {}

// Handlers still running use the Impl and the Api, so the workers are waited for before the Impl
// goes. Replies they post by then are not sent. A thread inside run() must have returned before
// this object is destroyed.
HttpServer::~HttpServer() {
    stop();
    impl_->workers.join();
}

// The event thread reads the routes without a lock, so add them before run().
void HttpServer::route(const std::string& prefix, Handler handler) {
    impl_->routes.emplace_back(prefix, std::move(handler));
}

bool HttpServer::bind(std::string& error) {
    auto& s = *impl_;
    // One descriptor per connection, and some to spare: raise the soft limit as far as needed.
    rlimit nofile{};
    const rlim_t want = static_cast<rlim_t>(s.opt.maxConnections) + 128;
    if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < want) {
        nofile.rlim_cur = std::min(want, nofile.rlim_max);
        setrlimit(RLIMIT_NOFILE, &nofile);
        if (nofile.rlim_cur < want) {
            // If the hard limit is 1024 and 2000 connections are asked, 2128 descriptors are
            // wanted, 1024 are had, and the bound becomes 896. It does not go below 16.
            s.opt.maxConnections = std::max(16, static_cast<int>(nofile.rlim_cur) - 128);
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
    // A name can stand for several addresses; the first that can be opened, bound and listened on
    // is used. Each step runs just when the ones before it succeeded, and a failed try closes the
    // acceptor so that the next can open it.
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
            // Asked back from the socket, so that port 0 yields the port the system chose.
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
