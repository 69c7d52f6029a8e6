// The API calls against the fake API server over TLS, with each kind of credential.
#include "kube/client.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/file.hpp"
#include "http/raw_server.hpp"
#include "kube/base64.hpp"
#include "kube/fake_apiserver.hpp"
#include "kube/objects.hpp"
#include "support/process.hpp"

namespace kav::kube {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives the error message, or "<no error>" when the call worked, so a failed assertion prints
// something useful either way.
template <class T>
std::string Err(const Result<T>& r) {
  return r ? std::string("<no error>") : r.error().Message();
}

class ClientTest : public ::testing::Test {
 protected:
  // The certificates are made once for the whole suite and shared through the static pki_, while
  // each test gets its own fake server and temporary directory.
  static void SetUpTestSuite() {
    int fd = open("/dev/null", O_RDONLY);  // plugins are not interactive here
    dup2(fd, 0);
    close(fd);
    pkiDir_ = new testing::TempDir;
    pki_ = testing::Pki::Generate(pkiDir_->path());
  }
  static void TearDownTestSuite() { delete pkiDir_; }

  // Each test starts a fresh fake server, so its store, recorded requests and queued faults never
  // carry over between tests; it accepts the token good-token and the basic pair ann/s3cret.
  void SetUp() override {
    testing::FakeAPIServer::Auth auth;
    auth.Token = "good-token";
    auth.Username = "ann";
    auth.Password = "s3cret";
    server_ = std::make_unique<testing::FakeAPIServer>(pki_, auth);
    server_->Start();
  }

  // A client from a kubeconfig whose user is userBlock.
  Result<Clientset> Connect(const std::string& userBlock, const std::string& server = "") {
    // The kubeconfig is written into this test's dir_ and points at the fake server unless another
    // URL is given; a config that fails to load is passed back as the error.
    std::string path = testing::WriteKubeconfig(
        dir_.path(), server.empty() ? server_->URL() : server, pki_, userBlock);
    auto config = BuildConfigFromFile(path);
    if (!config) return Fail(config.error());
    return NewForConfig(*config);
  }
  // Admin connects with the client certificate whose CN is kav-admin.
  Clientset Admin() { return Connect(testing::ClientCertUser(pki_)).value(); }

  static inline testing::TempDir* pkiDir_ = nullptr;
  static inline testing::Pki pki_;
  testing::TempDir dir_;
  std::unique_ptr<testing::FakeAPIServer> server_;
};

TEST_F(ClientTest, CreateSendsTheObjectAndReturnsWhatTheServerStored) {
  auto c = Admin();
  json::Value d = NewDeployment("web", "team", "nginx", 8080, "web-team.apps.kav.example");
  auto created = c.Create(Deployments, "team", d);
  ASSERT_TRUE(created) << Err(created);
  EXPECT_EQ(ObjectName(*created), "web");
  // The fake server gives each new object a uid of "uid-" followed by its counter value.
  EXPECT_EQ((*created)["metadata"]["uid"].get<std::string>().substr(0, 4), "uid-");

  auto reqs = server_->Requests();
  // The server saw exactly one request for the create. A certificate user sends no Authorization
  // header and is known only by the CN of its client certificate.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "POST");
  EXPECT_EQ(reqs[0].Path, "/apis/apps/v1/namespaces/team/deployments");
  EXPECT_EQ(reqs[0].Query, "");
  EXPECT_EQ(reqs[0].Body, json::Marshal(d));
  EXPECT_EQ(reqs[0].ContentType, "application/json");
  EXPECT_EQ(reqs[0].Accept, "application/json, */*");
  EXPECT_EQ(reqs[0].ClientCN, "kav-admin");
  EXPECT_EQ(reqs[0].Authorization, "");

  ASSERT_TRUE(c.Create(Services, "team", NewService("web", "team", 8080)));
  ASSERT_TRUE(c.Create(Ingresses, "team", NewIngress("web", "team", "h", 8080)));
  reqs = server_->Requests();
  // Core kinds such as services live under /api/v1, the others under /apis/<group>/v1.
  EXPECT_EQ(reqs[1].Path, "/api/v1/namespaces/team/services");
  EXPECT_EQ(reqs[2].Path, "/apis/networking.k8s.io/v1/namespaces/team/ingresses");
  EXPECT_TRUE(server_->Get("ingresses", "team", "web"));

  // The API's own words for an object that is already there.
  auto again = c.Create(Deployments, "team", d);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "deployments.apps \"web\" already exists");
  EXPECT_TRUE(IsAlreadyExists(again.error()));
  EXPECT_FALSE(IsNotFound(again.error()));
}

