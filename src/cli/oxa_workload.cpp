// What every workload command shares: flags with context defaults, the client, run values.

#include <ostream>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "cli/oxa_workload.hpp"
#include "cli/output.hpp"

namespace kav::cli {

// The context's cluster becomes the default value; --cluster is marked required only when no
// context supplied one.
void addClusterFlag(Command& cmd, const OXAGlobal& oxa, std::string* cluster) {
  cmd.Flags().String(cluster, "cluster", "c", oxa.config.cluster, "The cluster name.");
  if (oxa.config.cluster.empty()) cmd.MarkRequired("cluster");
}

void addAccountFlag(Command& cmd, const OXAGlobal& oxa, std::string* account) {
  cmd.Flags().String(account, "account", "a", oxa.config.account, "The cluster account name.");
  if (oxa.config.account.empty()) cmd.MarkRequired("account");
}

// Every request goes to the selected context's server and carries the run's global token.
workloadapi::Client newWorkloadClient(const OXAGlobal& oxa) {
  auto client = workloadapi::NewClient(oxa.config.server);
  client.SetToken(oxa.global.Token);
  return client;
}

Result<void> applyRunValues(const std::vector<std::string>& publish, const std::vector<std::string>& volume,
                            const std::vector<std::string>& env, const std::vector<std::string>& labels,
                            workloadapi::Container& container) {
  for (const auto& v : publish) {
    // Exactly one colon is accepted: "https:web" maps the port name "web" to an HTTPS port
    // numbered 0, while "https:web:8080" splits into three parts and fails.
    auto parts = Split(v, ":");
    if (parts.size() != 2 || parts[0] != "https") {
      return Errorf("expect --publish/-p value format should be https:<name>, got {}", v);
    }
    container.Ports[parts[1]] = workloadapi::ContainerPort{0, workloadapi::ContainerHTTPS{}};
  }
  for (const auto& v : volume) {
    auto parts = Split(v, ":");
    if (parts.size() != 2) {
      return Errorf("expect --volume/-v value format should be <volume_name>:<mount_point>, got {}", v);
    }
    // A later mount for the same volume name replaces the earlier one.
    container.VolumeMounts[parts[0]] = parts[1];
  }
  for (const auto& v : env) {
    auto parts = Split(v, "=");
    // A value may not contain a second '=': "A=b=c" splits into three parts and fails; a repeated
    // key keeps the last value.
    if (parts.size() != 2) return Errorf("expect --env/-e value format should be <key>=<value>, got {}", v);
    container.Envs[parts[0]] = parts[1];
  }
  for (const auto& v : labels) {
    auto parts = Split(v, "=");
    if (parts.size() != 2) return Errorf("expect --label/-l value format should be <key>=<value>, got {}", v);
    container.Labels[parts[0]] = parts[1];
  }
  return {};
}

// A missing member, or one that is not an array, gives an empty array, so this function returns an
// array in every case.
json::Value listItems(const json::Value& encoded, const char* member) {
  if (auto it = encoded.find(member); it != encoded.end() && it->is_array()) return *it;
  return json::Value::array();
}

Result<void> printDryRun(Command& cmd, const workloadapi::Client& client,
                         const Result<http::Request>& built) {
  // A request that failed to build, or a URL that cannot be formed, is returned as the error and
  // nothing is printed.
  if (!built) return Fail(built.error());
  const http::Request& request = *built;
  auto url = client.URL(request);
  if (!url) return Fail(url.error());
  std::string text = fmt::format("{} {}\n", request.Method, *url);
  if (request.Body) text += *request.Body + "\n";
  return writeText(cmd, text, "request");
}

void addDryRunFlag(Command& cmd, bool* dryRun) {
  cmd.Flags().Bool(dryRun, "dry-run", "", false,
                   "Print the request that would be sent, without sending it.");
}

void printPublished(Command& cmd, const workloadapi::Container& container) {
  for (const auto& [name, port] : container.Ports) {
    // Only HTTPS ports are listed, each with the host taken from the server's response.
    if (port.HTTPS) cmd.Out() << fmt::format("https://{} -> port/{} published\n", port.HTTPS->Host, name);
  }
}

Result<void> removeEach(Command& cmd, const std::vector<std::string>& names, std::string_view word,
                        const std::function<Result<void>(const std::string&)>& remove) {
  // Every name is tried. For example, 3 names with 1 failure print that one failure and return "1
  // of 3 containers not removed".
  std::size_t failed = 0;
  for (const auto& name : names) {
    if (auto r = remove(name); !r) {
      ++failed;
      cmd.Out() << fmt::format("remove {} {}: {}\n", word, name, r.error().Message());
    }
  }
  if (failed > 0) return Errorf("{} of {} {}s not removed", failed, names.size(), word);
  return {};
}

}  // namespace kav::cli
