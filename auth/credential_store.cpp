// The credential store's record level: file names, the store lock with its stale takeover,
// the JSON file format, and load/save over the OS layer.
#include "auth/credential_store.h"

#include <array>
#include <algorithm>
#include <limits>
#include <optional>

#include "auth/app_data_dir.h"
#include "auth/auth_error.h"
#include "auth/json_fields.h"
#include "auth/origin_transport.h"
#include "lib/base/chars.h"
#include "lib/base/strings.h"
#include "lib/os/crypto.h"
#include "lib/os/files.h"
#include "lib/os/local_time.h"
#include "lib/json/reader.h"
#include "lib/json/writer.h"

namespace bm::auth {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

constexpr std::string_view kBusyText =
    "Credential store is busy or locked after interruption. If no bm process is running, "
    "remove this empty directory and run bm login: ";
// A lock directory older than this belongs to a process that died holding it.
constexpr auto kStaleLockAge = seconds(900);
constexpr auto kExpiryMargin = seconds(10);
// Longer lifetimes are recorded as this one: a token good for a century is good for ever,
// and the expiry stays far inside the clock's range (about 1678 to 2262).
constexpr std::int64_t kMaxLifetimeSeconds = 100LL * 365 * 24 * 3600;
constexpr std::string_view kTempPrefix = ".credentials-";

// --- civil time -----------------------------------------------------------------------

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

Civil civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Seconds from 1970 to 0001-01-01T00:00:00Z, the zero time.
const std::int64_t kZeroTimeSeconds = daysFromCivil(1, 1, 1) * 86400;

struct Instant {
  std::int64_t seconds;
  std::int64_t nanos;  // 0 to 999,999,999
  auto operator<=>(const Instant&) const = default;
};

// A clock reading as whole seconds and nanoseconds; the clock's whole range converts.
Instant instantOf(system_clock::time_point at) {
  std::int64_t ns = std::chrono::duration_cast<nanoseconds>(at.time_since_epoch()).count();
  std::int64_t secs = floorDiv(ns, 1'000'000'000);
  return {secs, ns - secs * 1'000'000'000};
}

// a - b, held at the int64 limits instead of wrapping.
std::int64_t subtractSaturating(std::int64_t a, std::int64_t b) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (b > 0 && a < kMin + b) return kMin;
  if (b < 0 && a > kMax + b) return kMax;
  return a - b;
}

void appendDigits(std::string& out, std::int64_t value, int width) {
  std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

// Reads exactly `width` decimal digits at `pos`.
bool readDigits(std::string_view text, std::size_t& pos, std::size_t width, int& value) {
  if (pos + width > text.size()) return false;
  value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += width;
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

bool isLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeapYear(y) ? 29 : kDays[m - 1];
}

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
      default:
        break;  // keys that match no field are ignored
    }
  }
  return true;
}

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
      case 0:
        ok = readJsonString(value, record.Endpoint);
        break;
      case 1:
        ok = readJsonString(value, record.ClientID);
        break;
      case 2:
        ok = readJsonString(value, record.TokenURL);
        break;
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
      default:
        break;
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
  return a.kind == b.kind && a.device == b.device && a.inode == b.inode &&
         a.modified == b.modified;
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
  auto guard = os::lockFile(lockDir + "-takeover", os::LockMode::kExclusive,
                            os::LockWait::kNoWait);
  if (!guard) return false;
  auto now = os::inspectPath(lockDir);
  if (!now || !isStale(*now)) return false;
  // A directory with something in it is not removed, and stays busy.
  if (!os::removeEmptyDir(lockDir)) return false;
  return os::createDirOnce(lockDir);
}

}  // namespace

// --- Timestamp and TokenRecord --------------------------------------------------------

Timestamp Timestamp::local(system_clock::time_point at) {
  Instant instant = instantOf(at);
  Timestamp t;
  t.unixSeconds = instant.seconds;
  t.nanos = static_cast<std::int32_t>(instant.nanos);
  t.utcOffsetSeconds = os::localUtcOffsetSeconds(at);
  t.zero = false;
  return t;
}

Timestamp Timestamp::localNowPlus(std::int64_t seconds) {
  seconds = std::clamp<std::int64_t>(seconds, -kMaxLifetimeSeconds, kMaxLifetimeSeconds);
  return local(system_clock::now() + std::chrono::seconds(seconds));
}

