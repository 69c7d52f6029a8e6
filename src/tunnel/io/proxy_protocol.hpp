#pragma once
// The PROXY protocol header (versions 1 and 2) that tells a local service who the
// visitor really is. Encoding only.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "base/error.hpp"

namespace kav::tunnel::io {

struct ProxyEndpoint {
  boost::asio::ip::address ip;
  std::uint16_t port = 0;
};

struct ProxyHeader {
  enum class Transport { Unknown, TCPv4, TCPv6 };
  int Version = 1;     // 1: text line, 2: binary
  bool Local = false;  // command LOCAL instead of PROXY (version 2 only)
  Transport Protocol = Transport::Unknown;
  std::optional<ProxyEndpoint> Source;
  std::optional<ProxyEndpoint> Destination;
};

/// The header bytes. An unknown transport or a missing address gives the form
/// that says "no address information" ("PROXY UNKNOWN\r\n"; version 2 with family
/// UNKNOWN and no address block). IPv4 addresses under TCPv6 are written as
/// IPv4-mapped IPv6; an IPv6 address under TCPv4 (other than IPv4-mapped) fails.
Result<std::string> FormatProxyHeader(const ProxyHeader& h);

}  // namespace kav::tunnel::io
