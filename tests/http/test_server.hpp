#pragma once
// An in-process HTTP(S) server on 127.0.0.1 and an ephemeral port, for tests.

#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace kav::testing {

class TestServer {
 public:
  /// Plain HTTP.
  TestServer() : srv_(std::make_unique<httplib::Server>()) {}
  /// HTTPS with the given PEM files; client_ca makes a client certificate mandatory.
  TestServer(const std::string& cert, const std::string& key, const std::string& client_ca = "")
      : srv_(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str(),
                                                  client_ca.empty() ? nullptr : client_ca.c_str())),
        tls_(true) {}
  ~TestServer() { Stop(); }

  httplib::Server& operator*() { return *srv_; }
  httplib::Server* operator->() { return srv_.get(); }

  /// Binds and serves in a thread; connections queue as soon as this returns.
  int Start(const std::string& host = "127.0.0.1") {
    port_ = srv_->bind_to_any_port(host);
    thread_ = std::thread([this] { srv_->listen_after_bind(); });
    // stop() only works on a running server, so wait for the accept loop.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!srv_->is_running() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::yield();
    }
    return port_;
  }
  void Stop() {
    if (thread_.joinable()) {
      srv_->stop();
      thread_.join();
    }
  }
  int Port() const { return port_; }
  std::string URL(const std::string& host = "127.0.0.1") const {
    return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
  }

 private:
  std::unique_ptr<httplib::Server> srv_;
  bool tls_ = false;
  int port_ = -1;
  std::thread thread_;
};

}  // namespace kav::testing
