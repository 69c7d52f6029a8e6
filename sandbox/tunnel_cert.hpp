#pragma once
// Certificates of the sandbox tunnel server, made fresh at every start.
//
// A private CA signs one server certificate valid for the tunnel host, every name one
// label below it ("*.<host>", where the HTTP tunnels live) and the loopback addresses. The
// CA certificate is what a client must trust (SSL_CERT_FILE); its key is dropped after
// signing, so nothing else can ever be signed with it.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kav::sandbox {

struct TunnelCertificates {
  std::string CACertPEM;    // the CA certificate, to be trusted by clients
  std::string CertPEM;      // the server certificate
  std::string KeyPEM;       // the server certificate's private key (PKCS#8)
  std::vector<std::string> Names;  // subject alternative names, as written ("DNS:...", "IP:...")
};

/// Makes a CA and a server certificate for host (and "*.<host>", "127.0.0.1", "::1", plus
/// extraNames: DNS names, or IP addresses in text form). Valid from an hour ago for a year.
Result<TunnelCertificates> GenerateTunnelCertificates(std::string_view host,
                                                      const std::vector<std::string>& extraNames = {});

}  // namespace kav::sandbox
