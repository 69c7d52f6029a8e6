#pragma once
// Process-wide state, created once by the entry point and shared by reference.

#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/error.hpp"
#include "cli/command.hpp"

namespace kav::cli {

/// The credentials record and its file ("config.json").
struct Config {
  std::string Path;   // never stored
  std::string Token;  // "token"

  /// Replaces the file at Path atomically with {"token":...} and a line feed
  /// (0600 for a new file; an existing file keeps its mode).
  Result<void> Write() const;
};

/// Loads the credentials file: a missing or empty file gives an empty record.
/// Fails with "open config file: %v" or "json encode: %v".
Result<Config> LoadConfig(const std::string& path);

/// Global embeds Config, so global.Token and global.Path read as its own fields.
struct Global : Config {
  std::string Version;
  std::string Date;
  std::string AppHomeDir;
};

/// Writes the message and a line break to standard error and ends the process with status 1.
[[noreturn]] void Fatal(const std::string& message);
template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  Fatal(fmt::format(format, std::forward<Args>(args)...));
}

/// Resolves and creates the home folder, loads the credentials file and returns the
/// root node with the whole tree attached. Start-up failures end the process.
std::unique_ptr<Command> NewCliCmd(Global& global);

std::unique_ptr<Command> NewVersionCmd(Global& global);
std::unique_ptr<Command> NewAlphaCmd(Global& global);

}  // namespace kav::cli
