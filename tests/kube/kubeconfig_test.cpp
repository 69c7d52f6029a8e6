/*
 * Tests the kubeconfig loader: finding the file from KUBECONFIG or HOME, parsing and validating it
 * into a client config, resolving relative files and inline base64 data, and running exec
 * credential plugins. Each test writes YAML into its own temporary folder with Write or WriteText.
 * It then calls BuildConfigFromFile, or ParseConfig followed by ClientConfig, and compares fields
 * or the exact error text through Err. ScopedEnv changes one environment variable for a block and
 * restores it afterwards. ExecPluginTest adds shell-script plugins that save their arguments, one
 * variable, KUBERNETES_EXEC_INFO and their stdin as files in that folder, so tests can read back
 * what the loader passed.
 */
#include "kube/kubeconfig.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "base/file.hpp"
#include "base/json.hpp"
#include "kube/base64.hpp"
#include "support/process.hpp"

namespace kav::kube {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The temporary ofstream is flushed and closed at the end of its statement, so chmod then sets the
// exact mode of the finished file; 0755 makes plugin scripts executable and 0600 is used for the
// key.
void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
}

// Sets or unsets an environment variable for one scope.
template <class T>
std::string Err(const Result<T>& r) {
  // Gives "<no error>" for a successful result, so an EXPECT_EQ on an error message fails with
  // readable text instead of touching an absent error.
  return r ? std::string("<no error>") : r.error().Message();
}

// Saves the variable's value on construction and puts it back on destruction; the name is kept as
// a pointer, so it must outlive the object, as the string literals used here do.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Read before the change, because setenv or unsetenv below replaces the value.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  // An absent old value means the variable was unset before, so it is removed rather than set to
  // an empty string.
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Each test gets a fresh TempDir, so files written by one test never reach another.
class KubeconfigTest : public ::testing::Test {
 protected:
  // dup2 replaces descriptor 0 for the whole process, so every test in the suite runs plugins with
  // /dev/null as stdin; the "interactive":false expectations and the interactiveMode Always
  // failure depend on this.
  static void SetUpTestSuite() {
    // Plugins decide on interactivity from our standard input; tests run without a terminal.
    int fd = open("/dev/null", O_RDONLY);
    dup2(fd, 0);
    close(fd);
  }

