// The sandbox workload service, driven in-process through the program's own client.
#include "sandbox/workload_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "workloadapi/client.hpp"

namespace kav::sandbox {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
namespace wl = workloadapi;

// Each test gets a freshly started service whose token check accepts only "good", mapping it to
// user "u-ann"; any other token, including the empty one, yields nullopt and so is refused.
class WorkloadServiceTest : public ::testing::Test {
 protected:
  // ASSERT_TRUE on Start aborts the test here, so no test body runs against a service that failed
  // to start.
  void SetUp() override {
    WorkloadOptions o;
    o.InstanceTypes = DefaultInstanceTypes();
    svc_ = std::make_unique<WorkloadService>(
        [](const std::string& token) -> std::optional<std::string> {
          if (token == "good") return "u-ann";
          return std::nullopt;
        },
        o);
    ASSERT_TRUE(svc_->Start());
  }
  // Builds a client aimed at this test's service URL with an explicitly default-constructed proxy
  // config; the token defaults to the accepted one, so passing another token gives an
  // unauthenticated client.
  wl::Client client(const std::string& token = "good") {
    http::Options o;
    o.Proxy = http::ProxyConfig{};
    auto c = wl::NewClient(svc_->URL(), o);
    c.SetToken(token);
    return c;
  }
  // A minimal container: an image plus an instance type in freshly emplaced metadata. The default
  // "cpu-small" must name a seed type, since ContainerLifecycle expects it echoed back unchanged.
  static wl::Container Run(std::string image, std::string type = "cpu-small") {
    wl::Container c;
    c.Metadata.emplace().InstanceType = std::move(type);
    c.Image = std::move(image);
    return c;
  }

  std::unique_ptr<WorkloadService> svc_;
};

// The seeds need at least one CPU-only type and one GPU type; the ternary below sets whichever
// flag matches each type, so a list of only one kind fails the final check.
TEST_F(WorkloadServiceTest, SeedTypesAreRealisticAndComplete) {
  auto types = DefaultInstanceTypes();
  ASSERT_GE(types.size(), 3u);
  bool cpu = false, gpu = false;
  for (const auto& t : types) {
    EXPECT_GT(t.CPU.Cores, 0u) << t.ID;
    EXPECT_GT(t.Memory.SizeGB, 0u) << t.ID;
    EXPECT_FALSE(t.CPU.Model.empty()) << t.ID;
    (t.GPU.Count > 0 ? gpu : cpu) = true;
    if (t.GPU.Count > 0) {
      EXPECT_FALSE(t.GPU.Model.empty()) << t.ID;
    }
  }
  EXPECT_TRUE(cpu && gpu);

  // Listing for cluster "c1" returns exactly the seed types, each stamped with the cluster it was
  // asked for.
  auto listed = client().ListInstanceTypes({"c1"});
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->InstanceTypes.size(), types.size());
  EXPECT_EQ(listed->InstanceTypes[0]->ClusterID, "c1");

  // The parser refuses a negative core count, a top-level object instead of an array, and an ID
  // with an uppercase letter and a space.
  EXPECT_FALSE(ParseInstanceTypes(R"([{"id":"x","CPU":{"cores":-2}}])"));
  EXPECT_FALSE(ParseInstanceTypes(R"({"id":"x"})"));
  EXPECT_FALSE(ParseInstanceTypes(R"([{"id":"Bad Name"}])"));
}

TEST_F(WorkloadServiceTest, EveryCallNeedsAnIssuedToken) {
  // Both the empty and the unknown token are refused on every verb, and the error names the HTTP
  // method used: GET for lists, DELETE, and POST for creation.
  for (const char* token : {"", "forged"}) {
    auto c = client(token);
    auto list = c.ListContainers({"c", "a"});
    ASSERT_FALSE(list) << token;
    EXPECT_THAT(list.error().Message(), MatchesRegex("http get response: unauthorized: .+"));
    auto types = c.ListInstanceTypes();
    ASSERT_FALSE(types);
    auto del = c.DeleteVolume({"c", "a", "v"});
    ASSERT_FALSE(del);
    EXPECT_THAT(del.error().Message(), HasSubstr("http delete response: unauthorized"));
    auto created = c.CreateContainer({"c", "a", "x", Run("busybox")});
    ASSERT_FALSE(created);
  }
  // Nothing was created by the refused calls.
  auto list = client().ListContainers({"c", "a"});
  // A refused create must leave no trace, which this check with the accepted token confirms.
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->Containers.empty());
}

