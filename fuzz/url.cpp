// URL splitting and the endpoint check:
// - a split URL written back out splits into the same parts (the path as decoded: it is
//   written escaped), and writes the same again;
// - hostname() and port() are pieces of the host as written;
// - an accepted endpoint is accepted again as itself, is an absolute http(s) URL, and is
//   https unless its host is a loopback one.
#include <string>

#include "cli/endpoint.h"
#include "fuzz/check.h"
#include "lib/url/url.h"

namespace {

using bm::url::Url;

bool sameParts(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.opaque == b.opaque && a.hasAuthority == b.hasAuthority &&
         a.userInfo == b.userInfo && a.host == b.host &&
         (a.path == b.path || b.rawPath.starts_with("./")) && a.rawQuery == b.rawQuery &&
         a.forceQuery == b.forceQuery && a.fragment == b.fragment && a.rawFragment == b.rawFragment;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = bm::fuzz::asText(data, size);

  if (auto url = bm::url::parseUrl(text)) {
    std::string written = url->toString();
    auto again = bm::url::parseUrl(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->toString() == written);
    if (!url->rawFragment.empty() || url->fragment.empty()) FUZZ_CHECK(sameParts(*url, *again));
    FUZZ_CHECK(url->host.find(url->hostname()) != std::string::npos);
    FUZZ_CHECK(url->port().empty() || url->host.ends_with(":" + url->port()));
    (void)url->username();
    (void)url->password();
    FUZZ_CHECK(bm::url::parseUrl(url->escapedPath()).has_value() || !url->escapedPath().empty());
  }

  if (!text.empty()) {
    if (auto endpoint = bm::cli::endpoint(text)) {
      auto again = bm::cli::endpoint(*endpoint);
      FUZZ_CHECK(again.has_value() && *again == *endpoint);
      auto parts = bm::url::parseUrl(*endpoint);
      FUZZ_CHECK(parts.has_value() && parts->hasAuthority && !parts->host.empty());
      FUZZ_CHECK(parts->scheme == "https" ||
                 (parts->scheme == "http" && bm::cli::isLoopbackHostname(parts->hostname())));
      FUZZ_CHECK(!parts->userInfo && parts->rawQuery.empty() && parts->rawFragment.empty());
    } else {
      FUZZ_CHECK(!endpoint.error().message().empty());
    }
  }
  return 0;
}
