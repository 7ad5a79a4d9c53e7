// An OAuth 2.0 authorization-code handler for a protected resource: protected-resource and
// authorization-server metadata discovery, dynamic client registration, PKCE (S256), the
// authorization request with its response checks, and the code exchange. The browser step
// and what becomes of the token are the caller's hooks.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/http/http.h"
#include "lib/oauth/types.h"

namespace bm::oauth {

struct HandlerConfig {
  // Every request of the sign-in goes through this client; it must outlive the handler.
  const http::Client* client = nullptr;
  // Where the authorization server sends the browser back; registered with the client.
  std::string redirectUrl;
  // "client_name" of the registration.
  std::string clientName;
  // The scopes requested, whatever the metadata proposes. Never extended.
  std::vector<std::string> scopes;
  // Accept an "iss" in the authorization response equal to the issuer even when the
  // metadata does not advertise it.
  bool acceptUnadvertisedIss = false;

  // The browser step: called once with the authorization URL.
  std::function<Result<AuthorizationResult>(const Context&, const std::string& url)>
      fetchAuthorizationCode;
  // Called once with the client and the token; an error fails the sign-in.
  std::function<Result<void>(const Context&, const ClientConfig&, const Token&)> captureCredentials;
};

class AuthorizationCodeHandler {
 public:
  // Refuses a configuration without a client, either hook, or an absolute redirect URL.
  [[nodiscard]] static Result<AuthorizationCodeHandler> create(HandlerConfig config);

  // Signs in for the resource named by `request`'s URL, which drew `unauthorized` (its
  // challenge is not consulted: discovery starts from the resource itself). Requests are
  // bound to `request.context`. Errors are short internal texts without secrets.
  [[nodiscard]] Result<void> authorize(const http::Request& request,
                                       const http::Response& unauthorized) const;

 private:
  explicit AuthorizationCodeHandler(HandlerConfig config) : config_(std::move(config)) {}
  HandlerConfig config_;
};

}  // namespace bm::oauth
