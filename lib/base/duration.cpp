// parseDuration: sign, components, units and 64-bit overflow.
#include "lib/base/duration.h"

#include <cstdint>
#include <string>
#include <utility>

#include "lib/base/chars.h"
#include "lib/base/quote.h"

namespace bm {
namespace {

// The bound is 2^63 nanoseconds. That is one past the largest positive int64 and exactly the size
// of the most negative one, so intermediate values may reach it and only the sign decides at the
// end.
constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;

struct Unit {
  std::string_view name;
  std::uint64_t nanos;
};
// Names are matched exactly. The two escaped names also map to 1000 nanoseconds.
constexpr Unit kUnits[] = {
    {"ns", 1},       {"us", 1000},      {"\xC2\xB5s", 1000}, {"\xCE\xBCs", 1000},
    {"ms", 1000000}, {"s", 1000000000}, {"m", 60000000000},  {"h", 3600000000000},
};

}  // namespace

Result<std::chrono::nanoseconds> parseDuration(std::string_view original) {
  // Every error message quotes the whole input, not just the component that failed.
  auto invalid = [&](std::string_view why) {
    return fail("time: " + std::string(why) + " " + quote(original));
  };
  std::string_view s = original;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only a bare "0" may omit the unit. "0s" goes through the loop like any other component.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid("invalid duration");

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isAsciiDigit(s[0]))) return invalid("invalid duration");
    // Integer part.
    std::uint64_t whole = 0;
    std::size_t start = s.size();
    while (!s.empty() && isAsciiDigit(s[0])) {
      // This is checked before multiplying so whole*10 cannot wrap, and the check after the add
      // catches a value just past 2^63.
      if (whole > kLimit / 10) return invalid("invalid duration");
      whole = whole * 10 + static_cast<std::uint64_t>(s[0] - '0');
      if (whole > kLimit) return invalid("invalid duration");
      s.remove_prefix(1);
    }
    bool hasWhole = start != s.size();
    // Fraction: digits past 63 bits of precision are read and dropped.
    std::uint64_t fraction = 0;
    double scale = 1;
    bool hasFraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t fracStart = s.size();
      bool overflow = false;
      while (!s.empty() && isAsciiDigit(s[0])) {
        std::uint64_t digit = static_cast<std::uint64_t>(s[0] - '0');
        s.remove_prefix(1);
        if (overflow) continue;
        // Once the fraction would pass 2^63, later digits are consumed but ignored and scale stops
        // growing, so fraction/scale stays the value of the digits kept.
        if (fraction > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t next = fraction * 10 + digit;
        if (next > kLimit) {
          overflow = true;
          continue;
        }
        fraction = next;
        scale *= 10;
      }
      hasFraction = fracStart != s.size();
    }
    if (!hasWhole && !hasFraction) return invalid("invalid duration");
    std::size_t unitLength = 0;
    // The unit runs up to the next digit or dot, so "1m30s" splits into "1m" and "30s".
    while (unitLength < s.size() && s[unitLength] != '.' && !isAsciiDigit(s[unitLength]))
      ++unitLength;
    if (unitLength == 0) return invalid("missing unit in duration");
    std::string_view unitName = s.substr(0, unitLength);
    s.remove_prefix(unitLength);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == unitName) unit = &u;
    }
    if (unit == nullptr) {
      return fail("time: unknown unit " + quote(unitName) + " in duration " + quote(original));
    }
    // For "1.5h", whole 1 becomes 3600000000000. Fraction 5 with scale 10 then adds
    // 5*(3600000000000/10) = 1800000000000, giving 5400000000000 ns. The fractional part is
    // computed in double and truncated by the cast.
    if (whole > kLimit / unit->nanos) return invalid("invalid duration");
    whole *= unit->nanos;
    if (fraction > 0) {
      whole += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                          (static_cast<double>(unit->nanos) / scale));
      if (whole > kLimit) return invalid("invalid duration");
    }
    // total and whole each stay at most 2^63, so their sum fits in 64 bits before this check.
    total += whole;
    if (total > kLimit) return invalid("invalid duration");
  }
  if (negative) {
    // -2^63 is representable; negate in unsigned arithmetic to reach it.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(~total + 1));
  }
  // A positive result must fit int64, so 2^63 itself is accepted only when negated above.
  if (total > kLimit - 1) return invalid("invalid duration");
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace bm
