/*
 * Generates a throwaway private CA and one server certificate signed by it, each on its own P-256
 * key with SHA-256 signatures, and returns them as PEM text. GenerateTunnelCertificates first
 * collects the subject alternative names. It then builds the self-signed CA through NewKey,
 * NewCert and AddExt, and builds the leaf the same way with the CA as issuer. Finally it
 * serialises both certificates and the leaf key through ToPEM. Every OpenSSL failure becomes an
 * Error through SSLFail. OpenSSL objects sit in unique_ptrs with their matching free function, so
 * each early return releases them.
 */
#include "sandbox/tunnel_cert.hpp"

#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/strings.hpp"

namespace kav::sandbox {
namespace {

// Turns an OpenSSL free function into a unique_ptr deleter, so each alias below frees its object
// with the right call.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;

// Only the oldest queued OpenSSL error is reported. Clearing the rest keeps stale errors from
// showing up in a later, unrelated failure, and with an empty queue the text reads "unknown
// error".
std::unexpected<Error> SSLFail(std::string_view step) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return Errorf("{}: {}", step, buf);
}

Result<KeyPtr> NewKey() {
  // A NIST P-256 key; the CA and the leaf each get a separate one.
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return SSLFail("generate key");
  return key;
}

// Adds one extension written in OpenSSL config syntax, such as "critical,CA:FALSE". The issuer is
// set in the context so that "keyid:always" can take the CA's subject key identifier.
Result<void> AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return SSLFail("certificate extension " + value);
  // A position of -1 appends the extension; the local extension is freed whether or not the add
  // succeeded.
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return SSLFail("add certificate extension");
  return {};
}

// A certificate with a random 127-bit serial, the subject's common name and a validity
// from an hour ago (clock skew between test hosts) to a year ahead.
Result<CertPtr> NewCert(EVP_PKEY* key, const std::string& commonName) {
  CertPtr cert(X509_new());
  // Version value 2 means an X.509 v3 certificate, which the extensions added later require.
  if (!cert || X509_set_version(cert.get(), 2) != 1) return SSLFail("new certificate");
  BnPtr serial(BN_new());
  // BN_rand gives a non-negative number of at most 127 bits, so the serial is positive and fits
  // well under 20 bytes.
  if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return SSLFail("certificate serial");
  }
  // notBefore is now minus 3600 s and notAfter is now plus 31,536,000 s (365 × 86,400).
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600) == nullptr) {
    return SSLFail("certificate validity");
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The subject is O=kav-sandbox plus the given CN; a length of -1 makes OpenSSL read each string
  // up to its NUL.
  if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>("kav-sandbox"), -1, -1,
                                 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                 -1, 0) != 1) {
    return SSLFail("certificate subject");
  }
  if (X509_set_pubkey(cert.get(), key) != 1) return SSLFail("certificate key");
  return cert;
}

// write is any callable that writes to a memory BIO and returns 1 on success. The BIO's bytes are
// copied into a std::string before the BIO is freed.
Result<std::string> ToPEM(auto write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return SSLFail("write PEM");
  char* data = nullptr;
  // BIO_get_mem_data points data into the BIO's own buffer and returns its length.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Uses OpenSSL's own address parser, so any text it accepts as IPv4 or IPv6 becomes an "IP:" entry
// and everything else a "DNS:" entry.
bool IsIPAddress(const std::string& s) {
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(s.c_str());
  if (ip == nullptr) return false;
  ASN1_OCTET_STRING_free(ip);
  return true;
}

}  // namespace

Result<TunnelCertificates> GenerateTunnelCertificates(std::string_view hostIn,
                                                      const std::vector<std::string>& extraNames) {
  // Lower-casing makes names that differ only in case collapse to one entry.
  const std::string host = ToLower(hostIn);
  if (host.empty()) return Errorf("generate certificates: empty host name");

  TunnelCertificates out;
  std::vector<std::string> names;
  auto addName = [&](const std::string& n) {
    std::string entry = (IsIPAddress(n) ? "IP:" : "DNS:") + n;
    for (const auto& have : names) {
      if (have == entry) return;
    }
    names.push_back(std::move(entry));
  };
  addName(host);
  // A wildcard only fits under a DNS name. Host "tun.test" adds "DNS:*.tun.test", which covers
  // exactly one label below.
  if (!IsIPAddress(host)) addName("*." + host);
  addName("127.0.0.1");
  addName("::1");
  for (const auto& n : extraNames) {
    // Empty extra names are skipped rather than becoming bare "DNS:" entries.
    if (!n.empty()) addName(ToLower(n));
  }

  auto caKey = NewKey();
  if (!caKey) return Fail(caKey.error());
  auto ca = NewCert(caKey->get(), "kav-sandbox CA " + host);
  if (!ca) return Fail(ca.error());
  X509* caCert = ca->get();
  // Self-signed: the CA's issuer is its own subject.
  if (X509_set_issuer_name(caCert, X509_get_subject_name(caCert)) != 1) {
    return SSLFail("CA issuer");
  }
  // pathlen:0 lets the CA sign only end-entity certificates, and its key usage is limited to
  // signing certificates and CRLs.
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                            {NID_key_usage, "critical,keyCertSign,cRLSign"},
                            {NID_subject_key_identifier, "hash"}}) {
    if (auto r = AddExt(caCert, caCert, nid, value); !r) return Fail(r.error());
  }
  if (X509_sign(caCert, caKey->get(), EVP_sha256()) == 0) return SSLFail("sign CA certificate");

  auto key = NewKey();
  if (!key) return Fail(key.error());
  auto leaf = NewCert(key->get(), host);
  if (!leaf) return Fail(leaf.error());
  X509* cert = leaf->get();
  // The leaf's issuer is copied from the CA subject so that chain building links the two.
  if (X509_set_issuer_name(cert, X509_get_subject_name(caCert)) != 1) {
    return SSLFail("certificate issuer");
  }
  for (auto [nid, value] :
       {std::pair<int, std::string>{NID_basic_constraints, "critical,CA:FALSE"},
        {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
        {NID_ext_key_usage, "serverAuth"},
        {NID_subject_key_identifier, "hash"},
        {NID_authority_key_identifier, "keyid:always"},
        {NID_subject_alt_name, Join(names, ",")}}) {
    if (auto r = AddExt(cert, caCert, nid, value); !r) return Fail(r.error());
  }
  // Signed with the CA key, which is never serialised; only the CA certificate leaves this
  // function.
  if (X509_sign(cert, caKey->get(), EVP_sha256()) == 0) return SSLFail("sign certificate");

  // All three are serialised before any is checked, so the error returned is the first failure in
  // the order CA, certificate, key.
  auto caPEM = ToPEM([&](BIO* b) { return PEM_write_bio_X509(b, caCert); });
  auto certPEM = ToPEM([&](BIO* b) { return PEM_write_bio_X509(b, cert); });
  // No cipher and no password are given, so the key is written unencrypted.
  auto keyPEM = ToPEM([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key->get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (!caPEM) return Fail(caPEM.error());
  if (!certPEM) return Fail(certPEM.error());
  if (!keyPEM) return Fail(keyPEM.error());
  out.CACertPEM = std::move(*caPEM);
  out.CertPEM = std::move(*certPEM);
  out.KeyPEM = std::move(*keyPEM);
  out.Names = std::move(names);
  return out;
}

}  // namespace kav::sandbox
