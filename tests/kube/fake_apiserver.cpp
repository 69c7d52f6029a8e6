#include "kube/fake_apiserver.hpp"

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "kube/base64.hpp"

namespace kav::testing {

namespace {

// A file that cannot be opened reads as an empty string, not an error; Generate checks the
// script's exit status before reading anything.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// These deleters let unique_ptr free OpenSSL objects with OpenSSL's own free functions.
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Reads the first PEM certificate in the text, or gives nullptr when there is none; the caller
// owns the result.
X509* ParseCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

EVP_PKEY* ParseKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

// Gives the subject CN of the client certificate, or an empty string when there is no TLS session,
// no certificate or no CN. SSL_get1 takes a reference that the unique_ptr releases, and a CN
// longer than 255 bytes is cut to fit the buffer.
std::string PeerCN(const SSL* ssl) {
  if (!ssl) return {};
  std::unique_ptr<X509, X509Deleter> cert(SSL_get1_peer_certificate(ssl));
  if (!cert) return {};
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof cn);
  return cn;
}

// How the real server names resources in messages and where it serves them.
struct Kind {
  // prefix and plural are matched against the first and third route captures; kind and apiVersion
  // are what a posted object must carry, and listKind names the list wrapper.
  std::string prefix, plural, group, kind, listKind, apiVersion;
  // For example deployments.apps, or just services for the core group, as used in NotFound and
  // AlreadyExists messages.
  std::string qualified() const { return group.empty() ? plural : plural + "." + group; }
};
const std::vector<Kind>& Kinds() {
  static const std::vector<Kind> kinds = {
      {"apis/apps/v1", "deployments", "apps", "Deployment", "DeploymentList", "apps/v1"},
      {"api/v1", "services", "", "Service", "ServiceList", "v1"},
      {"apis/networking.k8s.io/v1", "ingresses", "networking.k8s.io", "Ingress", "IngressList",
       "networking.k8s.io/v1"},
  };
  return kinds;
}
// An unknown pair, such as services under apis/apps/v1, gives nullptr and then a 404.
const Kind* FindKind(const std::string& prefix, const std::string& plural) {
  for (const auto& k : Kinds()) {
    if (k.prefix == prefix && k.plural == plural) return &k;
  }
  return nullptr;
}

// Builds a Failure Status. With a Kind, details holds the name, the group when there is one, and
// the plural under "kind".
json::Value Status(int code, const std::string& reason, const std::string& message,
                   const Kind* k = nullptr, const std::string& name = "") {
  json::Value s = json::Value::object();
  s["kind"] = "Status";
  s["apiVersion"] = "v1";
  s["metadata"] = json::Value::object();
  s["status"] = "Failure";
  s["message"] = message;
  s["reason"] = reason;
  if (k) {
    json::Value d = json::Value::object();
    d["name"] = name;
    if (!k->group.empty()) d["group"] = k->group;
    d["kind"] = k->plural;
    s["details"] = std::move(d);
  }
  s["code"] = code;
  return s;
}

// Every JSON reply, whether success or failure, goes out as application/json.
void Reply(httplib::Response& res, int code, const json::Value& body) {
  res.status = code;
  res.set_content(json::Marshal(body), "application/json");
}

}  // namespace

Pki Pki::Generate(const std::string& dir) {
  std::string script = "set -e; cd '" + dir + "'\n" + R"(
k='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes'
openssl req -x509 $k -keyout ca.key -out ca.crt -days 2 -subj /CN=kav-kube-ca
openssl req -x509 $k -keyout other-ca.key -out other-ca.crt -days 2 -subj /CN=kav-other-ca
openssl req $k -keyout server.key -out server.csr -subj /CN=kube-apiserver
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > server.ext
openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext -out server.crt
printf 'extendedKeyUsage=clientAuth\n' > client.ext
openssl req $k -keyout client.key -out client.csr -subj /O=system:masters/CN=kav-admin
openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile client.ext -out client.crt
openssl req $k -keyout stranger.key -out stranger.csr -subj /CN=kav-admin
openssl x509 -req -in stranger.csr -CA other-ca.crt -CAkey other-ca.key -CAcreateserial -days 2 -extfile client.ext -out stranger.crt
)";
  std::string file = dir + "/gen.sh";
  std::ofstream(file) << script;
  // The script's output is discarded; only its exit status tells whether generation worked.
  std::string cmd = "bash '" + file + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0)
    throw std::runtime_error("openssl could not generate the test certificates");
  Pki p;
  p.CA = ReadAll(dir + "/ca.crt");
  p.ServerCert = ReadAll(dir + "/server.crt");
  p.ServerKey = ReadAll(dir + "/server.key");
  p.ClientCert = ReadAll(dir + "/client.crt");
  p.ClientKey = ReadAll(dir + "/client.key");
  p.StrangerCert = ReadAll(dir + "/stranger.crt");
  p.StrangerKey = ReadAll(dir + "/stranger.key");
  return p;
}

