/*
 * Tests WriteFileAtomic and AtomicFile, each in a fresh temporary folder. The mode argument
 * applies only to new files, an existing file keeps its mode, and a symlink is written through to
 * its target. A failure at open, before Commit, or at the rename leaves the old content in place
 * with no stray file.
 */
#include "base/file.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
  // Keeps the permission and special bits only. A failed stat is not checked and leaves the mode
  // at 0.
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
  // The file already existed, so its 0644 wins over the 0600 argument.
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
  // Only config.json remains, so dropping the uncommitted AtomicFile also removed its temporary
  // file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(AtomicFileTest, FollowsSymlinkToItsTarget) {
  std::string real = dir_ + "/real.json";
  std::string link = dir_ + "/link.json";
  ASSERT_TRUE(WriteFileAtomic(real, "a", 0640));
  // The relative target resolves against the link's own folder.
  fs::create_symlink("real.json", link);
  ASSERT_TRUE(WriteFileAtomic(link, "b", 0600));
  // The link is still a symlink, not replaced by a regular file, and the target keeps its own
  // mode.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadFile(real).value(), "b");
  EXPECT_EQ(Mode(real), 0640u);
}

TEST_F(AtomicFileTest, MissingFolderFailsAtOpen) {
  auto r = WriteFileAtomic(dir_ + "/no/such/config.json", "x", 0600);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("open " + dir_ + "/no/such/config.json: "));
  // A missing file reports the "not-exist" kind.
  EXPECT_TRUE(ReadFile(dir_ + "/missing").error().Is("not-exist"));
}

// The last step fails: the folder stops being writable between the write and the rename
// (run as user 65534, since root writes anywhere). The old content stays.
TEST_F(AtomicFileTest, FailedRenameLeavesOldContent) {
  std::string p = dir_ + "/config.json";
  ASSERT_TRUE(WriteFileAtomic(p, "old\n", 0600));
  chmod(dir_.c_str(), 0755);
  // Hands the folder and file to user 65534 so the child, once switched to that user, can create
  // and write in the folder.
  chown(dir_.c_str(), 65534, 65534);
  chown(p.c_str(), 65534, 65534);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string out;
    // Only root switches identity. Groups are dropped first and the gid is set before the uid,
    // because once the uid is dropped setresgid would be refused.
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                           setresuid(65534, 65534, 65534) != 0)) {
      out = "cannot become user 65534";
    } else {
      auto f = AtomicFile::Create(p, 0600);
      if (!f) {
        out = "create: " + f.error().Message();
      } else if (auto w = f->Write("new\n"); !w) {
        out = "write: " + w.error().Message();
      } else {
        // The folder becomes read-only after the write, so only the rename can fail; it is made
        // writable again right after.
        chmod(dir_.c_str(), 0555);
        auto c = f->Commit();
        out = c ? "committed" : c.error().Message();
        chmod(dir_.c_str(), 0755);
      }
    }
    // The child reports through the pipe, since a gtest assertion in a forked child would not
    // reach the parent's results.
    ssize_t ignored = write(fds[1], out.data(), out.size());
    (void)ignored;
    // _exit skips exit handlers and test teardown in the child, which would otherwise remove the
    // parent's folder.
    _exit(0);
  }
  // Closes the parent's write end so the read below sees end of file once the child exits.
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(out, "rename " + p + ": permission denied");
  EXPECT_EQ(ReadFile(p).value(), "old\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace kav
