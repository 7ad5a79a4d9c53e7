// The real parts behind the driver's seams.
#include <iostream>

#include "auth/os_process.h"
#include "cli/endpoint.h"
#include "cli/run.h"

namespace bm::cli {
namespace {

class Unavailable final : public CredentialAccess {
 public:
  Result<void> login(const Context&, std::ostream&) override {
    return fail("sign-in is not available in this build yet");
  }
  Result<std::string> accessToken(const Context&) override {
    return fail("stored credentials are not available in this build yet");
  }
};

class NoToolCall final : public ToolCall {
 public:
  Result<void> connect(const Context&) override {
    return fail("the MCP tool call is not available in this build yet");
  }
  Result<mcp::ToolResult> call(const Context&, const std::string&, const json::Object&) override {
    return fail("the MCP tool call is not available in this build yet");
  }
  bool authRefused() override { return false; }
  void close() override {}
};

}  // namespace

Seams productionSeams() {
  Seams seams;
  seams.endpoint = endpoint;
  seams.openStore = [](const std::string&, const EnvLookup&)
      -> Result<std::unique_ptr<CredentialAccess>> { return std::make_unique<Unavailable>(); };
  seams.newToolCall = [](const std::string&, const std::string&) -> std::unique_ptr<ToolCall> {
    return std::make_unique<NoToolCall>();
  };
  seams.watchInterrupts = [](const Context& ctx) -> std::shared_ptr<void> {
    return os::watchInterrupts(ctx);
  };
  return seams;
}

}  // namespace bm::cli
