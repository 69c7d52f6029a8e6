// Load generator and local services for the end-to-end tunnel benchmarks (bench/tunnel).
// Plain blocking sockets and epoll: the tool must never be the bottleneck it measures.
//
//   tcp_load sink BYTES        listen on a free loopback port and print "port N"; on every
//                              connection read BYTES, then answer one byte (a tunnel closes the
//                              whole connection at the first half-close, so the sender stops
//                              its clock on that byte, not on EOF)
//   tcp_load send PORT BYTES   send BYTES of incompressible data to 127.0.0.1:PORT, wait for
//                              the answer and print "SECONDS MIB_PER_S"
//   tcp_load http              HTTP/1.1 server with keep-alive and a small fixed body; prints
//                              "port N"
//   tcp_load hold              accept connections and hold them open; prints "port N", then
//                              "accepted N" at every hundredth connection
//   tcp_load open PORT N       open N connections to 127.0.0.1:PORT, print "opened N", and hold
//                              them until SIGTERM or SIGINT
//   tcp_load freeport          print a loopback port that was free a moment ago
//   tcp_load relay seal|open PORT
//                              the least a tunnel of two processes must do: listen on a free
//                              loopback port ("port N"), connect each connection on to
//                              127.0.0.1:PORT and copy both ways; what flows to PORT is sealed
//                              (seal) or opened and checked (open) in AES-128-GCM records of up
//                              to 16 KiB, as TLS protects them, with no other framing or
//                              protocol. `seal` in front of `open` in front of a sink measures
//                              what any TLS tunnel between two processes can reach here.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "tcp_load: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

[[noreturn]] void Usage() {
  std::fputs("usage: tcp_load sink BYTES | send PORT BYTES | http | hold | open PORT N | freeport\n"
             "       | relay seal|open PORT\n", stderr);
  std::exit(2);
}

std::uint64_t Number(const char* s) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s, &end, 10);
  if (errno || end == s || *end) Usage();
  return v;
}

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A listening socket on a free loopback port; prints "port N".
int Listen(bool announce = true) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Loopback(0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) Die("bind");
  if (listen(fd, 4096) < 0) Die("listen");
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (announce) {
    std::printf("port %u\n", ntohs(a.sin_port));
    std::fflush(stdout);
  }
  return fd;
}

int Connect(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  sockaddr_in a = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) Die("connect");
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A safety net: a stalled tunnel ends the run with an error instead of hanging it.
void Deadline(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void SinkConnection(int fd, std::uint64_t want) {
  Deadline(fd, 120);
  std::vector<char> buf(1 << 20);
  std::uint64_t got = 0;
  while (got < want) {
    ssize_t n = read(fd, buf.data(), std::min<std::uint64_t>(buf.size(), want - got));
    if (n <= 0) break;  // a probe that connects and leaves, or a broken run
    got += static_cast<std::uint64_t>(n);
  }
  if (got == want) {
    char ack = 'k';
    if (write(fd, &ack, 1) == 1) {
      while (read(fd, buf.data(), buf.size()) > 0) {
      }
    }
  }
  close(fd);
}

// Listens on a free loopback port (printing "port N") and serves each connection on a thread
// of its own.
template <class Handle>
[[noreturn]] void ServeEach(Handle handle) {
  int lfd = Listen();
  for (;;) {
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      Die("accept");
    }
    std::thread(handle, fd).detach();
  }
}

int Sink(std::uint64_t want) {
  ServeEach([want](int fd) { SinkConnection(fd, want); });
}

