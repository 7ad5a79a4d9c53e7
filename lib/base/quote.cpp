// quote: the escaping rules of a %q message argument.
#include "lib/base/quote.h"

#include "lib/base/chars.h"

namespace bm {

DecodedRune decodeRune(std::string_view s) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return {-1, 1};
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need;
  int rune;
  int min;
  // Leads 0xC0, 0xC1 and anything above 0xF4 fall to the else branch and are refused at once.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2, rune = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3, rune = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4, rune = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  // A truncated or broken sequence counts as one bad byte, so the caller escapes just that byte
  // and tries the next one as a fresh start.
  if (s.size() < need) return {-1, 1};
  for (std::size_t i = 1; i < need; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {-1, 1};
    rune = (rune << 6) | (byte(i) & 0x3F);
  }
  // This catches what the lead byte cannot. For example, E0 80 80 decodes to 0, below the 0x800
  // minimum for three bytes, so it is refused as overlong.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return {-1, 1};
  return {rune, need};
}

namespace {

bool isPrintable(int r) {
  // ASCII is settled first, and only code points from U+00A0 up reach the exclusion list below.
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA0) return false;  // C1 controls
  switch (r) {
    case 0xA0:
    case 0xAD:
    case 0x61C:
    case 0x6DD:
    case 0x70F:
    case 0x1680:
    case 0x180E:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
    case 0x110BD:
    case 0xE0001: return false;
    default: break;
  }
  if (r >= 0x600 && r <= 0x605) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces and zero-width formats
  if (r >= 0x2028 && r <= 0x202E) return false;  // separators and bidi embeddings
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r >= 0xE0020 && r <= 0xE007F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xF0000) return false;                // supplementary private use
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;  // non-characters
  // This matches the last two code points of every plane, such as U+FFFE and U+FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  return true;
}

// Writes exactly `digits` hex digits, most significant first. Value 0x1B with 2 digits takes
// shifts 4 and 0 and yields "1b".
void appendHex(std::string& out, unsigned value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += kLowerHexDigits[(value >> shift) & 0xF];
}

enum class Escape {
  kQuoted,    // everything quote() escapes
  kControls,  // only what could drive a terminal: controls other than tab, and invalid bytes
};

void appendEscaped(std::string& out, std::string_view text, Escape mode) {
  while (!text.empty()) {
    DecodedRune d = decodeRune(text);
    // Each invalid byte is escaped on its own and only one byte is consumed, so valid text after
    // it is still decoded.
    if (d.rune < 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    std::string_view raw = text.substr(0, d.size);
    text.remove_prefix(d.size);
    int r = d.rune;
    // In kControls mode, quotes, backslashes and printable text pass through untouched. Only
    // controls fall through to the escapes below, and tab never does.
    if (mode == Escape::kControls) {
      bool control = (r < 0x20 && r != '\t') || (r >= 0x7F && r < 0xA0);
      if (!control) {
        out += raw;
        continue;
      }
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    } else if (isPrintable(r)) {
      out += raw;
      continue;
    }
    // The named escapes come before the numeric forms, so a newline becomes \n rather than \x0a.
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r < 0x20 || r == 0x7F) {
      out += "\\x";
      appendHex(out, static_cast<unsigned>(r), 2);
    } else if (r < 0x10000) {
      out += "\\u";
      appendHex(out, static_cast<unsigned>(r), 4);
    } else {
      out += "\\U";
      appendHex(out, static_cast<unsigned>(r), 8);
    }
  }
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  // This reserves room for the two quotes around unescaped text; escapes grow the string beyond
  // that.
  out.reserve(text.size() + 2);
  out += '"';
  appendEscaped(out, text, Escape::kQuoted);
  out += '"';
  return out;
}

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text, Escape::kControls);
  return out;
}

}  // namespace bm
