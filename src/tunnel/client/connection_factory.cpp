// The engine's server connection: the ConnectionManager behind the ServerConnection seam.

#include "tunnel/client/connection_manager.hpp"
#include "tunnel/client/service.hpp"

namespace kav::tunnel::client {
namespace {

// Forwards each ServerConnection call to cm_ unchanged.
class managedConnection final : public ServerConnection {
 public:
  managedConnection(asio::any_io_executor ex, const config::ClientCommonConf& cfg, Logger xl)
      : cm_(std::move(ex), cfg, [xl](std::string_view level, std::string_view message) {
          if (level == "error") {
            xl.Error("{}", message);
          } else if (level == "info") {
            xl.Info("{}", message);
          } else {
            xl.Warn("{}", message);
          }
        }) {}
  asio::awaitable<Result<void>> OpenConnection() override {
    co_return co_await cm_.OpenConnection();
  }
  asio::awaitable<Result<StreamPtr>> Connect() override { co_return co_await cm_.Connect(); }
  // The result is discarded because ConnectionManager::Close always returns success.
  void Close() override { (void)cm_.Close(); }

 private:
  ConnectionManager cm_;
};

}  // namespace

ServerConnectionFactory DefaultConnectionFactory() {
  return [](const Context& ctx, asio::any_io_executor ex, const config::ClientCommonConf& cfg) {
    // The connection logs through the context's logger, or through a default Logger when the
    // context has none.
    return std::make_shared<managedConnection>(std::move(ex), cfg, FromContextSafe(ctx));
  };
}

}  // namespace kav::tunnel::client
