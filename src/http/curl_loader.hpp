#pragma once
// The libcurl the HTTP client runs on: opened on first use and checked once.

#include <string_view>

#include "base/error.hpp"

namespace kav::http {

/// What the client needs of libcurl: version 7.85.0 or later (the protocol lists it sets),
/// zlib (gzip answers) and OpenSSL of our own major version as its TLS back end (the
/// client hands OpenSSL objects to libcurl and gets OpenSSL's SSL_CTX back). versionNum is
/// libcurl's 0xXXYYZZ, version its text, sslVersion the back end's ("OpenSSL/3.0.15"), or
/// "" without one; features its CURL_VERSION_* bits.
Result<void> CheckLibcurl(unsigned versionNum, std::string_view version,
                          std::string_view sslVersion, int features);

/// Opens libcurl (once per process), selects its OpenSSL back end where it has several,
/// checks it with CheckLibcurl and initialises it. Every later call returns the first
/// answer. Thread-safe.
Result<void> LoadLibcurl();

/// Whether the loaded libcurl speaks HTTP/2 (false before a successful LoadLibcurl).
bool LibcurlHasHTTP2();

}  // namespace kav::http