int Send(std::uint16_t port, std::uint64_t total) {
  // Incompressible bytes (xorshift), so no layer gains from compression.
  std::vector<char> buf(1 << 20);
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (std::size_t i = 0; i < buf.size(); i += sizeof x) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(buf.data() + i, &x, sizeof x);
  }
  auto start = std::chrono::steady_clock::now();
  int fd = Connect(port);
  Deadline(fd, 120);
  std::uint64_t sent = 0;
  while (sent < total) {
    std::size_t chunk = std::min<std::uint64_t>(buf.size(), total - sent);
    ssize_t n = write(fd, buf.data(), chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Die("write");
    sent += static_cast<std::uint64_t>(n);
  }
  char ack = 0;
  ssize_t n = read(fd, &ack, 1);
  if (n != 1) {
    if (n == 0) errno = ECONNRESET;
    Die("waiting for the sink's answer");
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(fd);
  std::printf("%.6f %.1f\n", secs, static_cast<double>(total) / (1 << 20) / secs);
  return 0;
}

void NoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

constexpr std::string_view kResponse =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n\r\nhello, world\n";

struct HttpConn {
  std::string in;
  std::string out;
  bool closeAfter = false;
};

bool HasCloseHeader(std::string_view head) {
  std::string lower(head);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("\r\nconnection: close") != std::string::npos;
}

// One thread, level-triggered epoll; requests are GETs without a body, pipelining allowed.
int Http() {
  int lfd = Listen();
  fcntl(lfd, F_SETFL, fcntl(lfd, F_GETFL) | O_NONBLOCK);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{EPOLLIN, {.fd = lfd}};
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  std::unordered_map<int, HttpConn> conns;
  std::vector<epoll_event> events(256);
  std::vector<char> buf(64 * 1024);
  auto drop = [&](int fd) {
    epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    conns.erase(fd);
  };
  auto flush = [&](int fd, HttpConn& c) {
    while (!c.out.empty()) {
      ssize_t n = send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) return false;
      c.out.erase(0, static_cast<std::size_t>(n));
    }
    if (c.out.empty() && c.closeAfter) return false;
    epoll_event e{EPOLLIN | (c.out.empty() ? 0u : std::uint32_t{EPOLLOUT}), {.fd = fd}};
    epoll_ctl(ep, EPOLL_CTL_MOD, fd, &e);
    return true;
  };
  for (;;) {
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Die("epoll_wait");
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == lfd) {
        for (;;) {
          int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (c < 0) break;
          NoDelay(c);
          conns[c];
          epoll_event e{EPOLLIN, {.fd = c}};
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &e);
        }
        continue;
      }
      auto it = conns.find(fd);
      if (it == conns.end()) continue;
      HttpConn& c = it->second;
      if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        ssize_t r = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EAGAIN)) {
          drop(fd);
          continue;
        }
        if (r > 0) c.in.append(buf.data(), static_cast<std::size_t>(r));
        std::size_t end;
        while (!c.closeAfter && (end = c.in.find("\r\n\r\n")) != std::string::npos) {
          c.closeAfter = HasCloseHeader(std::string_view(c.in).substr(0, end + 2));
          c.out += kResponse;
          c.in.erase(0, end + 4);
        }
      }
      if (!flush(fd, c)) drop(fd);
    }
  }
}

int Hold() {
  int lfd = Listen();
  std::vector<int> held;
  for (;;) {
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      Die("accept");
    }
    held.push_back(fd);
    if (held.size() % 100 == 0) {
      std::printf("accepted %zu\n", held.size());
      std::fflush(stdout);
    }
  }
}

int Open(std::uint16_t port, std::uint64_t count) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  std::vector<int> fds;
  for (std::uint64_t i = 0; i < count; ++i) fds.push_back(Connect(port));
  std::printf("opened %zu\n", fds.size());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  for (int fd : fds) close(fd);
  return 0;
}

// --- relay: the floor of a two-process TLS tunnel ----------------------------------------

// A record: 4-byte big-endian plaintext length, the ciphertext, the 16-byte tag. The key is a
// constant: the relay protects nothing, it only pays what protecting costs.
constexpr std::size_t kRecord = 16 * 1024;
constexpr std::size_t kTag = 16;
constexpr std::size_t kRecordHead = 4;
constexpr std::size_t kRelayBuf = 256 * 1024;