  // Writes a kubeconfig with one context "ctx" joining cluster "c" and user "u".
  std::string Write(const std::string& cluster, const std::string& user,
                    const std::string& extra = "") {
    std::string text =
        "apiVersion: v1\nkind: Config\ncurrent-context: ctx\n"
        "clusters:\n- name: c\n  cluster:\n" +
        Indent(cluster) + "users:\n- name: u\n  user:\n" + Indent(user) +
        "contexts:\n- name: ctx\n  context:\n    cluster: c\n    user: u\n    namespace: "
        "ignored\n" +
        extra;
    // Every call writes the same dir/config, so a later Write replaces the earlier file; the test
    // loops depend on this.
    std::string path = dir / "config";
    WriteText(path, text);
    return path;
  }
  static std::string Indent(const std::string& block) {
    std::string out;
    // A block of "{}" becomes "    {}", giving an empty mapping.
    for (const auto& line : Split(block)) out += "    " + line + "\n";
    return out;
  }
  // A trailing newline adds no empty last line ("a\n" gives ["a"]), empty input gives no lines,
  // and an empty middle line is kept ("a\n\nb" gives ["a", "", "b"]).
  static std::vector<std::string> Split(const std::string& s) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < s.size()) {
      auto end = s.find('\n', start);
      if (end == std::string::npos) end = s.size();
      lines.push_back(s.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

  testing::TempDir dir;
};

TEST_F(KubeconfigTest, PathComesFromKubeconfigTakenWholeOrFromHome) {
  {
    ScopedEnv k("KUBECONFIG", "/a/config:/b/config");
    // The colon-separated list is returned whole, not split into files.
    EXPECT_EQ(KubeconfigPath().value(), "/a/config:/b/config");
  }
  {
    // An empty KUBECONFIG counts as unset and falls back to HOME; the trailing slash of HOME does
    // not produce a double slash.
    ScopedEnv k("KUBECONFIG", "");
    ScopedEnv h("HOME", "/home/someone/");
    EXPECT_EQ(KubeconfigPath().value(), "/home/someone/.kube/config");
  }
  {
    ScopedEnv k("KUBECONFIG", std::nullopt);
    ScopedEnv h("HOME", std::nullopt);
    EXPECT_EQ(Err(KubeconfigPath()), "$HOME is not defined");
  }
}

TEST_F(KubeconfigTest, FilesThatCannotBeLoaded) {
  std::string missing = dir / "nope";
  // A missing file is reported in stat's style, with the path as given.
  EXPECT_EQ(Err(BuildConfigFromFile(missing)), "stat " + missing + ": no such file or directory");
  // A list of two existing files is still one (missing) path.
  std::string a = Write("server: https://a", "token: t");
  std::string joined = a + ":" + a;
  // Although a exists, the joined text is looked up as one file name, which does not exist.
  EXPECT_EQ(Err(BuildConfigFromFile(joined)), "stat " + joined + ": no such file or directory");

  std::string bad = dir / "bad";
  // An unterminated flow sequence is a YAML syntax error; only the prefix is checked, because the
  // rest comes from the parser.
  WriteText(bad, "clusters:\n- name: c\n  cluster: {server: [\n");
  auto err = Err(BuildConfigFromFile(bad));
  EXPECT_THAT(err, StartsWith("error loading config file \"" + bad + "\": yaml: line "));

  WriteText(bad, "- just\n- a list\n");
  EXPECT_EQ(Err(BuildConfigFromFile(bad)),
            "error loading config file \"" + bad + "\": expected a mapping at the top level");
  // Type errors name the offending field by its path within the document.
  WriteText(bad, "clusters:\n- name: c\n  cluster:\n    server: [1, 2]\n");
  EXPECT_EQ(Err(BuildConfigFromFile(bad)), "error loading config file \"" + bad +
                                               "\": clusters[0].cluster.server: expected a string");
  WriteText(bad, "clusters:\n- name: c\n  cluster:\n    insecure-skip-tls-verify: maybe\n");
  EXPECT_THAT(Err(BuildConfigFromFile(bad)),
              HasSubstr("clusters[0].cluster.insecure-skip-tls-verify: expected a boolean"));
}

TEST_F(KubeconfigTest, BadBase64NamesTheField) {
  // The '!' at offset 4 is the first character outside the base64 alphabet, and the error names
  // the field that held it.
  std::string path = Write("server: https://a\ncertificate-authority-data: bm90!", "token: t");
  EXPECT_EQ(Err(BuildConfigFromFile(path)),
            "error loading config file \"" + path +
                "\": clusters[0].cluster.certificate-authority-data: illegal base64 data at input "
                "byte 4");
  path = Write("server: https://a", "client-certificate-data: Y2VydA==\nclient-key-data: a2V");
  EXPECT_THAT(Err(BuildConfigFromFile(path)),
              HasSubstr("users[0].user.client-key-data: illegal base64 data at input byte 0"));
}

TEST_F(KubeconfigTest, ConfigurationErrorsSayWhatIsWrong) {
  struct Case {
    std::string yaml;
    std::string message;
  };
  const std::string cluster = "clusters:\n- name: c\n  cluster:\n    server: https://k\n";
  // Every one of these texts parses; the failure comes only from ClientConfig's validation of the
  // chosen context, cluster and user.
  const std::vector<Case> cases = {
      {"", "invalid configuration: no configuration has been provided"},
      {cluster, "invalid configuration: no current context is set"},
      {cluster + "current-context: other\ncontexts:\n- name: ctx\n  context: {cluster: c}\n",
       "invalid configuration: context was not found for specified context: other"},
      {cluster + "current-context: ctx\ncontexts:\n- name: ctx\n  context: {cluster: d}\n",
       "invalid configuration: cluster \"d\" was not found for context \"ctx\""},
      {cluster +
           "current-context: ctx\ncontexts:\n- name: ctx\n  context: {cluster: c, user: nobody}\n",
       "invalid configuration: user \"nobody\" was not found for context \"ctx\""},
      {"clusters:\n- name: c\n  cluster: {}\ncurrent-context: ctx\ncontexts:\n- name: ctx\n  "
       "context: {cluster: c}\n",
       "invalid configuration: no server found for cluster \"c\""},
      {"clusters:\n- name: c\n  cluster: {server: 'ftp://k'}\ncurrent-context: ctx\ncontexts:\n- "
       "name: ctx\n"
       "  context: {cluster: c}\n",
       "invalid configuration: server \"ftp://k\" of cluster \"c\": the scheme must be https or "
       "http"},
  };
  for (const auto& c : cases) {
    // The folder is passed so that relative file names in the config can be resolved against it.
    auto config = ParseConfig(c.yaml, dir.path());
    ASSERT_TRUE(config) << c.yaml << config.error().Message();
    auto rc = ClientConfig(*config);
    ASSERT_FALSE(rc) << c.yaml;
    EXPECT_EQ(Err(rc), c.message) << c.yaml;
  }
}

TEST_F(KubeconfigTest, ConflictingOrIncompleteCredentialsFail) {
  struct Case {
    std::string cluster, user, message;
  };
  const std::vector<Case> cases = {
      {"server: https://k\ninsecure-skip-tls-verify: true\ncertificate-authority: ca.crt", "",
       "specifying a root certificates file with the insecure flag is not allowed"},
      {"server: https://k", "token: t\nusername: a\npassword: b",
       "more than one authentication method found for user \"u\"; found token and basic auth, only "
       "one is allowed"},
      {"server: https://k", "client-certificate: c.crt",
       "client-key-data or client-key must be specified for user \"u\" to use the clientCert "
       "authentication method"},
      {"server: https://k", "client-key-data: a2V5",
       "client-certificate-data or client-certificate must be specified for user \"u\" to use the "
       "clientCert "
       "authentication method"},
      {"server: https://k", "auth-provider:\n  name: oidc",
       "the auth-provider \"oidc\" of user \"u\" is not supported; use an exec credential plugin"},
      {"server: https://k\nproxy-url: ftp://p", "",
       "proxy-url \"ftp://p\" of cluster \"c\": the scheme must be http, https or socks5"},
      {"server: https://k", "exec:\n  command: x\n  interactiveMode: Never",
       "apiVersion must be specified for user \"u\" to use exec authentication plugin"},
      {"server: https://k", "exec:\n  apiVersion: client.authentication.k8s.io/v1\n  command: x",
       "interactiveMode must be specified for user \"u\" to use exec authentication plugin"},
  };
  for (const auto& c : cases) {
    // An empty user becomes "{}", so the user key holds an empty mapping rather than no value at
    // all.
    auto rc = BuildConfigFromFile(Write(c.cluster, c.user.empty() ? "{}" : c.user));
    ASSERT_FALSE(rc) << c.user;
    EXPECT_EQ(Err(rc), "invalid configuration: " + c.message);
  }
  std::string path = Write("server: https://k\ncertificate-authority: missing-ca.crt", "token: t");
  // The relative certificate-authority name is reported as its full path inside the config folder.
  EXPECT_EQ(Err(BuildConfigFromFile(path)),
            "unable to read certificate-authority " + (dir / "missing-ca.crt") +
                " for cluster \"c\": open " + (dir / "missing-ca.crt") +
                ": no such file or directory");
}

TEST_F(KubeconfigTest, InlineDataIsDecoded) {
  // Inline certificate data is decoded from base64, the server keeps its port and path prefix, and
  // tls-server-name and proxy-url are copied unchanged.
  std::string path = Write("server: https://k.example:6443/prefix\ncertificate-authority-data: " +
                               Base64Encode("CA PEM\n") +
                               "\ntls-server-name: api.internal\nproxy-url: socks5://p:1080",
                           "client-certificate-data: " + Base64Encode("CERT PEM\n") +
                               "\nclient-key-data: " + Base64Encode("KEY PEM\n"));
  auto rc = BuildConfigFromFile(path);
  ASSERT_TRUE(rc) << Err(rc);
  EXPECT_EQ(rc->Host, "https://k.example:6443/prefix");
  EXPECT_EQ(rc->CAData, "CA PEM\n");
  EXPECT_EQ(rc->CertData, "CERT PEM\n");
  EXPECT_EQ(rc->KeyData, "KEY PEM\n");
  EXPECT_EQ(rc->TLSServerName, "api.internal");
  EXPECT_EQ(rc->ProxyURL, "socks5://p:1080");
  EXPECT_FALSE(rc->Insecure);
  EXPECT_EQ(rc->BearerToken, "");
}

TEST_F(KubeconfigTest, RelativeFilesResolveAgainstTheConfigFolder) {
  mkdir((dir / "pki").c_str(), 0755);
  WriteText(dir / "pki/ca.crt", "CA FROM FILE");
  WriteText(dir / "pki/me.crt", "CERT FROM FILE");
  WriteText(dir / "pki/me.key", "KEY FROM FILE", 0600);
  WriteText(dir / "token", "  secret-token\n");
  // Relative names with or without a leading "./" are resolved against the config folder, and the
  // token file's surrounding whitespace is trimmed ("  secret-token\n" becomes "secret-token").
  std::string path =
      Write("server: https://k\ncertificate-authority: pki/ca.crt",
            "client-certificate: pki/me.crt\nclient-key: ./pki/me.key\ntokenFile: token");
  // The working folder must not matter.
  testing::TempDir elsewhere;
  std::string old = std::filesystem::current_path();
  std::filesystem::current_path(elsewhere.path());
  auto rc = BuildConfigFromFile(path);
  // The working folder is restored before any ASSERT, since a failed ASSERT returns from the test
  // and would leave it changed for later tests.
  std::filesystem::current_path(old);
  ASSERT_TRUE(rc) << Err(rc);
  EXPECT_EQ(rc->CAData, "CA FROM FILE");
  EXPECT_EQ(rc->CertData, "CERT FROM FILE");
  EXPECT_EQ(rc->KeyData, "KEY FROM FILE");
  EXPECT_EQ(rc->BearerToken, "secret-token");
}

TEST_F(KubeconfigTest, TokenBasicAuthAndInsecure) {
  WriteText(dir / "token", "from-file");
  // When both are given, the inline token wins over tokenFile.
  auto rc = BuildConfigFromFile(Write("server: https://k", "token: inline\ntokenFile: token"));
  ASSERT_TRUE(rc) << Err(rc);
  EXPECT_EQ(rc->BearerToken, "inline");

  rc = BuildConfigFromFile(
      Write("server: https://k\ninsecure-skip-tls-verify: true", "username: ann\npassword: p@ss"));
  ASSERT_TRUE(rc) << Err(rc);
  EXPECT_TRUE(rc->Insecure);
  EXPECT_EQ(rc->Username, "ann");
  EXPECT_EQ(rc->Password, "p@ss");
  EXPECT_EQ(rc->BearerToken, "");

  // A server without scheme is https once TLS is configured, http otherwise.
  rc = BuildConfigFromFile(Write("server: k:6443\ninsecure-skip-tls-verify: true", "{}"));
  EXPECT_EQ(rc.value().Host, "https://k:6443");
  rc = BuildConfigFromFile(Write("server: localhost:8080", "{}"));
  EXPECT_EQ(rc.value().Host, "http://localhost:8080");
}

// The second entry named b replaces the first, and current-context picks context second, so the
// host and token come from b and y.
TEST_F(KubeconfigTest, CurrentContextChoosesAmongSeveralAndLaterDuplicatesWin) {
  std::string text = R"(current-context: second
clusters:
- name: a
  cluster: {server: "https://a"}
- name: b
  cluster: {server: "https://b-old"}
- name: b
  cluster: {server: "https://b"}
users:
- name: x
  user: {token: tx}
- name: y
  user: {token: ty}
contexts:
- name: first
  context: {cluster: a, user: x}
- name: second
  context: {cluster: b, user: y, namespace: elsewhere}
)";
  auto config = ParseConfig(text, dir.path());
  ASSERT_TRUE(config) << config.error().Message();
  auto rc = ClientConfig(*config);
  ASSERT_TRUE(rc) << Err(rc);
  EXPECT_EQ(rc->Host, "https://b");
  EXPECT_EQ(rc->BearerToken, "ty");
}

