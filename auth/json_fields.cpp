// Field matching and typed reads for the credential and token JSON records.
#include "auth/json_fields.h"

#include <charconv>

namespace bm::auth {
namespace {

// Lower-cases ASCII letters and folds the two non-ASCII letters whose case partner is ASCII
// (KELVIN SIGN to 'k', LONG S to 's'), so that matching ignores case fully for ASCII names.
std::string foldCase(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (text.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else if (text.substr(i, 2) == "\xC5\xBF") {
      out += 's';
      i += 1;
    } else {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
  }
  return out;
}

}  // namespace

int matchField(std::string_view name, std::span<const std::string_view> fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i] == name) return static_cast<int>(i);
  }
  std::string folded = foldCase(name);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (foldCase(fields[i]) == folded) return static_cast<int>(i);
  }
  return -1;
}

bool readJsonString(const json::Value& value, std::string& out) {
  if (value.isNull()) return true;
  if (!value.isString()) return false;
  out = value.asString();
  return true;
}

bool readJsonInt64(const json::Value& value, std::int64_t& out) {
  if (value.isNull()) return true;
  if (!value.isNumber()) return false;
  const std::string& text = value.asNumber().text;
  if (text.find_first_of(".eE") != std::string::npos) return false;
  std::int64_t parsed = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  out = parsed;
  return true;
}

}  // namespace bm::auth
