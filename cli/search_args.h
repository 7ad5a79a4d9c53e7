// The arguments of a `search_people` call, built from field flags and an --input object.
#pragma once

#include <array>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/json/value.h"

namespace bm::cli {

// The string fields of a search, in the order the flags are defined.
inline constexpr std::array<std::string_view, 15> kSearchFields = {
    "name", "username",  "phone", "location", "state", "country", "gender",   "language",
    "work", "interests", "life",  "brand",    "info",  "text",    "report_id"};

// A field's command-line flag name: every underscore becomes a hyphen ("report-id").
std::string flagNameOf(std::string_view field);

// Reads the words after `search` into `args`, validates them and applies the refinement
// rules. Flag parser diagnostics (the failing line and the flag listing) go to `err`.
[[nodiscard]] Result<void> parseSearchArgs(const std::vector<std::string>& words, std::ostream& err,
                                           json::Object& args);

}  // namespace bm::cli
