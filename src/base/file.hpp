#pragma once
// Whole-file reads and atomic replacement.

#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.hpp"

namespace kav {

/// Reads a whole file. A missing file fails with an Error of kind "not-exist".
Result<std::string> ReadFile(const std::string& path);

/// Replaces a file atomically: the data goes to a temporary file in the target's
/// folder, is flushed to disk and renamed over the target, so a failure at any step
/// leaves the old content intact. A symlink is followed and its target replaced.
/// An existing file keeps its permission bits; a new one gets new_mode less the umask.
class AtomicFile {
 public:
  /// Opens the temporary file. Fails as "open <path>: <reason>" when the folder is
  /// missing or not writable.
  static Result<AtomicFile> Create(const std::string& path, mode_t new_mode);
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  ~AtomicFile();  // an uncommitted temporary file is removed

  Result<void> Write(std::string_view data);
  /// Flushes, sets the mode and renames over the target.
  Result<void> Commit();

 private:
  AtomicFile(std::string target, std::string temp, int fd, mode_t mode)
      : target_(std::move(target)), temp_(std::move(temp)), fd_(fd), mode_(mode) {}
  std::string target_;
  std::string temp_;
  int fd_ = -1;
  mode_t mode_ = 0;
};

/// Create + Write + Commit in one call.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t new_mode);

}  // namespace kav
