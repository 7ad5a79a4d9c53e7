// Reporter and resultData: what reaches standard output and standard error.
#include "cli/report.h"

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

int Reporter::report(int status, const std::optional<json::Value>& result,
                     std::string_view message) const {
  std::string redacted = redact(message);
  if (status == 0) {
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
