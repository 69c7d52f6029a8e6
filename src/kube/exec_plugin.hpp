#pragma once
// Credential plugins: a program named in the kubeconfig prints an ExecCredential
// (client.authentication.k8s.io v1 or v1beta1) with a bearer token or a client
// certificate and key.

#include <string>

#include "base/error.hpp"
#include "kube/kubeconfig.hpp"

namespace kav::kube {

struct ExecCredential {
  std::string Token;
  std::string ClientCertificateData;  // PEM
  std::string ClientKeyData;          // PEM
  std::string ExpirationTimestamp;    // RFC 3339, or empty
};

/// Runs the plugin once and returns what it printed. The plugin gets our environment
/// plus its configured variables and KUBERNETES_EXEC_INFO (the request object, with the
/// cluster when ProvideClusterInfo is set; caData is that cluster's CA in PEM). Its
/// standard input and error are ours when it may be interactive (standard input is a
/// terminal and InteractiveMode is not "Never"); otherwise standard input is empty and
/// its standard error is collected and shown in the failure message.
/// Messages begin with "exec: " ("exec: executable X failed with exit code 1: <stderr>").
Result<ExecCredential> RunExecPlugin(const ExecConfig& exec, const Cluster& cluster,
                                     const std::string& caData);

}  // namespace kav::kube
