// The authorization-code handler on the wire, over a scripted in-memory transport: what is
// requested, in which order, with which bodies, and which answers end the sign-in.
#include "lib/oauth/authorization_code_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "lib/oauth/pkce.h"
#include "lib/oauth/url_rules.h"
#include "tests/support/matchers.h"

namespace bm::oauth {
namespace {

using ::bm::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// kEndpoint is the protected resource the request targets; kOrigin is both its origin and the
// default authorization server issuer.
constexpr const char* kEndpoint = "https://mcp.example.com/mcp";
constexpr const char* kOrigin = "https://mcp.example.com";
// The loopback redirect only appears inside the registration body, the authorization URL and the
// token form; nothing is ever sent to it, since the browser step is replaced by the fetch hook.
constexpr const char* kRedirect = "http://127.0.0.1:5555/callback";

// A copy of one request as the transport received it; body is empty when the request carried none.
struct Sent {
  std::string method;
  std::string url;
  http::Headers headers;
  std::string body;
};

// Builds a response with the given status, body and Content-Type, which defaults to JSON because
// the handler checks the media type of metadata answers.
http::Response answer(int status, std::string body, std::string type = "application/json") {
  http::Response response;
  response.status = status;
  response.headers.set("Content-Type", std::move(type));
  response.body = http::memoryBody(std::move(body));
  return response;
}

// Answers by exact URL; every other URL gets 404.
class ScriptedTransport : public http::Transport {
 public:
  // Routes are keyed by the full URL, so ".../tenant/" and ".../tenant" are different routes; each
  // stored function runs on every hit and builds a fresh response.
  std::map<std::string, std::function<http::Response()>> routes;
  // Every request is recorded in order, including those answered with 404, so tests can assert the
  // whole discovery sequence.
  std::vector<Sent> sent;

  Result<http::Response> roundTrip(const http::Request& request) override {
    sent.push_back({request.method, request.url, request.headers, request.body.value_or("")});
    auto route = routes.find(request.url);
    if (route == routes.end()) return answer(404, "not found", "text/plain");
    return route->second();
  }
  // Formats each request as "METHOD URL" for comparison with ElementsAre.
  std::vector<std::string> urls() const {
    std::vector<std::string> out;
    for (const Sent& s : sent) out.push_back(s.method + " " + s.url);
    return out;
  }
};

// Protected-resource metadata naming one resource and one authorization server; the arguments are
// spliced in unescaped, so they must not contain quotes.
std::string prmDocument(std::string resource = kEndpoint, std::string server = kOrigin) {
  return R"({"resource":")" + resource + R"(","authorization_servers":[")" + server + "\"]}";
}

// Authorization-server metadata whose issuer is kOrigin and which supports S256 PKCE; extra is
// spliced in before the closing brace, so it must begin with a comma.
std::string asDocument(std::string extra = "") {
  return R"({"issuer":"https://mcp.example.com","authorization_endpoint":"https://mcp.example.com/oauth/authorize",)"
         R"("token_endpoint":"https://mcp.example.com/oauth/token","registration_endpoint":"https://mcp.example.com/oauth/register",)"
         R"("code_challenge_methods_supported":["S256"])" +
         extra + "}";
}

// A server that supports the whole flow; tests change single routes.
struct Rig {
  // Default routes: resource metadata at the path-suffixed well-known URL, server metadata at the
  // origin, registration answering 201 with a public client "client-1", and a token endpoint
  // granting a bearer token with refresh token and 3600-second lifetime.
  Rig() : client(transport) {
    // The well-known segment is placed before the endpoint path, so "/mcp" becomes
    // "/.well-known/oauth-protected-resource/mcp".
    transport.routes[std::string(kOrigin) + "/.well-known/oauth-protected-resource/mcp"] = [] {
      return answer(200, prmDocument());
    };
    transport.routes[std::string(kOrigin) + "/.well-known/oauth-authorization-server"] = [] {
      return answer(200, asDocument());
    };
    transport.routes[std::string(kOrigin) + "/oauth/register"] = [] {
      return answer(201, R"({"client_id":"client-1","token_endpoint_auth_method":"none"})");
    };
    transport.routes[std::string(kOrigin) + "/oauth/token"] = [] {
      return answer(
          200,
          R"({"access_token":"at","token_type":"Bearer","refresh_token":"rt","expires_in":3600})");
    };
  }

