// `kav oxa container`: list, run and remove single containers.

#include <ostream>

#include <fmt/format.h>

#include "base/table.hpp"
#include "cli/output.hpp"
#include "cli/oxa_workload.hpp"

namespace kav::cli {

// Non-table formats print the response's "containers" array as it was encoded. The table reads the
// typed fields and leaves a cell empty where the container, its metadata or its status is absent.
Result<void> OXAContainerListCmd::Run(Command& cmd, const std::vector<std::string>&) {
  auto format = parseOutputFormat(Output);
  if (!format) return Fail(format.error());
  auto client = newWorkloadClient(*oxa);
  auto resp = client.ListContainers({Cluster, Account});
  if (!resp) return WrapFail("list containers", resp.error());
  if (*format != OutputFormat::Table) {
    return writeItems(cmd, *format, listItems(Encode(*resp), "containers"));
  }
  TableWriter table;
  table.Write("Cluster\tAccount\tName\tImage\tStatus\n");
  for (const auto& c : resp->Containers) {
    workloadapi::Metadata meta;
    std::string image, state;
    // A null entry in the list still produces a row, with every column empty.
    if (c) {
      if (c->Metadata) meta = *c->Metadata;
      image = c->Image;
      if (c->Status) state = c->Status->State;
    }
    table.Row({meta.ClusterID, meta.AccountID, meta.ID, image, state});
  }
  return writeTable(cmd, table.Flush());
}

Result<void> OXAContainerRunCmd::Run(Command& cmd, const std::vector<std::string>& args) {
  auto client = newWorkloadClient(*oxa);
  workloadapi::CreateContainerRequest req{Cluster, Account, Name, {}};
  // --resource becomes the instance type in the container's metadata; emplace creates that
  // metadata on the request first.
  req.Container.Metadata.emplace().InstanceType = Resource;
  // The first positional argument is the image and the rest become the container's arguments;
  // MinimumN(1) guarantees that args.at(0) exists.
  req.Container.Image = args.at(0);
  req.Container.Args.assign(args.begin() + 1, args.end());
  // A malformed --publish, --volume, --env or --label value stops the command before any request
  // is built or sent.
  if (auto r = applyRunValues(Publish, Volume, Env, Labels, req.Container); !r) return r;
  // With --dry-run the request is only printed and nothing is created.
  if (DryRun) return printDryRun(cmd, client, workloadapi::NewCreateContainerRequest(req));

  auto created = client.CreateContainer(req);
  if (!created) return WrapFail("create container", created.error());
  // The ID comes from the server's response; when the response has no metadata the line reads
  // "container/ created".
  cmd.Out() << fmt::format("container/{} created\n", created->Metadata ? created->Metadata->ID : "");
  printPublished(cmd, *created);
  return {};
}

Result<void> OXAContainerRemoveCmd::Run(Command& cmd, const std::vector<std::string>& args) {
  auto client = newWorkloadClient(*oxa);
  // Each name is deleted separately; a failure is reported for that name and does not stop the
  // remaining deletions.
  return removeEach(cmd, args, "container", [&](const std::string& name) {
    return client.DeleteContainer({Cluster, Account, name});
  });
}

std::unique_ptr<Command> NewOXAContainerListCmd(std::shared_ptr<OXAGlobal> oxa) {
  auto rec = std::make_shared<OXAContainerListCmd>(OXAContainerListCmd{oxa, {}, {}, {}});
  auto cmd = std::make_unique<Command>("list", "List containers.");
  cmd->Aliases({"ls", "ps"}).Args(ArgRule::Arbitrary());
  // Cluster and account default to the selected context and are required only when the context
  // supplies none.
  addClusterFlag(*cmd, *oxa, &rec->Cluster);
  addAccountFlag(*cmd, *oxa, &rec->Account);
  addOutputFlag(*cmd, &rec->Output);
  cmd->SetRun(rec);
  return cmd;
}

std::unique_ptr<Command> NewOXAContainerRunCmd(std::shared_ptr<OXAGlobal> oxa) {
  auto rec = std::make_shared<OXAContainerRunCmd>();
  rec->oxa = oxa;
  auto cmd = std::make_unique<Command>("run [flags] IMAGE -- [COMMAND] [ARG...]",
                                       "Create and run a new container from an image.");
  cmd->Args(ArgRule::MinimumN(1));
  addClusterFlag(*cmd, *oxa, &rec->Cluster);
  addAccountFlag(*cmd, *oxa, &rec->Account);
  auto& f = cmd->Flags();
  f.String(&rec->Resource, "resource", "r", "", "The resource name.");
  f.String(&rec->Name, "name", "n", "", "The container name.");
  f.StringSlice(&rec->Publish, "publish", "p", {},
                "Publish a container\u2019s port(s) to the public network. (format: https:<name>)");
  f.StringSlice(&rec->Volume, "volume", "v", {}, "Bind mount a volume. (format: <volume_name>:<mount_point>)");
  f.StringSlice(&rec->Env, "env", "e", {}, "Set environment variables. (format: <key>=<value>)");
  f.StringSlice(&rec->Labels, "label", "l", {}, "Set labels variables. (format: <key>=<value>)");
  addDryRunFlag(*cmd, &rec->DryRun);
  // --resource has no default, so it must be given on every run.
  cmd->MarkRequired("resource");
  cmd->SetRun(rec);
  return cmd;
}

std::unique_ptr<Command> NewOXAContainerRemoveCmd(std::shared_ptr<OXAGlobal> oxa) {
  auto rec = std::make_shared<OXAContainerRemoveCmd>(OXAContainerRemoveCmd{oxa, {}, {}});
  auto cmd = std::make_unique<Command>("rm NAME [NAME...]", "Remove one or more containers.");
  cmd->Args(ArgRule::MinimumN(1));
  addClusterFlag(*cmd, *oxa, &rec->Cluster);
  addAccountFlag(*cmd, *oxa, &rec->Account);
  cmd->SetRun(rec);
  return cmd;
}

std::unique_ptr<Command> NewOXAContainerCmd(std::shared_ptr<OXAGlobal> oxa) {
  auto cmd = std::make_unique<Command>("container", "Manage containers.");
  cmd->Aliases({"cont", "con"});
  cmd->Add(NewOXAContainerListCmd(oxa));
  cmd->Add(NewOXAContainerRunCmd(oxa));
  cmd->Add(NewOXAContainerRemoveCmd(oxa));
  return cmd;
}

}  // namespace kav::cli
