#pragma once
// A one-shot loopback server that keeps the request bytes exactly as they arrived
// (header fields with empty values included) and answers with a canned response.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace kav::testing {

class RawServer {
 public:
  explicit RawServer(std::string response) : response_(std::move(response)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serveOne(); });
  }
  ~RawServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  /// The request head and body; valid after the client has its answer.
  std::string Request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  void serveOne() {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    std::size_t want = std::string::npos;
    while (want == std::string::npos || request_.size() < want) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      request_.append(buf, static_cast<std::size_t>(n));
      std::size_t end = request_.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        std::size_t length = 0;
        std::size_t cl = request_.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) length = std::stoul(request_.substr(cl + 16));
        want = end + 4 + length;
      }
    }
    std::size_t off = 0;
    while (off < response_.size()) {
      ssize_t n = write(c, response_.data() + off, response_.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    close(c);
  }

  std::string response_;
  std::string request_;
  int fd_ = -1;
  int port_ = -1;
  std::thread thread_;
};

}  // namespace kav::testing
