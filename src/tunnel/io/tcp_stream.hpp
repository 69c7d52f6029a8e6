#pragma once
// A Stream over a TCP socket: the bottom layer of every real connection.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>

#include <boost/asio/ip/tcp.hpp>

#include "base/stream.hpp"

namespace kav::tunnel::io {

/// "host:port", with an IPv6 host in square brackets.
std::string JoinHostPort(std::string_view host, std::uint16_t port);
std::string EndpointText(const asio::ip::tcp::endpoint& ep);

class TcpStream final : public Stream {
 public:
  /// Takes a connected socket; its endpoints are recorded now so that they stay
  /// readable after Close.
  explicit TcpStream(asio::ip::tcp::socket socket);
  ~TcpStream() override;

  asio::any_io_executor Executor() override { return socket_.get_executor(); }
  asio::awaitable<std::tuple<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer buf) override;
  asio::awaitable<ErrorCode> Write(asio::const_buffer buf) override;
  /// One gather write (sendmsg) for the whole list.
  asio::awaitable<ErrorCode> WriteV(std::span<const asio::const_buffer> bufs) override;
  /// Closes the socket (no lingering half-close); pending operations end with
  /// operation_aborted.
  void Close() override;
  /// shutdown(SHUT_WR): the peer reads end of stream once the bytes written are through.
  ErrorCode CloseWrite() override;
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

  asio::ip::tcp::socket& Socket() { return socket_; }

  /// Keeps at most about `bytes` written but not yet sent in the kernel (TCP_NOTSENT_LOWAT:
  /// the socket takes no more, and is not writable, while that many wait; it stays with
  /// the socket, so a TLS stream made from it later keeps it). On a slow link the kernel's
  /// send buffer grows to megabytes, and whatever a layer above puts first (a keep-alive
  /// answer) would wait behind all of it. Best effort: ignored where the kernel lacks it.
  void LimitUnsent(int bytes);

 private:
  // Whether this operation may try the socket at once (see tcp_stream.cpp).
  bool tryNow();

  asio::ip::tcp::socket socket_;
  std::string local_, remote_;
  int immediate_ = 0;  // operations since the last one that went through Asio
  bool closed_ = false;
};

/// Resolves host and connects to the first address that answers, within timeout
/// (name resolution included); TCP keep-alive is switched on.
asio::awaitable<std::tuple<ErrorCode, std::shared_ptr<TcpStream>>> DialTCP(
    asio::any_io_executor executor, std::string host, std::uint16_t port,
    std::chrono::steady_clock::duration timeout);

}  // namespace kav::tunnel::io
