// Response helpers.
#include "lib/base/chars.h"
#include "lib/base/strings.h"
#include "lib/http/http.h"

namespace bm::http {

// Gives the Content-Type without its parameters, trimmed and lower-cased, so "Text/HTML;
// charset=utf-8" becomes "text/html"; a missing header gives "".
std::string Response::mediaType() const {
  std::string type = headers.get("Content-Type").value_or("");
  std::string_view view = type;
  if (auto semicolon = view.find(';'); semicolon != std::string_view::npos) {
    view = view.substr(0, semicolon);
  }
  std::string media(trimSpace(view));
  // Media types compare without case, so lower-casing lets callers compare with plain equality.
  for (char& c : media) c = asciiLower(c);
  return media;
}

}  // namespace bm::http
