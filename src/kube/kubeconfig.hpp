#pragma once
// The kubeconfig file: clusters, users and contexts, and the client configuration that
// its current context selects (server, TLS trust and identity, credentials).
//
// Relative file paths in the file (certificate-authority, client-certificate,
// client-key, tokenFile, and an exec command that holds a "/") resolve against the
// folder of the file. The "-data" fields hold base64 in the file and are kept
// decoded here. Nothing is read from the network.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kav::kube {

struct Cluster {
  std::string Server;
  std::string TLSServerName;
  bool InsecureSkipTLSVerify = false;
  std::string CertificateAuthority;      // path
  std::string CertificateAuthorityData;  // PEM, decoded
  std::string ProxyURL;
};

struct ExecEnvVar {
  std::string Name;
  std::string Value;
};

/// A credential plugin: a program that prints an ExecCredential on its standard output.
struct ExecConfig {
  std::string APIVersion;  // client.authentication.k8s.io/v1 or /v1beta1
  std::string Command;
  std::vector<std::string> Args;
  std::vector<ExecEnvVar> Env;
  std::string InstallHint;
  bool ProvideClusterInfo = false;
  std::string InteractiveMode;  // Never, IfAvailable, Always ("" in v1beta1 = IfAvailable)
};

struct AuthInfo {
  std::string ClientCertificate;      // path
  std::string ClientCertificateData;  // PEM, decoded
  std::string ClientKey;              // path
  std::string ClientKeyData;          // PEM, decoded
  std::string Token;
  std::string TokenFile;  // path
  std::string Username;
  std::string Password;
  std::optional<ExecConfig> Exec;
  std::string AuthProvider;  // name of an auth-provider section, which is not supported
};

struct Context {
  std::string Cluster;
  std::string AuthInfo;
  std::string Namespace;
};

/// A parsed kubeconfig; when a name appears twice in a list, the later entry wins.
struct Config {
  std::string CurrentContext;
  std::map<std::string, Cluster> Clusters;
  std::map<std::string, AuthInfo> AuthInfos;
  std::map<std::string, Context> Contexts;
};

/// The path of the kubeconfig file: $KUBECONFIG when set and not empty, taken whole
/// as one path (a ":"-separated list is not split), else $HOME/.kube/config. Fails
/// with "$HOME is not defined" when neither is available.
Result<std::string> KubeconfigPath();

/// Parses kubeconfig text; relative paths resolve against dir. Messages name the
/// offending entry ("user \"admin\": client-key-data: illegal base64 data ...").
Result<Config> ParseConfig(std::string_view text, const std::string& dir);

/// Reads and parses a kubeconfig file. A missing file fails as
/// "stat <path>: no such file or directory"; a file that cannot be parsed as
/// "error loading config file \"<path>\": <reason>".
Result<Config> LoadFromFile(const std::string& path);

/// What the API client needs to reach and authenticate to the cluster of one context.
/// Certificate files are read into the PEM fields.
struct RestConfig {
  std::string Host;  // base URL: scheme, host, port and an optional path prefix
  std::string TLSServerName;
  bool Insecure = false;
  std::string CAData;    // PEM; empty = the system's trust store
  std::string CertData;  // client certificate, PEM
  std::string KeyData;   // its private key, PEM
  std::string BearerToken;
  std::string Username;
  std::string Password;
  std::string ProxyURL;  // replaces the environment's proxies when set
};

/// The client configuration of the current context. Fails with a message that says
/// what is wrong: no current context, a context, cluster or user that is not there,
/// a cluster without server, unreadable certificate or token files, both a token and
/// a user name, a CA together with insecure-skip-tls-verify, or a failed plugin.
Result<RestConfig> ClientConfig(const Config& config);

/// LoadFromFile, then ClientConfig: the configuration the command-line tools use.
Result<RestConfig> BuildConfigFromFile(const std::string& path);

}  // namespace kav::kube
