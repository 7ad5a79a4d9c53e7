// The records an OAuth authorization-code sign-in passes between its steps and its hooks.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bm::oauth {

// What the browser step brings back from the redirect.
struct AuthorizationResult {
  std::string code;
  std::string state;
  std::string iss;  // empty when the redirect carried none
};

// How the client proves itself at the token endpoint.
enum class AuthStyle {
  kInBody,     // client_id (and any secret) as form fields
  kBasicAuth,  // HTTP Basic with client_id and secret
};

// The registered client as the token endpoint will see it.
struct ClientConfig {
  std::string clientId;
  std::string clientSecret;
  std::string authorizationUrl;
  std::string tokenUrl;
  AuthStyle authStyle = AuthStyle::kInBody;
  std::string redirectUrl;
  std::vector<std::string> scopes;
};

// A token as the token endpoint returned it.
struct Token {
  std::string accessToken;
  std::string tokenType;  // exactly as received ("Bearer", "bearer", ...)
  std::string refreshToken;
  // Now plus "expires_in" when that was present and not zero; absent otherwise.
  std::optional<std::chrono::system_clock::time_point> expiry;
  std::int64_t expiresIn = 0;
};

}  // namespace bm::oauth
