// The authorization-code sign-in, step by step: discovery, registration, the authorization
// request and its checks, the code exchange and the capture hook.
#include "lib/oauth/authorization_code_handler.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>

#include "internal/wire.h"
#include "lib/json/writer.h"
#include "lib/oauth/discovery.h"
#include "lib/oauth/pkce.h"
#include "lib/oauth/url_rules.h"
#include "lib/url/ip_address.h"

namespace bm::oauth {

namespace {

// Joins the scopes with single spaces, so {"read", "write"} gives "read write" and an empty list
// gives "", which callers take as "send no scope".
std::string joinScopes(const std::vector<std::string>& scopes) {
  std::string joined;
  for (const std::string& scope : scopes) {
    if (!joined.empty()) joined += ' ';
    joined += scope;
  }
  return joined;
}

// A loopback http redirect (or a private-use scheme) is a native application's.
std::string applicationType(std::string_view redirectUrl) {
  // A URL that cannot be split, an http URL on a loopback host, and any scheme other than http and
  // https all count as native. Only https, or http on a host that is not loopback, gives "web".
  std::optional<UrlParts> parts = splitUrl(redirectUrl);
  if (!parts) return "native";
  if (parts->scheme == "http" && url::isLoopbackHost(parts->hostname)) return "native";
  if (parts->scheme != "http" && parts->scheme != "https") return "native";
  return "web";
}

// Turns the URL-safe alphabet into the standard one ('-' to '+', '_' to '/') and pads with '=' to
// a multiple of four characters. Six characters become eight, for example. Basic credentials need
// this form.
std::string base64Standard(std::string_view bytes) {
  std::string text = base64UrlEncode(bytes);
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (text.size() % 4 != 0) text += '=';
  return text;
}

// 100 × 366 × 24 × 3600 = 3,162,240,000 seconds, the most that a token lifetime is allowed to add
// to the current time.
constexpr std::int64_t kMaxLifetimeSeconds = std::int64_t{100} * 366 * 24 * 3600;

// Members of a registration response that hold URLs.
constexpr std::string_view kClientUrlMembers[] = {"client_uri", "logo_uri", "tos_uri", "policy_uri",
                                                  "jwks_uri"};

// A number gives its exact text and a string its contents. Null gives 0. Any other kind leaves the
// text empty, and the parse then fails. The whole text must be a base-10 integer that fits in
// int64: "3600" and "-5" pass, while "3600.5", " 3600" and a value past the int64 range fail.
Result<std::int64_t> parseSeconds(const json::Value& value) {
  std::string text;
  if (value.isNumber()) text = value.asNumber().text;
  if (value.isString()) text = value.asString();
  if (value.isNull()) return 0;
  std::int64_t seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return fail("oauth: token response has a malformed expires_in");
  }
  return seconds;
}

}  // namespace

// authorize later dereferences config_.client and calls both hooks without checking them again, so
// these refusals are what it relies on.
Result<AuthorizationCodeHandler> AuthorizationCodeHandler::create(HandlerConfig config) {
  if (config.client == nullptr) return fail("oauth: no HTTP client");
  if (!config.fetchAuthorizationCode || !config.captureCredentials) {
    return fail("oauth: a hook is missing");
  }
  if (!splitUrl(config.redirectUrl)) return fail("oauth: redirect URL is not absolute");
  return AuthorizationCodeHandler(std::move(config));
}

namespace {

// One sign-in attempt. It holds a reference to the handler's configuration, so it must not outlive
// the handler, and its own copy of the request context. registerClient and exchange send HTTP
// requests bound to that context. The two static methods are pure steps between them.
class Attempt {
 public:
  Attempt(const HandlerConfig& config, const Context& ctx) : config_(config), ctx_(ctx) {}

