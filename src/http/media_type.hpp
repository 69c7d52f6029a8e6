#pragma once

#include <string_view>

namespace kav::http {

/// True when a Content-Type value names JSON: ignoring case, it holds "application/" or
/// "text/" followed by "json", by a subtype ending in "+json" or by a subtype beginning
/// with "json-", and that is followed by ";" or the end of the text
/// ("application/json; charset=utf-8", "application/problem+json", "text/json-seq").
bool IsJSONType(std::string_view content_type);

}  // namespace kav::http
