// Reading JSON members into fields the way the credential file and the token endpoint's
// answer are read: a member name matches its field exactly or, failing that, without regard
// to letter case; a null leaves the field as it was; any other wrong type is a failure.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/json/value.h"

namespace bm::auth {

// The index of the field `name` stands for: the field of exactly that name, else the first
// one equal to it without regard to case; -1 when none.
int matchField(std::string_view name, std::span<const std::string_view> fields);

// False when `value` is neither a string nor null.
[[nodiscard]] bool readJsonString(const json::Value& value, std::string& out);

// False unless `value` is null or a number written as a plain signed 64-bit integer (no
// fraction, no exponent; read with json::Numbers::kExactText to see the text).
[[nodiscard]] bool readJsonInt64(const json::Value& value, std::int64_t& out);

}  // namespace bm::auth