TEST_F(ClientTest, ListReturnsItemsInTheServersOrder) {
  auto c = Admin();
  // A namespace with nothing in it lists as an empty item array, not as an error.
  auto empty = c.List(Deployments, "default");
  ASSERT_TRUE(empty) << Err(empty);
  EXPECT_TRUE(ReadDeploymentList(*empty).value().empty());

  for (const char* name : {"zeta", "alpha", "mid"}) {
    ASSERT_TRUE(c.Create(Deployments, "default", NewDeployment(name, "default", "img", 0, "h")));
  }
  ASSERT_TRUE(c.Create(Deployments, "other", NewDeployment("elsewhere", "other", "img", 0, "h")));
  // The creates are forgotten here so that only the list request is counted below.
  server_->ClearRequests();
  auto list = c.List(Deployments, "default");
  ASSERT_TRUE(list) << Err(list);
  auto items = ReadDeploymentList(*list).value();
  ASSERT_EQ(items.size(), 3u);
  // Items come back in byte order of name, because the fake keeps them in a sorted map; the
  // deployment in "other" is left out.
  EXPECT_EQ(items[0].Name, "alpha");
  EXPECT_EQ(items[1].Name, "mid");
  EXPECT_EQ(items[2].Name, "zeta");
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "GET");
  EXPECT_EQ(reqs[0].Path, "/apis/apps/v1/namespaces/default/deployments");
  EXPECT_EQ(reqs[0].Query, "");
  EXPECT_EQ(reqs[0].Body, "");
}

TEST_F(ClientTest, DeleteSendsDeleteOptionsAndReportsNotFound) {
  auto c = Admin();
  ASSERT_TRUE(c.Create(Services, "team", NewService("web", "team", 80)));
  server_->ClearRequests();
  // The last argument becomes the propagationPolicy of the DeleteOptions body.
  auto r = c.Delete(Services, "team", "web", {"Foreground"});
  ASSERT_TRUE(r) << Err(r);
  EXPECT_FALSE(server_->Get("services", "team", "web"));
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "DELETE");
  EXPECT_EQ(reqs[0].Path, "/api/v1/namespaces/team/services/web");
  EXPECT_EQ(reqs[0].Query, "");
  EXPECT_EQ(reqs[0].Body,
            R"({"kind":"DeleteOptions","apiVersion":"v1","propagationPolicy":"Foreground"})");
  EXPECT_EQ(reqs[0].ContentType, "application/json");

  // The DeleteOptions apiVersion follows the resource's group version, v1 for services and apps/v1
  // for deployments, and is sent even when the delete then fails.
  r = c.Delete(Deployments, "team", "web", {"Foreground"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "deployments.apps \"web\" not found");
  EXPECT_TRUE(IsNotFound(r.error()));
  EXPECT_EQ(server_->Requests().back().Body,
            R"({"kind":"DeleteOptions","apiVersion":"apps/v1","propagationPolicy":"Foreground"})");
}

