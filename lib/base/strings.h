// Small text helpers shared across modules.
#pragma once

#include <string>
#include <string_view>

namespace bm {

// Removes leading and trailing white space: the ASCII spaces (tab, LF, VT, FF, CR, space)
// and the Unicode ones (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000).
std::string_view trimSpace(std::string_view text);
inline bool isBlank(std::string_view text) { return trimSpace(text).empty(); }

// Replaces every non-overlapping occurrence of `needle` (found left to right) in `text`.
std::string replaceAll(std::string_view text, std::string_view needle, std::string_view with);

// The OS's text for an error number, starting in lower case as a message's cause does
// ("no space left on device").
std::string osErrorText(int code);

// ASCII-only case-insensitive equality.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// Overwrites every byte the string's storage holds (up to its capacity, where an earlier and
// longer content may linger), in a way the optimiser may not drop, and leaves it empty. For
// buffers that held a secret: freed memory is handed out again unchanged.
void wipe(std::string& text);

// Wipes a string on every way out of the scope that declares the guard.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& text) : text_(text) {}
  ~WipeOnExit() { wipe(text_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& text_;
};

}  // namespace bm
