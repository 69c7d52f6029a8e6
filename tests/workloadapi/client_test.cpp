/*
 * Tests the workload API client against a local HTTP server whose single handler records the last
 * request and answers with a reply the test sets. Each test builds a Client from the fixture, runs
 * one or more operations, then checks the recorded method, target, body and headers, or the error
 * message returned. The handler thread and the test share seen_ and reply_ under mu_. Answer must
 * therefore run before the call it should affect, and seen().count is read before and after each
 * call to prove exactly one request was sent. Drop reduces any Result<T> to Result<void> so
 * operations with different return types fit in one case table.
 */
#include "workloadapi/client.hpp"

#include <functional>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/test_server.hpp"

namespace kav::workloadapi {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The last request the server handled. count starts at zero in each test's fixture and grows by
// one per request, so a test can also prove that nothing was sent.
struct Seen {
  std::string method, target, body;
  httplib::Headers headers;
  int count = 0;
};

// Defaults give a 200 with a "{}" JSON body. An empty content_type makes the handler send the
// status with no body at all.
struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body = "{}";
};

class WorkloadClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One handler for GET, POST and DELETE on ".*", so any target reaches it. It copies the whole
    // request under the lock and carries count forward from the previous seen_.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      seen_ = {req.method, req.target, req.body, req.headers, seen_.count + 1};
      res.status = reply_.status;
      // Skipping set_content for an empty type is what the "error without content type" case
      // relies on.
      if (!reply_.content_type.empty()) res.set_content(reply_.body, reply_.content_type.c_str());
    };
    srv_->Get(".*", handler);
    srv_->Post(".*", handler);
    srv_->Delete(".*", handler);
    // Started only after all routes are registered, so no request can arrive before a handler
    // exists.
    srv_.Start();
  }
  Client client(std::string base = "") {
    http::Options o;
    o.Proxy = http::ProxyConfig{};
    // An empty base means the test server's own URL. One test passes that URL plus "//", and its
    // expected targets still start with a single "/api", so extra trailing slashes must not add
    // segments.
    return NewClient(base.empty() ? srv_.URL() : base, o);
  }
  void Answer(Reply r) {
    std::lock_guard lock(mu_);
    reply_ = std::move(r);
  }
  Seen seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  static std::string Header(const Seen& s, const char* name) {
    auto it = s.headers.find(name);
    return it == s.headers.end() ? "<none>" : it->second;
  }

  testing::TestServer srv_;
  std::mutex mu_;
  Seen seen_;
  Reply reply_;
};

// Keeps only the error, so calls returning lists or created objects fit the same
// std::function<Result<void>(Client&)> as the deletes.
template <class T>
Result<void> Drop(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return {};
}

// The expected body for this container is {"instanceType":"small","image":"busybox"}, with the
// metadata field serialized beside the image at the top level.
Container RunBody() {
  Container c;
  c.Metadata.emplace().InstanceType = "small";
  c.Image = "busybox";
  return c;
}

