// Query strings and form bodies (application/x-www-form-urlencoded).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace bm::url {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// What parseQuery does with a malformed pair: one with a bad escape, or with a ';' (once a
// separator, now ambiguous).
enum class MalformedPair {
  kFailQuery,  // the whole query fails: for untrusted input that must not be acted on in part
  kDrop,       // the pair is left out and the others are kept, as lenient parsers do
};

// Splits "a=1&b=x+y&c" into ordered, decoded pairs ("+" is a space, "%XX" its byte; a part
// without '=' has an empty value; empty parts are skipped). With MalformedPair::kDrop it
// never fails.
[[nodiscard]] Result<QueryPairs> parseQuery(std::string_view raw,
                                            MalformedPair malformed = MalformedPair::kFailQuery);

// Escapes text for a query component: A-Z a-z 0-9 - . _ ~ stay, a space becomes '+', every
// other byte "%XX" with upper-case hex digits.
std::string queryEscape(std::string_view text);

// "name=value" for each pair, sorted by name (pairs with equal names keep their order),
// joined with '&', both sides query-escaped.
std::string encodeForm(QueryPairs pairs);

// Decodes "%XX" escapes, and '+' as a space when `plusIsSpace`. Fails on a malformed escape.
[[nodiscard]] Result<std::string> percentDecode(std::string_view text, bool plusIsSpace);

}  // namespace bm::url
