// `kav oxa job`: list, run and remove jobs (several containers from one template).

#include <limits>
#include <ostream>

#include <fmt/format.h>

#include "base/table.hpp"
#include "cli/output.hpp"
#include "cli/oxa_workload.hpp"

namespace kav::cli {

// Works like the container list: non-table formats print the response's "jobs" array. In the
// table, a null job or a job without metadata gives empty text cells.
Result<void> OXAJobListCmd::Run(Command& cmd, const std::vector<std::string>&) {
  auto format = parseOutputFormat(Output);
  if (!format) return Fail(format.error());
  auto client = newWorkloadClient(*oxa);
  auto resp = client.ListJobs({Cluster, Account});
  if (!resp) return WrapFail("list jobs", resp.error());
  if (*format != OutputFormat::Table) {
    return writeItems(cmd, *format, listItems(Encode(*resp), "jobs"));
  }
  TableWriter table;
  table.Write("Cluster\tAccount\tName\tCount\tAvailable\n");
  for (const auto& j : resp->Jobs) {
    workloadapi::Metadata meta;
    // Count and Available start at zero, so a null entry prints "0" in both columns rather than
    // nothing.
    std::int64_t count = 0, available = 0;
    if (j) {
      if (j->Metadata) meta = *j->Metadata;
      count = j->Count;
      available = j->Available;
    }
    table.Row({meta.ClusterID, meta.AccountID, meta.ID, fmt::to_string(count),
               fmt::to_string(available)});
  }
  return writeTable(cmd, table.Flush());
}

Result<void> OXAJobRunCmd::Run(Command& cmd, const std::vector<std::string>& args) {
  // The service counts in signed 64 bits; a larger count would arrive negative.
  if (Count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    // For example, --count 9223372036854775808 (2^63) is refused here, while 2^63 − 1 passes and
    // is cast unchanged.
    return Errorf("invalid --count value {}: out of range", Count);
  }
  auto client = newWorkloadClient(*oxa);
  workloadapi::CreateJobRequest req{Cluster, Account, Name, {}};
  // The resource sets the job's own instance type; a container run puts it in the container's
  // metadata instead.
  req.Job.InstanceType = Resource;
  req.Job.Count = static_cast<std::int64_t>(Count);
  // The image, the arguments and the run values all fill the single container template that the
  // job carries.
  auto& tmpl = req.Job.Container.emplace();
  tmpl.Image = args.at(0);
  tmpl.Args.assign(args.begin() + 1, args.end());
  // Labels given on the command line belong to the containers, not to the job.
  if (auto r = applyRunValues(Publish, Volume, Env, Labels, tmpl); !r) return r;
  // --dry-run prints the request and returns before anything is created.
  if (DryRun) return printDryRun(cmd, client, workloadapi::NewCreateJobRequest(req));

  auto created = client.CreateJob(req);
  if (!created) return WrapFail("create job", created.error());
  cmd.Out() << fmt::format("job/{} created\n", created->Metadata ? created->Metadata->ID : "");
  // Published ports are printed only when the response includes the container template.
  if (created->Container) printPublished(cmd, *created->Container);
  return {};
}

Result<void> OXAJobRemoveCmd::Run(Command& cmd, const std::vector<std::string>& args) {
  auto client = newWorkloadClient(*oxa);
  // Jobs are deleted one name at a time, as containers and volumes are, and the summary error
  // counts "jobs".
  return removeEach(cmd, args, "job", [&](const std::string& name) {
    return client.DeleteJob({Cluster, Account, name});
  });
}

std::unique_ptr<Command> NewOXAJobListCmd(std::shared_ptr<OXAGlobal> oxa) {
  auto rec = std::make_shared<OXAJobListCmd>(OXAJobListCmd{oxa, {}, {}, {}});
  auto cmd = std::make_unique<Command>("list", "List jobs.");
  cmd->Aliases({"ls", "ps"}).Args(ArgRule::Arbitrary());
  addClusterFlag(*cmd, *oxa, &rec->Cluster);
  addAccountFlag(*cmd, *oxa, &rec->Account);
  addOutputFlag(*cmd, &rec->Output);
  cmd->SetRun(rec);
  return cmd;
}

std::unique_ptr<Command> NewOXAJobRunCmd(std::shared_ptr<OXAGlobal> oxa) {
  auto rec = std::make_shared<OXAJobRunCmd>();
  rec->oxa = oxa;
  auto cmd =
      std::make_unique<Command>("run [flags] IMAGE -- [COMMAND] [ARG...]", "Create and run a new job from an image.");
  cmd->Args(ArgRule::MinimumN(1));
  addClusterFlag(*cmd, *oxa, &rec->Cluster);
  addAccountFlag(*cmd, *oxa, &rec->Account);
  auto& f = cmd->Flags();
  f.String(&rec->Resource, "resource", "r", "", "The resource name.");
  f.String(&rec->Name, "name", "n", "", "The job name.");
  // --count defaults to 1 and has no short form; values above the signed 64-bit maximum are
  // rejected later, in Run.
  f.Uint(&rec->Count, "count", "", 1, "The container number.");
  f.StringSlice(&rec->Publish, "publish", "p", {},
                "Publish a container\u2019s port(s) to the public network. (format: https:<name>)");
  f.StringSlice(&rec->Volume, "volume", "v", {}, "Bind mount a volume. (format: <volume_name>:<mount_point>)");
  f.StringSlice(&rec->Env, "env", "e", {}, "Set environment variables. (format: <key>=<value>)");
  f.StringSlice(&rec->Labels, "label", "l", {}, "Set labels variables. (format: <key>=<value>)");
  addDryRunFlag(*cmd, &rec->DryRun);
  // Only --resource is always required; cluster and account are required only when the context
  // does not supply them.
  cmd->MarkRequired("resource");
  cmd->SetRun(rec);
  return cmd;
}

std::unique_ptr<Command> NewOXAJobRemoveCmd(std::shared_ptr<OXAGlobal> oxa) {
  auto rec = std::make_shared<OXAJobRemoveCmd>(OXAJobRemoveCmd{oxa, {}, {}});
  auto cmd = std::make_unique<Command>("rm NAME [NAME...]", "Remove one or more jobs.");
  cmd->Args(ArgRule::MinimumN(1));
  addClusterFlag(*cmd, *oxa, &rec->Cluster);
  addAccountFlag(*cmd, *oxa, &rec->Account);
  cmd->SetRun(rec);
  return cmd;
}

std::unique_ptr<Command> NewOXAJobCmd(std::shared_ptr<OXAGlobal> oxa) {
  auto cmd = std::make_unique<Command>("job", "Manage jobs.");
  cmd->Add(NewOXAJobListCmd(oxa));
  cmd->Add(NewOXAJobRunCmd(oxa));
  cmd->Add(NewOXAJobRemoveCmd(oxa));
  return cmd;
}

}  // namespace kav::cli
