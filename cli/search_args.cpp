// parseSearchArgs: flags, left-over words, the --input object, merge, validation and the
// refinement rules, in that order.
#include "cli/search_args.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <set>

#include "cli/flag_set.h"
#include "lib/base/quote.h"
#include "lib/base/strings.h"
#include "lib/json/reader.h"
#include "lib/mcp/client.h"

namespace bm::cli {
namespace {

bool isSearchField(std::string_view key) {
  return std::ranges::find(kSearchFields, key) != kSearchFields.end();
}

// Reads the --input text as exactly one JSON object whose numbers keep their text, no deeper
// than a tool call can carry.
Result<json::Object> decodeInput(const std::string& text) {
  // The depth limit rejects nesting deeper than a tool call's arguments can carry. Numbers keep
  // their text, so cards_per_network can be range-checked exactly.
  json::Decoder decoder(
      text, {.numbers = json::Numbers::kExactText, .maxDepth = mcp::kMaxArgumentsDepth});
  auto open = decoder.token();
  if (!open || open->kind != json::Token::Kind::kBeginObject) {
    return fail("--input must be a JSON object");
  }
  json::Object object;
  while (decoder.more()) {
    auto key = decoder.token();
    if (!key) return fail("invalid --input JSON object");
    if (key->kind != json::Token::Kind::kString) return fail("invalid --input object key");
    // A key repeated inside --input is an error rather than last-one-wins, e.g.
    // {"name":"a","name":"b"}.
    if (object.contains(key->text)) return fail("duplicate --input key " + quote(key->text));
    auto value = decoder.decode();
    if (!value) return fail("invalid --input JSON value");
    object.set(std::move(key->text), std::move(*value));
  }
  auto close = decoder.token();
  if (!close || close->kind != json::Token::Kind::kEndObject) {
    return fail("invalid --input JSON object");
  }
  // Trailing content fails even if it is valid JSON, e.g. {"name":"a"} {}.
  if (!decoder.onlyWhitespaceLeft()) return fail("--input must contain exactly one JSON object");
  return object;
}

// A base-10 integer literal within the signed 64-bit range, or the conversion's error.
Result<void> checkInteger(const std::string& text) {
  // Syntax is checked first, so "1.5", "1e3", "0x10" and "" all fail as invalid syntax. Because
  // the digits are then known to be nonempty, reading text[0] below is in bounds.
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  bool syntaxOk =
      !digits.empty() && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
  if (!syntaxOk) return fail("parsing " + quote(text) + ": invalid syntax");
  std::int64_t value = 0;
  // from_chars accepts a leading '-' but not '+', so only '+' is stripped. Example:
  // "9223372036854775808" parses but is out of range; "-9223372036854775808" passes.
  std::string_view signedText = text[0] == '+' ? std::string_view(text).substr(1) : text;
  auto [end, ec] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
  if (ec != std::errc() || end != signedText.data() + signedText.size()) {
    return fail("parsing " + quote(text) + ": value out of range");
  }
  return {};
}

// cards_per_network is tested before the search fields because it is not one of them. report_id is
// one, so it may be a string or null here; the stricter rule comes later.
Result<void> validate(const std::string& key, const json::Value& value) {
  if (key == "asked" || key == "picked" || key == "networks") {
    if (value.isNull() || value.isArray()) return {};
    return fail(key + " must be an array or null");
  }
  if (key == "answer") {
    if (value.isNull() || value.isObject()) return {};
    return fail("answer must be an object or null");
  }
  if (key == "cards_per_network") {
    if (value.isNull()) return {};
    if (!value.isNumber()) return fail("cards_per_network must be an integer");
    return checkInteger(value.asNumber().text);
  }
  if (isSearchField(key)) {
    if (value.isNull() || value.isString()) return {};
    return fail(key + " must be a string or null");
  }
  return fail("unsupported search field " + quote(key));
}

}  // namespace

// Example: "report_id" becomes "report-id".
std::string flagNameOf(std::string_view field) {
  std::string name(field);
  std::ranges::replace(name, '_', '-');
  return name;
}

// Arguments are filled in place. A key already in `args` counts as a duplicate of a flag. On
// failure, `args` may keep the fields set before the error.
Result<void> parseSearchArgs(const std::vector<std::string>& words, std::ostream& err,
                             json::Object& args) {
  std::optional<std::string> input;
  FlagSet flags("search", err);
  // The --input text is only stored here and decoded after all flags are read, so a flag may
  // appear before or after it.
  flags.define("input", "search_people JSON object", [&](const std::string& value) -> Result<void> {
    if (input) return fail("duplicate --input");
    input = value;
    return {};
  });
  for (std::string_view field : kSearchFields) {
    std::string key(field);
    // Each flag stores its value as a JSON string, including an empty one. Giving the same flag
    // twice fails.
    flags.define(flagNameOf(field), "search field (empty string clears)",
                 [&args, key](const std::string& value) -> Result<void> {
                   if (args.contains(key)) return fail("duplicate " + key);
                   args.set(key, json::Value(value));
                   return {};
                 });
  }

  BM_TRY(auto rest, flags.parse(words));
  if (!rest.empty()) return fail("search accepts flags only; use --text for natural text");

  if (input) {
    BM_TRY(auto object, decodeInput(*input));
    for (auto& [key, value] : object) {
      // A key set both ways is rejected rather than one overriding the other.
      if (args.contains(key)) return fail(key + " appears in both --input and flags");
      args.set(key, std::move(value));
    }
  }
  // Validation runs after the merge so both sources face the same rules. Flag values are always
  // strings, so only --input can supply arrays, objects, numbers or null.
  for (const auto& [key, value] : args) {
    BM_TRY_VOID(validate(key, value));
  }

  const json::Value* reportId = args.find("report_id");
  // asString is reached only for a string, because validate allowed only string or null. Example:
  // --report-id " " fails here.
  if (reportId != nullptr && (reportId->isNull() || isBlank(reportId->asString()))) {
    return fail("report_id must be nonempty; omit it only for a NEW search");
  }
  const json::Value* answer = args.find("answer");
  // An answer is accepted only when report_id is present, i.e. when refining. An explicit null
  // answer is allowed without it.
  if (answer != nullptr && !answer->isNull() && reportId == nullptr) {
    return fail("answer requires --report-id to refine the existing search");
  }
  // Checked last, so --input '{}' with no field flags fails here with this message.
  if (args.empty()) return fail("provide search fields or --input");
  return {};
}

}  // namespace bm::cli
