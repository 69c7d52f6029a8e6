/*
 * Implements the deploy command group. run creates a Deployment and, when --port is positive, a
 * Service and an Ingress under the same name. ls prints deployments as a table or as JSON or YAML
 * records. rm deletes each named deployment together with its Service and Ingress. Each leaf
 * record holds a shared DeployCmd whose --namespace is a persistent flag of the group, so a
 * namespace given on any subcommand lands in the one record all three read. Every cluster call
 * goes through a clientset built from the kubeconfig inside each Run, and run can poll the rollout
 * with waitForRollout.
 */
#include "cli/deploy.hpp"

#include <unistd.h>

#include <iostream>
#include <ostream>
#include <thread>

#include "base/duration.hpp"
#include "base/strings.hpp"
#include "base/table.hpp"
#include "cli/output.hpp"
#include "kav/build_info.hpp"
#include "kube/kubeconfig.hpp"
#include "kube/objects.hpp"

namespace kav::cli {

// Any failure to locate or read the kubeconfig is passed up unchanged.
Result<kube::Clientset> clientset() {
  auto path = kube::KubeconfigPath();
  if (!path) return Fail(path.error());
  auto config = kube::BuildConfigFromFile(*path);
  if (!config) return Fail(config.error());
  return kube::NewForConfig(*config);
}

namespace {

// There are two phases. While fewer replicas are updated than desired, it reports updating
// (Desired 3, Updated 1 gives "1 out of 3"). After that it reports availability (Updated 3,
// Available 2 gives "2 of 3 ... available").
std::string rolloutProgress(const std::string& name, const kube::DeploymentStatus& st) {
  if (st.Updated < st.Desired) {
    return fmt::format(
        "Waiting for deployment {} rollout to finish: {} out of {} new replicas have been "
        "updated...",
        Quote(name), st.Updated, st.Desired);
  }
  return fmt::format(
      "Waiting for deployment {} rollout to finish: {} of {} updated replicas are available...",
      Quote(name), st.Available, st.Desired);
}

// Only the last listed condition is used, shown as Type=Status followed by the Reason and ":
// Message" when present. With no conditions it falls back to the available count.
std::string lastCondition(const kube::DeploymentStatus& st) {
  if (st.Conditions.empty())
    return fmt::format("{} of {} replicas available", st.Available, st.Desired);
  const auto& c = st.Conditions.back();
  std::string text = fmt::format("{}={}", c.Type, c.Status);
  if (!c.Reason.empty()) text += " " + c.Reason;
  if (!c.Message.empty()) text += ": " + c.Message;
  return text;
}

}  // namespace

// Polls until the status reports Complete, the deadline passes, or a get or status read fails. A
// zero timeout still polls once, because completion is tested before the deadline.
Result<void> waitForRollout(kube::Clientset& client, const std::string& ns, const std::string& name,
                            std::chrono::nanoseconds timeout, std::ostream& out, bool live) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + timeout;
  std::string shown;
  // In live mode each line overwrites the previous one and only the final line ends with a
  // newline. Otherwise a line is printed only when it differs from the last one shown, so repeated
  // identical polls add nothing.
  auto show = [&](const std::string& line, bool final) {
    if (live) {
      // \r returns to column zero and ESC[K erases the old text before the new line is written.
      out << "\r\x1b[K" << line << (final ? "\n" : "") << std::flush;
    } else if (line != shown) {
      out << line << "\n" << std::flush;
    }
    shown = line;
  };
  for (;;) {
    auto got = client.Get(kube::Deployments, ns, name);
    if (!got) {
      // Ends the unfinished live line so the returned error, printed by the caller, starts on its
      // own line.
      if (live && !shown.empty()) out << "\n";
      return WrapFail("get deployment", got.error());
    }
    auto st = kube::ReadDeploymentStatus(*got);
    if (!st) {
      if (live && !shown.empty()) out << "\n";
      return Fail(st.error());
    }
    if (st->Complete()) {
      show(fmt::format("deployment {} successfully rolled out", Quote(name)), true);
      return {};
    }
    if (Clock::now() >= deadline) {
      if (live && !shown.empty()) out << "\n" << std::flush;
      return Errorf("timed out waiting for deployment {}: {}", Quote(name), lastCondition(*st));
    }
    show(rolloutProgress(name, *st), false);
    // Sleeps for the poll interval, cut to the time left, so the last poll happens at the deadline
    // and not after it.
    std::this_thread::sleep_for(
        std::min<Clock::duration>(kRolloutPollInterval, deadline - Clock::now()));
  }
}

