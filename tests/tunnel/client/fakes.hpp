#pragma once
// Test doubles for the engine's session layer: virtual time, an in-memory server connection,
// the server's side of a control stream, and a capture of the engine's log lines.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <map>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_clock.hpp"
#include "tunnel/client/clock.hpp"
#include "tunnel/client/log.hpp"
#include "tunnel/client/server_connection.hpp"
#include "tunnel/client/sync.hpp"
#include "tunnel/crypto/crypto.hpp"
#include "tunnel/io/memory_stream.hpp"
#include "tunnel/msg/msg_io.hpp"

namespace kav::tunnel::client::testing {

using namespace std::chrono_literals;

using FakeClock = kav::support::FakeClock;

/// The server end of every stream the engine opens, in order; streams of one connection
/// share a connection number.
struct FakeServer {
  struct Accepted {
    int connection;
    StreamPtr stream;
  };
  explicit FakeServer(asio::io_context& io) : io(io) {}

  asio::io_context& io;
  std::vector<Accepted> accepted;
  std::string openError;  // non-empty: OpenConnection fails with it
  int connections = 0;
  int closes = 0;
  WaitList changed;  // notified on every new stream

  ServerConnectionFactory Factory();

  /// Waits (running the loop) until at least n streams were opened.
  bool WaitStreams(std::size_t n) {
    for (int i = 0; i < 1000 && accepted.size() < n; ++i) {
      if (io.stopped()) io.restart();
      io.run_one_for(std::chrono::milliseconds(10));
    }
    return accepted.size() >= n;
  }
};

class FakeConnection final : public ServerConnection {
 public:
  FakeConnection(FakeServer* srv, asio::any_io_executor ex) : srv_(srv), ex_(std::move(ex)) {}
  asio::awaitable<Result<void>> OpenConnection() override {
    if (!srv_->openError.empty()) co_return Fail(Error(srv_->openError));
    id_ = ++srv_->connections;
    co_return Result<void>{};
  }
  asio::awaitable<Result<StreamPtr>> Connect() override {
    if (closed_) co_return Fail(Error("session shutdown"));
    auto [client, server] =
        io::MemoryStreamPair(ex_, 64 * 1024, "10.0.0.2:5000", "203.0.113.1:443");
    ends_.push_back(client);
    srv_->accepted.push_back({id_, server});
    srv_->changed.NotifyAll();
    co_return client;
  }
  void Close() override {
    if (closed_) return;
    closed_ = true;
    ++srv_->closes;
    for (auto& w : ends_) {
      if (auto s = w.lock()) s->Close();
    }
  }

 private:
  FakeServer* srv_;
  asio::any_io_executor ex_;
  int id_ = 0;
  bool closed_ = false;
  std::vector<std::weak_ptr<Stream>> ends_;
};

inline ServerConnectionFactory FakeServer::Factory() {
  return [this](const Context&, asio::any_io_executor ex, const config::ClientCommonConf&) {
    return std::make_shared<FakeConnection>(this, ex);
  };
}

/// The server's side of a control stream: plain until Encrypt, then the cipher both ways.
struct ServerSide {
  explicit ServerSide(StreamPtr s) : plain(s), rd(s), wr(s) {}
  void Encrypt(std::string_view token = "") {
    rd = crypto::NewReader(plain, token);
    wr = *crypto::NewWriter(plain, token);
  }
  asio::awaitable<Result<msg::Message>> Read() { co_return co_await msg::ReadMsg(*rd); }
  asio::awaitable<Result<void>> Write(msg::Message m) { co_return co_await msg::WriteMsg(*wr, m); }
  StreamPtr plain, rd, wr;
};

/// Runs fn() to completion on io (which keeps running other tasks meanwhile), up to a
/// generous safety limit; returns its result.
template <class Fn>
auto Drive(asio::io_context& io, Fn&& fn) {
  using T = typename decltype(fn())::value_type;
  auto out = std::make_shared<std::optional<T>>();
  auto done = std::make_shared<bool>(false);
  asio::co_spawn(io, std::forward<Fn>(fn)(), [out, done](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out->emplace(std::move(v));
    *done = true;
  });
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!*done && std::chrono::steady_clock::now() < until) {
    if (io.stopped()) io.restart();
    io.run_one_for(10ms);
  }
  // Without a result there is nothing to give back: end the test (gtest reports the
  // exception as a failure).
  if (!*done) throw std::runtime_error("Drive: the task did not finish within 20 s");
  return std::move(**out);
}

/// Runs the loop until pred() holds (generous safety limit); returns pred().
template <class Pred>
bool RunUntil(asio::io_context& io, Pred pred) {
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!pred() && std::chrono::steady_clock::now() < until) {
    if (io.stopped()) io.restart();
    io.run_one_for(10ms);
  }
  return pred();
}

/// Captures the engine's log lines at the given level for one test. Captures nest: while
/// an inner one lives, the outer ones keep receiving the lines of their own level (the
/// logger runs at the most verbose level of all, coloured when any capture asks for it).
class LogCapture {
 public:
  explicit LogCapture(std::string_view level = "trace", bool disableColor = true)
      : level_(static_cast<int>(ParseLogLevel(level))), colour_(!disableColor) {
    Active().push_back(this);
    Configure();
  }
  ~LogCapture() {
    auto& active = Active();
    active.erase(std::find(active.begin(), active.end(), this));
    Configure();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// Lines containing text.
  std::vector<std::string> With(std::string_view text) const {
    std::vector<std::string> out;
    for (auto& l : lines) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  /// Lines of one level tag, e.g. "[W] ".
  std::vector<std::string> Level(std::string_view tag) const {
    std::vector<std::string> out;
    for (auto& l : lines) {
      if (l.size() > 24 && l.compare(20, tag.size(), tag) == 0) out.push_back(l);
    }
    return out;
  }
  std::vector<std::string> lines;

 private:
  static std::vector<LogCapture*>& Active() {
    static std::vector<LogCapture*> active;
    return active;
  }
  static void Configure() {
    auto& active = Active();
    if (active.empty()) {
      SetLogSink({});
      InitLog("console", "console", "warn", 3, false);
      return;
    }
    int level = 0;
    bool colour = false;
    for (auto* c : active) {
      level = std::max(level, c->level_);
      colour = colour || c->colour_;
    }
    static constexpr const char* kWords[] = {"error", "error", "error", "error", "warn",
                                             "warn",  "info",  "debug", "trace"};
    InitLog("console", "console", kWords[std::clamp(level, 0, 8)], 3, !colour);
    SetLogSink([](std::string_view line) {
      for (auto* c : Active()) c->Take(line);
    });
  }
  // Keeps the line when its level is within this capture's, without colour unless asked.
  void Take(std::string_view line) {
    std::string plain(line);
    if (plain.size() > 20 && plain[20] == '\x1b') {
      plain.erase(20, plain.find('m', 20) - 19);
      if (plain.ends_with("\x1b[0m\n")) plain.erase(plain.size() - 5, 4);
    }
    static constexpr std::string_view kTags = "MACEWNIDT";
    auto lineLevel = plain.size() > 21 ? kTags.find(plain[21]) : std::string_view::npos;
    if (lineLevel == std::string_view::npos || static_cast<int>(lineLevel) > level_) return;
    lines.emplace_back(colour_ ? std::string(line) : plain);
  }

  int level_;
  bool colour_;
};

}  // namespace kav::tunnel::client::testing
