#pragma once
// The HTTP side of the server: cpp-httplib's server feeding the request layer. It separates
// the parameters as the Alpaca API places them (GET: the query; PUT: the form-encoded body),
// refuses bodies over the limit, and checks HTTP Basic credentials when they are configured.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "Api.h"
#include "WebPage.h"

namespace httplib {
class Server;
}

namespace alpaca {

struct HttpOptions {
    std::string address = "127.0.0.1";
    int port = 11111;                     // 0: any free port (see HttpServer::port)
    std::optional<std::string> user;      // with password: Basic authentication required
    std::string password;
    std::size_t maxBody = 64 * 1024;
};

// Reads "user:password" from the first line of a file. False with a message.
bool readCredentials(const std::string& path, std::string& user, std::string& password, std::string& error);

// The request layer's view of one HTTP request (exposed for the tests).
Request toRequest(const std::string& method, const std::string& path, const std::string& target,
                  const std::string& contentType, const std::string& body, std::string& error);

class HttpServer {
public:
    HttpServer(Api& api, HttpOptions options);
    ~HttpServer();

    // The setup page answers every path under /setup (GET and POST), behind the same
    // authentication as the API. Without it the API's own /setup answers.
    void mountPage(web::WebPage& page) { page_ = &page; }

    bool bind(std::string& error);  // binds the address and port
    int port() const { return port_; }
    void run();                     // serves until stop(); returns then
    void waitUntilRunning();        // until run() has started serving (so stop() reaches it)
    void stop();

private:
    Api& api_;
    HttpOptions opt_;
    std::unique_ptr<httplib::Server> server_;
    web::WebPage* page_ = nullptr;
    std::string expectedAuth_;
    int port_ = 0;
};

}  // namespace alpaca
