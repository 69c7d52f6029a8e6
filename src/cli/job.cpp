/*
 * Builds and submits Slurm batch jobs. Run turns the flags into an sbatch command line and a shell
 * script made of pre-run lines, one tunnel line per published port and the job's command. It then
 * either prints both for a dry run, or checks squeue for a job of the same name before handing the
 * script to sbatch. Ls passes its filters on to squeue. Both start processes only through the
 * ProcessRunner they were built with.
 */
#include "cli/job.hpp"

#include <chrono>
#include <ostream>
#include <sstream>

#include "base/strings.hpp"
#include "kav/build_info.hpp"

namespace kav::cli {

std::string randomJobName(std::mt19937_64& rng) {
  // Both ends of the distribution are inclusive, so the upper bound is the size minus one.
  std::uniform_int_distribution<std::size_t> pick(0, kJobNameAlphabet.size() - 1);
  std::string name(8, ' ');
  for (char& c : name) c = kJobNameAlphabet[pick(rng)];
  return name;
}

std::string randomJobName() {
  // Seeded from the clock on the first call only; later calls continue the same sequence.
  static std::mt19937_64 rng(
      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  return randomJobName(rng);
}

std::vector<std::string> slurmPieces(const std::string& slurm) {
  // An empty value returns no arguments before Split is reached.
  if (slurm.empty()) return {};
  return Split(slurm, " ");
}

std::string buildHTTP(std::ostream& out, const std::vector<std::uint64_t>& ports,
                      const std::string& name) {
  std::vector<std::string> lines;
  for (std::uint64_t port : ports) {
    // Each port gets the subdomain job-NAME-PORT: name abc with port 8080 gives job-abc-8080 under
    // the tunnel host.
    std::string sub = fmt::format("job-{}-{}", name, port);
    // The trailing & puts each tunnel in the background, so the script goes on to the job's
    // command.
    lines.push_back(
        fmt::format("vove http -s {}:443 -p wss --user kav -n {} --custom_domain {}.{} -l {} &",
                    build::TunnelHost, sub, sub, build::TunnelHost, port));
    out << fmt::format("You're ready to go live at https://{}.{}\n", sub, build::TunnelHost);
  }
  return Join(lines, "\n");
}

std::string buildCommand(const std::string& image, const std::vector<std::string>& args) {
  std::string line = Join(args, " ");
  if (image.empty()) return line;
  return "apptainer run docker://" + image + " " + line;
}

std::string shellQuote(std::string_view s) {
  // Empty text counts as not plain, so it comes out as ''.
  bool plain = !s.empty();
  for (char c : s) {
    bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
    plain = plain && safe;
  }
  if (plain) return std::string(s);
  std::string out = "'";
  // Each single quote closes the quoting, adds an escaped quote and reopens it: it's becomes
  // 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string buildScript(const std::vector<std::string>& preRun, const std::string& tunnels,
                        const std::string& command) {
  // An empty preRun still leaves a blank line after the shebang.
  return "#!/bin/sh\n" + Join(preRun, "\n") + "\n" + tunnels + "\n" + command + "\n";
}

Result<void> JobRunCmd::Run(Command& cmd, const std::vector<std::string>& args) {
  std::vector<std::string> sbatch = {"sbatch"};
  for (std::string& piece : slurmPieces(slurm)) sbatch.push_back(std::move(piece));
  // The generated name is stored back, so the squeue check, the sbatch arguments and the tunnel
  // subdomains all use the same one.
  if (name.empty()) name = randomJobName();
  sbatch.push_back("--job-name");
  sbatch.push_back(name);

  if (dryRun) {
    // What sbatch would get: its command line, then the script on its standard input.
    // squeue is not asked and the go-live lines are not printed: nothing is submitted.
    std::ostringstream discard;
    std::string script =
        buildScript(preRun, buildHTTP(discard, http, name), buildCommand(image, args));
    std::vector<std::string> words;
    // Each word is quoted, so the printed line can be pasted into a shell as it stands.
    for (const auto& a : sbatch) words.push_back(shellQuote(a));
    cmd.Out() << Join(words, " ") << "\n" << script << std::flush;
    if (!cmd.Out()) return Errorf("write script: output failed");
    return {};
  }
  // A job of this name that the user already has queued or running is not submitted
  // again; another user's job of the same name is none of ours.
  auto queued = runner->Run({{"squeue", "--me", "-n", name, "-o", "%i", "-h"}, "", true});
  if (!queued) return Errorf("squeue: {}", queued.error().Message());
  // With -h there is no header and %i prints only job ids, so any non-blank output is a match;
  // those ids are printed in sbatch's own wording.
  if (std::string_view ids = TrimSpace(*queued); !ids.empty()) {
    cmd.Out() << fmt::format("Submitted batch job {}\n", ids);
    return {};
  }

  std::string tunnels = buildHTTP(cmd.Out(), http, name);
  std::string script = buildScript(preRun, tunnels, buildCommand(image, args));
  cmd.Out().flush();  // the go-live lines come before whatever sbatch prints
  // The script goes to sbatch on its standard input.
  if (auto r = runner->Run({sbatch, script, false}); !r) {
    return Errorf("run: {}", r.error().Message());
  }
  return {};
}

Result<void> JobLsCmd::Run(Command& cmd, const std::vector<std::string>& args) {
  std::vector<std::string> squeue = {"squeue"};
  for (std::string& piece : slurmPieces(slurm)) squeue.push_back(std::move(piece));
  if (!name.empty()) {
    squeue.push_back("-n");
    squeue.push_back(name);
  }
  // Positional arguments are job ids, joined into one comma list for -j.
  if (!args.empty()) {
    squeue.push_back("-j");
    squeue.push_back(Join(args, ","));
  }
  // Flushed first, so earlier output comes before whatever squeue writes.
  cmd.Out().flush();
  if (auto r = runner->Run({squeue, "", false}); !r) {
    return Errorf("squeue: {}", r.error().Message());
  }
  return {};
}

std::unique_ptr<Command> NewJobCmd(Global& global, ProcessRunner& runner) {
  auto cmd = std::make_unique<Command>("job", "Manage batch system jobs.");
  cmd->Add(NewJobRunCmd(global, runner));
  cmd->Add(NewJobLsCmd(global, runner));
  return cmd;
}

std::unique_ptr<Command> NewJobRunCmd(Global& global, ProcessRunner& runner) {
  auto rec = std::make_shared<JobRunCmd>(global, runner);
  auto cmd = std::make_unique<Command>("run", "Run a job in the batch system.");
  FlagSet& f = cmd->Flags();
  f.String(&rec->slurm, "slurm", "s", "", "The slurm option to use when running a job.");
  f.String(&rec->name, "name", "n", "", "Assign a name to the job.");
  f.StringSlice(&rec->preRun, "pre-run", "p", {}, "Actions performed before executing a command.");
  f.UintSlice(&rec->http, "http", "", {}, "Publish one or more local http ports to public.");
  f.String(&rec->image, "image", "", "", "The image used by the container running in the job.");
  f.Bool(&rec->dryRun, "dry-run", "", false,
         "Print the sbatch command and the batch script, without submitting the job.");
  cmd->SetRun(rec);
  return cmd;
}

std::unique_ptr<Command> NewJobLsCmd(Global& global, ProcessRunner& runner) {
  auto rec = std::make_shared<JobLsCmd>(global, runner);
  auto cmd = std::make_unique<Command>("ls", "List jobs in the batch system queue.");
  cmd->Flags().String(&rec->slurm, "slurm", "s", "", "List jobs with the slurm options.");
  cmd->Flags().String(&rec->name, "name", "n", "", "List jobs by the name.");
  cmd->SetRun(rec);
  return cmd;
}

}  // namespace kav::cli
