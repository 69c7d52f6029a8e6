// libcurl, loaded when the first HTTP client is made instead of when kav starts.
//
// Linking libcurl pulls in some thirty shared libraries whose loading and relocation
// dominated the start-up of every command, including those that never speak HTTP. These
// definitions stand in for the few libcurl entry points the client uses and forward to
// the real library, opened with dlopen on first use.
//
// curl_easy_setopt and curl_easy_getinfo are variadic with exactly one argument after the
// option: a long, a pointer or a curl_off_t. On the LP64 ABIs we build for, all three are
// passed alike in one 8-byte integer slot, so the argument is forwarded as a pointer-sized
// value unchanged.

#include "http/curl_loader.hpp"

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/opensslv.h>

#include <cstdarg>
#include <cstdint>
#include <string>

#include "base/strings.hpp"

static_assert(sizeof(long) == sizeof(void*) && sizeof(curl_off_t) == sizeof(void*),
              "forwarding variadic libcurl options needs an LP64 ABI");

namespace {

constexpr const char* kLibrary = "libcurl.so.4";

struct Curl {
  CURLcode (*global_init)(long) = nullptr;
  CURLsslset (*global_sslset)(curl_sslbackend, const char*, const curl_ssl_backend***) = nullptr;
  curl_version_info_data* (*version_info)(CURLversion) = nullptr;
  CURL* (*easy_init)() = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  bool ok = false;  // loaded, checked and initialised
  bool http2 = false;
  kav::Result<void> status;
};

template <class F>
bool Bind(void* lib, const char* name, F& fn, std::string& missing) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  if (!fn && missing.empty()) missing = name;
  return fn != nullptr;
}

Curl Open() {
  Curl c;
  void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = dlerror();
    c.status = kav::Errorf("load libcurl: {}", why ? why : kLibrary);
    return c;
  }
  std::string missing;
  bool bound = Bind(lib, "curl_global_init", c.global_init, missing) &
               Bind(lib, "curl_global_sslset", c.global_sslset, missing) &
               Bind(lib, "curl_version_info", c.version_info, missing) &
               Bind(lib, "curl_easy_init", c.easy_init, missing) &
               Bind(lib, "curl_easy_cleanup", c.easy_cleanup, missing) &
               Bind(lib, "curl_easy_setopt", c.easy_setopt, missing) &
               Bind(lib, "curl_easy_getinfo", c.easy_getinfo, missing) &
               Bind(lib, "curl_easy_perform", c.easy_perform, missing) &
               Bind(lib, "curl_easy_strerror", c.easy_strerror, missing) &
               Bind(lib, "curl_slist_append", c.slist_append, missing) &
               Bind(lib, "curl_slist_free_all", c.slist_free_all, missing);
  if (!bound) {
    c.status = kav::Errorf("load libcurl: {} has no {}", kLibrary, missing);
    return c;
  }
  // A libcurl built with several TLS back ends uses the one chosen before it is
  // initialised; one built with a single back end keeps it whatever is asked here, and the
  // check below tells.
  (void)c.global_sslset(CURLSSLBACKEND_OPENSSL, nullptr, nullptr);
  const curl_version_info_data* info = c.version_info(CURLVERSION_NOW);
  if (!info) {
    c.status = kav::Errorf("load libcurl: {} gives no version information", kLibrary);
    return c;
  }
  c.status = kav::http::CheckLibcurl(info->version_num, info->version ? info->version : "",
                                     info->ssl_version ? info->ssl_version : "", info->features);
  if (!c.status) return c;
  if (CURLcode rc = c.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    c.status = kav::Errorf("initialise libcurl: {}", c.easy_strerror(rc));
    return c;
  }
  c.http2 = (info->features & CURL_VERSION_HTTP2) != 0;
  c.ok = true;
  return c;
}

const Curl& Lib() {
  static const Curl curl = Open();
  return curl;
}

}  // namespace

namespace kav::http {

Result<void> CheckLibcurl(unsigned versionNum, std::string_view version,
                          std::string_view sslVersion, int features) {
  constexpr unsigned kMinimum = 0x075500;  // 7.85.0
  if (versionNum < kMinimum) {
    return Errorf("libcurl {} is too old: 7.85.0 or later is needed", EscapeControls(version));
  }
  const std::string openssl = fmt::format("OpenSSL/{}.", OPENSSL_VERSION_MAJOR);
  if ((features & CURL_VERSION_SSL) == 0 || sslVersion.empty()) {
    return Errorf("libcurl {} has no TLS back end: one built with OpenSSL {} is needed",
                  EscapeControls(version), OPENSSL_VERSION_MAJOR);
  }
  if (!sslVersion.starts_with(openssl)) {
    return Errorf("libcurl {} uses {} for TLS: one built with OpenSSL {} is needed",
                  EscapeControls(version), EscapeControls(sslVersion), OPENSSL_VERSION_MAJOR);
  }
  if ((features & CURL_VERSION_LIBZ) == 0) {
    return Errorf("libcurl {} was built without zlib: gzip answers could not be read",
                  EscapeControls(version));
  }
  return {};
}

Result<void> LoadLibcurl() { return Lib().status; }

bool LibcurlHasHTTP2() { return Lib().ok && Lib().http2; }

}  // namespace kav::http

extern "C" {

CURL* curl_easy_init() { return Lib().ok ? Lib().easy_init() : nullptr; }

void curl_easy_cleanup(CURL* h) {
  if (Lib().ok) Lib().easy_cleanup(h);
}

CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  if (!Lib().ok) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return Lib().easy_setopt(h, option, arg);
}

CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  if (!Lib().ok) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return Lib().easy_getinfo(h, info, arg);
}

CURLcode curl_easy_perform(CURL* h) { return Lib().ok ? Lib().easy_perform(h) : CURLE_FAILED_INIT; }

const char* curl_easy_strerror(CURLcode code) {
  return Lib().ok ? Lib().easy_strerror(code) : "libcurl could not be loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* s) {
  return Lib().ok ? Lib().slist_append(list, s) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (Lib().ok) Lib().slist_free_all(list);
}

}  // extern "C"