TEST_F(ClientTest, AnswersWithoutAStatusAndDroppedConnections) {
  auto c = Admin();
  const std::string collection = "/apis/apps/v1/namespaces/default/deployments";
  // Each case queues a fault that answers the next request with that method and path in place of
  // the store, together with the message and NotFound classification the client must derive from
  // it.
  struct Case {
    testing::Fault fault;
    std::string message;
    bool notFound;
  };
  // A body that is not a JSON Status yields a stock message chosen by status code that names the
  // verb and resource; a 500 quotes a plain text body without its trailing newline, or "unknown"
  // when the body is empty. A Status's own message is used as it is, a 404 counts as NotFound with
  // or without one, and control bytes from either source come out escaped as \x1b, \x07 and \n.
  const std::vector<Case> cases = {
      {{"POST", collection, 500, "text/plain", "etcd is on fire\n"},
       "an error on the server (\"etcd is on fire\") has prevented the request from succeeding "
       "(post deployments.apps)",
       false},
      {{"POST", collection, 502, "text/html", ""},
       "an error on the server (\"unknown\") has prevented the request from succeeding (post "
       "deployments.apps)",
       false},
      {{"GET", collection, 404, "text/html", "<html>nope</html>"},
       "the server could not find the requested resource (get deployments.apps)",
       true},
      {{"DELETE", collection + "/web", 404, "application/json",
        R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"gone elsewhere","code":404})"},
       "gone elsewhere",
       true},
      {{"DELETE", collection + "/web", 403, "application/json",
        R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"deployments.apps \"web\" is forbidden: User \"x\" cannot delete","reason":"Forbidden","code":403})"},
       "deployments.apps \"web\" is forbidden: User \"x\" cannot delete",
       false},
      {{"GET", collection, 500, "application/json",
        R"({"kind":"Status","status":"Failure","message":"\u001b]0;owned\u0007\nexec: forged","code":500})"},
       "\\x1b]0;owned\\x07\\nexec: forged",
       false},
      {{"DELETE", collection + "/web", 403, "text/plain", "no\x1b[8m\nway"},
       "no\\x1b[8m\\nway (delete deployments.apps web)",
       false},
      {{"POST", collection, 500, "text/plain", "fire\x1b[0m\nmore"},
       "an error on the server (\"fire\\x1b[0m\\nmore\") has prevented the request from succeeding "
       "(post deployments.apps)",
       false},
      {{"GET", collection, 429, "application/json", R"({"kind":"NotAStatus"})"},
       "the server has received too many requests and has asked us to try again later (get "
       "deployments.apps)",
       false},
  };
  for (const auto& tc : cases) {
    // A fault is used up by one matching request, so each case's fault serves exactly its own
    // call.
    server_->AddFault(tc.fault);
    Result<void> r;
    // The fault's method picks the client call that will run into it.
    if (tc.fault.Method == "POST") {
      auto x = c.Create(Deployments, "default", NewDeployment("web", "default", "img", 0, "h"));
      r = x ? Result<void>() : Fail(x.error());
    } else if (tc.fault.Method == "GET") {
      auto x = c.List(Deployments, "default");
      r = x ? Result<void>() : Fail(x.error());
    } else {
      r = c.Delete(Deployments, "default", "web", {"Foreground"});
    }
    ASSERT_FALSE(r) << tc.message;
    EXPECT_EQ(r.error().Message(), tc.message);
    EXPECT_EQ(IsNotFound(r.error()), tc.notFound) << tc.message;
  }

  // A server that hangs up without answering: the transport's message, naming the call.
  // (A fresh client: on a reused connection libcurl would retry once on a new one.)
  server_->AddFault({"POST", collection, 0, "", "", true});
  auto fresh = Admin();
  auto r = fresh.Create(Deployments, "default", NewDeployment("web", "default", "img", 0, "h"));
  ASSERT_FALSE(r);
  // The message names the method and the full URL before the transport's own words.
  EXPECT_THAT(r.error().Message(), StartsWith("Post \"" + server_->URL() + collection + "\": "));
  // A 2xx answer that is not JSON.
  server_->AddFault({"GET", collection, 200, "text/html", "<html>login portal</html>"});
  auto l = c.List(Deployments, "default");
  // A 2xx body that is not JSON fails while decoding, with the resource named.
  EXPECT_THAT(Err(l), StartsWith("decode deployments.apps response: "));
}

TEST_F(ClientTest, NamesThatWouldLeaveTheirPathSegmentAreRefused) {
  auto c = Admin();
  // Each refusal happens in the client before anything is sent, which the empty request log checks
  // at the end.
  EXPECT_EQ(Err(c.Delete(Deployments, "default", "../secrets", {})),
            "invalid resource name \"../secrets\": [may not contain '/']");
  EXPECT_EQ(Err(c.Delete(Deployments, "default", "..", {})),
            "invalid resource name \"..\": [may not be '..']");
  EXPECT_EQ(Err(c.Delete(Deployments, "default", "a%2fb", {})),
            "invalid resource name \"a%2fb\": [may not contain '%']");
  EXPECT_EQ(Err(c.Delete(Deployments, "default", "", {})), "resource name may not be empty");
  EXPECT_EQ(Err(c.List(Deployments, "kube-system/../x")),
            "invalid namespace \"kube-system/../x\": [may not contain '/']");
  EXPECT_TRUE(server_->Requests().empty());
}

