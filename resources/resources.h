// Files of resources/, embedded at build time.
#pragma once

#include <string_view>

namespace bm::resources {

extern const std::string_view version_txt;  // "v0.1.2\n"
// The sign-in callback page template; its fields are {{Heading}}, {{Detail}} and {{Next}}.
extern const std::string_view callback_html;

// The version text without surrounding white space ("v0.1.2").
std::string_view version();

}  // namespace bm::resources