// ---- credential plugins ----

class ExecPluginTest : public KubeconfigTest {
 protected:
  // A plugin that records its arguments, a chosen variable and the request, then prints body.
  std::string Plugin(const std::string& name, const std::string& body, int status = 0,
                     const std::string& err = "") {
    std::string path = dir / name;
    // The body is placed in a quoted heredoc, so the shell expands nothing inside it; err is
    // wrapped in single quotes, so it must not contain one. Each run overwrites the record files.
    WriteText(path,
              "#!/bin/sh\n"
              "printf '%s\\n' \"$@\" > \"" +
                  (dir / "args") +
                  "\"\n"
                  "printf '%s' \"$PLUGIN_VAR\" > \"" +
                  (dir / "var") +
                  "\"\n"
                  "printf '%s' \"$KUBERNETES_EXEC_INFO\" > \"" +
                  (dir / "info") +
                  "\"\n"
                  "cat > \"" +
                  (dir / "stdin") + "\"\n" + (err.empty() ? "" : "echo '" + err + "' >&2\n") +
                  "cat <<'JSON'\n" + body +
                  "\nJSON\n"
                  "exit " +
                  std::to_string(status) + "\n",
              0755);
    return path;
  }
  // value() throws when the plugin did not write the file, which fails the test.
  std::string Read(const std::string& name) { return ReadFile(dir / name).value(); }
  static std::string Exec(const std::string& version, const std::string& command,
                          const std::string& more = "") {
    // Extra lines in more must be indented two spaces to stay inside the exec mapping.
    return "exec:\n  apiVersion: client.authentication.k8s.io/" + version +
           "\n  command: " + command + "\n" + more;
  }
};

