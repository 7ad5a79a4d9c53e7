// The part of an MCP tool result that bm reads.
#pragma once

#include <optional>

#include "lib/json/rewrite.h"
#include "lib/json/value.h"

namespace bm::mcp {

struct ToolResult {
  json::Array content;  // content items as the server sent them
  // Absent when missing or null; kept as the text it came in, which may be large.
  std::optional<json::RawValue> structuredContent;
  bool isError = false;
};

}  // namespace bm::mcp
