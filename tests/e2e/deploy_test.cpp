// `kav alpha deploy run|ls|rm` run as a user would, against the fake Kubernetes API server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/json.hpp"
#include "kav/build_info.hpp"
#include "kube/fake_apiserver.hpp"
#include "kube/objects.hpp"
#include "support/process.hpp"
#include "support/yaml_json.hpp"
#include "support/pty.hpp"

namespace kav::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test runs kav as a child process against its own fake API server, then inspects the
// requests the server recorded and the objects it holds.
class DeployTest : public ::testing::Test {
 protected:
  // The PKI lives in a suite-level temporary directory and is shared by every test, which each
  // build a new server on it. TearDownTestSuite deletes the directory.
  static void SetUpTestSuite() {
    pkiDir_ = new TempDir;
    pki_ = Pki::Generate(pkiDir_->path());
  }
  static void TearDownTestSuite() { delete pkiDir_; }

  // A fresh server per test means Requests() starts empty. The kubeconfig written into tmp_
  // authenticates as the client-certificate user, whose CN the run test checks is "kav-admin".
  void SetUp() override {
    server_ = std::make_unique<FakeAPIServer>(pki_, FakeAPIServer::Auth{});
    server_->Start();
    kubeconfig_ = WriteKubeconfig(tmp_.path(), server_->URL(), pki_, ClientCertUser(pki_));
  }

  // KAV_HOME and KUBECONFIG get their defaults only when the caller has not set them, so a test
  // can point KUBECONFIG at a missing file or an empty string. KAV_CONFIG is always removed.
  ProcessResult Kav(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    if (!env.count("KAV_HOME")) env["KAV_HOME"] = tmp_ / "home";
    if (!env.count("KUBECONFIG")) env["KUBECONFIG"] = kubeconfig_;
    args.insert(args.begin(), BuildPath("src/kav/kav"));
    ProcessOptions opts;
    opts.env = env;
    opts.unset = {"KAV_CONFIG"};
    return RunProcess(args, opts);
  }
  // Runs kav and expects success with exactly this output.
  void Ok(const std::vector<std::string>& args, const std::string& out) {
    auto r = Kav(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, "");
  }
  // For example, Host("web", "team") is "web-team" followed by build::AppDomainSuffix.
  static std::string Host(const std::string& name, const std::string& ns) {
    return name + "-" + ns + build::AppDomainSuffix;
  }

  static inline TempDir* pkiDir_ = nullptr;
  static inline Pki pki_;
  TempDir tmp_;
  std::string kubeconfig_;
  std::unique_ptr<FakeAPIServer> server_;
};

// Columns are separated by three spaces, and each is padded to the wider of its header and its
// values. This header alone is what an empty namespace lists.
const std::string kHeader = "NAME   HOSTS   PORTS   REPLICAS\n";

TEST_F(DeployTest, RunWithoutPortCreatesOnlyTheDeployment) {
  Ok({"alpha", "deploy", "run", "web", "--image", "nginx"},
     "Creating deployment...\nCreated deployment \"web\".\n");
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "POST");
  // With no -n flag the namespace is "default", and the single POST carries no query string.
  EXPECT_EQ(reqs[0].Path, "/apis/apps/v1/namespaces/default/deployments");
  EXPECT_EQ(reqs[0].Query, "");
  EXPECT_EQ(
      reqs[0].Body,
      R"({"kind":"Deployment","apiVersion":"apps/v1","metadata":{"name":"web","namespace":"default",)"
      R"("annotations":{"ingress-hosts":")" +
          Host("web", "default") +
          R"("}},)"
          R"("spec":{"replicas":2,"selector":{"matchLabels":{"app.kubernetes.io/name":"web"}},)"
          R"("template":{"metadata":{"labels":{"app.kubernetes.io/name":"web"}},)"
          R"("spec":{"containers":[{"name":"web","image":"nginx"}]}}}})");
  // No Service exists. In the listing below, "web" is padded to 4 and followed by 3 separator
  // spaces (4 spaces), the empty HOSTS cell adds 5+3 spaces (12 in all), and the port shows as 0.
  // The ingress-hosts annotation is still present, yet HOSTS stays empty.
  EXPECT_EQ(server_->Count("services", "default"), 0u);

  // The listing shows no host and no port for it.
  Ok({"alpha", "deploy", "ls"}, kHeader + "web" + std::string(4 + 8, ' ') + "0       2\n");
}

