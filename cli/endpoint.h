// The MCP endpoint of the invocation: BM_MCP_ENDPOINT (or the built-in default) validated and
// written back out as the one text every later comparison uses.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace bm::cli {

inline constexpr std::string_view kInvalidEndpoint =
    "invalid MCP endpoint (no credentials, query or fragment allowed)";
inline constexpr std::string_view kEndpointNeedsHttps =
    "MCP endpoint requires HTTPS, except loopback HTTP";

// `raw` exactly as the environment gives it; only the empty string selects the default.
[[nodiscard]] Result<std::string> endpoint(std::string_view raw);

// "localhost" byte for byte, or an IP literal in 127.0.0.0/8 (also IPv4-mapped) or ::1.
// No name is ever resolved.
bool isLoopbackHostname(std::string_view hostname);

}  // namespace bm::cli
