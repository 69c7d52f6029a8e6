/*
 * Signs users in to the account service and looks up the user behind a token. NewClient and New
 * both build their http::Client through MakeHTTP, which sets the base URL and drops any Token from
 * the options. Client::LoginUser posts a form carrying the MD5 hex digest of the password and
 * takes the token from the "tolv_token" response header. UserService::GetUser reuses one stored
 * form request and sets the token header on each call. Both paths decode the service's error body
 * with DecodeServiceError and pass any server text through EscapeControls before it goes into an
 * error.
 */
#include "tolvuser/tolvuser.hpp"

#include <openssl/evp.h>

#include "base/json.hpp"
#include "base/strings.hpp"

namespace kav::tolvuser {

// Its kind is kUnAuthKind, so err.Is(kUnAuthKind) still matches after GetUser wraps it.
const Error ErrUnAuth("unauthorized", std::string(kUnAuthKind));

namespace {

// Any failure the Reader collected during the Get calls comes out of Done and is returned as this
// function's failure.
Result<ServiceError> DecodeServiceError(const json::Value& v) {
  ServiceError se;
  json::Reader r(v, "tolvuser.ServiceError");
  r.Get("code", se.Code).Get("msg", se.Message);
  if (auto done = r.Done(); !done) return Fail(done.error());
  return se;
}

http::Client MakeHTTP(std::string_view server, http::Options options) {
  options.BaseURL = std::string(server);
  // A Token the caller put in options is dropped, so only the base URL and the other settings
  // reach the client.
  options.Token.clear();
  return http::Client(std::move(options));
}

}  // namespace

std::string PasswordDigest(std::string_view password) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(password.data(), password.size(), digest, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each byte becomes two digits, high nibble first; for example, byte 0x3a gives "3a", and MD5's
  // 16 bytes give 32 characters.
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

Result<User> Client::LoginUser(const Credentials& credentials) {
  http::Values form{{"email", credentials.Email},
                    {"password", PasswordDigest(credentials.Password)},
                    {"third_party", "SELF"},
                    {"token_type", "TOKEN"}};
  auto resp = http_.Do(http::Request::Form("POST", "/user/api/login", form));
  if (!resp) return WrapFail("http post", resp.error());

  // A body declared JSON is decoded for a 2xx (the user) or a status of 400 or more (the
  // service's error); one that does not decode fails the exchange as a whole.
  User user;
  ServiceError service_error;
  bool has_service_error = false;
  bool success = resp->Status >= 200 && resp->Status <= 299;
  if (success || resp->Status >= 400) {
    auto body = resp->JSONBody();
    if (!body) return WrapFail("http post", body.error());
    // An empty result means the body is not declared JSON; user and service_error then stay unset.
    if (*body && success) {
      json::Reader r(**body, "tolvuser.User");
      r.Get("userId", user.ID).Get("email", user.Email);
      if (auto done = r.Done(); !done) return WrapFail("http post", done.error());
    } else if (*body) {
      auto se = DecodeServiceError(**body);
      if (!se) return WrapFail("http post", se.error());
      service_error = *se;
      has_service_error = true;
    }
  }

  // A 1xx or 3xx status skips decoding and, like a 2xx, succeeds as soon as the header is present;
  // the User then has an empty ID and Email.
  if (resp->Status < 400) {
    user.Token = resp->Header.Get("tolv_token");
    if (user.Token.empty()) return Errorf("http post response: empty http header 'tolv_token'");
    return user;
  }
  // The server's words end up on the user's terminal: controls are shown as escapes.
  return Errorf("http post response: {}",
                EscapeControls(has_service_error ? service_error.Message : resp->Body));
}

Client NewClient(std::string_view server, http::Options options) {
  return Client(MakeHTTP(server, std::move(options)));
}

// The request is built once and reused, so the header from the previous call stays on it until the
// next call sets it again.
UserService::UserService(http::Client http)
    : http_(std::move(http)),
      request_(http::Request::Form("POST", "/user/api/query",
                                   http::Values{{"token_type", "TOKEN"}, {"winfo", "false"}})) {}

Result<User> UserService::GetUser(const std::string& token) {
  request_.Header.Set("Tolv_token", token);
  // The token is a credential: it must not follow a redirect to another server.
  request_.CredentialHeaders = {"Tolv_token"};
  auto resp = http_.Do(request_);
  if (!resp) return WrapFail("tolvuser query", resp.error());

  switch (resp->Status) {
    case 200: {
      // The body is decoded whatever its declared type, unlike LoginUser, which uses JSONBody.
      auto v = json::Unmarshal(resp->Body);
      if (!v) return WrapFail("json decode", v.error());
      TolvUser tu;
      json::Reader r(*v, "tolvuser.TolvUser");
      r.Get("userId", tu.ID);
      if (auto done = r.Done(); !done) return WrapFail("json decode", done.error());
      return User{.ID = tu.ID, .Email = {}, .Token = {}};
    }
    case 500: {
      auto v = json::Unmarshal(resp->Body);
      if (!v) return WrapFail("json decode", v.error());
      auto se = DecodeServiceError(*v);
      if (!se) return WrapFail("json decode", se.error());
      // These two codes inside a 500 body are reported as ErrUnAuth, not as the service's message.
      if (se->Code == 401 || se->Code == 408) return WrapFail("tolvuser query", ErrUnAuth);
      return Errorf("tolvuser query: {}", EscapeControls(se->Message));
    }
    // Every other status, including any 2xx other than 200, is an error carrying the trimmed body.
    default:
      return Errorf("tolvuser query: {}", EscapeControls(TrimSpace(resp->Body)));
  }
}

UserService New(std::string_view server, http::Options options) {
  return UserService(MakeHTTP(server, std::move(options)));
}

}  // namespace kav::tolvuser
