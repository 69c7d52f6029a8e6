#pragma once
// `kav alpha deploy`: run an image on a Kubernetes cluster as a Deployment of two
// replicas and, with a port, a Service and an Ingress under NAME-NS plus the app domain
// suffix; list the deployments of a namespace; remove deployments with their Service
// and Ingress. The cluster and credentials come from the kubeconfig file.

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "cli/command.hpp"
#include "cli/global.hpp"
#include "kube/client.hpp"

namespace kav::cli {

/// State of the deploy group, shared by its commands.
struct DeployCmd {
  Global& global;
  std::string namespace_;  // --namespace/-n
};

struct DeployRunCmd {
  std::shared_ptr<DeployCmd> deploy;
  std::string image;      // --image
  std::int32_t port = 0;  // --port
  bool dryRun = false;    // --dry-run: print the objects as YAML, send nothing
  bool wait = false;      // --wait
  std::string timeout;    // --timeout (a Go duration)
  Result<void> Run(Command& cmd, const std::vector<std::string>& args);
};

/// How often `run --wait` reads the Deployment.
inline constexpr std::chrono::milliseconds kRolloutPollInterval{1000};

/// Follows the Deployment ns/name until its rollout is complete or the timeout passes,
/// reporting progress on out: one line rewritten in place when live (a terminal), else one
/// line per change. Fails with "timed out waiting for deployment NAME: " and the last
/// condition of its status.
Result<void> waitForRollout(kube::Clientset& client, const std::string& ns, const std::string& name,
                            std::chrono::nanoseconds timeout, std::ostream& out, bool live);

struct DeployListCmd {
  std::shared_ptr<DeployCmd> deploy;
  std::string output;  // --output/-o
  Result<void> Run(Command& cmd, const std::vector<std::string>& args);
};

struct DeployRemoveCmd {
  std::shared_ptr<DeployCmd> deploy;
  Result<void> Run(Command& cmd, const std::vector<std::string>& args);
};

/// The "deploy" group with the persistent --namespace and its run, ls and rm commands.
std::unique_ptr<Command> NewDeployCmd(Global& global);
std::unique_ptr<Command> NewDeployRunCmd(std::shared_ptr<DeployCmd> deploy);
std::unique_ptr<Command> NewDeployListCmd(std::shared_ptr<DeployCmd> deploy);
std::unique_ptr<Command> NewDeployRemoveCmd(std::shared_ptr<DeployCmd> deploy);

/// A Kubernetes API client for the current context of the kubeconfig file
/// ($KUBECONFIG taken whole as one path, else ~/.kube/config). Errors are unchanged.
Result<kube::Clientset> clientset();

}  // namespace kav::cli
