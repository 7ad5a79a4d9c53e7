// Accessors over the embedded resource bytes.
#include "resources/resources.h"

namespace bm::resources {

std::string_view version() {
  std::string_view text = version_txt;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return text;
}

}  // namespace bm::resources
