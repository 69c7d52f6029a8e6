#include "workloadapi/client.hpp"

#include <fmt/format.h>

#include "base/strings.hpp"

namespace kav::workloadapi {

namespace {

constexpr std::string_view kRoot = "/api/v1rc1/clusters/";

std::string OrDash(const std::string& s) { return s.empty() ? "-" : s; }

std::string AccountPath(const std::string& cluster, const std::string& account, std::string_view kind) {
  return fmt::format("{}{}/accounts/{}/{}", kRoot, cluster, account, kind);
}

http::Request Get(std::string path) {
  http::Request r;
  r.Method = "GET";
  r.Path = std::move(path);
  return r;
}

http::Request Delete(std::string path) {
  http::Request r;
  r.Method = "DELETE";
  r.Path = std::move(path);
  return r;
}

http::Request Create(std::string path, const char* id_name, const std::string& id, const json::Value& body) {
  http::Request r = http::Request::JSON("POST", std::move(path), body);
  r.Query.Set(id_name, id);
  return r;
}

// A result type for calls whose successful body is not read.
struct Nothing {};
Result<void> Decode(const json::Value&, Nothing&) { return {}; }

}  // namespace

template <class T>
Result<T> Client::call(const http::Request& req, bool decode_result) {
  std::string method = ToLower(req.Method);
  auto resp = http_.Do(req);
  if (!resp) return Errorf("http {}: {}", method, resp.error().Message());

  T result{};
  std::optional<ServiceError> service_error;
  bool success = resp->Status >= 200 && resp->Status <= 299;
  if ((success && decode_result) || resp->Status >= 400) {
    auto body = resp->JSONBody();
    if (!body) return Errorf("http {}: {}", method, body.error().Message());
    if (body->has_value()) {
      Result<void> decoded;
      if (success) {
        decoded = Decode(**body, result);
      } else {
        decoded = Decode(**body, service_error.emplace());
      }
      if (!decoded) return Errorf("http {}: {}", method, decoded.error().Message());
    }
  }
  if (resp->Status < 400) return result;
  if (service_error) return Errorf("http {} response: {}", method, service_error->Message);
  return Errorf("http {} response: {}", method, resp->Body);
}

Result<ListContainersResponse> Client::ListContainers(const ListContainersRequest& req) {
  return call<ListContainersResponse>(Get(AccountPath(OrDash(req.Cluster), OrDash(req.Account), "containers")), true);
}

http::Request NewCreateContainerRequest(const CreateContainerRequest& req) {
  return Create(AccountPath(req.Cluster, req.Account, "containers"), "containerID", req.ID, Encode(req.Container));
}

Result<Container> Client::CreateContainer(const CreateContainerRequest& req) {
  return call<Container>(NewCreateContainerRequest(req), true);
}

Result<void> Client::DeleteContainer(const DeleteContainerRequest& req) {
  auto r = call<Nothing>(Delete(AccountPath(req.Cluster, req.Account, "containers/" + req.ID)), false);
  if (!r) return Fail(r.error());
  return {};
}

Result<ListJobsResponse> Client::ListJobs(const ListJobsRequest& req) {
  return call<ListJobsResponse>(Get(AccountPath(OrDash(req.Cluster), OrDash(req.Account), "jobs")), true);
}

http::Request NewCreateJobRequest(const CreateJobRequest& req) {
  return Create(AccountPath(req.Cluster, req.Account, "jobs"), "jobID", req.ID, Encode(req.Job));
}

Result<Job> Client::CreateJob(const CreateJobRequest& req) { return call<Job>(NewCreateJobRequest(req), true); }

Result<void> Client::DeleteJob(const DeleteJobRequest& req) {
  auto r = call<Nothing>(Delete(AccountPath(req.Cluster, req.Account, "jobs/" + req.ID)), false);
  if (!r) return Fail(r.error());
  return {};
}

Result<ListVolumesResponse> Client::ListVolumes(const ListVolumesRequest& req) {
  return call<ListVolumesResponse>(Get(AccountPath(OrDash(req.Cluster), OrDash(req.Account), "volumes")), true);
}

http::Request NewCreateVolumeRequest(const CreateVolumeRequest& req) {
  return Create(AccountPath(req.Cluster, req.Account, "volumes"), "volumeID", req.ID, Encode(req.Volume));
}

Result<Volume> Client::CreateVolume(const CreateVolumeRequest& req) {
  return call<Volume>(NewCreateVolumeRequest(req), true);
}

Result<void> Client::DeleteVolume(const DeleteVolumeRequest& req) {
  auto r = call<Nothing>(Delete(AccountPath(req.Cluster, req.Account, "volumes/" + req.ID)), false);
  if (!r) return Fail(r.error());
  return {};
}

Result<ListInstanceTypesResponse> Client::ListInstanceTypes(const ListInstanceTypesRequest& req) {
  return call<ListInstanceTypesResponse>(Get(fmt::format("{}{}/instanceTypes", kRoot, OrDash(req.Cluster))),
                                         true);
}

Result<ListInstanceTypesResponse> Client::ListInstanceTypes() { return ListInstanceTypes({}); }

Client NewClient(std::string_view baseURL, http::Options options) {
  options.BaseURL = http::TrimBaseURL(baseURL);
  return Client(http::Client(std::move(options)));
}

}  // namespace kav::workloadapi
