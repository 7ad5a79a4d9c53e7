// ASCII character classes, hex digits and HTTP's blank trimming: one definition of each, so
// that every reader and writer of protocol text agrees on them. Locale-free on purpose.
#pragma once

#include <string>
#include <string_view>

namespace bm {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

constexpr bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isAsciiAlnum(char c) { return isAsciiDigit(c) || isAsciiAlpha(c); }

// The value of a hex digit of either case; -1 for any other character.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// An HTTP token character (RFC 9110 "tchar"): a letter, a digit or one of !#$%&'*+-.^_`|~.
constexpr bool isTokenChar(char c) {
  return isAsciiAlnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
// A non-empty run of token characters: what an HTTP header name must be.
constexpr bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// Removes spaces and tabs at both ends: HTTP's optional white space around field values.
constexpr std::string_view trimOws(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Appends `byte` as two hex digits taken from `digits` (kLowerHexDigits or kUpperHexDigits).
inline void appendHexByte(std::string& out, unsigned char byte,
                          const char (&digits)[17] = kLowerHexDigits) {
  out += digits[byte >> 4];
  out += digits[byte & 0xF];
}

// Two lower-case hex digits per byte.
inline std::string hexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) appendHexByte(out, byte);
  return out;
}

}  // namespace bm
