// Timestamps: civil-date arithmetic over the whole RFC 3339 range, and the RFC 3339 codec.
#include "auth/timestamp.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "lib/os/local_time.h"

namespace bm::auth {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

// Longer lifetimes are recorded as this one: a token good for a century is good for ever,
// and the expiry stays far inside the clock's range (about 1678 to 2262).
constexpr std::int64_t kMaxLifetimeSeconds = 100LL * 365 * 24 * 3600;

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February are counted as the last months of the year before, so a leap day falls at
  // the end of a counted year; 2024-02-29 is handled as year 2023.
  y -= m <= 2;
  // Floors the division for negative years: y = -1 gives (-1 - 399) / 400 = -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year counted from March 1: m = 3 gives (0 + 2) / 5 = 0, and m = 1 gives (1530 + 2)
  // / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Traced for 1970-01-01: y = 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080
  // - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

// Inverse of daysFromCivil; the same March-based year is rebuilt, then turned back into a calendar
// year.
Civil civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so mp 10 and 11 are January and February.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// Rounds toward negative infinity where C++ division truncates: floorDiv(-1, 86400) is -1, not 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Seconds from 1970 to 0001-01-01T00:00:00Z, the zero time.
const std::int64_t kZeroTimeSeconds = daysFromCivil(1, 1, 1) * 86400;

struct Instant {
  std::int64_t seconds;
  std::int64_t nanos;  // 0 to 999,999,999
  // Comparing seconds then nanos orders instants correctly only because nanos stays within 0 to
  // 999,999,999.
  auto operator<=>(const Instant&) const = default;
};

// A clock reading as whole seconds and nanoseconds; the clock's whole range converts.
Instant instantOf(system_clock::time_point at) {
  std::int64_t ns = std::chrono::duration_cast<nanoseconds>(at.time_since_epoch()).count();
  // Floor division keeps the nanosecond part non-negative: ns = -1 gives secs = -1 and nanos
  // 999,999,999.
  std::int64_t secs = floorDiv(ns, 1'000'000'000);
  return {secs, ns - secs * 1'000'000'000};
}

// a - b, held at the int64 limits instead of wrapping.
std::int64_t subtractSaturating(std::int64_t a, std::int64_t b) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Tests against the limit before subtracting, so the int64 arithmetic itself never overflows.
  if (b > 0 && a < kMin + b) return kMin;
  if (b < 0 && a > kMax + b) return kMax;
  return a - b;
}

void appendDigits(std::string& out, std::int64_t value, int width) {
  std::string digits = std::to_string(value);
  // The width is only a minimum: month 3 becomes "03", while a five-digit year is written whole.
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

// Reads exactly `width` decimal digits at `pos`.
bool readDigits(std::string_view text, std::size_t& pos, std::size_t width, int& value) {
  // Checks the bounds before any character is read, so short text fails instead of reading past
  // its end.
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

// 1900 is not a leap year; 2000 is.
bool isLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeapYear(y) ? 29 : kDays[m - 1];
}

}  // namespace

// Keeps the UTC instant and records the local offset that applies at that instant.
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
  // Clamping to a century keeps now + seconds inside the clock's range even for huge lifetimes.
  seconds = std::clamp<std::int64_t>(seconds, -kMaxLifetimeSeconds, kMaxLifetimeSeconds);
  return local(system_clock::now() + std::chrono::seconds(seconds));
}

std::string Timestamp::toRfc3339() const {
  if (zero) return "0001-01-01T00:00:00Z";
  std::int64_t fraction = nanos;
  // The offset moves the instant onto the local wall clock before it is split into date and time
  // of day.
  std::int64_t local = unixSeconds + utcOffsetSeconds;
  // Floor division keeps secondOfDay in 0 to 86399 even before 1970.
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
    // Padded to nine digits, then trailing zeros are dropped: 500,000,000 nanoseconds is written
    // ".5".
    appendDigits(digits, fraction, 9);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  // A zero offset is written as Z rather than +00:00.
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
  // Every field has a fixed width, so "2024-1-05T..." fails.
  if (!readDigits(text, pos, 4, year) || !expect(text, pos, '-') ||
      !readDigits(text, pos, 2, month) || !expect(text, pos, '-') ||
      !readDigits(text, pos, 2, day) || !expect(text, pos, 'T') ||
      !readDigits(text, pos, 2, hour) || !expect(text, pos, ':') ||
      !readDigits(text, pos, 2, minute) || !expect(text, pos, ':') ||
      !readDigits(text, pos, 2, second)) {
    return bad();
  }
  // The day is checked against the month's real length: 2023-02-29 and a leap second of 60 are
  // both refused.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return bad();
  }
  std::int64_t fraction = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are consumed but dropped, which truncates to nanoseconds.
      if (digits < 9) fraction = fraction * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad();
    // Scales a short fraction up to nanoseconds: ".5" becomes 500,000,000.
    for (int i = digits; i < 9; ++i) fraction *= 10;
  }
  int offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else {
    // A zone is required; a time with neither Z nor a signed offset is refused.
    if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return bad();
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int offsetHours = 0, offsetMinutes = 0;
    if (!readDigits(text, pos, 2, offsetHours) || !expect(text, pos, ':') ||
        !readDigits(text, pos, 2, offsetMinutes) || offsetHours > 23 || offsetMinutes > 59) {
      return bad();
    }
    // "+02:00" gives 7200, which is subtracted below: 12:00+02:00 becomes 10:00 UTC.
    offset = sign * (offsetHours * 3600 + offsetMinutes * 60);
  }
  // Trailing text of any kind is refused.
  if (pos != text.size()) return bad();

  std::int64_t utcSeconds =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second - offset;
  Timestamp t;
  t.utcOffsetSeconds = offset;
  // The zero time stays flagged as zero, so it is written back as "0001-01-01T00:00:00Z" whatever
  // offset it was parsed with.
  if (utcSeconds == kZeroTimeSeconds && fraction == 0) return t;  // the zero time
  t.unixSeconds = utcSeconds;
  t.nanos = static_cast<std::int32_t>(fraction);
  t.zero = false;
  return t;
}

bool Timestamp::lessThanAfter(system_clock::time_point now, std::chrono::seconds margin) const {
  // Expiry 100 s and margin 10 s give a deadline of 90 s, so a now of 95 s reports true.
  Instant deadline{subtractSaturating(unixSeconds, margin.count()), nanos};
  return deadline < instantOf(now);
}

}  // namespace bm::auth
