// parseDuration: an accepted duration written back as a count of nanoseconds reads as the
// same value; a sign only negates; whole-number components sum exactly.
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "lib/base/duration.h"

namespace {

using bm::parseDuration;

std::string asNanos(std::int64_t count) {
  // -2^63 has no positive counterpart: write its magnitude without negating the signed value.
  std::uint64_t magnitude =
      count < 0 ? ~static_cast<std::uint64_t>(count) + 1 : static_cast<std::uint64_t>(count);
  return (count < 0 ? "-" : "") + std::to_string(magnitude) + "ns";
}

// The exact sum of "<digits><unit>..." components, or -1 when the text has any other form
// (a fraction, a sign) or the sum passes 2^63 on the way.
__int128 exactWholeSum(std::string_view s) {
  static constexpr std::pair<std::string_view, std::int64_t> kUnits[] = {
      {"ns", 1},       {"us", 1000},      {"\xC2\xB5s", 1000}, {"\xCE\xBCs", 1000},
      {"ms", 1000000}, {"s", 1000000000}, {"m", 60000000000},  {"h", 3600000000000}};
  const __int128 limit = static_cast<__int128>(1) << 63;
  __int128 total = 0;
  if (s.empty()) return -1;
  while (!s.empty()) {
    __int128 whole = 0;
    std::size_t digits = 0;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') {
      whole = whole * 10 + (s[digits] - '0');
      if (whole > limit) return -1;
      ++digits;
    }
    if (digits == 0) return -1;
    s.remove_prefix(digits);
    std::size_t unitLength = 0;
    while (unitLength < s.size() && !(s[unitLength] >= '0' && s[unitLength] <= '9') &&
           s[unitLength] != '.')
      ++unitLength;
    std::int64_t factor = 0;
    for (const auto& [name, nanos] : kUnits)
      if (name == s.substr(0, unitLength)) factor = nanos;
    if (factor == 0) return -1;
    s.remove_prefix(unitLength);
    total += whole * factor;
    if (total > limit) return -1;
  }
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = bm::fuzz::asText(data, size);
  auto parsed = parseDuration(text);

  __int128 exact = exactWholeSum(text);
  if (exact >= 0) {
    // Whole-number components: accepted exactly when the sum fits, and then equal to it.
    FUZZ_CHECK(parsed.has_value() == (exact < (static_cast<__int128>(1) << 63)));
    if (parsed) FUZZ_CHECK(static_cast<__int128>(parsed->count()) == exact);
  }
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().message().empty());
    return 0;
  }

  auto again = parseDuration(asNanos(parsed->count()));
  FUZZ_CHECK(again.has_value() && *again == *parsed);

  if (!text.empty() && text[0] != '-' && text[0] != '+') {
    auto negated = parseDuration("-" + std::string(text));
    FUZZ_CHECK(negated.has_value() && negated->count() == -parsed->count());
    auto plus = parseDuration("+" + std::string(text));
    FUZZ_CHECK(plus.has_value() && *plus == *parsed);
  }
  return 0;
}
