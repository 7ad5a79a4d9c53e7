// Origin pinning for OAuth traffic: the origin comparison, the vetting transport and the
// client built over it.
#include "auth/origin_transport.h"

#include <optional>
#include <utility>

#include "auth/auth_error.h"
#include "lib/json/reader.h"
#include "lib/url/url.h"

namespace bm::auth {

namespace {

// The largest 2xx body accepted; one byte more is read so that an oversize body shows.
constexpr std::size_t kBodyLimit = std::size_t{1024} * 1024;

// A string member as the vetting rules read it: JSON null reads as empty text, any other
// non-string type is no text at all.
std::optional<std::string> stringOf(const json::Value& value) {
  if (value.isNull()) return std::string();
  if (value.isString()) return value.asString();
  return std::nullopt;
}

bool sameOriginString(std::string_view endpoint, const json::Value& value) {
  auto text = stringOf(value);
  return text && sameOrigin(endpoint, *text);
}

// True when every member the rules know about passes. Every rule is evaluated.
bool vetObject(std::string_view endpoint, const json::Object& object) {
  bool ok = true;
  for (const char* name :
       {"issuer", "authorization_endpoint", "token_endpoint", "registration_endpoint"}) {
    if (const json::Value* value = object.find(name)) {
      ok = sameOriginString(endpoint, *value) && ok;
    }
  }
  if (const json::Value* value = object.find("resource")) {
    auto text = stringOf(*value);
    ok = text && *text == endpoint && ok;
  }
  if (const json::Value* value = object.find("authorization_servers")) {
    // null reads as an empty array, which fails the one-element rule.
    bool passes = value->isArray() && value->asArray().size() == 1 &&
                  value->asArray()[0].isString() &&
                  sameOrigin(endpoint, value->asArray()[0].asString());
    ok = passes && ok;
  }
  if (object.contains("client_id")) {
    // Only public clients may be registered: no secret, no authentication at the token
    // endpoint.
    const json::Value* method = object.find("token_endpoint_auth_method");
    bool publicMethod = method && method->isString() && method->asString() == "none";
    const json::Value* secret = object.find("client_secret");
    bool hasSecret = secret && secret->isString() && !secret->asString().empty();
    ok = publicMethod && !hasSecret && ok;
  }
  return ok;
}

}  // namespace

bool sameOrigin(std::string_view reference, std::string_view candidate) {
  Result<url::Url> ref = url::parseUrl(reference);
  Result<url::Url> cand = url::parseUrl(candidate);
  if (!ref || !cand) return false;
  if (cand->userInfo.has_value() || !cand->fragment.empty()) return false;
  // A relative candidate has no scheme and so never matches an absolute reference.
  return cand->scheme == ref->scheme && cand->host == ref->host;
}

OriginTransport::OriginTransport(std::string endpoint, std::unique_ptr<http::Transport> base)
    : endpoint_(std::move(endpoint)), base_(std::move(base)) {}

void OriginTransport::closeIdle() { base_->closeIdle(); }

OriginTransport::Flags OriginTransport::flags() const {
  std::lock_guard lock(mu_);
  return flags_;
}

Result<http::Response> OriginTransport::roundTrip(const http::Request& request) {
  {
    std::lock_guard lock(mu_);
    if (flags_.rejected) return fail(authUnavailable());
  }
  if (!sameOrigin(endpoint_, request.url)) return fail(authUnavailable());

  Result<http::Response> sent = base_->roundTrip(request);
  {
    std::lock_guard lock(mu_);
    flags_.unavailable =
        !sent || sent->status == 404 || (sent->status >= 500 && sent->status <= 599);
    if (sent && (sent->status == 401 || sent->status == 403)) flags_.denied = true;
  }
  // The network layer's error may name hosts or carry details; none of it goes up.
  if (!sent) return fail(authUnavailable());
  http::Response response = std::move(*sent);
  if (response.status < 200 || response.status > 299) return response;

  Result<std::string> bytes = http::readAll(*response.body, kBodyLimit + 1);
  response.body->close();
  if (!bytes || bytes->size() > kBodyLimit) return fail(authUnavailable());
  response.body = http::memoryBody(*bytes);

  // Only JSON objects are vetted; anything else passes through as it came.
  json::ReadOptions options;
  options.numbers = json::Numbers::kExactText;
  Result<json::Value> document = json::parse(*bytes, options);
  if (!document || !document->isObject()) return response;
  if (!vetObject(endpoint_, document->asObject())) {
    std::lock_guard lock(mu_);
    flags_.rejected = true;
    return fail(authUnavailable());
  }
  return response;
}

OauthClient oauthClient(const std::string& endpoint) {
  auto transport = std::make_unique<OriginTransport>(endpoint, http::newTransport());
  http::Client client(*transport);
  return OauthClient{std::move(transport), client};
}

}  // namespace bm::auth
