// The run driver: one invocation from the command line to the exit status.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/report.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/json/value.h"
#include "lib/mcp/tool_result.h"

namespace bm::cli {

// The credential store as the driver sees it.
class CredentialAccess {
 public:
  virtual ~CredentialAccess() = default;
  // Signs in through the browser and saves the credentials.
  [[nodiscard]] virtual Result<void> login(const Context& ctx, std::ostream& err) = 0;
  // The stored access token, refreshed once when it has expired.
  [[nodiscard]] virtual Result<std::string> accessToken(const Context& ctx) = 0;
};

// The one MCP tool call of an invocation.
class ToolCall {
 public:
  virtual ~ToolCall() = default;
  [[nodiscard]] virtual Result<void> connect(const Context& ctx) = 0;
  [[nodiscard]] virtual Result<mcp::ToolResult> call(const Context& ctx, const std::string& tool,
                                                     const json::Object& args) = 0;
  // Whether any response of the invocation had status 401 or 403.
  virtual bool authRefused() = 0;
  // Ends the session; called once, after the report has been written.
  virtual void close() = 0;
};

// The parts the driver plugs together, replaceable in tests.
struct Seams {
  std::function<Result<std::string>(std::string_view raw)> endpoint;
  std::function<Result<std::unique_ptr<CredentialAccess>>(const std::string& endpoint,
                                                          const EnvLookup& env)>
      openStore;
  std::function<std::unique_ptr<ToolCall>(const std::string& endpoint, const std::string& token)>
      newToolCall;
  // Cancels the context on the first interrupt or terminate request while the result lives.
  std::function<std::shared_ptr<void>(const Context& ctx)> watchInterrupts;
};

// The real parts: endpoint validation, the credential store, the MCP tool session and the
// OS interrupt watch.
Seams productionSeams();

int run(const std::vector<std::string>& args, const EnvLookup& env, std::ostream& out,
        std::ostream& err, const Seams& seams);

}  // namespace bm::cli
