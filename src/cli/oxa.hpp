#pragma once
// The `oxa` group: the contexts file "oxa.json" and the state shared by every workload command.

#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "cli/command.hpp"
#include "cli/global.hpp"

namespace kav::cli {

/// One named context: a workload server with a default cluster and account.
struct OXAConfigContext {
  std::string Name;     // "name"
  std::string Server;   // "server", base URL as given
  std::string Cluster;  // "cluster"
  std::string Account;  // "account"
};

/// The contexts file plus what the start-up selection derived from it.
struct OXAConfig {
  std::string Path;     // never stored
  std::string account;  // of the current context, selected at start; never stored
  std::string cluster;
  std::string server;
  std::string CurrentContext;             // "currentContext"
  std::vector<OXAConfigContext> Contexts;  // "contexts", null when empty
};

/// State of the `oxa` subtree, made once per run by NewOXACmd and shared by its commands.
struct OXAGlobal {
  Global& global;
  OXAConfig config;
};

/// The file format: compact, one line, contexts as null when there are none.
json::Value encodeOXAConfig(const OXAConfig& config);
/// Decodes the first JSON value of the file's text (an empty text fails) into the
/// stored fields of config; Path and the derived fields are left alone.
Result<void> decodeOXAConfig(std::string_view text, OXAConfig& config);
/// Reads the file at config.Path: a missing file leaves config empty. Fails with
/// "open oxa config file: %v" or "encode json: %v".
Result<void> loadOXAConfig(OXAConfig& config);
/// Copies Account, Cluster and Server of every context named CurrentContext (the last
/// one wins) into account, cluster and server.
void selectOXAContext(OXAConfig& config);
/// Replaces the contexts file atomically (a new file gets 0644 less the umask).
/// Fails with "open oxa config: %v" or "encode oxa json config: %v".
Result<void> writeOXAConfig(const std::string& path, const OXAConfig& config);

/// The `oxa` group. Loads the contexts file and selects the current context; a file
/// that cannot be read ends the process.
std::unique_ptr<Command> NewOXACmd(Global& global);

/// Writes a list command's table and reports a failed write.
Result<void> writeTable(Command& cmd, const std::string& table);

/// The names of the contexts in the file, for shell completion.
std::vector<std::string> contextNames(const OXAGlobal& oxa);

// The `oxa context` group.
struct OXAContextListCmd {
  std::shared_ptr<OXAGlobal> oxa;
  std::string Output;  // --output/-o
  Result<void> Run(Command& cmd, const std::vector<std::string>& args);
};
struct OXAContextCreateCmd {
  std::shared_ptr<OXAGlobal> oxa;
  std::string Account;
  std::string Cluster;
  std::string Server;
  Result<void> Run(Command& cmd, const std::vector<std::string>& args);
};
struct OXAContextRemoveCmd {
  std::shared_ptr<OXAGlobal> oxa;
  Result<void> Run(Command& cmd, const std::vector<std::string>& args);
};
struct OXAContextUseCmd {
  std::shared_ptr<OXAGlobal> oxa;
  Result<void> Run(Command& cmd, const std::vector<std::string>& args);
};

std::unique_ptr<Command> NewOXAContextCmd(std::shared_ptr<OXAGlobal> oxa);
std::unique_ptr<Command> NewOXAContextListCmd(std::shared_ptr<OXAGlobal> oxa);
std::unique_ptr<Command> NewOXAContextCreateCmd(std::shared_ptr<OXAGlobal> oxa);
std::unique_ptr<Command> NewOXAContextRemoveCmd(std::shared_ptr<OXAGlobal> oxa);
std::unique_ptr<Command> NewOXAContextUseCmd(std::shared_ptr<OXAGlobal> oxa);

}  // namespace kav::cli