// The server thread's handlers and the test thread share this state; every member from mu down is
// touched only while mu is held.
struct FakeAPIServer::Impl {
  Pki pki;
  Auth auth;
  std::unique_ptr<httplib::SSLServer> srv;
  std::thread thread;
  // Stays -1 until Start has bound a port.
  int port = -1;

  mutable std::mutex mu;
  std::vector<RecordedRequest> requests;
  std::vector<Fault> faults;
  // plural -> namespace -> name -> object; names in byte order, as the real server lists them.
  std::map<std::string, std::map<std::string, std::map<std::string, json::Value>>> store;
  // Counter for both uid and resourceVersion, so the first create makes uid-101.
  long resourceVersion = 100;
  // Controls how advanceRollout reports a Deployment's progress.
  Rollout rollout;
  std::map<std::string, int> deploymentGets;  // "ns/name" -> GETs so far

  // Any one configured method is enough: a matching client CN, bearer token or basic pair. An
  // empty field in auth switches that method off, so with nothing configured every request is
  // refused.
  bool authorized(const httplib::Request& req, const std::string& cn) const {
    if (!auth.ClientCN.empty() && cn == auth.ClientCN) return true;
    std::string authz = req.get_header_value("Authorization");
    if (!auth.Token.empty() && authz == "Bearer " + auth.Token) return true;
    if (!auth.Username.empty() &&
        authz == "Basic " + kube::Base64Encode(auth.Username + ":" + auth.Password)) {
      return true;
    }
    return false;
  }

