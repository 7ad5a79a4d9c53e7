// URL splitting: the generic syntax of RFC 3986, read the way common platform parsers read
// it (a rootless "scheme:rest" is opaque, a bare trailing '?' is remembered).
#include "lib/url/url.h"

#include <algorithm>

#include "lib/base/chars.h"
#include "lib/base/quote.h"
#include "lib/url/ip_address.h"
#include "lib/url/query.h"

namespace bm::url {
namespace {

bool isAlpha(unsigned char c) { return isAsciiAlpha(static_cast<char>(c)); }
bool isDigit(unsigned char c) { return isAsciiDigit(static_cast<char>(c)); }
bool isHex(unsigned char c) { return hexDigitValue(static_cast<char>(c)) >= 0; }
bool isUnreserved(unsigned char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(unsigned char c) {
  return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' ||
         c == '+' || c == ',' || c == ';' || c == '=';
}

// The scheme, if `text` starts with one: a letter, then letters, digits, '+', '-', '.',
// then ':'. Anything else before the first ':' means there is no scheme.
Result<std::string_view> takeScheme(std::string_view& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      // A digit, '+', '-' or '.' in first place means there is no scheme, and `text` is left as it
      // was.
      if (i == 0) return std::string_view();
      continue;
    }
    if (c == ':') {
      // ":rest" fails rather than being read as a path.
      if (i == 0) return fail("missing protocol scheme");
      std::string_view scheme = text.substr(0, i);
      text.remove_prefix(i + 1);
      return scheme;
    }
    // Any other byte before the first ':', such as the '/' in "a/b:c", means there is no scheme.
    return std::string_view();
  }
  return std::string_view();
}

// "" or ':' followed by digits only.
bool isValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](unsigned char c) { return isDigit(c); });
}

// A percent-escape in a host may only stand for a non-ASCII byte (or for '%' itself in an
// IPv6 zone): "%2F" must not smuggle a '/' into a host name.
Result<void> checkHostEscape(std::string_view text, std::size_t i) {
  // The escape needs two hex digits after '%'.
  if (i + 2 >= text.size() || !isHex(static_cast<unsigned char>(text[i + 1])) ||
      !isHex(static_cast<unsigned char>(text[i + 2]))) {
    return fail("invalid URL escape " + quote(text.substr(i, 3)));
  }
  // A first hex digit below '8' means an ASCII byte, and of those only "%25" passes. The
  // lower-case digits 'a'-'f' compare above '8'.
  if (text[i + 1] < '8' && text.substr(i, 3) != "%25") {
    return fail("invalid URL escape " + quote(text.substr(i, 3)));
  }
  return {};
}

Result<void> checkRegName(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == '%') {
      BM_TRY_VOID(checkHostEscape(name, i));
      i += 2;
      continue;
    }
    // Raw bytes of 0x80 and up are let through, so UTF-8 host names need no escaping.
    if (c >= 0x80 || isUnreserved(c) || isSubDelim(c)) continue;
    return fail("invalid character " + quote(name.substr(i, 1)) + " in host name");
  }
  return {};
}

Result<void> checkHost(std::string_view host) {
  if (host.starts_with("[")) {
    // The last ']' is taken, so anything after it must be a valid ":digits" port.
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    std::string_view port = host.substr(close + 1);
    if (!isValidOptionalPort(port)) return fail("invalid port " + quote(port) + " after host");
    std::string_view literal = host.substr(1, close - 1);
    std::string_view zone;
    // The zone follows the first "%25" and must not be empty.
    if (std::size_t mark = literal.find("%25"); mark != std::string_view::npos) {
      zone = literal.substr(mark + 3);
      literal = literal.substr(0, mark);
      if (zone.empty()) return fail("invalid IPv6 zone in host");
      for (std::size_t i = 0; i < zone.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(zone[i]);
        if (c == '%') {
          BM_TRY_VOID(checkHostEscape(zone, i));
          i += 2;
        } else if (!isUnreserved(c) && c < 0x80) {
          return fail("invalid IPv6 zone in host");
        }
      }
    }
    if (literal.find(':') == std::string_view::npos || !parseIp(literal)) {
      return fail("invalid IPv6 literal in host");
    }
    return {};
  }
  std::string_view name = host;
  // Everything after the last ':' is the port. "example.com:" leaves ":", which the check accepts
  // as an empty port.
  if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!isValidOptionalPort(port)) return fail("invalid port " + quote(port) + " after host");
    name = host.substr(0, colon);
  }
  return checkRegName(name);
}

bool isValidUserInfo(std::string_view userInfo) {
  return std::all_of(userInfo.begin(), userInfo.end(), [](unsigned char c) {
    // '%' is allowed without checking its escape here. parseUrl checks escapes separately by
    // decoding.
    return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '%' || c == '@';
  });
}

// The host part of a host with port: the text before a valid ":digits" suffix.
std::pair<std::string_view, std::string_view> splitHostPort(std::string_view host) {
  std::string_view port;
  // The text is split only when the suffix is ":digits". "[::1]:80" gives "::1" and "80". "[::1]"
  // alone has ":1]" as its suffix, so it is not split and only the brackets are stripped.
  if (std::size_t colon = host.rfind(':');
      colon != std::string_view::npos && isValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, port};
}

