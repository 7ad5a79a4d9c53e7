// JSON writing: compact or indented, optionally with sorted object members.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/json/value.h"

namespace bm::json {

struct WriteOptions {
  bool sortKeys = false;  // members in ascending byte order of their names (map semantics)
  int indent = 0;         // 0: compact, no white space; n: n spaces per nesting level
};

// Strings: '"' and '\\' escaped; \b \f \n \r \t; other controls as \u00XX (lower-case hex);
// '<', '>', '&' as \u003c \u003e \u0026; U+2028 and U+2029 escaped; invalid UTF-8 as \ufffd.
// Indented form: each member or element on its own line, ": " after a name, {} and [] when
// empty. Fails only for a number whose text is not a valid JSON number.
[[nodiscard]] Result<std::string> write(const Value& value, const WriteOptions& options = {});

// The shortest text that reads back as `d`, as ECMAScript writes numbers: plain decimal when
// the magnitude is 0 or within [1e-6, 1e21), else exponent form without leading exponent
// zeros (1e+21, 1e-7). -0 is written "0". NaN and infinities are not numbers: fails.
[[nodiscard]] Result<std::string> formatDouble(double d);

// A JSON string literal for `text`, with the escapes above.
std::string quoteString(std::string_view text);
// The same, appended to `out`.
void appendQuoted(std::string& out, std::string_view text);

}  // namespace bm::json