  // Runs the handler; the browser step echoes the state with a fixed code and `iss`.
  Result<void> run(std::string iss = "", bool acceptUnadvertisedIss = true) {
    HandlerConfig config;
    config.client = &client;
    config.redirectUrl = kRedirect;
    config.clientName = "Test CLI";
    config.scopes = {"search"};
    config.acceptUnadvertisedIss = acceptUnadvertisedIss;
    // Stands in for the browser: it records the authorization URL, pulls state from its query, and
    // answers with a fixed code, that state (unless overrideState replaces it) and the given iss,
    // where an empty string means no iss.
    config.fetchAuthorizationCode =
        [this, iss](const Context&, const std::string& url) -> Result<AuthorizationResult> {
      authorizationUrls.push_back(url);
      std::string state;
      // If the URL had no '?', npos + 1 wraps to 0 and the whole URL would be decoded as the
      // query.
      for (auto& [name, value] : decodeForm(url.substr(url.find('?') + 1))) {
        if (name == "state") state = value;
      }
      return AuthorizationResult{"the-code", overrideState.value_or(state), iss};
    };
    // Records the client configuration and token the handler hands over, so tests can check what a
    // finished sign-in produced.
    config.captureCredentials = [this](const Context&, const ClientConfig& c,
                                       const Token& t) -> Result<void> {
      captured.push_back({c, t});
      return {};
    };
    // create can refuse the configuration, as it does without a capture hook, and its error is
    // returned unchanged.
    Result<AuthorizationCodeHandler> handler = AuthorizationCodeHandler::create(config);
    if (!handler) return std::unexpected(handler.error());
    http::Request request;
    request.method = "GET";
    request.url = kEndpoint;
    // The 401 has an empty body and no WWW-Authenticate header, so discovery has to start from the
    // endpoint URL, as the first recorded request shows.
    http::Response unauthorized = answer(401, "");
    return handler->authorize(request, unauthorized);
  }