TEST_F(ExecPluginTest, V1TokenWithArgsEnvAndRequest) {
  Plugin(
      "plugin.sh",
      R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":"tok-1"}})");
  std::string path = Write(
      "server: https://k",
      Exec("v1", "./plugin.sh",
           "  args: [get-token, --cluster=one]\n  env:\n  - name: PLUGIN_VAR\n    value: hello\n"
           "  interactiveMode: IfAvailable\n"));
  auto rc = BuildConfigFromFile(path);
  ASSERT_TRUE(rc) << Err(rc);
  EXPECT_EQ(rc->BearerToken, "tok-1");
  EXPECT_EQ(Read("args"), "get-token\n--cluster=one\n");
  EXPECT_EQ(Read("var"), "hello");
  // The plugin receives nothing on its standard input.
  EXPECT_EQ(Read("stdin"), "");
  // interactive is false because the suite's stdin is /dev/null.
  EXPECT_EQ(
      Read("info"),
      R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1","spec":{"interactive":false}})");
}

TEST_F(ExecPluginTest, V1beta1ClientCertificateAndClusterInfo) {
  Plugin("plugin.sh",
         R"({"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential",
    "status":{"clientCertificateData":"CERT\n","clientKeyData":"KEY\n","expirationTimestamp":"2030-01-01T00:00:00Z"}})");
  std::string path =
      Write("server: https://k:6443\ncertificate-authority-data: " + Base64Encode("CA") +
                "\ntls-server-name: api",
            "token: static\n" + Exec("v1beta1", dir / "plugin.sh", "  provideClusterInfo: true\n"));
  auto rc = BuildConfigFromFile(path);
  ASSERT_TRUE(rc) << Err(rc);
  EXPECT_EQ(rc->CertData, "CERT\n");
  EXPECT_EQ(rc->KeyData, "KEY\n");
  EXPECT_EQ(rc->BearerToken, "static");
  auto info = json::Unmarshal(Read("info")).value();
  // provideClusterInfo adds spec.cluster with the server, the tls-server-name and the CA data
  // re-encoded as base64 (Base64Encode("CA") gives "Q0E=").
  EXPECT_EQ(
      json::Marshal(info["spec"]),
      R"({"cluster":{"server":"https://k:6443","tls-server-name":"api","certificate-authority-data":"Q0E="},)"
      R"("interactive":false})");
}