// Names no real API server would store, but each must reach the object of exactly that
// name: before escaping, "web#old" deleted "web".
TEST_F(ClientTest, NamesAndNamespacesAreEscapedAsOnePathSegment) {
  auto c = Admin();
  struct Name {
    std::string raw, escaped;
  } names[] = {{"web#old", "web%23old"},
               {"?", "%3F"},
               {"web?x=1", "web%3Fx=1"},
               {"my web", "my%20web"},
               {"größe", "gr%C3%B6%C3%9Fe"}};
  for (const auto& n : names) {
    SCOPED_TRACE(n.raw);
    // Seeding "web" beside the odd name makes any truncation of the name visible: the wrong object
    // would disappear.
    server_->Seed("deployments", "team", NewDeployment("web", "team", "img", 0, "h"));
    server_->Seed("deployments", "team", NewDeployment(n.raw, "team", "img", 0, "h"));
    server_->ClearRequests();
    auto r = c.Delete(Deployments, "team", n.raw, {});
    ASSERT_TRUE(r) << Err(r);
    EXPECT_FALSE(server_->Get("deployments", "team", n.raw));
    EXPECT_TRUE(server_->Get("deployments", "team", "web"));
    ASSERT_EQ(server_->Requests().size(), 1u);
    // RawPath is the target as sent, before the server decodes it, and an empty Query shows that a
    // '?' in the name did not start a query string.
    EXPECT_EQ(server_->Requests()[0].RawPath,
              "/apis/apps/v1/namespaces/team/deployments/" + n.escaped);
    EXPECT_EQ(server_->Requests()[0].Query, "");

    // The same text as a namespace.
    server_->ClearRequests();
    // Create, list and delete of a service in a namespace of that text make three requests, each
    // with the namespace as one escaped segment.
    ASSERT_TRUE(c.Create(Services, n.raw, NewService("svc", n.raw, 80)));
    EXPECT_TRUE(server_->Get("services", n.raw, "svc"));
    auto list = c.List(Services, n.raw);
    ASSERT_TRUE(list) << Err(list);
    ASSERT_TRUE(c.Delete(Services, n.raw, "svc", {}));
    auto reqs = server_->Requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].RawPath, "/api/v1/namespaces/" + n.escaped + "/services");
    EXPECT_EQ(reqs[1].RawPath, "/api/v1/namespaces/" + n.escaped + "/services");
    EXPECT_EQ(reqs[2].RawPath, "/api/v1/namespaces/" + n.escaped + "/services/svc");
  }
}

TEST_F(ClientTest, EmptyNamespaceIsRefusedForCreateAndDelete) {
  auto c = Admin();
  // Both refusals come from the client itself, so nothing reaches the server.
  EXPECT_EQ(Err(c.Create(Deployments, "", NewDeployment("web", "", "img", 0, "h"))),
            "an empty namespace may not be set during creation");
  EXPECT_EQ(Err(c.Delete(Deployments, "", "web", {})),
            "an empty namespace may not be set when a resource name is provided");
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(ClientTest, EachKindOfCredentialReachesTheServer) {
  // The token file ends in a newline, which must not end up in the Bearer header.
  std::ofstream(dir_ / "token") << "good-token\n";
  std::string plugin = dir_ / "plugin.sh";
  // Each plugin is a shell script that prints a fixed ExecCredential: one gives a token under v1,
  // the other a client certificate and key under v1beta1.
  std::ofstream(plugin)
      << "#!/bin/sh\ncat <<'EOF'\n"
         R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":"good-token"}})"
         "\nEOF\n";
  // The scripts must be executable for the exec credential to run them.
  chmod(plugin.c_str(), 0755);
  std::string certPlugin = dir_ / "cert-plugin.sh";
  json::Value cred = {
      {"apiVersion", "client.authentication.k8s.io/v1beta1"},
      {"kind", "ExecCredential"},
      {"status", {{"clientCertificateData", pki_.ClientCert}, {"clientKeyData", pki_.ClientKey}}}};
  std::ofstream(certPlugin) << "#!/bin/sh\ncat <<'EOF'\n" << json::Marshal(cred) << "\nEOF\n";
  chmod(certPlugin.c_str(), 0755);

  struct Case {
    std::string user;
    std::string authorization;  // what the server saw
    std::string cn;
  };
  // The relative tokenFile and command name files written next to the kubeconfig in dir_.
  const std::vector<Case> cases = {
      {testing::ClientCertUser(pki_), "", "kav-admin"},
      {"token: good-token", "Bearer good-token", ""},
      {"tokenFile: token", "Bearer good-token", ""},
      {"username: ann\npassword: s3cret", "Basic " + Base64Encode("ann:s3cret"), ""},
      {"exec:\n  apiVersion: client.authentication.k8s.io/v1\n  command: ./plugin.sh\n  "
       "interactiveMode: Never",
       "Bearer good-token", ""},
      {"exec:\n  apiVersion: client.authentication.k8s.io/v1beta1\n  command: ./cert-plugin.sh", "",
       "kav-admin"},
  };
  for (const auto& tc : cases) {
    server_->ClearRequests();
    // Each credential gets a new client from its own kubeconfig, and its single list call must
    // carry exactly the expected header or certificate CN.
    auto c = Connect(tc.user);
    ASSERT_TRUE(c) << tc.user << ": " << Err(c);
    auto r = c->List(Services, "default");
    ASSERT_TRUE(r) << tc.user << ": " << Err(r);
    auto reqs = server_->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Authorization, tc.authorization) << tc.user;
    EXPECT_EQ(reqs[0].ClientCN, tc.cn) << tc.user;
  }
}

