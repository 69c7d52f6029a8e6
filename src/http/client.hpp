#pragma once
// The HTTP client shared by every REST client of the program (libcurl underneath).
//
// What every request gets: HTTP/2 when a TLS server offers it, HTTP/1.1 otherwise;
// "Accept-Encoding: gzip" with transparent decompression; answers whose body is larger
// than 64 MiB after decompression refused; no "Accept" header unless the request sets
// one; redirects (301, 302, 303, 307, 308) followed at most 10 times, with the
// "Authorization" header and the request's other credential headers kept only while the
// redirect stays on the scheme, host and port first asked; an in-memory cookie jar per
// client; proxies from the environment; a 30 s limit on connection set-up (TCP and TLS
// together) and TCP keep-alive every 30 s; no deadline for the whole exchange and no
// retry. libcurl is opened on first use and must be 7.85.0 or later, built with OpenSSL 3
// and zlib; every option the client sets is checked.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "http/media_type.hpp"
#include "http/proxy.hpp"
#include "http/values.hpp"

namespace kav::http {

/// Header fields in order. Names compare without regard to ASCII case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;
  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  void Add(std::string name, std::string value);
  /// Replaces every field of that name.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  /// The first value of name, or "".
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<Field>& All() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

/// Trust and identity for TLS. PEM text in the *Data fields takes precedence over the
/// matching *File field.
struct TLSConfig {
  std::string CAFile;  // trust these certificate authorities instead of the system's
  std::string CAData;
  std::string CertFile;  // client certificate
  std::string CertData;
  std::string KeyFile;  // its private key
  std::string KeyData;
  bool InsecureSkipVerify = false;  // accept any server certificate and host name
  /// The name the server's certificate must hold and the name sent in the TLS server
  /// name indication, when it differs from the URL's host (a cluster reached by address
  /// whose certificate names it otherwise). Empty: the URL's host.
  std::string ServerName;
};

struct Options {
  /// Prefix of every request URL; trailing "/" are removed. The path may be non-empty
  /// ("https://h/api" sends a request for "/x" to "https://h/api/x").
  std::string BaseURL;
  /// Sent as "Authorization: Bearer <token>" unless blank (only white space).
  std::string Token;
  /// Sent with every request; a request's own field of the same name replaces it.
  Headers DefaultHeader;
  TLSConfig TLS;
  /// "kav/<version>" when empty.
  std::string UserAgent;
  std::chrono::seconds ConnectTimeout{30};
  std::chrono::seconds KeepAlive{30};
  /// Read from the environment when the client is made, unless set here.
  std::optional<ProxyConfig> Proxy;
  /// An answer whose body, after decompression, is larger than this fails the request
  /// ("response body larger than 64 MiB") without reading further.
  std::size_t MaxBodySize = std::size_t{64} << 20;
};

struct Request {
  std::string Method = "GET";
  /// Appended to the base URL as it is; bytes that cannot stand in a URL (blanks,
  /// controls, non-ASCII, quotes, ...) are percent-encoded on the way. A "?" in it starts
  /// the query, a "#" a fragment that is not sent.
  std::string Path;
  /// Form-encoded after "?" (or "&" when Path already has a query).
  Values Query;
  Headers Header;
  /// Names of fields of Header that carry credentials (an account token): like
  /// Authorization they are dropped when a redirect leads to another scheme, host or port.
  std::vector<std::string> CredentialHeaders;
  /// Sent as it is; no body when absent. A 303 answer, or a 301 or 302 to a POST, makes
  /// the next request a GET without body (and without Content-Type).
  std::optional<std::string> Body;

  /// A request whose body is the form encoding of fields, with its Content-Type.
  static Request Form(std::string method, std::string path, const Values& fields);
  /// A request whose body is the compact JSON of v, with "Content-Type: application/json".
  static Request JSON(std::string method, std::string path, const json::Value& v);
};

struct Response {
  int Status = 0;
  std::string Proto;  // "HTTP/1.1", "HTTP/2.0"
  Headers Header;     // of the final response, after redirects
  std::string Body;   // decompressed
  std::string URL;    // the final URL, after redirects

  std::string ContentType() const { return Header.Get("Content-Type"); }
  bool IsJSON() const { return IsJSONType(ContentType()); }
  /// The body decoded as exactly one JSON value when the media type says JSON and the
  /// status is not 204; std::nullopt otherwise. Fails when a body declared JSON is not.
  Result<std::optional<json::Value>> JSONBody() const;
};

/// One client holds one libcurl handle, so connections, TLS sessions and cookies are
/// reused across its requests. Not thread-safe: one caller at a time.
class Client {
 public:
  explicit Client(Options options);
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  const std::string& BaseURL() const;
  void SetToken(std::string token);

  /// Sends one request and reads the whole answer. Any status is a Response; a failure
  /// on the way (bad URL, no connection, TLS, proxy, too many redirects, a body over the
  /// cap, a libcurl that is missing or unsuitable) is an error whose message names the
  /// method and the URL: `Post "https://h/x": <cause>`.
  Result<Response> Do(const Request& request);

  /// The URL Do would ask for request (base URL, escaped path, query), without sending
  /// anything; fails as Do would on an unusable URL.
  Result<std::string> URL(const Request& request) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// The base URL rule: text with every trailing "/" removed.
std::string TrimBaseURL(std::string_view url);

}  // namespace kav::http
