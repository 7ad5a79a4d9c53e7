// Per-endpoint credential records: the store handle, the record and its file format, the
// store lock, load/save, and the access token with its one-shot refresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/env.h"
#include "lib/base/error.h"

namespace bm::auth {

// A point in time as stored: an instant plus the UTC offset it was written with. The zero
// value (`isZero()`) means "no expiry".
//
// The instant is whole seconds since 1970-01-01T00:00:00Z plus nanoseconds, not a clock
// time_point: the clock's 64-bit nanosecond count covers only the years 1678 to 2262, while
// a file may hold any RFC 3339 time (years 0000 to 9999, any offset), and every such time
// must read, compare and write back without overflow.
struct Timestamp {
  std::int64_t unixSeconds = 0;  // floor of the seconds since the epoch
  std::int32_t nanos = 0;        // 0 to 999,999,999 into that second
  int utcOffsetSeconds = 0;
  bool zero = true;

  bool isZero() const { return zero; }
  // The instant `at`, carrying the local UTC offset in force at that instant (not today's).
  static Timestamp local(std::chrono::system_clock::time_point at);
  // Now plus `seconds`, as local() gives it. `seconds` is limited to +-100 years, so that any
  // lifetime a server names stays inside the clock's range.
  static Timestamp localNowPlus(std::int64_t seconds);
  // RFC 3339 with nanoseconds, trailing fraction zeros trimmed, "Z" for UTC; the zero time is
  // "0001-01-01T00:00:00Z".
  std::string toRfc3339() const;
  [[nodiscard]] static Result<Timestamp> parseRfc3339(std::string_view text);
};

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
