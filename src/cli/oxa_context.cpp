// `kav oxa context`: list, create, remove and use named workload contexts.

#include <set>

#include <fmt/format.h>

#include "base/table.hpp"
#include "cli/output.hpp"
#include "cli/oxa.hpp"
#include "kav/build_info.hpp"

namespace kav::cli {

// Returns the names in file order, for completing the remove and use commands.
std::vector<std::string> contextNames(const OXAGlobal& oxa) {
  std::vector<std::string> names;
  for (const auto& c : oxa.config.Contexts) names.push_back(c.Name);
  return names;
}

Result<void> OXAContextListCmd::Run(Command& cmd, const std::vector<std::string>&) {
  auto format = parseOutputFormat(Output);
  if (!format) return Fail(format.error());
  const auto& config = oxa->config;
  if (*format != OutputFormat::Table) {
    // The records as the contexts file holds them (null there when there are none).
    json::Value items = encodeOXAConfig(config)["contexts"];
    // The null stored when there are no contexts becomes an empty array, so JSON output is `[]`
    // rather than `null`.
    if (!items.is_array()) items = json::Value::array();
    return writeItems(cmd, *format, items);
  }
  TableWriter table;
  table.Write("Name\tAccount\tCluster\tServer\n");
  for (const auto& c : config.Contexts) {
    std::string name = c.Name;
    // The current context is marked with a trailing " *" in the Name column, e.g. "dev *".
    if (c.Name == config.CurrentContext) name += " *";
    table.Write(fmt::format("{}\t{}\t{}\t{}\n", name, c.Account, c.Cluster, c.Server));
  }
  return writeTable(cmd, table.Flush());
}

Result<void> OXAContextCreateCmd::Run(Command&, const std::vector<std::string>& args) {
  auto& config = oxa->config;
  const std::string& name = args.at(0);
  for (const auto& c : config.Contexts) {
    // Names must be unique: creating an existing name fails before anything is changed or written.
    if (c.Name == name) return Errorf("context already exists");
  }
  // The new context takes --server, --cluster and --account and becomes current at once, and the
  // file records it for the next run.
  config.Contexts.push_back({name, Server, Cluster, Account});
  config.CurrentContext = name;
  return writeOXAConfig(config.Path, config);
}

Result<void> OXAContextRemoveCmd::Run(Command&, const std::vector<std::string>& args) {
  auto& config = oxa->config;
  // The set drops duplicate arguments; names that match no context are ignored without an error.
  std::set<std::string> names(args.begin(), args.end());
  std::erase_if(config.Contexts, [&](const OXAConfigContext& c) { return names.contains(c.Name); });
  // Removing the current context leaves no current context, so the next start-up selects nothing.
  if (names.contains(config.CurrentContext)) config.CurrentContext.clear();
  return writeOXAConfig(config.Path, config);
}

Result<void> OXAContextUseCmd::Run(Command&, const std::vector<std::string>& args) {
  auto& config = oxa->config;
  const std::string& name = args.at(0);
  bool found = false;
  for (const auto& c : config.Contexts) {
    if (c.Name == name) {
      found = true;
      break;
    }
  }
  // An empty name is refused even if a context with that name exists, so this command never sets
  // CurrentContext to empty.
  if (!found || name.empty()) return Errorf("context not found in config");
  config.CurrentContext = name;
  return writeOXAConfig(config.Path, config);
}

std::unique_ptr<Command> NewOXAContextListCmd(std::shared_ptr<OXAGlobal> oxa) {
  auto rec = std::make_shared<OXAContextListCmd>(OXAContextListCmd{std::move(oxa), {}});
  auto cmd = std::make_unique<Command>("list", "List contexts.");
  cmd->Aliases({"ls"}).Args(ArgRule::Arbitrary());
  addOutputFlag(*cmd, &rec->Output);
  cmd->SetRun(rec);
  return cmd;
}

std::unique_ptr<Command> NewOXAContextCreateCmd(std::shared_ptr<OXAGlobal> oxa) {
  auto rec = std::make_shared<OXAContextCreateCmd>(OXAContextCreateCmd{std::move(oxa), {}, {}, {}});
  auto cmd = std::make_unique<Command>("create", "Create a context.");
  cmd->Args(ArgRule::MinimumN(1));
  cmd->Flags().String(&rec->Account, "account", "a", "", "The name of account.");
  cmd->Flags().String(&rec->Cluster, "cluster", "c", "", "The name of cluster.");
  // The server defaults to the build's workload server, so only account and cluster must be given.
  cmd->Flags().String(&rec->Server, "server", "s", build::WorkloadServer, "The base url of server.");
  cmd->MarkRequired("account");
  cmd->MarkRequired("cluster");
  cmd->SetRun(rec);
  return cmd;
}

std::unique_ptr<Command> NewOXAContextRemoveCmd(std::shared_ptr<OXAGlobal> oxa) {
  auto cmd = std::make_unique<Command>("remove", "Remove one or more contexts.");
  cmd->Aliases({"rm"}).Args(ArgRule::MinimumN(1));
  // Completion reads the contexts loaded at start-up through the OXAGlobal captured here.
  cmd->CompleteArgs([oxa] { return contextNames(*oxa); });
  cmd->SetRun(std::make_shared<OXAContextRemoveCmd>(OXAContextRemoveCmd{std::move(oxa)}));
  return cmd;
}

std::unique_ptr<Command> NewOXAContextUseCmd(std::shared_ptr<OXAGlobal> oxa) {
  auto cmd = std::make_unique<Command>("use", "Set the current oxa context.");
  cmd->Args(ArgRule::MinimumN(1));
  cmd->CompleteArgs([oxa] { return contextNames(*oxa); });
  cmd->SetRun(std::make_shared<OXAContextUseCmd>(OXAContextUseCmd{std::move(oxa)}));
  return cmd;
}

std::unique_ptr<Command> NewOXAContextCmd(std::shared_ptr<OXAGlobal> oxa) {
  auto cmd = std::make_unique<Command>("context", "Manage contexts.");
  cmd->Aliases({"ctx"});
  cmd->Add(NewOXAContextListCmd(oxa));
  cmd->Add(NewOXAContextCreateCmd(oxa));
  cmd->Add(NewOXAContextRemoveCmd(oxa));
  cmd->Add(NewOXAContextUseCmd(oxa));
  return cmd;
}

}  // namespace kav::cli
