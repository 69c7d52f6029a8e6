#include "http/client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <type_traits>

#include "base/strings.hpp"
#include "base/url.hpp"
#include "http/curl_loader.hpp"
#include "kav/build_info.hpp"

namespace kav::http {

namespace {

bool IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) ==
         std::string_view::npos;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Bytes that cannot stand in a URL as they are.
bool NeedsEscape(unsigned char c) {
  return c <= 0x20 || c >= 0x7f || std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) !=
                                        std::string_view::npos;
}

// "Post", "Get", "Delete": how a failed exchange names its method.
std::string OpName(std::string_view method) {
  std::string op = ToLower(method);
  if (!op.empty() && op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// Joins base, path and query into the URL to send; the scheme decides the proxy.
Result<std::string> BuildURL(std::string_view base, const Request& req, std::string& scheme) {
  std::string raw = std::string(base) + req.Path;
  std::size_t sep = raw.find("://");
  scheme = sep == std::string::npos ? std::string() : ToLower(std::string_view(raw).substr(0, sep));
  if (scheme != "http" && scheme != "https") {
    return Errorf("unsupported protocol scheme {}", Quote(scheme));
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url;
  url.reserve(raw.size() + 16);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    auto c = static_cast<unsigned char>(raw[i]);
    if (c == '#') break;  // a fragment is never sent
    if (c == '%') {
      if (i + 2 >= raw.size() || !IsHex(raw[i + 1]) || !IsHex(raw[i + 2])) {
        return Errorf("invalid URL escape {}", Quote(std::string_view(raw).substr(i, 3)));
      }
      url += raw[i];
    } else if (NeedsEscape(c)) {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 0xF];
    } else {
      url += raw[i];
    }
  }
  if (!req.Query.Empty()) {
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += req.Query.Encode();
  }
  return url;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

constexpr int kMaxRedirects = 10;

// One request and its answer, as libcurl's callbacks fill it.
struct Exchange {
  Response resp;
  std::size_t maxBody = 0;
  bool tooLarge = false;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string& body = ex->resp.Body;
  std::size_t len = size * n;
  // libcurl hands the body over decompressed, a piece at a time: the cap holds for what
  // a small gzip answer expands to, and the buffer never grows past it.
  if (len > ex->maxBody - body.size()) {
    ex->tooLarge = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (body.size() + len > body.capacity()) {
    body.reserve(std::min(ex->maxBody, std::max(body.size() + len, 2 * body.capacity())));
  }
  body.append(data, len);
  return len;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (HasPrefix(line, "HTTP/")) {
    // A new response begins (after a redirect, a 100 Continue or a proxy's CONNECT
    // answer): only the last one is kept.
    ex->resp.Header = Headers();
    ex->resp.Body.clear();
    return size * n;
  }
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0 && line[0] != ' ' && line[0] != '\t') {
    ex->resp.Header.Add(std::string(line.substr(0, colon)),
                        std::string(TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

// The expected server name travels with the SSL_CTX to the handshake callback.
int ServerNameIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Puts the expected name into the server name indication just before the ClientHello
// is written (libcurl sets the URL's host, or nothing for an address).
void OnHandshakeInfo(const SSL* ssl, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_START) == 0) return;
  auto* name = static_cast<const std::string*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ServerNameIndex()));
  if (name) SSL_set_tlsext_host_name(const_cast<SSL*>(ssl), name->c_str());
}

// Makes OpenSSL check the certificate against the expected name while verifying the
// chain; libcurl's own check of the URL's host is switched off for such a client.
CURLcode OnSSLContext(CURL*, void* sslctx, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  const auto* name = static_cast<const std::string*>(user);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  unsigned char addr[16];
  bool is_ip = inet_pton(AF_INET, name->c_str(), addr) == 1 || inet_pton(AF_INET6, name->c_str(), addr) == 1;
  int ok = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name->c_str())
                 : X509_VERIFY_PARAM_set1_host(param, name->c_str(), name->size());
  if (ok != 1) return CURLE_SSL_CERTPROBLEM;
  if (!is_ip) {
    SSL_CTX_set_ex_data(ctx, ServerNameIndex(), const_cast<std::string*>(name));
    SSL_CTX_set_info_callback(ctx, OnHandshakeInfo);
  }
  return CURLE_OK;
}

// Where a URL leads: scheme, host and port (the scheme's default when none is written).
// A redirect that changes any of them leaves the server the credentials were meant for.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> OriginOf(std::string_view url) {
  auto u = ParseURL(url);
  if (!u) return std::nullopt;
  Origin o{ToLower(u->Scheme), ToLower(u->Hostname()), u->Port()};
  if (o.port.empty()) o.port = o.scheme == "https" ? "443" : o.scheme == "http" ? "80" : "";
  return o;
}

