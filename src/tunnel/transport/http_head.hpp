#pragma once
// The small HTTP/1.1 pieces the dial needs: reading a response head and the exact-length
// reads the handshakes use. Over any kav::Stream.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/stream.hpp"

namespace kav::tunnel::transport {

struct Head {
  std::string startLine;  // "HTTP/1.1 200 OK", "GET /path HTTP/1.1"
  int status = 0;         // of a response
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received

  /// The first value of a header (names compared ignoring ASCII case), or "".
  std::string Get(std::string_view name) const;
  std::vector<std::string> All(std::string_view name) const;
};

/// Reads one message head (up to the empty line, at most 64 KiB). Bytes read past the head
/// stay at the front of buf.
asio::awaitable<Result<Head>> ReadHead(Stream& s, std::string& buf);
/// The same for a response, whose status line must parse.
asio::awaitable<Result<Head>> ReadResponseHead(Stream& s, std::string& buf);

/// Reads and drops the body announced by Content-Length (what buf holds first).
asio::awaitable<Result<>> DrainBody(Stream& s, const Head& head, std::string& buf);

/// Reads exactly buf.size() bytes.
asio::awaitable<ErrorCode> ReadFull(Stream& s, asio::mutable_buffer buf);

/// An Error with the code's message.
inline Error IOError(const ErrorCode& ec) { return ToError(ec); }

}  // namespace kav::tunnel::transport
