// Headers: an ordered list of fields with case-insensitive names.
#include "lib/base/strings.h"
#include "lib/http/http.h"

namespace bm::http {

// Returns the first field in insertion order whose name matches without regard to case, so
// get("content-type") finds a field added as "Content-Type".
std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (equalsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> found;
  for (const auto& [key, value] : fields_) {
    if (equalsIgnoreCase(key, name)) found.push_back(value);
  }
  return found;
}

// Every field of that name is removed first, so the new one goes to the end: fields A, B, A
// followed by set("a", x) leave B, then a: x.
void Headers::set(std::string name, std::string value) {
  remove(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& field) { return equalsIgnoreCase(field.first, name); });
}

}  // namespace bm::http
