// FlagSet: one word at a time, the first failure wins.
#include "cli/flag_set.h"

#include <algorithm>

#include "lib/base/quote.h"

namespace bm::cli {

// Flags keep definition order. Lookup finds the first match, so a duplicate name is shadowed by
// its earlier definition.
void FlagSet::define(std::string name, std::string usage, Setter setter) {
  flags_.push_back({std::move(name), std::move(usage), std::move(setter)});
}

void FlagSet::printUsage() const {
  std::vector<const Flag*> sorted;
  sorted.reserve(flags_.size());
  for (const Flag& flag : flags_) sorted.push_back(&flag);
  // Pointers are sorted by name so the listing is alphabetical without reordering flags_.
  std::ranges::sort(sorted, {}, &Flag::name);
  std::string text = "Usage of " + name_ + ":\n";
  for (const Flag* flag : sorted)
    text += "  -" + flag->name + " value\n    \t" + flag->usage + "\n";
  *diagnostics_ << text;
}

// Writes the message, then the usage listing, and returns the message as the Error.
Error FlagSet::failure(std::string message) const {
  *diagnostics_ << message << '\n';
  printUsage();
  return Error(std::move(message));
}

Result<std::vector<std::string>> FlagSet::parse(const std::vector<std::string>& words) {
  std::size_t next = 0;
  while (next < words.size()) {
    const std::string& word = words[next];
    // A word shorter than two characters (such as "-") or one not starting with a hyphen ends the
    // flags and stays in the leftovers.
    if (word.size() < 2 || word[0] != '-') break;
    std::size_t hyphens = 1;
    if (word[1] == '-') {
      hyphens = 2;
      if (word.size() == 2) {  // "--" ends the flags and is consumed
        ++next;
        break;
      }
    }
    std::string name = word.substr(hyphens);
    // Rejects words like "---x" or "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(failure("bad flag syntax: " + word));
    }
    ++next;
    bool hasValue = false;
    std::string value;
    // The search starts at 1 because name[0] is known not to be "=". "--name=Jane" gives name
    // "name" and value "Jane"; "--name=" gives an empty value that still counts as present.
    if (std::size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto flag = std::ranges::find(flags_, name, &Flag::name);
    if (flag == flags_.end()) {
      // help and h act only when not defined: usage is printed, but no error line.
      if (name == "help" || name == "h") {
        printUsage();
        return fail("flag: help requested");
      }
      return fail(failure("flag provided but not defined: -" + name));
    }
    // The next word is taken as the value whatever it looks like, so "-name -x" sets name to "-x".
    if (!hasValue && next < words.size()) {
      value = words[next++];
      hasValue = true;
    }
    if (!hasValue) return fail(failure("flag needs an argument: -" + name));
    if (auto set = flag->setter(value); !set) {
      return fail(failure("invalid value " + quote(value) + " for flag -" + name + ": " +
                          set.error().message()));
    }
  }
  // Returns the words after the last consumed flag, or after a consumed "--".
  return std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(next), words.end());
}

}  // namespace bm::cli
