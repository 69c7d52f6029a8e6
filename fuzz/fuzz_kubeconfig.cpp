// The kubeconfig reader and the answers of a Kubernetes API server: the input is parsed
// as a kubeconfig (YAML), as base64, and as a deployment list (JSON). Nothing may crash;
// what base64 decodes to must survive an encode-decode round trip (the input itself may
// carry non-zero padding bits, which decoding accepts).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "kube/base64.hpp"
#include "kube/kubeconfig.hpp"
#include "kube/objects.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Only parsing: building the client configuration could run an exec plugin.
  (void)kav::kube::ParseConfig(text, "/nonexistent");

  if (auto decoded = kav::kube::Base64Decode(text)) {
    auto again = kav::kube::Base64Decode(kav::kube::Base64Encode(*decoded));
    if (!again || *again != *decoded) std::abort();
  }

  if (auto v = kav::json::Unmarshal(text)) {
    (void)kav::kube::ReadDeploymentList(*v);
    (void)kav::kube::ObjectName(*v);
  }
  return 0;
}
