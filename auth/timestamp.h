// A stored point in time and its RFC 3339 text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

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

  // Whether this instant lies less than `margin` after `now` (or before it). Exact over the
  // whole range; the zero value is taken as its instant, so callers check isZero() first.
  bool lessThanAfter(std::chrono::system_clock::time_point now, std::chrono::seconds margin) const;
};

}  // namespace bm::auth
