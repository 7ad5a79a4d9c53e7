// The credential store's record level: file names, the store lock with its stale takeover,
// the JSON file format, and load/save over the OS layer.
#include "auth/credential_store.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "auth/app_data_dir.h"
#include "auth/auth_error.h"
#include "auth/json_fields.h"
#include "auth/origin_transport.h"
#include "lib/base/chars.h"
#include "lib/base/strings.h"
#include "lib/json/reader.h"
#include "lib/json/writer.h"
#include "lib/os/crypto.h"
#include "lib/os/files.h"

namespace bm::auth {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

constexpr std::string_view kBusyText =
    "Credential store is busy or locked after interruption. If no bm process is running, "
    "remove this empty directory and run bm login: ";
// A lock directory older than this belongs to a process that died holding it.
constexpr auto kStaleLockAge = seconds(900);
constexpr auto kExpiryMargin = seconds(10);
constexpr std::string_view kTempPrefix = ".credentials-";

constexpr std::array<std::string_view, 4> kRecordFields = {"Endpoint", "ClientID", "TokenURL",
                                                           "Token"};
constexpr std::array<std::string_view, 5> kTokenFields = {"access_token", "token_type",
                                                          "refresh_token", "expiry", "expires_in"};

bool decodeToken(const json::Object& object, TokenRecord& token) {
  for (const auto& [name, value] : object) {
    switch (matchField(name, kTokenFields)) {
      case 0:
        if (!readJsonString(value, token.accessToken)) return false;
        break;
      case 1:
        if (!readJsonString(value, token.tokenType)) return false;
        break;
      case 2:
        if (!readJsonString(value, token.refreshToken)) return false;
        break;
      case 3: {
        if (value.isNull()) break;
        if (!value.isString()) return false;
        auto parsed = Timestamp::parseRfc3339(value.asString());
        if (!parsed) return false;
        token.expiry = *parsed;
        break;
      }
      case 4:
        if (!readJsonInt64(value, token.expiresIn)) return false;
        break;
      default: break;  // keys that match no field are ignored
    }
  }
  return true;
}

}  // namespace

Result<Credentials> decodeCredentials(std::string_view plaintext) {
  auto parsed = json::parse(plaintext, {.numbers = json::Numbers::kExactText});
  if (!parsed) return fail(authUnavailable());
  Credentials record;
  if (parsed->isNull()) return record;
  if (!parsed->isObject()) return fail(authUnavailable());
  for (const auto& [name, value] : parsed->asObject()) {
    int field = matchField(name, kRecordFields);
    bool ok = true;
    switch (field) {
      case 0: ok = readJsonString(value, record.Endpoint); break;
      case 1: ok = readJsonString(value, record.ClientID); break;
      case 2: ok = readJsonString(value, record.TokenURL); break;
      case 3:
        if (value.isNull()) {
          record.Token.reset();
        } else if (value.isObject()) {
          if (!record.Token) record.Token.emplace();
          ok = decodeToken(value.asObject(), *record.Token);
        } else {
          ok = false;
        }
        break;
      default: break;
    }
    if (!ok) return fail(authUnavailable());
  }
  return record;
}

Result<std::string> encodeCredentials(const Credentials& record) {
  json::Value token;  // null when the record has none
  if (record.Token) {
    const TokenRecord& t = *record.Token;
    json::Object object{{"access_token", t.accessToken}};
    if (!t.tokenType.empty()) object.set("token_type", t.tokenType);
    if (!t.refreshToken.empty()) object.set("refresh_token", t.refreshToken);
    object.set("expiry", t.expiry.toRfc3339());
    if (t.expiresIn != 0) object.set("expires_in", json::Value::fromInt(t.expiresIn));
    token = std::move(object);
  }
  json::Object root{{"Endpoint", record.Endpoint},
                    {"ClientID", record.ClientID},
                    {"TokenURL", record.TokenURL},
                    {"Token", std::move(token)}};
  return json::write(root);
}

namespace {

std::string sha256Hex(std::string_view text) { return hexEncode(os::sha256(text)); }

// The OS layer fails with neutral values; whatever it was, the user is told no more than
// authUnavailable().
template <typename T>
Result<T> orAuthUnavailable(Result<T> result) {
  if (!result) return fail(authUnavailable());
  return result;
}

bool isStale(const os::PathInfo& info) {
  return info.kind == os::PathInfo::Kind::kDirectory &&
         system_clock::now() - info.modified > kStaleLockAge;
}

bool sameObject(const os::PathInfo& a, const os::PathInfo& b) {
  return a.kind == b.kind && a.device == b.device && a.inode == b.inode && a.modified == b.modified;
}

// Takes over a stale lock directory; true when this process now holds it.
//
// Removing and re-creating the directory is not safe on its own: two processes that both saw
// the old directory could each remove what is by then the other's fresh lock and both end up
// holding it. So takeovers are serialised by an exclusive OS file lock on a companion file,
// tried once (never waited for), and the staleness is checked again under it. The first
// taker replaces the directory; a later one finds the fresh directory, which is not stale,
// and stays out. A plain mkdir by a process that is not taking over cannot break this: it
// succeeds only in the moment between removal and re-creation, and then the taker's mkdir
// fails. The OS lock dies with its holder, so a crash mid-takeover blocks nobody.
Result<bool> takeOverIfStale(const std::string& lockDir) {
  auto seen = os::inspectPath(lockDir);
  if (!seen || !isStale(*seen)) return false;
  auto guard = os::lockFile(lockDir + "-takeover", os::LockMode::kExclusive, os::LockWait::kNoWait);
  if (!guard) return false;
  auto now = os::inspectPath(lockDir);
  if (!now || !isStale(*now)) return false;
  // A directory with something in it is not removed, and stays busy.
  if (!os::removeEmptyDir(lockDir)) return false;
  return os::createDirOnce(lockDir);
}

}  // namespace

