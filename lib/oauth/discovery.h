// Metadata discovery: which authorization server protects a resource (protected-resource
// metadata) and where that server's endpoints are (authorization-server metadata).
#pragma once

#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/http/http.h"

namespace bm::oauth {

struct ResourceInfo {
  std::string resource;             // the resource indicator to send
  std::string authorizationServer;  // the issuer URL
};

// Tries the resource's well-known locations (path-specific first, then the origin's), and
// falls back to the resource's origin as the authorization server when none yields a
// document. Fails when a document names no authorization server.
[[nodiscard]] Result<ResourceInfo> discoverResource(const http::Client& client, const Context& ctx,
                                                    std::string_view resourceUrl);

struct ServerMetadata {
  std::string issuer;
  std::string authorizationEndpoint;
  std::string tokenEndpoint;
  std::string registrationEndpoint;  // empty: the server offers no registration
  bool issParameterSupported = false;
};

// Tries the issuer's metadata locations in order. A 4xx moves on to the next; anything else
// that is not a usable document fails. When every location answers 4xx, the endpoints are
// the issuer followed by "/authorize", "/token" and "/register".
[[nodiscard]] Result<ServerMetadata> discoverServer(const http::Client& client, const Context& ctx,
                                                    std::string_view issuer);

}  // namespace bm::oauth
