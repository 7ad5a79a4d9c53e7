// endpoint: parse, refuse credentials/query/fragment, require HTTPS except on loopback.
#include "cli/endpoint.h"

#include "cli/command.h"
#include "lib/url/ip_address.h"
#include "lib/url/url.h"

namespace bm::cli {

// Stricter than url::isLoopbackHost on purpose: plain HTTP is allowed only when the name is
// "localhost" byte for byte (no other letter case, no trailing dot) or a loopback literal.
bool isLoopbackHostname(std::string_view hostname) {
  return hostname == "localhost" || url::isLoopbackIp(hostname);
}

Result<std::string> endpoint(std::string_view raw) {
  if (raw.empty()) raw = defaultEndpoint();
  auto parsed = url::parseUrl(raw);
  if (!parsed || parsed->host.empty() || parsed->userInfo.has_value() ||
      !parsed->rawQuery.empty() || !parsed->fragment.empty()) {
    return fail(std::string(kInvalidEndpoint));
  }
  bool secure = parsed->scheme == "https";
  bool loopbackHttp = parsed->scheme == "http" && isLoopbackHostname(parsed->hostname());
  if (!secure && !loopbackHttp) return fail(std::string(kEndpointNeedsHttps));
  return parsed->toString();
}

}  // namespace bm::cli
