/*
 * Serves the sandbox workload REST API from memory. routes() registers the handlers. Each handler
 * resolves the bearer token to a user through the TokenCheck, then dispatches on the matched kind
 * to list, create, remove or the instance-type listing. Containers, jobs and volumes sit on
 * separate shelves, keyed first by (cluster, account) scope and then by name. One mutex guards all
 * three shelves and is taken by every create, remove and list. Create handlers check the body
 * before locking, then claim a name, stamp metadata and a pending status, and reply with the
 * stored object. List turns pending objects into running ones as it reads them.
 */
#include "sandbox/workload_service.hpp"

#include <map>
#include <mutex>
#include <tuple>

#include <openssl/rand.h>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "sandbox/http_server.hpp"
#include "sandbox/instance_types.hpp"

namespace kav::sandbox {

namespace wl = workloadapi;

namespace {

constexpr const char* kPrefix = "/api/v1rc1/clusters/";

// The JSON error's code is the same as the HTTP status it is sent with.
void ReplyError(httplib::Response& res, int status, std::string message) {
  ReplyJSON(res, status, json::Marshal(wl::Encode(wl::ServiceError{status, std::move(message)})));
}

// Random text from the system's cryptographic source, over the given alphabet.
std::string RandomText(std::size_t n, std::string_view alphabet) {
  std::string out;
  unsigned char raw[64];
  while (out.size() < n) {
    // A failed RAND_bytes call is retried, so the loop runs until n characters are collected.
    if (RAND_bytes(raw, sizeof raw) != 1) continue;
    for (unsigned char c : raw) {
      // Rejection sampling keeps every letter equally likely.
      if (c >= 256 - 256 % alphabet.size()) continue;
      out += alphabet[c % alphabet.size()];
      if (out.size() == n) break;
    }
  }
  return out;
}

std::string RandomSuffix() { return RandomText(5, "abcdefghijklmnopqrstuvwxyz0123456789"); }

// Object names are DNS labels: they become host names and path segments.
bool ValidName(std::string_view name) {
  // 63 characters is the DNS label limit. Leading and trailing '-' are rejected as in host names.
  if (name.empty() || name.size() > 63 || name.front() == '-' || name.back() == '-') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// "docker.io/library/busybox:1.36" -> "busybox", as the stem of a generated name.
std::string ImageStem(std::string_view image) {
  // Example trace: "docker.io/library/busybox:1.36" loses everything up to the last '/', then the
  // ":1.36" tag, leaving "busybox". A digest after '@' is cut the same way.
  if (auto slash = image.rfind('/'); slash != std::string_view::npos) image.remove_prefix(slash + 1);
  if (auto at = image.find('@'); at != std::string_view::npos) image = image.substr(0, at);
  if (auto colon = image.find(':'); colon != std::string_view::npos) image = image.substr(0, colon);
  std::string stem;
  for (char c : ToLower(image)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      stem += c;
    } else if (!stem.empty() && stem.back() != '-') {
      stem += '-';
    }
  }
  while (!stem.empty() && stem.back() == '-') stem.pop_back();
  // 50 characters leave room for "-" and the 5-character suffix within the 63-character name
  // limit.
  if (stem.size() > 50) stem.resize(50);
  // An image with no letters or digits, such as "___", gets the stem "app".
  return stem.empty() ? "app" : stem;
}

struct Scope {
  std::string cluster;
  std::string account;
  // The defaulted comparison lets Scope serve as a std::map key, ordered by cluster and then by
  // account.
  auto operator<=>(const Scope&) const = default;
};

template <class T>
using Shelf = std::map<Scope, std::map<std::string, T>>;

// True when a scope is selected by a list request ("-" selects any).
bool Selected(const Scope& s, const std::string& cluster, const std::string& account) {
  return (cluster == "-" || s.cluster == cluster) && (account == "-" || s.account == account);
}

}  // namespace

std::vector<wl::InstanceType> DefaultInstanceTypes() {
  auto types = ParseInstanceTypes(kInstanceTypesJSON);
  // If the built-in JSON fails to parse, the list is empty, and knownType then rejects every
  // instance type.
  return types ? *types : std::vector<wl::InstanceType>{};
}

Result<std::vector<wl::InstanceType>> ParseInstanceTypes(std::string_view text) {
  auto v = json::Unmarshal(text);
  if (!v) return WrapFail("instance types", v.error());
  if (!v->is_array()) return Errorf("instance types: want a JSON array");
  std::vector<wl::InstanceType> out;
  for (const auto& e : *v) {
    wl::InstanceType t;
    if (auto r = wl::Decode(e, t); !r) return WrapFail("instance types", r.error());
    // Instance type IDs must pass the same DNS-label check as object names.
    if (!ValidName(t.ID)) return Errorf("instance types: invalid id {}", Quote(t.ID));
    out.push_back(std::move(t));
  }
  return out;
}

// Holds all service state. The handlers that routes() registers capture this pointer, and the
// destructor stops the server before impl_ is destroyed.
struct WorkloadService::Impl {
  TokenCheck check;
  WorkloadOptions opts;
  // mu guards the three shelves. check and opts are written only in the constructor.
  std::mutex mu;
  Shelf<wl::Container> containers;
  Shelf<wl::Job> jobs;
  Shelf<wl::Volume> volumes;
  HttpServer server;

