/*
 * Checks parseDuration against a table of accepted texts, each paired with its exact nanosecond
 * value, and a list of texts it must refuse. Accepted texts join signed decimal numbers to units,
 * drop any fraction below one nanosecond, and reach both int64 limits exactly. Refused texts
 * include a number with no unit other than zero, stray blanks, units in the wrong case, and sums
 * past the int64 range.
 */
#include "lib/base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace bm {
namespace {

using std::chrono::nanoseconds;

// Worked example: "1.5h2m" is 1.5 × 3600 s plus 120 s, which is 5520 s. A bare zero, signed or
// not, needs no unit, while "10" in the next test is refused.
TEST(ParseDuration, AcceptsTheDocumentedForms) {
  struct Case {
    const char* text;
    std::int64_t nanos;
  } cases[] = {
      {"90s", 90'000'000'000},
      {"1m30s", 90'000'000'000},
      {"2.5m", 150'000'000'000},
      {"10m", 600'000'000'000},
      {"600001ms", 600'001'000'000},
      {"1h", 3'600'000'000'000},
      {"1.5h2m", 5'520'000'000'000},
      {".5s", 500'000'000},
      {"5.s", 5'000'000'000},
      {"1ns", 1},
      {"3us", 3'000},
      {"3\xC2\xB5s", 3'000},
      {"3\xCE\xBCs", 3'000},
      {"+7ms", 7'000'000},
      {"-7ms", -7'000'000},
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"9223372036854775807ns", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<std::int64_t>::min()},
      {"0.0000000001s", 0},
      {"1.00000000000000000000001s", 1'000'000'000},
  };
  for (const Case& c : cases) {
    auto parsed = parseDuration(c.text);
    // ASSERT ends this test at the first refused case, since the dereference below would be
    // invalid on an error; the message says why the text was refused.
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, nanoseconds(c.nanos)) << c.text;
  }
}

// "2562048h" is just past the int64 nanosecond range, which ends near 2562047.8 hours.
// "9223372036854775807ns1ns" overflows only once its two parts are added.
TEST(ParseDuration, RefusesMalformedAndOverflowingText) {
  for (const char* text : {"", "+", "-", "s", "10", "1x", "1 s", " 1s", "1s ", ".s", "1..5s", "1S",
                           "1sec", "9223372036854775808ns", "2562048h", "9223372036854775807ns1ns",
                           "18446744073709551616ns"}) {
    EXPECT_FALSE(parseDuration(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace bm
