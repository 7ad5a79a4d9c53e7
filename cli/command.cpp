// parseCommand: the scan for global options, then the command word table.
#include "cli/command.h"

#include <algorithm>
#include <array>

#include "cli/search_args.h"
#include "lib/base/duration.h"
#include "lib/base/quote.h"
#include "lib/base/strings.h"

#ifndef BM_DEFAULT_ENDPOINT
#error "BM_DEFAULT_ENDPOINT must be defined by the build"
#endif

namespace bm::cli {
namespace {

// One message serves every timeout rejection: unparsable, zero, negative or too long.
constexpr std::string_view kTimeoutRange = "--timeout must be >0 and <=10m";

// True when `arg` names a search flag that takes its value from the next argument: no "=",
// a leading hyphen, and, once every leading hyphen is gone, "input" or a field's flag name.
bool isSearchValueFlag(std::string_view arg) {
  // A flag with "=" carries its value inline, so it does not consume the next argument.
  if (arg.empty() || arg[0] != '-' || arg.find('=') != std::string_view::npos) return false;
  // All leading hyphens are stripped, so "-name", "--name" and "---name" all give "name"; a lone
  // "-" gives an empty name and matches nothing.
  std::string_view name =
      arg.substr(arg.find_first_not_of('-') == std::string_view::npos ? arg.size()
                                                                      : arg.find_first_not_of('-'));
  if (name == "input") return true;
  return std::ranges::any_of(kSearchFields,
                             [&](std::string_view field) { return flagNameOf(field) == name; });
}

Result<std::chrono::nanoseconds> parseTimeout(std::string_view value) {
  auto parsed = parseDuration(value);
  // The upper bound is inclusive: exactly kMaxTimeout (10 minutes) passes, anything longer fails.
  if (!parsed || *parsed <= std::chrono::nanoseconds::zero() || *parsed > kMaxTimeout) {
    return fail(std::string(kTimeoutRange));
  }
  return *parsed;
}

// Words from index `from` on, joined by single spaces; if `from` is at or past the end, the result
// is empty.
std::string joinWords(const std::vector<std::string>& words, std::size_t from) {
  std::string text;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) text += ' ';
    text += words[i];
  }
  return text;
}

// Maps the collected words to the tool and its arguments.
std::optional<Error> selectCommand(const std::vector<std::string>& words, std::ostream& err,
                                   Command& command) {
  if (words.empty()) return Error("a command is required");
  const std::string& first = words[0];
  // further counts the words after the command word.
  std::size_t further = words.size() - 1;
  if (first == "login" || first == "whoami") {
    // The tool is recorded before the argument check, so a failed command still names its tool.
    command.tool = first;
    if (further > 0) return Error(first + " takes no arguments");
    return std::nullopt;
  }
  if (first == "parse") {
    command.tool = "parse_query";
    // All remaining words are joined, so an unquoted `bm parse Jane in Paris` sends "Jane in
    // Paris".
    std::string text = joinWords(words, 1);
    if (isBlank(text)) return Error("text or handle is required");
    command.args.set("text", json::Value(std::move(text)));
    return std::nullopt;
  }
  if (first == "lookup") {
    command.tool = "lookup_handle";
    // The blank check comes first, so a bare `lookup` gets the "required" message; after it
    // passes, words[1] exists.
    if (isBlank(joinWords(words, 1))) return Error("text or handle is required");
    if (further > 1) return Error("lookup takes one known handle");
    command.args.set("handle", json::Value(words[1]));
    return std::nullopt;
  }
  // "search status" is matched before plain search and needs exactly three words. standing and
  // wait_s are fixed at false and 0.
  if (first == "search" && further >= 1 && words[1] == "status") {
    command.tool = "report_status";
    if (words.size() != 3 || isBlank(words[2])) return Error("search status requires REPORT_ID");
    command.args.set("report_id", json::Value(words[2]));
    command.args.set("standing", json::Value(false));
    command.args.set("wait_s", json::Value::fromInt(0));
    return std::nullopt;
  }
  if (first == "search") {
    command.tool = "search_people";
    std::vector<std::string> rest(words.begin() + 1, words.end());
    // The search parser writes straight into command.args and reports its own diagnostics to err.
    auto parsed = parseSearchArgs(rest, err, command.args);
    if (!parsed) return parsed.error();
    return std::nullopt;
  }
  return Error("unknown command " + quote(first));
}

}  // namespace

