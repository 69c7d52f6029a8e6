#pragma once
// The Kubernetes API calls the deployment commands make: create, get, list and delete
// Deployments, Services and Ingresses in a namespace, over the shared HTTP client.
//
// A failed call returns the API's own words: the "message" of the Status object the
// server answered with, or, for an answer without one, a message made from the status
// code (as other Kubernetes clients word it). The error's kind tells the Status reason
// (IsNotFound, IsAlreadyExists). Transport failures keep the HTTP client's message
// (`Post "https://...": <cause>`). Calls have no deadline and are not retried.
// A Clientset serves one thread at a time.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "http/client.hpp"
#include "kube/kubeconfig.hpp"

namespace kav::kube {

/// A kind of object the program manages, with where the API serves it.
struct Resource {
  std::string_view Prefix;        // "/apis/apps/v1", "/api/v1"
  std::string_view GroupVersion;  // "apps/v1", "v1"
  std::string_view Plural;        // "deployments"
  std::string_view Qualified;     // "deployments.apps": how the API names it in messages
};
inline constexpr Resource Deployments{"/apis/apps/v1", "apps/v1", "deployments",
                                      "deployments.apps"};
inline constexpr Resource Services{"/api/v1", "v1", "services", "services"};
inline constexpr Resource Ingresses{"/apis/networking.k8s.io/v1", "networking.k8s.io/v1",
                                    "ingresses", "ingresses.networking.k8s.io"};

/// The error kind of an API error is "kube:" and the Status reason ("kube:NotFound").
std::string ReasonKind(std::string_view reason);
/// The object is not there: Status reason NotFound, or status code 404.
bool IsNotFound(const Error& err);
bool IsAlreadyExists(const Error& err);

struct DeleteOptions {
  std::string
      PropagationPolicy;  // "Foreground", "Background", "Orphan"; empty: the server's default
};

class Clientset {
 public:
  explicit Clientset(http::Client http) : http_(std::move(http)) {}

  // Namespaces and names are percent-encoded as one path segment each; names that the
  // API server would still split or drop ("/", "%", ".", "..") are refused before any
  // request, as an empty name and, for Create and Delete, an empty namespace.

  /// POST the object into ns; returns the object as the server stored it.
  Result<json::Value> Create(const Resource& r, const std::string& ns, const json::Value& object);
  /// GET every object of the kind in ns (all namespaces when ns is empty), as the list
  /// object the server returned.
  Result<json::Value> List(const Resource& r, const std::string& ns);
  /// GET the object ns/name.
  Result<json::Value> Get(const Resource& r, const std::string& ns, const std::string& name);
  /// DELETE ns/name with the options as body.
  Result<void> Delete(const Resource& r, const std::string& ns, const std::string& name,
                      const DeleteOptions& opts);

 private:
  Result<json::Value> call(const Resource& r, std::string_view verb, const std::string& name,
                           http::Request req);

  http::Client http_;
};

/// The HTTP client for a cluster: base URL, trust, client certificate, bearer token or
/// basic authentication, TLS server name and proxy of the configuration.
Result<Clientset> NewForConfig(const RestConfig& config);

}  // namespace kav::kube
