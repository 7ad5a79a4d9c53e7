// Text helpers: Unicode-aware trimming, replacement, case-insensitive comparison, OS error texts.
#include "lib/base/strings.h"

#include <cctype>
#include <system_error>

#include "lib/base/quote.h"

namespace bm {
namespace {

// Every rune listed here fits in three UTF-8 bytes, which spaceBefore relies on.
bool isSpaceRune(int r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

// Length of the space rune ending at `end`, or 0.
std::size_t spaceBefore(std::string_view text, std::size_t end) {
  // Tries suffixes of one, two, then three bytes and stops at the first that decodes as a whole
  // rune. A valid rune that is not a space ends the search with 0, as does a tail that never
  // decodes.
  for (std::size_t size = 1; size <= 3 && size <= end; ++size) {
    DecodedRune d = decodeRune(text.substr(end - size, size));
    if (d.rune >= 0 && d.size == size) return isSpaceRune(d.rune) ? size : 0;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  while (!text.empty()) {
    DecodedRune d = decodeRune(text);
    // An invalid byte stops the trim, just like any non-space rune.
    if (d.rune < 0 || !isSpaceRune(d.rune)) break;
    text.remove_prefix(d.size);
  }
  while (!text.empty()) {
    std::size_t size = spaceBefore(text, text.size());
    if (size == 0) break;
    text.remove_suffix(size);
  }
  return text;
}

std::string replaceAll(std::string_view text, std::string_view needle, std::string_view with) {
  // An empty needle would match at every position and never advance, so the text is returned
  // unchanged.
  if (needle.empty()) return std::string(text);
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = text.find(needle, pos);
    if (hit == std::string_view::npos) break;
    out.append(text, pos, hit - pos);
    out.append(with);
    // Searching resumes after the match, so replacing "aa" with "b" in "aaa" gives "ba".
    pos = hit + needle.size();
  }
  out.append(text, pos);
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only A to Z are folded; bytes of non-ASCII text must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void wipe(std::string& text) {
  // Growing to capacity brings the unused tail into range, so bytes left by longer earlier content
  // are overwritten too. The clear() below keeps the allocation.
  text.resize(text.capacity());
  // Writes through a volatile pointer are never removed as dead stores.
  volatile char* bytes = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = 0;
  text.clear();
}

std::string osErrorText(int code) {
  std::string text = std::generic_category().message(code);
  if (!text.empty()) {
    // Only the first character is lowered; the rest of the system's text is kept as it is.
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace bm
