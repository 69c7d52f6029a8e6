#pragma once
// Helpers for the transport and connection tests: a coroutine runner, child processes, a
// throw-away PKI, and an in-process tunnel server (TCP, optional TLS, optional WebSocket).

#include <fcntl.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/stream.hpp"
#include "tunnel/io/tcp_stream.hpp"
#include "tunnel/transport/http_head.hpp"
#include "tunnel/transport/tls.hpp"
#include "tunnel/transport/websocket.hpp"

extern char** environ;

namespace kav::tunnel::testsupport {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

/// Runs fn() on io until it returns (background tasks stay pending), rethrowing what it
/// threw. The limit only keeps a broken test from hanging.
template <class Fn>
void RunCoro(asio::io_context& io, Fn&& fn, std::chrono::seconds limit = std::chrono::seconds(120)) {
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(io, std::forward<Fn>(fn)(), [&](std::exception_ptr e) {
    error = e;
    done = true;
    io.stop();
  });
  io.restart();
  io.run_for(limit);
  if (error) std::rethrow_exception(error);
  if (!done) throw std::runtime_error("test coroutine did not finish in time");
}

inline asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kTuple);
}

/// A port on which nothing listens: held bound, never listened on, by this object, so no
/// other test or program takes it while the test runs.
class ClosedPort {
 public:
  explicit ClosedPort(asio::io_context& io) : sock_(io) {
    sock_.open(tcp::v4());
    sock_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  }
  std::uint16_t Port() const { return sock_.local_endpoint().port(); }

 private:
  tcp::socket sock_;
};