  // The user of the request's bearer token; answers 401 and returns nothing otherwise.
  std::optional<std::string> user(const httplib::Request& req, httplib::Response& res) {
    std::string auth = req.get_header_value("Authorization");
    if (!HasPrefix(auth, "Bearer ")) {
      ReplyError(res, 401, "unauthorized: a bearer token is required");
      return std::nullopt;
    }
    // substr(7) skips "Bearer ". The prefix test is case-sensitive, so "bearer x" gets 401.
    auto id = check(std::string(TrimSpace(std::string_view(auth).substr(7))));
    if (!id) ReplyError(res, 401, "unauthorized: unknown or expired token");
    return id;
  }

  bool knownType(const std::string& id) const {
    for (const auto& t : opts.InstanceTypes) {
      if (t.ID == id) return true;
    }
    return false;
  }

  std::string host(const std::string& object, const std::string& port) const {
    // For example, object "web" with port "http" gives "web-http.kav.localhost", and an empty port
    // gives "web.kav.localhost".
    return (port.empty() ? object : object + "-" + port) + "." + opts.Domain;
  }

  // Decodes a request body; answers 400 and returns false when it does not decode.
  template <class T>
  static bool decodeBody(const httplib::Request& req, T& out, const char* kind, httplib::Response& res) {
    auto body = json::Unmarshal(req.body);
    // A JSON syntax error and a failed decode both end as a 400 carrying the error message.
    Result<void> r = body ? wl::Decode(*body, out) : Result<void>(Fail(body.error()));
    if (!r) ReplyError(res, 400, fmt::format("invalid {}: {}", kind, r.error().Message()));
    return static_cast<bool>(r);
  }

  // Checks the name (or makes one) and that it is free; answers and returns false otherwise.
  template <class T>
  bool claimName(std::map<std::string, T>& shelf, std::string& name, const std::string& stem, const char* kind,
                 httplib::Response& res) {
    if (name.empty()) {
      // The suffix is regenerated until the name is free on this shelf. A generated name never
      // gets a 409.
      do name = stem + "-" + RandomSuffix();
      while (shelf.contains(name));
      return true;
    }
    if (!ValidName(name)) {
      ReplyError(res, 400,
                 fmt::format("invalid {} name {}: use at most 63 lower-case letters, digits and '-'", kind, Quote(name)));
      return false;
    }
    if (shelf.contains(name)) {
      ReplyError(res, 409, fmt::format("{} {} already exists", kind, Quote(name)));
      return false;
    }
    return true;
  }

  // Publishes the https ports of a container under the object's name.
  void publish(wl::Container& c, const std::string& object) {
    for (auto& [name, port] : c.Ports) {
      // Only ports with an HTTPS section get a host; the port's map key supplies the "-port" part.
      if (port.HTTPS) port.HTTPS->Host = host(object, name);
    }
  }

  static void run(std::optional<wl::Status>& s) {
    // Only "pending" changes, keeping RunID and NodeID. The status is replaced in place, so the
    // change persists.
    if (s && s->State == "pending") s = wl::Status{"Running", "running", s->RunID, s->NodeID};
  }

