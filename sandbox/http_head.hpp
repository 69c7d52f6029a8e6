#pragma once
// The head of an HTTP/1.x request: request line and header fields. The tunnel server reads
// only the head of what a visitor sends (to route by Host, answer the WebSocket upgrade, or
// rewrite headers) and passes everything after it on untouched.
// Pure: works on buffers, no I/O.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace kav::sandbox {

/// Longest head accepted; a longer one is refused (431).
inline constexpr std::size_t kMaxHeadSize = 16 * 1024;

struct HttpRequestHead {
  std::string Method;
  std::string Target;
  std::string Version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> Fields;  // in arrival order

  /// The first field of that name (ASCII case-insensitive), or empty.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  /// True when a comma-separated field (Connection, Upgrade) lists token (case-insensitive).
  bool HasToken(std::string_view name, std::string_view token) const;
  /// Replaces every field of that name by one (appended when absent).
  void Set(std::string_view name, std::string value);
  void Del(std::string_view name);
  /// Request line, fields and the empty line, each ended by CRLF.
  std::string Serialize() const;
};

/// Parses the head at the front of data. nullopt: the head is not complete yet (and data is
/// still below kMaxHeadSize). `headSize` receives the bytes the head took, empty line
/// included. Fails on a malformed request line or field, or a head above kMaxHeadSize.
Result<std::optional<HttpRequestHead>> ParseRequestHead(std::string_view data,
                                                        std::size_t* headSize = nullptr);

/// The host of a Host field: lower case, port and a final dot removed, IPv6 brackets kept
/// off ("[::1]:80" gives "::1").
std::string HostOnly(std::string_view hostField);

/// A complete small response with "Connection: close" and a text body.
std::string SimpleResponse(int status, std::string_view reason, std::string_view body,
                           const std::vector<std::pair<std::string, std::string>>& extra = {});

}  // namespace kav::sandbox
