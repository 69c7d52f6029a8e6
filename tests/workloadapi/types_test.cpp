/*
 * Tests the JSON encoding and decoding of the workload API records. Encoding tests compare exact
 * output text, covering which empty fields are left out, how optional embedded records flatten
 * into their parent, and the key order in maps. Decoding tests cover case-insensitive key
 * matching, nulls inside lists and maps, and that a single bad value anywhere fails the whole
 * parse with a message naming the record and key. Every decode test goes through Parse, which runs
 * json::Unmarshal and then Decode and stops at the first failure.
 */
#include "workloadapi/types.hpp"

#include <gtest/gtest.h>

namespace kav::workloadapi {
namespace {

// Syntax errors from Unmarshal and type errors from Decode are both returned unchanged as
// failures, so tests can search the message text.
template <class T>
Result<T> Parse(std::string_view text) {
  auto v = json::Unmarshal(text);
  if (!v) return Fail(v.error());
  // T must be default constructible, because Decode fills it in place.
  T out;
  if (auto r = Decode(*v, out); !r) return Fail(r.error());
  return out;
}

TEST(WorkloadEncode, OmitEmptyEmbeddingAndSortedMaps) {
  Container run;
  // Only instanceType is set in the embedded metadata, so that is the only metadata key written,
  // and it comes before image.
  run.Metadata.emplace().InstanceType = "small";
  run.Image = "busybox";
  EXPECT_EQ(json::Marshal(Encode(run)), R"({"instanceType":"small","image":"busybox"})");

  Container full;
  full.Metadata = Metadata{"c1", "u", "p", "cl", "ac", "gpu"};
  full.Image = "img<&>";
  // An image secret with both fields empty is still written in full: whether the record is set
  // decides whether it appears, not what it contains.
  full.ImageSecret = ContainerImageSecret{"", ""};
  full.Command = {"sh"};
  full.Args = {"-c", "date"};
  // The web port gets an empty HTTPS record, written as {"https":{"host":""}}, while its zero port
  // number is omitted; "db" sorts before "web".
  full.Ports["web"].HTTPS.emplace();
  full.Ports["db"].Port = 5432;
  // Map keys come out in byte order whatever the insertion order: "B" (0x42), then "b" (0x62),
  // then the two-byte UTF-8 "é" that starts with 0xc3.
  full.Envs = {{"b", "2"}, {"B", "1"}, {"\xc3\xa9", "3"}};
  full.VolumeMounts = {{"data", "/mnt"}};
  full.Labels = {{"team", "a"}};
  full.Status = Status{"Running", "running", "r1", "n1"};
  EXPECT_EQ(json::Marshal(Encode(full)),
            R"({"id":"c1","userID":"u","parentID":"p","clusterID":"cl","accountID":"ac","instanceType":"gpu",)"
            R"("image":"img\u003c\u0026\u003e","imageSecret":{"username":"","password":""},"command":["sh"],)"
            R"("args":["-c","date"],"ports":{"db":{"port":5432},"web":{"https":{"host":""}}},)"
            R"("envs":{"B":"1","b":"2","é":"3"},"volumeMounts":{"data":"/mnt"},"labels":{"team":"a"},)"
            R"("phase":"Running","state":"running","runID":"r1","nodeID":"n1"})");

  // A job never writes its metadata's instanceType; count and available always appear.
  Job job;
  job.Metadata.emplace().InstanceType = "ignored";
  job.Metadata->ID = "j";
  job.InstanceType = "small";
  job.Count = 1;
  job.Container.emplace().Image = "busybox";
  job.Container->Labels = {{"team", "a"}};
  EXPECT_EQ(json::Marshal(Encode(job)),
            R"({"id":"j","count":1,"available":0,"instanceType":"small","container":{"image":"busybox","labels":{"team":"a"}}})");
  // A default Job still writes count and available, both as zero.
  EXPECT_EQ(json::Marshal(Encode(Job{})), R"({"count":0,"available":0})");

  Volume vol;
  // Volume always writes its three id fields, even when empty; service appears only once it is
  // set, with its Address key capitalised.
  EXPECT_EQ(json::Marshal(Encode(vol)), R"({"id":"","accountID":"","clusterID":""})");
  vol.Service.emplace();
  EXPECT_EQ(json::Marshal(Encode(vol)),
            R"({"id":"","accountID":"","clusterID":"","service":{"username":"","password":"","Address":{"webdav":"","sftp":""}}})");

  // An empty list encodes as null, not [].
  EXPECT_EQ(json::Marshal(Encode(ListContainersResponse{})), R"({"containers":null})");
  EXPECT_EQ(json::Marshal(Encode(ServiceError{404, "not found"})), R"({"code":404,"Message":"not found"})");
}

TEST(WorkloadDecode, CaseInsensitiveWithExactPreference) {
  // Keys that differ from the expected names only in case ("ID", "clusterId", "MODEL", "sizegb",
  // "Gpu") still match.
  auto t = Parse<InstanceType>(
      R"({"ID":"g1","clusterId":"c","cpu":{"Cores":8,"MODEL":"EPYC"},"memory":{"sizegb":64},"Gpu":{"count":1,"model":"A100"}})");
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->ID, "g1");
  EXPECT_EQ(t->ClusterID, "c");
  EXPECT_EQ(t->CPU.Cores, 8u);
  EXPECT_EQ(t->CPU.Model, "EPYC");
  EXPECT_EQ(t->Memory.SizeGB, 64u);
  EXPECT_EQ(t->GPU.Count, 1u);
  EXPECT_EQ(t->GPU.Model, "A100");

