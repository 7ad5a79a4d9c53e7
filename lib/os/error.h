// The OS layer's failures are neutral values: they tell that an operation failed, never why
// in words meant for the user. Each caller maps them to its own texts.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace bm::os {

// The one failure of the files and locks (files.h) and of data protection (crypto.h).
inline constexpr std::string_view kStorageFailedText = "os: storage operation failed";

inline Error storageFailed() { return Error(std::string(kStorageFailedText)); }

}  // namespace bm::os
