#include "sandbox/tls_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace kav::sandbox {
namespace {

constexpr auto kWait = asio::as_tuple(asio::use_awaitable);
namespace ssl = asio::ssl;

std::string EndpointText(const asio::ip::tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && !addr.to_v6().is_v4_mapped()) {
    return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  }
  if (addr.is_v6()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

class TlsStream final : public Stream {
 public:
  TlsStream(asio::ip::tcp::socket socket, ssl::context& ctx) : stream_(std::move(socket), ctx) {
    ErrorCode ec;
    auto l = stream_.next_layer().local_endpoint(ec);
    if (!ec) local_ = EndpointText(l);
    auto r = stream_.next_layer().remote_endpoint(ec);
    if (!ec) remote_ = EndpointText(r);
  }
  ~TlsStream() override { Close(); }

  asio::any_io_executor Executor() override { return stream_.get_executor(); }
  asio::awaitable<std::tuple<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer buf) override {
    if (closed_) co_return std::tuple{ErrorCode(asio::error::operation_aborted), std::size_t{0}};
    co_return co_await stream_.async_read_some(buf, kWait);
  }
  asio::awaitable<ErrorCode> Write(asio::const_buffer buf) override {
    if (closed_) co_return asio::error::operation_aborted;
    auto [ec, n] = co_await asio::async_write(stream_, buf, kWait);
    co_return ec;
  }
  void Close() override {
    if (closed_) return;
    closed_ = true;
    ErrorCode ec;
    stream_.next_layer().close(ec);
  }
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

  ssl::stream<asio::ip::tcp::socket>& Impl() { return stream_; }

 private:
  ssl::stream<asio::ip::tcp::socket> stream_;
  std::string local_, remote_;
  bool closed_ = false;
};

}  // namespace

struct TlsServerContext::Impl {
  ssl::context ctx{ssl::context::tls_server};
};

TlsServerContext::TlsServerContext() : impl_(std::make_unique<Impl>()) {}
TlsServerContext::~TlsServerContext() = default;

Result<std::shared_ptr<TlsServerContext>> TlsServerContext::New(std::string_view certPEM,
                                                                std::string_view keyPEM) {
  std::shared_ptr<TlsServerContext> c(new TlsServerContext());
  ssl::context& ctx = c->impl_->ctx;
  ErrorCode ec;
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                      ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                  ec);
  if (!ec) ctx.use_certificate_chain(asio::buffer(certPEM.data(), certPEM.size()), ec);
  if (ec) return Errorf("load certificate: {}", ec.message());
  ctx.use_private_key(asio::buffer(keyPEM.data(), keyPEM.size()), ssl::context::pem, ec);
  if (ec) return Errorf("load private key: {}", ec.message());
  return c;
}

asio::awaitable<std::tuple<ErrorCode, StreamPtr>> AcceptTLS(
    std::shared_ptr<TlsServerContext> ctx, asio::ip::tcp::socket socket,
    std::chrono::steady_clock::duration timeout) {
  auto s = std::make_shared<TlsStream>(std::move(socket), ctx->impl().ctx);
  asio::steady_timer timer(s->Executor());
  timer.expires_after(timeout);
  timer.async_wait([w = std::weak_ptr<TlsStream>(s)](ErrorCode ec) {
    if (ec) return;
    if (auto s = w.lock()) s->Close();
  });
  auto [ec] = co_await s->Impl().async_handshake(ssl::stream_base::server, kWait);
  timer.cancel();
  if (ec) {
    s->Close();
    co_return std::tuple{ec, StreamPtr{}};
  }
  co_return std::tuple{ErrorCode{}, StreamPtr(s)};
}

}  // namespace kav::sandbox
