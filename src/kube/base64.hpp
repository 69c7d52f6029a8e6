#pragma once
// Standard base64 (RFC 4648, with padding), as kubeconfig files and HTTP basic
// authentication use it.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kav::kube {

std::string Base64Encode(std::string_view data);

/// Decodes padded standard base64; line breaks (CR, LF) are skipped. Anything else
/// that is not part of the alphabet fails with "illegal base64 data at input byte N"
/// (N counts from 0 in the input).
Result<std::string> Base64Decode(std::string_view text);

}  // namespace kav::kube