TEST_F(DeployTest, RunWithPortCreatesDeploymentServiceAndIngress) {
  // With a port, the Deployment, Service and Ingress are created in that order, and each gets its
  // own progress lines.
  Ok({"alpha", "deploy", "run", "web", "--image", "nginx", "--port", "8080", "-n", "team"},
     "Creating deployment...\nCreated deployment \"web\".\n"
     "Creating service...\nCreated service \"web\".\n"
     "Creating ingress...\ncreated ingress \"web\".\n");
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Path, "/apis/apps/v1/namespaces/team/deployments");
  EXPECT_EQ(reqs[0].Body,
            json::Marshal(kube::NewDeployment("web", "team", "nginx", 8080, Host("web", "team"))));
  // The container port is named "http" and uses TCP. The Service maps port 8080 to targetPort
  // 8080, and the Ingress routes "/" on the host to that Service port.
  EXPECT_THAT(reqs[0].Body,
              HasSubstr(R"("ports":[{"name":"http","containerPort":8080,"protocol":"TCP"}])"));
  EXPECT_EQ(reqs[1].Path, "/api/v1/namespaces/team/services");
  EXPECT_EQ(reqs[1].Body,
            R"({"kind":"Service","apiVersion":"v1","metadata":{"name":"web","namespace":"team"},)"
            R"("spec":{"ports":[{"protocol":"TCP","port":8080,"targetPort":8080}],)"
            R"("selector":{"app.kubernetes.io/name":"web"}}})");
  EXPECT_EQ(reqs[2].Path, "/apis/networking.k8s.io/v1/namespaces/team/ingresses");
  EXPECT_EQ(
      reqs[2].Body,
      R"({"kind":"Ingress","apiVersion":"networking.k8s.io/v1","metadata":{"name":"web","namespace":"team"},)"
      R"("spec":{"rules":[{"host":")" +
          Host("web", "team") +
          R"(","http":{"paths":[{"path":"/",)"
          R"("pathType":"Prefix","backend":{"service":{"name":"web","port":{"number":8080}}}}]}}]}})");
  // Every request is authenticated by the client certificate from the kubeconfig.
  for (const auto& r : reqs) EXPECT_EQ(r.ClientCN, "kav-admin");

  std::string host = Host("web", "team");
  std::string hostCol = host + std::string(3, ' ');
  Ok({"alpha", "d", "list", "--namespace=team"},
     "NAME   HOSTS" + std::string(host.size() - 5 + 3, ' ') + "PORTS   REPLICAS\n" + "web    " +
         hostCol + "8080    2\n");
  Ok({"alpha", "deploy", "ls"}, kHeader);  // nothing in "default"
}

TEST_F(DeployTest, NegativePortIsNoPort) {
  // "--port=-5" and "--port -1" both parse as a value, not a flag. Either way the Deployment is
  // built as with port 0 and only one request is sent.
  for (auto port : {std::vector<std::string>{"--port=-5"}, {"--port", "-1"}}) {
    server_->ClearRequests();
    std::vector<std::string> args = {"alpha", "deploy", "run", "neg", "--image", "busybox"};
    args.insert(args.end(), port.begin(), port.end());
    Ok(args, "Creating deployment...\nCreated deployment \"neg\".\n");
    auto reqs = server_->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Body, json::Marshal(kube::NewDeployment("neg", "default", "busybox", 0,
                                                              Host("neg", "default"))));
    // Removing "neg" lets the next iteration create it again without a conflict.
    ASSERT_EQ(Kav({"alpha", "deploy", "rm", "neg"}).status, 0);
  }
}

