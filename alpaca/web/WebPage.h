#pragma once
// The setup and control page: one call from an HTTP request under /setup to its answer. It
// serves the page and its two files from the program itself (the pier computer is usually
// offline), answers the page's reads as JSON, and takes changes only as POSTs that carry the
// token of a page this server handed out, from the page's own origin. Everything it prints into
// the page is escaped; everything else the page shows it puts in as text.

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
    PageReply page();
    PageReply asset(const std::string& name);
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
