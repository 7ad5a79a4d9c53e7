// The real parts behind the driver's seams: endpoint validation, the credential store with
// browser sign-in, the MCP tool session and the OS interrupt watch.
#include "auth/credential_store.h"
#include "auth/login.h"
#include "cli/endpoint.h"
#include "cli/run.h"
#include "cli/tool_session.h"
#include "lib/os/process.h"

namespace bm::cli {
namespace {

class StoredCredentials final : public CredentialAccess {
 public:
  explicit StoredCredentials(auth::CredentialStore store) : store_(std::move(store)) {}

  Result<void> login(const Context& ctx, std::ostream& err) override {
    return auth::login(ctx, store_, err, auth::openBrowser);
  }
  Result<std::string> accessToken(const Context& ctx) override { return store_.accessToken(ctx); }

 private:
  auth::CredentialStore store_;
};

}  // namespace

Seams productionSeams() {
  Seams seams;
  seams.endpoint = endpoint;
  seams.openStore = [](const std::string& endpointText,
                       const EnvLookup& env) -> Result<std::unique_ptr<CredentialAccess>> {
    BM_TRY(auto store, auth::CredentialStore::create(endpointText, env));
    return std::make_unique<StoredCredentials>(std::move(store));
  };
  seams.newToolCall = [](const std::string& endpointText,
                         const std::string& token) -> std::unique_ptr<ToolCall> {
    return std::make_unique<ToolSession>(endpointText, token);
  };
  seams.watchInterrupts = [](const Context& ctx) -> std::shared_ptr<void> {
    // Without the watch an interrupt or terminate request ends the process the default way:
    // abrupt, but still what the user asked for.
    Result<std::unique_ptr<os::InterruptWatch>> watch = os::watchInterrupts(ctx);
    if (!watch) return nullptr;
    return std::move(*watch);
  };
  return seams;
}

}  // namespace bm::cli
