// The work-connection handler of TCP-like proxies.

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tunnel/client/proxy/proxy.hpp"
#include "tunnel/io/join.hpp"
#include "tunnel/io/limiter.hpp"
#include "tunnel/io/proxy_protocol.hpp"
#include "tunnel/io/tap.hpp"
#include "tunnel/io/tcp_stream.hpp"
#include "tunnel/io/wrap.hpp"

namespace kav::tunnel::client::proxy {

constexpr std::size_t kStreamingCopyBuffer = 128 * 1024;
namespace {

// An IP literal as a PROXY header address; a host name is left absent (the server sends
// addresses, not names).
std::optional<io::ProxyEndpoint> endpoint(const std::string& host, std::uint16_t port) {
  ErrorCode ec;
  auto ip = boost::asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return io::ProxyEndpoint{ip, port};
}

// The PROXY header for the visitor of m, or empty when none is to be sent.
std::string proxyHeader(const std::string& version, const msg::StartWorkConn& m) {
  if (version.empty() || m.SrcAddr.empty() || m.SrcPort == 0) return {};
  io::ProxyHeader h;
  if (version == "v1") {
    h.Version = 1;
  } else if (version == "v2") {
    h.Version = 2;
  } else {
    return {};
  }
  std::string dstAddr = m.DstAddr.empty() ? "127.0.0.1" : m.DstAddr;
  h.Protocol = m.SrcAddr.find('.') != std::string::npos ? io::ProxyHeader::Transport::TCPv4
                                                        : io::ProxyHeader::Transport::TCPv6;
  h.Source = endpoint(m.SrcAddr, m.SrcPort);
  h.Destination = endpoint(dstAddr, m.DstPort);
  auto bytes = io::FormatProxyHeader(h);
  return bytes ? *bytes : std::string();
}

}  // namespace

asio::awaitable<void> BaseProxy::HandleTCPWorkConnection(StreamPtr workConn, msg::StartWorkConn m,
                                                         std::string encKey) {
  const config::BaseProxyConf& cfg = Base();
  auto keep = baseProxyConfig;  // the definition outlives this task's suspensions

  StreamPtr remote = workConn;
  if (limiter) {
    auto limited = std::make_shared<io::RateLimitedStream>(workConn, limiter);
    remote = io::WrapReadWriteCloser(limited, limited, [workConn] { workConn->Close(); });
  }
  xl.Trace("handle tcp work connection, use_encryption: {}, use_compression: {}", cfg.UseEncryption,
           cfg.UseCompression);

  if (cfg.UseEncryption) {
    auto enc = io::WithEncryption(remote, encKey);
    if (!enc) {
      workConn->Close();
      xl.Error("create encryption stream error: {}", enc.error());
      co_return;
    }
    remote = *enc;
  }
  std::function<void()> recycle;
  if (cfg.UseCompression) {
    auto [compressed, recycleFn] = io::WithCompressionFromPool(remote);
    remote = compressed;
    recycle = std::move(recycleFn);
  }

  // Prepared now, written once the local connection exists.
  std::string extraInfo = proxyHeader(cfg.ProxyProtocolVersion, m);

  // A port outside 0-65535 (the tunnel commands accept any integer) is refused, never
  // wrapped onto another port.
  if (cfg.LocalPort < 0 || cfg.LocalPort > 65535) {
    workConn->Close();
    xl.Error("connect to local service [{}:{}] error: dial tcp: address {}: invalid port", cfg.LocalIP,
             cfg.LocalPort, cfg.LocalPort);
    co_return;
  }
  auto [ec, local] = co_await io::DialTCP(
      executor, cfg.LocalIP, static_cast<std::uint16_t>(cfg.LocalPort), std::chrono::seconds(10));
  if (ec) {
    workConn->Close();
    xl.Error("connect to local service [{}:{}] error: {}", cfg.LocalIP, cfg.LocalPort,
             ec.message());
    co_return;
  }
  StreamPtr localConn = local;

  xl.Debug("join connections, localConn(l[{}] r[{}]) workConn(l[{}] r[{}])", localConn->LocalAddr(),
           localConn->RemoteAddr(), workConn->LocalAddr(), workConn->RemoteAddr());

  if (!extraInfo.empty()) {
    if (auto wec = co_await localConn->Write(asio::buffer(extraInfo))) {
      workConn->Close();
      localConn->Close();
      xl.Error("write extraInfo to local conn error: {}", wec.message());
      co_return;
    }
  }

  // The observer sees the relayed bytes only (not a PROXY header this side added).
  if (const auto& observer = ctx.Observer()) {
    if (auto tap = observer->WorkConnection(cfg.ProxyName)) {
      localConn = std::make_shared<io::TapStream>(localConn, std::move(tap));
    }
  }

  // Each direction starts with 16 KiB and moves to 128 KiB once it streams.
  io::JoinResult jr = co_await io::Join(localConn, remote, kStreamingCopyBuffer);
  xl.Debug("join connections closed");
  if (!jr.errors.empty()) {
    std::string list;
    for (const ErrorCode& e : jr.errors) list += (list.empty() ? "" : " ") + e.message();
    xl.Trace("join connections errors: [{}]", list);
  }
  if (recycle) recycle();
}

}  // namespace kav::tunnel::client::proxy
