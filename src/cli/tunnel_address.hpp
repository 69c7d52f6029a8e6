#pragma once
// Local addresses of `kav tunnel http|tcp`: what the user typed turned into what the
// engine connects to.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kav::cli {

/// "" -> http://localhost:8080; "3000", ":3000", "x3000" -> http://localhost:3000;
/// text holding "://" unchanged; anything else gets "http://" in front.
std::string deriveHTTPForwardAddress(std::string_view addr);

/// "" -> localhost:2222; "3000", ":3000" -> localhost:3000; anything else unchanged.
std::string deriveTCPForwardAddress(std::string_view addr);

struct LocalEndpoint {
  std::string ip;
  std::int64_t port = 0;
};

/// The local IP and port of an HTTP tunnel (port 80 when the URL names none).
/// Fails as "parse address: %v".
Result<LocalEndpoint> HTTPLocalEndpoint(std::string_view addr);

/// The local IP and port of a TCP tunnel (port 22 when the port is not a number).
/// Fails as "parse address: %v".
Result<LocalEndpoint> TCPLocalEndpoint(std::string_view addr);

}  // namespace kav::cli