TEST_F(ExecPluginTest, PluginFoundOnPath) {
  Plugin(
      "kav-test-credential",
      R"({"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential","status":{"token":"p"}})");
  // The plugin folder is put first on PATH, so a bare command name finds the script.
  ScopedEnv path("PATH", dir.path() + ":" + std::getenv("PATH"));
  auto rc = BuildConfigFromFile(Write("server: https://k", Exec("v1beta1", "kav-test-credential")));
  ASSERT_TRUE(rc) << Err(rc);
  EXPECT_EQ(rc->BearerToken, "p");
}

TEST_F(ExecPluginTest, FailuresAreExplained) {
  const std::string good =
      R"("apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential")";
  struct Case {
    std::string body;
    int status;
    std::string stderrText;
    std::string message;
  };
  const std::string plugin = dir / "plugin.sh";
  // Each case rewrites plugin.sh and the config before the call, and messages are compared by
  // prefix, because JSON decoding errors carry extra detail from the decoder. A nonzero exit
  // quotes the plugin's stderr, and a number where the token string belongs fails decoding.
  const std::vector<Case> cases = {
      {"{}", 3, "token expired, run login",
       "exec: executable " + plugin + " failed with exit code 3: token expired, run login"},
      {"not json", 0, "", "exec: decoding stdout: "},
      {R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":"t"}})",
       0, "",
       "exec plugin is configured to use API version client.authentication.k8s.io/v1beta1, plugin "
       "returned version "
       "client.authentication.k8s.io/v1"},
      {"{" + good + "}", 0, "", "exec plugin didn't return a status field"},
      {"{" + good + R"(,"status":{}})", 0, "",
       "exec plugin didn't return a token or cert/key pair"},
      {"{" + good + R"(,"status":{"clientCertificateData":"C"}})", 0, "",
       "exec plugin returned only certificate or key, not both"},
      {"{" + good + R"(,"status":{"token":7}})", 0, "", "exec: decoding stdout: "},
  };
  for (const auto& c : cases) {
    Plugin("plugin.sh", c.body, c.status, c.stderrText);
    auto rc = BuildConfigFromFile(Write("server: https://k", Exec("v1beta1", "./plugin.sh")));
    ASSERT_FALSE(rc) << c.body;
    EXPECT_THAT(Err(rc), StartsWith("getting credentials: " + c.message)) << c.body;
  }

  auto rc =
      BuildConfigFromFile(Write("server: https://k", Exec("v1beta1", "kav-no-such-plugin",
                                                          "  installHint: install it with apt\n")));
  // When the executable is not found, installHint follows the message after a blank line.
  EXPECT_EQ(
      Err(rc),
      "getting credentials: exec: executable kav-no-such-plugin not found\n\ninstall it with apt");
  // The interactivity check fails before the command "x" is looked up, because stdin is not a
  // terminal.
  rc = BuildConfigFromFile(
      Write("server: https://k", Exec("v1", "x", "  interactiveMode: Always\n")));
  EXPECT_EQ(Err(rc),
            "getting credentials: exec plugin cannot support interactive mode: standard input is "
            "not a terminal");
  // Only the v1 and v1beta1 exec API versions are accepted.
  rc = BuildConfigFromFile(Write("server: https://k", Exec("v1alpha1", "x")));
  EXPECT_EQ(Err(rc),
            "getting credentials: exec plugin: invalid apiVersion "
            "\"client.authentication.k8s.io/v1alpha1\"");
}

}  // namespace
}  // namespace kav::kube
