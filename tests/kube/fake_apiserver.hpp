#pragma once
// A fake Kubernetes API server for tests and the demo: HTTPS on 127.0.0.1 and an
// ephemeral port, a generated CA, and authentication by client certificate, bearer
// token or basic credentials. It serves Deployments (apps/v1), Services (v1) and
// Ingresses (networking.k8s.io/v1) in namespaces the way the real server answers:
// 201 with the stored object, 409 AlreadyExists and 404 NotFound Status objects, lists
// with their items in name order, one object on GET, 200 with the object on delete.
// Deployments roll out as they are read (see Rollout). Every request is recorded.
// Thread-safe.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace kav::testing {

/// A CA, a server certificate for 127.0.0.1 and localhost, a client certificate with
/// the common name "kav-admin", and a client certificate from another CA, all PEM.
struct Pki {
  std::string CA, ServerCert, ServerKey, ClientCert, ClientKey, StrangerCert, StrangerKey;
  /// Generates the set with the openssl program in dir (which must exist).
  static Pki Generate(const std::string& dir);
};

struct RecordedRequest {
  std::string Method;
  std::string Path;     // decoded
  std::string RawPath;  // as sent, percent-escapes and all
  std::string Query;    // the raw query text, "" when none
  std::string Body;
  std::string Authorization;
  std::string ContentType;
  std::string Accept;
  std::string ClientCN;  // common name of the verified client certificate, if any
};

/// A canned answer for the next request that matches.
struct Fault {
  std::string Method;  // "POST", "GET", "DELETE"
  std::string Path;    // exact request path
  int Status = 500;
  std::string ContentType = "text/plain";
  std::string Body;
  bool Drop = false;  // close the connection without answering
};

/// How a Deployment's status advances: every GET of the one Deployment counts as a moment
/// of the rollout, so tests follow it without depending on the clock. After `GetsPerReplica`
/// GETs one more replica is available, until spec.replicas (default 1) are; a stuck rollout
/// never gets any, and its last condition is Progressing=False, ProgressDeadlineExceeded.
struct Rollout {
  int GetsPerReplica = 1;
  bool Stuck = false;
};

class FakeAPIServer {
 public:
  struct Auth {
    std::string ClientCN = "kav-admin";  // accepted client certificate name ("" = none)
    std::string Token;                   // accepted bearer token ("" = none)
    std::string Username, Password;      // accepted basic credentials ("" = none)
  };
  FakeAPIServer(const Pki& pki, Auth auth);
  ~FakeAPIServer();

  /// Starts serving; returns the port.
  int Start();
  void Stop();
  std::string URL() const;

  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();
  void AddFault(Fault f);
  /// How Deployments roll out from now on.
  void SetRollout(Rollout r);
  /// Stores an object as if created (plural: "deployments", "services", "ingresses").
  void Seed(const std::string& plural, const std::string& ns, json::Value object);
  /// The stored object, if any.
  std::optional<json::Value> Get(const std::string& plural, const std::string& ns,
                                 const std::string& name) const;
  std::size_t Count(const std::string& plural, const std::string& ns) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Writes a kubeconfig whose current context "fake" names the server (its CA inline) and
/// a user given by the YAML lines of userBlock (indented by the caller's choice of keys,
/// e.g. "token: abc"). Returns the file's path (dir/"kubeconfig").
std::string WriteKubeconfig(const std::string& dir, const std::string& server, const Pki& pki,
                            const std::string& userBlock);

/// The user block that authenticates with the Pki's client certificate, inline.
std::string ClientCertUser(const Pki& pki);

}  // namespace kav::testing
