/*
 * Reads a kubeconfig YAML document into a Config, then turns its current context into the
 * RestConfig an API client needs. ParseConfig loads the YAML and walks the clusters, users and
 * contexts lists through namedList. Each entry goes to parseCluster, parseUser or parseContext,
 * which are built on the scalar, boolean, strings and data readers; these carry a dotted place
 * string, so any error names the exact field. Relative file paths are made absolute while parsing,
 * but files are only read later, in ClientConfig. ClientConfig checks the context, cluster and
 * user in a fixed order, loads the PEM and token files, and settles the server URL; it runs the
 * exec plugin last, so the plugin's output can override static credentials.
 */
#include "kube/kubeconfig.hpp"

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <filesystem>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "kube/base64.hpp"
#include "kube/exec_plugin.hpp"

namespace kav::kube {

namespace {

// Field readers: a missing or null member leaves the field empty; a member of the
// wrong shape fails with its place in the file ("clusters[0].cluster.server: ...").

Result<std::string> scalar(const YAML::Node& node, const std::string& where) {
  // A missing member or an explicit null both give an empty string, so "server: ~" and no server
  // key read the same.
  if (!node || node.IsNull()) return std::string();
  // Only mappings and sequences are rejected; a number or boolean is still a scalar and comes back
  // as its text, for example "443" or "true".
  if (!node.IsScalar()) return Errorf("{}: expected a string", where);
  return node.Scalar();
}

// Absent or null means false; any other scalar must be one of the bool spellings that yaml-cpp's
// conversion accepts, otherwise the field fails.
Result<bool> boolean(const YAML::Node& node, const std::string& where) {
  if (!node || node.IsNull()) return false;
  bool v = false;
  if (!node.IsScalar() || !YAML::convert<bool>::decode(node, v)) {
    return Errorf("{}: expected a boolean", where);
  }
  return v;
}

// Each element goes through scalar, so a null element becomes an empty string and a nested list
// fails with its index, such as "users[0].user.exec.args[2]: expected a string".
Result<std::vector<std::string>> strings(const YAML::Node& node, const std::string& where) {
  std::vector<std::string> out;
  if (!node || node.IsNull()) return out;
  if (!node.IsSequence()) return Errorf("{}: expected a list", where);
  for (std::size_t i = 0; i < node.size(); ++i) {
    auto s = scalar(node[i], fmt::format("{}[{}]", where, i));
    if (!s) return Fail(s.error());
    out.push_back(*s);
  }
  return out;
}

// Base64 member decoded into PEM text.
Result<std::string> data(const YAML::Node& node, const std::string& where) {
  auto s = scalar(node, where);
  if (!s) return s;
  auto decoded = Base64Decode(*s);
  // The decode error is prefixed with the field's place, so a bad certificate-authority-data names
  // its cluster entry.
  if (!decoded) return WrapFail(where, decoded.error());
  return decoded;
}

// An empty path stays empty so it still means "not set", and absolute paths are untouched; for
// example "../ca.crt" with dir "/home/u/.kube" becomes "/home/u/ca.crt".
std::string resolve(const std::string& path, const std::string& dir) {
  if (path.empty() || path.starts_with('/')) return path;
  return (std::filesystem::path(dir) / path).lexically_normal().string();
}

// Evaluates expr once, returns its error from the enclosing function unchanged, and otherwise
// moves the value into var; the do/while(0) lets it act as one statement after an if.
#define KAV_TRY(var, expr)                  \
  do {                                      \
    auto kav_r = (expr);                    \
    if (!kav_r) return Fail(kav_r.error()); \
    var = std::move(*kav_r);                \
  } while (0)

Result<Cluster> parseCluster(const YAML::Node& n, const std::string& w, const std::string& dir) {
  Cluster c;
  // A null section such as "cluster:" with nothing after it passes and yields a Cluster with every
  // field empty; ClientConfig then reports the missing server.
  if (n && !n.IsNull() && !n.IsMap()) return Errorf("{}: expected a mapping", w);
  KAV_TRY(c.Server, scalar(n["server"], w + ".server"));
  KAV_TRY(c.TLSServerName, scalar(n["tls-server-name"], w + ".tls-server-name"));
  KAV_TRY(c.InsecureSkipTLSVerify,
          boolean(n["insecure-skip-tls-verify"], w + ".insecure-skip-tls-verify"));
  KAV_TRY(c.CertificateAuthority, scalar(n["certificate-authority"], w + ".certificate-authority"));
  KAV_TRY(c.CertificateAuthorityData,
          data(n["certificate-authority-data"], w + ".certificate-authority-data"));
  KAV_TRY(c.ProxyURL, scalar(n["proxy-url"], w + ".proxy-url"));
  // Only the path is resolved here; the CA file itself is read in ClientConfig, and only when no
  // inline data is given.
  c.CertificateAuthority = resolve(c.CertificateAuthority, dir);
  return c;
}

Result<ExecConfig> parseExec(const YAML::Node& n, const std::string& w, const std::string& dir) {
  ExecConfig e;
  // Unlike the other sections, null is not accepted, but parseUser only calls this when exec is
  // present and not null.
  if (!n.IsMap()) return Errorf("{}: expected a mapping", w);
  KAV_TRY(e.APIVersion, scalar(n["apiVersion"], w + ".apiVersion"));
  KAV_TRY(e.Command, scalar(n["command"], w + ".command"));
  KAV_TRY(e.Args, strings(n["args"], w + ".args"));
  KAV_TRY(e.InstallHint, scalar(n["installHint"], w + ".installHint"));
  KAV_TRY(e.ProvideClusterInfo, boolean(n["provideClusterInfo"], w + ".provideClusterInfo"));
  KAV_TRY(e.InteractiveMode, scalar(n["interactiveMode"], w + ".interactiveMode"));
  // Entries keep their file order; an entry without a value gets an empty Value, and an entry
  // without a name gets an empty Name.
  if (auto env = n["env"]; env && !env.IsNull()) {
    if (!env.IsSequence()) return Errorf("{}.env: expected a list", w);
    for (std::size_t i = 0; i < env.size(); ++i) {
      std::string at = fmt::format("{}.env[{}]", w, i);
      if (!env[i].IsMap()) return Errorf("{}: expected a mapping", at);
      ExecEnvVar v;
      KAV_TRY(v.Name, scalar(env[i]["name"], at + ".name"));
      KAV_TRY(v.Value, scalar(env[i]["value"], at + ".value"));
      e.Env.push_back(std::move(v));
    }
  }
  // A command named by a path (not looked up on PATH) is relative to the file.
  if (e.Command.find('/') != std::string::npos) e.Command = resolve(e.Command, dir);
  return e;
}

Result<AuthInfo> parseUser(const YAML::Node& n, const std::string& w, const std::string& dir) {
  AuthInfo u;
  if (n && !n.IsNull() && !n.IsMap()) return Errorf("{}: expected a mapping", w);
  KAV_TRY(u.ClientCertificate, scalar(n["client-certificate"], w + ".client-certificate"));
  KAV_TRY(u.ClientCertificateData,
          data(n["client-certificate-data"], w + ".client-certificate-data"));
  KAV_TRY(u.ClientKey, scalar(n["client-key"], w + ".client-key"));
  KAV_TRY(u.ClientKeyData, data(n["client-key-data"], w + ".client-key-data"));
  KAV_TRY(u.Token, scalar(n["token"], w + ".token"));
  KAV_TRY(u.TokenFile, scalar(n["tokenFile"], w + ".tokenFile"));
  KAV_TRY(u.Username, scalar(n["username"], w + ".username"));
  KAV_TRY(u.Password, scalar(n["password"], w + ".password"));
  // Only the provider's name is kept, so that ClientConfig can reject the section.
  if (auto ap = n["auth-provider"]; ap && !ap.IsNull()) {
    if (!ap.IsMap()) return Errorf("{}.auth-provider: expected a mapping", w);
    KAV_TRY(u.AuthProvider, scalar(ap["name"], w + ".auth-provider.name"));
    // The placeholder keeps the field non-empty for a nameless provider; otherwise the section
    // would be silently ignored instead of rejected.
    if (u.AuthProvider.empty()) u.AuthProvider = "(unnamed)";
  }
  // Exec stays nullopt unless the section holds something, and ClientConfig runs a plugin only
  // when it is set.
  if (auto ex = n["exec"]; ex && !ex.IsNull()) {
    KAV_TRY(u.Exec, parseExec(ex, w + ".exec", dir));
  }
  u.ClientCertificate = resolve(u.ClientCertificate, dir);
  u.ClientKey = resolve(u.ClientKey, dir);
  u.TokenFile = resolve(u.TokenFile, dir);
  return u;
}

// The cluster and user names are not checked against the lists here; ClientConfig checks them for
// the current context only.
Result<Context> parseContext(const YAML::Node& n, const std::string& w) {
  Context c;
  if (n && !n.IsNull() && !n.IsMap()) return Errorf("{}: expected a mapping", w);
  KAV_TRY(c.Cluster, scalar(n["cluster"], w + ".cluster"));
  KAV_TRY(c.AuthInfo, scalar(n["user"], w + ".user"));
  KAV_TRY(c.Namespace, scalar(n["namespace"], w + ".namespace"));
  return c;
}

// Walks one named list ("clusters", "users", "contexts"): entries {name, <field>: {...}}.
template <class T, class Parse>
Result<void> namedList(const YAML::Node& root, const char* list, const char* field,
                       std::map<std::string, T>& out, Parse&& parse) {
  // A missing or null list is accepted as empty. Errors name the entry by index, for example
  // "clusters[1].cluster.server: expected a string".
  YAML::Node seq = root[list];
  if (!seq || seq.IsNull()) return {};
  if (!seq.IsSequence()) return Errorf("{}: expected a list", list);
  for (std::size_t i = 0; i < seq.size(); ++i) {
    std::string at = fmt::format("{}[{}]", list, i);
    if (!seq[i].IsMap()) return Errorf("{}: expected a mapping", at);
    std::string name;
    KAV_TRY(name, scalar(seq[i]["name"], at + ".name"));
    T value;
    KAV_TRY(value, parse(seq[i][field], at + "." + field));
    // Assigning by name means a later duplicate replaces the earlier one. An entry without a name
    // is stored under the empty key.
    out[name] = std::move(value);
  }
  return {};
}

Result<std::string> readInto(const std::string& what, const std::string& path,
                             const std::string& owner) {
  auto text = ReadFile(path);
  // The message names the field and its owner, for example "unable to read client-key /x/key.pem
  // for user ... : <reason>".
  if (!text) return Errorf("unable to read {} for {}: {}", what, owner, text.error().Message());
  return text;
}

bool hasScheme(std::string_view url, std::string_view* scheme) {
  auto pos = url.find("://");
  if (pos == std::string_view::npos) return false;
  *scheme = url.substr(0, pos);
  return true;
}

}  // namespace

Result<std::string> KubeconfigPath() {
  if (const char* v = std::getenv("KUBECONFIG"); v && *v) return std::string(v);
  const char* home = std::getenv("HOME");
  // An empty HOME counts as undefined, the same as a missing one.
  if (!home || !*home) return Errorf("$HOME is not defined");
  return (std::filesystem::path(home) / ".kube" / "config").lexically_normal().string();
}

Result<Config> ParseConfig(std::string_view text, const std::string& dir) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    // yaml-cpp counts lines from zero, so one is added; with no position available, only the
    // message is given.
    if (e.mark.is_null()) return Errorf("yaml: {}", e.msg);
    return Errorf("yaml: line {}: {}", e.mark.line + 1, e.msg);
  }
  Config config;
  // An empty document gives an empty Config, which ClientConfig reports as "no configuration has
  // been provided".
  if (!root || root.IsNull()) return config;
  if (!root.IsMap()) return Errorf("expected a mapping at the top level");
  // Node access during the walk can still throw; those errors have no line number.
  try {
    KAV_TRY(config.CurrentContext, scalar(root["current-context"], "current-context"));
    // The lists are read in the order clusters, users, contexts, and the first failure skips the
    // rest.
    auto r = namedList(
        root, "clusters", "cluster", config.Clusters,
        [&](const YAML::Node& n, const std::string& w) { return parseCluster(n, w, dir); });
    if (r) {
      r = namedList(
          root, "users", "user", config.AuthInfos,
          [&](const YAML::Node& n, const std::string& w) { return parseUser(n, w, dir); });
    }
    if (r) {
      r = namedList(root, "contexts", "context", config.Contexts,
                    [&](const YAML::Node& n, const std::string& w) { return parseContext(n, w); });
    }
    if (!r) return Fail(r.error());
  } catch (const YAML::Exception& e) {
    return Errorf("yaml: {}", e.msg);
  }
  return config;
}

