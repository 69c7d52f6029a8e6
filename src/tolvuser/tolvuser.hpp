#pragma once
// Client of the account service: sign in with e-mail address and password (which yields
// the access token), and look up the user ID that belongs to a token.
//
// Both calls are form-encoded POSTs, synchronous, in the caller's thread; a Client or
// UserService serves one caller at a time.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/client.hpp"

namespace kav::tolvuser {

/// The kind of ErrUnAuth; test a returned error with err.Is(kUnAuthKind).
inline constexpr std::string_view kUnAuthKind = "unauthorized";
/// The service says the token is not valid. Returned wrapped ("tolvuser query: unauthorized").
extern const Error ErrUnAuth;

/// The signed-in user. Token comes from the "tolv_token" response header, never from JSON.
struct User {
  std::string ID;     // "userId"
  std::string Email;  // "email"
  std::string Token;
};

/// The body of a successful user query.
struct TolvUser {
  std::string ID;  // "userId"
};

/// The body the service sends with a failure.
struct ServiceError {
  std::int64_t Code = 0;  // "code"
  std::string Message;    // "msg"
};

struct Credentials {
  std::string Email;     // what the user typed as user name
  std::string Password;  // in clear; only its digest is sent
};

/// The MD5 digest of the password's bytes as 32 lower-case hex digits: what the
/// service receives in the "password" field.
std::string PasswordDigest(std::string_view password);

/// Signs users in.
class Client {
 public:
  explicit Client(http::Client http) : http_(std::move(http)) {}
  /// POST <base>/user/api/login. Errors: "http post: %v" (transport, or a body declared
  /// JSON that does not decode), "http post response: empty http header 'tolv_token'",
  /// "http post response: %s" (status 400 or above: the service's "msg", or the raw body).
  Result<User> LoginUser(const Credentials& credentials);

 private:
  http::Client http_;
};

/// A client for the server text with every trailing "/" removed; never fails. options
/// carries transport settings (TLS, proxy) and is otherwise left at its defaults.
Client NewClient(std::string_view server, http::Options options = {});

/// Looks up the user of a token.
class UserService {
 public:
  explicit UserService(http::Client http);
  /// POST <base>/user/api/query with the header "Tolv_token" (sent even when empty).
  /// Returns a User with only ID set. Errors: "tolvuser query: %v" (transport, a 500 with
  /// another code, any other status with the trimmed body), "json decode: %v", and
  /// ErrUnAuth wrapped as "tolvuser query: unauthorized" (a 500 with code 401 or 408).
  Result<User> GetUser(const std::string& token);

 private:
  http::Client http_;
  http::Request request_;
};

/// A user service for the server text with every trailing "/" removed; never fails.
UserService New(std::string_view server, http::Options options = {});

}  // namespace kav::tolvuser