  // Registers a public client (token_endpoint_auth_method "none") for the code and refresh grants.
  // The returned configuration joins what the server assigned (id, secret, auth style) with the
  // server's endpoints and the handler's own redirect URL and scopes, not any the server echoes
  // back.
  Result<ClientConfig> registerClient(const ServerMetadata& server) const {
    if (server.registrationEndpoint.empty()) return fail("oauth: no registration endpoint");
    json::Object metadata;
    metadata.set("redirect_uris", json::Array{json::Value(config_.redirectUrl)});
    metadata.set("token_endpoint_auth_method", "none");
    metadata.set("grant_types", json::Array{"authorization_code", "refresh_token"});
    metadata.set("response_types", json::Array{"code"});
    if (!config_.clientName.empty()) metadata.set("client_name", config_.clientName);
    std::string scope = joinScopes(config_.scopes);
    if (!scope.empty()) metadata.set("scope", scope);
    metadata.set("application_type", applicationType(config_.redirectUrl));
    BM_TRY(std::string body, json::write(json::Value(std::move(metadata))));

    http::Request request;
    request.method = "POST";
    request.url = server.registrationEndpoint;
    request.headers.set("Content-Type", "application/json");
    request.headers.set("Accept", "application/json");
    request.body = std::move(body);
    request.context = ctx_;
    Result<http::Response> response = config_.client->send(request);
    if (!response) return fail("oauth: registration: " + response.error().message());
    // The body is read before the status is judged, so a read failure is reported even when the
    // status is 400.
    BM_TRY(std::string bytes, readDocument(*response));
    if (response->status == 400) return fail("oauth: registration refused");
    if (response->status != 200 && response->status != 201) {
      return fail("oauth: registration failed with status " + std::to_string(response->status));
    }
    Result<json::Value> document = parseJson(bytes);
    if (!document || !document->isObject()) return fail("oauth: registration answer malformed");
    const json::Object& object = document->asObject();

    ClientConfig client;
    client.clientId = stringMember(object, "client_id");
    if (client.clientId.empty()) return fail("oauth: registration answer has no client_id");
    // A redirect_uris that is not an array, and entries in it that are not strings, are passed
    // over. Only a string with a refused scheme fails the registration.
    if (const json::Value* uris = object.find("redirect_uris"); uris && uris->isArray()) {
      for (const json::Value& uri : uris->asArray()) {
        if (uri.isString() && hasRefusedScheme(uri.asString())) {
          return fail("oauth: registration answer holds a refused URL scheme");
        }
      }
    }
    for (std::string_view name : kClientUrlMembers) {
      if (hasRefusedScheme(stringMember(object, name))) {
        return fail("oauth: registration answer holds a refused URL scheme");
      }
    }
    client.clientSecret = stringMember(object, "client_secret");
    // "none" and "client_secret_post" put any secret in the token request body. Any other value,
    // "client_secret_basic" for example, gives Basic authentication. Either way a secret is sent
    // only when the server issued one.
    std::string method = stringMember(object, "token_endpoint_auth_method");
    client.authStyle = (method == "none" || method == "client_secret_post") ? AuthStyle::kInBody
                                                                            : AuthStyle::kBasicAuth;
    client.authorizationUrl = server.authorizationEndpoint;
    client.tokenUrl = server.tokenEndpoint;
    client.redirectUrl = config_.redirectUrl;
    client.scopes = config_.scopes;
    return client;
  }

  static std::string authorizationUrl(const ClientConfig& client, const Pkce& pkce,
                                      const std::string& state, const std::string& resource) {
    FormFields parameters = {
        {"client_id", client.clientId},
        {"code_challenge", pkce.challenge},
        {"code_challenge_method", "S256"},
        {"redirect_uri", client.redirectUrl},
        {"resource", resource},
        {"response_type", "code"},
        {"scope", joinScopes(client.scopes)},
        {"state", state},
    };
    std::string url = client.authorizationUrl;
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += encodeForm(std::move(parameters));
    return url;
  }

  // The state is checked first. When the server advertises "iss" support, an "iss" equal to the
  // issuer is required. Otherwise a missing "iss" passes, and a present one passes only when the
  // handler accepts unadvertised values and it equals the issuer exactly. The trailing slash is
  // not trimmed here.
  static Result<void> checkResponse(const ServerMetadata& server, const std::string& sentState,
                                    const AuthorizationResult& result, bool acceptUnadvertised) {
    if (result.state != sentState) return fail("oauth: state mismatch");
    if (server.issParameterSupported) {
      if (result.iss.empty() || result.iss != server.issuer) return fail("oauth: iss mismatch");
      return {};
    }
    if (result.iss.empty()) return {};
    if (acceptUnadvertised && result.iss == server.issuer) return {};
    return fail("oauth: unexpected iss");
  }

