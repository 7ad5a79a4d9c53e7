// Per-endpoint credential records: the store handle, the record and its file format, the
// store lock, load/save, and the access token with its one-shot refresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/timestamp.h"
#include "lib/base/context.h"
#include "lib/base/env.h"
#include "lib/base/error.h"
#include "lib/os/files.h"

namespace bm::auth {

struct TokenRecord {
  std::string accessToken;     // "access_token"
  std::string tokenType;       // "token_type"
  std::string refreshToken;    // "refresh_token"; empty once burnt
  Timestamp expiry;            // "expiry"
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

// The record's file format, the text that the data protection wraps. Decoding ignores
// members it does not know and fails with authUnavailable on a known one of the wrong type;
// "null" is the empty record.
[[nodiscard]] Result<Credentials> decodeCredentials(std::string_view plaintext);
[[nodiscard]] Result<std::string> encodeCredentials(const Credentials& record);

// The held store lock of one endpoint. Move-only; the destructor gives it back, so every way
// out of a read-modify-write sequence releases it.
class StoreLock {
 public:
  StoreLock(StoreLock&& other) noexcept;
  StoreLock& operator=(StoreLock&& other) noexcept;
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  ~StoreLock() { release(); }

  // Removes the lock directory, unless another process has since taken it over as stale.
  // Failures are ignored: a directory left behind turns stale in time. Calling it again does
  // nothing.
  void release();

 private:
  friend class CredentialStore;
  StoreLock(std::string dir, std::optional<os::PathInfo> made)
      : dir_(std::move(dir)), made_(made), held_(true) {}
  std::string dir_;
  std::optional<os::PathInfo> made_;  // the directory as created here, when it could be seen
  bool held_ = false;
};

class CredentialStore {
 public:
  // Fails with authUnavailable when LOCALAPPDATA (or the POSIX fallbacks) gives no usable
  // absolute directory. Touches nothing on disk.
  [[nodiscard]] static Result<CredentialStore> create(std::string endpoint, const EnvLookup& env);

  const std::string& dir() const { return dir_; }
  const std::string& endpoint() const { return endpoint_; }

  std::string path() const;  // <dir>/<sha256 hex of endpoint>.json
  [[nodiscard]] Result<void> prepare() const;
  // Takes the store lock; fails at once with the busy message when another holder has it.
  [[nodiscard]] Result<StoreLock> lock() const;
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
