// The sign-in's reading of server answers: metadata discovery, registration and the code
// exchange, through the transport that pins OAuth traffic to the endpoint's origin. Each
// request is answered from the input (a status, a media type and a body). Whatever the
// answers:
// - every request that leaves the pinning transport goes to the endpoint's origin, and none
//   leaves once an answer was refused;
// - the browser is sent to an authorization URL on the endpoint's origin, asking for PKCE
//   with S256 and carrying the state; only an empty fragment on the advertised endpoint
//   can put the URL off the origin, and then the browser step refuses it;
// - what is captured is a public client (no secret) with a non-empty access token, whose
//   token URL is on the endpoint's origin.
#include <fuzzer/FuzzedDataProvider.h>

#include <memory>
#include <string>

#include "auth/origin_transport.h"
#include "fuzz/check.h"
#include "lib/oauth/authorization_code_handler.h"
#include "lib/url/query.h"

namespace {

using namespace bm;

constexpr std::string_view kEndpoint = "https://mcp.example.test/mcp";

class ScriptedTransport final : public http::Transport {
 public:
  explicit ScriptedTransport(FuzzedDataProvider& input) : input_(input) {}
  // The transport in front of this one, whose flags each request is checked against.
  void sitBehind(const auth::OriginTransport* pinning) { pinning_ = pinning; }
  Result<http::Response> roundTrip(const http::Request& request) override {
    FUZZ_CHECK(auth::sameOrigin(kEndpoint, request.url));
    FUZZ_CHECK(!pinning_->flags().rejected);
    if (input_.remaining_bytes() == 0) return fail("connection refused");
    static constexpr int kStatuses[] = {200, 201, 400, 401, 404, 500, 302, 204};
    static constexpr const char* kTypes[] = {"application/json", "application/json; charset=utf-8",
                                             "text/plain", "application/x-www-form-urlencoded",
                                             "text/html"};
    http::Response response;
    response.status = input_.PickValueInArray(kStatuses);
    response.headers.set("Content-Type", input_.PickValueInArray(kTypes));
    response.body = http::memoryBody(input_.ConsumeRandomLengthString(4096));
    return response;
  }

 private:
  FuzzedDataProvider& input_;
  const auth::OriginTransport* pinning_ = nullptr;
};

std::string stateOf(std::string_view url) {
  std::size_t question = url.find('?');
  if (question == std::string_view::npos) return "";
  auto pairs = url::parseQuery(url.substr(question + 1), url::MalformedPair::kDrop);
  std::string state;
  for (const auto& [name, value] : *pairs)
    if (name == "state") state = value;
  return state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  auto scripted = std::make_unique<ScriptedTransport>(input);
  ScriptedTransport* base = scripted.get();
  auth::OriginTransport origin{std::string(kEndpoint), std::move(scripted)};
  base->sitBehind(&origin);
  http::Client client(origin);

  bool browsed = false;
  bool captured = false;
  oauth::HandlerConfig config;
  config.client = &client;
  config.redirectUrl = "http://127.0.0.1:43117/callback";
  config.clientName = "fuzz";
  config.scopes = {"people"};
  config.acceptUnadvertisedIss = true;
  config.fetchAuthorizationCode =
      [&](const Context&, const std::string& url) -> Result<oauth::AuthorizationResult> {
    browsed = true;
    // An authorization endpoint advertised with an empty fragment ("…/authorize#") passes
    // the vetting, and the parameters then land in the fragment. The browser step refuses
    // such a URL, as any off the endpoint's origin, and the sign-in fails. Nothing else may
    // put the URL off the origin.
    if (!auth::sameOrigin(kEndpoint, url)) {
      const std::size_t hash = url.find('#');
      FUZZ_CHECK(hash != std::string::npos && auth::sameOrigin(kEndpoint, url.substr(0, hash)));
      return fail("authorization URL refused");
    }
    FUZZ_CHECK(url.find("code_challenge_method=S256") != std::string::npos);
    std::string state = stateOf(url);
    FUZZ_CHECK(!state.empty());
    oauth::AuthorizationResult result;
    result.code = "code";
    result.state = input.ConsumeBool() ? state : "other";
    result.iss = input.ConsumeBool() ? "" : input.ConsumeRandomLengthString(64);
    return result;
  };
  config.captureCredentials = [&](const Context&, const oauth::ClientConfig& registered,
                                  const oauth::Token& token) -> Result<void> {
    captured = true;
    FUZZ_CHECK(browsed);
    FUZZ_CHECK(!registered.clientId.empty());
    FUZZ_CHECK(registered.clientSecret.empty());
    FUZZ_CHECK(auth::sameOrigin(kEndpoint, registered.tokenUrl));
    FUZZ_CHECK(!token.accessToken.empty());
    return {};
  };
  auto handler = oauth::AuthorizationCodeHandler::create(std::move(config));
  FUZZ_CHECK(handler.has_value());

  http::Request request;
  request.method = "POST";
  request.url = std::string(kEndpoint);
  http::Response unauthorized;
  unauthorized.status = 401;
  unauthorized.body = http::memoryBody("");
  auto signedIn = handler->authorize(request, unauthorized);
  FUZZ_CHECK(signedIn.has_value() == captured);
  if (!signedIn) FUZZ_CHECK(!signedIn.error().message().empty());
  return 0;
}
