#include "cli/deploy.hpp"

#include <ostream>

#include "base/strings.hpp"
#include "base/table.hpp"
#include "kav/build_info.hpp"
#include "kube/kubeconfig.hpp"
#include "kube/objects.hpp"

namespace kav::cli {

Result<kube::Clientset> clientset() {
  auto path = kube::KubeconfigPath();
  if (!path) return Fail(path.error());
  auto config = kube::BuildConfigFromFile(*path);
  if (!config) return Fail(config.error());
  return kube::NewForConfig(*config);
}

Result<void> DeployRunCmd::Run(Command& cmd, const std::vector<std::string>& args) {
  const std::string& name = args.at(0);
  const std::string& ns = deploy->namespace_;
  auto client = clientset();
  if (!client) return Fail(client.error());
  std::string host = name + "-" + ns + build::AppDomainSuffix;
  std::ostream& out = cmd.Out();

  out << "Creating deployment...\n";
  auto created =
      client->Create(kube::Deployments, ns, kube::NewDeployment(name, ns, image, port, host));
  if (!created) return Fail(created.error());
  out << fmt::format("Created deployment {}.\n", Quote(kube::ObjectName(*created)));
  if (port <= 0) return {};

  // Nothing is undone when a later step fails: what was created stays.
  out << "Creating service...\n";
  created = client->Create(kube::Services, ns, kube::NewService(name, ns, port));
  if (!created) return WrapFail("create service", created.error());
  out << fmt::format("Created service {}.\n", Quote(kube::ObjectName(*created)));

  out << "Creating ingress...\n";
  created = client->Create(kube::Ingresses, ns, kube::NewIngress(name, ns, host, port));
  if (!created) return WrapFail("create ingress", created.error());
  out << fmt::format("created ingress {}.\n", Quote(kube::ObjectName(*created)));
  return {};
}

Result<void> DeployListCmd::Run(Command& cmd, const std::vector<std::string>&) {
  auto client = clientset();
  if (!client) return Fail(client.error());
  auto list = client->List(kube::Deployments, deploy->namespace_);
  if (!list) return Fail(list.error());
  auto items = kube::ReadDeploymentList(*list);
  if (!items) return Fail(items.error());

  TableWriter table;
  table.Write("NAME\tHOSTS\tPORTS\tREPLICAS\n");
  for (const auto& d : *items) {
    std::string hosts;
    std::int32_t port = 0;
    if (!d.FirstContainerPorts.empty()) {
      if (auto it = d.Annotations.find(kube::IngressHostsAnnotation); it != d.Annotations.end())
        hosts = it->second;
      port = d.FirstContainerPorts.front();
    }
    table.Row({d.Name, hosts, fmt::to_string(port), fmt::to_string(d.Replicas.value_or(0))});
  }
  std::ostream& out = cmd.Out();
  out << table.Flush();
  out.flush();
  if (!out) return Errorf("write table: output failed");
  return {};
}

Result<void> DeployRemoveCmd::Run(Command&, const std::vector<std::string>& args) {
  const std::string& ns = deploy->namespace_;
  auto client = clientset();
  if (!client) return Fail(client.error());
  const kube::DeleteOptions foreground{"Foreground"};
  for (const auto& name : args) {
    if (auto r = client->Delete(kube::Deployments, ns, name, foreground); !r) {
      return WrapFail("delete deployment", r.error());
    }
    if (auto r = client->Delete(kube::Services, ns, name, foreground); !r) {
      // A deployment without a port has neither Service nor Ingress.
      if (kube::IsNotFound(r.error())) continue;
      return WrapFail("delete service", r.error());
    }
    if (auto r = client->Delete(kube::Ingresses, ns, name, foreground);
        !r && !kube::IsNotFound(r.error())) {
      return WrapFail("delete ingress", r.error());
    }
  }
  return {};
}

std::unique_ptr<Command> NewDeployRunCmd(std::shared_ptr<DeployCmd> deploy) {
  auto rec = std::make_shared<DeployRunCmd>(DeployRunCmd{std::move(deploy), {}, 0});
  auto cmd = std::make_unique<Command>("run NAME --image=image",
                                       "Run a particular image in a deployment.");
  cmd->Args(ArgRule::ExactN(1));
  cmd->Flags().String(&rec->image, "image", "", "", "The image for the deployment to run.");
  cmd->Flags().Int32(&rec->port, "port", "", 0, "The port that this deployment exposes.");
  cmd->MarkRequired("image");
  cmd->SetRun(rec);
  return cmd;
}

std::unique_ptr<Command> NewDeployListCmd(std::shared_ptr<DeployCmd> deploy) {
  auto rec = std::make_shared<DeployListCmd>(DeployListCmd{std::move(deploy)});
  auto cmd = std::make_unique<Command>("ls", "List deployments.");
  cmd->Aliases({"list"});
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