  // Runs for every routed request once its body has been read: records it, checks the
  // credentials and answers with a fault queued for it; true when it answered.
  bool before(const httplib::Request& req, httplib::Response& res) {
    // The request is recorded and a matching fault is taken off the queue before credentials are
    // checked, so refused requests still appear in Requests() and still use up their fault.
    std::string cn = PeerCN(req.ssl);
    std::optional<Fault> fault;
    {
      std::lock_guard lock(mu);
      // The raw target up to '?' is kept beside httplib's decoded path, so tests can see how names
      // were escaped.
      auto q = req.target.find('?');
      requests.push_back({req.method, req.path, req.target.substr(0, q),
                          q == std::string::npos ? "" : req.target.substr(q + 1), req.body,
                          req.get_header_value("Authorization"),
                          req.get_header_value("Content-Type"), req.get_header_value("Accept"),
                          cn});
      // Faults match on method and decoded path; the oldest match is used and removed, so each
      // fault answers one request.
      for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (it->Method == req.method && it->Path == req.path) {
          fault = *it;
          faults.erase(it);
          break;
        }
      }
    }
    // An unauthorized request gets 401 even when a fault matched.
    if (!authorized(req, cn)) {
      Reply(res, 401, Status(401, "Unauthorized", "Unauthorized"));
      return true;
    }
    if (fault) {
      if (fault->Drop) {
        // Gone without a word: the client sees the connection end.
        ::shutdown(SSL_get_fd(req.ssl), SHUT_RDWR);
      } else {
        // The fault's body and content type go out exactly as given, with no Status wrapping, so
        // tests control what the client parses.
        res.status = fault->Status;
        res.set_content(fault->Body, fault->ContentType.c_str());
      }
      return true;
    }
    return false;
  }

  void create(const httplib::Request& req, httplib::Response& res) {
    if (before(req, res)) return;
    const Kind* k = FindKind(req.matches[1], req.matches[3]);
    std::string ns = req.matches[2];
    if (!k)
      return Reply(res, 404,
                   Status(404, "NotFound", "the server could not find the requested resource"));
    auto body = json::Unmarshal(req.body);
    if (!body || !body->is_object()) {
      return Reply(res, 400,
                   Status(400, "BadRequest", "the body of the request was in an unknown format"));
    }
    json::Value obj = *body;
    if (obj.value("kind", "") != k->kind || obj.value("apiVersion", "") != k->apiVersion) {
      return Reply(res, 400,
                   Status(400, "BadRequest",
                          "the API version in the data does not match the expected API version"));
    }
    // obj["metadata"] creates a null member when it is missing, so a body without metadata falls
    // through to the missing-name 422.
    json::Value& meta = obj["metadata"];
    std::string name = meta.is_object() ? meta.value("name", "") : "";
    if (name.empty()) {
      return Reply(res, 422,
                   Status(422, "Invalid",
                          k->kind + " \"\" is invalid: metadata.name: Required value: name or "
                                    "generateName is required",
                          k));
    }
    // A namespace in the body must equal the one in the path; when it is absent, it is filled in
    // from the path below.
    if (meta.contains("namespace") && meta["namespace"] != ns) {
      return Reply(res, 400,
                   Status(400, "BadRequest",
                          "the namespace of the provided object does not match the namespace sent "
                          "on the request"));
    }
    // The lock is taken only now; before() has already released its own hold on mu, which a
    // std::mutex could not take twice.
    std::lock_guard lock(mu);
    auto& objects = store[k->plural][ns];
    if (objects.contains(name)) {
      return Reply(res, 409,
                   Status(409, "AlreadyExists", k->qualified() + " \"" + name + "\" already exists",
                          k, name));
    }
    meta["namespace"] = ns;
    // Each create bumps the counter once and uses that value for both uid and resourceVersion.
    meta["uid"] = "uid-" + std::to_string(++resourceVersion);
    meta["resourceVersion"] = std::to_string(resourceVersion);
    // A fixed creation time keeps the responses the same from run to run.
    meta["creationTimestamp"] = "2024-03-07T03:24:34Z";
    objects[name] = obj;
    Reply(res, 201, obj);
  }

  void list(const httplib::Request& req, httplib::Response& res) {
    if (before(req, res)) return;
    const Kind* k = FindKind(req.matches[1], req.matches[3]);
    std::string ns = req.matches[2];
    if (!k)
      return Reply(res, 404,
                   Status(404, "NotFound", "the server could not find the requested resource"));
    std::lock_guard lock(mu);
    json::Value items = json::Value::array();
    // The sorted inner map yields items in byte order of name; the [] lookups add empty entries
    // for unseen kinds or namespaces, which simply list as empty.
    for (const auto& [name, obj] : store[k->plural][ns]) {
      json::Value item = obj;
      // List items drop kind and apiVersion, which the list itself carries.
      item.erase("kind");
      item.erase("apiVersion");
      items.push_back(std::move(item));
    }
    json::Value l = json::Value::object();
    l["kind"] = k->listKind;
    l["apiVersion"] = k->apiVersion;
    l["metadata"] = {{"resourceVersion", std::to_string(resourceVersion)}};
    l["items"] = std::move(items);
    Reply(res, 200, l);
  }

  // The Deployment's status after one more GET (mu held).
  void advanceRollout(const std::string& ns, const std::string& name, json::Value& obj) {
    int gets = ++deploymentGets[ns + "/" + name];
    std::int64_t desired = 1;
    if (auto* spec = json::Find(obj, "spec"); spec && spec->is_object()) {
      if (auto* r = json::Find(*spec, "replicas"); r && r->is_number_integer())
        desired = r->get<std::int64_t>();
    }
    std::int64_t available = 0;
    if (!rollout.Stuck) {
      available = rollout.GetsPerReplica <= 0
                      ? desired
                      : std::min<std::int64_t>(desired, gets / rollout.GetsPerReplica);
    }
    bool complete = available >= desired;
    json::Value conditions = json::Value::array();
    conditions.push_back(
        {{"type", "Available"},
         {"status", complete ? "True" : "False"},
         {"reason", complete ? "MinimumReplicasAvailable" : "MinimumReplicasUnavailable"},
         {"message", complete ? "Deployment has minimum availability."
                              : "Deployment does not have minimum availability."}});
    // A fixed ReplicaSet name built from the Deployment name, used in the Progressing messages.
    std::string rs = "\"" + name + "-5d59d67564\"";
    // Stuck reports a progress deadline failure in place of the normal Progressing condition.
    if (rollout.Stuck) {
      conditions.push_back({{"type", "Progressing"},
                            {"status", "False"},
                            {"reason", "ProgressDeadlineExceeded"},
                            {"message", "ReplicaSet " + rs + " has timed out progressing."}});
    } else {
      conditions.push_back(
          {{"type", "Progressing"},
           {"status", "True"},
           {"reason", complete ? "NewReplicaSetAvailable" : "ReplicaSetUpdated"},
           {"message", complete ? "ReplicaSet " + rs + " has successfully progressed."
                                : "ReplicaSet " + rs + " is progressing."}});
    }
    // generation and observedGeneration are both 1, so the status always counts as observed.
    obj["metadata"]["generation"] = 1;
    json::Value status = json::Value::object();
    status["observedGeneration"] = 1;
    status["replicas"] = desired;
    status["updatedReplicas"] = desired;
    // readyReplicas and availableReplicas are left out while none are available, and
    // unavailableReplicas while none are missing.
    if (available > 0) {
      status["readyReplicas"] = available;
      status["availableReplicas"] = available;
    }
    if (available < desired) status["unavailableReplicas"] = desired - available;
    status["conditions"] = std::move(conditions);
    // The status is written into the stored object, so Get() on the test side sees the last state
    // served.
    obj["status"] = std::move(status);
  }

  void get(const httplib::Request& req, httplib::Response& res) {
    if (before(req, res)) return;
    const Kind* k = FindKind(req.matches[1], req.matches[3]);
    std::string ns = req.matches[2], name = req.matches[4];
    if (!k)
      return Reply(res, 404,
                   Status(404, "NotFound", "the server could not find the requested resource"));
    std::lock_guard lock(mu);
    auto& objects = store[k->plural][ns];
    auto it = objects.find(name);
    if (it == objects.end()) {
      return Reply(
          res, 404,
          Status(404, "NotFound", k->qualified() + " \"" + name + "\" not found", k, name));
    }
    // Only deployments change on GET; other kinds come back exactly as stored.
    if (k->plural == "deployments") advanceRollout(ns, name, it->second);
    Reply(res, 200, it->second);
  }

  void remove(const httplib::Request& req, httplib::Response& res) {
    if (before(req, res)) return;
    const Kind* k = FindKind(req.matches[1], req.matches[3]);
    std::string ns = req.matches[2], name = req.matches[4];
    if (!k)
      return Reply(res, 404,
                   Status(404, "NotFound", "the server could not find the requested resource"));
    std::lock_guard lock(mu);
    auto& objects = store[k->plural][ns];
    auto it = objects.find(name);
    if (it == objects.end()) {
      return Reply(
          res, 404,
          Status(404, "NotFound", k->qualified() + " \"" + name + "\" not found", k, name));
    }
    // The object leaves the store at once, and the reply is its last state with a
    // deletionTimestamp; the DeleteOptions body is not read.
    json::Value obj = std::move(it->second);
    objects.erase(it);
    obj["metadata"]["deletionTimestamp"] = "2024-03-07T03:24:35Z";
    Reply(res, 200, obj);
  }
};

