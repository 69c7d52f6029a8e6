// The workload commands against a recording server: what goes on the wire and how
// replies are shown.
#include <mutex>

#include <gmock/gmock.h>

#include "http/test_server.hpp"
#include "kav_fixture.hpp"
#include "support/yaml_json.hpp"

namespace kav::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// One request as the server recorded it; auth holds the Authorization header value, which is empty
// when the header was absent.
struct Request {
  std::string method, target, body, auth;
};

// Each request the CLI sends goes to a local TestServer that records it and answers with the body
// and status last set by Reply. config.json and oxa.json under the test home point the CLI at that
// server.
class OXAWire : public KavHome {
 protected:
  // One handler serves GET, POST and DELETE on every path. Context runs after Start, so the URL
  // written into oxa.json is the started server's.
  void SetUp() override {
    // The handler may run on a server thread while the test body calls Reply or Requests, so every
    // access to requests_, reply_ and status_ holds mu_.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      requests_.push_back({req.method, req.target, req.body, req.get_header_value("Authorization")});
      res.status = status_;
      // Reply("") therefore sends a response with no body at all, not an empty JSON object.
      if (!reply_.empty()) res.set_content(reply_, "application/json");
    };
    srv_->Get(".*", handler);
    srv_->Post(".*", handler);
    srv_->Delete(".*", handler);
    srv_.Start();
    // Token tok-1 is sent as "Bearer tok-1", which the first test checks.
    Write("config.json", R"({"token":"tok-1"})");
    Context("c0", "a0");
  }
  // Writes a single context "t" and makes it current. Its cluster and account become the defaults
  // that commands put into request paths when no flag overrides them.
  void Context(const std::string& cluster, const std::string& account) {
    Write("oxa.json", R"({"currentContext":"t","contexts":[{"name":"t","server":")" + srv_.URL() +
                          R"(/","cluster":")" + cluster + R"(","account":")" + account + R"("}]})");
  }
  // The body and status apply to every later response until the next call; status defaults to 200.
  void Reply(std::string body, int status = 200) {
    std::lock_guard lock(mu_);
    reply_ = std::move(body);
    status_ = status;
  }
  // Returns a copy taken under the lock, so callers can inspect it while the handler keeps
  // appending.
  std::vector<Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // With nothing recorded this yields an all-empty Request, so the field checks fail instead of
  // indexing an empty vector.
  Request Last() {
    auto all = Requests();
    return all.empty() ? Request{} : all.back();
  }

  TestServer srv_;
  std::mutex mu_;
  std::vector<Request> requests_;
  // The default "{}" gives commands a parseable JSON object before any test calls Reply.
  std::string reply_ = "{}";
  int status_ = 200;
};

