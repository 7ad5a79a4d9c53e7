// endpoint: parse, refuse credentials/query/fragment, require HTTPS except on loopback.
#include "cli/endpoint.h"

#include "cli/command.h"
#include "lib/url/ip_address.h"
#include "lib/url/url.h"

namespace bm::cli {

bool isLoopbackHostname(std::string_view hostname) {
  if (hostname == "localhost") return true;
  auto address = url::parseIp(hostname);
  if (!address) return false;
  if (url::isIpv4Mapped(*address)) return (*address)[12] == 127;
  for (std::size_t i = 0; i < 15; ++i) {
    if ((*address)[i] != 0) return false;
  }
  return (*address)[15] == 1;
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
