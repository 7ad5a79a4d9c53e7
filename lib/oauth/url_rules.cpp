// Address classification and URL facts for the sign-in checks, over lib/url.
#include "lib/oauth/url_rules.h"

#include <algorithm>
#include <cstdint>

#include "lib/base/strings.h"
#include "lib/url/ip_address.h"
#include "lib/url/query.h"
#include "lib/url/url.h"

namespace bm::oauth {

namespace {

// The IPv4 address is in the last four bytes of the 16-byte form. The masks cover ranges: 172 with
// a second byte of 16..31, 100 with 64..127, and a first byte of 224..239. Loopback 127/8 is not
// listed, so loopback literals still pass isAllowedLocation.
bool ipv4NonPublic(const url::IpAddress& address) {
  const std::uint8_t* a = address.data() + 12;
  return a[0] == 10 ||                                        // private 10/8
         (a[0] == 172 && (a[1] & 0xf0) == 16) ||              // private 172.16/12
         (a[0] == 192 && a[1] == 168) ||                      // private 192.168/16
         (a[0] == 100 && (a[1] & 0xc0) == 64) ||              // shared 100.64/10
         (a[0] == 169 && a[1] == 254) ||                      // link-local 169.254/16
         (a[0] & 0xf0) == 224 ||                              // multicast 224/4
         (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0);  // unspecified
}

}  // namespace

// hasQuery is true even for a bare "?" with nothing after it, through forceQuery.
std::optional<UrlParts> splitUrl(std::string_view text) {
  Result<url::Url> parsed = url::parseUrl(text);
  if (!parsed || parsed->scheme.empty() || !parsed->hasAuthority) return std::nullopt;
  UrlParts parts;
  parts.scheme = parsed->scheme;
  parts.host = parsed->host;
  parts.hostname = parsed->hostname();
  parts.path = parsed->rawPath;
  parts.hasQuery = parsed->forceQuery || !parsed->rawQuery.empty();
  // A URL whose authority names no host is refused as well as an unparsable one.
  if (parts.hostname.empty()) return std::nullopt;
  return parts;
}

std::string originOf(const UrlParts& parts) { return parts.scheme + "://" + parts.host; }

// Only IP literals are classified; any host name that is not one yields false.
bool isNonPublicAddress(std::string_view hostname) {
  std::optional<url::IpAddress> address = url::parseIp(hostname);
  if (!address) return false;
  // An IPv4-mapped address (::ffff:a.b.c.d) is judged only by the IPv4 ranges.
  if (url::isIpv4Mapped(*address)) return ipv4NonPublic(*address);
  const auto& a = *address;
  if ((a[0] & 0xfe) == 0xfc) return true;                  // unique local fc00::/7
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return true;  // link-local fe80::/10
  if (a[0] == 0xff) return true;                           // multicast ff00::/8
  // Only the all-zero address "::" counts here; "::1" is not all zero and yields false.
  return std::all_of(a.begin(), a.end(), [](std::uint8_t b) { return b == 0; });  // ::
}

bool isSecureOrLoopback(std::string_view text) {
  auto parts = splitUrl(text);
  if (!parts) return false;
  return parts->scheme == "https" || url::isLoopbackHost(parts->hostname);
}

bool isAllowedLocation(std::string_view text) {
  auto parts = splitUrl(text);
  if (!parts) return false;
  return isSecureOrLoopback(text) && !isNonPublicAddress(parts->hostname);
}

bool hasRefusedScheme(std::string_view text) {
  // The scheme is taken as everything before the first colon, without parsing, so
  // "Data:text/html,x" matches; text with no colon yields false.
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view scheme = text.substr(0, colon);
  return equalsIgnoreCase(scheme, "javascript") || equalsIgnoreCase(scheme, "data") ||
         equalsIgnoreCase(scheme, "vbscript");
}

std::string encodeForm(FormFields fields) { return url::encodeForm(std::move(fields)); }

FormFields decodeForm(std::string_view text, url::MalformedPair malformed) {
  Result<url::QueryPairs> pairs = url::parseQuery(text, malformed);
  // A failed parse returns no fields, which looks the same as an empty query.
  if (!pairs) return {};
  return std::move(*pairs);
}

}  // namespace bm::oauth