TEST_F(DeployTest, RunStopsAtTheFirstRefusalAndKeepsWhatWasCreated) {
  // The existing "web" makes the first POST fail, so no Service or Ingress request is sent.
  server_->Seed("deployments", "default", kube::NewDeployment("web", "default", "old", 0, "h"));
  auto r = Kav({"alpha", "deploy", "run", "web", "--image", "nginx", "--port", "80"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Creating deployment...\n");
  EXPECT_EQ(r.err, "exec: deployments.apps \"web\" already exists\n");
  EXPECT_EQ(server_->Requests().size(), 1u);

  // The fault makes the Service POST return 500 "quota exceeded". The Deployment created before it
  // stays.
  server_->AddFault(
      {"POST", "/api/v1/namespaces/default/services", 500, "text/plain", "quota exceeded"});
  r = Kav({"alpha", "deploy", "run", "api", "--image", "nginx", "--port", "80"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Creating deployment...\nCreated deployment \"api\".\nCreating service...\n");
  EXPECT_EQ(r.err,
            "exec: create service: an error on the server (\"quota exceeded\") has prevented the "
            "request from "
            "succeeding (post services)\n");
  EXPECT_TRUE(server_->Get("deployments", "default", "api"));

  // A seeded Ingress "db" makes the last step fail after the Deployment and Service were created,
  // and the Service is kept.
  server_->Seed("ingresses", "default", kube::NewIngress("db", "default", "h", 5432));
  r = Kav({"alpha", "deploy", "run", "db", "--image", "postgres", "--port", "5432"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Creating deployment...\nCreated deployment \"db\".\nCreating service...\nCreated "
            "service \"db\".\n"
            "Creating ingress...\n");
  EXPECT_EQ(r.err, "exec: create ingress: ingresses.networking.k8s.io \"db\" already exists\n");
  EXPECT_TRUE(server_->Get("services", "default", "db"));
}

// Removal deletes the Deployment, Service and Ingress in that order. Each DELETE carries
// DeleteOptions with the apiVersion of that resource's group and propagationPolicy "Foreground".
TEST_F(DeployTest, RemoveDeletesInOrderWithForegroundPropagation) {
  ASSERT_EQ(Kav({"alpha", "deploy", "run", "web", "--image", "nginx", "--port", "80", "-n", "team"})
                .status,
            0);
  server_->ClearRequests();
  Ok({"alpha", "deploy", "rm", "web", "-n", "team"}, "");
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"/apis/apps/v1/namespaces/team/deployments/web", "apps/v1"},
      {"/api/v1/namespaces/team/services/web", "v1"},
      {"/apis/networking.k8s.io/v1/namespaces/team/ingresses/web", "networking.k8s.io/v1"},
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(reqs[i].Method, "DELETE");
    EXPECT_EQ(reqs[i].Path, want[i].first);
    EXPECT_EQ(reqs[i].Query, "");
    EXPECT_EQ(reqs[i].Body, R"({"kind":"DeleteOptions","apiVersion":")" + want[i].second +
                                R"(","propagationPolicy":"Foreground"})");
  }
  // Nothing of "web" is left in "team" afterwards.
  EXPECT_EQ(server_->Count("deployments", "team") + server_->Count("services", "team") +
                server_->Count("ingresses", "team"),
            0u);
}

// A portless run creates no Service, so the Service DELETE finds nothing and only two requests are
// sent: the Ingress DELETE is skipped.
TEST_F(DeployTest, RemoveOfAPortlessDeploymentSkipsTheIngress) {
  ASSERT_EQ(Kav({"alpha", "deploy", "run", "web", "--image", "nginx"}).status, 0);
  server_->ClearRequests();
  Ok({"alpha", "deploy", "remove", "web"}, "");
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Path, "/apis/apps/v1/namespaces/default/deployments/web");
  EXPECT_EQ(reqs[1].Path, "/api/v1/namespaces/default/services/web");

  // A missing Ingress after a Service is no failure either.
  server_->Seed("deployments", "default", kube::NewDeployment("half", "default", "x", 80, "h"));
  server_->Seed("services", "default", kube::NewService("half", "default", 80));
  Ok({"alpha", "deploy", "delete", "half"}, "");
  // The earlier 2 requests plus 3 here: when the Service exists, the Ingress DELETE is sent, and
  // its "not found" is ignored.
  EXPECT_EQ(server_->Requests().size(), 5u);
}

