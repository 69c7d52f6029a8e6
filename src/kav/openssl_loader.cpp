// OpenSSL, loaded when the program first calls into it instead of when kav starts.
//
// Loading and relocating libssl and libcrypto was the largest part of the start-up time
// of every command, including the many that never use them. So kav is linked against
// stubs instead (openssl_stubs.S): one for each function the OpenSSL found at build time
// exports, each jumping through a slot of its own. A slot starts empty; the first call
// through it comes here, which opens libssl (and with it libcrypto) once, looks the
// function up and fills the slot; the stub then jumps to the function with the caller's
// arguments as they were. A later call costs one indirect jump.

#include <dlfcn.h>
#include <openssl/opensslv.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The names, one after the other, each ended by a NUL: one string, no relocations.
#define KAV_OPENSSL_FN(name) #name "\0"
constexpr char kNames[] =
#include "openssl_functions.inc"
    ;
#undef KAV_OPENSSL_FN
#define KAV_OPENSSL_FN(name) +1
constexpr std::size_t kCount = 0
#include "openssl_functions.inc"
    ;
#undef KAV_OPENSSL_FN

[[noreturn]] void Fail(const std::string& message) {
  std::fflush(stdout);
  std::fputs((message + "\n").c_str(), stderr);
  std::exit(1);
}

struct Lib {
  void* handle = nullptr;
  std::vector<const char*> names;  // by stub index
};

const Lib& Open() {
  static const Lib lib = [] {
    const std::string soname = "libssl.so." + std::to_string(OPENSSL_VERSION_MAJOR);
    Lib l;
    l.handle = dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!l.handle) {
      const char* why = dlerror();
      Fail("OpenSSL (" + soname + ") could not be loaded: " + (why ? why : "unknown error"));
    }
    l.names.reserve(kCount);
    for (const char* p = kNames; l.names.size() < kCount; p += std::strlen(p) + 1) l.names.push_back(p);
    return l;
  }();
  return lib;
}

}  // namespace

extern "C" {

// The stubs' slots, read by openssl_stubs.S.
__attribute__((visibility("hidden"))) void* kav_openssl_slots[kCount];

// Called by the stub of function `index` while its slot is empty: returns the function.
__attribute__((visibility("hidden"))) void* kav_openssl_resolve(std::size_t index) {
  const Lib& lib = Open();  // once, thread-safe
  void* fn = dlsym(lib.handle, lib.names[index]);
  if (!fn) Fail(std::string("OpenSSL lacks the function ") + lib.names[index]);
  __atomic_store_n(&kav_openssl_slots[index], fn, __ATOMIC_RELEASE);
  return fn;
}

}  // extern "C"
