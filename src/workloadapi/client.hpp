#pragma once
// Client of the workload service: containers, jobs, volumes and instance types of a
// cluster, under "/api/v1rc1/clusters/".
//
// Every call is one synchronous exchange in the caller's thread, without retries. Errors
// name the method: "http get: %v" (transport failure, or a body declared JSON that does
// not decode), "http get response: %v" (status 400 or more: the service's Message when
// the body is a JSON error, the raw body otherwise); "post" and "delete" likewise.
// A Client serves one thread at a time.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/client.hpp"
#include "workloadapi/types.hpp"

namespace kav::workloadapi {

struct ListContainersRequest {
  std::string Cluster;
  std::string Account;
};
using ListJobsRequest = ListContainersRequest;
using ListVolumesRequest = ListContainersRequest;

struct ListInstanceTypesRequest {
  std::string Cluster;
};

struct CreateContainerRequest {
  std::string Cluster;
  std::string Account;
  std::string ID;  // the new container's name; may be empty
  workloadapi::Container Container;
};
struct CreateJobRequest {
  std::string Cluster;
  std::string Account;
  std::string ID;
  workloadapi::Job Job;
};
struct CreateVolumeRequest {
  std::string Cluster;
  std::string Account;
  std::string ID;
  workloadapi::Volume Volume;
};

struct DeleteContainerRequest {
  std::string Cluster;
  std::string Account;
  std::string ID;
};
using DeleteJobRequest = DeleteContainerRequest;
using DeleteVolumeRequest = DeleteContainerRequest;

class Client {
 public:
  explicit Client(http::Client http) : http_(std::move(http)) {}

  /// The token later requests carry as "Authorization: Bearer <token>"; none is sent
  /// while it is blank.
  void SetToken(std::string token) { http_.SetToken(std::move(token)); }

  // List calls put "-" in place of an empty cluster or account. Every cluster, account
  // and object name becomes one path segment, percent-encoded (http::PathEscape); an
  // empty name (create and delete calls) and the names "." and ".." are refused before
  // anything is sent ("container name may not be empty", "invalid cluster name \"..\"").
  Result<ListContainersResponse> ListContainers(const ListContainersRequest& req);
  /// POST with the query containerID=<ID> (present even when empty) and the container as body.
  Result<workloadapi::Container> CreateContainer(const CreateContainerRequest& req);
  Result<void> DeleteContainer(const DeleteContainerRequest& req);

  Result<ListJobsResponse> ListJobs(const ListJobsRequest& req);
  Result<workloadapi::Job> CreateJob(const CreateJobRequest& req);
  Result<void> DeleteJob(const DeleteJobRequest& req);

  Result<ListVolumesResponse> ListVolumes(const ListVolumesRequest& req);
  Result<workloadapi::Volume> CreateVolume(const CreateVolumeRequest& req);
  Result<void> DeleteVolume(const DeleteVolumeRequest& req);

  Result<ListInstanceTypesResponse> ListInstanceTypes(const ListInstanceTypesRequest& req);
  /// Without a request: the cluster "-".
  Result<ListInstanceTypesResponse> ListInstanceTypes();

  /// The URL a request would be sent to, without sending it.
  Result<std::string> URL(const http::Request& request) const { return http_.URL(request); }

 private:
  template <class T>
  Result<T> call(const http::Request& req, bool decode_result);
  Result<void> remove(const Result<std::string>& path);

  http::Client http_;
};

/// The HTTP requests the create calls send, so they can be shown without being sent.
Result<http::Request> NewCreateContainerRequest(const CreateContainerRequest& req);
Result<http::Request> NewCreateJobRequest(const CreateJobRequest& req);
Result<http::Request> NewCreateVolumeRequest(const CreateVolumeRequest& req);

/// A client for baseURL with every trailing "/" removed. An empty baseURL is accepted;
/// every call then fails at the transport. options carries transport settings (TLS,
/// proxy) and is otherwise left at its defaults.
Client NewClient(std::string_view baseURL, http::Options options = {});

}  // namespace kav::workloadapi
