/*
 * Loads, decodes, selects and saves the `oxa` contexts file, and builds the `oxa` command group.
 * At start NewOXACmd reads the file into one OXAConfig that every subcommand shares.
 * selectOXAContext then copies the current context's server, cluster and account into the derived
 * fields, which the flag defaults and the client read. Commands that change contexts edit that
 * shared config in memory and rewrite the whole file through writeOXAConfig, which serializes it
 * with encodeOXAConfig.
 */
#include "cli/oxa.hpp"

#include <filesystem>
#include <ostream>

#include "base/file.hpp"
#include "cli/oxa_workload.hpp"

namespace kav::cli {

// Contexts are written as null rather than [] when there are none, so such a file holds
// `"contexts":null`.
json::Value encodeOXAConfig(const OXAConfig& config) {
  json::Value v = json::Value::object();
  v["currentContext"] = config.CurrentContext;
  if (config.Contexts.empty()) {
    v["contexts"] = nullptr;
  } else {
    json::Value list = json::Value::array();
    for (const auto& c : config.Contexts) {
      json::Value item = json::Value::object();
      item["name"] = c.Name;
      item["server"] = c.Server;
      item["cluster"] = c.Cluster;
      item["account"] = c.Account;
      list.push_back(std::move(item));
    }
    v["contexts"] = std::move(list);
  }
  return v;
}

Result<void> decodeOXAConfig(std::string_view text, OXAConfig& config) {
  auto first = json::DecodeFirst(text);
  if (!first) return Fail(first.error());
  // DecodeFirst yields an empty optional for text that holds no value, such as an empty file; that
  // is reported as truncated JSON rather than read as an empty config.
  if (!first->has_value()) return Errorf("unexpected end of JSON input");
  return json::Reader(**first, "OXAConfig")
      .Get("currentContext", config.CurrentContext)
      .Array("contexts", "[]OXAConfigContext",
             [&](const json::Value& e) {
               // Each array element appends a context before its fields are read, so the element
               // is already in Contexts even if reading one of its fields fails.
               auto& c = config.Contexts.emplace_back();
               return json::Reader(e, "OXAConfigContext")
                   .Get("name", c.Name)
                   .Get("server", c.Server)
                   .Get("cluster", c.Cluster)
                   .Get("account", c.Account)
                   .Done();
             })
      .Done();
}

Result<void> loadOXAConfig(OXAConfig& config) {
  auto data = ReadFile(config.Path);
  if (!data) {
    // A missing file is not an error: config stays as the caller left it, with no contexts and no
    // current context.
    if (data.error().Is("not-exist")) return {};
    return WrapFail("open oxa config file", data.error());
  }
  if (auto r = decodeOXAConfig(*data, config); !r) return WrapFail("encode json", r.error());
  return {};
}

void selectOXAContext(OXAConfig& config) {
  for (const auto& c : config.Contexts) {
    if (c.Name == config.CurrentContext) {
      config.account = c.Account;
      config.cluster = c.Cluster;
      config.server = c.Server;
    }
  }
}

Result<void> writeOXAConfig(const std::string& path, const OXAConfig& config) {
  // The file is written through AtomicFile and only replaced on Commit, so a failed Write does not
  // reach the existing file.
  auto file = AtomicFile::Create(path, 0644);
  if (!file) return WrapFail("open oxa config", file.error());
  if (auto r = file->Write(json::Marshal(encodeOXAConfig(config)) + "\n"); !r) {
    return WrapFail("encode oxa json config", r.error());
  }
  if (auto r = file->Commit(); !r) return WrapFail("encode oxa json config", r.error());
  return {};
}

Result<void> writeTable(Command& cmd, const std::string& table) {
  std::ostream& out = cmd.Out();
  out << table;
  // Flushing before testing the stream makes a buffered write error show up here instead of being
  // lost.
  out.flush();
  if (!out) return Errorf("write table: output failed");
  return {};
}

std::unique_ptr<Command> NewOXACmd(Global& global) {
  auto oxa = std::make_shared<OXAGlobal>(OXAGlobal{global, {}});
  // lexically_normal collapses repeated separators, e.g. "/home/u/.kav/" + "/oxa.json" becomes
  // "/home/u/.kav/oxa.json".
  oxa->config.Path =
      std::filesystem::path(global.AppHomeDir + "/oxa.json").lexically_normal().string();
  // Loading and selection must finish before the subcommands below are built, because their flag
  // defaults read config.cluster and config.account while they are constructed.
  if (auto r = loadOXAConfig(oxa->config); !r) Fatal(r.error().Message());
  selectOXAContext(oxa->config);

  auto cmd = std::make_unique<Command>("oxa", "Manage OXA services.");
  cmd->Add(NewOXAContextCmd(oxa));
  cmd->Add(NewOXAResourceCmd(oxa));
  cmd->Add(NewOXAVolumeCmd(oxa));
  cmd->Add(NewOXAContainerCmd(oxa));
  cmd->Add(NewOXAJobCmd(oxa));
  return cmd;
}

}  // namespace kav::cli
