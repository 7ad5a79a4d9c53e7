// Tool session: builds the transport stack and the MCP client, and runs the one tool call.
#include "cli/tool_session.h"

#include <utility>

#include "resources/resources.h"

namespace bm::cli {

ToolSession::ToolSession(std::string endpoint, std::string token)
    : ToolSession(std::move(endpoint), std::move(token), http::newTransport()) {}

ToolSession::ToolSession(std::string endpoint, std::string token,
                         std::unique_ptr<http::Transport> base, mcp::WarningSink warn)
    : endpoint_(std::move(endpoint)),
      stack_(std::make_shared<Stack>(std::move(base), std::move(token))),
      warn_(std::move(warn)),
      client_(mcp::Implementation{"bm", std::string(resources::version())}) {}

ToolSession::~ToolSession() { close(); }

Result<void> ToolSession::connect(const Context& context) {
  // The MCP client shares the top of the stack; the aliasing pointer keeps the whole stack.
  std::shared_ptr<http::Transport> transport(stack_, &stack_->oneCall);
  BM_TRY(session_, client_.connect(
                       context, mcp::StreamableTransport{endpoint_, std::move(transport), warn_}));
  return {};
}

Result<mcp::ToolResult> ToolSession::call(const Context& context, const std::string& tool,
                                          const json::Object& arguments) {
  if (!session_) return fail("calling \"tools/call\": no open session");
  return session_->callTool(context, tool, arguments);
}

bool ToolSession::authRefused() { return stack_->oneCall.authRefused(); }

void ToolSession::close() {
  if (closed_) return;
  closed_ = true;
  if (session_) session_->close();
  stack_->base->closeIdle();
}

}  // namespace bm::cli
