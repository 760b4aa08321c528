#include "HttpServer.h"

#include <chrono>
#include <fstream>
#include <thread>

#include <httplib.h>

namespace alpaca {

bool readCredentials(const std::string& path, std::string& user, std::string& password, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read the credentials file " + path;
        return false;
    }
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == line.size()) {
        error = "the credentials file " + path + " must hold one line user:password";
        return false;
    }
    user = line.substr(0, colon);
    password = line.substr(colon + 1);
    return true;
}

Request toRequest(const std::string& method, const std::string& path, const std::string& target,
                  const std::string& contentType, const std::string& body, std::string& error) {
    Request r;
    r.method = method;
    r.path = path;
    httplib::Params params;
    if (method == "PUT") {
        if (!body.empty() && !contentType.empty() &&
            contentType.find("application/x-www-form-urlencoded") == std::string::npos) {
            error = "PUT parameters must be sent form-encoded (application/x-www-form-urlencoded)";
            return r;
        }
        httplib::detail::parse_query_text(body, params);
    } else {
        size_t q = target.find('?');
        if (q != std::string::npos) httplib::detail::parse_query_text(target.substr(q + 1), params);
    }
    for (auto& kv : params) r.params.emplace_back(kv.first, kv.second);
    return r;
}

HttpServer::HttpServer(Api& api, HttpOptions options)
    : api_(api), opt_(std::move(options)), server_(std::make_unique<httplib::Server>()) {
    if (opt_.user) expectedAuth_ = httplib::make_basic_authentication_header(*opt_.user, opt_.password).second;
    server_->set_payload_max_length(opt_.maxBody);
    // The library's default also sets SO_REUSEPORT, with which a second server on the same port
    // would share the connections of the first without a word: only SO_REUSEADDR here.
    server_->set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const void*>(&yes), sizeof yes);
    });
    server_->set_keep_alive_max_count(1000);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        if (!expectedAuth_.empty()) {
            const std::string got = req.get_header_value("Authorization");
            // compare every byte, so the time taken says nothing about the password
            unsigned diff = got.size() != expectedAuth_.size();
            for (size_t i = 0; i < expectedAuth_.size(); ++i)
                diff |= static_cast<unsigned char>(expectedAuth_[i]) ^
                        static_cast<unsigned char>(i < got.size() ? got[i] : 0);
            if (diff) {
                res.status = 401;
                res.set_header("WWW-Authenticate", "Basic realm=\"mirelund-alpaca\"");
                res.set_content("this server needs a user name and password", "text/plain");
                return;
            }
        }
        if (page_ && web::WebPage::owns(req.path)) {
            web::PageRequest pr;
            pr.method = req.method;
            pr.path = req.path;
            httplib::Params params;
            if (req.method == "POST") httplib::detail::parse_query_text(req.body, params);
            else
                for (const auto& kv : req.params) params.emplace(kv.first, kv.second);
            for (auto& kv : params) pr.params.emplace_back(kv.first, kv.second);
            pr.host = req.get_header_value("Host");
            pr.origin = req.get_header_value("Origin");
            pr.secFetchSite = req.get_header_value("Sec-Fetch-Site");
            pr.contentType = req.get_header_value("Content-Type");
            pr.token = req.get_header_value("X-Mirelund-Token");
            web::PageReply reply = page_->handle(pr);
            res.status = reply.status;
            for (const auto& h : reply.headers) res.set_header(h.first, h.second);
            res.set_content(reply.body, reply.contentType.c_str());
            return;
        }
        std::string error;
        Request r = toRequest(req.method, req.path, req.target, req.get_header_value("Content-Type"), req.body,
                              error);
        if (!error.empty()) {
            res.status = 400;
            res.set_content(error, "text/plain");
            return;
        }
        Reply reply = api_.handle(r);
        res.status = reply.status;
        res.set_content(reply.body, reply.contentType.c_str());
    };
    server_->Get(".*", handler);
    server_->Put(".*", handler);
    server_->Post(".*", handler);
    server_->Delete(".*", handler);
    server_->Patch(".*", handler);
}

HttpServer::~HttpServer() { stop(); }

bool HttpServer::bind(std::string& error) {
    if (opt_.port == 0) {
        port_ = server_->bind_to_any_port(opt_.address.c_str());
        if (port_ <= 0) {
            error = "cannot listen on " + opt_.address;
            return false;
        }
        return true;
    }
    if (!server_->bind_to_port(opt_.address.c_str(), opt_.port)) {
        error = "cannot listen on " + opt_.address + ":" + std::to_string(opt_.port) +
                " (in use, or not an address of this computer)";
        return false;
    }
    port_ = opt_.port;
    return true;
}

void HttpServer::run() { server_->listen_after_bind(); }

void HttpServer::waitUntilRunning() {
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void HttpServer::stop() {
    if (server_) server_->stop();
}

}  // namespace alpaca