std::string_view defaultEndpoint() { return BM_DEFAULT_ENDPOINT; }

const std::string& usageText() {
  // Built once on first use, with the build's default endpoint embedded in the text.
  static const std::string text =
      std::string(
          "Usage: bm [--json] [--timeout 150s] COMMAND\n"
          "  login                          Sign in through the browser; no search or purchase\n"
          "  whoami                         Account, subscription, canSearch and report credits\n"
          "  parse TEXT                     Parse and clarify only; does not search\n"
          "  lookup HANDLE                  Check a known handle; existence is not identity\n"
          "  search [--name NAME ...] [--input JSON] [--report-id ID]\n"
          "                                 Without report-id: NEW search, spends search quota\n"
          "                                 With report-id: refine; send changes, \"\" clears "
          "fields\n"
          "  search status REPORT_ID        Hosted report status; no purchase or report read\n"
          "Search string flags: name, username, phone, location, state, country, gender,\n"
          "  language, work, interests, life, brand, info, text, report-id.\n"
          "--input accepts the full search_people argument object (answer, picked, asked,\n"
          "  networks, cards_per_network included). Duplicate flag/input keys are rejected.\n"
          "Examples: bm whoami --json; bm parse 'Jane in Paris'; bm lookup known_handle\n"
          "  bm search --name Jane; bm search --report-id REPORT_ID --location ''\n"
          "  bm search status REPORT_ID --json\n"
          "Connects to ") +
      std::string(defaultEndpoint()) + ".\n" +
      "Run bm login to authorize. BM_MCP_ACCESS_TOKEN overrides saved credentials.\n";
  return text;
}

ParsedCommand parseCommand(const std::vector<std::string>& args, std::ostream& err) {
  ParsedCommand parsed;
  Command& command = parsed.command;
  std::vector<std::string> words;
  // Re-evaluated on every pass because words grows. It is already true after a lone "search",
  // which lets flags that precede "status" be read as search flags.
  auto searchMode = [&] {
    return !words.empty() && words[0] == "search" && (words.size() < 2 || words[1] != "status");
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // After "--", every remaining argument is a command word, even "--json" or "--timeout". In
    // search mode the "--" itself is kept so the search flag parser also stops there.
    if (arg == "--") {
      if (searchMode()) words.push_back(arg);
      words.insert(words.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    // This check runs before the global options, so in `bm search --name --json` the "--json"
    // becomes the name. If the flag is last it is pushed alone, leaving the search parser to
    // reject it.
    if (searchMode() && isSearchValueFlag(arg)) {
      // The next argument is this field's value, whatever it looks like.
      words.push_back(arg);
      if (i + 1 < args.size()) words.push_back(args[++i]);
      continue;
    }
    // "help" counts only as the sole argument, so `bm parse help` parses the word.
    if (arg == "--help" || arg == "-h" || (arg == "help" && args.size() == 1)) {
      command.help = true;
      continue;
    }
    if (arg == "--json") {
      command.json = true;
      continue;
    }
    // Both the spaced and the "=" forms are accepted; when repeated, the last valid value wins
    // because each overwrites command.timeout.
    if (arg == "--timeout" || arg.starts_with("--timeout=")) {
      std::string_view value;
      if (arg == "--timeout") {
        if (i + 1 >= args.size()) {
          parsed.error = Error("--timeout requires a duration");
          return parsed;
        }
        value = args[++i];
      } else {
        value = std::string_view(arg).substr(std::string_view("--timeout=").size());
      }
      auto timeout = parseTimeout(value);
      if (!timeout) {
        parsed.error = timeout.error();
        return parsed;
      }
      command.timeout = *timeout;
      continue;
    }
    words.push_back(arg);
  }

  // A help request skips command selection, so no command error is reported; a bad --timeout has
  // already returned by then.
  if (command.help) return parsed;
  parsed.error = selectCommand(words, err, command);
  return parsed;
}

}  // namespace bm::cli