Result<void> DeployRunCmd::Run(Command& cmd, const std::vector<std::string>& args) {
  const std::string& name = args.at(0);
  const std::string& ns = deploy->namespace_;
  std::chrono::nanoseconds waitLimit{};
  if (wait) {
    auto d = ParseDuration(timeout);
    if (!d) return WrapFail("invalid --timeout", d.error());
    // Zero or negative durations are rejected here, so waitForRollout only ever receives a
    // positive limit.
    if (d->count() <= 0) return Errorf("invalid --timeout: must be positive");
    waitLimit = *d;
  }
  // For name web in namespace default this gives "web-default" followed by the build's domain
  // suffix. The Deployment and the Ingress both receive this host.
  std::string host = name + "-" + ns + build::AppDomainSuffix;
  std::ostream& out = cmd.Out();
  if (dryRun) {
    // The objects exactly as they would be sent, in order; the cluster is not asked.
    std::string text = ToYAML(kube::NewDeployment(name, ns, image, port, host));
    // With no positive port only the Deployment is printed, matching what a real run would create.
    if (port > 0) {
      text += "---\n" + ToYAML(kube::NewService(name, ns, port));
      text += "---\n" + ToYAML(kube::NewIngress(name, ns, host, port));
    }
    return writeText(cmd, text, "yaml");
  }
  // The kubeconfig is read only after the dry-run branch, so --dry-run needs no cluster access.
  auto client = clientset();
  if (!client) return Fail(client.error());

  out << "Creating deployment...\n";
  auto created =
      client->Create(kube::Deployments, ns, kube::NewDeployment(name, ns, image, port, host));
  if (!created) return Fail(created.error());
  out << fmt::format("Created deployment {}.\n", Quote(kube::ObjectName(*created)));
  // The progress line is rewritten in place only on a terminal.
  const bool live = &out == &std::cout && isatty(STDOUT_FILENO) == 1;
  // Without a port there is no Service, Ingress or URL, so the optional rollout wait is the last
  // step.
  if (port <= 0)
    return wait ? waitForRollout(*client, ns, name, waitLimit, out, live) : Result<void>{};

  // Nothing is undone when a later step fails: what was created stays.
  out << "Creating service...\n";
  created = client->Create(kube::Services, ns, kube::NewService(name, ns, port));
  if (!created) return WrapFail("create service", created.error());
  out << fmt::format("Created service {}.\n", Quote(kube::ObjectName(*created)));

  out << "Creating ingress...\n";
  created = client->Create(kube::Ingresses, ns, kube::NewIngress(name, ns, host, port));
  if (!created) return WrapFail("create ingress", created.error());
  out << fmt::format("created ingress {}.\n", Quote(kube::ObjectName(*created)));
  if (!wait) return {};
  // On timeout the objects stay created and the URL line is never printed.
  if (auto r = waitForRollout(*client, ns, name, waitLimit, out, live); !r) return r;
  out << fmt::format("Ready at http://{}\n", host) << std::flush;
  return {};
}

Result<void> DeployListCmd::Run(Command& cmd, const std::vector<std::string>&) {
  // The --output value is checked before any cluster call, so a bad format fails without
  // contacting the cluster.
  auto format = parseOutputFormat(output);
  if (!format) return Fail(format.error());
  auto client = clientset();
  if (!client) return Fail(client.error());
  auto list = client->List(kube::Deployments, deploy->namespace_);
  if (!list) return Fail(list.error());
  auto items = kube::ReadDeploymentList(*list);
  if (!items) return Fail(items.error());

  // JSON and YAML hold the table's values under its column names.
  json::Value records = json::Value::array();
  TableWriter table;
  table.Write("NAME\tHOSTS\tPORTS\tREPLICAS\n");
  for (const auto& d : *items) {
    std::string hosts;
    std::int32_t port = 0;
    // Host and port are filled only when the first container declares ports, and the port is the
    // first of them. A deployment without ports shows an empty host and port 0.
    if (!d.FirstContainerPorts.empty()) {
      if (auto it = d.Annotations.find(kube::IngressHostsAnnotation); it != d.Annotations.end())
        hosts = it->second;
      port = d.FirstContainerPorts.front();
    }
    table.Row({d.Name, hosts, fmt::to_string(port), fmt::to_string(d.Replicas.value_or(0))});
    json::Value r = json::Value::object();
    r["name"] = d.Name;
    r["hosts"] = hosts;
    r["ports"] = port;
    r["replicas"] = d.Replicas.value_or(0);
    records.push_back(std::move(r));
  }
  if (*format != OutputFormat::Table) return writeItems(cmd, *format, records);
  std::ostream& out = cmd.Out();
  out << table.Flush();
  out.flush();
  // Flushing first makes a failed write visible in the stream state tested here.
  if (!out) return Errorf("write table: output failed");
  return {};
}