  void createContainer(const Scope& scope, const std::string& user_id, const httplib::Request& req,
                       httplib::Response& res) {
    wl::Container c;
    if (!decodeBody(req, c, "container", res)) return;
    if (c.Image.empty()) return ReplyError(res, 400, "invalid container: an image is required");
    // The instance type comes only from the container's metadata. Without metadata it is empty and
    // is checked as such.
    std::string type = c.Metadata ? c.Metadata->InstanceType : "";
    if (!knownType(type)) return ReplyError(res, 400, fmt::format("unknown instance type {}", Quote(type)));
    // The name comes from the "containerID" query parameter. An absent parameter leaves it empty,
    // and a name is generated.
    std::string name = req.get_param_value("containerID");
    // The lock is taken only after decoding and checks, so a rejected request never holds the
    // mutex.
    std::lock_guard lock(mu);
    auto& shelf = containers[scope];
    if (!claimName(shelf, name, ImageStem(c.Image), "container", res)) return;
    // The whole metadata is replaced. Client-sent fields other than the instance type are dropped.
    c.Metadata = wl::Metadata{name, user_id, "", scope.cluster, scope.account, type};
    c.Status = wl::Status{"Pending", "pending", "run-" + RandomSuffix(), "node-1"};
    publish(c, name);
    shelf[name] = c;
    ReplyJSON(res, 201, json::Marshal(wl::Encode(c)));
  }

  void createJob(const Scope& scope, const std::string& user_id, const httplib::Request& req,
                 httplib::Response& res) {
    wl::Job j;
    if (!decodeBody(req, j, "job", res)) return;
    if (!j.Container || j.Container->Image.empty()) {
      return ReplyError(res, 400, "invalid job: a container with an image is required");
    }
    if (j.Count < 0) return ReplyError(res, 400, "invalid job: count must not be negative");
    if (!knownType(j.InstanceType)) {
      return ReplyError(res, 400, fmt::format("unknown instance type {}", Quote(j.InstanceType)));
    }
    std::string name = req.get_param_value("jobID");
    std::lock_guard lock(mu);
    auto& shelf = jobs[scope];
    if (!claimName(shelf, name, ImageStem(j.Container->Image), "job", res)) return;
    j.Metadata = wl::Metadata{name, user_id, "", scope.cluster, scope.account, ""};
    // Available starts at 0 and is set to Count by the first list that sees the job.
    j.Available = 0;
    j.Status = wl::Status{"Pending", "pending", "run-" + RandomSuffix(), ""};
    // A job's HTTPS ports are named after the job, not after its container.
    publish(*j.Container, name);
    shelf[name] = j;
    ReplyJSON(res, 201, json::Marshal(wl::Encode(j)));
  }

  void createVolume(const Scope& scope, const httplib::Request& req, httplib::Response& res) {
    wl::Volume v;
    if (!decodeBody(req, v, "volume", res)) return;
    std::string name = req.get_param_value("volumeID");
    std::lock_guard lock(mu);
    auto& shelf = volumes[scope];
    // Generated volume names look like "vol-" plus 5 random characters.
    if (!claimName(shelf, name, "vol", "volume", res)) return;
    v.ID = name;
    v.ClusterID = scope.cluster;
    v.AccountID = scope.account;
    v.VolumeStatus = wl::VolumeStatus{"Bound", "ready"};
    // The reply is copied before the password is cleared, so only the reply carries it and the
    // stored volume does not.
    wl::Volume reply = v;
    if (v.Service) {
      // The password goes out in this reply only; the sandbox keeps no copy of it.
      std::string user = "u-" + RandomText(8, "abcdefghijklmnopqrstuvwxyz0123456789");
      reply.Service = wl::VolumeService{
          user, RandomText(20, "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789"),
          {"https://" + host(name, "dav"), "sftp." + opts.Domain + ":2022"}};
      v.Service = reply.Service;
      v.Service->Password.clear();
    }
    shelf[name] = v;
    ReplyJSON(res, 201, json::Marshal(wl::Encode(reply)));
  }

  template <class T>
  void remove(Shelf<T>& shelves, const Scope& scope, const std::string& name, const char* kind,
              httplib::Response& res) {
    std::lock_guard lock(mu);
    auto it = shelves.find(scope);
    // Both an unknown scope and an unknown name give 404. An emptied scope map stays in place.
    if (it == shelves.end() || it->second.erase(name) == 0) {
      return ReplyError(res, 404, fmt::format("{} {} not found", kind, Quote(name)));
    }
    res.status = 204;
  }

