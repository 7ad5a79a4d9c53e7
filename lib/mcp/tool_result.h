// The part of an MCP tool result that bm reads.
#pragma once

#include <optional>

#include "lib/json/value.h"

namespace bm::mcp {

struct ToolResult {
  json::Array content;                          // content items as the server sent them
  std::optional<json::Value> structuredContent;  // absent when missing or null
  bool isError = false;
};

}  // namespace bm::mcp