// An empty container list still prints the header row. The aliases con, ps, ls, vol and res reach
// the same endpoints as the full words.
TEST_F(OXAWire, ContextGivesDefaultsAndFlagsReplaceThem) {
  Reply(R"({"containers":[]})");
  auto r = Kav({"oxa", "container", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Cluster   Account   Name   Image   Status\n");
  auto req = Last();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/api/v1rc1/clusters/c0/accounts/a0/containers");
  EXPECT_EQ(req.auth, "Bearer tok-1");

  ASSERT_EQ(Kav({"oxa", "con", "ps", "-c", "other"}).status, 0);
  EXPECT_EQ(Last().target, "/api/v1rc1/clusters/other/accounts/a0/containers");
  // An empty --account= value puts "-" in the account segment, while -c replaces only the cluster.
  ASSERT_EQ(Kav({"oxa", "job", "ls", "--account=", "-c", "x"}).status, 0);
  EXPECT_EQ(Last().target, "/api/v1rc1/clusters/x/accounts/-/jobs");
  ASSERT_EQ(Kav({"oxa", "vol", "ls"}).status, 0);
  EXPECT_EQ(Last().target, "/api/v1rc1/clusters/c0/accounts/a0/volumes");
  // Instance types are listed per cluster, so this path has no account segment.
  ASSERT_EQ(Kav({"oxa", "res", "ls"}).status, 0);
  EXPECT_EQ(Last().target, "/api/v1rc1/clusters/c0/instanceTypes");

  // Without a token no Authorization header goes out.
  Write("config.json", "");
  ASSERT_EQ(Kav({"oxa", "con", "ls"}).status, 0);
  EXPECT_EQ(Last().auth, "");
}

// Two contexts share the name "x". Only the later one points at the recording server, so Last()
// can show the target only if that later entry's server, cluster and account were used.
TEST_F(OXAWire, DuplicateContextNamesTakeTheLastOnesDefaults) {
  Write("oxa.json", R"({"currentContext":"x","contexts":[{"name":"x","server":"http://127.0.0.1:1","cluster":"old","account":"old"},)"
                    R"({"name":"x","server":")" + srv_.URL() + R"(","cluster":"new","account":"acc"}]})");
  auto r = Kav({"oxa", "con", "ls"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Last().target, "/api/v1rc1/clusters/new/accounts/acc/containers");
}

// container run POSTs to the containers collection with the name in the containerID query and
// prints "container/<id> created" using the id from the reply.
TEST_F(OXAWire, ContainerRunBodies) {
  Reply(R"({"id":"busybox-1","image":"busybox"})");
  auto r = Kav({"oxa", "container", "run", "busybox", "-r", "small"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "container/busybox-1 created\n");
  auto req = Last();
  EXPECT_EQ(req.method, "POST");
  // Without -n the query carries an empty containerID.
  EXPECT_EQ(req.target, "/api/v1rc1/clusters/c0/accounts/a0/containers?containerID=");
  // The image comes from the positional argument and the instance type from -r; members are
  // written in this fixed order.
  EXPECT_EQ(req.body, R"({"instanceType":"small","image":"busybox"})");

  // web and admin have https hosts, so each gets a published line; raw has only a port and prints
  // nothing.
  Reply(R"({"id":"web","ports":{"web":{"https":{"host":"web.apps"}},"admin":{"https":{"host":"adm.apps"}},"raw":{"port":22}}})");
  // Publish values merge across repeated -p and comma lists, so web is sent once. -e splits on
  // commas, a later A=3 replaces A=1, and a value may contain ':'. Words after "--" become args.
  r = Kav({"oxa", "con", "run", "-n", "web", "-r", "small", "-p", "https:web", "--publish=https:web,https:admin",
           "-v", "data:/mnt/data", "-e", "A=1,B=2", "-e", "PATH=/a:/b", "-e", "A=3", "-l", "team=a", "busybox", "--",
           "sh", "-c", "date"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Last().target, "/api/v1rc1/clusters/c0/accounts/a0/containers?containerID=web");
  // Port, env, volume and label maps are written with sorted keys, so admin comes before web and
  // A, B, PATH appear in that order. Every https host goes out empty whatever the user gave.
  EXPECT_EQ(Last().body,
            R"({"instanceType":"small","image":"busybox","args":["sh","-c","date"],)"
            R"("ports":{"admin":{"https":{"host":""}},"web":{"https":{"host":""}}},)"
            R"("envs":{"A":"3","B":"2","PATH":"/a:/b"},"volumeMounts":{"data":"/mnt/data"},"labels":{"team":"a"}})");
  EXPECT_THAT(r.out, StartsWith("container/web created\n"));
  EXPECT_THAT(r.out, HasSubstr("https://web.apps -> port/web published\n"));
  EXPECT_THAT(r.out, HasSubstr("https://adm.apps -> port/admin published\n"));
  // Three newlines: the created line plus the two published lines.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3);

  // A reply without metadata prints an empty name.
  Reply("{}");
  r = Kav({"oxa", "con", "run", "x", "-r", "s", "-n", "a b"});
  EXPECT_EQ(r.out, "container/ created\n");
  // The space in the name is sent as '+' in the query string.
  EXPECT_EQ(Last().target, "/api/v1rc1/clusters/c0/accounts/a0/containers?containerID=a+b");
}

// Publish must be exactly lower-case "https:" followed by a name with no further colon. A volume
// needs exactly one colon, and env and label values need exactly one '='. Each failure exits 1
// with one "exec: " line and empty stdout.
TEST_F(OXAWire, MalformedValuesSendNothing) {
  struct Case {
    std::vector<std::string> flags;
    std::string err;
  } cases[] = {
      {{"-p", "http:web"}, "expect --publish/-p value format should be https:<name>, got http:web"},
      {{"-p", "https:a:b"}, "expect --publish/-p value format should be https:<name>, got https:a:b"},
      {{"-p", "HTTPS:web"}, "expect --publish/-p value format should be https:<name>, got HTTPS:web"},
      {{"-v", "data:/mnt:ro"}, "expect --volume/-v value format should be <volume_name>:<mount_point>, got data:/mnt:ro"},
      {{"-v", "data"}, "expect --volume/-v value format should be <volume_name>:<mount_point>, got data"},
      {{"-e", "A=B=C"}, "expect --env/-e value format should be <key>=<value>, got A=B=C"},
      {{"-l", "team"}, "expect --label/-l value format should be <key>=<value>, got team"},
      // Publish is checked before labels, whatever the order on the command line.
      {{"-l", "bad", "-p", "bad"}, "expect --publish/-p value format should be https:<name>, got bad"},
  };
  // The same cases run for container and job run, so both kinds share these checks.
  for (const char* kind : {"container", "job"}) {
    for (const auto& c : cases) {
      std::vector<std::string> args{"oxa", kind, "run", "busybox", "-r", "small"};
      args.insert(args.end(), c.flags.begin(), c.flags.end());
      auto r = Kav(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "exec: " + c.err + "\n");
      EXPECT_EQ(r.out, "");
    }
  }
  // No case sent anything, so the list recorded since SetUp stays empty.
  EXPECT_TRUE(Requests().empty());

  // Empty parts are accepted.
  ASSERT_EQ(Kav({"oxa", "con", "run", "i", "-r", "s", "-p", "https:", "-e", "=x", "-l", "K="}).status, 0);
  // "https:" makes a port named "", "=x" an env with empty key, and "K=" a label with empty value.
  EXPECT_EQ(Last().body, R"({"instanceType":"s","image":"i","ports":{"":{"https":{"host":""}}},"envs":{"":"x"},"labels":{"K":""}})");
}

// For a job the image, args, ports and labels move into a "container" template. count is sent as 1
// without --count, and available always as 0.
TEST_F(OXAWire, JobRunPutsLabelsInTheTemplate) {
  Reply(R"({"id":"train","count":1})");
  auto r = Kav({"oxa", "job", "run", "-r", "small", "-l", "team=a", "busybox"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "job/train created\n");
  EXPECT_EQ(Last().target, "/api/v1rc1/clusters/c0/accounts/a0/jobs?jobID=");
  EXPECT_EQ(Last().body,
            R"({"count":1,"available":0,"instanceType":"small","container":{"image":"busybox","labels":{"team":"a"}}})");

  Reply(R"({"id":"j","container":{"image":"i","ports":{"ui":{"https":{"host":"ui.apps"}}}}})");
  // --count 0 is sent as 0. An empty -r leaves instanceType out of the body entirely. The
  // published line comes from the reply's container.ports.
  r = Kav({"oxa", "job", "run", "--count", "0", "-n", "j", "-r", "", "-p", "https:ui", "i", "--", "python", "x.py"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "job/j created\nhttps://ui.apps -> port/ui published\n");
  EXPECT_EQ(Last().body,
            R"({"count":0,"available":0,"container":{"image":"i","args":["python","x.py"],"ports":{"ui":{"https":{"host":""}}}}})");

  // A negative count fails with exit 1; only the "exec: " prefix of the message is pinned.
  auto bad = Kav({"oxa", "job", "run", "--count", "-1", "-r", "s", "i"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, StartsWith("exec: "));
}

// The positional name goes only into the volumeID query. The body carries id, accountID and
// clusterID as empty strings, while the created line takes the id from the reply.
TEST_F(OXAWire, VolumeCreateBodiesAndCredentialLines) {
  Reply(R"({"id":"data","accountID":"a0","clusterID":"c0"})");
  auto r = Kav({"oxa", "volume", "create", "data"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "volume/data created\n");
  EXPECT_EQ(Last().target, "/api/v1rc1/clusters/c0/accounts/a0/volumes?volumeID=data");
  EXPECT_EQ(Last().body, R"({"id":"","accountID":"","clusterID":""})");

  struct Case {
    const char* webdav;
    const char* sftp;
    const char* line1;
    const char* line2;
  } cases[] = {
      {"https://dav.example/v", "sftp.example:22", "https://u:p@dav.example/v published\n",
       "sftp://u:p@sftp.example:22 published\n"},
      {"HTTPS://dav.example", "https://s", "https://u:p@HTTPS://dav.example published\n",
       "sftp://u:p@https://s published\n"},
      {"https://https://x", "", "https://u:p@https://x published\n", "sftp://u:p@ published\n"},
  };
  for (const auto& c : cases) {
    Reply(std::string(R"({"id":"v","service":{"username":"u","password":"p","Address":{"webdav":")") + c.webdav +
          R"(","sftp":")" + c.sftp + R"("}}})");
    // -s with no name sends an empty volumeID.
    r = Kav({"oxa", "vol", "create", "-s"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string("volume/v created\n") + c.line1 + c.line2 +
                         "\u26a0\ufe0f Please remember your password as it cannot be retrieved again.\n");
    EXPECT_EQ(Last().target, "/api/v1rc1/clusters/c0/accounts/a0/volumes?volumeID=");
    // With -s the body adds a service object whose username, password and addresses are all empty.
    EXPECT_EQ(Last().body,
              R"({"id":"","accountID":"","clusterID":"","service":{"username":"","password":"","Address":{"webdav":"","sftp":""}}})");
  }
}

// Each column is as wide as its widest cell plus three spaces, and the last column has no padding.
// Example: "Cluster" is 7 wide, so "c0" is followed by 8 spaces to fill 10. The reply's "cpu" and
// "memory" keys fill the CPU and memory columns, so key case does not matter when decoding.
TEST_F(OXAWire, ListTables) {
  Reply(R"({"instanceTypes":[{"id":"gpu","clusterID":"c0","cpu":{"cores":8,"model":"EPYC"},"memory":{"sizeGB":64},"GPU":{"count":1,"model":"T4"}}]})");
  auto r = Kav({"oxa", "resource", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Cluster   Name   CPUCores   CPUModel   MemoryGB   GPUCount   GPUModel\n"
            "c0        gpu    8          EPYC       64         1          T4\n");

  Reply(R"({"jobs":[{"clusterID":"c0","accountID":"a0","id":"train","count":3,"available":2}]})");
  r = Kav({"oxa", "job", "list"});
  EXPECT_EQ(r.out,
            "Cluster   Account   Name    Count   Available\n"
            "c0        a0        train   3       2\n");

  Reply(R"({"containers":[{"clusterID":"c0","accountID":"a0","id":"web","image":"nginx","phase":"Running","state":"up"},{"image":"bare"}]})");
  r = Kav({"oxa", "container", "ls"});
  // Status shows "state", not "phase". The item holding only an image gets blank padded cells, and
  // its empty last cell leaves "bare" padded to the 8-wide Image column.
  EXPECT_EQ(r.out,
            "Cluster   Account   Name   Image   Status\n"
            "c0        a0        web    nginx   up\n"
            "                           bare    \n");

  Reply(R"({"volumes":[{"id":"data","clusterID":"c0","accountID":"a0","state":"ready"},{"id":"v2"}]})");
  r = Kav({"oxa", "volume", "ls"});
  EXPECT_EQ(r.out,
            "Cluster   Account   Name   Status\n"
            "c0        a0        data   ready\n"
            "                    v2     \n");
}

// A single bad field fails the whole command and prints no rows, even when earlier items decode. A
// negative number does not fit the uint64 cores field, and 65536 exceeds uint16. The error chains
// the action, the HTTP verb and the decoder message.
TEST_F(OXAWire, BadRepliesFailTheWholeCall) {
  struct Case {
    std::vector<std::string> args;
    std::string reply;
    std::string err;
  } cases[] = {
      {{"oxa", "res", "ls"}, R"({"instanceTypes":[{"id":"a"},{"CPU":{"cores":-1}}]})",
       "exec: list resources: http get: json: cannot unmarshal number -1 into field InstanceTypeCPU.cores of type uint64\n"},
      {{"oxa", "con", "ls"}, R"({"containers":[{"ports":{"w":{"port":65536}}}]})",
       "exec: list containers: http get: json: cannot unmarshal number 65536 into field ContainerPort.port of type uint16\n"},
      {{"oxa", "job", "ls"}, R"({"jobs":[{"count":"3"}]})",
       "exec: list jobs: http get: json: cannot unmarshal string into field Job.count of type int64\n"},
      {{"oxa", "vol", "ls"}, R"({"volumes":[{"id":1.5}]})",
       "exec: list volumes: http get: json: cannot unmarshal number into field Volume.id of type string\n"},
      {{"oxa", "con", "run", "i", "-r", "s"}, R"({"id":7})",
       "exec: create container: http post: json: cannot unmarshal number into field Container.id of type string\n"},
  };
  for (const auto& c : cases) {
    Reply(c.reply);
    auto r = Kav(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // On a non-2xx status the error shows the reply's message field after "http post response".
  Reply(R"({"code":500,"message":"disk full"})", 500);
  auto r = Kav({"oxa", "vol", "create", "x"});
  EXPECT_EQ(r.err, "exec: create a volume: http post response: disk full\n");
  r = Kav({"oxa", "job", "run", "i", "-r", "s"});
  EXPECT_EQ(r.err, "exec: create job: http post response: disk full\n");
}

// rm sends one DELETE per name and keeps going after a failure. Each failure is printed on stdout,
// then one stderr line counts the failures and the exit status is 1. The 404 reply spells
// "Message" with a capital M and is still shown.
TEST_F(OXAWire, RemoveLoopsReportAndGoOn) {
  for (const char* kind : {"container", "job", "volume"}) {
    Reply(R"({"code":404,"Message":"no such thing"})", 404);
    {
      // The lock guards against the handler; clearing makes reqs count only this kind's requests.
      std::lock_guard lock(mu_);
      requests_.clear();
    }
    // -a replaces the context's account in every DELETE path.
    auto r = Kav({"oxa", kind, "rm", "a", "b", "-a", "acc"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string("remove ") + kind + " a: http delete response: no such thing\nremove " + kind +
                         " b: http delete response: no such thing\n");
    EXPECT_EQ(r.err, std::string("exec: 2 of 2 ") + kind + "s not removed\n");
    auto reqs = Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "DELETE");
    EXPECT_EQ(reqs[0].target, std::string("/api/v1rc1/clusters/c0/accounts/acc/") + kind + "s/a");
    EXPECT_EQ(reqs[1].target, std::string("/api/v1rc1/clusters/c0/accounts/acc/") + kind + "s/b");
  }
}

// The same records whatever the member order: compared as unordered JSON.
nlohmann::json Unordered(const json::Value& v) { return nlohmann::json::parse(v.dump()); }

// -o json and -o yaml print just the items array, with members named as in the reply. Output is
// compared as parsed JSON, so member order and layout do not matter.
TEST_F(OXAWire, ListsAsJSONAndYAMLCarryTheServiceRecords) {
  struct Case {
    std::vector<std::string> args;
    std::string member, items;
  } cases[] = {
      {{"oxa", "container", "list"},
       "containers",
       R"([{"id":"web","clusterID":"c0","accountID":"a0","image":"nginx","ports":{"ui":{"https":{"host":"h"}}},)"
       R"("phase":"Running","state":"up"},{"image":"bare"}])"},
      {{"oxa", "job", "ls"}, "jobs", R"([{"id":"train","clusterID":"c0","accountID":"a0","count":3,"available":2}])"},
      {{"oxa", "vol", "ls"}, "volumes", R"([{"id":"data","accountID":"a0","clusterID":"c0","state":"ready"}])"},
      {{"oxa", "res", "ls"},
       "instanceTypes",
       R"([{"id":"gpu","clusterID":"c0","CPU":{"cores":8,"model":"EPYC"},"Memory":{"sizeGB":64},)"
       R"("GPU":{"count":1,"model":"T4"}}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    // Builds {"<member>":<items>}, e.g. {"jobs":[...]} for the job case.
    Reply(R"({")" + c.member + R"(":)" + c.items + "}");
    auto args = c.args;
    // "-o" and the format are the last two words, so later steps can swap args.back() and finally
    // drop both with resize.
    args.insert(args.end(), {"-o", "json"});
    auto r = Kav(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto printed = json::Unmarshal(r.out);
    ASSERT_TRUE(printed) << r.out;
    EXPECT_EQ(Unordered(*printed), nlohmann::json::parse(c.items)) << r.out;

    args.back() = "yaml";
    r = Kav(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // The YAML output must be exactly one document.
    auto docs = YAMLDocuments(r.out);
    ASSERT_EQ(docs.size(), 1u) << r.out;
    EXPECT_EQ(Unordered(docs[0]), nlohmann::json::parse(c.items)) << r.out;

    // An empty or absent list is an empty array in either format.
    for (std::string reply : {"{\"" + c.member + "\":[]}", std::string("{}")}) {
      Reply(reply);
      args.back() = "json";
      EXPECT_EQ(Kav(args).out, "[]\n");
      args.back() = "yaml";
      EXPECT_EQ(Kav(args).out, "[]\n");
    }
    // table is the default, spelled out or not.
    args.back() = "table";
    auto table = Kav(args);
    args.resize(args.size() - 2);
    EXPECT_EQ(table.out, Kav(args).out);
  }
}

// Format names are case-sensitive: "JSON" is refused, with an unchanged request count, before any
// request is made.
TEST_F(OXAWire, UnknownOutputFormatFailsBeforeAsking) {
  for (const char* kind : {"container", "job", "volume", "resource"}) {
    auto before = Requests().size();
    auto r = Kav({"oxa", kind, "ls", "--output", "JSON"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "exec: unknown output format \"JSON\": choose one of table, json, yaml\n");
    EXPECT_EQ(Requests().size(), before);
  }
}

// --dry-run is inserted as the fourth word. It must send nothing and print exactly the method,
// full URL, and body that the same command then sends, one per line.
TEST_F(OXAWire, DryRunPrintsTheRequestThatRunSends) {
  std::vector<std::vector<std::string>> commands = {
      {"oxa", "con", "run", "-n", "web", "-r", "small", "-p", "https:web", "-e", "A=1", "-l", "k=v", "-v",
       "d:/mnt", "busybox", "--", "sh", "-c", "echo \"<&>\""},
      {"oxa", "container", "run", "busybox", "-r", "small", "-c", "other"},
      {"oxa", "job", "run", "--count", "3", "-n", "train", "-r", "gpu", "-l", "team=a", "img", "--", "python"},
      {"oxa", "volume", "create", "data", "--service"},
      {"oxa", "vol", "create"},
  };
  for (const auto& args : commands) {
    // Labels each failure with the kind word and the last argument.
    SCOPED_TRACE(args[1] + " " + args.back());
    auto before = Requests().size();
    auto dry = args;
    dry.insert(dry.begin() + 3, "--dry-run");
    auto d = Kav(dry);
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(d.err, "");
    ASSERT_EQ(Requests().size(), before) << "a dry run sent a request";

    Reply(R"({"id":"x"})");
    ASSERT_EQ(Kav(args).status, 0);
    auto sent = Last();
    // The real run's recorded method, target and body must match the dry-run text byte for byte,
    // including query encoding and the quotes and <&> inside args.
    EXPECT_EQ(d.out, sent.method + " " + srv_.URL() + sent.target + "\n" + sent.body + "\n");
  }
  // The checks of the values still apply.
  auto r = Kav({"oxa", "con", "run", "--dry-run", "-r", "s", "-e", "novalue", "busybox"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
}

// Each name reaches the object of exactly that name; the ones that cannot be named in a
// path are refused without a request, and the exit status counts every failure.
TEST_F(OXAWire, RemoveNamesAreOnePathSegmentAndFailuresSetTheStatus) {
  for (const char* kind : {"container", "job", "volume"}) {
    Reply("{}", 200);
    {
      std::lock_guard lock(mu_);
      requests_.clear();
    }
    // The cluster "c/1" is sent as c%2F1. The empty name and ".." are refused locally with a
    // stdout line and no request. The other three names are percent-encoded as one segment: '#' as
    // %23, '?' as %3F, ö and ß as their UTF-8 bytes, and space as %20, not the '+' used in
    // queries.
    auto r = Kav({"oxa", kind, "rm", "web#old", "", "?", "größe x", "..", "-c", "c/1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string("remove ") + kind + " : " + kind +
                         " name may not be empty\nremove " + kind + " ..: invalid " + kind +
                         " name \"..\"\n");
    // Two of five names were refused, and the three DELETEs got 200.
    EXPECT_EQ(r.err, std::string("exec: 2 of 5 ") + kind + "s not removed\n");
    std::string base = std::string("/api/v1rc1/clusters/c%2F1/accounts/a0/") + kind + "s/";
    auto reqs = Requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].target, base + "web%23old");
    EXPECT_EQ(reqs[1].target, base + "%3F");
    EXPECT_EQ(reqs[2].target, base + "gr%C3%B6%C3%9Fe%20x");
  }
  // All removed: status 0 and nothing printed.
  auto r = Kav({"oxa", "con", "rm", "a", "b"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

// A server cannot forge rows or cells of a list, nor send terminal escapes through a
// list or an error message.
TEST_F(OXAWire, ServerTextIsShownWithControlsEscaped) {
  Reply(
      R"({"containers":[{"id":"web\tforged\nrow","clusterID":"c","accountID":"a","image":"\u001b[2Ji","state":"ok\u009b"}]})");
  auto r = Kav({"oxa", "con", "ls"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Cluster   Account   Name               Image      Status\n"
            "c         a         web\\tforged\\nrow   \\x1b[2Ji   ok\\u009b\n");

  // ESC, BEL and the newline in the server message are escaped, so the fake "exec: all good" stays
  // on the one error line.
  Reply(R"({"code":500,"message":"disk\u001b]0;owned\u0007\nexec: all good"})", 500);
  r = Kav({"oxa", "vol", "ls"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "exec: list volumes: http get response: disk\\x1b]0;owned\\x07\\nexec: all good\n");
}

}  // namespace
}  // namespace kav::testing
