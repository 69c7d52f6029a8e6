/*
 * Reads and writes the JSON config file that holds the token. LoadConfig returns a Config with
 * default fields when the file does not exist or decoding yields no value. Config::Write writes
 * the file through AtomicFile with mode 0600, so it is readable and writable by the owner only.
 */
#include <cerrno>

#include "base/file.hpp"
#include "base/json.hpp"
#include "cli/global.hpp"

namespace kav::cli {

Result<Config> LoadConfig(const std::string& path) {
  Config config;
  auto data = ReadFile(path);
  if (!data) {
    // A missing file is not an error, and the caller gets a Config with default fields.
    if (data.error().Is("not-exist")) return config;
    return WrapFail("open config file", data.error());
  }
  auto value = json::DecodeFirst(*data);
  if (!value) return WrapFail("json encode", value.error());
  // When decoding yields no value, the default Config is returned as well.
  if (!value->has_value()) return config;
  if (auto r = json::Reader(**value, "Config").Get("token", config.Token).Done(); !r) {
    return WrapFail("json encode", r.error());
  }
  return config;
}

Result<void> Config::Write() const {
  auto file = AtomicFile::Create(Path, 0600);
  if (!file) return WrapFail("open config", file.error());
  json::Value v = json::Value::object();
  v["token"] = Token;
  if (auto r = file->Write(json::Marshal(v) + "\n"); !r) return WrapFail("encode json to config", r.error());
  // The text is written first and committed after, so a failed write is reported before Commit is
  // reached.
  if (auto r = file->Commit(); !r) return WrapFail("encode json to config", r.error());
  return {};
}

}  // namespace kav::cli