// pki is set before the server is built because the TLS setup callback reads it from impl_.
FakeAPIServer::FakeAPIServer(const Pki& pki, Auth auth) : impl_(std::make_unique<Impl>()) {
  impl_->pki = pki;
  impl_->auth = std::move(auth);
  impl_->srv = std::make_unique<httplib::SSLServer>([this](SSL_CTX& ctx) {
    std::unique_ptr<X509, X509Deleter> cert(ParseCert(impl_->pki.ServerCert));
    std::unique_ptr<EVP_PKEY, KeyDeleter> key(ParseKey(impl_->pki.ServerKey));
    std::unique_ptr<X509, X509Deleter> ca(ParseCert(impl_->pki.CA));
    // Returning false leaves the server invalid, which Start reports by throwing.
    if (!cert || !key || !ca) return false;
    // The context takes its own references to the certificate and key, so the unique_ptrs may free
    // the parsed copies.
    if (SSL_CTX_use_certificate(&ctx, cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(&ctx, key.get()) != 1)
      return false;
    // Client certificates are asked for and verified against the CA, but not required:
    // tokens and basic credentials work without one.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(&ctx), ca.get());
    SSL_CTX_add_client_CA(&ctx, ca.get());
    SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER, nullptr);
    // Resumed sessions of verified clients need a context name, or the handshake fails.
    static const unsigned char sid[] = "kav-fake-apiserver";
    // The length leaves out the string's terminating NUL.
    SSL_CTX_set_session_id_context(&ctx, sid, sizeof sid - 1);
    return true;
  });
  auto& srv = *impl_->srv;
  // Capture 1 is api/v1 or apis/<group>/v1, 2 is the namespace and 3 the lowercase plural; the
  // item routes add 4, the name. Matching runs on the decoded path, so a name may hold any byte
  // except '/'.
  const std::string collection = R"(/(api/v1|apis/[^/]+/v1)/namespaces/([^/]+)/([a-z]+))";
  srv.Post(collection, [this](const httplib::Request& req, httplib::Response& res) {
    impl_->create(req, res);
  });
  srv.Get(collection,
          [this](const httplib::Request& req, httplib::Response& res) { impl_->list(req, res); });
  srv.Get(collection + "/([^/]+)",
          [this](const httplib::Request& req, httplib::Response& res) { impl_->get(req, res); });
  srv.Delete(collection + "/([^/]+)", [this](const httplib::Request& req, httplib::Response& res) {
    impl_->remove(req, res);
  });
}

