#pragma once
// The workload commands: `oxa container`, `oxa job`, `oxa volume` and `oxa resource`.
//
// Every one follows the same pattern: --cluster and --account default to the current
// context and are required only when the context gives no value; the run operation makes
// a fresh client for the context's server with the stored token, makes its calls and
// wraps a failure in its own words; remove commands report a failed deletion on standard
// output, go on with the next name and fail at the end when any deletion failed.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/oxa.hpp"
#include "workloadapi/client.hpp"

namespace kav::cli {

/// Declares --cluster/-c and --account/-a (either may be null) with the context's values as
/// defaults, marked required when that default is empty.
void addClusterFlag(Command& cmd, const OXAGlobal& oxa, std::string* cluster);
void addAccountFlag(Command& cmd, const OXAGlobal& oxa, std::string* account);
/// A client for the current context's server carrying the stored token.
workloadapi::Client newWorkloadClient(const OXAGlobal& oxa);

/// The values of --publish, --volume, --env and --label, checked and stored in a
/// container: https:<name> ports, <volume>:<mount point> mounts, <key>=<value> pairs.
/// The first malformed value fails with its flag's message.
Result<void> applyRunValues(const std::vector<std::string>& publish, const std::vector<std::string>& volume,
                            const std::vector<std::string>& env, const std::vector<std::string>& labels,
                            workloadapi::Container& container);
/// The array member of an encoded list response (null there when empty) as an array.
json::Value listItems(const json::Value& encoded, const char* member);
/// Prints what a create call would send, sending nothing: "METHOD URL", then the body as
/// sent (compact JSON) on the next line.
Result<void> printDryRun(Command& cmd, const workloadapi::Client& client,
                         const Result<http::Request>& request);
/// Declares --dry-run bound to *dryRun.
void addDryRunFlag(Command& cmd, bool* dryRun);
/// Prints "https://<host> -> port/<name> published" for each port published over HTTPS.
void printPublished(Command& cmd, const workloadapi::Container& container);
/// The remove loop: calls remove for each name in order; a failure prints
/// "remove <word> <name>: <error>" on standard output and the loop goes on. Fails with
/// "<failed> of <total> <word>s not removed" when any deletion failed.
Result<void> removeEach(Command& cmd, const std::vector<std::string>& names, std::string_view word,
                        const std::function<Result<void>(const std::string&)>& remove);

struct OXAContainerListCmd {
  std::shared_ptr<OXAGlobal> oxa;
  std::string Cluster;
  std::string Account;
  std::string Output;  // --output/-o
  Result<void> Run(Command& cmd, const std::vector<std::string>& args);
};
struct OXAContainerRunCmd {
  std::shared_ptr<OXAGlobal> oxa;
  std::string Cluster;
  std::string Account;
  std::string Resource;
  std::string Name;
  std::vector<std::string> Publish;
  std::vector<std::string> Volume;
  std::vector<std::string> Env;
  std::vector<std::string> Labels;
  bool DryRun = false;  // --dry-run
  Result<void> Run(Command& cmd, const std::vector<std::string>& args);
};
struct OXAContainerRemoveCmd {
  std::shared_ptr<OXAGlobal> oxa;
  std::string Cluster;
  std::string Account;
  Result<void> Run(Command& cmd, const std::vector<std::string>& args);
};

struct OXAJobListCmd {
  std::shared_ptr<OXAGlobal> oxa;
  std::string Cluster;
  std::string Account;
  std::string Output;  // --output/-o
  Result<void> Run(Command& cmd, const std::vector<std::string>& args);
};
struct OXAJobRunCmd {
  std::shared_ptr<OXAGlobal> oxa;
  std::string Cluster;
  std::string Account;
  std::string Resource;
  std::string Name;
  std::uint64_t Count = 1;
  std::vector<std::string> Publish;
  std::vector<std::string> Volume;
  std::vector<std::string> Env;
  std::vector<std::string> Labels;
  bool DryRun = false;  // --dry-run
  Result<void> Run(Command& cmd, const std::vector<std::string>& args);
};
struct OXAJobRemoveCmd {
  std::shared_ptr<OXAGlobal> oxa;
  std::string Cluster;
  std::string Account;
  Result<void> Run(Command& cmd, const std::vector<std::string>& args);
};

struct OXAVolumeListCmd {
  std::shared_ptr<OXAGlobal> oxa;
  std::string Cluster;
  std::string Account;
  std::string Output;  // --output/-o
  Result<void> Run(Command& cmd, const std::vector<std::string>& args);
};
struct OXAVolumeCreateCmd {
  std::shared_ptr<OXAGlobal> oxa;
  std::string Cluster;
  std::string Account;
  bool Service = false;
  bool DryRun = false;  // --dry-run
  Result<void> Run(Command& cmd, const std::vector<std::string>& args);
};
struct OXAVolumeRemoveCmd {
  std::shared_ptr<OXAGlobal> oxa;
  std::string Cluster;
  std::string Account;
  Result<void> Run(Command& cmd, const std::vector<std::string>& args);
};

struct OXAResourceListCmd {
  std::shared_ptr<OXAGlobal> oxa;
  std::string Cluster;
  std::string Output;  // --output/-o
  Result<void> Run(Command& cmd, const std::vector<std::string>& args);
};

std::unique_ptr<Command> NewOXAContainerCmd(std::shared_ptr<OXAGlobal> oxa);
std::unique_ptr<Command> NewOXAContainerListCmd(std::shared_ptr<OXAGlobal> oxa);
std::unique_ptr<Command> NewOXAContainerRunCmd(std::shared_ptr<OXAGlobal> oxa);
std::unique_ptr<Command> NewOXAContainerRemoveCmd(std::shared_ptr<OXAGlobal> oxa);

std::unique_ptr<Command> NewOXAJobCmd(std::shared_ptr<OXAGlobal> oxa);
std::unique_ptr<Command> NewOXAJobListCmd(std::shared_ptr<OXAGlobal> oxa);
std::unique_ptr<Command> NewOXAJobRunCmd(std::shared_ptr<OXAGlobal> oxa);
std::unique_ptr<Command> NewOXAJobRemoveCmd(std::shared_ptr<OXAGlobal> oxa);

std::unique_ptr<Command> NewOXAVolumeCmd(std::shared_ptr<OXAGlobal> oxa);
std::unique_ptr<Command> NewOXAVolumeListCmd(std::shared_ptr<OXAGlobal> oxa);
std::unique_ptr<Command> NewOXAVolumeCreateCmd(std::shared_ptr<OXAGlobal> oxa);
std::unique_ptr<Command> NewOXAVolumeRemoveCmd(std::shared_ptr<OXAGlobal> oxa);

std::unique_ptr<Command> NewOXAResourceCmd(std::shared_ptr<OXAGlobal> oxa);
std::unique_ptr<Command> NewOXAResourceListCmd(std::shared_ptr<OXAGlobal> oxa);

}  // namespace kav::cli
