// Duration text such as "90s", "1m30s" or "2.5m", as accepted by --timeout.
#pragma once

#include <chrono>
#include <string_view>

#include "lib/base/error.h"

namespace bm {

// Reads an optional sign and one or more <number><unit> components, units ns, us, µs, μs, ms,
// s, m and h; a lone "0" (optionally signed) is zero. Fails on an empty text, a missing or
// unknown unit, or a value outside the signed 64-bit nanosecond range.
[[nodiscard]] Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

}  // namespace bm