  // transport is declared before client, so it is already constructed when client(transport) runs
  // in the constructor's initializer.
  ScriptedTransport transport;
  http::Client client;
  std::vector<std::string> authorizationUrls;
  std::vector<std::pair<ClientConfig, Token>> captured;
  // When set, replaces the state the fake browser step would otherwise echo back.
  std::optional<std::string> overrideState;
};

// Collapses a form into a map where a repeated name keeps its last value; order is lost, so order
// checks use decodeForm directly.
std::map<std::string, std::string> formOf(std::string_view text) {
  std::map<std::string, std::string> out;
  for (auto& [name, value] : decodeForm(text)) out[name] = value;
  return out;
}

TEST(AuthorizationCodeHandlerTest, CompleteSignInOnTheWire) {
  Rig rig;
  // Taken before the run so the token expiry can be bounded on both sides, between before + 3600 s
  // and now + 3600 s after the run.
  auto before = std::chrono::system_clock::now();
  ASSERT_THAT(rig.run(), IsOk());

  EXPECT_THAT(rig.transport.urls(),
              ElementsAre("GET https://mcp.example.com/.well-known/oauth-protected-resource/mcp",
                          "GET https://mcp.example.com/.well-known/oauth-authorization-server",
                          "POST https://mcp.example.com/oauth/register",
                          "POST https://mcp.example.com/oauth/token"));

  // Index 2 is the registration POST, going by the four-request order asserted just above.
  const Sent& registration = rig.transport.sent[2];
  EXPECT_EQ(
      registration.body,
      R"({"redirect_uris":["http://127.0.0.1:5555/callback"],"token_endpoint_auth_method":"none",)"
      R"("grant_types":["authorization_code","refresh_token"],"response_types":["code"],)"
      R"("client_name":"Test CLI","scope":"search","application_type":"native"})");
  EXPECT_EQ(registration.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(registration.headers.get("Accept"), "application/json");

  // Authorization URL: parameters sorted by name, form-encoded.
  ASSERT_EQ(rig.authorizationUrls.size(), 1u);
  const std::string& url = rig.authorizationUrls[0];
  EXPECT_THAT(url, StartsWith("https://mcp.example.com/oauth/authorize?client_id=client-1&"
                              "code_challenge="));
  // Reading names in order from the query shows the handler sorted them, not just included them.
  std::vector<std::string> names;
  for (auto& [name, value] : decodeForm(url.substr(url.find('?') + 1))) names.push_back(name);
  EXPECT_THAT(names, ElementsAre("client_id", "code_challenge", "code_challenge_method",
                                 "redirect_uri", "resource", "response_type", "scope", "state"));
  auto parameters = formOf(url.substr(url.find('?') + 1));
  EXPECT_EQ(parameters["code_challenge_method"], "S256");
  EXPECT_EQ(parameters["redirect_uri"], kRedirect);
  EXPECT_EQ(parameters["resource"], kEndpoint);
  EXPECT_EQ(parameters["response_type"], "code");
  EXPECT_EQ(parameters["scope"], "search");
  EXPECT_GE(parameters["state"].size(), 22u);  // at least 128 bits in base64url
  // The colons and slashes of the redirect URL must appear percent-encoded in the query.
  EXPECT_THAT(url, ::testing::HasSubstr("redirect_uri=http%3A%2F%2F127.0.0.1%3A5555%2Fcallback"));

  // Token request: the form in name order, with the verifier behind the challenge.
  const Sent& token = rig.transport.sent[3];
  EXPECT_EQ(token.headers.get("Content-Type"), "application/x-www-form-urlencoded");
  // The registered client uses "none" as its auth method, so the token request carries client_id
  // in the form and no Authorization header.
  EXPECT_FALSE(token.headers.has("Authorization"));
  std::vector<std::string> tokenNames;
  for (auto& [name, value] : decodeForm(token.body)) tokenNames.push_back(name);
  EXPECT_THAT(tokenNames, ElementsAre("client_id", "code", "code_verifier", "grant_type",
                                      "redirect_uri", "resource"));
  auto form = formOf(token.body);
  EXPECT_EQ(form["code"], "the-code");
  EXPECT_EQ(form["grant_type"], "authorization_code");
  EXPECT_EQ(form["resource"], kEndpoint);
  // The verifier is 43 characters long, and its S256 challenge must equal the challenge sent in
  // the authorization URL, tying the token request to that URL.
  EXPECT_EQ(form["code_verifier"].size(), 43u);
  EXPECT_EQ(s256Challenge(form["code_verifier"]), parameters["code_challenge"]);

  ASSERT_EQ(rig.captured.size(), 1u);
  const auto& [client, got] = rig.captured[0];
  EXPECT_EQ(client.clientId, "client-1");
  // Registration returned no secret, so the stored secret is empty and credentials travel in the
  // body.
  EXPECT_EQ(client.clientSecret, "");
  EXPECT_EQ(client.authStyle, AuthStyle::kInBody);
  EXPECT_EQ(client.tokenUrl, "https://mcp.example.com/oauth/token");
  EXPECT_EQ(client.authorizationUrl, "https://mcp.example.com/oauth/authorize");
  EXPECT_EQ(client.redirectUrl, kRedirect);
  EXPECT_THAT(client.scopes, ElementsAre("search"));
  EXPECT_EQ(got.accessToken, "at");
  EXPECT_EQ(got.tokenType, "Bearer");
  EXPECT_EQ(got.refreshToken, "rt");
  EXPECT_EQ(got.expiresIn, 3600);
  ASSERT_TRUE(got.expiry.has_value());
  EXPECT_GE(*got.expiry, before + std::chrono::seconds(3600));
  EXPECT_LE(*got.expiry, std::chrono::system_clock::now() + std::chrono::seconds(3600));
}

// With every route cleared, all four metadata probes get 404 and the handler falls back to
// "/register", "/token" and "/authorize" at the origin; the order asserted is path-suffixed
// resource metadata, path-less resource metadata, server metadata, then OpenID configuration.
TEST(AuthorizationCodeHandlerTest, FallsBackToConventionalEndpointsWhenNoMetadataExists) {
  Rig rig;
  rig.transport.routes.clear();
  rig.transport.routes[std::string(kOrigin) + "/register"] = [] {
    return answer(201, R"({"client_id":"c","token_endpoint_auth_method":"none"})");
  };
  rig.transport.routes[std::string(kOrigin) + "/token"] = [] {
    // A lowercase "bearer" type is accepted, and without expires_in no expiry is set.
    return answer(200, R"({"access_token":"at","token_type":"bearer"})");
  };
  ASSERT_THAT(rig.run(), IsOk());
  EXPECT_THAT(
      rig.transport.urls(),
      ElementsAre("GET https://mcp.example.com/.well-known/oauth-protected-resource/mcp",
                  "GET https://mcp.example.com/.well-known/oauth-protected-resource",
                  "GET https://mcp.example.com/.well-known/oauth-authorization-server",
                  "GET https://mcp.example.com/.well-known/openid-configuration",
                  "POST https://mcp.example.com/register", "POST https://mcp.example.com/token"));
  EXPECT_THAT(rig.authorizationUrls[0], StartsWith("https://mcp.example.com/authorize?"));
  EXPECT_FALSE(rig.captured[0].second.expiry.has_value());  // no expires_in
}

TEST(AuthorizationCodeHandlerTest, IssuerWithPathTriesItsThreeLocations) {
  Rig rig;
  rig.transport.routes[std::string(kOrigin) + "/.well-known/oauth-protected-resource/mcp"] = [] {
    return answer(200, prmDocument(kEndpoint, "https://mcp.example.com/tenant/"));
  };
  rig.transport.routes.erase(std::string(kOrigin) + "/.well-known/oauth-authorization-server");
  EXPECT_FALSE(rig.run().has_value());  // fallback registration endpoint answers 404
  EXPECT_THAT(
      rig.transport.urls(),
      ElementsAre("GET https://mcp.example.com/.well-known/oauth-protected-resource/mcp",
                  "GET https://mcp.example.com/.well-known/oauth-authorization-server/tenant/",
                  "GET https://mcp.example.com/.well-known/openid-configuration/tenant/",
                  "GET https://mcp.example.com/tenant/.well-known/openid-configuration",
                  "POST https://mcp.example.com/tenant/register"));
}

// Each reply makes the resource document unusable: a resource with a trailing slash, an HTML media
// type, status 201, an http authorization server, a javascript: server, or malformed JSON. The
// handler must move on to the path-less document, which is not routed, and still finish against
// the origin's default routes.
TEST(AuthorizationCodeHandlerTest, UnusableResourceDocumentsMoveOn) {
  const std::function<http::Response()> answers[] = {
      [] { return answer(200, prmDocument("https://mcp.example.com/mcp/")); },  // resource
      [] { return answer(200, prmDocument(), "text/html"); },                   // media type
      [] { return answer(201, prmDocument()); },                                // not 200
      [] { return answer(200, prmDocument(kEndpoint, "http://auth.example.com")); },
      [] { return answer(200, prmDocument(kEndpoint, "javascript:alert(1)")); },
      [] { return answer(200, "{broken"); },
  };
  for (const auto& reply : answers) {
    Rig rig;
    rig.transport.routes[std::string(kOrigin) + "/.well-known/oauth-protected-resource/mcp"] =
        reply;
    ASSERT_THAT(rig.run(), IsOk());
    // The second request being the path-less resource document shows the first answer was dropped
    // rather than used.
    EXPECT_EQ(rig.transport.sent[1].url,
              "https://mcp.example.com/.well-known/oauth-protected-resource");
  }
}

// Each case replaces one default route with a bad answer, and the run must fail before any
// credentials are captured. The cases cover a missing authorization server, non-200 or redirected
// metadata, a wrong media type or body, an issuer that differs, no usable PKCE, any http endpoint
// even one the flow never calls, no registration endpoint, a failed or empty registration, a data:
// redirect URI, and token answers that fail, hold an error member beside an access token, or lack
// an access token.
TEST(AuthorizationCodeHandlerTest, EndsOnBadAnswers) {
  struct Case {
    const char* name;
    std::string url;
    std::function<http::Response()> reply;
  };
  const std::string as = std::string(kOrigin) + "/.well-known/oauth-authorization-server";
  const std::string reg = std::string(kOrigin) + "/oauth/register";
  const std::string token = std::string(kOrigin) + "/oauth/token";
  const std::string prm = std::string(kOrigin) + "/.well-known/oauth-protected-resource/mcp";
  const Case cases[] = {
      {"no authorization server", prm,
       [] { return answer(200, R"({"resource":"https://mcp.example.com/mcp"})"); }},
      {"metadata 500", as, [] { return answer(500, "{}"); }},
      {"metadata 302", as, [] { return answer(302, ""); }},
      {"metadata not JSON type", as, [] { return answer(200, asDocument(), "text/plain"); }},
      {"metadata malformed", as, [] { return answer(200, "{"); }},
      {"metadata other issuer", as,
       [] {
         return answer(
             200,
             R"({"issuer":"https://x.example.com","code_challenge_methods_supported":["S256"]})");
       }},
      {"metadata without PKCE", as,
       [] {
         return answer(
             200,
             R"({"issuer":"https://mcp.example.com/","authorization_endpoint":"https://mcp.example.com/a","token_endpoint":"https://mcp.example.com/t","code_challenge_methods_supported":[]})");
       }},
      {"metadata http endpoint", as,
       [] {
         return answer(200, asDocument(R"(,"introspection_endpoint":"http://mcp.example.com/i")"));
       }},
      {"no registration endpoint", as,
       [] {
         return answer(
             200,
             R"({"issuer":"https://mcp.example.com","authorization_endpoint":"https://mcp.example.com/a","token_endpoint":"https://mcp.example.com/t","code_challenge_methods_supported":["S256"]})");
       }},
      {"registration 400", reg,
       [] { return answer(400, R"({"error":"invalid_client_metadata"})"); }},
      {"registration 401", reg, [] { return answer(401, ""); }},
      {"registration without client_id", reg, [] { return answer(201, R"({"client_id":""})"); }},
      {"registration refused scheme", reg,
       [] { return answer(201, R"({"client_id":"c","redirect_uris":["data:text/html,x"]})"); }},
      {"token 400", token, [] { return answer(400, R"({"error":"invalid_grant"})"); }},
      {"token error member", token,
       [] { return answer(200, R"({"access_token":"at","error":"invalid_grant"})"); }},
      {"token without access token", token,
       [] { return answer(200, R"({"token_type":"Bearer"})"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.transport.routes[c.url] = c.reply;
    EXPECT_FALSE(rig.run().has_value());
    EXPECT_TRUE(rig.captured.empty());
  }
}

// On failure exactly three requests go out (resource metadata, server metadata, registration), and
// success adds the token request as a fourth. An iss is compared exactly, so a trailing slash
// fails; an unadvertised but correct iss passes only when acceptUnadvertisedIss is set; once the
// server advertises support, a missing iss fails.
TEST(AuthorizationCodeHandlerTest, ChecksStateAndIss) {
  struct Case {
    const char* name;
    std::string advertised;  // extra metadata
    std::string iss;
    bool acceptUnadvertised;
    std::optional<std::string> state;
    bool ok;
  };
  // Appended to the server metadata to advertise that the authorization response carries iss.
  const std::string on = R"(,"authorization_response_iss_parameter_supported":true)";
  const Case cases[] = {
      {"state differs", "", "", true, "other", false},
      {"no iss, not advertised", "", "", true, std::nullopt, true},
      {"issuer's iss, unadvertised accepted", "", "https://mcp.example.com", true, std::nullopt,
       true},
      {"issuer's iss, unadvertised refused", "", "https://mcp.example.com", false, std::nullopt,
       false},
      {"foreign iss", "", "https://evil.example.com", true, std::nullopt, false},
      {"advertised, iss missing", on, "", true, std::nullopt, false},
      {"advertised, iss matches", on, "https://mcp.example.com", true, std::nullopt, true},
      {"advertised, iss with slash", on, "https://mcp.example.com/", true, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    std::string document = asDocument(c.advertised);
    rig.transport.routes[std::string(kOrigin) + "/.well-known/oauth-authorization-server"] =
        [document] { return answer(200, document); };
    rig.overrideState = c.state;
    EXPECT_EQ(rig.run(c.iss, c.acceptUnadvertised).has_value(), c.ok);
    EXPECT_EQ(rig.captured.size(), c.ok ? 1u : 0u);
    // A failed check sends no token request.
    EXPECT_EQ(rig.transport.sent.size(), c.ok ? 4u : 3u);
  }
}

TEST(AuthorizationCodeHandlerTest, ReadsFormEncodedTokenAnswers) {
  // The form-encoded token answer is parsed under either media type: "%2B" decodes to "+", and the
  // text "60" becomes the number 60.
  for (const char* type : {"application/x-www-form-urlencoded", "text/plain; charset=utf-8"}) {
    SCOPED_TRACE(type);
    Rig rig;
    rig.transport.routes[std::string(kOrigin) + "/oauth/token"] = [type] {
      return answer(200, "access_token=a%2Bb&token_type=bearer&expires_in=60", type);
    };
    ASSERT_THAT(rig.run(), IsOk());
    EXPECT_EQ(rig.captured[0].second.accessToken, "a+b");
    EXPECT_EQ(rig.captured[0].second.tokenType, "bearer");
    EXPECT_EQ(rig.captured[0].second.expiresIn, 60);
  }
}

// expires_in is INT64_MAX; expiresIn keeps it as given, and the computed expiry must still land
// more than 99 years ahead, not wrap around to a past time.
TEST(AuthorizationCodeHandlerTest, HugeLifetimesStayInTheClocksRange) {
  Rig rig;
  rig.transport.routes[std::string(kOrigin) + "/oauth/token"] = [] {
    return answer(200,
                  R"({"access_token":"a","token_type":"Bearer","expires_in":9223372036854775807})");
  };
  ASSERT_THAT(rig.run(), IsOk());
  EXPECT_EQ(rig.captured[0].second.expiresIn, INT64_MAX);
  EXPECT_GT(*rig.captured[0].second.expiry,
            std::chrono::system_clock::now() + std::chrono::hours(24 * 365 * 99));
}

// The fetch hook fails, so the run stops after one fetch and before any token request.
TEST(AuthorizationCodeHandlerTest, HookErrorsEndTheSignIn) {
  Rig rig;
  HandlerConfig config;
  config.client = &rig.client;
  config.redirectUrl = kRedirect;
  config.scopes = {"search"};
  int fetches = 0;
  config.fetchAuthorizationCode = [&](const Context&,
                                      const std::string&) -> Result<AuthorizationResult> {
    ++fetches;
    return fail("declined");
  };
  config.captureCredentials = [](const Context&, const ClientConfig&,
                                 const Token&) -> Result<void> { return {}; };
  auto handler = AuthorizationCodeHandler::create(config);
  ASSERT_THAT(handler, IsOk());
  http::Request request;
  request.method = "GET";
  request.url = kEndpoint;
  http::Response unauthorized = answer(401, "");
  EXPECT_FALSE(handler->authorize(request, unauthorized).has_value());
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(rig.transport.sent.size(), 3u);  // no token request

  // Without a capture hook, create refuses the configuration outright.
  config.captureCredentials = nullptr;
  EXPECT_FALSE(AuthorizationCodeHandler::create(config).has_value());
}

// Private IPv4 addresses, an IPv6 unique-local address and a plain-http endpoint are each refused
// by authorize before any request goes out, and the rig's default routes are never touched.
TEST(AuthorizationCodeHandlerTest, NonPublicAddressesAreNeverAsked) {
  Rig rig;
  HandlerConfig config;
  config.client = &rig.client;
  config.redirectUrl = kRedirect;
  config.fetchAuthorizationCode = [](const Context&,
                                     const std::string&) -> Result<AuthorizationResult> {
    return fail("unreachable");
  };
  config.captureCredentials = [](const Context&, const ClientConfig&,
                                 const Token&) -> Result<void> { return {}; };
  auto handler = AuthorizationCodeHandler::create(config);
  for (const char* endpoint : {"https://10.0.0.5/mcp", "https://192.168.1.1:8443/mcp",
                               "https://[fd00::1]/mcp", "http://mcp.example.com/mcp"}) {
    SCOPED_TRACE(endpoint);
    http::Request request;
    request.method = "GET";
    request.url = endpoint;
    http::Response unauthorized = answer(401, "");
    EXPECT_FALSE(handler->authorize(request, unauthorized).has_value());
  }
  // Across all four endpoints, not a single request reached the transport.
  EXPECT_TRUE(rig.transport.sent.empty());
}

}  // namespace
}  // namespace bm::oauth
