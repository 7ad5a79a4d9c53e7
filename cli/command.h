// The command line of one invocation, turned into a Command: which tool, with which
// arguments, in which output mode, under which time limit.
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/json/value.h"

namespace bm::cli {

inline constexpr std::chrono::nanoseconds kDefaultTimeout = std::chrono::seconds(150);
inline constexpr std::chrono::nanoseconds kMaxTimeout = std::chrono::minutes(10);

struct Command {
  std::string tool;   // the MCP tool to call, or "login"
  json::Object args;  // the tool's arguments
  bool json = false;  // --json: results as the JSON envelope
  bool help = false;  // --help, -h, or a lone "help"
  std::chrono::nanoseconds timeout = kDefaultTimeout;
};

struct ParsedCommand {
  Command command;             // filled as far as the scan got, also on error
  std::optional<Error> error;  // the first problem met, if any
};

// Reads the arguments (program name excluded). `err` receives only the search flag
// parser's own diagnostics.
ParsedCommand parseCommand(const std::vector<std::string>& args, std::ostream& err);

// The usage text, ending with a newline; it names the built-in default endpoint.
const std::string& usageText();

// The endpoint used when BM_MCP_ENDPOINT is empty: a setting of the build.
std::string_view defaultEndpoint();

}  // namespace bm::cli
