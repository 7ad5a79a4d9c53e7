// OS layer, the local clock: what the system's time-zone rules say about an instant.
#pragma once

#include <chrono>

namespace bm::os {

// The local time zone's offset from UTC, in seconds east, at the instant `at`.
int localUtcOffsetSeconds(std::chrono::system_clock::time_point at);

}  // namespace bm::os