// --- TokenRecord --------------------------------------------------------------------

bool TokenRecord::expired(system_clock::time_point now) const {
  if (expiry.isZero()) return false;
  return expiry.lessThanAfter(now, kExpiryMargin);
}

bool TokenRecord::valid(system_clock::time_point now) const {
  return !accessToken.empty() && !expired(now);
}

// --- CredentialStore ------------------------------------------------------------------

Result<CredentialStore> CredentialStore::create(std::string endpoint, const EnvLookup& env) {
  BM_TRY(std::string dir, credentialDirFromEnv(env));
  return CredentialStore(std::move(dir), std::move(endpoint));
}

std::string CredentialStore::path() const {
  return joinCleanPath(dir_, {sha256Hex(endpoint_) + ".json"}, nativePathStyle());
}

Result<void> CredentialStore::prepare() const {
  return orAuthUnavailable(os::prepareCredentialDir(dir_));
}

Result<StoreLock> CredentialStore::lock() const {
  BM_TRY_VOID(prepare());
  std::string lockDir = path() + ".lock";
  auto busy = [&lockDir] { return fail(std::string(kBusyText) + lockDir, ErrorKind::kStoreBusy); };
  auto created = os::createDirOnce(lockDir);
  if (!created) return busy();
  if (!*created) {
    created = takeOverIfStale(lockDir);
    if (!created || !*created) return busy();
  }
  auto made = os::inspectPath(lockDir);
  return StoreLock(std::move(lockDir), made ? std::optional<os::PathInfo>(*made) : std::nullopt);
}

// --- StoreLock -------------------------------------------------------------------------

StoreLock::StoreLock(StoreLock&& other) noexcept
    : dir_(std::move(other.dir_)), made_(other.made_), held_(std::exchange(other.held_, false)) {}

StoreLock& StoreLock::operator=(StoreLock&& other) noexcept {
  if (this != &other) {
    release();
    dir_ = std::move(other.dir_);
    made_ = other.made_;
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

void StoreLock::release() {
  if (!std::exchange(held_, false)) return;
  // Only while it is still the directory made here: a holder that outlived the stale age must
  // not remove the lock of the process that took over.
  auto current = os::inspectPath(dir_);
  if (current && (!made_ || sameObject(*made_, *current))) (void)os::removeEmptyDir(dir_);
}

Result<Credentials> CredentialStore::load() const {
  std::string file = path();
  auto info = os::inspectPath(file);
  if (!info || info->kind != os::PathInfo::Kind::kRegular) return fail(authUnavailable());
  auto sealed = os::readCredentialFile(file);
  if (!sealed) return fail(authUnavailable());
  BM_TRY(std::string plaintext, orAuthUnavailable(os::cryptCredentials(
                                    *sealed, endpoint_, os::Direction::kUnprotect, dir_)));
  WipeOnExit wipePlaintext(plaintext);
  BM_TRY(Credentials record, decodeCredentials(plaintext));
  if (record.Endpoint != endpoint_) return fail(authUnavailable());
  if (!record.Token || record.Token->accessToken.empty() || record.ClientID.empty()) {
    return fail(authUnavailable());
  }
  if (!sameOrigin(endpoint_, record.TokenURL)) return fail(authUnavailable());
  return record;
}

Result<void> CredentialStore::save(const Credentials& record) const {
  BM_TRY_VOID(prepare());
  auto plaintext = encodeCredentials(record);
  if (!plaintext) return fail(authUnavailable());
  WipeOnExit wipePlaintext(*plaintext);
  BM_TRY(std::string sealed, orAuthUnavailable(os::cryptCredentials(
                                 *plaintext, endpoint_, os::Direction::kProtect, dir_)));
  // load refuses a file over this size, and protection adds bytes to the plaintext: a record
  // that would be saved but never read back must not replace the one that can be.
  if (sealed.size() > os::kMaxCredentialBytes) return fail(authUnavailable());

  // Temporary names carry the endpoint's hash, so a temporary file left by a process that
  // died inside save can be removed here: every caller holds this endpoint's store lock, so
  // no live save of this endpoint can own one.
  std::string prefix = std::string(kTempPrefix) + sha256Hex(endpoint_) + "-";
  if (auto names = os::listDir(dir_)) {
    for (const std::string& name : *names) {
      if (name.starts_with(prefix)) {
        (void)os::removeFile(joinCleanPath(dir_, {name}, nativePathStyle()));
      }
    }
  }
  BM_TRY(std::string temp, orAuthUnavailable(os::writeNewFile(dir_, prefix, sealed)));
  auto result = orAuthUnavailable(os::replaceCredentials(temp, path()));
  (void)os::removeFile(temp);  // gone already after a successful replacement
  return result;
}

}  // namespace bm::auth
