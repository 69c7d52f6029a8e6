/*
 * Builds REST requests for a workload API and decodes its JSON replies. Each public method escapes
 * the cluster, account and object names into a path under kRoot, then wraps that path in a GET,
 * DELETE or JSON POST request. It passes the request to the templated call, which sends it through
 * http_. call decodes a 2xx body into the result type or an error body into a ServiceError, and
 * reports failures prefixed with the lower-cased method. List calls turn an empty cluster or
 * account into "-", while create and delete calls pass names unchanged, so an empty name there
 * fails in Segment before anything is sent. The NewCreate…Request functions build the POST request
 * without sending it.
 */
#include "workloadapi/client.hpp"

#include <fmt/format.h>

#include "base/strings.hpp"

namespace kav::workloadapi {

namespace {

constexpr std::string_view kRoot = "/api/v1rc1/clusters/";

// A non-empty name passes through unchanged, and an empty one becomes "-". For example, ListJobs
// with neither cluster nor account set asks for /api/v1rc1/clusters/-/accounts/-/jobs.
std::string OrDash(const std::string& s) { return s.empty() ? "-" : s; }

// A cluster, account or object name as one path segment, escaped so that no character
// of it can end the segment, start the query or cut the path. An empty name would leave
// an empty segment (which servers may merge with its neighbour), and "." and ".." are
// removed by servers together with the segment before them: both would name another
// object, so they are refused before anything is sent.
Result<std::string> Segment(std::string_view what, const std::string& value) {
  if (value.empty()) return Errorf("{} name may not be empty", what);
  if (value == "." || value == "..") return Errorf("invalid {} name {}", what, Quote(value));
  return http::PathEscape(value);
}

// The escaped cluster name is appended directly to kRoot, with no trailing slash, so callers
// append "/…" to it.
Result<std::string> ClusterPath(const std::string& cluster) {
  auto c = Segment("cluster", cluster);
  if (!c) return Fail(c.error());
  return fmt::format("{}{}", kRoot, *c);
}

// The collection of a kind ("containers") of an account, or one object of it when what
// names the object's kind ("container").
Result<std::string> AccountPath(const std::string& cluster, const std::string& account,
                                std::string_view kind, std::string_view what = {},
                                const std::string& id = {}) {
  // A bad cluster name's error is returned as is, since the result type already matches. For
  // example, cluster c1, account me, kind containers, what container and id x give
  // /api/v1rc1/clusters/c1/accounts/me/containers/x.
  auto c = ClusterPath(cluster);
  if (!c) return c;
  auto a = Segment("account", account);
  if (!a) return Fail(a.error());
  std::string path = fmt::format("{}/accounts/{}/{}", *c, *a, kind);
  // An empty what names the whole collection, and then id is not checked at all.
  if (!what.empty()) {
    auto name = Segment(what, id);
    if (!name) return Fail(name.error());
    path += "/" + *name;
  }
  return path;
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

// The id travels in the query under id_name (containerID, jobID or volumeID), not in the path, so
// Segment never checks it.
http::Request Create(std::string path, const char* id_name, const std::string& id, const json::Value& body) {
  http::Request r = http::Request::JSON("POST", std::move(path), body);
  r.Query.Set(id_name, id);
  return r;
}

// A result type for calls whose successful body is not read.
struct Nothing {};
// Lets call<Nothing> compile. DELETE passes decode_result false, so a successful body never
// reaches this overload.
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
  // Any status below 400, including 3xx, counts as success and returns the result.
  if (resp->Status < 400) return result;
  // The server's words end up on the user's terminal: controls are shown as escapes.
  if (service_error) {
    return Errorf("http {} response: {}", method, EscapeControls(service_error->Message));
  }
  return Errorf("http {} response: {}", method, EscapeControls(resp->Body));
}

Result<ListContainersResponse> Client::ListContainers(const ListContainersRequest& req) {
  auto path = AccountPath(OrDash(req.Cluster), OrDash(req.Account), "containers");
  if (!path) return Fail(path.error());
  return call<ListContainersResponse>(Get(*path), true);
}

Result<http::Request> NewCreateContainerRequest(const CreateContainerRequest& req) {
  auto path = AccountPath(req.Cluster, req.Account, "containers");
  if (!path) return Fail(path.error());
  return Create(*path, "containerID", req.ID, Encode(req.Container));
}

Result<Container> Client::CreateContainer(const CreateContainerRequest& req) {
  auto request = NewCreateContainerRequest(req);
  if (!request) return Fail(request.error());
  return call<Container>(*request, true);
}

Result<void> Client::DeleteContainer(const DeleteContainerRequest& req) {
  // remove takes the path's Result, so an invalid name is reported without sending any request.
  return remove(AccountPath(req.Cluster, req.Account, "containers", "container", req.ID));
}

Result<ListJobsResponse> Client::ListJobs(const ListJobsRequest& req) {
  auto path = AccountPath(OrDash(req.Cluster), OrDash(req.Account), "jobs");
  if (!path) return Fail(path.error());
  return call<ListJobsResponse>(Get(*path), true);
}

Result<http::Request> NewCreateJobRequest(const CreateJobRequest& req) {
  auto path = AccountPath(req.Cluster, req.Account, "jobs");
  if (!path) return Fail(path.error());
  return Create(*path, "jobID", req.ID, Encode(req.Job));
}

Result<Job> Client::CreateJob(const CreateJobRequest& req) {
  auto request = NewCreateJobRequest(req);
  if (!request) return Fail(request.error());
  return call<Job>(*request, true);
}

Result<void> Client::DeleteJob(const DeleteJobRequest& req) {
  return remove(AccountPath(req.Cluster, req.Account, "jobs", "job", req.ID));
}

Result<ListVolumesResponse> Client::ListVolumes(const ListVolumesRequest& req) {
  auto path = AccountPath(OrDash(req.Cluster), OrDash(req.Account), "volumes");
  if (!path) return Fail(path.error());
  return call<ListVolumesResponse>(Get(*path), true);
}

Result<http::Request> NewCreateVolumeRequest(const CreateVolumeRequest& req) {
  auto path = AccountPath(req.Cluster, req.Account, "volumes");
  if (!path) return Fail(path.error());
  return Create(*path, "volumeID", req.ID, Encode(req.Volume));
}

Result<Volume> Client::CreateVolume(const CreateVolumeRequest& req) {
  auto request = NewCreateVolumeRequest(req);
  if (!request) return Fail(request.error());
  return call<Volume>(*request, true);
}

Result<void> Client::DeleteVolume(const DeleteVolumeRequest& req) {
  return remove(AccountPath(req.Cluster, req.Account, "volumes", "volume", req.ID));
}

Result<ListInstanceTypesResponse> Client::ListInstanceTypes(const ListInstanceTypesRequest& req) {
  auto path = ClusterPath(OrDash(req.Cluster));
  if (!path) return Fail(path.error());
  // Instance types belong to the cluster, so the path has no account segment.
  return call<ListInstanceTypesResponse>(Get(*path + "/instanceTypes"), true);
}

Result<void> Client::remove(const Result<std::string>& path) {
  if (!path) return Fail(path.error());
  // With decode_result false, the DELETE reply body is parsed only when the status signals an
  // error.
  auto r = call<Nothing>(Delete(*path), false);
  if (!r) return Fail(r.error());
  return {};
}

// The empty request has no cluster, so OrDash turns it into "-".
Result<ListInstanceTypesResponse> Client::ListInstanceTypes() { return ListInstanceTypes({}); }

Client NewClient(std::string_view baseURL, http::Options options) {
  options.BaseURL = http::TrimBaseURL(baseURL);
  return Client(http::Client(std::move(options)));
}

}  // namespace kav::workloadapi
