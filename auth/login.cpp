// The sign-in flow: the loopback listener, the OAuth handler over the pinned client, the
// credential checks, and the save under the store lock.
#include "auth/login.h"

#include <atomic>
#include <optional>

#include "auth/auth_error.h"
#include "auth/origin_transport.h"
#include "lib/base/strings.h"
#include "lib/oauth/authorization_code_handler.h"

namespace bm::auth {

namespace {

constexpr std::string_view kClientName = "Brindlemoor CLI";
constexpr std::string_view kScope = "search";

// Only a public client's bearer token for this endpoint, with a known lifetime, is kept.
bool acceptable(const std::string& endpoint, const oauth::ClientConfig& client,
                const oauth::Token& token) {
  return client.clientSecret.empty() && client.authStyle == oauth::AuthStyle::kInBody &&
         sameOrigin(endpoint, client.tokenUrl) && !token.accessToken.empty() &&
         token.expiry.has_value() && equalsIgnoreCase(token.tokenType, "Bearer");
}

TokenRecord toRecord(const oauth::Token& token) {
  TokenRecord record;
  record.accessToken = token.accessToken;
  record.tokenType = token.tokenType;
  record.refreshToken = token.refreshToken;
  record.expiresIn = token.expiresIn;
  record.expiry = Timestamp::local(*token.expiry);
  return record;
}

}  // namespace

Result<void> login(const Context& ctx, const CredentialStore& store, std::ostream& err,
                   BrowserOpener openBrowser) {
  BM_TRY_VOID(store.prepare());
  const std::string& endpoint = store.endpoint();

  Result<std::unique_ptr<CallbackListener>> listener = CallbackListener::open();
  if (!listener) return fail(authUnavailable());
  const std::string redirectUrl = (*listener)->baseUrl() + "/callback";

  Credentials captured;
  std::atomic<bool> fetcherEntered = false;
  OauthClient pinned = oauthClient(endpoint);

  CallbackBinding binding{endpoint, listener->get(), &err, std::move(openBrowser), &fetcherEntered};
  oauth::HandlerConfig config;
  config.client = &pinned.client;
  config.redirectUrl = redirectUrl;
  config.clientName = std::string(kClientName);
  config.scopes = {std::string(kScope)};
  config.acceptUnadvertisedIss = true;
  config.fetchAuthorizationCode = [&binding](const Context& c, const std::string& url) {
    return fetchAuthorizationCode(binding, c, url);
  };
  config.captureCredentials = [&](const Context&, const oauth::ClientConfig& client,
                                  const oauth::Token& token) -> Result<void> {
    if (!acceptable(endpoint, client, token)) return fail(authUnavailable());
    captured.Endpoint = endpoint;
    captured.ClientID = client.clientId;
    captured.TokenURL = client.tokenUrl;
    captured.Token = toRecord(token);
    return {};
  };
  Result<oauth::AuthorizationCodeHandler> handler =
      oauth::AuthorizationCodeHandler::create(std::move(config));
  if (!handler) return fail(authUnavailable());

  // The endpoint "answered" 401 without a challenge: discovery starts from the resource.
  http::Request request;
  request.method = "GET";
  request.url = endpoint;
  request.context = ctx;
  http::Response unauthorized;
  unauthorized.status = 401;
  unauthorized.body = http::memoryBody("");

  Result<void> authorized = handler->authorize(request, unauthorized);
  pinned.client.transport().closeIdle();
  if (!authorized) {
    // No detail of the failure is kept; only whether the endpoint itself was failing before
    // the browser step is told apart.
    OriginTransport::Flags flags = pinned.transport->flags();
    if (flags.unavailable && !flags.rejected && !flags.denied && !fetcherEntered.load()) {
      return fail(endpointUnavailable());
    }
    return fail(authUnavailable());
  }
  if (!captured.Token) return fail(authUnavailable());

  // The lock guards only the save: two sign-ins may both reach the browser.
  BM_TRY(StoreLock held, store.lock());
  return store.save(captured);
}

}  // namespace bm::auth