TEST_F(ClientTest, RefusedCredentials) {
  // An empty user block is written as {}: the client connects but sends no credentials, and the
  // server's 401 Status message comes through as "Unauthorized".
  auto none = Connect("");
  ASSERT_TRUE(none) << Err(none);
  auto r = none->List(Deployments, "default");
  EXPECT_EQ(Err(r), "Unauthorized");
  EXPECT_FALSE(IsNotFound(r.error()));

  auto wrong = Connect("token: bad-token");
  EXPECT_EQ(Err(wrong->List(Deployments, "default")), "Unauthorized");

  // A certificate from another CA does not get through the handshake.
  auto stranger = Connect("client-certificate-data: " + Base64Encode(pki_.StrangerCert) +
                          "\nclient-key-data: " + Base64Encode(pki_.StrangerKey));
  ASSERT_TRUE(stranger) << Err(stranger);
  EXPECT_THAT(Err(stranger->List(Deployments, "default")), StartsWith("Get \"" + server_->URL()));
}

TEST_F(ClientTest, ServerVerificationSettings) {
  std::string url = server_->URL();
  std::string port = url.substr(url.rfind(':') + 1);
  // Builds a kubeconfig from the given cluster block and a token user, connects and lists once; a
  // load error and a request error both come back as a failed Result.
  auto write = [&](const std::string& cluster) {
    std::string text = "current-context: x\nclusters:\n- name: c\n  cluster:\n" + cluster +
                       "users:\n- name: u\n  user:\n    token: good-token\n"
                       "contexts:\n- name: x\n  context: {cluster: c, user: u}\n";
    std::ofstream(dir_ / "kc") << text;
    auto config = BuildConfigFromFile(dir_ / "kc");
    if (!config) return Result<void>(Fail(config.error()));
    auto c = NewForConfig(*config);
    auto r = c->List(Deployments, "default");
    return r ? Result<void>() : Result<void>(Fail(r.error()));
  };
  std::string ca = "    certificate-authority-data: " + Base64Encode(pki_.CA) + "\n";
  EXPECT_TRUE(write("    server: " + url + "\n" + ca));
  // Without our CA the server is not trusted, unless verification is skipped.
  EXPECT_FALSE(write("    server: " + url + "\n"));
  EXPECT_TRUE(write("    server: " + url + "\n    insecure-skip-tls-verify: true\n"));
  // The certificate names 127.0.0.1 and localhost: tls-server-name picks the name checked.
  EXPECT_TRUE(write("    server: " + url + "\n    tls-server-name: localhost\n" + ca));
  // The server certificate does not name api.elsewhere.example, so the check fails even with the
  // right CA.
  EXPECT_FALSE(write("    server: " + url + "\n    tls-server-name: api.elsewhere.example\n" + ca));
}

TEST_F(ClientTest, ProxyURLCarriesTheConnection) {
  // The proxy answers any request with 403 and records what it received.
  testing::RawServer proxy("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  std::string proxyURL = proxy.URL();
  std::string path =
      testing::WriteKubeconfig(dir_.path(), server_->URL(), pki_, "token: good-token");
  std::ofstream(path, std::ios::app) << "";
  std::string text = ReadFile(path).value();
  // proxy-url is spliced in as its own line just before the certificate-authority-data line of the
  // cluster block.
  text.replace(text.find("    certificate-authority-data"), 0, "    proxy-url: " + proxyURL + "\n");
  std::ofstream(path) << text;
  auto config = BuildConfigFromFile(path);
  ASSERT_TRUE(config) << Err(config);
  EXPECT_EQ(config->ProxyURL, proxyURL);
  auto c = NewForConfig(*config);
  EXPECT_FALSE(c->List(Deployments, "default"));
  std::string hostPort = server_->URL().substr(8);
  EXPECT_THAT(proxy.Request(), StartsWith("CONNECT " + hostPort + " HTTP/1.1\r\n"));
  // With the tunnel refused, the API server never sees the request.
  EXPECT_TRUE(server_->Requests().empty());
}

}  // namespace
}  // namespace kav::kube