TEST_F(WorkloadServiceTest, ContainerLifecycle) {
  auto c = client();
  auto want = Run("docker.io/library/nginx:1.25");
  want.Ports["web"].HTTPS.emplace();
  want.Ports["metrics"].Port = 9090;
  // An empty name makes the service generate one from the image's last path segment without its
  // tag, plus five characters: "docker.io/library/nginx:1.25" gives "nginx-" and a suffix.
  auto made = c.CreateContainer({"c1", "acc", "", want});
  ASSERT_TRUE(made) << made.error().Message();
  ASSERT_TRUE(made->Metadata && made->Status);
  std::string name = made->Metadata->ID;
  EXPECT_THAT(name, MatchesRegex("nginx-[a-z0-9]{5}"));
  EXPECT_EQ(made->Metadata->UserID, "u-ann");
  EXPECT_EQ(made->Metadata->ClusterID, "c1");
  EXPECT_EQ(made->Metadata->AccountID, "acc");
  EXPECT_EQ(made->Metadata->InstanceType, "cpu-small");
  // A new container reports "pending", while the later listing shows "running".
  EXPECT_EQ(made->Status->State, "pending");
  // Only ports that ask for HTTPS get a host, formed as "<container>-<port name>.kav.localhost";
  // "metrics" asked only for a port number and gets none.
  EXPECT_EQ(made->Ports["web"].HTTPS->Host, name + "-web.kav.localhost");
  EXPECT_FALSE(made->Ports["metrics"].HTTPS);

  auto named = c.CreateContainer({"c1", "acc", "db", Run("postgres")});
  ASSERT_TRUE(named) << named.error().Message();
  EXPECT_EQ(named->Metadata->ID, "db");

  auto list = c.ListContainers({"c1", "acc"});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Containers.size(), 2u);
  for (const auto& item : list->Containers) EXPECT_EQ(item->Status->State, "running");

  // Other scopes do not see them; "-" sees every scope.
  EXPECT_TRUE(c.ListContainers({"c1", "other"})->Containers.empty());
  // With both cluster and account empty, or only the account empty, the listing spans every
  // account, so both containers are counted.
  EXPECT_EQ(c.ListContainers({"", ""})->Containers.size(), 2u);
  EXPECT_EQ(c.ListContainers({"c1", ""})->Containers.size(), 2u);

  ASSERT_TRUE(c.DeleteContainer({"c1", "acc", "db"}));
  // Deleting an already deleted name fails with a not-found error that quotes the name.
  auto again = c.DeleteContainer({"c1", "acc", "db"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "http delete response: container \"db\" not found");
  EXPECT_EQ(c.ListContainers({"c1", "acc"})->Containers.size(), 1u);
}

TEST_F(WorkloadServiceTest, BadRequestsAreJSONErrors) {
  auto c = client();
  ASSERT_TRUE(c.CreateContainer({"c", "a", "web", Run("nginx")}));
  struct Case {
    const char* name;
    Result<wl::Container> got;
    std::string want;
  } cases[] = {
      {"duplicate", c.CreateContainer({"c", "a", "web", Run("nginx")}),
       "http post response: container \"web\" already exists"},
      {"bad name", c.CreateContainer({"c", "a", "Web_1", Run("nginx")}), "http post response: invalid container name"},
      {"unknown type", c.CreateContainer({"c", "a", "x", Run("nginx", "huge")}),
       "http post response: unknown instance type \"huge\""},
      {"no image", c.CreateContainer({"c", "a", "x", Run("")}), "http post response: invalid container: an image"},
      // The client refuses an empty path segment before the service could see it.
      {"empty scope", c.CreateContainer({"", "a", "x", Run("nginx")}), "cluster name may not be empty"},
  };
  // StartsWith is used because some messages, such as the missing-image one, go on past the
  // expected prefix.
  for (const auto& k : cases) {
    ASSERT_FALSE(k.got) << k.name;
    EXPECT_THAT(k.got.error().Message(), ::testing::StartsWith(k.want)) << k.name;
  }
  // The same name is free in another account and for another kind.
  EXPECT_TRUE(c.CreateContainer({"c", "b", "web", Run("nginx")}));
  // Volumes have their own names, so a volume may reuse the container name "web".
  EXPECT_TRUE(c.CreateVolume({"c", "a", "web", {}}));
}

