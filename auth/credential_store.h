// Per-endpoint credential records: the store handle, the record and its file format, the
// store lock, load/save, and the access token with its one-shot refresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "auth/timestamp.h"
#include "lib/base/context.h"
#include "lib/base/env.h"
#include "lib/base/error.h"

namespace bm::auth {

struct TokenRecord {
  std::string accessToken;   // "access_token"
  std::string tokenType;     // "token_type"
  std::string refreshToken;  // "refresh_token"; empty once burnt
  Timestamp expiry;          // "expiry"
  std::int64_t expiresIn = 0;  // "expires_in"; kept, never consulted

  // Expired when the expiry is set and lies less than 10 seconds ahead of `now`.
  bool expired(std::chrono::system_clock::time_point now) const;
  bool valid(std::chrono::system_clock::time_point now) const;
};

struct Credentials {
  std::string Endpoint;
  std::string ClientID;
  std::string TokenURL;
  std::optional<TokenRecord> Token;
};

class CredentialStore {
 public:
  // Fails with authUnavailable when LOCALAPPDATA (or the POSIX fallbacks) gives no usable
  // absolute directory. Touches nothing on disk.
  [[nodiscard]] static Result<CredentialStore> create(std::string endpoint, const EnvLookup& env);

  const std::string& dir() const { return dir_; }
  const std::string& endpoint() const { return endpoint_; }

  std::string path() const;           // <dir>/<sha256 hex of endpoint>.json
  [[nodiscard]] Result<void> prepare() const;
  // Returns the release function; fails at once with the busy message when held.
  [[nodiscard]] Result<std::function<void()>> lock() const;
  [[nodiscard]] Result<Credentials> load() const;
  [[nodiscard]] Result<void> save(const Credentials& record) const;
  // The stored access token, refreshed once when expired.
  [[nodiscard]] Result<std::string> accessToken(const Context& ctx) const;

 private:
  CredentialStore(std::string dir, std::string endpoint)
      : dir_(std::move(dir)), endpoint_(std::move(endpoint)) {}
  std::string dir_;
  std::string endpoint_;
};

}  // namespace bm::auth
