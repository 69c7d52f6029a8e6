#include <sys/stat.h>

#include "kav_fixture.hpp"
#include "support/yaml_json.hpp"

namespace kav::testing {
namespace {

using OXAContext = KavHome;

const std::string kHeader = "Name   Account   Cluster   Server\n";

TEST_F(OXAContext, NoFileListsHeaderAndUseFailsWithoutWriting) {
  auto list = Kav({"oxa", "context", "list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, kHeader);

  auto use = Kav({"oxa", "ctx", "use", "x"});
  EXPECT_EQ(use.status, 1);
  EXPECT_EQ(use.err, "exec: context not found in config\n");
  EXPECT_EQ(Read("oxa.json"), "<missing>");
}

TEST_F(OXAContext, CreateAppendsAndBecomesCurrent) {
  auto r = Kav({"oxa", "context", "create", "dev", "--account", "acc", "-c", "c1", "ignored"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Read("oxa.json"),
            R"({"currentContext":"dev","contexts":[{"name":"dev","server":"https://oxa.kav.example","cluster":"c1","account":"acc"}]})"
            "\n");
  mode_t mask = umask(022);
  umask(mask);
  EXPECT_EQ(Mode(home + "/oxa.json"), 0644u & ~mask);

  ASSERT_EQ(Kav({"oxa", "ctx", "create", "prod", "-a", "a2", "-c", "c2", "-s", "http://h/<x>&"}).status, 0);
  EXPECT_EQ(Kav({"oxa", "ctx", "ls"}).out, "Name     Account   Cluster   Server\n"
                                          "dev      acc       c1        https://oxa.kav.example\n"
                                          "prod *   a2        c2        http://h/<x>&\n");
  EXPECT_NE(Read("oxa.json").find(R"("server":"http://h/\u003cx\u003e\u0026")"), std::string::npos);

  // An existing name is refused and nothing changes, the current context included.
  std::string before = Read("oxa.json");
  auto dup = Kav({"oxa", "ctx", "create", "dev", "-a", "x", "-c", "y"});
  EXPECT_EQ(dup.status, 1);
  EXPECT_EQ(dup.err, "exec: context already exists\n");
  EXPECT_EQ(Read("oxa.json"), before);

  // use switches the marker.
  ASSERT_EQ(Kav({"oxa", "ctx", "use", "dev", "more"}).status, 0);
  EXPECT_NE(Read("oxa.json").find(R"({"currentContext":"dev",)"), std::string::npos);
}

TEST_F(OXAContext, ArgumentAndRequiredFlagChecks) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"oxa", "ctx", "create"}, "exec: requires at least 1 arg(s), only received 0\n"},
      {{"oxa", "ctx", "create", "x"}, "exec: required flag(s) \"account\", \"cluster\" not set\n"},
      {{"oxa", "ctx", "create", "x", "-a", "a"}, "exec: required flag(s) \"cluster\" not set\n"},
      {{"oxa", "ctx", "rm"}, "exec: requires at least 1 arg(s), only received 0\n"},
      {{"oxa", "ctx", "use"}, "exec: requires at least 1 arg(s), only received 0\n"},
  };
  for (const auto& c : cases) {
    auto r = Kav(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  // Empty values count as given and are stored as they are.
  ASSERT_EQ(Kav({"oxa", "ctx", "create", "e", "-a", "", "--cluster=", "-s", ""}).status, 0);
  EXPECT_EQ(Read("oxa.json"),
            R"({"currentContext":"e","contexts":[{"name":"e","server":"","cluster":"","account":""}]})"
            "\n");
}

TEST_F(OXAContext, RemoveKeepsOrderClearsCurrentAndLeavesNull) {
  for (const char* n : {"a", "b", "c"}) ASSERT_EQ(Kav({"oxa", "ctx", "create", n, "-a", n, "-c", n}).status, 0);
  auto r = Kav({"oxa", "ctx", "rm", "c", "nosuch"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  std::string file = Read("oxa.json");
  EXPECT_TRUE(file.starts_with(R"({"currentContext":"","contexts":[{"name":"a",)")) << file;
  EXPECT_NE(file.find(R"(},{"name":"b",)"), std::string::npos) << file;

  ASSERT_EQ(Kav({"oxa", "context", "remove", "a", "b"}).status, 0);
  EXPECT_EQ(Read("oxa.json"), "{\"currentContext\":\"\",\"contexts\":null}\n");
  auto list = Kav({"oxa", "ctx", "ls"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, kHeader);
}

TEST_F(OXAContext, RemoveWithoutFileCreatesIt) {
  auto r = Kav({"oxa", "ctx", "rm", "ghost"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Read("oxa.json"), "{\"currentContext\":\"\",\"contexts\":null}\n");
}

TEST_F(OXAContext, BrokenFileStopsEveryCommand) {
  struct Case {
    const char* content;
    const char* err;
  } cases[] = {
      {"", "encode json: unexpected end of JSON input\n"},
      {"{\"currentContext\":", "encode json: unexpected end of JSON input\n"},
      {"not json", "encode json: "},
      {"[]", "encode json: json: cannot unmarshal array into value of type OXAConfig\n"},
      {R"({"currentContext":1})", "encode json: json: cannot unmarshal number into field OXAConfig.currentContext"},
      {R"({"contexts":{}})", "encode json: json: cannot unmarshal object into field OXAConfig.contexts"},
      {R"({"contexts":[{"name":true}]})", "encode json: json: cannot unmarshal bool into field OXAConfigContext.name"},
  };
  for (const auto& c : cases) {
    Write("oxa.json", c.content);
    for (auto args : {std::vector<std::string>{"version"}, {"oxa", "ctx", "ls"}, {}}) {
      auto r = Kav(args);
      EXPECT_EQ(r.status, 1) << c.content;
      EXPECT_TRUE(r.err.starts_with(c.err)) << c.content << " -> " << r.err;
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST_F(OXAContext, UnreadableFileIsAnOpenFailure) {
  mkdir(home.c_str(), 0755);
  mkdir((home + "/oxa.json").c_str(), 0755);
  auto r = Kav({"version"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("open oxa config file: ")) << r.err;
}

TEST_F(OXAContext, ForeignCaseDuplicatesAndTrailingDataLoad) {
  // Member names in another case load, whatever follows the first value is not read,
  // and two contexts of one name both carry the marker.
  Write("oxa.json",
        R"({"CurrentContext":"x","Contexts":[{"NAME":"x","Server":"s1","account":"a1"},)"
        R"({"name":"x","server":"s2","cluster":"c2","extra":1}],"unknown":[1]} garbage {)");
  auto list = Kav({"oxa", "ctx", "ls"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "Name   Account   Cluster   Server\n"
                      "x *    a1                  s1\n"
                      "x *              c2        s2\n");
  ASSERT_EQ(Kav({"oxa", "ctx", "use", "x"}).status, 0);
  EXPECT_EQ(Read("oxa.json"),
            R"({"currentContext":"x","contexts":[{"name":"x","server":"s1","cluster":"","account":"a1"},)"
            R"({"name":"x","server":"s2","cluster":"c2","account":""}]})"
            "\n");
}

TEST_F(OXAContext, NullMembersLeaveFieldsEmpty) {
  Write("oxa.json", R"({"currentContext":null,"contexts":null})");
  auto r = Kav({"oxa", "ctx", "ls"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kHeader);
  Write("oxa.json", "null");
  EXPECT_EQ(Kav({"oxa", "ctx", "ls"}).status, 0);
}

TEST_F(OXAContext, ListAsJSONAndYAMLUsesTheFileNames) {
  // No file, and a file whose contexts are null: an empty array.
  EXPECT_EQ(Kav({"oxa", "ctx", "ls", "-o", "json"}).out, "[]\n");
  Write("oxa.json", R"({"currentContext":"","contexts":null})");
  EXPECT_EQ(Kav({"oxa", "ctx", "ls", "-oyaml"}).out, "[]\n");

  const std::string contexts =
      R"([{"name":"dev","server":"https://oxa.kav.example","cluster":"c1","account":"acc"},)"
      R"({"name":"80","server":"http://h/<x>&","cluster":"true","account":""}])";
  Write("oxa.json", R"({"currentContext":"dev","contexts":)" + contexts + "}");
  auto r = Kav({"oxa", "context", "list", "--output", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto printed = json::Unmarshal(r.out);
  ASSERT_TRUE(printed) << r.out;
  EXPECT_EQ(*printed, json::Value::parse(contexts));

  // Names that YAML would read as numbers, booleans or null stay strings.
  r = Kav({"oxa", "context", "list", "-o", "yaml"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto docs = YAMLDocuments(r.out);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0], json::Value::parse(contexts)) << r.out;

  r = Kav({"oxa", "context", "list", "-o", "wide"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "exec: unknown output format \"wide\": choose one of table, json, yaml\n");
}

}  // namespace
}  // namespace kav::testing