std::string Timestamp::toRfc3339() const {
  if (zero) return "0001-01-01T00:00:00Z";
  std::int64_t fraction = nanos;
  std::int64_t local = unixSeconds + utcOffsetSeconds;
  std::int64_t days = floorDiv(local, 86400);
  std::int64_t secondOfDay = local - days * 86400;
  Civil date = civilFromDays(days);

  std::string out;
  appendDigits(out, date.year, 4);
  out += '-';
  appendDigits(out, date.month, 2);
  out += '-';
  appendDigits(out, date.day, 2);
  out += 'T';
  appendDigits(out, secondOfDay / 3600, 2);
  out += ':';
  appendDigits(out, secondOfDay / 60 % 60, 2);
  out += ':';
  appendDigits(out, secondOfDay % 60, 2);
  if (fraction != 0) {
    std::string digits;
    appendDigits(digits, fraction, 9);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  if (utcOffsetSeconds == 0) {
    out += 'Z';
    return out;
  }
  int offsetMinutes = std::abs(utcOffsetSeconds) / 60;
  out += utcOffsetSeconds < 0 ? '-' : '+';
  appendDigits(out, offsetMinutes / 60, 2);
  out += ':';
  appendDigits(out, offsetMinutes % 60, 2);
  return out;
}

Result<Timestamp> Timestamp::parseRfc3339(std::string_view text) {
  auto bad = [] { return fail("not an RFC 3339 date and time"); };
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!readDigits(text, pos, 4, year) || !expect(text, pos, '-') ||
      !readDigits(text, pos, 2, month) || !expect(text, pos, '-') ||
      !readDigits(text, pos, 2, day) || !expect(text, pos, 'T') ||
      !readDigits(text, pos, 2, hour) || !expect(text, pos, ':') ||
      !readDigits(text, pos, 2, minute) || !expect(text, pos, ':') ||
      !readDigits(text, pos, 2, second)) {
    return bad();
  }
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return bad();
  }
  std::int64_t fraction = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (digits < 9) fraction = fraction * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad();
    for (int i = digits; i < 9; ++i) fraction *= 10;
  }
  int offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else {
    if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return bad();
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int offsetHours = 0, offsetMinutes = 0;
    if (!readDigits(text, pos, 2, offsetHours) || !expect(text, pos, ':') ||
        !readDigits(text, pos, 2, offsetMinutes) || offsetHours > 23 || offsetMinutes > 59) {
      return bad();
    }
    offset = sign * (offsetHours * 3600 + offsetMinutes * 60);
  }
  if (pos != text.size()) return bad();

  std::int64_t utcSeconds = daysFromCivil(year, static_cast<unsigned>(month),
                                          static_cast<unsigned>(day)) * 86400 +
                            hour * 3600 + minute * 60 + second - offset;
  Timestamp t;
  t.utcOffsetSeconds = offset;
  if (utcSeconds == kZeroTimeSeconds && fraction == 0) return t;  // the zero time
  t.unixSeconds = utcSeconds;
  t.nanos = static_cast<std::int32_t>(fraction);
  t.zero = false;
  return t;
}

bool TokenRecord::expired(system_clock::time_point now) const {
  if (expiry.isZero()) return false;
  Instant deadline{subtractSaturating(expiry.unixSeconds, kExpiryMargin.count()), expiry.nanos};
  return deadline < instantOf(now);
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
  return joinCleanPath(dir_, {sha256Hex(endpoint_) + ".json"}, kNativePathStyle);
}

Result<void> CredentialStore::prepare() const {
  return orAuthUnavailable(os::prepareCredentialDir(dir_));
}

Result<std::function<void()>> CredentialStore::lock() const {
  BM_TRY_VOID(prepare());
  std::string lockDir = path() + ".lock";
  auto busy = [&lockDir] {
    return fail(std::string(kBusyText) + lockDir, ErrorKind::kStoreBusy);
  };
  auto created = os::createDirOnce(lockDir);
  if (!created) return busy();
  if (!*created) {
    created = takeOverIfStale(lockDir);
    if (!created || !*created) return busy();
  }
  // The release removes the directory only while it is still the one made here: a holder
  // that outlived the stale age must not remove the lock of the process that took over.
  auto mine = os::inspectPath(lockDir);
  return [lockDir, mine = mine ? std::optional<os::PathInfo>(*mine) : std::nullopt] {
    auto current = os::inspectPath(lockDir);
    if (current && (!mine || sameObject(*mine, *current))) (void)os::removeEmptyDir(lockDir);
  };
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
      if (name.starts_with(prefix)) (void)os::removeFile(joinCleanPath(dir_, {name}, kNativePathStyle));
    }
  }
  BM_TRY(std::string temp, orAuthUnavailable(os::writeNewFile(dir_, prefix, sealed)));
  auto result = orAuthUnavailable(os::replaceCredentials(temp, path()));
  (void)os::removeFile(temp);  // gone already after a successful replacement
  return result;
}

}  // namespace bm::auth
