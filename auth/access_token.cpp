// The stored access token, refreshed at most once when it has expired; the refresh token is
// erased from the file before it is sent, so it can never be sent twice.
#include <array>
#include <chrono>

#include "auth/auth_error.h"
#include "auth/credential_store.h"
#include "auth/json_fields.h"
#include "auth/origin_transport.h"
#include "lib/base/strings.h"
#include "lib/http/http.h"
#include "lib/json/reader.h"
#include "lib/url/query.h"

namespace bm::auth {
namespace {

constexpr std::size_t kMaxAnswerBytes = 1 << 20;

struct RefreshAnswer {
  std::string accessToken;
  std::string refreshToken;
  std::string tokenType;
  std::int64_t expiresIn = 0;
};

// The body as exactly one JSON value, with the fields the refresh needs. Any wrong type
// refuses the whole answer. Anything after the value refuses it too: the origin transport
// vets only bodies that are one JSON object as a whole, so a value followed by more bytes
// went through unvetted and must not be used.
Result<RefreshAnswer> decodeAnswer(std::string_view body) {
  auto value = json::parse(body, {.numbers = json::Numbers::kExactText});
  if (!value || !(value->isObject() || value->isNull())) return fail(authUnavailable());
  RefreshAnswer answer;
  if (value->isNull()) return answer;
  static constexpr std::array<std::string_view, 4> kFields = {"access_token", "refresh_token",
                                                              "token_type", "expires_in"};
  for (const auto& [name, member] : value->asObject()) {
    bool ok = true;
    switch (matchField(name, kFields)) {
      case 0: ok = readJsonString(member, answer.accessToken); break;
      case 1: ok = readJsonString(member, answer.refreshToken); break;
      case 2: ok = readJsonString(member, answer.tokenType); break;
      case 3: ok = readJsonInt64(member, answer.expiresIn); break;
      default: break;
    }
    if (!ok) return fail(authUnavailable());
  }
  return answer;
}

}  // namespace

Result<std::string> CredentialStore::accessToken(const Context& ctx) const {
  BM_TRY_VOID(prepare());
  BM_TRY(Credentials record, load());
  // Fast path: no store lock, nothing written.
  if (record.Token->valid(std::chrono::system_clock::now())) return record.Token->accessToken;

  // Declared before everything below, so the lock is given back last on every way out,
  // after the answer body has been closed.
  BM_TRY(StoreLock held, lock());

  // Another process may have refreshed while we were not holding the lock.
  BM_TRY(record, load());
  if (record.Token->valid(std::chrono::system_clock::now())) return record.Token->accessToken;

  std::string refreshToken = record.Token->refreshToken;
  WipeOnExit wipeRefreshToken(refreshToken);
  if (refreshToken.empty()) return fail(authUnavailable());

  // Burn the refresh token before it leaves: whatever happens to the request, it cannot be
  // sent again by this or any other process.
  wipe(record.Token->refreshToken);
  BM_TRY_VOID(save(record));

  http::Request request;
  request.method = "POST";
  request.url = record.TokenURL;
  request.context = ctx;
  request.headers.set("Content-Type", "application/x-www-form-urlencoded");
  request.body = url::encodeForm({{"client_id", record.ClientID},
                                  {"grant_type", "refresh_token"},
                                  {"refresh_token", refreshToken},
                                  {"resource", endpoint_}});
  WipeOnExit wipeRequestBody(*request.body);

  OauthClient oauth = oauthClient(endpoint_);
  auto response = oauth.client.send(request);
  if (!response) return fail(authUnavailable());
  struct CloseBody {
    http::Response& response;
    ~CloseBody() { response.body->close(); }
  } closeBody{*response};
  if (response->status != 200) return fail(authUnavailable());

  auto body = http::readAll(*response->body, kMaxAnswerBytes);
  if (!body) return fail(authUnavailable());
  WipeOnExit wipeAnswerBody(*body);
  auto answer = decodeAnswer(*body);
  if (!answer || answer->accessToken.empty() || !equalsIgnoreCase(answer->tokenType, "Bearer") ||
      answer->expiresIn <= 0) {
    return fail(authUnavailable());
  }

  TokenRecord token;
  token.accessToken = answer->accessToken;
  token.tokenType = answer->tokenType;
  token.refreshToken = answer->refreshToken;
  token.expiry = Timestamp::localNowPlus(answer->expiresIn);
  record.Token = token;
  BM_TRY_VOID(save(record));
  return answer->accessToken;
}

}  // namespace bm::auth