TEST_F(WorkloadClientTest, EveryOperationSendsItsRequest) {
  Job job;
  job.Count = 2;
  job.InstanceType = "small";
  job.Container.emplace().Image = "busybox";
  struct Case {
    const char* name;
    std::function<Result<void>(Client&)> call;
    const char* method;
    std::string target;
    std::string body;
  } cases[] = {
      {"list containers, dashes", [](Client& c) { return Drop(c.ListContainers({})); }, "GET",
       "/api/v1rc1/clusters/-/accounts/-/containers", ""},
      {"list containers",
       [](Client& c) {
         // An empty request in the case above sends "-" for both cluster and account. Here the
         // given names are used instead.
         return Drop(c.ListContainers({"c1", "acc"}));
       },
       "GET", "/api/v1rc1/clusters/c1/accounts/acc/containers", ""},
      {"create container, empty id",
       [](Client& c) {
         // An empty id still sends the containerID parameter, with an empty value.
         return Drop(c.CreateContainer({"c1", "acc", "", RunBody()}));
       },
       "POST", "/api/v1rc1/clusters/c1/accounts/acc/containers?containerID=",
       R"({"instanceType":"small","image":"busybox"})"},
      {"create container, escaped id",
       [](Client& c) {
         // Query values are form-encoded: the space becomes "+" and "&" becomes "%26". Paths
         // encode a space as "%20" instead.
         return Drop(c.CreateContainer({"c1", "acc", "my web&co", RunBody()}));
       },
       "POST", "/api/v1rc1/clusters/c1/accounts/acc/containers?containerID=my+web%26co",
       R"({"instanceType":"small","image":"busybox"})"},
      {"delete container",
       [](Client& c) {
         return c.DeleteContainer({"c1", "acc", "web"});
       },
       "DELETE", "/api/v1rc1/clusters/c1/accounts/acc/containers/web", ""},
      {"list jobs",
       [](Client& c) {
         // Only the cluster is empty here, so only it becomes "-".
         return Drop(c.ListJobs({"", "acc"}));
       },
       "GET", "/api/v1rc1/clusters/-/accounts/acc/jobs", ""},
      {"create job",
       [&](Client& c) {
         // The job body includes "available":0 even though the test never sets it.
         return Drop(c.CreateJob({"c1", "acc", "train", job}));
       },
       "POST", "/api/v1rc1/clusters/c1/accounts/acc/jobs?jobID=train",
       R"({"count":2,"available":0,"instanceType":"small","container":{"image":"busybox"}})"},
      {"delete job",
       [](Client& c) {
         return c.DeleteJob({"c1", "acc", "train"});
       },
       "DELETE", "/api/v1rc1/clusters/c1/accounts/acc/jobs/train", ""},
      {"list volumes",
       [](Client& c) {
         return Drop(c.ListVolumes({"c1", ""}));
       },
       "GET", "/api/v1rc1/clusters/c1/accounts/-/volumes", ""},
      {"create volume",
       [](Client& c) {
         // A default Volume still serializes its id, accountID and clusterID as empty strings
         // rather than leaving them out.
         return Drop(c.CreateVolume({"c1", "acc", "data", Volume{}}));
       },
       "POST", "/api/v1rc1/clusters/c1/accounts/acc/volumes?volumeID=data",
       R"({"id":"","accountID":"","clusterID":""})"},
      {"delete volume",
       [](Client& c) {
         return c.DeleteVolume({"c1", "acc", "data"});
       },
       "DELETE", "/api/v1rc1/clusters/c1/accounts/acc/volumes/data", ""},
      {"list instance types, no request", [](Client& c) { return Drop(c.ListInstanceTypes()); },
       "GET", "/api/v1rc1/clusters/-/instanceTypes", ""},
      {"list instance types", [](Client& c) { return Drop(c.ListInstanceTypes({"c1"})); }, "GET",
       "/api/v1rc1/clusters/c1/instanceTypes", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Neither the empty nor the blank token sends an Authorization header; only "tok-1" gives
    // "Bearer tok-1". No case sends Accept, and Content-Type appears only when there is a body.
    for (const char* token : {"", "  ", "tok-1"}) {
      auto cl = client(srv_.URL() + "//");
      cl.SetToken(token);
      int before = seen().count;
      auto r = c.call(cl);
      ASSERT_TRUE(r) << r.error().Message();
      Seen s = seen();
      ASSERT_EQ(s.count, before + 1) << "one request per call";
      EXPECT_EQ(s.method, c.method);
      EXPECT_EQ(s.target, c.target);
      EXPECT_EQ(s.body, c.body);
      EXPECT_EQ(Header(s, "Content-Type"), c.body.empty() ? "<none>" : "application/json");
      EXPECT_EQ(Header(s, "Authorization"), std::string(token) == "tok-1" ? "Bearer tok-1" : "<none>");
      EXPECT_EQ(Header(s, "Accept"), "<none>");
    }
  }
}

// Every cluster, account and name lands in its own path segment, whatever it holds.
TEST_F(WorkloadClientTest, NamesAreEscapedAsOnePathSegment) {
  // Path escaping percent-encodes "/", "?", "#", "%" and the space. Non-ASCII text is encoded byte
  // by byte as UTF-8: "ö" is C3 B6 and "ß" is C3 9F.
  struct Name {
    std::string raw, escaped;
  } names[] = {
      {"a/b", "a%2Fb"},   {"?", "%3F"},           {"web#old", "web%23old"},
      {"100%", "100%25"}, {"my web", "my%20web"}, {"größe", "gr%C3%B6%C3%9Fe"},
  };
  for (const auto& n : names) {
    SCOPED_TRACE(n.raw);
    const std::string& e = n.escaped;
    struct Op {
      std::function<Result<void>(Client&)> call;
      std::string method, target;
    } ops[] = {
        {[&](Client& c) {
           return Drop(c.ListContainers({n.raw, n.raw}));
         },
         "GET", "/api/v1rc1/clusters/" + e + "/accounts/" + e + "/containers"},
        {[&](Client& c) {
           // The same raw name also goes into the query, where it is form-encoded, so only the
           // path part is known exactly.
           return Drop(c.CreateContainer({n.raw, n.raw, n.raw, RunBody()}));
         },
         "POST", "/api/v1rc1/clusters/" + e + "/accounts/" + e + "/containers?containerID="},
        {[&](Client& c) {
           return c.DeleteContainer({n.raw, n.raw, n.raw});
         },
         "DELETE", "/api/v1rc1/clusters/" + e + "/accounts/" + e + "/containers/" + e},
        {[&](Client& c) {
           return Drop(c.ListJobs({n.raw, n.raw}));
         },
         "GET", "/api/v1rc1/clusters/" + e + "/accounts/" + e + "/jobs"},
        {[&](Client& c) {
           return Drop(c.CreateJob({n.raw, n.raw, n.raw, Job{}}));
         },
         "POST", "/api/v1rc1/clusters/" + e + "/accounts/" + e + "/jobs?jobID="},
        {[&](Client& c) {
           return c.DeleteJob({n.raw, n.raw, n.raw});
         },
         "DELETE", "/api/v1rc1/clusters/" + e + "/accounts/" + e + "/jobs/" + e},
        {[&](Client& c) {
           return Drop(c.ListVolumes({n.raw, n.raw}));
         },
         "GET", "/api/v1rc1/clusters/" + e + "/accounts/" + e + "/volumes"},
        {[&](Client& c) {
           return Drop(c.CreateVolume({n.raw, n.raw, n.raw, Volume{}}));
         },
         "POST", "/api/v1rc1/clusters/" + e + "/accounts/" + e + "/volumes?volumeID="},
        {[&](Client& c) {
           return c.DeleteVolume({n.raw, n.raw, n.raw});
         },
         "DELETE", "/api/v1rc1/clusters/" + e + "/accounts/" + e + "/volumes/" + e},
        {[&](Client& c) { return Drop(c.ListInstanceTypes({n.raw})); }, "GET",
         "/api/v1rc1/clusters/" + e + "/instanceTypes"},
    };
    for (const auto& op : ops) {
      auto cl = client();
      int before = seen().count;
      auto r = op.call(cl);
      ASSERT_TRUE(r) << op.target << ": " << r.error().Message();
      Seen s = seen();
      ASSERT_EQ(s.count, before + 1) << op.target << ": one request per call";
      EXPECT_EQ(s.method, op.method);
      // Create calls carry the name in the query, form-encoded.
      EXPECT_EQ(s.target.substr(0, op.target.size()), op.target);
      // GET and DELETE carry no query, so their whole target must match.
      if (op.method != "POST") {
        EXPECT_EQ(s.target, op.target);
      }
    }
  }
}

// Names that would leave an empty segment or be removed with the one before it are
// refused before anything is sent.
TEST_F(WorkloadClientTest, EmptyAndDotNamesAreRefused) {
  // "." and ".." would be dropped or would remove the segment before them under path
  // normalization, and an empty name would leave an empty segment. The message names the field
  // that is wrong.
  struct Case {
    std::function<Result<void>(Client&)> call;
    std::string error;
  } cases[] = {
      {[](Client& c) {
         return c.DeleteContainer({"c", "a", ""});
       },
       "container name may not be empty"},
      {[](Client& c) {
         return c.DeleteJob({"c", "a", "."});
       },
       "invalid job name \".\""},
      {[](Client& c) {
         return c.DeleteVolume({"c", "a", ".."});
       },
       "invalid volume name \"..\""},
      {[](Client& c) {
         return c.DeleteVolume({"", "a", "v"});
       },
       "cluster name may not be empty"},
      {[](Client& c) {
         return Drop(c.CreateContainer({"c", "", "web", RunBody()}));
       },
       "account name may not be empty"},
      {[](Client& c) {
         return Drop(c.CreateJob({"..", "a", "j", Job{}}));
       },
       "invalid cluster name \"..\""},
      {[](Client& c) {
         return Drop(c.ListVolumes({"c", "."}));
       },
       "invalid account name \".\""},
      {[](Client& c) { return Drop(c.ListInstanceTypes({".."})); }, "invalid cluster name \"..\""},
  };
  for (const auto& c : cases) {
    auto cl = client();
    auto r = c.call(cl);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // Every refusal happens before any request is sent.
  EXPECT_EQ(seen().count, 0);
}

// One case table over ListContainers. It covers error bodies read as JSON "message" or "Message"
// or as plain text, JSON detected from application/json with parameters, problem+json and
// text/json, control characters escaped in server text, and statuses whose body is never decoded.
TEST_F(WorkloadClientTest, ResponseRules) {
  struct Case {
    const char* name;
    Reply reply;
    // Set only for success cases: the size the decoded list must have.
    std::string error;  // empty: success
    std::size_t containers = 0;
  } cases[] = {
      {"json error, lower-case member",
       {404, "application/json", R"({"code":404,"message":"not found"})"},
       "http get response: not found"},
      {"json error, problem type",
       {500, "application/problem+json", R"({"Message":"broken","code":1})"},
       "http get response: broken"},
      {"plain error body", {500, "text/plain", "boom\n"}, "http get response: boom\\n"},
      {"server words with controls",
       {502, "application/json", R"({"message":"\u001b]0;owned\u0007\r\nexec: fake\u009b"})"},
       "http get response: \\x1b]0;owned\\x07\\r\\nexec: fake\\u009b"},
      {"error without content type", {503, "", ""}, "http get response: "},
      {"success, not json", {200, "text/plain", "hello"}, ""},
      {"success, json with charset",
       {200, "application/json; charset=utf-8", R"({"containers":[{"id":"a"},null]})"},
       "",
       2},
      {"success, json that does not parse", {200, "application/json", "not json"}, "http get: "},
      {"success, json of the wrong shape",
       {200, "application/json", R"({"containers":[{"ports":{"w":{"port":70000}}}]})"},
       "http get: json: cannot unmarshal number 70000 into field ContainerPort.port of type "
       "uint16"},
      {"success, number as string",
       {200, "text/json", R"({"containers":[{"count":1,"image":5}]})"},
       "http get: json: cannot unmarshal number into field Container.image of type string"},
      {"error body that does not parse", {400, "application/json", "{"}, "http get: "},
      {"error body of the wrong shape", {400, "application/json", R"({"code":"x"})"}, "http get: "},
      {"no content", {204, "application/json", ""}, ""},
      {"3xx is not decoded", {304, "application/json", ""}, ""},
  };
  // A single fixture serves every case; Answer swaps the reply before each call.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(c.reply);
    auto cl = client();
    int before = seen().count;
    auto r = cl.ListContainers({"c", "a"});
    EXPECT_EQ(seen().count, before + 1) << "one request per call";
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      // In the charset case a null list element still counts, giving 2 containers.
      EXPECT_EQ(r->Containers.size(), c.containers);
    } else {
      ASSERT_FALSE(r);
      // Messages ending in ": " are only prefixes, because the decoder's own wording follows them.
      if (c.error.ends_with(": ")) {
        EXPECT_THAT(r.error().Message(), StartsWith(c.error));
      } else {
        EXPECT_EQ(r.error().Message(), c.error);
      }
    }
  }
}

