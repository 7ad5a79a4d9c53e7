// Lexical rules shared by the reader and the writer: UTF-8 sequences and number literals.
// Internal to bm_json.
#pragma once

#include <cstddef>
#include <string_view>

namespace bm::json::syntax {

// The length of the well-formed UTF-8 sequence starting at text[pos] (1 to 4), or 0 when the
// byte there does not start one (overlong forms, surrogates and code points above U+10FFFF
// are not well formed). Both the reader and the writer replace such a byte by U+FFFD and
// resume at the next byte, so every invalid byte costs exactly one replacement character.
std::size_t utf8SequenceLength(std::string_view text, std::size_t pos);

// The end of the JSON number literal starting at text[pos] (longest grammatical prefix:
// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?), or npos when no number starts there or
// it is cut short ("-", "1.", "1e+"). Leading zeros are not consumed: "01" ends after "0".
std::size_t scanNumber(std::string_view text, std::size_t pos);

// True when the whole of `text` is one JSON number literal.
bool isNumber(std::string_view text);

// Appends the UTF-8 encoding of a code point (at most U+10FFFF, no surrogates).
void appendUtf8(std::string& out, char32_t codePoint);

inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace bm::json::syntax