  // Sends the same redirect_uri and resource as the authorization request, together with the PKCE
  // verifier that matches the challenge sent there.
  Result<Token> exchange(const ClientConfig& client, const std::string& code,
                         const std::string& verifier, const std::string& resource) const {
    FormFields fields = {
        {"client_id", client.clientId},       {"code", code},
        {"code_verifier", verifier},          {"grant_type", "authorization_code"},
        {"redirect_uri", client.redirectUrl}, {"resource", resource},
    };
    http::Request request;
    request.method = "POST";
    request.url = client.tokenUrl;
    request.headers.set("Content-Type", "application/x-www-form-urlencoded");
    if (!client.clientSecret.empty() && client.authStyle == AuthStyle::kInBody) {
      fields.emplace_back("client_secret", client.clientSecret);
    }
    if (!client.clientSecret.empty() && client.authStyle == AuthStyle::kBasicAuth) {
      // Each part is form-encoded before it is joined with ':'. The first character of each
      // encoding, the separator after the empty field name, is cut off.
      std::string user = encodeForm({{"", client.clientId}}).substr(1);
      std::string password = encodeForm({{"", client.clientSecret}}).substr(1);
      request.headers.set("Authorization", "Basic " + base64Standard(user + ":" + password));
    }
    request.body = encodeForm(std::move(fields));
    request.context = ctx_;

    Result<http::Response> response = config_.client->send(request);
    if (!response) return fail("oauth: token exchange: " + response.error().message());
    BM_TRY(std::string bytes, readDocument(*response));
    // Any 2xx status is accepted here, while registration accepts only 200 and 201.
    if (response->status < 200 || response->status > 299) {
      return fail("oauth: token exchange failed with status " + std::to_string(response->status));
    }

    json::Object object;
    std::string mediaType = response->mediaType();
    // Form-style answers become an object of string members, and the first occurrence of a
    // repeated name wins. expires_in then arrives as a string, which parseSeconds also reads.
    if (mediaType == "application/x-www-form-urlencoded" || mediaType == "text/plain") {
      for (auto& [name, value] : decodeForm(bytes)) {
        if (!object.contains(name)) object.set(name, json::Value(value));
      }
    } else {
      Result<json::Value> document = parseJson(bytes);
      if (!document || !document->isObject()) return fail("oauth: token response malformed");
      object = std::move(document->asObject());
    }
    // An "error" member fails the exchange even when the status is 2xx.
    if (!stringMember(object, "error").empty()) return fail("oauth: token exchange refused");

    Token token;
    token.accessToken = stringMember(object, "access_token");
    token.tokenType = stringMember(object, "token_type");
    token.refreshToken = stringMember(object, "refresh_token");
    if (token.accessToken.empty()) return fail("oauth: token response has no access token");
    // A null expires_in gives 0. An expiresIn of 0 leaves expiry unset by the check below.
    if (const json::Value* expiresIn = object.find("expires_in")) {
      BM_TRY(token.expiresIn, parseSeconds(*expiresIn));
    }
    if (token.expiresIn != 0) {
      // A lifetime beyond a century is taken as a century: the clock's range is finite.
      std::int64_t seconds = std::clamp(token.expiresIn, -kMaxLifetimeSeconds, kMaxLifetimeSeconds);
      token.expiry = std::chrono::system_clock::now() + std::chrono::seconds(seconds);
    }
    return token;
  }

 private:
  const HandlerConfig& config_;
  Context ctx_;
};

}  // namespace

// The steps run in this fixed order and the first failure ends the sign-in, so neither hook runs
// after a failure before it. Each call registers a new client and makes a new PKCE pair and state.
// The resource that discovery settles on is used in both the authorization URL and the exchange,
// so the two match.
Result<void> AuthorizationCodeHandler::authorize(const http::Request& request,
                                                 const http::Response& /*unauthorized*/) const {
  const Context& ctx = request.context;
  const http::Client& client = *config_.client;
  Attempt attempt(config_, ctx);

  BM_TRY(ResourceInfo resource, discoverResource(client, ctx, request.url));
  BM_TRY(ServerMetadata server, discoverServer(client, ctx, resource.authorizationServer));
  BM_TRY(ClientConfig registered, attempt.registerClient(server));

  BM_TRY(Pkce pkce, newPkce());
  BM_TRY(std::string state, newState());
  std::string url = Attempt::authorizationUrl(registered, pkce, state, resource.resource);
  BM_TRY(AuthorizationResult result, config_.fetchAuthorizationCode(ctx, url));
  BM_TRY_VOID(Attempt::checkResponse(server, state, result, config_.acceptUnadvertisedIss));

  BM_TRY(Token token, attempt.exchange(registered, result.code, pkce.verifier, resource.resource));
  BM_TRY_VOID(config_.captureCredentials(ctx, registered, token));
  return {};
}

}  // namespace bm::oauth
