#pragma once
// Authentication of the messages that can carry it (Login, Ping, NewWorkConn).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "tunnel/config/client_common.hpp"
#include "tunnel/msg/message.hpp"

namespace kav::tunnel::client {

/// Fills the authentication fields of outgoing messages. Holds settings only; safe to call
/// from every task and thread.
class Setter {
 public:
  virtual ~Setter() = default;
  virtual Result<void> SetLogin(msg::Login& m) = 0;
  virtual Result<void> SetPing(msg::Ping& m) = 0;
  virtual Result<void> SetNewWorkConn(msg::NewWorkConn& m) = 0;
};

/// The token method: the privilege key is GetAuthKey(token, timestamp).
class TokenAuthSetterVerifier final : public Setter {
 public:
  TokenAuthSetterVerifier(config::BaseConfig base, std::string token);

  /// PrivilegeKey from the token and the message's own Timestamp.
  Result<void> SetLogin(msg::Login& m) override;
  /// Only with AuthenticateHeartBeats: Timestamp now, PrivilegeKey from it.
  Result<void> SetPing(msg::Ping& m) override;
  /// Only with AuthenticateNewWorkConns: Timestamp now, PrivilegeKey from it.
  Result<void> SetNewWorkConn(msg::NewWorkConn& m) override;

 private:
  config::BaseConfig base_;
  std::string token_;
};

/// The Setter of the method the base settings name: "token" gives a
/// TokenAuthSetterVerifier. "oidc" is not available in this engine; any other name fails
/// with "wrong authentication method: '%s'".
Result<std::shared_ptr<Setter>> NewAuthSetter(const config::BaseConfig& base,
                                              const config::OidcClientConfig& oidc,
                                              const config::TokenConfig& token);

/// MD5 of the token's bytes followed by the timestamp in decimal, as 32 lower-case hex digits.
std::string GetAuthKey(std::string_view token, std::int64_t timestamp);

/// The current Unix time in whole seconds.
std::int64_t UnixNow();

}  // namespace kav::tunnel::client
