// A synchronous MCP client over the Streamable HTTP transport: opens a session (revision
// discovery, else the initialize handshake), calls tools, closes the session.
//
// The client never repeats anything on its own: it makes no GET (no standalone server
// stream), never resumes a broken event stream, and follows no redirect. Every message is
// one POST; every wait is bounded by the caller's Context.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/http/http.h"
#include "lib/json/reader.h"
#include "lib/json/value.h"
#include "lib/mcp/tool_result.h"

namespace bm::mcp {

class Connection;

// Receives one warning line (without line end) meant for standard error.
using WarningSink = std::function<void(std::string_view line)>;

// Waits until every background send (cancellation notices) has ended, or `timeout` passes.
// True when none is left. Nothing needs to call it; tests use it to end cleanly.
bool waitForBackgroundSends(std::chrono::milliseconds timeout);

// The name and version the client reports to the server.
struct Implementation {
  std::string name;
  std::string version;
};

// Where and how to reach the server.
struct StreamableTransport {
  std::string endpoint;  // the URL every message is POSTed to
  // Sends the HTTP requests. Shared because a cancel notice sent in the background may
  // outlive the session.
  std::shared_ptr<http::Transport> transport;
  WarningSink warn;  // warning lines; empty: standard error
};

// The protocol revisions a server may agree to in its initialize result.
inline constexpr std::string_view kHandshakeRevision = "2025-11-25";
bool isAcceptedRevision(std::string_view revision);

// A tool call carries its arguments two levels inside the message (the message, then its
// params), and readers of messages refuse nesting deeper than json::kDefaultMaxDepth: the
// arguments object, itself included, may nest this deep and no deeper.
inline constexpr std::size_t kMaxArgumentsDepth = json::kDefaultMaxDepth - 2;

class ClientSession;

class Client {
 public:
  explicit Client(Implementation implementation) : implementation_(std::move(implementation)) {}

  // Opens a session. First offers the discovery revision with "server/discover" (sent once
  // more when the server answers -32022 listing that revision); on any other outcome falls
  // back to "initialize" + "notifications/initialized". Discovery failures are never
  // reported: the handshake's outcome is. On failure, whatever was opened is closed.
  [[nodiscard]] Result<std::unique_ptr<ClientSession>> connect(const Context& context,
                                                               StreamableTransport transport) const;

 private:
  // Offers the discovery revision; true when the session now runs under it.
  bool discover(const Context& context, ClientSession& session) const;
  // "initialize" and "notifications/initialized"; the caller closes the session on failure.
  [[nodiscard]] Result<void> handshake(const Context& context, ClientSession& session) const;

  Implementation implementation_;
};

class ClientSession {
 public:
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // Calls a tool once. A result that asks for input (an "inputRequests" member) is answered
  // where the client can and the call is sent again with the answers; input the client
  // cannot give fails with "multi round-trip: fulfilling input request <key>: <refusal>".
  [[nodiscard]] Result<ToolResult> callTool(const Context& context, std::string_view name,
                                            const json::Object& arguments);

  // Ends the session (a DELETE with its own 5-second limit, when the server assigned a
  // session id it still knows). Later calls do nothing.
  void close();

  const std::string& protocolVersion() const;
  const std::optional<std::string>& sessionId() const;
  const json::Value& serverCapabilities() const { return capabilities_; }
  const json::Value& serverInfo() const { return serverInfo_; }
  const std::string& instructions() const { return instructions_; }

 private:
  friend class Client;
  ClientSession(std::unique_ptr<Connection> connection, Implementation implementation);

  bool discovered() const;
  json::Object withMeta(json::Object params) const;

  std::unique_ptr<Connection> connection_;
  Implementation implementation_;
  json::Value capabilities_;
  json::Value serverInfo_;
  std::string instructions_;
  bool closed_ = false;
};

// The `_meta` members a message sent under the discovery revision carries.
json::Object discoveryMeta(const Implementation& implementation);

}  // namespace bm::mcp
