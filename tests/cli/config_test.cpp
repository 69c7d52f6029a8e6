#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "cli/global.hpp"

namespace kav::cli {
namespace {

struct ConfigFile : ::testing::Test {
  std::string dir = [] {
    char t[] = "/tmp/kav-config-XXXXXX";
    return std::string(mkdtemp(t));
  }();
  std::string path = dir + "/config.json";
  ~ConfigFile() override { std::filesystem::remove_all(dir); }
  void Put(const std::string& s) { std::ofstream(path) << s; }
};

TEST_F(ConfigFile, LoadsTokenByTheRules) {
  struct Case {
    const char* content;
    const char* token;
  } cases[] = {{"", ""},
               {"  \n", ""},
               {"{}", ""},
               {"null", ""},
               {R"({"token":"abc","other":1})", "abc"},
               {R"({"TOKEN":"upper"})", "upper"},
               {R"({"token":"first"} {"token":"second")", "first"}};
  for (const auto& c : cases) {
    Put(c.content);
    auto cfg = LoadConfig(path);
    ASSERT_TRUE(cfg) << c.content << ": " << cfg.error().Message();
    EXPECT_EQ(cfg->Token, c.token) << c.content;
  }
  auto missing = LoadConfig(dir + "/none.json");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->Token, "");
}

TEST_F(ConfigFile, RejectsBadContentWithJsonEncode) {
  for (const char* content : {R"({"token":12})", R"({"token":"cut)", "[1,2]", "{bad json}"}) {
    Put(content);
    auto cfg = LoadConfig(path);
    ASSERT_FALSE(cfg) << content;
    EXPECT_TRUE(cfg.error().Message().starts_with("json encode: ")) << cfg.error().Message();
  }
}

TEST_F(ConfigFile, WriteIsOneCompactLineAndKeepsMode) {
  Put(R"({"token":"old","extra":true})");
  chmod(path.c_str(), 0644);
  Config c{path, "new<&>"};
  ASSERT_TRUE(c.Write());
  EXPECT_EQ(ReadFile(path).value(), "{\"token\":\"new\\u003c\\u0026\\u003e\"}\n");
  struct stat st {};
  stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  Config fresh{dir + "/fresh.json", "t"};
  ASSERT_TRUE(fresh.Write());
  stat(fresh.Path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Config nowhere{dir + "/missing/config.json", "t"};
  auto r = nowhere.Write();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("open config: ")) << r.error().Message();
}

}  // namespace
}  // namespace kav::cli
