// Query and form encoding.
#include "lib/url/query.h"

#include <algorithm>

#include "lib/base/chars.h"
#include "lib/base/quote.h"

namespace bm::url {
namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

Result<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Two characters must follow '%'. A short "%4" at the end fails, and the message quotes what
      // is left.
      if (i + 2 >= text.size()) return fail("invalid URL escape " + quote(text.substr(i, 3)));
      int high = hexDigitValue(text[i + 1]);
      int low = hexDigitValue(text[i + 2]);
      if (high < 0 || low < 0) return fail("invalid URL escape " + quote(text.substr(i, 3)));
      // The decoded byte may be any value, NUL and bytes that are not UTF-8 included.
      decoded += static_cast<char>(high * 16 + low);
      i += 2;
      continue;
    }
    decoded += (c == '+' && plusIsSpace) ? ' ' : c;
  }
  return decoded;
}

Result<QueryPairs> parseQuery(std::string_view raw, MalformedPair malformed) {
  QueryPairs pairs;
  while (!raw.empty()) {
    std::size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    // "a&&b&" yields the parts "a", "", "b". The empty one is skipped, and the trailing '&' leaves
    // nothing to read.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    // The check looks at the raw part, so an escaped "%3B" decodes to ';' and is kept.
    if (part.find(';') != std::string_view::npos) {
      if (malformed == MalformedPair::kDrop) continue;
      return fail("invalid semicolon separator in query");
    }
    std::size_t equals = part.find('=');
    std::string_view name = part.substr(0, equals);
    // Only the first '=' splits, so "a=b=c" gives the name "a" and the value "b=c".
    std::string_view value =
        equals == std::string_view::npos ? std::string_view() : part.substr(equals + 1);
    Result<std::string> decodedName = percentDecode(name, true);
    Result<std::string> decodedValue = percentDecode(value, true);
    if (!decodedName || !decodedValue) {
      if (malformed == MalformedPair::kDrop) continue;
      // When both name and value fail, the name's error is the one returned.
      return fail(std::move(!decodedName ? decodedName.error() : decodedValue.error()));
    }
    pairs.emplace_back(std::move(*decodedName), std::move(*decodedValue));
  }
  return pairs;
}

std::string queryEscape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (unsigned char c : text) {
    if (isUnreserved(c)) {
      escaped += static_cast<char>(c);
    } else if (c == ' ') {
      escaped += '+';
    } else {
      escaped += '%';
      // The high nibble is written first, so '/' (0x2F) becomes "%2F".
      escaped += kUpperHexDigits[c >> 4];
      escaped += kUpperHexDigits[c & 0xf];
    }
  }
  return escaped;
}

std::string encodeForm(QueryPairs pairs) {
  // Names compare bytewise, so "B" sorts before "a". The sort works on the by-value copy.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string form;
  for (const auto& [name, value] : pairs) {
    if (!form.empty()) form += '&';
    form += queryEscape(name);
    form += '=';
    form += queryEscape(value);
  }
  return form;
}

}  // namespace bm::url
