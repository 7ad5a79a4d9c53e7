// Protected-resource (RFC 9728) and authorization-server (RFC 8414, OpenID discovery)
// metadata: the locations tried, what makes a document usable, and the fallbacks.
#include "lib/oauth/discovery.h"

#include <optional>
#include <vector>

#include "internal/wire.h"
#include "lib/oauth/url_rules.h"

namespace bm::oauth {

namespace {

// Removes every leading slash: "//mcp" becomes "mcp", and "/" becomes "".
std::string_view trimLeadingSlashes(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  return path;
}

std::string_view trimOneTrailingSlash(std::string_view text) {
  if (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

http::Request getRequest(const Context& ctx, std::string url) {
  http::Request request;
  request.method = "GET";
  request.url = std::move(url);
  request.context = ctx;
  return request;
}

// The document at one protected-resource location, or nothing when the location does not
// yield a usable one (which moves discovery on).
std::optional<json::Object> fetchResourceDocument(const http::Client& client, const Context& ctx,
                                                  const std::string& url,
                                                  std::string_view expectedResource) {
  // A transport error, a non-200 status, a media type other than application/json, or an
  // unreadable body yields nothing. Discovery then tries the next location instead of failing.
  Result<http::Response> response = client.send(getRequest(ctx, url));
  if (!response || response->status != 200 || response->mediaType() != "application/json") {
    return std::nullopt;
  }
  Result<std::string> bytes = readDocument(*response);
  if (!bytes) return std::nullopt;
  Result<json::Value> document = parseJson(*bytes);
  if (!document || !document->isObject()) return std::nullopt;
  const json::Object& object = document->asObject();
  // The document must name exactly the resource this location stands for: the full resource URL at
  // the path location and the origin at the root location.
  if (stringMember(object, "resource") != expectedResource) return std::nullopt;
  // A missing or null list passes this check, though discoverResource refuses such a document
  // afterwards. If any entry is not a string or fails the URL rules, the whole document is
  // discarded.
  if (const json::Value* servers = object.find("authorization_servers")) {
    if (!servers->isArray() && !servers->isNull()) return std::nullopt;
    if (servers->isArray()) {
      for (const json::Value& server : servers->asArray()) {
        if (!server.isString() || hasRefusedScheme(server.asString()) ||
            !isSecureOrLoopback(server.asString())) {
          return std::nullopt;
        }
      }
    }
  }
  return object;
}

// Members of authorization-server metadata that hold URLs a browser or client may visit.
constexpr std::string_view kServerUrlMembers[] = {
    "issuer",
    "authorization_endpoint",
    "token_endpoint",
    "registration_endpoint",
    "introspection_endpoint",
    "revocation_endpoint",
    "jwks_uri",
    "userinfo_endpoint",
    "service_documentation",
    "op_policy_uri",
    "op_tos_uri",
    "end_session_endpoint",
};

Result<ServerMetadata> acceptServerDocument(std::string_view issuer, const json::Object& object) {
  ServerMetadata metadata;
  metadata.issuer = stringMember(object, "issuer");
  if (trimOneTrailingSlash(metadata.issuer) != trimOneTrailingSlash(issuer)) {
    return fail("oauth: authorization server metadata names another issuer");
  }
  const json::Value* methods = object.find("code_challenge_methods_supported");
  if (!methods || !methods->isArray() || methods->asArray().empty()) {
    return fail("oauth: authorization server does not support PKCE");
  }
  for (std::string_view name : kServerUrlMembers) {
    if (hasRefusedScheme(stringMember(object, name))) {
      return fail("oauth: authorization server metadata holds a refused URL scheme");
    }
  }
  // An empty endpoint passes this check. The authorization and token endpoints are required just
  // below, while an empty registration endpoint is kept and only fails later, in registerClient.
  for (std::string_view name : {"authorization_endpoint", "token_endpoint", "registration_endpoint",
                                "introspection_endpoint"}) {
    std::string url = stringMember(object, name);
    if (!url.empty() && !isSecureOrLoopback(url)) {
      return fail("oauth: authorization server endpoint is neither https nor loopback");
    }
  }
  metadata.authorizationEndpoint = stringMember(object, "authorization_endpoint");
  metadata.tokenEndpoint = stringMember(object, "token_endpoint");
  metadata.registrationEndpoint = stringMember(object, "registration_endpoint");
  if (metadata.authorizationEndpoint.empty() || metadata.tokenEndpoint.empty()) {
    return fail("oauth: authorization server metadata lacks an endpoint");
  }
  const json::Value* iss = object.find("authorization_response_iss_parameter_supported");
  // Support is recognized only from a JSON true. A string "true" or a missing member leaves it
  // false.
  metadata.issParameterSupported = iss && iss->isBool() && iss->asBool();
  return metadata;
}

}  // namespace

// For resource "<O>/mcp" the locations tried are "<O>/.well-known/oauth-protected-resource/mcp"
// (expecting "<O>/mcp") and then "<O>/.well-known/oauth-protected-resource" (expecting the
// origin). A root path gives a first location that ends in '/'.
Result<ResourceInfo> discoverResource(const http::Client& client, const Context& ctx,
                                      std::string_view resourceUrl) {
  std::optional<UrlParts> parts = splitUrl(resourceUrl);
  if (!parts) return fail("oauth: resource URL is not absolute");
  std::string origin = originOf(*parts);
  struct Location {
    std::string url;
    std::string expectedResource;
  };
  const Location locations[] = {
      {origin + "/.well-known/oauth-protected-resource/" +
           std::string(trimLeadingSlashes(parts->path)),
       std::string(resourceUrl)},
      {origin + "/.well-known/oauth-protected-resource", origin},
  };
  for (const Location& location : locations) {
    // A location that fails the URL rules is skipped, as if it had yielded no document.
    if (!isAllowedLocation(location.url)) continue;
    std::optional<json::Object> document =
        fetchResourceDocument(client, ctx, location.url, location.expectedResource);
    if (!document) continue;
    const json::Value* servers = document->find("authorization_servers");
    if (!servers || !servers->isArray() || servers->asArray().empty()) {
      return fail("oauth: protected resource names no authorization server");
    }
    // The first listed authorization server is taken. The resource returned is the one the
    // matching location expected, so a document found at the root location makes the origin the
    // resource.
    return ResourceInfo{location.expectedResource, servers->asArray().front().asString()};
  }
  // When no location yields a document, the resource URL itself is the resource and its origin is
  // taken as the authorization server.
  return ResourceInfo{std::string(resourceUrl), origin};
}

Result<ServerMetadata> discoverServer(const http::Client& client, const Context& ctx,
                                      std::string_view issuer) {
  if (!isAllowedLocation(issuer)) {
    return fail("oauth: authorization server is neither https nor loopback");
  }
  std::optional<UrlParts> parts = splitUrl(issuer);
  std::string origin = originOf(*parts);
  std::string_view path = trimLeadingSlashes(parts->path);
  std::vector<std::string> locations;
  if (!path.empty()) {
    std::string_view bare = path;
    while (bare.ends_with('/')) bare.remove_suffix(1);
    // For issuer "<O>/tenant/" these are "<O>/.well-known/oauth-authorization-server/tenant/",
    // "<O>/.well-known/openid-configuration/tenant/" and
    // "<O>/tenant/.well-known/openid-configuration". Only the last uses the path with its trailing
    // slashes removed.
    locations = {
        origin + "/.well-known/oauth-authorization-server/" + std::string(path),
        origin + "/.well-known/openid-configuration/" + std::string(path),
        origin + "/" + std::string(bare) + "/.well-known/openid-configuration",
    };
  } else {
    locations = {origin + "/.well-known/oauth-authorization-server",
                 origin + "/.well-known/openid-configuration"};
  }

  for (const std::string& url : locations) {
    Result<http::Response> response = client.send(getRequest(ctx, url));
    if (!response) {
      return fail("oauth: authorization server metadata: " + response.error().message());
    }
    // Only a 4xx status moves on to the next location. A transport error, any other non-200
    // status, a non-JSON media type or a malformed document fails at once. The first document
    // found decides the outcome even if acceptServerDocument rejects it.
    if (response->status >= 400 && response->status <= 499) continue;
    if (response->status != 200) {
      return fail("oauth: authorization server metadata: status " +
                  std::to_string(response->status));
    }
    if (response->mediaType() != "application/json") {
      return fail("oauth: authorization server metadata is not JSON");
    }
    BM_TRY(std::string bytes, readDocument(*response));
    Result<json::Value> document = parseJson(bytes);
    if (!document || !document->isObject()) {
      return fail("oauth: authorization server metadata is malformed");
    }
    return acceptServerDocument(issuer, document->asObject());
  }

  // No metadata anywhere: the conventional endpoints under the issuer, no "iss" support.
  std::string base(trimOneTrailingSlash(issuer));
  ServerMetadata metadata;
  metadata.issuer = std::string(issuer);
  metadata.authorizationEndpoint = base + "/authorize";
  metadata.tokenEndpoint = base + "/token";
  metadata.registrationEndpoint = base + "/register";
  return metadata;
}

}  // namespace bm::oauth
