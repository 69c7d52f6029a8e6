/*
 * Fills the authentication fields of outgoing messages with the token method. NewAuthSetter
 * returns a TokenAuthSetterVerifier only for the method "token". That setter sets each
 * PrivilegeKey to GetAuthKey, the MD5 hex of the token followed by a decimal timestamp. Login uses
 * the timestamp already in the message; Ping and NewWorkConn get a fresh UnixNow timestamp, but
 * only when the matching base setting is on.
 */
#include "tunnel/client/auth.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <chrono>

namespace kav::tunnel::client {

TokenAuthSetterVerifier::TokenAuthSetterVerifier(config::BaseConfig base, std::string token)
    : base_(std::move(base)), token_(std::move(token)) {}

Result<void> TokenAuthSetterVerifier::SetLogin(msg::Login& m) {
  // The caller must set Timestamp first, because the key is derived from whatever value it holds.
  m.PrivilegeKey = GetAuthKey(token_, m.Timestamp);
  return {};
}

Result<void> TokenAuthSetterVerifier::SetPing(msg::Ping& m) {
  // With the setting off, the message keeps whatever Timestamp and key it had.
  if (!base_.AuthenticateHeartBeats) return {};
  m.Timestamp = UnixNow();
  m.PrivilegeKey = GetAuthKey(token_, m.Timestamp);
  return {};
}

Result<void> TokenAuthSetterVerifier::SetNewWorkConn(msg::NewWorkConn& m) {
  if (!base_.AuthenticateNewWorkConns) return {};
  m.Timestamp = UnixNow();
  m.PrivilegeKey = GetAuthKey(token_, m.Timestamp);
  return {};
}

Result<std::shared_ptr<Setter>> NewAuthSetter(const config::BaseConfig& base,
                                              const config::OidcClientConfig& /*oidc*/,
                                              const config::TokenConfig& token) {
  if (base.AuthenticationMethod == "token") {
    return std::make_shared<TokenAuthSetterVerifier>(base, token.Token);
  }
  if (base.AuthenticationMethod == "oidc") {
    return Errorf("authentication method 'oidc' is not supported");
  }
  return Errorf("wrong authentication method: '{}'", base.AuthenticationMethod);
}

// For example, token "abc" and timestamp 42 are hashed as the bytes "abc42".
std::string GetAuthKey(std::string_view token, std::int64_t timestamp) {
  std::string input(token);
  input += std::to_string(timestamp);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_md5(), nullptr);
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i)
    fmt::format_to(std::back_inserter(hex), "{:02x}", digest[i]);
  return hex;
}

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace kav::tunnel::client
