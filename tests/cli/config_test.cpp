#include <signal.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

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

// Runs fn in a child process and returns its text. asNobody: as user and group 65534 when
// this process is root (a non-root test already lacks root's way past permissions); fsize:
// the largest file the child may write.
std::string InChild(const std::function<std::string()>& fn, bool asNobody,
                    rlim_t fsize = RLIM_INFINITY) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string out;
    if (asNobody && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
         setresuid(65534, 65534, 65534) != 0)) {
      out = "cannot become user 65534";
    } else {
      rlimit limit{fsize, fsize};
      signal(SIGXFSZ, SIG_IGN);  // an oversized write fails with EFBIG instead
      if (fsize != RLIM_INFINITY) setrlimit(RLIMIT_FSIZE, &limit);
      out = fn();
    }
    ssize_t ignored = write(fds[1], out.data(), out.size());
    (void)ignored;
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return out;
}

std::string WriteResult(const Config& c) {
  auto r = c.Write();
  return r ? "ok" : r.error().Message();
}

// Files in a folder (names only).
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename());
  return out;
}

// A write that fails at any step leaves what was there as it was, and no temporary file.
TEST_F(ConfigFile, FailedWritesLeaveTheOldFileWhole) {
  // A folder where the file should be.
  std::filesystem::create_directory(path);
  std::ofstream(path + "/inside") << "kept";
  auto r = Config{path, "new"}.Write();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "open config: open " + path + ": is a directory");
  EXPECT_EQ(ReadFile(path + "/inside").value(), "kept");
  std::filesystem::remove_all(path);

  // A symlink loop.
  std::filesystem::create_symlink("loop.b", dir + "/loop.a");
  std::filesystem::create_symlink("loop.a", dir + "/loop.b");
  r = Config{dir + "/loop.a", "new"}.Write();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "open config: open " + dir + "/loop.a: too many levels of symbolic links");
  EXPECT_EQ(std::filesystem::read_symlink(dir + "/loop.a"), "loop.b");
  EXPECT_EQ(std::filesystem::read_symlink(dir + "/loop.b"), "loop.a");
  EXPECT_EQ(Names(dir), (std::set<std::string>{"loop.a", "loop.b"}));
}

TEST_F(ConfigFile, FailedWriteInAFolderTheUserCannotWriteLeavesTheOldFile) {
  // The user owns the file but not the folder, as after a home folder made by another user.
  Put("{\"token\":\"old\"}\n");
  chmod(dir.c_str(), 0755);
  chown(path.c_str(), 65534, 65534);
  auto out = InChild([&] { return WriteResult(Config{path, "new"}); }, true);
  EXPECT_EQ(out, "open config: open " + path + ": permission denied");
  EXPECT_EQ(ReadFile(path).value(), "{\"token\":\"old\"}\n");
  EXPECT_EQ(Names(dir), (std::set<std::string>{"config.json"}));
}

TEST_F(ConfigFile, FailedWriteOfTheContentLeavesTheOldFile) {
  // The file size limit lets the temporary file take only a few bytes.
  Put("{\"token\":\"old\"}\n");
  auto out = InChild([&] { return WriteResult(Config{path, "a longer new token"}); }, false, 8);
  EXPECT_EQ(out, "encode json to config: write " + path + ": file too large");
  EXPECT_EQ(ReadFile(path).value(), "{\"token\":\"old\"}\n");
  EXPECT_EQ(Names(dir), (std::set<std::string>{"config.json"}));
}

}  // namespace
}  // namespace kav::cli
