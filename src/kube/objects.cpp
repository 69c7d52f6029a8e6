/*
 * Builds the JSON bodies of a Deployment, Service and Ingress that share one name, and decodes
 * Deployments returned by the API. The builders assemble nested json::Value objects using meta,
 * selector and header. One label map, from selector, ties the pods to the Deployment's matchLabels
 * and to the Service selector, and the Ingress backend names the Service by the same name and
 * port. ReadDeploymentList decodes items through a chain of json::Reader calls, readDeployment to
 * readSpec to readTemplate to readContainer, and collects the name, annotations, replicas and the
 * first container's ports. ReadDeploymentStatus reads counters by path and leaves absent ones
 * unchanged.
 */
#include "kube/objects.hpp"

namespace kav::kube {

namespace {

json::Value object() { return json::Value::object(); }

json::Value meta(const std::string& name, const std::string& ns) {
  json::Value m = object();
  m["name"] = name;
  // An empty ns leaves the key out instead of sending an empty string.
  if (!ns.empty()) m["namespace"] = ns;
  return m;
}

// The same single-label map becomes the pod labels, the Deployment's matchLabels and the Service
// selector; if they differed, the Deployment would not match its pods and the Service would reach
// none of them.
json::Value selector(const std::string& name) {
  json::Value labels = object();
  labels[NameLabel] = name;
  return labels;
}

json::Value header(const char* apiVersion, const char* kind) {
  json::Value v = object();
  v["kind"] = kind;
  v["apiVersion"] = apiVersion;
  return v;
}

}  // namespace

json::Value NewDeployment(const std::string& name, const std::string& ns, const std::string& image,
                          std::int32_t port, const std::string& host) {
  json::Value container = object();
  container["name"] = name;
  container["image"] = image;
  // A port of zero or less gives a container with no declared ports; otherwise the single port is
  // named "http".
  if (port > 0) {
    json::Value p = object();
    p["name"] = "http";
    p["containerPort"] = port;
    p["protocol"] = "TCP";
    container["ports"] = json::Value::array({std::move(p)});
  }
  json::Value podMeta = object();
  podMeta["labels"] = selector(name);
  json::Value podSpec = object();
  podSpec["containers"] = json::Value::array({std::move(container)});
  json::Value tmpl = object();
  tmpl["metadata"] = std::move(podMeta);
  tmpl["spec"] = std::move(podSpec);

  json::Value sel = object();
  sel["matchLabels"] = selector(name);
  json::Value body = object();
  // The replica count is fixed at 2 whatever the caller passes.
  body["replicas"] = 2;
  body["selector"] = std::move(sel);
  body["template"] = std::move(tmpl);

  json::Value m = meta(name, ns);
  // The annotation is set on the Deployment's own metadata, not on the pod template, and it is set
  // even when host is empty.
  json::Value annotations = object();
  annotations[IngressHostsAnnotation] = host;
  m["annotations"] = std::move(annotations);

  json::Value d = header("apps/v1", "Deployment");
  d["metadata"] = std::move(m);
  d["spec"] = std::move(body);
  return d;
}

json::Value NewService(const std::string& name, const std::string& ns, std::int32_t port) {
  json::Value p = object();
  p["protocol"] = "TCP";
  p["port"] = port;
  // targetPort equals port, so the Service forwards to the same number the container declares when
  // both use the same port.
  p["targetPort"] = port;
  json::Value body = object();
  body["ports"] = json::Value::array({std::move(p)});
  body["selector"] = selector(name);
  json::Value s = header("v1", "Service");
  s["metadata"] = meta(name, ns);
  s["spec"] = std::move(body);
  return s;
}

// A single rule sends every path under host ("/" with Prefix) to the Service of the same name;
// port must be that Service's port.
json::Value NewIngress(const std::string& name, const std::string& ns, const std::string& host,
                       std::int32_t port) {
  json::Value portRef = object();
  portRef["number"] = port;
  json::Value service = object();
  service["name"] = name;
  service["port"] = std::move(portRef);
  json::Value backend = object();
  backend["service"] = std::move(service);
  json::Value path = object();
  path["path"] = "/";
  path["pathType"] = "Prefix";
  path["backend"] = std::move(backend);
  json::Value http = object();
  http["paths"] = json::Value::array({std::move(path)});
  json::Value rule = object();
  rule["host"] = host;
  rule["http"] = std::move(http);
  json::Value body = object();
  body["rules"] = json::Value::array({std::move(rule)});
  json::Value i = header("networking.k8s.io/v1", "Ingress");
  i["metadata"] = meta(name, ns);
  i["spec"] = std::move(body);
  return i;
}

namespace {

// Only the first container counts; its ports give the list's PORTS column.
Result<void> readContainer(DeploymentInfo& d, const json::Value& c) {
  // Every container marks HasContainer, but only the first one is read, so fields in later
  // containers are never checked.
  bool first = !d.HasContainer;
  d.HasContainer = true;
  if (!first) return {};
  return json::Reader(c, "Container")
      .Array("ports", "[]ContainerPort",
             [&](const json::Value& p) -> Result<void> {
               std::int32_t number = 0;
               auto r = json::Reader(p, "ContainerPort").Get("containerPort", number).Done();
               // A port is appended only when its reader finished without error.
               if (r) d.FirstContainerPorts.push_back(number);
               return r;
             })
      .Done();
}

Result<void> readTemplate(DeploymentInfo& d, const json::Value& t) {
  return json::Reader(t, "PodTemplateSpec")
      .Nested("spec",
              [&](const json::Value& ps) {
                return json::Reader(ps, "PodSpec")
                    .Array("containers", "[]Container",
                           [&](const json::Value& c) { return readContainer(d, c); })
                    .Done();
              })
      .Done();
}

Result<void> readSpec(DeploymentInfo& d, const json::Value& s) {
  std::int32_t replicas = 0;
  // The presence check is needed because replicas starts at 0: a spec without the field, or with
  // null, leaves d.Replicas as it was instead of setting it to 0.
  const json::Value* given = s.is_object() ? json::Find(s, "replicas") : nullptr;
  auto r = json::Reader(s, "DeploymentSpec")
               .Get("replicas", replicas)
               .Nested("template", [&](const json::Value& t) { return readTemplate(d, t); })
               .Done();
  if (r && given && !given->is_null()) d.Replicas = replicas;
  return r;
}

Result<DeploymentInfo> readDeployment(const json::Value& item) {
  DeploymentInfo d;
  auto r = json::Reader(item, "Deployment")
               .Nested("metadata",
                       [&](const json::Value& m) {
                         return json::Reader(m, "ObjectMeta")
                             .Get("name", d.Name)
                             .Get("annotations", d.Annotations)
                             .Done();
                       })
               .Nested("spec", [&](const json::Value& s) { return readSpec(d, s); })
               .Done();
  // Errors are returned bare here; ReadDeploymentList adds the "decode deployment list" prefix.
  if (!r) return Fail(r.error());
  return d;
}

}  // namespace

Result<std::vector<DeploymentInfo>> ReadDeploymentList(const json::Value& list) {
  std::vector<DeploymentInfo> out;
  // Items are decoded in order, and the first bad item fails the whole list, so no partial result
  // is returned.
  auto r = json::Reader(list, "DeploymentList")
               .Array("items", "[]Deployment",
                      [&](const json::Value& item) -> Result<void> {
                        auto d = readDeployment(item);
                        if (!d) return Fail(d.error());
                        out.push_back(std::move(*d));
                        return {};
                      })
               .Done();
  if (!r) return WrapFail("decode deployment list", r.error());
  return out;
}

namespace {

// The integer at path inside v (absent or null: unchanged); a wrong type fails.
template <class Int>
Result<void> readInt(const json::Value& v, std::initializer_list<const char*> path, Int& out) {
  // where builds the dotted name used in the message, such as "status.readyReplicas". A missing or
  // null step, or a non-object on the way, stops silently and leaves out unchanged; only the final
  // value's type is checked. For example, "status: x" gives no error, but status.replicas: "3"
  // fails.
  const json::Value* cur = &v;
  std::string where;
  for (const char* key : path) {
    where += where.empty() ? key : std::string(".") + key;
    if (!cur->is_object()) return {};
    cur = json::Find(*cur, key);
    if (!cur || cur->is_null()) return {};
  }
  if (!cur->is_number_integer()) return Errorf("decode deployment: {} is not an integer", where);
  out = cur->get<Int>();
  return {};
}

}  // namespace

Result<DeploymentStatus> ReadDeploymentStatus(const json::Value& d) {
  DeploymentStatus st;
  if (!d.is_object()) return Errorf("decode deployment: not an object");
  // All seven reads run, left to right, before the loop. Fields after a failing one are still
  // filled in, and the error returned is the first one in this order.
  for (auto r : {readInt(d, {"spec", "replicas"}, st.Desired),
                 readInt(d, {"metadata", "generation"}, st.Generation),
                 readInt(d, {"status", "observedGeneration"}, st.ObservedGeneration),
                 readInt(d, {"status", "replicas"}, st.Replicas),
                 readInt(d, {"status", "updatedReplicas"}, st.Updated),
                 readInt(d, {"status", "readyReplicas"}, st.Ready),
                 readInt(d, {"status", "availableReplicas"}, st.Available)}) {
    if (!r) return Fail(r.error());
  }
  const json::Value* status = json::Find(d, "status");
  const json::Value* conds =
      status && status->is_object() ? json::Find(*status, "conditions") : nullptr;
  // Missing or non-array conditions give an empty list; non-object entries are skipped; type,
  // status, reason and message that are absent or not strings become empty; the order is kept.
  if (conds && conds->is_array()) {
    for (const auto& c : *conds) {
      if (!c.is_object()) continue;
      auto text = [&c](const char* key) {
        const json::Value* v = json::Find(c, key);
        return v && v->is_string() ? v->get<std::string>() : std::string();
      };
      st.Conditions.push_back({text("type"), text("status"), text("reason"), text("message")});
    }
  }
  return st;
}

std::string ObjectName(const json::Value& object) {
  // Any shape problem gives an empty name instead of an error.
  if (!object.is_object()) return {};
  const json::Value* m = json::Find(object, "metadata");
  if (!m || !m->is_object()) return {};
  const json::Value* n = json::Find(*m, "name");
  return n && n->is_string() ? n->get<std::string>() : std::string();
}

}  // namespace kav::kube
