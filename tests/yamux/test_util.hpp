#pragma once
// Helpers for the yamux tests: a socket Stream, loopback pairs, a coroutine runner, the byte
// generator and digest shared with the interop peer, and a child-process handle.

#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/stream.hpp"

extern char** environ;

namespace kav::yamux::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

/// A kav::Stream over a connected TCP socket; CloseWrite is shutdown(SHUT_WR).
class SocketStream final : public kav::Stream {
 public:
  explicit SocketStream(tcp::socket s) : socket_(std::move(s)) {}
  asio::any_io_executor Executor() override { return socket_.get_executor(); }
  asio::awaitable<std::tuple<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer b) override {
    co_return co_await socket_.async_read_some(b, kTuple);
  }
  asio::awaitable<ErrorCode> Write(asio::const_buffer b) override {
    auto [ec, n] = co_await asio::async_write(socket_, b, kTuple);
    co_return ec;
  }
  void Close() override {
    ErrorCode ignored;
    socket_.close(ignored);
  }
  ErrorCode CloseWrite() override {
    ErrorCode ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    return ec;
  }
  tcp::socket& Socket() { return socket_; }

 private:
  tcp::socket socket_;
};

/// Two connected loopback sockets.
inline std::pair<tcp::socket, tcp::socket> SocketPair(asio::io_context& io) {
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket a(io), b(io);
  a.connect(acc.local_endpoint());
  acc.accept(b);
  a.set_option(tcp::no_delay(true));
  b.set_option(tcp::no_delay(true));
  return {std::move(a), std::move(b)};
}

/// Runs fn() on io until it returns (background tasks are left pending), rethrowing what it
/// threw. The limit only keeps a broken test from hanging: it fails the test.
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

/// Sleeps on the coroutine's executor.
inline asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kTuple);
}

/// Polls pred every millisecond until it holds.
template <class Pred>
asio::awaitable<void> WaitFor(Pred pred) {
  while (!pred()) co_await Sleep(std::chrono::milliseconds(1));
}

/// The byte sequence of a seed; the interop peer produces the same one.
class Gen {
 public:
  explicit Gen(std::uint32_t seed) : x_(seed * 2654435761u + 1) {}
  void Fill(std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      x_ ^= x_ << 13;
      x_ ^= x_ >> 17;
      x_ ^= x_ << 5;
      p[i] = static_cast<std::uint8_t>(x_ >> 24);
    }
  }
  std::vector<std::uint8_t> Bytes(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    Fill(v.data(), n);
    return v;
  }

 private:
  std::uint32_t x_;
};

/// FNV-1a 64.
class Fnv {
 public:
  void Add(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      h_ ^= p[i];
      h_ *= 1099511628211ull;
    }
  }
  std::uint64_t Sum() const { return h_; }

 private:
  std::uint64_t h_ = 14695981039346656037ull;
};

inline void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
inline std::uint32_t GetU32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline std::uint64_t GetU64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

/// Reads exactly buf.size() bytes.
inline asio::awaitable<ErrorCode> ReadFull(kav::Stream& s, asio::mutable_buffer buf) {
  auto* p = static_cast<std::uint8_t*>(buf.data());
  std::size_t done = 0;
  while (done < buf.size()) {
    auto [ec, n] = co_await s.ReadSome(asio::buffer(p + done, buf.size() - done));
    if (ec) co_return ec;
    done += n;
  }
  co_return ErrorCode{};
}

/// Reads until the stream fails; returns the bytes and the error that ended it.
inline asio::awaitable<std::pair<std::vector<std::uint8_t>, ErrorCode>> ReadAll(kav::Stream& s) {
  std::vector<std::uint8_t> out;
  std::uint8_t buf[16384];
  for (;;) {
    auto [ec, n] = co_await s.ReadSome(asio::buffer(buf));
    out.insert(out.end(), buf, buf + n);
    if (ec) co_return std::pair{std::move(out), ec};
  }
}

/// A child process with its standard output on a pipe; killed by PID when destroyed.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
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
  bool Started() const { return pid_ > 0; }
  /// One line of the child's output without its line feed; empty at end of output.
  std::string ReadLine() {
    std::string line;
    int c;
    while (out_ && (c = fgetc(out_)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    return line;
  }
  /// Waits for the child to end; its exit status, or -1.
  int Wait() {
    int st = 0;
    if (pid_ <= 0 || waitpid(pid_, &st, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

}  // namespace kav::yamux::test
