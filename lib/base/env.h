// How code reads the environment: a function from a variable's name to its value, "" when it
// is unset, so that tests can hand in an environment of their own.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace bm {

using EnvLookup = std::function<std::string(std::string_view)>;

}  // namespace bm
