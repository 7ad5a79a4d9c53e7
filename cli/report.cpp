// Reporter and resultData: what reaches standard output and standard error.
#include "cli/report.h"

#include <cerrno>

#include "lib/base/strings.h"
#include "lib/json/reader.h"
#include "lib/json/writer.h"

namespace bm::cli {

// Replaces every occurrence of the token in use, and of the BM_MCP_ACCESS_TOKEN value, with
// kRedacted. The token is read through the stored reference, so it is current at each call. An
// empty token in use and a blank environment value are skipped.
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

// Writes the value to text and keeps its numbers exact. If writing fails, the literal null is
// stored instead.
ResultData ResultData::of(const json::Value& value) {
  return ResultData{json::RawValue(json::write(value).value_or("null")), json::Numbers::kExactText};
}

Result<void> ResultData::write(const json::WriteOptions& options, const json::Sink& sink) const {
  auto written = json::rewrite(value, {.numbers = numbers}, options, sink);
  // A number beyond a double's range: all numbers keep their text. Nothing was written yet.
  if (!written && numbers == json::Numbers::kDouble) {
    written = json::rewrite(value, {.numbers = json::Numbers::kExactText}, options, sink);
  }
  return written;
}

// Collects the pieces into one string. A writer error is returned in place of the partial text.
Result<std::string> ResultData::write(const json::WriteOptions& options) const {
  std::string out;
  BM_TRY_VOID(write(options, [&out](std::string_view piece) { out += piece; }));
  return out;
}

int Reporter::report(int status, const std::optional<ResultData>& result,
                     std::string_view message) const {
  std::string redacted = redact(message);
  // Cleared so that an errno left by earlier work is not reported as the cause of a stream failure
  // below.
  errno = 0;
  if (status == kExitOk) {
    // Nothing reaches the output unless the whole result can be written: the writer checks
    // everything before its first piece.
    auto put = [this](std::string_view piece) {
      out_.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    };
    if (command_.json) {
      // The envelope keeps its member order; the result inside is written like any map.
      std::string head = "{\"tool\":" + json::quoteString(command_.tool) + ",\"ok\":true";
      if (!result) {
        out_ << head << "}\n" << std::flush;
      } else {
        // The envelope head goes out only with the first piece. A result the writer rejects
        // therefore leaves standard output empty, with no half envelope.
        bool started = false;
        auto written = result->write({.sortKeys = true}, [&](std::string_view piece) {
          if (!started) out_ << head << ",\"result\":";
          started = true;
          put(piece);
        });
        if (written) out_ << "}\n" << std::flush;
      }
    } else if (result) {
      auto written = result->write({.sortKeys = true, .indent = 2}, put);
      if (written) out_ << '\n' << std::flush;
    }
  }
  // The message is written after any result, on every status. An empty message prints nothing, not
  // even a newline.
  if (!redacted.empty()) err_ << redacted << '\n' << std::flush;
  // Only the output stream is checked. For example, a NEW search whose result write fails returns
  // 6 instead of 0, and any other command returns 4.
  if (!out_) {
    std::string cause = errno != 0 ? osErrorText(errno) : "write failed";
    bool lostReport = isNewSearch(command_);
    err_ << "writing the result: " << cause << (lostReport ? kFailedSearchSuffix : "") << '\n'
         << std::flush;
    return lostReport ? kExitOutcomeUnknown : kExitCallFailed;
  }
  return status;
}

namespace {

// Whether a checked JSON text is the literal null.
bool isNullLiteral(std::string_view text) {
  // Only the first token is read. This is enough because the caller has already checked that the
  // text is one valid value, so a leading null token is the whole value.
  json::Decoder decoder(text);
  auto token = decoder.token();
  return token && token->kind == json::Token::Kind::kNull;
}

}  // namespace

// Structured content wins even when text items exist. Otherwise text items are joined: items "a",
// an image, then "b" give "a\nb". A text item whose "text" is missing or not a string still adds
// its newline.
std::optional<ResultData> resultData(const mcp::ToolResult& result) {
  constexpr json::ReadOptions kDoubles{.numbers = json::Numbers::kDouble};
  if (result.structuredContent) {
    return ResultData{*result.structuredContent, json::Numbers::kDouble};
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
  if (!json::check(joined, kDoubles)) {
    // Text that is not JSON is printed as a JSON string. For example, hello becomes "hello" with
    // quotes and escapes.
    return ResultData{json::RawValue(json::quoteString(joined)), json::Numbers::kDouble};
  }
  if (isNullLiteral(joined)) return std::nullopt;
  return ResultData{json::RawValue(std::move(joined)), json::Numbers::kDouble};
}

}  // namespace bm::cli