  // kind is always one of the route's three alternatives, so the final branch handles volumes. The
  // lock is held while encoding.
  void list(const std::string& kind, const std::string& cluster, const std::string& account, httplib::Response& res) {
    std::lock_guard lock(mu);
    json::Value body;
    if (kind == "containers") {
      wl::ListContainersResponse out;
      for (auto& [scope, shelf] : containers) {
        if (!Selected(scope, cluster, account)) continue;
        for (auto& [name, c] : shelf) {
          // run changes the stored object, so later lists and the state a client sees stay
          // "running".
          run(c.Status);
          out.Containers.push_back(c);
        }
      }
      body = wl::Encode(out);
      // An empty selection always yields an empty array under the key, whatever Encode emits for
      // an empty list.
      if (out.Containers.empty()) body["containers"] = json::Value::array();
    } else if (kind == "jobs") {
      wl::ListJobsResponse out;
      for (auto& [scope, shelf] : jobs) {
        if (!Selected(scope, cluster, account)) continue;
        for (auto& [name, j] : shelf) {
          run(j.Status);
          j.Available = j.Count;
          out.Jobs.push_back(j);
        }
      }
      body = wl::Encode(out);
      if (out.Jobs.empty()) body["jobs"] = json::Value::array();
    } else {
      wl::ListVolumesResponse out;
      for (auto& [scope, shelf] : volumes) {
        if (!Selected(scope, cluster, account)) continue;
        for (auto& [name, v] : shelf) out.Volumes.push_back(v);
      }
      body = wl::Encode(out);
      if (out.Volumes.empty()) body["volumes"] = json::Value::array();
    }
    ReplyJSON(res, 200, json::Marshal(body));
  }

  void instanceTypes(const std::string& cluster, httplib::Response& res) {
    wl::ListInstanceTypesResponse out;
    for (auto t : opts.InstanceTypes) {
      // A "-" cluster is reported as "sandbox".
      t.ClusterID = cluster == "-" ? "sandbox" : cluster;
      out.InstanceTypes.push_back(std::move(t));
    }
    ReplyJSON(res, 200, json::Marshal(wl::Encode(out)));
  }

  void routes() {
    auto& r = server.Routes();
    // Groups: 1 = cluster, 2 = account, 3 = kind. "[^/]+" makes empty or slash-containing segments
    // fall through to the error handler.
    const std::string base = std::string(kPrefix) + "([^/]+)/accounts/([^/]+)/(containers|jobs|volumes)";
    r.Get(base, [this](const httplib::Request& req, httplib::Response& res) {
      if (!user(req, res)) return;
      list(req.matches[3], req.matches[1], req.matches[2], res);
    });
    r.Post(base, [this](const httplib::Request& req, httplib::Response& res) {
      auto id = user(req, res);
      if (!id) return;
      Scope scope{req.matches[1], req.matches[2]};
      // "-" is a wildcard only for listing. Because no create accepts it, no shelf holds a "-"
      // scope, and a DELETE with "-" finds nothing and gets 404.
      if (scope.cluster == "-" || scope.account == "-") {
        return ReplyError(res, 400, "a cluster and an account are required");
      }
      std::string kind = req.matches[3];
      if (kind == "containers") {
        createContainer(scope, *id, req, res);
      } else if (kind == "jobs") {
        createJob(scope, *id, req, res);
      } else {
        createVolume(scope, req, res);
      }
    });
    r.Delete(base + "/([^/]+)", [this](const httplib::Request& req, httplib::Response& res) {
      if (!user(req, res)) return;
      Scope scope{req.matches[1], req.matches[2]};
      std::string kind = req.matches[3];
      std::string name = req.matches[4];
      if (kind == "containers") {
        remove(containers, scope, name, "container", res);
      } else if (kind == "jobs") {
        remove(jobs, scope, name, "job", res);
      } else {
        remove(volumes, scope, name, "volume", res);
      }
    });
    r.Get(std::string(kPrefix) + "([^/]+)/instanceTypes", [this](const httplib::Request& req, httplib::Response& res) {
      if (!user(req, res)) return;
      instanceTypes(req.matches[1], res);
    });
    // Anything else (an unknown path, an empty path segment) gets a JSON error too.
    r.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      // Only responses that no handler filled get a JSON body. The replies already sent by
      // ReplyError keep theirs.
      if (res.body.empty()) {
        ReplyError(res, res.status, res.status == 404 ? "not found" : fmt::format("request failed with status {}", res.status));
      }
    });
  }
};

// Handlers are registered here, so they are in place before any Start.
WorkloadService::WorkloadService(TokenCheck check, WorkloadOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->check = std::move(check);
  impl_->opts = std::move(options);
  impl_->routes();
}

// The server is stopped before impl_ and its shelves are destroyed.
WorkloadService::~WorkloadService() { Stop(); }

Result<int> WorkloadService::Start(const std::string& host, int port) { return impl_->server.Start(host, port); }

void WorkloadService::Stop() { impl_->server.Stop(); }

std::string WorkloadService::URL() const { return impl_->server.URL(); }

}  // namespace kav::sandbox
