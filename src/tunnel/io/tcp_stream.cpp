#include "tunnel/io/tcp_stream.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace kav::tunnel::io {

using asio::ip::tcp;

std::string JoinHostPort(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return std::string(host) + ":" + std::to_string(port);
}

std::string EndpointText(const tcp::endpoint& ep) {
  return JoinHostPort(ep.address().to_string(), ep.port());
}

TcpStream::TcpStream(tcp::socket socket) : socket_(std::move(socket)) {
  ErrorCode ec;
  if (auto ep = socket_.local_endpoint(ec); !ec) local_ = EndpointText(ep);
  if (auto ep = socket_.remote_endpoint(ec); !ec) remote_ = EndpointText(ep);
}

TcpStream::~TcpStream() { Close(); }

asio::awaitable<std::tuple<ErrorCode, std::size_t>> TcpStream::ReadSome(asio::mutable_buffer buf) {
  if (closed_) co_return std::tuple{ErrorCode(asio::error::operation_aborted), 0};
  co_return co_await socket_.async_read_some(buf, asio::as_tuple(asio::use_awaitable));
}

void TcpStream::LimitUnsent(int bytes) {
  setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
}

asio::awaitable<ErrorCode> TcpStream::Write(asio::const_buffer buf) {
  if (closed_) co_return ErrorCode(asio::error::operation_aborted);
  auto [ec, n] = co_await asio::async_write(socket_, buf, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<ErrorCode> TcpStream::WriteV(std::span<const asio::const_buffer> bufs) {
  if (closed_) co_return ErrorCode(asio::error::operation_aborted);
  auto [ec, n] = co_await asio::async_write(socket_, bufs, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

ErrorCode TcpStream::CloseWrite() {
  if (closed_) return asio::error::operation_aborted;
  ErrorCode ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  return ec;
}

void TcpStream::Close() {
  if (closed_) return;
  closed_ = true;
  ErrorCode ignored;
  socket_.close(ignored);
}

asio::awaitable<std::tuple<ErrorCode, std::shared_ptr<TcpStream>>> DialTCP(
    asio::any_io_executor executor, std::string host, std::uint16_t port,
    std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  tcp::socket socket(executor);
  auto attempt = [&]() -> asio::awaitable<ErrorCode> {
    tcp::resolver resolver(executor);
    auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port),
                                                          asio::as_tuple(asio::use_awaitable));
    if (rec) co_return rec;
    auto [cec, ep] = co_await asio::async_connect(socket, results, asio::as_tuple(asio::use_awaitable));
    co_return cec;
  };
  asio::steady_timer timer(executor, timeout);
  auto which = co_await (attempt() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (which.index() == 1) {
    co_return std::tuple{ErrorCode(asio::error::timed_out), std::shared_ptr<TcpStream>()};
  }
  if (auto ec = std::get<0>(which)) co_return std::tuple{ec, std::shared_ptr<TcpStream>()};
  ErrorCode ignored;
  socket.set_option(tcp::socket::keep_alive(true), ignored);
  socket.set_option(tcp::no_delay(true), ignored);
  co_return std::tuple{ErrorCode(), std::make_shared<TcpStream>(std::move(socket))};
}

}  // namespace kav::tunnel::io
