#pragma once
// A minimal scripted tunnel client for the server's tests, built from the project's codec,
// cipher and yamux, over Beast's WebSocket client (an implementation independent of the
// server's own WebSocket layer).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "tunnel/msg/message.hpp"
#include "yamux/session.hpp"

namespace kav::testing {

/// TCP to 127.0.0.1:port, then TLS verified against caPEM for serverName (sent as SNI).
asio::awaitable<std::tuple<ErrorCode, StreamPtr>> DialTLS(asio::any_io_executor ex, int port,
                                                          std::string caPEM,
                                                          std::string serverName);

/// TCP to 127.0.0.1:port.
asio::awaitable<std::tuple<ErrorCode, StreamPtr>> DialTCP(asio::any_io_executor ex, int port);

/// TLS, the WebSocket upgrade on path (sending text frames, as the tunnel client does) and a
/// yamux client session.
asio::awaitable<std::tuple<ErrorCode, std::shared_ptr<yamux::Session>>> DialTunnel(
    asio::any_io_executor ex, int port, std::string caPEM, std::string serverName = "kav.localhost",
    std::string path = "/~!gux");

/// The privilege key of a token at a timestamp.
std::string TestAuthKey(const std::string& token, std::int64_t timestamp);

/// A Login as the engine sends it, with the key of token.
tunnel::msg::Login MakeLogin(const std::string& token, const std::string& user = "u-test",
                             const std::string& runID = "");

/// Opens the first stream, sends the login and reads the answer (plain).
asio::awaitable<Result<std::tuple<StreamPtr, tunnel::msg::LoginResp>>> DoLogin(
    std::shared_ptr<yamux::Session> mux, tunnel::msg::Login login);

/// The stream encrypted both ways with the token's key (this side's IV goes first).
StreamPtr Encrypted(StreamPtr s, const std::string& token);

/// Reads from s until n bytes or an error; returns what arrived.
asio::awaitable<std::string> ReadN(Stream& s, std::size_t n);
/// Reads until end of stream or error; returns what arrived.
asio::awaitable<std::string> ReadAll(Stream& s);

/// Waits d on the stream's executor (for negative checks only).
asio::awaitable<void> Sleep(asio::any_io_executor ex, std::chrono::milliseconds d);

/// Runs fn() to completion on io, failing the test when it takes longer than limit.
void RunTest(asio::io_context& io, std::function<asio::awaitable<void>()> fn,
             std::chrono::seconds limit = std::chrono::seconds(30));

}  // namespace kav::testing

/// ASSERT for coroutines: records the failure and leaves with co_return.
#define CO_ASSERT_TRUE(cond)                        \
  do {                                              \
    if (!(cond)) {                                  \
      ADD_FAILURE() << "assertion failed: " #cond;  \
      co_return;                                    \
    }                                               \
  } while (0)