// Bytes that may stand unescaped in a path (RFC 3986 pchar, '/', and the brackets that
// parsers commonly leave alone).
bool isPathByte(unsigned char c) {
  return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/' || c == '[' ||
         c == ']';
}

std::string decodeValid(std::string_view text) {
  // Only called on text whose escapes were checked while parsing.
  auto decoded = percentDecode(text, false);
  // If decoding does fail, the raw text is returned unchanged.
  return decoded ? *decoded : std::string(text);
}

}  // namespace

Result<Url> parseUrl(std::string_view text) {
  // Control bytes are refused anywhere, the fragment included.
  if (std::any_of(text.begin(), text.end(),
                  [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return fail("invalid control character in URL");
  }
  Url url;
  std::string_view rest = text;
  // The fragment is cut first, so a '?' inside it never starts a query. A bad escape in it fails
  // the whole parse.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.rawFragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
    BM_TRY(url.fragment, percentDecode(url.rawFragment, false));
  }

  BM_TRY(std::string_view scheme, takeScheme(rest));
  url.scheme.reserve(scheme.size());
  for (unsigned char c : scheme) {
    // The scheme is lowered ASCII-wise, so "HTTP" is stored as "http".
    url.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }

  // Only a lone '?' at the very end sets forceQuery. In "a?b?" the query is "b?".
  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    url.forceQuery = true;
    rest.remove_suffix(1);
  } else if (std::size_t question = rest.find('?'); question != std::string_view::npos) {
    url.rawQuery = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);  // "mailto:someone@example.com"
      return url;
    }
    // "host:8080/path" with no scheme would read as the scheme "host": refuse it.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return fail("first path segment in URL cannot contain colon");
    }
  }

  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    std::size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    url.hasAuthority = true;

    // The last '@' splits, so in "a@b@host" the userinfo is "a@b", which isValidUserInfo allows.
    std::size_t at = authority.rfind('@');
    std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    BM_TRY_VOID(checkHost(host));
    url.host = std::string(host);
    if (at != std::string_view::npos) {
      std::string_view userInfo = authority.substr(0, at);
      if (!isValidUserInfo(userInfo)) return fail("invalid userinfo");
      // The decoded value is discarded. The call only checks the escapes, and the userinfo is
      // stored raw.
      BM_TRY_VOID(percentDecode(userInfo, false));
      url.userInfo = std::string(userInfo);
    }
  }

  // rawPath keeps the escapes for escapedPath and toString, while path holds the decoded form.
  url.rawPath = std::string(rest);
  BM_TRY(url.path, percentDecode(rest, false));
  return url;
}

// The hostname and port are derived from `host` on each call and are not stored.
std::string Url::hostname() const { return std::string(splitHostPort(host).first); }

std::string Url::port() const { return std::string(splitHostPort(host).second); }

std::string Url::username() const {
  if (!userInfo) return "";
  // The username is the text before the first ':' and the password the text after it.
  return decodeValid(std::string_view(*userInfo).substr(0, userInfo->find(':')));
}

std::optional<std::string> Url::password() const {
  if (!userInfo) return std::nullopt;
  std::size_t colon = userInfo->find(':');
  // "user" gives no password, while "user:" gives an empty one.
  if (colon == std::string::npos) return std::nullopt;
  return decodeValid(std::string_view(*userInfo).substr(colon + 1));
}

std::string Url::escapedPath() const {
  std::string escaped;
  escaped.reserve(rawPath.size());
  for (unsigned char c : rawPath) {
    // Existing escapes pass through untouched, and any other byte is escaped, so a space becomes
    // "%20".
    if (c == '%' || isPathByte(c)) {
      escaped += static_cast<char>(c);  // escapes were checked while parsing
      continue;
    }
    escaped += '%';
    escaped += kUpperHexDigits[c >> 4];
    escaped += kUpperHexDigits[c & 0xf];
  }
  return escaped;
}

std::string Url::toString() const {
  std::string text;
  if (!scheme.empty()) {
    text += scheme;
    text += ':';
  }
  // An opaque URL skips the authority and path entirely.
  if (!opaque.empty()) {
    text += opaque;
  } else {
    if (hasAuthority) {
      text += "//";
      if (userInfo) {
        text += *userInfo;
        text += '@';
      }
      text += host;
    }
    std::string escaped = escapedPath();
    // A relative path whose first segment holds ':' would read back as a scheme.
    if (text.empty() && escaped.substr(0, escaped.find('/')).find(':') != std::string::npos) {
      text += "./";
    }
    text += escaped;
  }
  // forceQuery keeps a bare '?', so "x?" prints back as "x?".
  if (forceQuery || !rawQuery.empty()) {
    text += '?';
    text += rawQuery;
  }
  if (!rawFragment.empty()) {
    text += '#';
    text += rawFragment;
  }
  return text;
}

}  // namespace bm::url
