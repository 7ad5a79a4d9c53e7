// Files of resources/, embedded at build time.
#pragma once

#include <string_view>

namespace bm::resources {

extern const std::string_view version_txt;  // the version text, with its line break
// The sign-in callback page template; its fields are {{Heading}}, {{Detail}} and {{Next}}.
extern const std::string_view callback_html;

// The version text without surrounding white space.
std::string_view version();

}  // namespace bm::resources
