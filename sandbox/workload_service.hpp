#pragma once
// The sandbox workload service: containers, jobs and volumes of a cluster account, and
// the cluster's instance types, over the REST API under "/api/v1rc1/clusters/".
//
//   GET    .../clusters/{c}/accounts/{a}/{containers|jobs|volumes}   list ("-" = any)
//   POST   .../clusters/{c}/accounts/{a}/{kind}?{kind}ID=NAME         create (name generated when empty)
//   DELETE .../clusters/{c}/accounts/{a}/{kind}/{NAME}                remove
//   GET    .../clusters/{c}/instanceTypes                              the seed types
//
// Every request needs "Authorization: Bearer <token>" with a token the account service
// issued (401 otherwise). Errors are JSON {"code":N,"Message":"..."}: 400 bad input,
// 404 unknown object, 409 a name already in use. Objects live in memory: a container or
// job is "pending" in the create reply and "running" from the next list on; a published
// https port gets the host <object>-<port>.<domain>; a volume created with a service
// gets a generated user name and password, returned once and not kept.
// Thread-safe.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "workloadapi/types.hpp"

namespace kav::sandbox {

/// The user ID of a token, or nothing for a token that was not issued.
using TokenCheck = std::function<std::optional<std::string>(const std::string& token)>;

struct WorkloadOptions {
  /// Domain under which published ports and volume services get their host names.
  std::string Domain = "kav.localhost";
  /// The instance types every cluster offers (their clusterID is filled per request).
  std::vector<workloadapi::InstanceType> InstanceTypes;
};

/// The seed instance types built into the sandbox.
std::vector<workloadapi::InstanceType> DefaultInstanceTypes();
/// Reads instance types from JSON text: an array of instance type objects.
Result<std::vector<workloadapi::InstanceType>> ParseInstanceTypes(std::string_view text);

class WorkloadService {
 public:
  WorkloadService(TokenCheck check, WorkloadOptions options);
  ~WorkloadService();

  /// Serves on host:port (0 = ephemeral) on a thread of its own; returns the port.
  Result<int> Start(const std::string& host = "127.0.0.1", int port = 0);
  void Stop();
  /// "http://127.0.0.1:17081"
  std::string URL() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kav::sandbox
