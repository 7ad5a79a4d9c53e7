// URL splitting by RFC 3986 syntax into parts kept as written, for exact-text comparisons.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace bm::url {

// The parts of "scheme://userinfo@host:port/path?query#fragment". Only the scheme is
// normalised (lower case); the rest is kept so that the same text always writes back the
// same way.
struct Url {
  std::string scheme;                   // lower-cased; "" for a relative reference
  std::string opaque;                   // for "scheme:rest" where rest does not start with '/'
  bool hasAuthority = false;            // "//" was present
  std::optional<std::string> userInfo;  // as written; present even when empty ("https://@h/")
  std::string host;         // host and port exactly as written: "Example.COM:8443", "[::1]:80"
  std::string path;         // percent-decoded
  std::string rawPath;      // as written
  std::string rawQuery;     // the text after '?', as written
  bool forceQuery = false;  // a '?' with nothing after it
  std::string fragment;     // percent-decoded
  std::string rawFragment;  // as written

  // The host without its port and without the brackets of an IPv6 literal.
  std::string hostname() const;
  // The port as written ("" when none, also for a bare trailing colon).
  std::string port() const;
  // The user name and password of the user information, decoded.
  std::string username() const;
  std::optional<std::string> password() const;
  // The path as written, with bytes that may not appear in a path percent-encoded.
  std::string escapedPath() const;

  // Writes the URL back out: the scheme in lower case, every other part as kept; a bare
  // '?' survives, an empty fragment does not.
  std::string toString() const;
};

// Splits `text`. Fails on control characters, a scheme-less reference whose first segment
// holds ':', a malformed authority (space or other forbidden character in the host, a
// non-numeric port, a bad IPv6 literal, forbidden user-information characters) and on
// malformed percent-escapes in the user information, path or fragment. The query is not
// checked: parseQuery reads it.
[[nodiscard]] Result<Url> parseUrl(std::string_view text);

}  // namespace bm::url
