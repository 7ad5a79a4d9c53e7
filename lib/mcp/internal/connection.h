// One Streamable HTTP connection to an MCP endpoint: each JSON-RPC message is one POST, and
// the answer (a JSON body or an event stream) is read on the caller's thread until the
// response arrives, answering the server's own requests on the way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/http/http.h"
#include "lib/json/value.h"
#include "lib/mcp/client.h"
#include "lib/mcp/jsonrpc.h"

namespace bm::mcp {

// The revision whose messages carry Mcp-Method and Mcp-Name headers.
inline constexpr std::string_view kDiscoveryRevision = "2026-07-28";

// How the client answers a request from the server (on a stream, or as an input request of
// a tool result): ping and roots/list are answered; sampling and elicitation are refused,
// since the client offers neither; anything else is an unknown method.
std::variant<json::Value, RpcError> answerServerRequest(std::string_view method);

class Connection {
 public:
  // A request's outcome when an answer arrived: its result (as text) or its JSON-RPC error.
  using Reply = std::variant<json::RawValue, RpcError>;

  // `transport` is shared so that a background send may outlive this connection.
  Connection(std::string endpoint, std::shared_ptr<http::Transport> transport, WarningSink warn);

  // Forgets the session id, the agreed revision and an earlier failure: the next message
  // starts a fresh session. Request ids keep counting.
  void reset();

  void setProtocolVersion(std::string version) { protocolVersion_ = std::move(version); }
  const std::string& protocolVersion() const { return protocolVersion_; }
  const std::optional<std::string>& sessionId() const { return sessionId_; }

  // Sends a request and waits for its answer. `revision`, when given, is the revision the
  // message names in its own _meta; it then decides the Mcp-Protocol-Version header.
  // Errors: the exchange errors (layer "sending ..."), or the bare context error when the
  // context ended, after which a cancellation notice is sent in the background.
  [[nodiscard]] Result<Reply> exchange(const Context& context, std::string_view method,
                                       json::Value params,
                                       std::optional<std::string_view> revision = {});

  // exchange(), with a JSON-RPC error and a failed exchange both reported as
  // `calling "<method>": <cause>`.
  [[nodiscard]] Result<json::RawValue> call(const Context& context, std::string_view method,
                                            json::Value params,
                                            std::optional<std::string_view> revision = {});

  // Sends a notification; 202 or 204 expected, another 2xx only warns.
  [[nodiscard]] Result<void> notify(const Context& context, std::string_view method,
                                    json::Value params);

  // Ends the session with a DELETE when the server assigned an id and still knew it, under
  // a 5-second limit of its own. Its outcome is ignored.
  void close();

 private:
  [[nodiscard]] Result<Reply> exchangeOnce(const Context& context, std::int64_t id,
                                           std::string_view method, json::Value params,
                                           std::optional<std::string_view> revision);
  http::Request buildPost(const Message& message, std::string body,
                          std::optional<std::string_view> revision, const Context& context) const;
  // POSTs one message and vets the status and the session id. Non-2xx answers become the
  // exchange errors; their bodies are consumed.
  [[nodiscard]] Result<http::Response> post(const Context& context, const Message& message,
                                            std::string_view summary,
                                            std::optional<std::string_view> revision);
  // Sends a message that expects no answer: a notification or a response of ours.
  [[nodiscard]] Result<void> send(const Context& context, const Message& message,
                                  std::string_view summary);
  [[nodiscard]] Result<Reply> readJson(const Context& context, http::Response& response,
                                       std::int64_t id, std::string_view method);
  [[nodiscard]] Result<Reply> readStream(const Context& context, http::Response& response,
                                         std::int64_t id, std::string_view method);
  // Handles one message that arrived while waiting for `id`: the reply when it is the
  // answer, nothing when reading should go on, an error when the connection failed.
  [[nodiscard]] Result<std::optional<Reply>> take(const Context& context, const Message& message,
                                                  std::int64_t id, std::string_view method);
  [[nodiscard]] Result<void> answer(const Context& context, const Message& request);
  void cancelInBackground(std::int64_t id, const Error& why);
  void warn(std::string_view line) const;

  std::string endpoint_;
  std::shared_ptr<http::Transport> transport_;
  WarningSink warn_;
  std::int64_t nextId_ = 1;
  std::string protocolVersion_;           // agreed revision; "" before the handshake
  std::optional<std::string> sessionId_;  // from the first 2xx answer that carried one
  bool sessionLost_ = false;              // the server answered 404 for the held id
  std::optional<Error> failed_;           // a message of ours could not be delivered
};

}  // namespace bm::mcp
