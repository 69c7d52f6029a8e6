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

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdint>

static_assert(sizeof(long) == sizeof(void*) && sizeof(curl_off_t) == sizeof(void*),
              "forwarding variadic libcurl options needs an LP64 ABI");

namespace {

struct Curl {
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  bool ok = false;
};

template <class F>
bool Bind(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  return fn != nullptr;
}

const Curl& Lib() {
  static const Curl curl = [] {
    Curl c;
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return c;
    c.ok = Bind(lib, "curl_global_init", c.global_init) && Bind(lib, "curl_easy_init", c.easy_init) &&
           Bind(lib, "curl_easy_cleanup", c.easy_cleanup) && Bind(lib, "curl_easy_setopt", c.easy_setopt) &&
           Bind(lib, "curl_easy_getinfo", c.easy_getinfo) && Bind(lib, "curl_easy_perform", c.easy_perform) &&
           Bind(lib, "curl_easy_strerror", c.easy_strerror) && Bind(lib, "curl_slist_append", c.slist_append) &&
           Bind(lib, "curl_slist_free_all", c.slist_free_all);
    return c;
  }();
  return curl;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) { return Lib().ok ? Lib().global_init(flags) : CURLE_FAILED_INIT; }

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
  return Lib().ok ? Lib().easy_strerror(code) : "libcurl (libcurl.so.4) could not be loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* s) {
  return Lib().ok ? Lib().slist_append(list, s) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (Lib().ok) Lib().slist_free_all(list);
}

}  // extern "C"