Result<Config> LoadFromFile(const std::string& path) {
  struct stat st {};
  // The stat comes first so that a missing file fails with a stat error rather than a read error.
  if (stat(path.c_str(), &st) != 0) return Fail(SysError("stat", path));
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  std::error_code ec;
  std::string dir = std::filesystem::absolute(path, ec).parent_path().string();
  // If the absolute form cannot be built, the path's own parent is used; for a bare "config" that
  // is empty, and relative paths then stay relative to the working directory.
  if (ec) dir = std::filesystem::path(path).parent_path().string();
  auto config = ParseConfig(*text, dir);
  if (!config)
    return Errorf("error loading config file \"{}\": {}", path, config.error().Message());
  return config;
}

// The checks run in this order: context, cluster, server, user, TLS, proxy, static credentials,
// server scheme, plugin. Most messages start with "invalid configuration: ", but file read errors
// and plugin errors keep their own wording.
Result<RestConfig> ClientConfig(const Config& config) {
  auto invalid = [](std::string msg) { return Fail(Error("invalid configuration: " + msg)); };
  if (config.CurrentContext.empty()) {
    // A completely empty file is told apart from one that only lacks current-context.
    if (config.Clusters.empty() && config.Contexts.empty() && config.AuthInfos.empty()) {
      return invalid("no configuration has been provided");
    }
    return invalid("no current context is set");
  }
  auto ctx = config.Contexts.find(config.CurrentContext);
  if (ctx == config.Contexts.end()) {
    return invalid("context was not found for specified context: " + config.CurrentContext);
  }
  const std::string& ctxName = ctx->first;
  auto cl = config.Clusters.find(ctx->second.Cluster);
  if (cl == config.Clusters.end()) {
    return invalid(fmt::format("cluster {} was not found for context {}",
                               Quote(ctx->second.Cluster), Quote(ctxName)));
  }
  const Cluster& cluster = cl->second;
  std::string clusterOwner = "cluster " + Quote(cl->first);
  if (cluster.Server.empty()) return invalid("no server found for " + clusterOwner);

  // A context without a user gets an empty AuthInfo, which means no credentials and no plugin.
  AuthInfo user;
  std::string userOwner = "user " + Quote(ctx->second.AuthInfo);
  if (!ctx->second.AuthInfo.empty()) {
    auto u = config.AuthInfos.find(ctx->second.AuthInfo);
    if (u == config.AuthInfos.end()) {
      return invalid(fmt::format("user {} was not found for context {}",
                                 Quote(ctx->second.AuthInfo), Quote(ctxName)));
    }
    user = u->second;
  }

  RestConfig rc;
  rc.TLSServerName = cluster.TLSServerName;
  rc.Insecure = cluster.InsecureSkipTLSVerify;
  rc.ProxyURL = cluster.ProxyURL;
  // The conflict is checked before any CA file is read, so an unreadable file cannot hide it.
  if (rc.Insecure &&
      (!cluster.CertificateAuthority.empty() || !cluster.CertificateAuthorityData.empty())) {
    return invalid("specifying a root certificates file with the insecure flag is not allowed");
  }
  // Inline data takes precedence; the path is read only when the data field is empty. The client
  // certificate, key and token follow the same rule below.
  if (!cluster.CertificateAuthorityData.empty()) {
    rc.CAData = cluster.CertificateAuthorityData;
  } else if (!cluster.CertificateAuthority.empty()) {
    auto ca = readInto("certificate-authority " + cluster.CertificateAuthority,
                       cluster.CertificateAuthority, clusterOwner);
    if (!ca) return Fail(ca.error());
    rc.CAData = *ca;
  }
  if (!rc.ProxyURL.empty()) {
    std::string_view scheme;
    if (!hasScheme(rc.ProxyURL, &scheme) ||
        !(scheme == "http" || scheme == "https" || scheme == "socks5")) {
      return invalid(fmt::format("proxy-url {} of {}: the scheme must be http, https or socks5",
                                 Quote(rc.ProxyURL), clusterOwner));
    }
  }

  // Static credentials.
  if (!user.AuthProvider.empty()) {
    return invalid(
        fmt::format("the auth-provider {} of {} is not supported; use an exec credential plugin",
                    Quote(user.AuthProvider), userOwner));
  }
  // A certificate and key must come together, each from either inline data or a file.
  bool hasCert = !user.ClientCertificate.empty() || !user.ClientCertificateData.empty();
  bool hasKey = !user.ClientKey.empty() || !user.ClientKeyData.empty();
  if (hasCert && !hasKey) {
    return invalid(
        fmt::format("client-key-data or client-key must be specified for {} to use the clientCert "
                    "authentication method",
                    userOwner));
  }
  if (hasKey && !hasCert) {
    return invalid(
        fmt::format("client-certificate-data or client-certificate must be specified for {} to use "
                    "the clientCert authentication method",
                    userOwner));
  }
  bool hasToken = !user.Token.empty() || !user.TokenFile.empty();
  bool hasBasic = !user.Username.empty() || !user.Password.empty();
  // Token and basic auth exclude each other, but a client certificate may be combined with either
  // one.
  if (hasToken && hasBasic) {
    return invalid(
        fmt::format("more than one authentication method found for {}; found token and basic auth, "
                    "only one is allowed",
                    userOwner));
  }
  if (!user.ClientCertificateData.empty()) {
    rc.CertData = user.ClientCertificateData;
  } else if (!user.ClientCertificate.empty()) {
    auto cert =
        readInto("client-certificate " + user.ClientCertificate, user.ClientCertificate, userOwner);
    if (!cert) return Fail(cert.error());
    rc.CertData = *cert;
  }
  if (!user.ClientKeyData.empty()) {
    rc.KeyData = user.ClientKeyData;
  } else if (!user.ClientKey.empty()) {
    auto key = readInto("client-key " + user.ClientKey, user.ClientKey, userOwner);
    if (!key) return Fail(key.error());
    rc.KeyData = *key;
  }
  if (!user.Token.empty()) {
    rc.BearerToken = user.Token;
  } else if (!user.TokenFile.empty()) {
    auto token = readInto("tokenFile " + user.TokenFile, user.TokenFile, userOwner);
    if (!token) return Fail(token.error());
    // Whitespace around the file's content, such as a trailing newline, is trimmed; an inline
    // token is used exactly as written.
    rc.BearerToken = std::string(TrimSpace(*token));
  }
  rc.Username = user.Username;
  rc.Password = user.Password;

  // The server URL; without a scheme it is https when TLS is configured, as other
  // Kubernetes clients read it.
  std::string_view scheme;
  rc.Host = cluster.Server;
  if (!hasScheme(rc.Host, &scheme)) {
    bool tls = !rc.CAData.empty() || !rc.CertData.empty() || rc.Insecure;
    rc.Host = (tls ? "https://" : "http://") + rc.Host;
    hasScheme(rc.Host, &scheme);
  }
  if (scheme != "https" && scheme != "http") {
    // The message quotes the server as written in the file, not the prefixed form.
    return invalid(fmt::format("server {} of {}: the scheme must be https or http",
                               Quote(cluster.Server), clusterOwner));
  }

  // The plugin runs last, so it sees the final Host and CA. Only non-empty results override: a
  // plugin certificate replaces both the certificate and the key, even when its key is empty.
  if (user.Exec) {
    const ExecConfig& exec = *user.Exec;
    if (exec.Command.empty()) {
      return invalid(fmt::format(
          "command must be specified for {} to use exec authentication plugin", userOwner));
    }
    if (exec.APIVersion.empty()) {
      return invalid(fmt::format(
          "apiVersion must be specified for {} to use exec authentication plugin", userOwner));
    }
    // Only v1 requires interactiveMode; v1beta1 may leave it empty.
    if (exec.APIVersion == "client.authentication.k8s.io/v1" && exec.InteractiveMode.empty()) {
      return invalid(fmt::format(
          "interactiveMode must be specified for {} to use exec authentication plugin", userOwner));
    }
    Cluster info = cluster;
    // The plugin gets the scheme-qualified server URL rather than the raw server value from the
    // file.
    info.Server = rc.Host;
    auto cred = RunExecPlugin(exec, info, rc.CAData);
    if (!cred) return WrapFail("getting credentials", cred.error());
    if (!cred->Token.empty()) rc.BearerToken = cred->Token;
    if (!cred->ClientCertificateData.empty()) {
      rc.CertData = cred->ClientCertificateData;
      rc.KeyData = cred->ClientKeyData;
    }
  }
  return rc;
}

Result<RestConfig> BuildConfigFromFile(const std::string& path) {
  auto config = LoadFromFile(path);
  if (!config) return Fail(config.error());
  return ClientConfig(*config);
}

}  // namespace kav::kube
