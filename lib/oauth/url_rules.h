// URL facts the sign-in checks rely on: the parts of a URL, which hosts are loopback or
// private, which schemes are refused, and the form encoding of parameters.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/url/query.h"

namespace bm::oauth {

struct UrlParts {
  std::string scheme;    // lower-cased
  std::string host;      // exact text, port included, brackets kept
  std::string hostname;  // host without port and brackets
  std::string path;      // as written, still escaped
  bool hasQuery = false;
};

// Splits an absolute URL ("scheme://host/path?query#fragment"); nullopt when it does not parse,
// or has no scheme, authority or host name.
std::optional<UrlParts> splitUrl(std::string_view text);

// "scheme://host" of the URL.
std::string originOf(const UrlParts& parts);

// An IP literal in a private, shared, link-local, multicast or unspecified range.
bool isNonPublicAddress(std::string_view hostname);

// https, or any scheme on a loopback host.
bool isSecureOrLoopback(std::string_view url);
// isSecureOrLoopback, and not an address in a range that a public resource never uses.
bool isAllowedLocation(std::string_view url);
// "javascript", "data" or "vbscript" (any letter case).
bool hasRefusedScheme(std::string_view url);

using FormFields = std::vector<std::pair<std::string, std::string>>;

// "name=value&..." sorted by name (stable for equal names), each part query-escaped: letters,
// digits and "-_.~" stay, a space becomes "+", every other byte "%XX".
std::string encodeForm(FormFields fields);
// The inverse: "+" reads as a space, "%XX" as its byte. By default a malformed query yields
// no fields at all, so that none of an untrusted query is acted on; with
// url::MalformedPair::kDrop only the malformed pairs are left out.
FormFields decodeForm(std::string_view text,
                      url::MalformedPair malformed = url::MalformedPair::kFailQuery);

}  // namespace bm::oauth
