// Double-quoted, escaped rendering of arbitrary bytes for messages (the `%q` of the texts).
#pragma once

#include <string>
#include <string_view>

namespace bm {

// Returns `text` in double quotes with a backslash before `"` and `\`; \a \b \f \n \r \t \v
// for those controls; \xHH for other ASCII controls, DEL and each byte that is not valid
// UTF-8; \uHHHH or \UHHHHHHHH for non-printable code points (C1 controls, format
// characters, separators other than the ASCII space, private use and non-characters).
// Printable UTF-8 is kept as it is.
std::string quote(std::string_view text);

// Text from elsewhere (a server's error message) made safe to print on a terminal: controls
// other than tab (C0, DEL, C1) and bytes that are not valid UTF-8 are escaped as quote()
// escapes them; everything else, quotes and all printable non-ASCII text included, is kept
// byte for byte. No quotes are added.
std::string escapeControls(std::string_view text);

// Decodes one UTF-8 sequence at the start of `text`. Returns the code point and its length,
// or {-1, 1} for an invalid or truncated sequence (overlong forms and surrogates included).
struct DecodedRune {
  int rune;
  std::size_t size;
};
DecodedRune decodeRune(std::string_view text);

}  // namespace bm