TEST_F(DeployTest, RemoveStopsAtTheFirstFailure) {
  ASSERT_EQ(Kav({"alpha", "deploy", "run", "b", "--image", "nginx"}).status, 0);
  server_->ClearRequests();
  // Names are removed in the order given. "a" does not exist, so the command fails after one
  // request and "b" is never touched.
  auto r = Kav({"alpha", "deploy", "rm", "a", "b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "exec: delete deployment: deployments.apps \"a\" not found\n");
  EXPECT_EQ(server_->Requests().size(), 1u);
  EXPECT_TRUE(server_->Get("deployments", "default", "b"));

  // Failures other than "not found" on the Service or the Ingress stop the command.
  struct Case {
    std::string path;
    int status;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {"/api/v1/namespaces/default/services/b", 405,
            "exec: delete service: the server does not allow this method on the requested resource "
            "(delete services "
            "b)\n"},
           {"/apis/networking.k8s.io/v1/namespaces/default/ingresses/b", 500,
            "exec: delete ingress: an error on the server (\"unknown\") has prevented the request "
            "from succeeding "
            "(delete ingresses.networking.k8s.io b)\n"},
       }) {
    // Deployment and Service are seeded again for each case, since the previous run deleted the
    // Deployment before failing.
    server_->Seed("deployments", "default", kube::NewDeployment("b", "default", "x", 80, "h"));
    server_->Seed("services", "default", kube::NewService("b", "default", 80));
    // An empty body gives the "unknown" text in the 500 message. The error names "b", so the
    // command stopped there and never reached "c".
    server_->AddFault({"DELETE", c.path, c.status, "text/plain", ""});
    r = Kav({"alpha", "deploy", "rm", "b", "c"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(DeployTest, ListShowsWhatOtherToolsMadeToo) {
  // This Deployment has 5 replicas and no ingress-hosts annotation, so its HOSTS cell is empty
  // while its port and replica count still show.
  json::Value other = kube::NewDeployment("other", "default", "img", 9000, "custom.example");
  other["spec"]["replicas"] = 5;
  other["metadata"].erase("annotations");
  server_->Seed("deployments", "default", other);
  server_->Seed("deployments", "default",
                kube::NewDeployment("a-web", "default", "img", 80, "a-web.example"));
  // "a-web" is listed first although it was seeded second.
  Ok({"alpha", "deploy", "ls"},
     "NAME    HOSTS           PORTS   REPLICAS\n"
     "a-web   a-web.example   80      2\n"
     "other                   9000    5\n");
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "GET");
  EXPECT_EQ(reqs[0].Path, "/apis/apps/v1/namespaces/default/deployments");
  EXPECT_EQ(reqs[0].Query, "");
}

TEST_F(DeployTest, ListAsJSONAndYAML) {
  Ok({"alpha", "deploy", "ls", "-o", "json"}, "[]\n");
  Ok({"alpha", "deploy", "ls", "--output=yaml"}, "[]\n");
  // Here the annotation is kept but the port is 0, and the expected "hosts" is still "". "ports"
  // and "replicas" are JSON numbers.
  json::Value other = kube::NewDeployment("other", "default", "img", 0, "custom.example");
  other["spec"]["replicas"] = 5;
  server_->Seed("deployments", "default", other);
  server_->Seed("deployments", "default",
                kube::NewDeployment("a-web", "default", "img", 80, "a-web.example"));
  auto expected = json::Value::parse(R"([{"name":"a-web","hosts":"a-web.example","ports":80,"replicas":2},)"
                                     R"({"name":"other","hosts":"","ports":0,"replicas":5}])");
  auto r = Kav({"alpha", "deploy", "ls", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json::Value::parse(r.out), expected) << r.out;
  r = Kav({"alpha", "deploy", "ls", "-o", "yaml"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The YAML output must parse to one document equal to the JSON value.
  auto docs = YAMLDocuments(r.out);
  ASSERT_EQ(docs.size(), 1u) << r.out;
  EXPECT_EQ(docs[0], expected) << r.out;

  // An unknown format fails before the cluster is asked.
  server_->ClearRequests();
  // The format is checked before the cluster is asked, so no request reaches the server.
  r = Kav({"alpha", "deploy", "ls", "-o", "xml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "exec: unknown output format \"xml\": choose one of table, json, yaml\n");
  EXPECT_EQ(server_->Requests().size(), 0u);
}

TEST_F(DeployTest, DryRunPrintsTheObjectsThatRunSends) {
  // Each port uses its own namespace ("team-0", "team-8080"), so the real run in the second pass
  // does not collide with the "web" created in the first.
  for (std::string port : {"0", "8080"}) {
    server_->ClearRequests();
    std::vector<std::string> args = {"alpha", "deploy", "run", "web", "--image", "nginx:1.25", "--port", port,
                                     "-n", "team-" + port};
    auto dry = args;
    dry.push_back("--dry-run");
    // Nothing is sent: the dry run works without a usable kubeconfig too.
    auto d = Kav(dry, {{"KUBECONFIG", tmp_ / "missing"}});
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(d.err, "");
    EXPECT_EQ(server_->Requests().size(), 0u);

    auto r = Kav(args);
    ASSERT_EQ(r.status, 0) << r.err;
    auto sent = server_->Requests();
    auto docs = YAMLDocuments(d.out);
    // The dry run prints one YAML document per object the real run sends: one without a port,
    // three with one.
    ASSERT_EQ(docs.size(), sent.size()) << d.out;
    ASSERT_EQ(sent.size(), port == "0" ? 1u : 3u);
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(docs[i], json::Value::parse(sent[i].Body)) << d.out;
      // Key order is kept too, so the YAML reads like the objects sent.
      EXPECT_EQ(json::Marshal(docs[i]), sent[i].Body);
    }
    if (port != "0") {
      EXPECT_THAT(d.out, HasSubstr("\n---\nkind: Service\n"));
    }
  }
}

TEST_F(DeployTest, KubeconfigProblems) {
  std::string bad = tmp_ / "bad";
  // "clusters: [" is unterminated YAML, and the error reports its line.
  std::ofstream(bad) << "clusters: [\n";
  std::string noctx = tmp_ / "noctx";
  std::ofstream(noctx) << "current-context: gone\ncontexts: []\n";
  // A colon-joined value is looked up as a single path, as the expected stat error shows, not as a
  // list of files.
  std::string joined = kubeconfig_ + ":" + kubeconfig_;
  struct Case {
    std::string kubeconfig, err;
  };
  for (const auto& c : std::vector<Case>{
           {joined, "exec: stat " + joined + ": no such file or directory\n"},
           {tmp_ / "missing", "exec: stat " + (tmp_ / "missing") + ": no such file or directory\n"},
           {noctx,
            "exec: invalid configuration: context was not found for specified context: gone\n"},
       }) {
    // ls, rm and run all report the same kubeconfig error, with no output, for each broken value.
    for (auto args : {std::vector<std::string>{"alpha", "deploy", "ls"},
                      {"alpha", "deploy", "rm", "x"},
                      {"alpha", "deploy", "run", "x", "--image", "y"}}) {
      auto r = Kav(args, {{"KUBECONFIG", c.kubeconfig}});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.err);
    }
  }
  auto r = Kav({"alpha", "deploy", "ls"}, {{"KUBECONFIG", bad}});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("exec: error loading config file \"" + bad + "\": yaml: line "));
  // None of the broken configurations let any request reach the server.
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(DeployTest, KubeconfigFromHomeAndAnExecPlugin) {
  std::string home = tmp_ / "user";
  mkdir(home.c_str(), 0755);
  mkdir((home + "/.kube").c_str(), 0755);
  std::string plugin = home + "/.kube/cred.sh";
  // The plugin writes KUBERNETES_EXEC_INFO to a file next to itself, then prints an ExecCredential
  // with the token "t0k".
  std::ofstream(plugin)
      << "#!/bin/sh\necho \"$KUBERNETES_EXEC_INFO\" > \"$(dirname \"$0\")/info\"\n"
         "cat <<'EOF'\n"
         R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":"t0k"}})"
         "\nEOF\n";
  chmod(plugin.c_str(), 0755);
  // The fake accepts the token only, so the plugin must have run.
  server_ = std::make_unique<FakeAPIServer>(pki_, FakeAPIServer::Auth{"", "t0k", "", ""});
  server_->Start();
  WriteKubeconfig(home + "/.kube", server_->URL(), pki_,
                  "exec:\n  apiVersion: client.authentication.k8s.io/v1\n  command: ./cred.sh\n"
                  "  interactiveMode: IfAvailable");
  // WriteKubeconfig names its file "kubeconfig". Renaming it to ~/.kube/config lets an empty
  // KUBECONFIG fall back to the file under HOME, where the relative command ./cred.sh is found.
  std::rename((home + "/.kube/kubeconfig").c_str(), (home + "/.kube/config").c_str());
  auto r = Kav({"alpha", "deploy", "ls"}, {{"HOME", home}, {"KUBECONFIG", ""}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kHeader);
  ASSERT_EQ(server_->Requests().size(), 1u);
  EXPECT_EQ(server_->Requests()[0].Authorization, "Bearer t0k");

  // A plugin that fails shows what it said.
  std::ofstream(plugin) << "#!/bin/sh\necho 'please run: cloud login' >&2\nexit 2\n";
  r = Kav({"alpha", "deploy", "ls"}, {{"HOME", home}, {"KUBECONFIG", ""}});
  EXPECT_EQ(r.status, 1);
  // The error carries the plugin's path, its exit code and its standard error text.
  EXPECT_EQ(r.err, "exec: getting credentials: exec: executable " + home +
                       "/.kube/cred.sh failed with exit code 2: please run: cloud login\n");
}

TEST_F(DeployTest, ArgumentRulesAndRequiredImage) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // rm needs at least one name, run takes exactly one, and --image is required. All three fail
  // before any request.
  for (const auto& c : std::vector<Case>{
           {{"alpha", "deploy", "rm"}, "exec: requires at least 1 arg(s), only received 0\n"},
           {{"alpha", "deploy", "run", "a", "b", "--image", "x"},
            "exec: accepts 1 arg(s), received 2\n"},
           {{"alpha", "deploy", "run", "a"}, "exec: required flag(s) \"image\" not set\n"},
       }) {
    auto r = Kav(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(server_->Requests().empty());
  // An empty --image is present: the API server judges it.
  Ok({"alpha", "deploy", "run", "a", "--image="},
     "Creating deployment...\nCreated deployment \"a\".\n");
}

// The trailing true makes the fake close the connection with no response for this GET, and kav
// reports the quoted URL with "empty reply from server".
TEST_F(DeployTest, ServerThatHangsUp) {
  server_->AddFault({"GET", "/apis/apps/v1/namespaces/default/deployments", 0, "", "", true});
  auto r = Kav({"alpha", "deploy", "ls"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "exec: Get \"" + server_->URL() +
                       "/apis/apps/v1/namespaces/default/deployments\": "
                       "empty reply from server\n");
}

// --wait follows the rollout: the fake makes one replica available per GET of the
// Deployment, so the progress shows 1 of 2 before the rollout completes.
TEST_F(DeployTest, WaitFollowsTheRolloutThenPrintsTheURL) {
  // The request count below is 3 POSTs followed by 2 GETs. The first GET sees 1 of 2 replicas
  // available and prints one progress line; the second sees 2 of 2 and the rollout completes.
  auto r = Kav({"alpha", "deploy", "run", "web", "--image", "nginx", "--port", "80", "-n", "team",
                "--wait"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "Creating deployment...\nCreated deployment \"web\".\n"
      "Creating service...\nCreated service \"web\".\n"
      "Creating ingress...\ncreated ingress \"web\".\n"
      "Waiting for deployment \"web\" rollout to finish: 1 of 2 updated replicas are available...\n"
      "deployment \"web\" successfully rolled out\n"
      "Ready at http://" +
          Host("web", "team") + "\n");
  EXPECT_EQ(r.err, "");
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 5u);
  for (std::size_t i = 3; i < 5; ++i) {
    EXPECT_EQ(reqs[i].Method, "GET");
    EXPECT_EQ(reqs[i].Path, "/apis/apps/v1/namespaces/team/deployments/web");
  }
}

TEST_F(DeployTest, WaitWithoutPortPrintsNoURL) {
  // With GetsPerReplica 0 the first GET already reports every replica available, so no progress
  // line is printed. Without a port there is no Ingress host and so no "Ready at" line.
  server_->SetRollout(Rollout{.GetsPerReplica = 0});  // available at once
  Ok({"alpha", "deploy", "run", "web", "--image", "nginx", "--wait"},
     "Creating deployment...\nCreated deployment \"web\".\ndeployment \"web\" successfully rolled "
     "out\n");
}

TEST_F(DeployTest, WaitTimesOutWithTheLastCondition) {
  // A stuck rollout stays at 0 of 2. After 1.5 s the error carries the Deployment's last
  // Progressing condition and its reason, and exit status is 1.
  server_->SetRollout(Rollout{.Stuck = true});
  auto r = Kav({"alpha", "deploy", "run", "web", "--image", "nginx", "--port", "80", "--wait",
                "--timeout", "1500ms"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("Waiting for deployment \"web\" rollout to finish: 0 of 2 updated "
                               "replicas are available...\n"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Ready at")));
  EXPECT_EQ(
      r.err,
      "exec: timed out waiting for deployment \"web\": Progressing=False ProgressDeadlineExceeded: "
      "ReplicaSet \"web-5d59d67564\" has timed out progressing.\n");
  // What was created stays.
  EXPECT_EQ(server_->Count("ingresses", "default"), 1u);
}

TEST_F(DeployTest, WaitRejectsABadTimeoutBeforeCreatingAnything) {
  // "5" has no unit and so is not a valid duration. It is rejected before any object is created.
  auto r = Kav({"alpha", "deploy", "run", "web", "--image", "nginx", "--wait", "--timeout", "5"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "exec: invalid --timeout: time: invalid duration \"5\"\n");
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(DeployTest, WaitOnATerminalRewritesOneProgressLine) {
  // Two GETs per replica produce both the "0 of 2" and "1 of 2" states on the way to completion.
  server_->SetRollout(Rollout{.GetsPerReplica = 2});
  ProcessOptions opts;
  opts.env = {{"KAV_HOME", tmp_ / "home"}, {"KUBECONFIG", kubeconfig_}};
  opts.unset = {"KAV_CONFIG"};
  PtyProcess p(
      {BuildPath("src/kav/kav"), "alpha", "deploy", "run", "web", "--image", "nginx", "--wait"},
      opts);
  // The 60-second allowance covers all the GETs the rollout needs.
  EXPECT_EQ(p.Wait(std::chrono::seconds(60)), 0) << p.Output();
  const std::string& out = p.Output();
  // Each state replaces the previous one on the same line; the final one ends it.
  EXPECT_THAT(out, HasSubstr("\r\x1b[KWaiting for deployment \"web\" rollout to finish: 0 of 2"));
  EXPECT_THAT(out, HasSubstr("\r\x1b[KWaiting for deployment \"web\" rollout to finish: 1 of 2"));
  EXPECT_THAT(out, HasSubstr("\r\x1b[Kdeployment \"web\" successfully rolled out\r\n"));
}

}  // namespace
}  // namespace kav::testing
