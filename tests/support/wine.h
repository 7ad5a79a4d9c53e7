// Whether the tests run under Wine, whose WinHTTP differs from Windows' in ways a few cases
// cannot pass (each says which), and the reasons those cases give when they skip.
#pragma once

namespace bm::testing {

bool underWine();  // false on every system but Windows, where it asks ntdll

inline constexpr const char* kWineChunkDelay =
    "Wine's WinHTTP hands over a chunk only once the next one has begun";

}  // namespace bm::testing