std::string SizeText(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

}  // namespace

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return f.second;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return true;
  }
  return false;
}

Request Request::Form(std::string method, std::string path, const Values& fields) {
  Request r;
  r.Method = std::move(method);
  r.Path = std::move(path);
  r.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  r.Body = fields.Encode();
  return r;
}

Request Request::JSON(std::string method, std::string path, const json::Value& v) {
  Request r;
  r.Method = std::move(method);
  r.Path = std::move(path);
  r.Header.Set("Content-Type", "application/json");
  r.Body = json::Marshal(v);
  return r;
}

Result<std::optional<json::Value>> Response::JSONBody() const {
  if (Status == 204 || !IsJSON()) return std::optional<json::Value>();
  auto v = json::Unmarshal(Body);
  if (!v) return Fail(v.error());
  return std::optional<json::Value>(std::move(*v));
}

std::string TrimBaseURL(std::string_view url) { return std::string(TrimRight(url, "/")); }

struct Client::Impl {
  Options opts;
  ProxyConfig proxy;
  CURL* curl = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  // Why no request can be made: libcurl missing or unsuitable, or an option it refused.
  std::optional<Error> broken;

  ~Impl() {
    if (curl) curl_easy_cleanup(curl);
  }

  // Sets one option; a refusal is an error naming the option. Values are passed as libcurl
  // reads them (long, curl_off_t or a pointer), so no int slips through the varargs.
  template <class T>
  Result<void> set(CURLoption option, const char* name, T value) {
    static_assert(std::is_same_v<T, long> || std::is_pointer_v<T> || std::is_null_pointer_v<T>,
                  "libcurl options take a long, a curl_off_t or a pointer");
    CURLcode rc = curl_easy_setopt(curl, option, value);
    if (rc != CURLE_OK) {
      return Errorf("libcurl refused {}: {}", name, LowerFirst(curl_easy_strerror(rc)));
    }
    return {};
  }
#define KAV_SET(option, value)                                               \
  do {                                                                       \
    if (auto ok = set(option, #option, value); !ok) return Fail(ok.error()); \
  } while (false)

  // Options that stay the same for every request of this client.
  Result<void> setup() {
    KAV_SET(CURLOPT_NOSIGNAL, 1L);
    KAV_SET(CURLOPT_ERRORBUFFER, &errbuf[0]);
    KAV_SET(CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed here, not by libcurl, so that every header that carries
    // credentials (not only Authorization) stays with the server it was meant for.
    KAV_SET(CURLOPT_FOLLOWLOCATION, 0L);
    KAV_SET(CURLOPT_ACCEPT_ENCODING, "gzip");
    if (LibcurlHasHTTP2()) KAV_SET(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    KAV_SET(CURLOPT_CONNECTTIMEOUT, static_cast<long>(opts.ConnectTimeout.count()));
    KAV_SET(CURLOPT_TCP_KEEPALIVE, 1L);
    KAV_SET(CURLOPT_TCP_KEEPIDLE, static_cast<long>(opts.KeepAlive.count()));
    KAV_SET(CURLOPT_TCP_KEEPINTVL, static_cast<long>(opts.KeepAlive.count()));
    KAV_SET(CURLOPT_COOKIEFILE, "");  // in-memory cookie jar
    KAV_SET(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    std::string ua = opts.UserAgent.empty() ? std::string("kav/") + build::Version : opts.UserAgent;
    KAV_SET(CURLOPT_USERAGENT, ua.c_str());  // copied by libcurl
    KAV_SET(CURLOPT_NOPROXY, proxy.NoProxy.c_str());

    const TLSConfig& tls = opts.TLS;
    auto blob = [&](CURLoption opt, const char* name, const std::string& data) {
      curl_blob b{const_cast<char*>(data.data()), data.size(), CURL_BLOB_COPY};
      return set(opt, name, &b);
    };
    if (!tls.CAData.empty()) {
      if (auto ok = blob(CURLOPT_CAINFO_BLOB, "CURLOPT_CAINFO_BLOB", tls.CAData); !ok) return ok;
    } else if (!tls.CAFile.empty()) {
      KAV_SET(CURLOPT_CAINFO, tls.CAFile.c_str());
    }
    if (!tls.CertData.empty()) {
      if (auto ok = blob(CURLOPT_SSLCERT_BLOB, "CURLOPT_SSLCERT_BLOB", tls.CertData); !ok)
        return ok;
    } else if (!tls.CertFile.empty()) {
      KAV_SET(CURLOPT_SSLCERT, tls.CertFile.c_str());
    }
    if (!tls.KeyData.empty()) {
      if (auto ok = blob(CURLOPT_SSLKEY_BLOB, "CURLOPT_SSLKEY_BLOB", tls.KeyData); !ok) return ok;
    } else if (!tls.KeyFile.empty()) {
      KAV_SET(CURLOPT_SSLKEY, tls.KeyFile.c_str());
    }
    KAV_SET(CURLOPT_SSLCERTTYPE, "PEM");
    KAV_SET(CURLOPT_SSLKEYTYPE, "PEM");
    if (tls.InsecureSkipVerify) {
      KAV_SET(CURLOPT_SSL_VERIFYPEER, 0L);
      KAV_SET(CURLOPT_SSL_VERIFYHOST, 0L);
    } else if (!tls.ServerName.empty()) {
      KAV_SET(CURLOPT_SSL_VERIFYHOST, 0L);
      KAV_SET(CURLOPT_SSL_CTX_FUNCTION, &OnSSLContext);
      KAV_SET(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&opts.TLS.ServerName));
    }
    return {};
  }

  // The header fields of one request. credentials: whether Authorization and the
  // request's credential headers go along; body: whether the request carries its body
  // (a redirect that drops the body drops its Content-Type too).
  Result<Slist> headers(const Request& req, bool credentials, bool body) {
    Headers all;
    for (const auto& [name, value] : opts.DefaultHeader.All()) {
      if (!req.Header.Has(name)) all.Add(name, value);
    }
    for (const auto& [name, value] : req.Header.All()) all.Add(name, value);
    if (!all.Has("Authorization") && !TrimSpace(opts.Token).empty()) {
      all.Add("Authorization", "Bearer " + opts.Token);
    }
    if (!credentials) {
      all.Del("Authorization");
      for (const auto& name : req.CredentialHeaders) all.Del(name);
    }
    if (!body) all.Del("Content-Type");
    // libcurl adds these on its own unless told otherwise.
    if (!all.Has("Accept")) all.Add("Accept", "");
    if (!all.Has("Expect")) all.Add("Expect", "");
    if (!all.Has("Content-Type")) all.Add("Content-Type", "");

    Slist list;
    auto append = [&](const std::string& line) {
      curl_slist* next = curl_slist_append(list.get(), line.c_str());
      if (!next) return false;
      (void)list.release();
      list.reset(next);
      return true;
    };
    for (const auto& [name, value] : all.All()) {
      if (!ValidHeaderName(name)) return Errorf("invalid header field name {}", Quote(name));
      if (!ValidHeaderValue(value)) return Errorf("invalid header field value for {}", Quote(name));
      bool suppress = value.empty() && (EqualFold(name, "Accept") || EqualFold(name, "Expect") ||
                                        EqualFold(name, "Content-Type"));
      // "Name:" removes a field libcurl would add; "Name;" sends it with an empty value.
      std::string line = suppress ? name + ":" : value.empty() ? name + ";" : name + ": " + value;
      if (!append(line)) return Errorf("out of memory");
    }
    return list;
  }

  // One step of a request: where it goes, with which method and body.
  struct Hop {
    std::string url;
    std::string method;
    std::optional<std::string> body;
  };

  // Sends one hop and reads its answer whole; redirects are not followed here.
  Result<Exchange> perform(const Hop& hop, const curl_slist* list) {
    std::string scheme = ToLower(std::string_view(hop.url).substr(0, hop.url.find("://")));
    Exchange ex;
    ex.maxBody = opts.MaxBodySize;
    errbuf[0] = '\0';
    KAV_SET(CURLOPT_URL, hop.url.c_str());
    KAV_SET(CURLOPT_PROXY, proxy.For(scheme).c_str());
    KAV_SET(CURLOPT_NOBODY, 0L);
    KAV_SET(CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
    if (hop.body) {
      KAV_SET(CURLOPT_POSTFIELDS, hop.body->data());
      KAV_SET(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
      if (hop.method != "POST") KAV_SET(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    } else if (hop.method == "HEAD") {
      KAV_SET(CURLOPT_NOBODY, 1L);
    } else {
      KAV_SET(CURLOPT_HTTPGET, 1L);
      if (hop.method != "GET") KAV_SET(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
    KAV_SET(CURLOPT_HTTPHEADER, list);
    KAV_SET(CURLOPT_WRITEFUNCTION, &OnBody);
    KAV_SET(CURLOPT_WRITEDATA, static_cast<void*>(&ex));
    KAV_SET(CURLOPT_HEADERFUNCTION, &OnHeader);
    KAV_SET(CURLOPT_HEADERDATA, static_cast<void*>(&ex));

    CURLcode rc = curl_easy_perform(curl);

    // Nothing the handle keeps may point into this call's data.
    KAV_SET(CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    KAV_SET(CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
    KAV_SET(CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
    KAV_SET(CURLOPT_HEADERDATA, static_cast<void*>(nullptr));

    if (ex.tooLarge) {
      return Errorf("response body larger than {}", SizeText(opts.MaxBodySize));
    }
    if (rc != CURLE_OK) {
      std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      return Fail(Error(LowerFirst(std::string(TrimSpace(text)))));
    }
    long status = 0, version = 0;
    char* effective = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
        curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &version) != CURLE_OK ||
        curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK) {
      return Errorf("libcurl gives no status of the answer");
    }
    ex.resp.Status = static_cast<int>(status);
    switch (version) {
      case CURL_HTTP_VERSION_1_0: ex.resp.Proto = "HTTP/1.0"; break;
      case CURL_HTTP_VERSION_2_0: ex.resp.Proto = "HTTP/2.0"; break;
      case CURL_HTTP_VERSION_3: ex.resp.Proto = "HTTP/3.0"; break;
      default: ex.resp.Proto = "HTTP/1.1";
    }
    ex.resp.URL = effective ? effective : hop.url;
    return ex;
  }

  // Where a redirect answer sends the request next, or nothing for an answer that is no
  // redirect (or names no Location).
  Result<std::optional<Hop>> next(const Hop& hop, int status) {
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) {
      return std::optional<Hop>();
    }
    char* location = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || !location) {
      return std::optional<Hop>();
    }
    Hop to{location, hop.method, hop.body};
    std::size_t sep = to.url.find("://");
    std::string scheme =
        sep == std::string::npos ? "" : ToLower(std::string_view(to.url).substr(0, sep));
    if (scheme != "http" && scheme != "https") {
      return Errorf("redirect to unsupported protocol scheme {}", Quote(scheme));
    }
    // A 303 asks for the result with GET; a 301 or 302 after a POST goes on as a GET too
    // (what clients have always done); 307 and 308 repeat the request as it was.
    if ((status == 303 && hop.method != "HEAD") ||
        ((status == 301 || status == 302) && hop.method == "POST")) {
      to.method = "GET";
      to.body.reset();
    }
    return std::optional<Hop>(std::move(to));
  }

  Result<Response> run(const Request& req) {
    std::string scheme;
    std::string url_text = opts.BaseURL + req.Path;
    auto fail = [&](const Error& cause) {
      return Errorf("{} {}: {}", OpName(req.Method), Quote(url_text), cause.Message());
    };
    if (broken) return fail(*broken);
    if (req.Method.empty() || !ValidHeaderName(req.Method)) {
      return fail(Error(fmt::format("invalid method {}", Quote(req.Method))));
    }
    auto url = BuildURL(opts.BaseURL, req, scheme);
    if (!url) return fail(url.error());
    url_text = *url;
    const std::optional<Origin> origin = OriginOf(*url);

    Hop hop{*url, req.Method, req.Body};
    for (int redirects = 0;; ++redirects) {
      // Credentials go only where they were meant to go: the scheme, host and port asked
      // first (a redirect back there gets them again).
      std::optional<Origin> here = OriginOf(hop.url);
      bool credentials = redirects == 0 || (origin && here && *here == *origin);
      auto list = headers(req, credentials, hop.body.has_value());
      if (!list) return fail(list.error());
      auto ex = perform(hop, list->get());
      if (!ex) return fail(ex.error());
      auto to = next(hop, ex->resp.Status);
      if (!to) return fail(to.error());
      if (!*to) return std::move(ex->resp);
      if (redirects == kMaxRedirects) {
        return fail(Error(fmt::format("stopped after {} redirects", kMaxRedirects)));
      }
      hop = std::move(**to);
    }
  }
#undef KAV_SET
};

Client::Client(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(options);
  impl_->opts.BaseURL = TrimBaseURL(impl_->opts.BaseURL);
  impl_->proxy = impl_->opts.Proxy ? *impl_->opts.Proxy : ProxyFromEnvironment();
  if (auto loaded = LoadLibcurl(); !loaded) {
    impl_->broken = loaded.error();
    return;
  }
  impl_->curl = curl_easy_init();
  if (!impl_->curl) {
    impl_->broken = Error("cannot create an HTTP handle");
    return;
  }
  if (auto ok = impl_->setup(); !ok) impl_->broken = ok.error();
}

Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

const std::string& Client::BaseURL() const { return impl_->opts.BaseURL; }

Result<std::string> Client::URL(const Request& request) const {
  std::string scheme;
  return BuildURL(impl_->opts.BaseURL, request, scheme);
}

void Client::SetToken(std::string token) { impl_->opts.Token = std::move(token); }

Result<Response> Client::Do(const Request& request) { return impl_->run(request); }

}  // namespace kav::http