/// How many connections wait in the accept queue of the IPv4 listener on port (the receive
/// queue column of its /proc/net/tcp row); -1 when there is no such listener.
inline int AcceptQueueLength(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string sl, local, remote, st, queues;
    row >> sl >> local >> remote >> st >> queues;
    if (st != "0A" || std::stoi(local.substr(local.find(':') + 1), nullptr, 16) != port) continue;
    return std::stoi(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return -1;
}

/// A child process with its standard output (and error) on a pipe; killed by PID when
/// destroyed.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv, bool withStderr = false) {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // The child dies with the test, even when the test is killed.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      dup2(fds[1], 1);
      int null = open("/dev/null", O_RDWR);
      dup2(withStderr ? fds[1] : null, 2);
      dup2(null, 0);
      close(fds[0]);
      close(fds[1]);
      execv(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_) fclose(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool Started() const { return pid_ > 0; }
  int pid() const { return pid_; }
  std::string ReadLine() {
    std::string line;
    int c;
    while (out_ && (c = fgetc(out_)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    return line;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

/// Waits until something accepts TCP connections on 127.0.0.1:port (a started program).
inline bool WaitListening(std::uint16_t port, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    asio::io_context io;
    tcp::socket s(io);
    ErrorCode ec;
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

/// A temporary folder removed with its content.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kav-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

/// Certificates made at test time: CAs, and leaf certificates issued by them, written as PEM.
class TestPKI {
 public:
  explicit TestPKI(const TempDir& dir) : dir_(dir) {}
  ~TestPKI() {
    for (auto& [name, ca] : cas_) {
      X509_free(ca.cert);
      EVP_PKEY_free(ca.key);
    }
  }

  /// A CA; returns the path of its certificate.
  std::string CA(const std::string& name) {
    auto* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    auto* cert = makeCert(name, key, nullptr, nullptr, {}, true, false);
    cas_[name] = {cert, key};
    return write(name + ".crt", cert, nullptr);
  }

  /// A leaf issued by ca for the names ("DNS:x", "IP:1.2.3.4"); returns {cert, key} paths.
  std::pair<std::string, std::string> Leaf(const std::string& ca, const std::string& cn,
                                           const std::string& sans, bool client = false) {
    auto* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    auto& issuer = cas_.at(ca);
    auto* cert = makeCert(cn, key, issuer.cert, issuer.key, sans, false, client);
    auto crt = write(cn + ".crt", cert, nullptr);
    auto k = write(cn + ".key", nullptr, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return {crt, k};
  }

 private:
  struct Pair {
    X509* cert;
    EVP_PKEY* key;
  };

  static void ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    X509_add_ext(cert, e, -1);
    X509_EXTENSION_free(e);
  }

  X509* makeCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                 const std::string& sans, bool ca, bool client) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial_);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    if (ca) {
      ext(cert, issuer, NID_basic_constraints, "critical,CA:TRUE");
      ext(cert, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      ext(cert, issuer, NID_basic_constraints, "critical,CA:FALSE");
      ext(cert, issuer, NID_key_usage, "critical,digitalSignature");
      ext(cert, issuer, NID_ext_key_usage, client ? "clientAuth" : "serverAuth");
      if (!sans.empty()) ext(cert, issuer, NID_subject_alt_name, sans);
    }
    X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256());
    return cert;
  }

  std::string write(const std::string& file, X509* cert, EVP_PKEY* key) {
    auto path = dir_.File(file);
    FILE* f = fopen(path.c_str(), "w");
    if (cert) PEM_write_X509(f, cert);
    if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
    return path;
  }

  const TempDir& dir_;
  std::map<std::string, Pair> cas_;
  long serial_ = 0;
};

/// A TLS server context with a certificate and key; with clientCA, clients must present a
/// certificate issued by it.
inline std::shared_ptr<ssl::context> ServerTLS(const std::string& cert, const std::string& key,
                                               const std::string& clientCA = {}) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->use_certificate_chain_file(cert);
  ctx->use_private_key_file(key, ssl::context::pem);
  if (!clientCA.empty()) {
    ctx->load_verify_file(clientCA);
    ctx->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  }
  return ctx;
}

/// Accepts connections on 127.0.0.1 (or ::1), does the TLS and WebSocket server handshakes
/// when configured, records what it saw and hands each stream to the handler.
class TestServer {
 public:
  using Handler = std::function<asio::awaitable<void>(StreamPtr)>;
  struct Options {
    std::shared_ptr<ssl::context> tls;
    bool websocket = true;
    Handler handler;
    bool v6 = false;
  };

  TestServer(asio::io_context& io, Options opts)
      : state_(std::make_shared<State>(io, std::move(opts))) {
    asio::co_spawn(io, acceptLoop(state_), asio::detached);
  }
  ~TestServer() {
    ErrorCode ignored;
    state_->acceptor.close(ignored);
  }

  std::uint16_t Port() const { return state_->acceptor.local_endpoint().port(); }
  const std::vector<transport::Head>& Requests() const { return state_->requests; }
  const std::vector<std::string>& Errors() const { return state_->errors; }
  int Accepted() const { return state_->accepted; }

  /// Echoes every byte until the end of the stream.
  static asio::awaitable<void> Echo(StreamPtr s) {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto [ec, n] = co_await s->ReadSome(asio::buffer(buf));
      if (ec) break;
      if (co_await s->Write(asio::buffer(buf.data(), n))) break;
    }
    s->Close();
  }

 private:
  struct State {
    State(asio::io_context& io, Options o)
        : opts(std::move(o)),
          acceptor(io, tcp::endpoint(opts.v6 ? asio::ip::address(asio::ip::address_v6::loopback())
                                             : asio::ip::address(asio::ip::address_v4::loopback()),
                                     0)) {}
    Options opts;
    tcp::acceptor acceptor;
    std::vector<transport::Head> requests;
    std::vector<std::string> errors;
    int accepted = 0;
  };

  static asio::awaitable<void> acceptLoop(std::shared_ptr<State> st) {
    for (;;) {
      auto [ec, sock] = co_await st->acceptor.async_accept(kTuple);
      if (ec) co_return;
      ++st->accepted;
      // As tunnel servers do (kav-sandbox, and Go's net package by default): without it,
      // small answers such as window updates wait for the peer's delayed ACK.
      ErrorCode ignored;
      sock.set_option(tcp::no_delay(true), ignored);
      asio::co_spawn(st->acceptor.get_executor(), serve(st, std::move(sock)), asio::detached);
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<State> st, tcp::socket sock) {
    StreamPtr s;
    if (st->opts.tls) {
      auto t = co_await transport::TLSServerHandshake(std::move(sock), st->opts.tls);
      if (!t) {
        st->errors.push_back("tls: " + t.error().Message());
        co_return;
      }
      s = *t;
    } else {
      s = std::make_shared<io::TcpStream>(std::move(sock));
    }
    if (st->opts.websocket) {
      auto w = co_await transport::WebSocketServerHandshake(s, "/~!gux");
      if (!w) {
        st->errors.push_back("websocket: " + w.error().Message());
        s->Close();
        co_return;
      }
      st->requests.push_back(w->second);
      s = w->first;
    }
    if (st->opts.handler) {
      co_await st->opts.handler(s);
    } else {
      co_await Echo(s);
    }
  }

  std::shared_ptr<State> state_;
};

// 64-bit FNV-1a, carried across pieces.
inline std::uint64_t Fnv(std::uint64_t h, const void* p, std::size_t n) {
  auto* b = static_cast<const std::uint8_t*>(p);
  for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 0x100000001b3ULL;
  return h;
}
inline constexpr std::uint64_t kFnvStart = 0xcbf29ce484222325ULL;

// Reads total bytes from s with reads of changing sizes (1 byte to 100,000: below and above a
// frame, a TLS record and a buffer) and returns their hash and count.
inline asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> ReadCounting(Stream& s, std::uint64_t total) {
  std::uint64_t hash = kFnvStart, got = 0;
  std::vector<std::uint8_t> buf(100000);
  const std::size_t steps[] = {1, 12, 7000, 16 * 1024, 100000};
  for (int i = 0; got < total; ++i) {
    auto want = std::min<std::uint64_t>(steps[i % std::size(steps)], total - got);
    auto [ec, n] = co_await s.ReadSome(asio::buffer(buf.data(), want));
    if (ec) {
      ADD_FAILURE() << ec.message() << " after " << got << " bytes";
      break;
    }
    hash = Fnv(hash, buf.data(), n);
    got += n;
  }
  co_return std::pair{hash, got};
}

}  // namespace kav::tunnel::testsupport