bool WriteAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t k = write(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

class Gcm {
 public:
  explicit Gcm(bool seal) : ctx_(EVP_CIPHER_CTX_new()) {
    static const std::uint8_t key[16] = {0x6b, 0x61, 0x76};
    if (!ctx_ || EVP_CipherInit_ex(ctx_, EVP_aes_128_gcm(), nullptr, key, nullptr, seal ? 1 : 0) != 1) {
      Die("cipher setup");
    }
  }
  ~Gcm() { EVP_CIPHER_CTX_free(ctx_); }
  Gcm(const Gcm&) = delete;
  Gcm& operator=(const Gcm&) = delete;

  // Seals n bytes of in into out as one record (n <= kRecord); returns the record's size.
  std::size_t Seal(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    out[0] = 0, out[1] = static_cast<std::uint8_t>(n >> 16), out[2] = static_cast<std::uint8_t>(n >> 8),
    out[3] = static_cast<std::uint8_t>(n);
    int k = 0, f = 0;
    if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nextNonce(), -1) != 1 ||
        EVP_CipherUpdate(ctx_, out + kRecordHead, &k, in, static_cast<int>(n)) != 1 ||
        EVP_CipherFinal_ex(ctx_, out + kRecordHead + k, &f) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, kTag, out + kRecordHead + n) != 1) {
      Die("seal");
    }
    return kRecordHead + n + kTag;
  }
  // Opens the record of plaintext length n at in (past its head) into out; false if forged.
  bool Open(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    int k = 0, f = 0;
    return EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nextNonce(), -1) == 1 &&
           EVP_CipherUpdate(ctx_, out, &k, in, static_cast<int>(n)) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, kTag, const_cast<std::uint8_t*>(in + n)) == 1 &&
           EVP_CipherFinal_ex(ctx_, out + k, &f) == 1;
  }

 private:
  const std::uint8_t* nextNonce() {
    ++seq_;
    std::memcpy(nonce_ + 4, &seq_, sizeof seq_);
    return nonce_;
  }
  EVP_CIPHER_CTX* ctx_;
  std::uint8_t nonce_[12] = {};
  std::uint64_t seq_ = 0;
};

// Copies from to to as they are until end of stream, then half-closes to.
void PlainCopy(int from, int to) {
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    ssize_t n = read(from, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !WriteAll(to, buf.data(), static_cast<std::size_t>(n))) break;
  }
  shutdown(to, SHUT_WR);
}

void SealCopy(int from, int to) {
  Gcm gcm(true);
  std::vector<std::uint8_t> in(kRelayBuf), out(kRelayBuf / kRecord * (kRecordHead + kRecord + kTag));
  for (;;) {
    ssize_t n = read(from, in.data(), in.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::size_t len = 0;
    for (std::size_t o = 0; o < static_cast<std::size_t>(n); o += kRecord) {
      len += gcm.Seal(in.data() + o, std::min(kRecord, static_cast<std::size_t>(n) - o), out.data() + len);
    }
    if (!WriteAll(to, out.data(), len)) break;
  }
  shutdown(to, SHUT_WR);
}

void OpenCopy(int from, int to) {
  Gcm gcm(false);
  std::vector<std::uint8_t> in(kRelayBuf + kRecordHead + kRecord + kTag), out(kRelayBuf + kRecord);
  std::size_t have = 0;
  for (;;) {
    ssize_t n = read(from, in.data() + have, in.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    std::size_t at = 0, len = 0;
    while (have - at >= kRecordHead) {
      const std::size_t plain = (std::size_t{in[at + 1]} << 16) | (std::size_t{in[at + 2]} << 8) | in[at + 3];
      if (plain > kRecord) {
        errno = EPROTO;
        Die("relay open: bad record");
      }
      if (have - at < kRecordHead + plain + kTag) break;
      if (!gcm.Open(in.data() + at + kRecordHead, plain, out.data() + len)) {
        errno = EBADMSG;
        Die("relay open: record fails its tag");
      }
      at += kRecordHead + plain + kTag;
      len += plain;
    }
    std::memmove(in.data(), in.data() + at, have - at);
    have -= at;
    if (!WriteAll(to, out.data(), len)) break;
  }
  shutdown(to, SHUT_WR);
}

int Relay(bool seal, std::uint16_t target) {
  ServeEach([seal, target](int fd) {
    NoDelay(fd);
    int up = Connect(target);
    std::thread back(PlainCopy, up, fd);
    seal ? SealCopy(fd, up) : OpenCopy(fd, up);
    back.join();
    close(up);
    close(fd);
  });
}

int FreePort() {
  int fd = Listen(false);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::printf("%u\n", ntohs(a.sin_port));
  close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc < 2) Usage();
  std::string_view mode = argv[1];
  auto port = [&](int i) { return static_cast<std::uint16_t>(Number(argv[i])); };
  if (mode == "sink" && argc == 3) return Sink(Number(argv[2]));
  if (mode == "send" && argc == 4) return Send(port(2), Number(argv[3]));
  if (mode == "http" && argc == 2) return Http();
  if (mode == "hold" && argc == 2) return Hold();
  if (mode == "open" && argc == 4) return Open(port(2), Number(argv[3]));
  if (mode == "freeport" && argc == 2) return FreePort();
  if (mode == "relay" && argc == 4 && (argv[2] == std::string_view("seal") || argv[2] == std::string_view("open"))) {
    return Relay(argv[2] == std::string_view("seal"), port(3));
  }
  Usage();
}
