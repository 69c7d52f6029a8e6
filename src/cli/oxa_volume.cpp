// `kav oxa volume` (list, create, remove storage volumes) and `kav oxa resource list`.

#include <ostream>

#include <fmt/format.h>

#include "base/table.hpp"
#include "cli/output.hpp"
#include "cli/oxa_workload.hpp"

namespace kav::cli {

// Non-table formats print the response's "volumes" array. In the table, a null entry becomes a
// default Volume, which gives a row of empty cells.
Result<void> OXAVolumeListCmd::Run(Command& cmd, const std::vector<std::string>&) {
  auto format = parseOutputFormat(Output);
  if (!format) return Fail(format.error());
  auto client = newWorkloadClient(*oxa);
  auto resp = client.ListVolumes({Cluster, Account});
  if (!resp) return WrapFail("list volumes", resp.error());
  if (*format != OutputFormat::Table) {
    return writeItems(cmd, *format, listItems(Encode(*resp), "volumes"));
  }
  TableWriter table;
  table.Write("Cluster\tAccount\tName\tStatus\n");
  for (const auto& v : resp->Volumes) {
    workloadapi::Volume vol = v.value_or(workloadapi::Volume{});
    // A volume without a status shows an empty Status cell.
    std::string state = vol.VolumeStatus ? vol.VolumeStatus->State : "";
    table.Row({vol.ClusterID, vol.AccountID, vol.ID, state});
  }
  return writeTable(cmd, table.Flush());
}

Result<void> OXAVolumeCreateCmd::Run(Command& cmd, const std::vector<std::string>& args) {
  auto client = newWorkloadClient(*oxa);
  // NAME is optional: with no argument the request carries an empty name.
  workloadapi::CreateVolumeRequest req{Cluster, Account, args.empty() ? "" : args[0], {}};
  // --service adds an empty service object to the request, and the service credentials come back
  // in the response.
  if (Service) req.Volume.Service.emplace();
  if (DryRun) return printDryRun(cmd, client, workloadapi::NewCreateVolumeRequest(req));
  auto created = client.CreateVolume(req);
  if (!created) return WrapFail("create a volume", created.error());
  auto& out = cmd.Out();
  // Only the ID line is printed unless the response carries service details.
  out << fmt::format("volume/{} created\n", created->ID);
  if (const auto& svc = created->Service) {
    std::string_view webdav = svc->Address.WebDAV;
    if (webdav.starts_with("https://")) webdav.remove_prefix(8);
    out << fmt::format("https://{}:{}@{} published\n", svc->Username, svc->Password, webdav);
    // The SFTP address is inserted as given, with no scheme removed.
    out << fmt::format("sftp://{}:{}@{} published\n", svc->Username, svc->Password, svc->Address.SFTP);
    // The password appears only in this response, so the warning is printed right after it.
    out << "\u26a0\ufe0f Please remember your password as it cannot be retrieved again.\n";
  }
  return {};
}

Result<void> OXAVolumeRemoveCmd::Run(Command& cmd, const std::vector<std::string>& args) {
  auto client = newWorkloadClient(*oxa);
  // Each volume is deleted on its own; a failed name is reported and the remaining names are still
  // tried.
  return removeEach(cmd, args, "volume", [&](const std::string& name) {
    return client.DeleteVolume({Cluster, Account, name});
  });
}

// Resources are instance types listed per cluster, with no account; non-table formats print the
// "instanceTypes" array.
Result<void> OXAResourceListCmd::Run(Command& cmd, const std::vector<std::string>&) {
  auto format = parseOutputFormat(Output);
  if (!format) return Fail(format.error());
  auto client = newWorkloadClient(*oxa);
  auto resp = client.ListInstanceTypes({Cluster});
  if (!resp) return WrapFail("list resources", resp.error());
  if (*format != OutputFormat::Table) {
    return writeItems(cmd, *format, listItems(Encode(*resp), "instanceTypes"));
  }
  TableWriter table;
  table.Write("Cluster\tName\tCPUCores\tCPUModel\tMemoryGB\tGPUCount\tGPUModel\n");
  for (const auto& t : resp->InstanceTypes) {
    // A null entry becomes a default InstanceType, so its row prints whatever those fields default
    // to.
    workloadapi::InstanceType it = t.value_or(workloadapi::InstanceType{});
    table.Row({it.ClusterID, it.ID, fmt::to_string(it.CPU.Cores), it.CPU.Model,
               fmt::to_string(it.Memory.SizeGB), fmt::to_string(it.GPU.Count), it.GPU.Model});
  }
  return writeTable(cmd, table.Flush());
}

std::unique_ptr<Command> NewOXAVolumeListCmd(std::shared_ptr<OXAGlobal> oxa) {
  auto rec = std::make_shared<OXAVolumeListCmd>(OXAVolumeListCmd{oxa, {}, {}, {}});
  auto cmd = std::make_unique<Command>("list", "List volumes.");
  cmd->Aliases({"ls"}).Args(ArgRule::Arbitrary());
  addClusterFlag(*cmd, *oxa, &rec->Cluster);
  addAccountFlag(*cmd, *oxa, &rec->Account);
  addOutputFlag(*cmd, &rec->Output);
  cmd->SetRun(rec);
  return cmd;
}

std::unique_ptr<Command> NewOXAVolumeCreateCmd(std::shared_ptr<OXAGlobal> oxa) {
  // Both booleans start false, so with no flags the volume is created without a service and the
  // request is actually sent.
  auto rec = std::make_shared<OXAVolumeCreateCmd>(OXAVolumeCreateCmd{oxa, {}, {}, false, false});
  auto cmd = std::make_unique<Command>("create [NAME]", "Create a volume.");
  cmd->Args(ArgRule::Arbitrary());
  addClusterFlag(*cmd, *oxa, &rec->Cluster);
  addAccountFlag(*cmd, *oxa, &rec->Account);
  cmd->Flags().Bool(&rec->Service, "service", "s", false, "Publish volume as a service.");
  addDryRunFlag(*cmd, &rec->DryRun);
  cmd->SetRun(rec);
  return cmd;
}

std::unique_ptr<Command> NewOXAVolumeRemoveCmd(std::shared_ptr<OXAGlobal> oxa) {
  auto rec = std::make_shared<OXAVolumeRemoveCmd>(OXAVolumeRemoveCmd{oxa, {}, {}});
  // Unlike container and job, volume removal is named `remove`, with `rm` as an alias.
  auto cmd = std::make_unique<Command>("remove NAME [NAME...]", "Remove one or more volumes.");
  cmd->Aliases({"rm"}).Args(ArgRule::MinimumN(1));
  addClusterFlag(*cmd, *oxa, &rec->Cluster);
  addAccountFlag(*cmd, *oxa, &rec->Account);
  cmd->SetRun(rec);
  return cmd;
}

std::unique_ptr<Command> NewOXAVolumeCmd(std::shared_ptr<OXAGlobal> oxa) {
  auto cmd = std::make_unique<Command>("volume", "Manage volumes.");
  cmd->Aliases({"vol"});
  cmd->Add(NewOXAVolumeListCmd(oxa));
  cmd->Add(NewOXAVolumeCreateCmd(oxa));
  cmd->Add(NewOXAVolumeRemoveCmd(oxa));
  return cmd;
}

// Declares its own cluster flag instead of calling addClusterFlag, so the flag is never marked
// required, even when the context has no cluster.
std::unique_ptr<Command> NewOXAResourceListCmd(std::shared_ptr<OXAGlobal> oxa) {
  auto rec = std::make_shared<OXAResourceListCmd>(OXAResourceListCmd{oxa, {}, {}});
  auto cmd = std::make_unique<Command>("list", "List resources.");
  cmd->Aliases({"ls"}).Args(ArgRule::Arbitrary());
  // The cluster is never required here: an empty one asks for every cluster ("-").
  cmd->Flags().String(&rec->Cluster, "cluster", "c", oxa->config.cluster, "The name of cluster.");
  addOutputFlag(*cmd, &rec->Output);
  cmd->SetRun(rec);
  return cmd;
}

std::unique_ptr<Command> NewOXAResourceCmd(std::shared_ptr<OXAGlobal> oxa) {
  auto cmd = std::make_unique<Command>("resource", "Manage resources.");
  cmd->Aliases({"res"});
  cmd->Add(NewOXAResourceListCmd(oxa));
  return cmd;
}

}  // namespace kav::cli
