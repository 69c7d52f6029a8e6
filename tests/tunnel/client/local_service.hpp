#pragma once
// A local TCP service on 127.0.0.1, port chosen by the system, run on the test's io_context:
// it records the first bytes of every connection and echoes everything back.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "tunnel/io/tcp_stream.hpp"

namespace kav::tunnel::client::testing {

class LocalEchoService {
 public:
  explicit LocalEchoService(asio::io_context& io)
      : acceptor_(std::make_shared<asio::ip::tcp::acceptor>(
            io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))),
        state_(std::make_shared<State>()) {
    asio::co_spawn(io, accept(acceptor_, state_), asio::detached);
  }
  ~LocalEchoService() { acceptor_->close(); }

  int Port() const { return acceptor_->local_endpoint().port(); }
  /// The first bytes each connection received (up to 256), in accept order.
  const std::vector<std::string>& Heads() const { return state_->heads; }
  int Accepted() const { return static_cast<int>(state_->heads.size()); }
  /// Connections accepted and not yet closed.
  int Open() const { return state_->open; }

 private:
  struct State {
    std::vector<std::string> heads;
    int open = 0;
  };

  static asio::awaitable<void> accept(std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                      std::shared_ptr<State> state) {
    for (;;) {
      auto [ec, sock] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::size_t index = state->heads.size();
      state->heads.emplace_back();
      ++state->open;
      auto s = std::make_shared<io::TcpStream>(std::move(sock));
      asio::co_spawn(acceptor->get_executor(), echo(s, state, index), asio::detached);
    }
  }

  static asio::awaitable<void> echo(std::shared_ptr<io::TcpStream> s, std::shared_ptr<State> state,
                                    std::size_t index) {
    std::vector<char> buf(16384);
    for (;;) {
      auto [ec, n] = co_await s->ReadSome(asio::buffer(buf));
      if (ec) break;
      std::string& head = state->heads[index];
      head.append(buf.data(), std::min(n, 256 - std::min<std::size_t>(256, head.size())));
      if (co_await s->Write(asio::buffer(buf.data(), n))) break;
    }
    s->Close();
    --state->open;
  }

  std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::shared_ptr<State> state_;
};

/// A local service that writes one reply to every connection as soon as it is accepted and
/// closes it at once, reading nothing.
class LocalReplyService {
 public:
  LocalReplyService(asio::io_context& io, std::string reply)
      : acceptor_(std::make_shared<asio::ip::tcp::acceptor>(
            io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))),
        reply_(std::make_shared<const std::string>(std::move(reply))) {
    asio::co_spawn(io, serve(acceptor_, reply_), asio::detached);
  }
  ~LocalReplyService() { acceptor_->close(); }
  int Port() const { return acceptor_->local_endpoint().port(); }

 private:
  static asio::awaitable<void> serve(std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                     std::shared_ptr<const std::string> reply) {
    for (;;) {
      auto [ec, sock] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto s = std::make_shared<io::TcpStream>(std::move(sock));
      asio::co_spawn(
          acceptor->get_executor(),
          [s, reply]() -> asio::awaitable<void> {
            co_await s->Write(asio::buffer(*reply));
            s->Close();
          },
          asio::detached);
    }
  }

  std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::shared_ptr<const std::string> reply_;
};

/// A port on which nothing listens: held bound, never listened on, by this object, so no
/// other test or program takes it while the test runs.
class ClosedPort {
 public:
  explicit ClosedPort(asio::io_context& io) : sock_(io) {
    sock_.open(asio::ip::tcp::v4());
    sock_.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  }
  int Port() const { return sock_.local_endpoint().port(); }

 private:
  asio::ip::tcp::socket sock_;
};

}  // namespace kav::tunnel::client::testing
