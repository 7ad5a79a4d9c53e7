// Reporter and resultData: what reaches standard output and standard error.
#include "cli/report.h"

#include <cctype>
#include <cerrno>
#include <system_error>

#include "lib/base/strings.h"
#include "lib/json/reader.h"
#include "lib/json/writer.h"

namespace bm::cli {

std::string Reporter::redact(std::string_view message) const {
  std::string text(message);
  if (!tokenInUse_.empty()) text = replaceAll(text, tokenInUse_, kRedacted);
  std::string raw = env_("BM_MCP_ACCESS_TOKEN");
  if (!isBlank(raw)) text = replaceAll(text, raw, kRedacted);
  return text;
}

bool isNewSearch(const Command& command) {
  return command.tool == "search_people" && !command.args.contains("report_id");
}

int Reporter::report(int status, const std::optional<json::Value>& result,
                     std::string_view message) const {
  std::string redacted = redact(message);
  errno = 0;
  if (status == kExitOk) {
    if (command_.json) {
      // The envelope keeps its member order; the result inside is written like any map.
      std::string line = "{\"tool\":" + json::quoteString(command_.tool) + ",\"ok\":true";
      bool written = true;
      if (result) {
        auto text = json::write(*result, {.sortKeys = true});
        written = text.has_value();
        if (written) line += ",\"result\":" + *text;
      }
      if (written) out_ << line << "}\n" << std::flush;
    } else if (result) {
      auto text = json::write(*result, {.sortKeys = true, .indent = 2});
      if (text) out_ << *text << '\n' << std::flush;
    }
  }
  if (!redacted.empty()) err_ << redacted << '\n' << std::flush;
  if (!out_) {
    std::string cause = errno != 0 ? std::generic_category().message(errno) : "write failed";
    if (!cause.empty()) {
      cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
    }
    bool lostReport = isNewSearch(command_);
    err_ << "writing the result: " << cause << (lostReport ? kFailedSearchSuffix : "") << '\n'
         << std::flush;
    return lostReport ? kExitOutcomeUnknown : kExitCallFailed;
  }
  return status;
}

std::optional<json::Value> resultData(const mcp::ToolResult& result) {
  if (result.structuredContent) {
    // The server's numbers are double-precision values: 1.10 prints as 1.1, 1e2 as 100.
    auto text = json::write(*result.structuredContent);
    if (!text) return result.structuredContent;
    auto asDoubles = json::parse(*text, {.numbers = json::Numbers::kDouble});
    if (!asDoubles) return result.structuredContent;
    return std::move(*asDoubles);
  }
  std::string joined;
  bool first = true;
  for (const json::Value& item : result.content) {
    if (!item.isObject()) continue;
    const json::Value* type = item.asObject().find("type");
    if (type == nullptr || !type->isString() || type->asString() != "text") continue;
    const json::Value* text = item.asObject().find("text");
    if (!first) joined += '\n';
    first = false;
    if (text != nullptr && text->isString()) joined += text->asString();
  }
  auto parsed = json::parse(joined, {.numbers = json::Numbers::kDouble});
  if (!parsed) return json::Value(std::move(joined));
  if (parsed->isNull()) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace bm::cli