TEST_F(WorkloadClientTest, ErrorsNameTheMethod) {
  // The same error body produces "http post response" for the create and "http delete response"
  // for the delete, so the prefix names the HTTP method used.
  Answer({409, "application/json", R"({"code":409,"Message":"exists"})"});
  auto cl = client();
  auto created = cl.CreateVolume({"c", "a", "v", Volume{}});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().Message(), "http post response: exists");
  auto deleted = cl.DeleteJob({"c", "a", "j"});
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().Message(), "http delete response: exists");

  // A delete never reads a successful body.
  Answer({200, "application/json", "not json"});
  // Succeeds although the 200 body is not valid JSON.
  EXPECT_TRUE(cl.DeleteVolume({"c", "a", "v"}));

  // A create returns what the service answered.
  Answer({201, "application/json", R"({"id":"web","image":"i","ports":{"http":{"https":{"host":"web.example"}}}})"});
  // The id, ports and host in the result come only from the 201 body, not from the container that
  // was sent.
  auto c = cl.CreateContainer({"c", "a", "", RunBody()});
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE(c->Metadata);
  EXPECT_EQ(c->Metadata->ID, "web");
  EXPECT_EQ(c->Ports["http"].HTTPS->Host, "web.example");
}

// Failures before any response arrives use the prefix "http <method>: " without "response".
TEST_F(WorkloadClientTest, TransportFailures) {
  // NewClient("") is what a run without a current context makes.
  auto none = NewClient("", [] {
                http::Options o;
                o.Proxy = http::ProxyConfig{};
                return o;
              }()).ListInstanceTypes();
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().Message(), StartsWith("http get: "));
  // With no base URL, the message still contains the path that would have been requested.
  EXPECT_THAT(none.error().Message(), HasSubstr("/api/v1rc1/clusters/-/instanceTypes"));

  // The port is saved before Stop so the client dials an address that no longer listens.
  int port = srv_.Port();
  srv_.Stop();
  auto gone = client("http://127.0.0.1:" + std::to_string(port)).DeleteContainer({"c", "a", "x"});
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().Message(), StartsWith("http delete: "));
}

}  // namespace
}  // namespace kav::workloadapi
