// The single exit of an invocation: redacts the message, prints the result and the
// message, and returns the exit status. Also turns a tool result into printable data.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "cli/command.h"
#include "lib/base/env.h"
#include "lib/json/rewrite.h"
#include "lib/json/value.h"
#include "lib/mcp/tool_result.h"

namespace bm::cli {

inline constexpr std::string_view kRedacted = "[redacted]";

// Exit statuses a calling program can rely on.
enum ExitStatus : int {
  kExitOk = 0,
  kExitUsage = 2,
  kExitAuthorization = 3,
  kExitCallFailed = 4,
  kExitToolError = 5,
  kExitOutcomeUnknown = 6,
};

// Follows the message of a NEW search whose outcome is not known.
inline constexpr std::string_view kFailedSearchSuffix =
    " Outcome unknown; do not repeat a NEW search. Preserve any report_id; inspect "
    "search_history in your authorized MCP runtime before starting another search.";

// A search without a report id: it spends quota.
bool isNewSearch(const Command& command);

// What a successful call prints: one JSON value kept as text, and how its numbers are read.
// Read as doubles, they all keep their text instead when one lies beyond a double's range.
struct ResultData {
  json::RawValue value;
  json::Numbers numbers = json::Numbers::kDouble;

  // A value of bm's own (numbers as they stand).
  static ResultData of(const json::Value& value);
  // Writes it in the given form, in pieces.
  [[nodiscard]] Result<void> write(const json::WriteOptions& options, const json::Sink& sink) const;
  [[nodiscard]] Result<std::string> write(const json::WriteOptions& options) const;
};

class Reporter {
 public:
  // `tokenInUse` is read at each report, so a token chosen after construction is redacted.
  Reporter(const std::string& tokenInUse, EnvLookup env, Command command, std::ostream& out,
           std::ostream& err)
      : tokenInUse_(tokenInUse),
        env_(std::move(env)),
        command_(std::move(command)),
        out_(out),
        err_(err) {}

  // Writes the result (JSON envelope with --json, indented JSON otherwise; only for status
  // 0) to the output stream, then the redacted message to the error stream. Returns status,
  // unless the result could not be written: then the call's outcome is lost to the caller,
  // which is told so, and the status is that of a failed call (or of an unknown outcome, for
  // a NEW search, whose report id is lost with the result).
  int report(int status, const std::optional<ResultData>& result, std::string_view message) const;

  std::string redact(std::string_view message) const;

 private:
  const std::string& tokenInUse_;
  EnvLookup env_;
  Command command_;
  std::ostream& out_;
  std::ostream& err_;
};

// The structured content when present; else the text items joined by newlines, read as one
// JSON value (absent for the literal null), or passed on as a string when it is not JSON.
// Numbers are read as double-precision values (1.10 prints as 1.1, 1e2 as 100), unless one in
// the structured content lies beyond a double's range: then all keep their text.
std::optional<ResultData> resultData(const mcp::ToolResult& result);

}  // namespace bm::cli
