/*
 * Encodes a ProxyHeader as the PROXY protocol text line (version 1) or binary block (version 2).
 * Both paths first decide whether full address information can be written, and emit the UNKNOWN
 * form when it cannot. Addresses are converted to the family the transport names: AsV4 accepts
 * IPv4 and IPv4-mapped IPv6 and fails for any other IPv6, and AsV6 maps IPv4 into IPv6.
 */
#include "tunnel/io/proxy_protocol.hpp"

#include <fmt/format.h>

namespace kav::tunnel::io {

namespace {

namespace ip = boost::asio::ip;

constexpr char kV2Signature[] = "\x0D\x0A\x0D\x0A\x00\x0D\x0A\x51\x55\x49\x54\x0A";

Result<ip::address_v4> AsV4(const ip::address& a) {
  if (a.is_v4()) return a.to_v4();
  // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is accepted as its IPv4 form.
  if (a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return Errorf("proxy protocol: {} is not an IPv4 address", a.to_string());
}

ip::address_v6 AsV6(const ip::address& a) {
  return a.is_v6() ? a.to_v6() : ip::make_address_v6(ip::v4_mapped, a.to_v4());
}

// Big-endian: port 8080 (0x1F90) appends 0x1F, then 0x90.
void PutPort(std::string& out, std::uint16_t port) {
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xFF));
}

template <class Bytes>
void PutBytes(std::string& out, const Bytes& b) {
  out.append(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace

Result<std::string> FormatProxyHeader(const ProxyHeader& h) {
  using T = ProxyHeader::Transport;
  if (h.Version != 1 && h.Version != 2) return Errorf("proxy protocol: unknown version {}", h.Version);
  // LOCAL has no text form, so version 1 with Local falls back to the UNKNOWN line.
  const bool known = h.Protocol != T::Unknown && h.Source && h.Destination && !(h.Local && h.Version == 1);

  if (h.Version == 1) {
    if (!known) return std::string("PROXY UNKNOWN\r\n");
    std::string src, dst;
    if (h.Protocol == T::TCPv4) {
      auto s = AsV4(h.Source->ip);
      if (!s) return Fail(s.error());
      auto d = AsV4(h.Destination->ip);
      if (!d) return Fail(d.error());
      src = s->to_string();
      dst = d->to_string();
    } else {
      src = AsV6(h.Source->ip).to_string();
      dst = AsV6(h.Destination->ip).to_string();
    }
    return fmt::format("PROXY {} {} {} {} {}\r\n", h.Protocol == T::TCPv4 ? "TCP4" : "TCP6", src, dst,
                       h.Source->port, h.Destination->port);
  }

  // sizeof counts the literal's terminating NUL, which the - 1 drops; the embedded zero byte is
  // kept because the length is given explicitly.
  std::string out(kV2Signature, sizeof kV2Signature - 1);
  // The high nibble 2 is the version; the low nibble is 0 for LOCAL and 1 for PROXY.
  out.push_back(static_cast<char>(0x20 | (h.Local ? 0x0 : 0x1)));
  if (!known || h.Local) {
    out.push_back('\x00');  // UNKNOWN: the receiver uses the connection's own endpoints
    PutPort(out, 0);
    return out;
  }
  if (h.Protocol == T::TCPv4) {
    auto s = AsV4(h.Source->ip);
    if (!s) return Fail(s.error());
    auto d = AsV4(h.Destination->ip);
    if (!d) return Fail(d.error());
    out.push_back('\x11');
    // The address block length 12 is two 4-byte addresses plus two 2-byte ports. For TCPv6 it is
    // 36 = 2*16 + 2*2.
    PutPort(out, 12);
    PutBytes(out, s->to_bytes());
    PutBytes(out, d->to_bytes());
  } else {
    out.push_back('\x21');
    PutPort(out, 36);
    PutBytes(out, AsV6(h.Source->ip).to_bytes());
    PutBytes(out, AsV6(h.Destination->ip).to_bytes());
  }
  PutPort(out, h.Source->port);
  PutPort(out, h.Destination->port);
  return out;
}

}  // namespace kav::tunnel::io
