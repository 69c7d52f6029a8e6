/*
 * Converts the workload records between C++ structs and json::Value trees. Encode builds each
 * object member by member: the PutIfSet overloads skip empty "if set" fields, and embedded
 * Metadata and Status members go straight into the enclosing object. Decode reads the same names
 * with a json::Reader, creates an embedded optional record only when one of its members is
 * present, and ends each reader with Done to produce the result. List responses go through
 * EncodeList and OptionalElement, which keep null entries at their positions. A Metadata whose
 * members are all empty is written as nothing and so reads back as absent.
 */
#include "workloadapi/types.hpp"

#include <initializer_list>
#include <string_view>

namespace kav::workloadapi {

namespace {

// An empty string is left out entirely rather than written as "", which is what makes a member "if
// set".
void PutIfSet(json::Value& o, const char* name, const std::string& s) {
  if (!s.empty()) o[name] = s;
}

// std::map iterates in key order, so keys are inserted sorted; {"b":"2","a":"1"} is built as a,
// then b.
json::Value StringMap(const std::map<std::string, std::string>& m) {
  json::Value o = json::Value::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

void PutIfSet(json::Value& o, const char* name, const std::map<std::string, std::string>& m) {
  if (!m.empty()) o[name] = StringMap(m);
}

void PutIfSet(json::Value& o, const char* name, const std::vector<std::string>& list) {
  if (!list.empty()) o[name] = list;
}

// with_instance_type is false for jobs. Encode(Job) writes its own "instanceType" after the
// metadata, so the metadata's value would otherwise go under the same key first and then be
// replaced, or kept when the job's is empty.
void PutMetadata(json::Value& o, const Metadata& m, bool with_instance_type) {
  PutIfSet(o, "id", m.ID);
  PutIfSet(o, "userID", m.UserID);
  PutIfSet(o, "parentID", m.ParentID);
  PutIfSet(o, "clusterID", m.ClusterID);
  PutIfSet(o, "accountID", m.AccountID);
  if (with_instance_type) PutIfSet(o, "instanceType", m.InstanceType);
}

void PutStatus(json::Value& o, const Status& s) {
  PutIfSet(o, "phase", s.Phase);
  PutIfSet(o, "state", s.State);
  PutIfSet(o, "runID", s.RunID);
  PutIfSet(o, "nodeID", s.NodeID);
}

// An empty list is written as null, not as an empty array, so no containers gives
// {"containers":null}. An absent element becomes null at its position, so [c, nullopt] gives
// [{...}, null].
template <class List>
json::Value EncodeList(const List& list) {
  if (list.empty()) return nullptr;
  json::Value a = json::Value::array();
  for (const auto& item : list) a.push_back(item ? Encode(*item) : json::Value(nullptr));
  return a;
}

// True when any of the names is a member of the reader's object (the embedded record is
// then present).
bool HasAny(const json::Reader& r, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (r.Has(n)) return true;
  }
  return false;
}

// The record is created only if one of its keys is a member, so a Metadata with every field empty
// encodes to nothing and decodes back as nullopt. For jobs, "instanceType" is left out of the test
// because it belongs to the Job itself.
void ReadMetadata(json::Reader& r, std::optional<Metadata>& out, bool with_instance_type) {
  bool present = HasAny(r, {"id", "userID", "parentID", "clusterID", "accountID"}) ||
                 (with_instance_type && r.Has("instanceType"));
  if (!present) return;
  auto& m = out.emplace();
  r.Get("id", m.ID).Get("userID", m.UserID).Get("parentID", m.ParentID);
  r.Get("clusterID", m.ClusterID).Get("accountID", m.AccountID);
  if (with_instance_type) r.Get("instanceType", m.InstanceType);
}

// Same presence rule as ReadMetadata: an object with none of phase, state, runID or nodeID leaves
// Status absent.
void ReadStatus(json::Reader& r, std::optional<Status>& out) {
  if (!HasAny(r, {"phase", "state", "runID", "nodeID"})) return;
  auto& s = out.emplace();
  r.Get("phase", s.Phase).Get("state", s.State).Get("runID", s.RunID).Get("nodeID", s.NodeID);
}

// A JSON object whose members decode into optional records (null gives an absent one).
template <class T>
auto OptionalElement(std::vector<std::optional<T>>& out) {
  // The slot is appended before the null check, so a null element still takes its index as nullopt
  // and later elements keep their positions.
  return [&out](const json::Value& e) -> Result<void> {
    auto& slot = out.emplace_back();
    if (e.is_null()) return {};
    return Decode(e, slot.emplace());
  };
}

Result<void> DecodePort(const json::Value& v, ContainerPort& p) {
  json::Reader r(v, "ContainerPort");
  // HTTPS is emplaced inside the nested callback, so it exists only when Nested invokes that
  // callback for an "https" member.
  r.Get("port", p.Port).Nested("https", [&](const json::Value& h) {
    return json::Reader(h, "ContainerHTTPS").Get("host", p.HTTPS.emplace().Host).Done();
  });
  return r.Done();
}

}  // namespace

json::Value Encode(const Container& c) {
  json::Value o = json::Value::object();
  // The metadata members go first, at the object's top level, and include the container's
  // instanceType.
  if (c.Metadata) PutMetadata(o, *c.Metadata, true);
  // image is written even when empty, unlike the members guarded by PutIfSet.
  o["image"] = c.Image;
  if (c.ImageSecret) {
    json::Value s = json::Value::object();
    s["username"] = c.ImageSecret->Username;
    s["password"] = c.ImageSecret->Password;
    o["imageSecret"] = std::move(s);
  }
  PutIfSet(o, "command", c.Command);
  PutIfSet(o, "args", c.Args);
  if (!c.Ports.empty()) {
    json::Value ports = json::Value::object();
    for (const auto& [name, p] : c.Ports) {
      json::Value e = json::Value::object();
      // A port of 0 is omitted, so {Port=0, HTTPS=nullopt} becomes an empty object {} under its
      // name.
      if (p.Port != 0) e["port"] = p.Port;
      if (p.HTTPS) {
        json::Value h = json::Value::object();
        h["host"] = p.HTTPS->Host;
        e["https"] = std::move(h);
      }
      ports[name] = std::move(e);
    }
    o["ports"] = std::move(ports);
  }
  PutIfSet(o, "envs", c.Envs);
  PutIfSet(o, "volumeMounts", c.VolumeMounts);
  PutIfSet(o, "labels", c.Labels);
  // The status members merge into the same object as the metadata; their keys (phase, state,
  // runID, nodeID) do not collide with the metadata keys.
  if (c.Status) PutStatus(o, *c.Status);
  return o;
}

json::Value Encode(const Job& j) {
  json::Value o = json::Value::object();
  if (j.Metadata) PutMetadata(o, *j.Metadata, false);
  PutIfSet(o, "type", j.Type);
  PutIfSet(o, "labels", j.Labels);
  // count and available are written even when they are 0.
  o["count"] = j.Count;
  o["available"] = j.Available;
  PutIfSet(o, "partitionID", j.PartitionID);
  PutIfSet(o, "instanceType", j.InstanceType);
  if (j.Container) o["container"] = Encode(*j.Container);
  if (!j.Containers.empty()) {
    json::Value m = json::Value::object();
    // An absent container under a name is kept as an explicit null, so the key survives a round
    // trip.
    for (const auto& [k, c] : j.Containers) m[k] = c ? Encode(*c) : json::Value(nullptr);
    o["containers"] = std::move(m);
  }
  if (j.Status) PutStatus(o, *j.Status);
  return o;
}

json::Value Encode(const Volume& v) {
  json::Value o = json::Value::object();
  o["id"] = v.ID;
  o["accountID"] = v.AccountID;
  o["clusterID"] = v.ClusterID;
  if (v.Service) {
    json::Value s = json::Value::object();
    s["username"] = v.Service->Username;
    s["password"] = v.Service->Password;
    json::Value a = json::Value::object();
    a["webdav"] = v.Service->Address.WebDAV;
    a["sftp"] = v.Service->Address.SFTP;
    // The address object goes under "Address" with a capital A, the same name Decode(Volume)
    // reads.
    s["Address"] = std::move(a);
    o["service"] = std::move(s);
  }
  // VolumeStatus is embedded: phase and state go at the top level beside id, each only when
  // non-empty.
  if (v.VolumeStatus) {
    PutIfSet(o, "phase", v.VolumeStatus->Phase);
    PutIfSet(o, "state", v.VolumeStatus->State);
  }
  return o;
}

json::Value Encode(const InstanceType& t) {
  json::Value o = json::Value::object();
  o["id"] = t.ID;
  o["clusterID"] = t.ClusterID;
  json::Value cpu = json::Value::object();
  cpu["cores"] = t.CPU.Cores;
  cpu["model"] = t.CPU.Model;
  // The CPU, Memory and GPU keys are capitalised, and the three objects are written even when
  // their counts are zero.
  o["CPU"] = std::move(cpu);
  json::Value mem = json::Value::object();
  mem["sizeGB"] = t.Memory.SizeGB;
  o["Memory"] = std::move(mem);
  json::Value gpu = json::Value::object();
  gpu["count"] = t.GPU.Count;
  gpu["model"] = t.GPU.Model;
  o["GPU"] = std::move(gpu);
  return o;
}

json::Value Encode(const ServiceError& e) {
  json::Value o = json::Value::object();
  o["code"] = e.Code;
  o["Message"] = e.Message;
  return o;
}

json::Value Encode(const ListContainersResponse& r) {
  json::Value o = json::Value::object();
  o["containers"] = EncodeList(r.Containers);
  return o;
}
json::Value Encode(const ListJobsResponse& r) {
  json::Value o = json::Value::object();
  o["jobs"] = EncodeList(r.Jobs);
  return o;
}
json::Value Encode(const ListVolumesResponse& r) {
  json::Value o = json::Value::object();
  o["volumes"] = EncodeList(r.Volumes);
  return o;
}
json::Value Encode(const ListInstanceTypesResponse& r) {
  json::Value o = json::Value::object();
  o["instanceTypes"] = EncodeList(r.InstanceTypes);
  return o;
}

Result<void> Decode(const json::Value& v, Container& c) {
  json::Reader r(v, "Container");
  ReadMetadata(r, c.Metadata, true);
  r.Get("image", c.Image);
  r.Nested("imageSecret", [&](const json::Value& s) {
    auto& secret = c.ImageSecret.emplace();
    return json::Reader(s, "ContainerImageSecret")
        .Get("username", secret.Username)
        .Get("password", secret.Password)
        .Done();
  });
  r.Get("command", c.Command).Get("args", c.Args);
  // Each port is decoded into a local and stored only once it decodes. On failure the callback
  // returns the error, and that name stays out of Ports. Assigning by name replaces any earlier
  // entry with the same name.
  r.Members("ports", "map[string]ContainerPort", [&](const std::string& name, const json::Value& p) {
    ContainerPort port;
    if (auto res = DecodePort(p, port); !res) return res;
    c.Ports[name] = std::move(port);
    return Result<void>{};
  });
  r.Get("envs", c.Envs).Get("volumeMounts", c.VolumeMounts).Get("labels", c.Labels);
  ReadStatus(r, c.Status);
  return r.Done();
}

Result<void> Decode(const json::Value& v, Job& j) {
  json::Reader r(v, "Job");
  // Passing false leaves "instanceType" to the Job's own field, read just below, so that member
  // neither lands in Metadata nor makes Metadata present on its own.
  ReadMetadata(r, j.Metadata, false);
  r.Get("type", j.Type).Get("labels", j.Labels);
  r.Get("count", j.Count).Get("available", j.Available);
  r.Get("partitionID", j.PartitionID).Get("instanceType", j.InstanceType);
  r.Nested("container", [&](const json::Value& c) { return Decode(c, j.Container.emplace()); });
  r.Members("containers", "map[string]*Container", [&](const std::string& name, const json::Value& c) {
    // reset clears any value already held under this name, so a null member ends as nullopt
    // instead of keeping the old value.
    auto& slot = j.Containers[name];
    slot.reset();
    if (c.is_null()) return Result<void>{};
    return Decode(c, slot.emplace());
  });
  ReadStatus(r, j.Status);
  return r.Done();
}

Result<void> Decode(const json::Value& v, Volume& vol) {
  json::Reader r(v, "Volume");
  r.Get("id", vol.ID).Get("accountID", vol.AccountID).Get("clusterID", vol.ClusterID);
  r.Nested("service", [&](const json::Value& s) {
    auto& svc = vol.Service.emplace();
    json::Reader sr(s, "VolumeService");
    sr.Get("username", svc.Username).Get("password", svc.Password);
    sr.Nested("Address", [&](const json::Value& a) {
      return json::Reader(a, "VolumeServiceAddress")
          .Get("webdav", svc.Address.WebDAV)
          .Get("sftp", svc.Address.SFTP)
          .Done();
    });
    return sr.Done();
  });
  // VolumeStatus is created only when phase or state is present, matching how Encode(Volume)
  // writes them only when set.
  if (HasAny(r, {"phase", "state"})) {
    auto& st = vol.VolumeStatus.emplace();
    r.Get("phase", st.Phase).Get("state", st.State);
  }
  return r.Done();
}

Result<void> Decode(const json::Value& v, InstanceType& t) {
  json::Reader r(v, "InstanceType");
  r.Get("id", t.ID).Get("clusterID", t.ClusterID);
  r.Nested("CPU", [&](const json::Value& c) {
    return json::Reader(c, "InstanceTypeCPU").Get("cores", t.CPU.Cores).Get("model", t.CPU.Model).Done();
  });
  r.Nested("Memory", [&](const json::Value& m) {
    return json::Reader(m, "InstanceTypeMemory").Get("sizeGB", t.Memory.SizeGB).Done();
  });
  r.Nested("GPU", [&](const json::Value& g) {
    return json::Reader(g, "InstanceTypeGPU").Get("count", t.GPU.Count).Get("model", t.GPU.Model).Done();
  });
  return r.Done();
}

Result<void> Decode(const json::Value& v, ServiceError& e) {
  return json::Reader(v, "ServiceError").Get("code", e.Code).Get("Message", e.Message).Done();
}

Result<void> Decode(const json::Value& v, ListContainersResponse& out) {
  // Each element of "containers" is appended through OptionalElement, so a null entry becomes
  // nullopt at its index. The jobs, volumes and instance-type lists below take the same path.
  return json::Reader(v, "ListContainersResponse")
      .Array("containers", "[]*Container", OptionalElement(out.Containers))
      .Done();
}
Result<void> Decode(const json::Value& v, ListJobsResponse& out) {
  return json::Reader(v, "ListJobsResponse").Array("jobs", "[]*Job", OptionalElement(out.Jobs)).Done();
}
Result<void> Decode(const json::Value& v, ListVolumesResponse& out) {
  return json::Reader(v, "ListVolumesResponse")
      .Array("volumes", "[]*Volume", OptionalElement(out.Volumes))
      .Done();
}
Result<void> Decode(const json::Value& v, ListInstanceTypesResponse& out) {
  return json::Reader(v, "ListInstanceTypesResponse")
      .Array("instanceTypes", "[]*InstanceType", OptionalElement(out.InstanceTypes))
      .Done();
}

}  // namespace kav::workloadapi
