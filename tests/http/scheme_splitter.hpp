#pragma once
// One loopback port in front of two servers: a connection whose first byte opens a TLS
// handshake goes to the TLS server, any other to the plain one. So "http://127.0.0.1:P" and
// "https://127.0.0.1:P" differ in their scheme only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

namespace kav::testing {

class SchemeSplitter {
 public:
  SchemeSplitter(int plainPort, int tlsPort) : plain_(plainPort), tls_(tlsPort) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listen_, 16);
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  /// Destroy the clients that use it first: each relay lasts as long as its connection.
  ~SchemeSplitter() {
    shutdown(listen_, SHUT_RDWR);
    close(listen_);
    acceptor_.join();
    for (auto& t : relays_) t.join();
  }
  SchemeSplitter(const SchemeSplitter&) = delete;
  SchemeSplitter& operator=(const SchemeSplitter&) = delete;
  int Port() const { return port_; }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
  }
  void acceptLoop() {
    for (;;) {
      int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      relays_.emplace_back([this, c] { relay(c); });
    }
  }
  void relay(int c) {
    unsigned char first = 0;
    int b = -1;
    if (recv(c, &first, 1, MSG_PEEK) == 1) {
      b = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = Loopback(first == 0x16 ? tls_ : plain_);
      if (connect(b, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(b);
        b = -1;
      }
    }
    if (b >= 0) {
      pollfd fds[2] = {{c, POLLIN, 0}, {b, POLLIN, 0}};
      char buf[16384];
      for (bool open = true; open;) {
        if (poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2 && open; ++i) {
          if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          ssize_t n = read(fds[i].fd, buf, sizeof buf);
          if (n <= 0 || write(fds[1 - i].fd, buf, static_cast<std::size_t>(n)) != n) open = false;
        }
      }
      close(b);
    }
    close(c);
  }

  int plain_, tls_;
  int listen_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> relays_;
};

}  // namespace kav::testing