// Names are handled in order and the first failure stops the loop. Names already processed stay
// deleted.
Result<void> DeployRemoveCmd::Run(Command&, const std::vector<std::string>& args) {
  const std::string& ns = deploy->namespace_;
  auto client = clientset();
  if (!client) return Fail(client.error());
  const kube::DeleteOptions foreground{"Foreground"};
  for (const auto& name : args) {
    // A missing deployment is an error, unlike a missing Service or Ingress.
    if (auto r = client->Delete(kube::Deployments, ns, name, foreground); !r) {
      return WrapFail("delete deployment", r.error());
    }
    // When the Service is not found, the Ingress delete is skipped for that name.
    if (auto r = client->Delete(kube::Services, ns, name, foreground); !r) {
      // A deployment without a port has neither Service nor Ingress.
      if (kube::IsNotFound(r.error())) continue;
      return WrapFail("delete service", r.error());
    }
    // A missing Ingress is ignored, while any other error stops the loop.
    if (auto r = client->Delete(kube::Ingresses, ns, name, foreground);
        !r && !kube::IsNotFound(r.error())) {
      return WrapFail("delete ingress", r.error());
    }
  }
  return {};
}

std::unique_ptr<Command> NewDeployRunCmd(std::shared_ptr<DeployCmd> deploy) {
  // The empty values here are overwritten by the defaults each flag declaration below writes into
  // its field.
  auto rec = std::make_shared<DeployRunCmd>(DeployRunCmd{std::move(deploy), {}, 0, false, false, {}});
  auto cmd = std::make_unique<Command>("run NAME --image=image",
                                       "Run a particular image in a deployment.");
  cmd->Args(ArgRule::ExactN(1));
  cmd->Flags().String(&rec->image, "image", "", "", "The image for the deployment to run.");
  cmd->Flags().Int32(&rec->port, "port", "", 0, "The port that this deployment exposes.");
  cmd->Flags().Bool(&rec->dryRun, "dry-run", "", false,
                    "Print the objects that would be created as YAML, without creating them.");
  cmd->Flags().Bool(&rec->wait, "wait", "", false,
                    "Wait until the deployment's replicas are available, then print its URL.");
  // The string is parsed in Run only when --wait is given, so a malformed value goes unnoticed
  // without --wait.
  cmd->Flags().String(&rec->timeout, "timeout", "", "5m", "How long --wait waits (e.g. 90s, 5m).");
  // --image must appear on the command line, but "--image=" with an empty value passes this check.
  cmd->MarkRequired("image");
  cmd->SetRun(rec);
  return cmd;
}

std::unique_ptr<Command> NewDeployListCmd(std::shared_ptr<DeployCmd> deploy) {
  auto rec = std::make_shared<DeployListCmd>(DeployListCmd{std::move(deploy), {}});
  auto cmd = std::make_unique<Command>("ls", "List deployments.");
  cmd->Aliases({"list"});
  addOutputFlag(*cmd, &rec->output);
  cmd->SetRun(rec);
  return cmd;
}

std::unique_ptr<Command> NewDeployRemoveCmd(std::shared_ptr<DeployCmd> deploy) {
  auto rec = std::make_shared<DeployRemoveCmd>(DeployRemoveCmd{std::move(deploy)});
  auto cmd = std::make_unique<Command>("rm NAME [NAME...]", "Remove one or more deployments.");
  cmd->Aliases({"remove", "delete"});
  cmd->Args(ArgRule::MinimumN(1));
  cmd->SetRun(rec);
  return cmd;
}

std::unique_ptr<Command> NewDeployCmd(Global& global) {
  // The leaves share this record through shared_ptr, so the parsed --namespace is seen by
  // whichever leaf runs.
  auto deploy = std::make_shared<DeployCmd>(DeployCmd{global, {}});
  auto cmd = std::make_unique<Command>("deploy", "Manage deployments in the kubernetes.");
  cmd->Aliases({"d", "deployment"});
  cmd->PersistentFlags().String(&deploy->namespace_, "namespace", "n", "default",
                                "Manage deployments under a specified namespace.");
  cmd->Add(NewDeployRunCmd(deploy));
  cmd->Add(NewDeployListCmd(deploy));
  cmd->Add(NewDeployRemoveCmd(deploy));
  return cmd;
}

}  // namespace kav::cli
