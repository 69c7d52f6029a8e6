#include "sandbox/http_server.hpp"

#include <chrono>

namespace kav::sandbox {

HttpServer::HttpServer() : srv_(std::make_unique<httplib::Server>()) {
  // The library's default adds SO_REUSEPORT, which would let a second sandbox share a
  // port with a running one; a busy port must be an error instead.
  srv_->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
}

HttpServer::~HttpServer() { Stop(); }

Result<int> HttpServer::Start(const std::string& host, int port) {
  if (thread_.joinable()) return Errorf("listen {}: already serving", host);
  if (port == 0) {
    port_ = srv_->bind_to_any_port(host);
  } else {
    port_ = srv_->bind_to_port(host, port) ? port : -1;
  }
  if (port_ < 0) return Errorf("listen {}:{}: cannot bind the address", host, port);
  host_ = host;
  thread_ = std::thread([this] { srv_->listen_after_bind(); });
  // stop() acts only on a running server; the socket already queues connections.
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!srv_->is_running() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::yield();
  }
  return port_;
}

void HttpServer::Stop() {
  if (!thread_.joinable()) return;
  srv_->stop();
  thread_.join();
}

std::string HttpServer::URL() const {
  bool v6 = host_.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

void ReplyJSON(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

}  // namespace kav::sandbox
