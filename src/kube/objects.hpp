#pragma once
// The Kubernetes objects of a deployment as the program creates them, and what the list
// reads back. Objects are JSON with members in the API types' declaration order; only
// the fields set here are sent, everything else is left to the API server's defaults.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace kav::kube {

/// The label that ties a deployment's pods to its Service: the value is the name.
inline constexpr const char* NameLabel = "app.kubernetes.io/name";
/// The Deployment annotation that remembers the public host name.
inline constexpr const char* IngressHostsAnnotation = "ingress-hosts";

/// apps/v1 Deployment: two replicas of one container named name; the container port
/// "http" (TCP) only when port > 0; the annotation "ingress-hosts" = host in any case.
json::Value NewDeployment(const std::string& name, const std::string& ns, const std::string& image,
                          std::int32_t port, const std::string& host);

/// core/v1 Service: one unnamed TCP port, port and targetPort both port; selects the pods
/// by the name label; no type (the cluster's default applies).
json::Value NewService(const std::string& name, const std::string& ns, std::int32_t port);

/// networking.k8s.io/v1 Ingress: one rule for host, path "/" (Prefix) to the Service
/// name at port; no class, TLS or annotations.
json::Value NewIngress(const std::string& name, const std::string& ns, const std::string& host,
                       std::int32_t port);

/// What the list shows of a Deployment.
struct DeploymentInfo {
  std::string Name;
  std::map<std::string, std::string> Annotations;
  std::optional<std::int32_t> Replicas;  // the desired number of replicas
  bool HasContainer = false;             // the pod template has a container
  std::vector<std::int32_t>
      FirstContainerPorts;  // containerPort of each port of the first container
};

/// Reads the items of a DeploymentList in the order given.
Result<std::vector<DeploymentInfo>> ReadDeploymentList(const json::Value& list);

/// One entry of a Deployment's status.conditions.
struct DeploymentCondition {
  std::string Type, Status, Reason, Message;
};

/// How far a Deployment's rollout is: the desired replicas (spec) and the status counts
/// (absent counts are 0).
struct DeploymentStatus {
  std::int32_t Desired = 1;  // the API's default when spec.replicas is absent
  std::int64_t Generation = 0, ObservedGeneration = 0;
  std::int32_t Replicas = 0, Updated = 0, Ready = 0, Available = 0;
  std::vector<DeploymentCondition> Conditions;
  /// Every desired replica is updated and available, and the status describes the current
  /// spec (the observed generation caught up).
  bool Complete() const {
    return ObservedGeneration >= Generation && Updated >= Desired && Available >= Desired;
  }
};

/// Reads spec.replicas, metadata.generation and the status of a Deployment; fails for
/// members of the wrong type.
Result<DeploymentStatus> ReadDeploymentStatus(const json::Value& deployment);

/// metadata.name of an object, or "" when it has none.
std::string ObjectName(const json::Value& object);

}  // namespace kav::kube
