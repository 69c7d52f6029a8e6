/*
 * Reads whole files and replaces files atomically. AtomicFile::Create resolves symlinks, chooses
 * the mode and opens a hidden temporary file beside the target. Write appends to that file, and
 * Commit sets its mode, syncs it, closes it and renames it over the target. Until the rename
 * succeeds, the destructor closes and deletes the temporary file, so a failed step leaves the
 * target as it was.
 */
#include "base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace kav {

namespace {

// "a" gives ".", "/a" gives "/", and "x/y/z" gives "x/y".
std::string DirOf(const std::string& path) {
  auto pos = path.rfind('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

// Follows symlinks (at most 40, as the kernel does) to the file that is to be replaced.
Result<std::string> ResolveLinks(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    // A path that cannot be lstat'ed, such as a missing file, is returned as it is, so the target
    // of a dangling link is the file that gets created.
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char buf[PATH_MAX];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    if (n < 0) return Fail(SysError("readlink", path));
    std::string target(buf, static_cast<std::size_t>(n));
    // A relative link target is resolved against the folder that holds the link.
    path = target.starts_with('/') ? target : DirOf(path) + "/" + target;
  }
  return Fail(SysError("open", path, ELOOP));
}

mode_t CurrentUmask() {
  // The umask can only be read by setting it, so it is set to 0 and then put back.
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path));
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      int err = errno;
      close(fd);
      return Fail(SysError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return data;
}

Result<AtomicFile> AtomicFile::Create(const std::string& path, mode_t new_mode) {
  auto target = ResolveLinks(path);
  if (!target) return Fail(target.error());
  mode_t mode = new_mode & ~CurrentUmask();
  struct stat st {};
  if (stat(target->c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Fail(SysError("open", path, EISDIR));
    mode = st.st_mode & 07777;
  }
  std::string base = *target;
  auto slash = base.rfind('/');
  // The temporary file lives in the target's folder, so the rename stays on one filesystem;
  // "/etc/app.conf" gives "/etc/.app.conf.tmp-XXXXXX", and mkostemp replaces the X's.
  std::string temp = DirOf(*target) + "/." +
                     (slash == std::string::npos ? base : base.substr(slash + 1)) + ".tmp-XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path));
  return AtomicFile(*target, temp, fd, mode);
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::move(other.temp_)), fd_(other.fd_), mode_(other.mode_) {
  other.fd_ = -1;
  other.temp_.clear();
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) close(fd_);
  if (!temp_.empty()) unlink(temp_.c_str());
}

Result<void> AtomicFile::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", target_));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> AtomicFile::Commit() {
  // mkostemp creates the file with mode 0600, so the chosen mode must be applied before the file
  // appears under the target's name.
  if (fchmod(fd_, mode_) != 0) return Fail(SysError("chmod", target_));
  if (fsync(fd_) != 0) return Fail(SysError("sync", target_));
  int fd = fd_;
  // fd_ is cleared before close so the destructor never closes it a second time, while temp_ stays
  // set until the rename succeeds, so a failure still unlinks it.
  fd_ = -1;
  if (close(fd) != 0) return Fail(SysError("close", target_));
  if (rename(temp_.c_str(), target_.c_str()) != 0) return Fail(SysError("rename", target_));
  temp_.clear();
  return {};
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t new_mode) {
  auto file = AtomicFile::Create(path, new_mode);
  if (!file) return Fail(file.error());
  if (auto r = file->Write(data); !r) return r;
  return file->Commit();
}

}  // namespace kav
