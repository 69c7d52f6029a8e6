/*
 * Wraps a connected TCP socket as the bottom Stream and dials new connections within a deadline.
 * Reads and writes share one counter, immediate_, that decides whether an operation first tries
 * the socket with a non-blocking system call or goes straight through Asio. Close sets closed_,
 * after which reads, writes and CloseWrite return operation_aborted at once. DialTCP races
 * resolution and connection against a timer and returns the stream with keep-alive and no-delay
 * set.
 */
#include "tunnel/io/tcp_stream.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace kav::tunnel::io {

using asio::ip::tcp;

// Any colon marks an IPv6 literal: ("::1", 80) gives "[::1]:80", while ("localhost", 80) gives
// "localhost:80".
std::string JoinHostPort(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return std::string(host) + ":" + std::to_string(port);
}

std::string EndpointText(const tcp::endpoint& ep) {
  return JoinHostPort(ep.address().to_string(), ep.port());
}

// An endpoint query that fails leaves that address empty instead of throwing.
TcpStream::TcpStream(tcp::socket socket) : socket_(std::move(socket)) {
  ErrorCode ec;
  if (auto ep = socket_.local_endpoint(ec); !ec) local_ = EndpointText(ep);
  if (auto ep = socket_.remote_endpoint(ec); !ec) remote_ = EndpointText(ep);
}

TcpStream::~TcpStream() { Close(); }

// Reads and writes first try the socket at once (a non-blocking call): a busy connection
// then costs one system call per operation, with no wait registered and no completion
// queued. Only when the socket is not ready does the operation go through Asio and wait.
// Every kYieldEvery-th operation goes through Asio regardless, whose completion is queued
// behind the other work of the executor: a copy between two busy sockets must not keep
// the thread to itself.
namespace {
constexpr int kYieldEvery = 16;

bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }
}  // namespace

bool TcpStream::tryNow() {
  // Counting from zero, calls 1 to 15 return true; the 16th resets the count and returns false, so
  // one operation in sixteen waits in Asio's queue.
  if (++immediate_ < kYieldEvery) return true;
  immediate_ = 0;
  return false;
}

asio::awaitable<std::tuple<ErrorCode, std::size_t>> TcpStream::ReadSome(asio::mutable_buffer buf) {
  if (closed_) co_return std::tuple{ErrorCode(asio::error::operation_aborted), 0};
  // An empty buffer skips the direct try and does not advance the counter.
  if (buf.size() > 0 && tryNow()) {
    ssize_t n = ::recv(socket_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) co_return std::tuple{ErrorCode{}, static_cast<std::size_t>(n)};
    if (n == 0) co_return std::tuple{ErrorCode(asio::error::eof), 0};
    // EAGAIN, EWOULDBLOCK and EINTR fall through to the Asio wait below; any other errno is
    // returned with no bytes.
    if (!wouldBlock(errno)) co_return std::tuple{ErrorCode(errno, asio::error::get_system_category()), 0};
  }
  co_return co_await socket_.async_read_some(buf, asio::as_tuple(asio::use_awaitable));
}

void TcpStream::LimitUnsent(int bytes) {
  setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
}

asio::awaitable<ErrorCode> TcpStream::Write(asio::const_buffer buf) {
  co_return co_await WriteV(std::span<const asio::const_buffer>(&buf, 1));
}

asio::awaitable<ErrorCode> TcpStream::WriteV(std::span<const asio::const_buffer> bufs) {
  if (closed_) co_return ErrorCode(asio::error::operation_aborted);
  // What the first send did not take, as a list that starts at the first unsent byte.
  constexpr std::size_t kMaxIov = 16;
  std::size_t sent = 0;
  // More than kMaxIov buffers skip the direct try, and the && keeps such calls from advancing the
  // counter.
  if (bufs.size() <= kMaxIov && tryNow()) {
    iovec iov[kMaxIov];
    std::size_t total = 0;
    for (std::size_t i = 0; i < bufs.size(); ++i) {
      iov[i].iov_base = const_cast<void*>(bufs[i].data());
      iov[i].iov_len = bufs[i].size();
      total += bufs[i].size();
    }
    // Nothing to send: success without a system call.
    if (total == 0) co_return ErrorCode{};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = bufs.size();
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
    ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && !wouldBlock(errno)) co_return ErrorCode(errno, asio::error::get_system_category());
    if (n > 0) sent = static_cast<std::size_t>(n);
    if (sent == total) co_return ErrorCode{};
  }
  // Drops the buffers sendmsg took in full and trims the first partial one: sizes 10 and 20 with
  // 15 sent leave one buffer holding the last 15 bytes of the second.
  std::vector<asio::const_buffer> rest;
  rest.reserve(bufs.size());
  for (const auto& b : bufs) {
    if (sent >= b.size()) {
      sent -= b.size();
      continue;
    }
    rest.push_back(b + sent);
    sent = 0;
  }
  // async_write finishes only when all of rest is written or an error occurs; the byte count is
  // dropped.
  auto [ec, n] = co_await asio::async_write(socket_, rest, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

ErrorCode TcpStream::CloseWrite() {
  if (closed_) return asio::error::operation_aborted;
  ErrorCode ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  return ec;
}

void TcpStream::Close() {
  // Repeated calls, including the one from the destructor, do nothing; errors from close are
  // dropped.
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
  // The reference captures hold because the lambda's coroutine is awaited below, within this
  // frame, so socket, host and the rest outlive it.
  auto attempt = [&]() -> asio::awaitable<ErrorCode> {
    tcp::resolver resolver(executor);
    auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port),
                                                          asio::as_tuple(asio::use_awaitable));
    if (rec) co_return rec;
    auto [cec, ep] = co_await asio::async_connect(socket, results, asio::as_tuple(asio::use_awaitable));
    co_return cec;
  };
  asio::steady_timer timer(executor, timeout);
  // Whichever finishes first wins and the other is cancelled; index 0 carries the attempt's error
  // code, index 1 means the timer fired first.
  auto which = co_await (attempt() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (which.index() == 1) {
    co_return std::tuple{ErrorCode(asio::error::timed_out), std::shared_ptr<TcpStream>()};
  }
  if (auto ec = std::get<0>(which)) co_return std::tuple{ec, std::shared_ptr<TcpStream>()};
  ErrorCode ignored;
  // Option failures are ignored; the connection is usable without them.
  socket.set_option(tcp::socket::keep_alive(true), ignored);
  socket.set_option(tcp::no_delay(true), ignored);
  co_return std::tuple{ErrorCode(), std::make_shared<TcpStream>(std::move(socket))};
}

}  // namespace kav::tunnel::io
