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

  /// A port on which nothing listens.
  static int ClosedPort(asio::io_context& io) {
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
  }

 private:
  struct State {
    std::vector<std::string> heads;
  };

  static asio::awaitable<void> accept(std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                      std::shared_ptr<State> state) {
    for (;;) {
      auto [ec, sock] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::size_t index = state->heads.size();
      state->heads.emplace_back();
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
  }

  std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::shared_ptr<State> state_;
};

}  // namespace kav::tunnel::client::testing
