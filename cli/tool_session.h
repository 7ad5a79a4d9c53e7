// The invocation's one MCP tool call: opens a session to the endpoint over the single-call
// transport, makes the call, and closes the session after the result has been reported.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cli/one_call_transport.h"
#include "cli/run.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/http/http.h"
#include "lib/json/value.h"
#include "lib/mcp/client.h"
#include "lib/mcp/tool_result.h"

namespace bm::cli {

// Operations in order, all from one thread: connect, call (only after connect succeeded),
// authRefused (any time), close (exactly once, after the output is written; the destructor
// closes too when nobody did).
class ToolSession final : public ToolCall {
 public:
  // Sends over a fresh curl transport of its own. Nothing is sent yet.
  ToolSession(std::string endpoint, std::string token);
  // Sends over `base` instead (tests); warnings go to `warn` when given.
  ToolSession(std::string endpoint, std::string token, std::unique_ptr<http::Transport> base,
              mcp::WarningSink warn = {});
  ~ToolSession() override;
  ToolSession(const ToolSession&) = delete;
  ToolSession& operator=(const ToolSession&) = delete;

  [[nodiscard]] Result<void> connect(const Context& context) override;
  // Sends "tools/call" with `arguments` ("{}" when empty).
  [[nodiscard]] Result<mcp::ToolResult> call(const Context& context, const std::string& tool,
                                             const json::Object& arguments) override;
  // True when any response of the invocation had status 401 or 403.
  bool authRefused() override;
  // Ends the MCP session (if one was opened), then closes the idle connections.
  void close() override;

 private:
  // The transports in chain order. Held by a shared pointer because a cancel notice sent in
  // the background may still be using them after this session is gone.
  struct Stack {
    Stack(std::unique_ptr<http::Transport> transport, std::string token)
        : base(std::move(transport)), oneCall(*base, std::move(token)) {}
    std::unique_ptr<http::Transport> base;
    OneCallTransport oneCall;
  };

  std::string endpoint_;
  std::shared_ptr<Stack> stack_;
  mcp::WarningSink warn_;
  mcp::Client client_;
  std::unique_ptr<mcp::ClientSession> session_;
  bool closed_ = false;
};

}  // namespace bm::cli
