#include "http/client.hpp"

#include <mutex>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/strings.hpp"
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

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct Exchange {
  Response resp;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<Exchange*>(user)->resp.Body.append(data, size * n);
  return size * n;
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

  ~Impl() {
    if (curl) curl_easy_cleanup(curl);
  }

  // Options that stay the same for every request of this client.
  void setup() {
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    // Credentials set by libcurl itself never follow a redirect to another host; a
    // custom Authorization header is dropped the same way.
    curl_easy_setopt(curl, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(opts.ConnectTimeout.count()));
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, static_cast<long>(opts.KeepAlive.count()));
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, static_cast<long>(opts.KeepAlive.count()));
    curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");  // in-memory cookie jar
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    std::string ua = opts.UserAgent.empty() ? std::string("kav/") + build::Version : opts.UserAgent;
    curl_easy_setopt(curl, CURLOPT_USERAGENT, ua.c_str());  // copied by libcurl
    curl_easy_setopt(curl, CURLOPT_NOPROXY, proxy.NoProxy.c_str());

    const TLSConfig& tls = opts.TLS;
    auto blob = [&](CURLoption opt, const std::string& data) {
      curl_blob b{const_cast<char*>(data.data()), data.size(), CURL_BLOB_COPY};
      curl_easy_setopt(curl, opt, &b);
    };
    if (!tls.CAData.empty()) {
      blob(CURLOPT_CAINFO_BLOB, tls.CAData);
    } else if (!tls.CAFile.empty()) {
      curl_easy_setopt(curl, CURLOPT_CAINFO, tls.CAFile.c_str());
    }
    if (!tls.CertData.empty()) {
      blob(CURLOPT_SSLCERT_BLOB, tls.CertData);
    } else if (!tls.CertFile.empty()) {
      curl_easy_setopt(curl, CURLOPT_SSLCERT, tls.CertFile.c_str());
    }
    if (!tls.KeyData.empty()) {
      blob(CURLOPT_SSLKEY_BLOB, tls.KeyData);
    } else if (!tls.KeyFile.empty()) {
      curl_easy_setopt(curl, CURLOPT_SSLKEY, tls.KeyFile.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(curl, CURLOPT_SSLKEYTYPE, "PEM");
    if (tls.InsecureSkipVerify) {
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    } else if (!tls.ServerName.empty()) {
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, OnSSLContext);
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &opts.TLS.ServerName);
    }
  }

  Result<Slist> headers(const Request& req) {
    Headers all;
    for (const auto& [name, value] : opts.DefaultHeader.All()) {
      if (!req.Header.Has(name)) all.Add(name, value);
    }
    for (const auto& [name, value] : req.Header.All()) all.Add(name, value);
    if (!all.Has("Authorization") && !TrimSpace(opts.Token).empty()) {
      all.Add("Authorization", "Bearer " + opts.Token);
    }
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

  Result<Response> run(const Request& req) {
    std::string scheme;
    std::string url_text = opts.BaseURL + req.Path;
    auto fail = [&](const Error& cause) {
      return Errorf("{} {}: {}", OpName(req.Method), Quote(url_text), cause.Message());
    };
    if (req.Method.empty() || !ValidHeaderName(req.Method)) {
      return fail(Error(fmt::format("invalid method {}", Quote(req.Method))));
    }
    auto url = BuildURL(opts.BaseURL, req, scheme);
    if (!url) return fail(url.error());
    url_text = *url;
    auto list = headers(req);
    if (!list) return fail(list.error());

    Exchange ex;
    errbuf[0] = '\0';
    curl_easy_setopt(curl, CURLOPT_URL, url->c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.For(scheme).c_str());
    curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
    if (req.Body) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.Body->data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body->size()));
      if (req.Method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    } else if (req.Method == "HEAD") {
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
      if (req.Method != "GET") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list->get());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);

    CURLcode rc = curl_easy_perform(curl);

    // Nothing the handle keeps may point into this call's data.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));

    if (rc != CURLE_OK) {
      std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      return fail(Error(LowerFirst(std::string(TrimSpace(text)))));
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    long version = 0;
    curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &version);
    char* effective = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
    ex.resp.Status = static_cast<int>(status);
    switch (version) {
      case CURL_HTTP_VERSION_1_0: ex.resp.Proto = "HTTP/1.0"; break;
      case CURL_HTTP_VERSION_2_0: ex.resp.Proto = "HTTP/2.0"; break;
      case CURL_HTTP_VERSION_3: ex.resp.Proto = "HTTP/3.0"; break;
      default: ex.resp.Proto = "HTTP/1.1";
    }
    if (effective) ex.resp.URL = effective;
    return std::move(ex.resp);
  }
};

Client::Client(Options options) : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  impl_->opts = std::move(options);
  impl_->opts.BaseURL = TrimBaseURL(impl_->opts.BaseURL);
  impl_->proxy = impl_->opts.Proxy ? *impl_->opts.Proxy : ProxyFromEnvironment();
  impl_->curl = curl_easy_init();
  if (impl_->curl) impl_->setup();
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

Result<Response> Client::Do(const Request& request) {
  if (!impl_->curl) return Errorf("{}: cannot create an HTTP handle", OpName(request.Method));
  return impl_->run(request);
}

}  // namespace kav::http
