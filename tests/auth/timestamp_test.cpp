// Timestamps as the credential files hold them: RFC 3339 written with the time's own offset,
// read strictly, over the whole range a file may hold.
#include "auth/timestamp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.h"

namespace bm::auth {
namespace {

using bm::testing::IsOk;

TEST(Timestamp, WritesRfc3339WithTheTimesOwnOffset) {
  // Builds a non-zero timestamp straight from its fields so the writer is tested apart from the
  // parser. The offset is in seconds east of UTC: 7200 renders as +02:00 and moves 22:13:20 to
  // 00:13:20 on the next day.
  auto at = [](std::int64_t secs, std::int32_t nanos, int offset) {
    Timestamp t;
    t.unixSeconds = secs;
    t.nanos = nanos;
    t.utcOffsetSeconds = offset;
    t.zero = false;
    return t;
  };
  // A default Timestamp is the zero value and writes as year 1, midnight UTC.
  EXPECT_EQ(Timestamp{}.toRfc3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(at(1700000000, 0, 0).toRfc3339(), "2023-11-14T22:13:20Z");
  // Trailing zeros of the fraction are dropped: 500000000 ns writes as ".5" and 1000 ns as
  // ".000001".
  EXPECT_EQ(at(1700000000, 500000000, 0).toRfc3339(), "2023-11-14T22:13:20.5Z");
  EXPECT_EQ(at(1700000000, 123456789, 7200).toRfc3339(), "2023-11-15T00:13:20.123456789+02:00");
  EXPECT_EQ(at(1700000000, 1000, -34200).toRfc3339(), "2023-11-14T12:43:20.000001-09:30");
  // Negative Unix seconds give dates before 1970; -1 is one second before the epoch.
  EXPECT_EQ(at(-1, 0, 0).toRfc3339(), "1969-12-31T23:59:59Z");
}

TEST(Timestamp, ParsesRfc3339Strictly) {
  const std::pair<const char*, const char*> roundTrips[] = {
      {"2023-11-14T22:13:20Z", "2023-11-14T22:13:20Z"},
      {"2023-11-15T00:13:20.123456789+02:00", "2023-11-15T00:13:20.123456789+02:00"},
      {"2024-02-29T23:59:59.100-05:00", "2024-02-29T23:59:59.1-05:00"},
      {"2023-11-14T22:13:20+00:00", "2023-11-14T22:13:20Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      // The whole RFC 3339 range, far beyond the clock's 1678 to 2262.
      {"0000-01-01T00:00:00+23:59", "0000-01-01T00:00:00+23:59"},
      {"9999-12-31T23:59:59.999999999-23:59", "9999-12-31T23:59:59.999999999-23:59"},
      {"1600-02-29T12:00:00Z", "1600-02-29T12:00:00Z"},
  };
  // Each pair is parsed and then written again; the second text is what comes back, so ".100"
  // returns as ".1" and "+00:00" returns as "Z".
  for (const auto& [text, written] : roundTrips) {
    auto t = Timestamp::parseRfc3339(text);
    ASSERT_THAT(t, IsOk()) << text;
    EXPECT_EQ(t->toRfc3339(), written);
  }
  // Parsing the text of the zero time gives a timestamp marked zero, the same as Timestamp{}.
  EXPECT_TRUE(Timestamp::parseRfc3339("0001-01-01T00:00:00Z")->isZero());
  // unixSeconds holds the instant whatever the offset: 22:13:20 at +02:00 equals 20:13:20 UTC.
  EXPECT_EQ(Timestamp::parseRfc3339("2023-11-14T22:13:20+02:00")->unixSeconds,
            Timestamp::parseRfc3339("2023-11-14T20:13:20Z")->unixSeconds);
  // Refused: a missing T or offset, fields out of range, Feb 29 in a non-leap year, an empty
  // fraction, an offset without a colon or of 24 hours, trailing text, and years that are
  // two-digit, five-digit or signed.
  for (const char* bad :
       {"", "2023-11-14", "2023-11-14 22:13:20Z", "2023-11-14T22:13:20", "2023-13-01T00:00:00Z",
        "2023-02-29T00:00:00Z", "2023-11-14T24:00:00Z", "2023-11-14T22:60:00Z",
        "2023-11-14T22:13:60Z", "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20+0200",
        "2023-11-14T22:13:20+24:00", "2023-11-14T22:13:20Zjunk", "23-11-14T22:13:20Z",
        "+10000-01-01T00:00:00Z", "-0001-01-01T00:00:00Z"}) {
    EXPECT_FALSE(Timestamp::parseRfc3339(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace bm::auth
