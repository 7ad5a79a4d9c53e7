// UTF-8 and number-literal rules shared by the JSON reader and writer.
#include "internal/syntax.h"

#include <string>

#include "lib/base/chars.h"

namespace bm::json::syntax {

namespace {

// A continuation byte has the form 10xxxxxx, so masking with 0xC0 keeps its top two bits and
// compares them with 10.
bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

// Returns the length of the well-formed UTF-8 sequence at pos, or 0 when it is malformed or cut
// short; for example "\xC3\xA9" gives 2, while "\xC3" alone gives 0.
std::size_t utf8SequenceLength(std::string_view text, std::size_t pos) {
  // Bytes past the end read as 0, which is never a continuation byte, so a truncated sequence
  // fails the checks below instead of reading out of range.
  const auto byte = [&](std::size_t i) -> unsigned char {
    return pos + i < text.size() ? static_cast<unsigned char>(text[pos + i]) : 0;
  };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  if (lead < 0xC2) return 0;  // a stray continuation byte or an overlong two-byte form
  if (lead < 0xE0) return isContinuation(byte(1)) ? 2 : 0;
  if (lead < 0xF0) {
    // The second byte's range excludes overlong forms (E0) and UTF-16 surrogates (ED).
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    const unsigned char second = byte(1);
    if (second < low || second > high || !isContinuation(byte(2))) return 0;
    return 3;
  }
  if (lead < 0xF5) {
    // F0 would be overlong below 90; F4 would pass U+10FFFF above 8F.
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    const unsigned char second = byte(1);
    if (second < low || second > high || !isContinuation(byte(2)) || !isContinuation(byte(3))) {
      return 0;
    }
    return 4;
  }
  return 0;
}

// Returns the index just past the JSON number literal starting at pos, or npos if it is malformed.
// Text may follow it: for "-0.5e+3," from 0 it returns 7.
std::size_t scanNumber(std::string_view text, std::size_t pos) {
  std::size_t i = pos;
  const auto digitAt = [&](std::size_t at) { return at < text.size() && isAsciiDigit(text[at]); };
  if (i < text.size() && text[i] == '-') ++i;
  if (!digitAt(i)) return std::string_view::npos;
  // A leading zero stands alone: for "012" the scan stops after the 0, so isNumber rejects the
  // whole text.
  if (text[i] == '0') {
    ++i;
  } else {
    while (digitAt(i)) ++i;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digitAt(i)) return std::string_view::npos;
    while (digitAt(i)) ++i;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digitAt(i)) return std::string_view::npos;
    while (digitAt(i)) ++i;
  }
  return i;
}

// The literal must fill the whole text, so "1 " fails.
bool isNumber(std::string_view text) { return scanNumber(text, 0) == text.size(); }

// The byte count follows the magnitude: U+00E9 gives 0xC3 (0xC0|3) then 0xA9 (0x80|0x29).
void appendUtf8(std::string& out, char32_t codePoint) {
  const auto put = [&](unsigned value) { out.push_back(static_cast<char>(value)); };
  if (codePoint < 0x80) {
    put(codePoint);
  } else if (codePoint < 0x800) {
    put(0xC0 | (codePoint >> 6));
    put(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    put(0xE0 | (codePoint >> 12));
    put(0x80 | ((codePoint >> 6) & 0x3F));
    put(0x80 | (codePoint & 0x3F));
  } else {
    put(0xF0 | (codePoint >> 18));
    put(0x80 | ((codePoint >> 12) & 0x3F));
    put(0x80 | ((codePoint >> 6) & 0x3F));
    put(0x80 | (codePoint & 0x3F));
  }
}

}  // namespace bm::json::syntax
