/*
 * Checks the JSON that the Kubernetes object builders produce, and the reader that turns a
 * DeploymentList into table rows. The builder tests compare json::Marshal output byte for byte
 * with expected strings, so field order and omitted fields matter as much as values. The reader
 * test feeds partial and malformed lists to show which fields stay empty and how a type mismatch
 * becomes an error message.
 */
#include "kube/objects.hpp"

#include <gtest/gtest.h>

namespace kav::kube {
namespace {

// With port 0 the container entry has only a name and an image. The Deployment still gets two
// replicas, a name label used as both selector and template label, and the host in an
// ingress-hosts annotation.
TEST(Objects, DeploymentWithoutPortHasNoContainerPorts) {
  EXPECT_EQ(
      json::Marshal(NewDeployment("web", "default", "nginx", 0, "web-default.apps.kav.example")),
      R"({"kind":"Deployment","apiVersion":"apps/v1",)"
      R"("metadata":{"name":"web","namespace":"default","annotations":{"ingress-hosts":"web-default.apps.kav.example"}},)"
      R"("spec":{"replicas":2,"selector":{"matchLabels":{"app.kubernetes.io/name":"web"}},)"
      R"("template":{"metadata":{"labels":{"app.kubernetes.io/name":"web"}},)"
      R"("spec":{"containers":[{"name":"web","image":"nginx"}]}}}})");
  // A negative port is no port.
  EXPECT_EQ(NewDeployment("web", "default", "nginx", -5, "h"),
            NewDeployment("web", "default", "nginx", 0, "h"));
}

// One port value runs through all three objects: it is the container port named "http" in the
// Deployment, both port and targetPort in the Service, and the backend port number in the Ingress.
// The Ingress sends every path under "/" on the host to the Service of the same name.
TEST(Objects, DeploymentServiceAndIngressWithPort) {
  const std::string host = "web-team.apps.kav.example";
  EXPECT_EQ(
      json::Marshal(NewDeployment("web", "team", "nginx:1.25", 8080, host)),
      R"({"kind":"Deployment","apiVersion":"apps/v1",)"
      R"("metadata":{"name":"web","namespace":"team","annotations":{"ingress-hosts":"web-team.apps.kav.example"}},)"
      R"("spec":{"replicas":2,"selector":{"matchLabels":{"app.kubernetes.io/name":"web"}},)"
      R"("template":{"metadata":{"labels":{"app.kubernetes.io/name":"web"}},)"
      R"("spec":{"containers":[{"name":"web","image":"nginx:1.25",)"
      R"("ports":[{"name":"http","containerPort":8080,"protocol":"TCP"}]}]}}}})");
  // The Service selects pods by the same app.kubernetes.io/name label that the Deployment puts on
  // its pod template.
  EXPECT_EQ(json::Marshal(NewService("web", "team", 8080)),
            R"({"kind":"Service","apiVersion":"v1","metadata":{"name":"web","namespace":"team"},)"
            R"("spec":{"ports":[{"protocol":"TCP","port":8080,"targetPort":8080}],)"
            R"("selector":{"app.kubernetes.io/name":"web"}}})");
  EXPECT_EQ(
      json::Marshal(NewIngress("web", "team", host, 8080)),
      R"({"kind":"Ingress","apiVersion":"networking.k8s.io/v1","metadata":{"name":"web","namespace":"team"},)"
      R"("spec":{"rules":[{"host":"web-team.apps.kav.example","http":{"paths":[{"path":"/","pathType":"Prefix",)"
      R"("backend":{"service":{"name":"web","port":{"number":8080}}}}]}}]}})");
}

// The first item has two containers, but only the first container's ports are read, so 8080 and
// 9090 come back and container b's port 1 is dropped. Its status.replicas of 1 does not replace
// spec.replicas of 3.
TEST(Objects, DeploymentListReadsWhatTheTableShows) {
  auto list =
      json::Unmarshal(
          R"({"kind":"DeploymentList","apiVersion":"apps/v1","metadata":{"resourceVersion":"9"},
    "items":[
      {"metadata":{"name":"web","annotations":{"ingress-hosts":"web-team.x","other":"y"}},
       "spec":{"replicas":3,"template":{"spec":{"containers":[
         {"name":"a","ports":[{"name":"http","containerPort":8080,"protocol":"TCP"},{"containerPort":9090}]},
         {"name":"b","ports":[{"containerPort":1}]}]}}},
       "status":{"replicas":1}},
      {"metadata":{"name":"plain"},"spec":{"replicas":0,"template":{"spec":{"containers":[{"name":"c"}]}}}},
      {"metadata":{"name":"odd"},"spec":{}}
    ]})")
          .value();
  auto items = ReadDeploymentList(list);
  ASSERT_TRUE(items) << items.error().Message();
  ASSERT_EQ(items->size(), 3u);
  const auto& web = (*items)[0];
  EXPECT_EQ(web.Name, "web");
  EXPECT_EQ(web.Annotations.at("ingress-hosts"), "web-team.x");
  EXPECT_EQ(web.Replicas, 3);
  EXPECT_TRUE(web.HasContainer);
  EXPECT_EQ(web.FirstContainerPorts, (std::vector<std::int32_t>{8080, 9090}));
  EXPECT_EQ((*items)[1].Name, "plain");
  EXPECT_EQ((*items)[1].Replicas, 0);
  EXPECT_TRUE((*items)[1].FirstContainerPorts.empty());
  // An item with an empty spec reads as having no container and no replica count. The "plain" item
  // shows that an explicit 0 is kept apart from an absent value.
  EXPECT_FALSE((*items)[2].HasContainer);
  EXPECT_FALSE((*items)[2].Replicas.has_value());

  // An empty items array gives an empty vector, not an error.
  EXPECT_TRUE(ReadDeploymentList(json::Unmarshal(R"({"items":[]})").value()).value().empty());
  // A string where an int32 is expected fails the whole list, not just that item, and the message
  // names the spec type and field.
  auto bad =
      ReadDeploymentList(json::Unmarshal(R"({"items":[{"spec":{"replicas":"two"}}]})").value());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "decode deployment list: json: cannot unmarshal string into field "
            "DeploymentSpec.replicas of type int32");
}

// ObjectName returns an empty string when metadata has no name, and also when the JSON value is
// not an object at all.
TEST(Objects, ObjectName) {
  EXPECT_EQ(ObjectName(json::Unmarshal(R"({"metadata":{"name":"web","uid":"1"}})").value()), "web");
  EXPECT_EQ(ObjectName(json::Unmarshal(R"({"metadata":{}})").value()), "");
  EXPECT_EQ(ObjectName(json::Unmarshal(R"([1])").value()), "");
}

}  // namespace
}  // namespace kav::kube
