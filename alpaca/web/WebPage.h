#pragma once
// The setup and control page: one call from an HTTP request under /setup to its answer. It
// serves the page and its files from the program itself (the pier computer is usually offline),
// gzipped when the browser takes it, answers the page's reads as JSON, and takes changes only
// as POSTs that carry a token this server handed out, from the page's own origin. The page
// fetches its token (a read another site's page cannot make: no CORS), and fetches a new one
// when a restarted server no longer knows it. Everything the page shows it puts in as text.

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Api.h"
#include "Panel.h"

namespace alpaca::web {

struct PageRequest {
    std::string method;   // "GET", "POST", ...
    std::string path;     // decoded, without the query
    std::vector<std::pair<std::string, std::string>> params;  // the form body's (POST) or query's
    // The request headers the page's rules look at (names in lower case).
    std::string host, origin, secFetchSite, contentType, token;
    std::string acceptEncoding;
};

struct PageReply {
    int status = 200;
    std::string body;
    std::string contentType = "text/plain; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
};

struct PageInfo {
    std::string title = "Mirelund Alpaca server";
    std::string version;
    std::string deviceName;
};

class WebPage {
public:
    WebPage(Panel& panel, PageInfo info);

    // True for every path this page answers (the server routes them here).
    static bool owns(const std::string& path);
    PageReply handle(const PageRequest& request);
    // The same, as the HTTP server hands requests on.
    Reply handle(const Request& request);

    // How many page tokens are kept: a token older than the last kTokens pages is refused.
    static constexpr std::size_t kTokens = 64;

private:
    PageReply asset(const std::string& name, bool gzipOk);
    PageReply token(const PageRequest& r);
    bool fromOwnPage(const PageRequest& r) const;
    PageReply read(const std::string& what);
    PageReply change(const PageRequest& r, const std::string& action);
    std::string newToken();
    bool knownToken(const std::string& token);

    Panel& panel_;
    PageInfo info_;
    std::mutex tokenMutex_;
    std::deque<std::string> tokens_;  // newest last
};

// Text for HTML, attribute values included: & < > " ' become entities.
std::string escapeHtml(const std::string& text);

}  // namespace alpaca::web
