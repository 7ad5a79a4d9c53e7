// Helpers shared by the sign-in steps for reading what servers send back.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/http/http.h"
#include "lib/json/value.h"

namespace bm::oauth {

// No document the sign-in reads may be larger than this.
inline constexpr std::size_t kMaxDocumentBytes = 1024 * 1024;

// The whole body, closed afterwards; fails when it cannot be read or exceeds the limit.
[[nodiscard]] Result<std::string> readDocument(http::Response& response);

// A JSON document, numbers kept as written.
[[nodiscard]] Result<json::Value> parseJson(std::string_view text);

// The member's text; "" when it is absent or not a string.
std::string stringMember(const json::Object& object, std::string_view name);

}  // namespace bm::oauth
