// A set of string-valued flags with the usual single/double hyphen syntax, its own error
// texts and a usage listing written to a diagnostics stream.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace bm::cli {

class FlagSet {
 public:
  // A setter receives the flag's value and may refuse it with an error.
  using Setter = std::function<Result<void>(const std::string& value)>;

  FlagSet(std::string name, std::ostream& diagnostics)
      : name_(std::move(name)), diagnostics_(&diagnostics) {}

  void define(std::string name, std::string usage, Setter setter);

  // Parses flags from the front of `words`: "-name value", "--name=value", "--name value";
  // stops before the first non-flag word or a lone "-", and after "--" (consumed). Returns
  // the words left over. On failure the error line (except for a help request) and the
  // usage listing are written to the diagnostics stream first.
  [[nodiscard]] Result<std::vector<std::string>> parse(const std::vector<std::string>& words);

  void printUsage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    Setter setter;
  };
  Error failure(std::string message) const;

  std::string name_;
  std::ostream* diagnostics_;
  std::vector<Flag> flags_;
};

}  // namespace bm::cli