FakeAPIServer::~FakeAPIServer() { Stop(); }

// Throws if the TLS setup failed. It binds an ephemeral loopback port, serves on its own thread
// and spins until the server is running, so the URL works as soon as Start returns.
int FakeAPIServer::Start() {
  auto& srv = *impl_->srv;
  if (!srv.is_valid()) throw std::runtime_error("fake API server: bad TLS setup");
  impl_->port = srv.bind_to_any_port("127.0.0.1");
  impl_->thread = std::thread([this] { impl_->srv->listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::yield();
  return impl_->port;
}

// Does nothing when the thread was never started or has already been joined, so the destructor can
// always call it.
void FakeAPIServer::Stop() {
  if (impl_->thread.joinable()) {
    impl_->srv->stop();
    impl_->thread.join();
  }
}

std::string FakeAPIServer::URL() const {
  return "https://127.0.0.1:" + std::to_string(impl_->port);
}

// Returns a copy, so tests can inspect it while the server keeps recording.
std::vector<RecordedRequest> FakeAPIServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

void FakeAPIServer::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

void FakeAPIServer::AddFault(Fault f) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.push_back(std::move(f));
}

void FakeAPIServer::SetRollout(Rollout r) {
  std::lock_guard lock(impl_->mu);
  impl_->rollout = r;
}

// Puts an object straight into the store: it is not recorded as a request, gets no uid or
// resourceVersion, and replaces any object of the same name.
void FakeAPIServer::Seed(const std::string& plural, const std::string& ns, json::Value object) {
  std::lock_guard lock(impl_->mu);
  std::string name = object["metadata"]["name"].get<std::string>();
  object["metadata"]["namespace"] = ns;
  impl_->store[plural][ns][name] = std::move(object);
}

// Uses find at each level so a lookup never adds empty entries to the store, and returns a copy of
// the object.
std::optional<json::Value> FakeAPIServer::Get(const std::string& plural, const std::string& ns,
                                              const std::string& name) const {
  std::lock_guard lock(impl_->mu);
  auto p = impl_->store.find(plural);
  if (p == impl_->store.end()) return std::nullopt;
  auto n = p->second.find(ns);
  if (n == p->second.end()) return std::nullopt;
  auto o = n->second.find(name);
  if (o == n->second.end()) return std::nullopt;
  return o->second;
}

std::size_t FakeAPIServer::Count(const std::string& plural, const std::string& ns) const {
  std::lock_guard lock(impl_->mu);
  auto p = impl_->store.find(plural);
  if (p == impl_->store.end()) return 0;
  auto n = p->second.find(ns);
  return n == p->second.end() ? 0 : n->second.size();
}

// The user block for the admin client certificate, with both PEM texts base64-encoded as
// kubeconfig data fields.
std::string ClientCertUser(const Pki& pki) {
  return "client-certificate-data: " + kube::Base64Encode(pki.ClientCert) +
         "\nclient-key-data: " + kube::Base64Encode(pki.ClientKey);
}

std::string WriteKubeconfig(const std::string& dir, const std::string& server, const Pki& pki,
                            const std::string& userBlock) {
  // Each line of userBlock is indented four spaces to sit under user:, and an empty block becomes
  // {} so the user is still a mapping.
  std::string user;
  std::istringstream lines(userBlock);
  for (std::string line; std::getline(lines, line);) user += "    " + line + "\n";
  std::string text =
      "apiVersion: v1\nkind: Config\ncurrent-context: fake\nclusters:\n- name: fake\n  cluster:\n"
      "    server: " +
      server + "\n    certificate-authority-data: " + kube::Base64Encode(pki.CA) +
      "\nusers:\n- name: fake-user\n  user:\n" + (user.empty() ? "    {}\n" : user) +
      "contexts:\n- name: fake\n  context:\n    cluster: fake\n    user: fake-user\n";
  // The file name is always the same, so a second call in the same dir overwrites the first.
  std::string path = dir + "/kubeconfig";
  std::ofstream(path) << text;
  return path;
}

}  // namespace kav::testing