  // Three keys fold to the same field; the exact match "Message" wins even though it comes after
  // the other two.
  auto e = Parse<ServiceError>(R"({"MESSAGE":"folded","message":"lower","Message":"exact","code":404})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Message, "exact");
  EXPECT_EQ(e->Code, 404);
}

TEST(WorkloadDecode, EmbeddedRecordsAndTheJobsOwnInstanceType) {
  // Unknown keys, even nested ones, are ignored; with no metadata or status keys present, those
  // embedded records stay unset.
  auto bare = Parse<Container>(R"({"image":"x","unknown":{"deep":[1]}})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->Metadata);
  EXPECT_FALSE(bare->Status);

  // One id key is enough to create Metadata and one state key to create Status; "raw":{} gives a
  // port without HTTPS.
  auto c = Parse<Container>(
      R"({"id":"web","state":"running","ports":{"http":{"port":80,"https":{"host":"h.example"}},"raw":{}}})");
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE(c->Metadata);
  EXPECT_EQ(c->Metadata->ID, "web");
  ASSERT_TRUE(c->Status);
  EXPECT_EQ(c->Status->State, "running");
  ASSERT_EQ(c->Ports.size(), 2u);
  EXPECT_EQ(c->Ports["http"].Port, 80);
  ASSERT_TRUE(c->Ports["http"].HTTPS);
  EXPECT_EQ(c->Ports["http"].HTTPS->Host, "h.example");
  EXPECT_FALSE(c->Ports["raw"].HTTPS);

  // The top-level instanceType goes to the Job's own field, so the metadata that id creates keeps
  // an empty instanceType; a null map value stays as an unset entry.
  auto j = Parse<Job>(
      R"({"id":"j","instanceType":"small","count":3,"available":2,"container":{"image":"i"},"containers":{"a":null,"b":{"image":"i"}}})");
  ASSERT_TRUE(j) << j.error().Message();
  EXPECT_EQ(j->InstanceType, "small");
  ASSERT_TRUE(j->Metadata);
  EXPECT_EQ(j->Metadata->InstanceType, "");
  EXPECT_EQ(j->Count, 3);
  EXPECT_EQ(j->Available, 2);
  ASSERT_TRUE(j->Container);
  EXPECT_EQ(j->Container->Image, "i");
  EXPECT_FALSE(j->Containers["a"]);
  EXPECT_TRUE(j->Containers["b"]);

  auto v = Parse<Volume>(R"({"id":"d","phase":"Bound","service":{"username":"u","password":"p","address":{"WebDAV":"https://w","sftp":"s:22"}}})");
  ASSERT_TRUE(v) << v.error().Message();
  ASSERT_TRUE(v->VolumeStatus);
  EXPECT_EQ(v->VolumeStatus->Phase, "Bound");
  ASSERT_TRUE(v->Service);
  EXPECT_EQ(v->Service->Address.WebDAV, "https://w");
  EXPECT_EQ(v->Service->Address.SFTP, "s:22");

  // A null list element is kept as an unset entry and counts toward the size, while a null list
  // decodes as empty.
  auto list = Parse<ListVolumesResponse>(R"({"volumes":[null,{"id":"a"}]})");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Volumes.size(), 2u);
  EXPECT_FALSE(list->Volumes[0]);
  EXPECT_EQ(list->Volumes[1]->ID, "a");
  auto none = Parse<ListJobsResponse>(R"({"jobs":null})");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Jobs.empty());
}

TEST(WorkloadDecode, OneViolationFailsTheWholeResponse) {
  // Each body holds exactly one bad value, such as a negative, fractional, quoted or too-large
  // number or a wrong JSON kind, and the message must contain the fragment naming the record type
  // and key.
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"instanceTypes":[{"id":"a"},{"CPU":{"cores":-1}}]})", "cannot unmarshal number -1 into field InstanceTypeCPU.cores"},
      {R"({"instanceTypes":[{"GPU":{"count":1.5}}]})", "cannot unmarshal number 1.5"},
      {R"({"instanceTypes":[{"Memory":{"sizeGB":"64"}}]})", "cannot unmarshal string into field InstanceTypeMemory.sizeGB"},
      {R"({"instanceTypes":[{"Memory":{"sizeGB":18446744073709551616}}]})", "cannot unmarshal number"},
      {R"({"instanceTypes":{}})", "cannot unmarshal object into field ListInstanceTypesResponse.instanceTypes"},
      {R"({"instanceTypes":[7]})", "cannot unmarshal number into value of type InstanceType"},
      {R"({"instanceTypes":[{"id":5}]})", "cannot unmarshal number into field InstanceType.id"},
  };
  for (const auto& c : cases) {
    auto r = Parse<ListInstanceTypesResponse>(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
  }
  // Port rejects both 65536 and -1, while 80 and 5432 decode above.
  struct ContainerCase {
    const char* body;
    const char* want;
  } containers[] = {
      {R"({"containers":[{"ports":{"web":{"port":65536}}}]})", "cannot unmarshal number 65536 into field ContainerPort.port"},
      {R"({"containers":[{"ports":{"web":{"port":-1}}}]})", "ContainerPort.port"},
      {R"({"containers":[{"labels":{"a":1}}]})", "cannot unmarshal number into field Container.labels"},
      {R"({"containers":[{"args":"x"}]})", "cannot unmarshal string into field Container.args"},
      {R"({"containers":[{"ports":{"web":{"https":"h"}}}]})", "into value of type ContainerHTTPS"},
      {R"({"containers":[{"state":false}]})", "cannot unmarshal bool into field Container.state"},
  };
  for (const auto& c : containers) {
    auto r = Parse<ListContainersResponse>(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
  }
  // A quoted number is not accepted for count.
  auto job = Parse<Job>(R"({"count":"3"})");
  ASSERT_FALSE(job);
  EXPECT_NE(job.error().Message().find("Job.count"), std::string::npos);
}

}  // namespace
}  // namespace kav::workloadapi