TEST_F(WorkloadServiceTest, JobsReportCountAndAvailable) {
  auto c = client();
  wl::Job job;
  job.InstanceType = "gpu-t4";
  job.Count = 3;
  auto& tmpl = job.Container.emplace();
  tmpl.Image = "pytorch/pytorch";
  tmpl.Ports["ui"].HTTPS.emplace();
  tmpl.Labels = {{"team", "a"}};
  auto made = c.CreateJob({"c", "a", "train", job});
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->Metadata->ID, "train");
  // Count is echoed at creation with Available 0; the listing below reports all three available.
  EXPECT_EQ(made->Count, 3);
  EXPECT_EQ(made->Available, 0);
  EXPECT_EQ(made->Status->State, "pending");
  // Job template ports take their host from the job name, "train", since the template has no name
  // of its own.
  EXPECT_EQ(made->Container->Ports["ui"].HTTPS->Host, "train-ui.kav.localhost");
  EXPECT_EQ(made->Container->Labels["team"], "a");

  auto list = c.ListJobs({"c", "a"});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Jobs.size(), 1u);
  EXPECT_EQ(list->Jobs[0]->Available, 3);
  EXPECT_EQ(list->Jobs[0]->InstanceType, "gpu-t4");

  wl::Job bare;
  bare.InstanceType = "gpu-t4";
  // A job with no container template is refused, even with a valid instance type.
  auto refused = c.CreateJob({"c", "a", "", bare});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("a container with an image is required"));
  ASSERT_TRUE(c.DeleteJob({"c", "a", "train"}));
  // The second delete fails because the job is already gone.
  EXPECT_FALSE(c.DeleteJob({"c", "a", "train"}));
}

// The service credentials come back in full only from the create call; later listings keep the
// username but return an empty password.
TEST_F(WorkloadServiceTest, VolumeCredentialsAreReturnedOnce) {
  auto c = client();
  wl::Volume with;
  with.Service.emplace();
  auto made = c.CreateVolume({"c", "a", "data", with});
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->ID, "data");
  ASSERT_TRUE(made->Service);
  EXPECT_THAT(made->Service->Username, MatchesRegex("u-[a-z0-9]{8}"));
  EXPECT_GE(made->Service->Password.size(), 16u);
  EXPECT_EQ(made->Service->Address.WebDAV, "https://data-dav.kav.localhost");
  EXPECT_FALSE(made->Service->Address.SFTP.empty());

  // An unnamed volume gets "vol-" plus five generated characters, and without a Service request it
  // has no credentials.
  auto plain = c.CreateVolume({"c", "a", "", {}});
  ASSERT_TRUE(plain);
  EXPECT_THAT(plain->ID, MatchesRegex("vol-[a-z0-9]{5}"));
  EXPECT_FALSE(plain->Service);

  auto list = c.ListVolumes({"c", "a"});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Volumes.size(), 2u);
  for (const auto& v : list->Volumes) {
    ASSERT_TRUE(v->VolumeStatus);
    EXPECT_EQ(v->VolumeStatus->State, "ready");
    if (v->Service) {
      EXPECT_EQ(v->Service->Username, made->Service->Username);
      EXPECT_EQ(v->Service->Password, "");
    }
  }
}

}  // namespace
}  // namespace kav::sandbox
