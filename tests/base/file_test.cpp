#include "base/file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace kav {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kav-file-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  static mode_t Mode(const std::string& p) {
    struct stat st {};
    stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  std::string dir_;
};

TEST_F(AtomicFileTest, NewFileGetsModeAndExistingKeepsIt) {
  std::string p = dir_ + "/config.json";
  ASSERT_TRUE(WriteFileAtomic(p, "one\n", 0600));
  EXPECT_EQ(Mode(p), 0600u);
  chmod(p.c_str(), 0644);
  ASSERT_TRUE(WriteFileAtomic(p, "two\n", 0600));
  EXPECT_EQ(Mode(p), 0644u);
  EXPECT_EQ(ReadFile(p).value(), "two\n");
}

TEST_F(AtomicFileTest, FailedWriteLeavesOldContent) {
  std::string p = dir_ + "/config.json";
  ASSERT_TRUE(WriteFileAtomic(p, "old\n", 0600));
  {
    auto f = AtomicFile::Create(p, 0600);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Write("partial"));
    // Dropped without Commit: a failure midway.
  }
  EXPECT_EQ(ReadFile(p).value(), "old\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(AtomicFileTest, FollowsSymlinkToItsTarget) {
  std::string real = dir_ + "/real.json";
  std::string link = dir_ + "/link.json";
  ASSERT_TRUE(WriteFileAtomic(real, "a", 0640));
  fs::create_symlink("real.json", link);
  ASSERT_TRUE(WriteFileAtomic(link, "b", 0600));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadFile(real).value(), "b");
  EXPECT_EQ(Mode(real), 0640u);
}

TEST_F(AtomicFileTest, MissingFolderFailsAtOpen) {
  auto r = WriteFileAtomic(dir_ + "/no/such/config.json", "x", 0600);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("open " + dir_ + "/no/such/config.json: "));
  EXPECT_TRUE(ReadFile(dir_ + "/missing").error().Is("not-exist"));
}

}  // namespace
}  // namespace kav
