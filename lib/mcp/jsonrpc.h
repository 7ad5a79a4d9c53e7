// JSON-RPC 2.0 messages: the requests, notifications and responses the MCP client exchanges.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/json/rewrite.h"
#include "lib/json/value.h"

namespace bm::mcp {

// Standard and MCP error codes the client produces or recognises.
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kUnsupportedProtocolVersion = -32022;
inline constexpr std::int64_t kSamplingUnsupported = -31001;

struct RpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<json::Value> data;
};

struct Message {
  enum class Kind { kRequest, kNotification, kResponse };

  Kind kind = Kind::kNotification;
  json::Value id;      // requests and responses: a number or a string (null in a response
                       // to a message the peer could not read)
  std::string method;  // requests and notifications
  std::optional<json::Value> params;  // requests and notifications, when sent
  // Responses: exactly one of result and error. A result is kept as the text it came in (a
  // tool's result may be large), and read further by whoever knows what it holds.
  std::optional<json::RawValue> result;
  std::optional<RpcError> error;

  bool isRequest() const { return kind == Kind::kRequest; }
  bool isNotification() const { return kind == Kind::kNotification; }
  bool isResponse() const { return kind == Kind::kResponse; }
  // True for a response whose id is the integer `id`.
  bool answers(std::int64_t id) const;
};

Message makeRequest(std::int64_t id, std::string method, json::Value params);
Message makeNotification(std::string method, json::Value params);
Message makeResult(json::Value id, const json::Value& result);
Message makeError(json::Value id, RpcError error);

// The compact JSON text of one message.
[[nodiscard]] Result<std::string> encode(const Message& message);

// Reads one message (never a batch). Numbers keep their exact text. Fails with
// "invalid JSON-RPC message: <why>" for text that is no JSON or no JSON-RPC 2.0 message.
// A result is checked but not turned into values; it shares `text`.
[[nodiscard]] Result<Message> decode(const std::shared_ptr<const std::string>& text);
[[nodiscard]] Result<Message> decode(std::string_view text);

}  // namespace bm::mcp
