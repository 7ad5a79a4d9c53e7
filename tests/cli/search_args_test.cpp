/*
 * Tests parseSearchArgs, which turns the words after "search" into a JSON argument object and
 * writes flag-parser diagnostics to a stream. parseSearch runs it and captures either the compact,
 * key-sorted JSON of the built object or the error message, plus whatever diagnostics were
 * written. The tables cover accepted flag and --input forms, the exact message for each rejection,
 * the usage listing printed on flag errors, and inputs that are very deep, very large or not valid
 * UTF-8.
 */
#include "cli/search_args.h"

#include <gtest/gtest.h>

#include <sstream>

#include "lib/json/writer.h"

namespace bm::cli {
namespace {

// On success error stays empty; on failure args stays empty.
struct SearchOutcome {
  std::string args;  // compact sorted JSON on success
  std::string error;
  std::string diagnostics;
};

SearchOutcome parseSearch(std::vector<std::string> words) {
  std::ostringstream diagnostics;
  json::Object args;
  auto result = parseSearchArgs(words, diagnostics, args);
  SearchOutcome out;
  out.diagnostics = diagnostics.str();
  if (result) {
    // Sorted keys make the expected strings independent of the order fields were added; value()
    // takes for granted that writing succeeds.
    out.args = json::write(json::Value(args), {.sortKeys = true}).value();
  } else {
    out.error = result.error().message();
  }
  return out;
}

// Accepted: single or double dash, empty values kept as empty strings, --input merged with flags,
// numbers kept as their exact text (1.10 and a 20-digit integer), whitespace around --input, and a
// trailing "--".
TEST(SearchArgs, BuildsArguments) {
  struct Case {
    std::vector<std::string> words;
    std::string args;
  } cases[] = {
      {{"--name", "Jane"}, R"({"name":"Jane"})"},
      {{"-name", ""}, R"({"name":""})"},
      {{"--report-id", "R", "--location", ""}, R"({"location":"","report_id":"R"})"},
      {{"--input", R"({"name":null,"text":"x"})"}, R"({"name":null,"text":"x"})"},
      {{"--input", R"({"cards_per_network":3,"name":"a"})"},
       R"({"cards_per_network":3,"name":"a"})"},
      {{"--report-id", "R", "--input", R"({"answer":{"n":1.10,"big":12345678901234567890}})"},
       R"({"answer":{"big":12345678901234567890,"n":1.10},"report_id":"R"})"},
      {{"--input", R"({"answer":null,"name":"a"})"}, R"({"answer":null,"name":"a"})"},
      {{"--input", " {\"asked\":[],\"picked\":null,\"networks\":[1]} \n\t"},
       R"({"asked":[],"networks":[1],"picked":null})"},
      // Duplicate names below the top level are not refused: the later one wins.
      {{"--input", R"({"answer":{"k":1,"k":2},"report_id":"R"})"},
       R"({"answer":{"k":2},"report_id":"R"})"},
      {{"--name", "a", "--"}, R"({"name":"a"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    SearchOutcome out = parseSearch(c.words);
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.args, c.args);
  }
}

// Flag errors name the flag with one dash. Top-level duplicate keys are refused, unlike nested
// ones. cards_per_network must be a plain integer within signed 64-bit range: 9223372036854775808
// is 2^63, one past the largest value.
TEST(SearchArgs, Errors) {
  struct Case {
    std::vector<std::string> words;
    std::string error;
  } cases[] = {
      {{}, "provide search fields or --input"},
      {{"--input", "{}"}, "provide search fields or --input"},
      {{"--name", "Jane", "extra"}, "search accepts flags only; use --text for natural text"},
      {{"--name", "A", "--name", "B"}, "invalid value \"B\" for flag -name: duplicate name"},
      {{"--report-id", "A", "--report-id", "B"},
       "invalid value \"B\" for flag -report-id: duplicate report_id"},
      {{"--input", "{}", "--input", "{}"},
       "invalid value \"{}\" for flag -input: duplicate --input"},
      {{"--report_id", "R"}, "flag provided but not defined: -report_id"},
      {{"--name"}, "flag needs an argument: -name"},
      {{"---name", "x"}, "bad flag syntax: ---name"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-help"}, "flag: help requested"},
      {{"--h"}, "flag: help requested"},
      {{"--report-id", ""}, "report_id must be nonempty; omit it only for a NEW search"},
      {{"--report-id", "  "}, "report_id must be nonempty; omit it only for a NEW search"},
      {{"--input", R"({"report_id":null})"},
       "report_id must be nonempty; omit it only for a NEW search"},
      {{"--input", R"({"answer":{}})"},
       "answer requires --report-id to refine the existing search"},
      {{"--input", ""}, "--input must be a JSON object"},
      {{"--input", "  "}, "--input must be a JSON object"},
      {{"--input", "[]"}, "--input must be a JSON object"},
      {{"--input", R"({"name":"a",})"}, "invalid --input JSON object"},
      {{"--input", R"({"name":"a" "text":"b"})"}, "invalid --input JSON object"},
      {{"--input", R"({"name":"a"])"}, "invalid --input JSON object"},
      {{"--input", R"({"name":"a")"}, "invalid --input JSON object"},
      {{"--input", R"({"name" "a"})"}, "invalid --input JSON value"},
      {{"--input", R"({1:"a"})"}, "invalid --input object key"},
      {{"--input", R"({"name":"a",null:1})"}, "invalid --input object key"},
      {{"--input", R"({{}:1})"}, "invalid --input JSON object"},
      {{"--input", R"({"name":tru})"}, "invalid --input JSON value"},
      {{"--input", R"({"name":"a","name":"b"})"}, "duplicate --input key \"name\""},
      {{"--input", R"({"name":"a"}{})"}, "--input must contain exactly one JSON object"},
      {{"--input", R"({"name":"a"} x)"}, "--input must contain exactly one JSON object"},
      {{"--name", "B", "--input", R"({"name":"a"})"}, "name appears in both --input and flags"},
      {{"--input", R"({"report-id":"R"})"}, "unsupported search field \"report-id\""},
      {{"--input", R"({"asked":{}})"}, "asked must be an array or null"},
      {{"--input", R"({"answer":[],"report_id":"R"})"}, "answer must be an object or null"},
      {{"--input", R"({"name":1})"}, "name must be a string or null"},
      {{"--input", R"({"cards_per_network":"3"})"}, "cards_per_network must be an integer"},
      {{"--input", R"({"cards_per_network":3.0})"}, "parsing \"3.0\": invalid syntax"},
      {{"--input", R"({"cards_per_network":1e2})"}, "parsing \"1e2\": invalid syntax"},
      {{"--input", R"({"cards_per_network":9223372036854775808})"},
       "parsing \"9223372036854775808\": value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    EXPECT_EQ(parseSearch(c.words).error, c.error);
  }
}

// A flag failure writes the error line, then "Usage of search:" and the flag listing; here -brand
// comes first and -work last.
TEST(SearchArgs, FlagFailuresPrintTheLineAndTheListing) {
  SearchOutcome out = parseSearch({"--name", "A", "--name", "B"});
  EXPECT_TRUE(out.diagnostics.starts_with(
      "invalid value \"B\" for flag -name: duplicate name\nUsage of search:\n"
      "  -brand value\n    \tsearch field (empty string clears)\n"))
      << out.diagnostics;
  EXPECT_NE(out.diagnostics.find("  -input value\n    \tsearch_people JSON object\n"),
            std::string::npos);
  EXPECT_TRUE(
      out.diagnostics.ends_with("  -work value\n    \tsearch field (empty string clears)\n"));

  // A help request writes the listing without an error line before it.
  out = parseSearch({"-help"});
  EXPECT_TRUE(out.diagnostics.starts_with("Usage of search:\n")) << out.diagnostics;
}

TEST(SearchArgs, HostileInputGivesAnErrorNotACrash) {
  // 200000 unclosed brackets must give a parse error rather than exhaust the stack.
  std::string deep = "{\"answer\":" + std::string(200000, '[') + "}";
  EXPECT_EQ(parseSearch({"--report-id", "R", "--input", deep}).error, "invalid --input JSON value");
  // 4 << 20 is 4194304 bytes of payload, which must be accepted.
  std::string huge = "{\"name\":\"" + std::string(4 << 20, 'x') + "\"}";
  EXPECT_EQ(parseSearch({"--input", huge}).error, "");
  // Each byte that is not valid UTF-8 becomes U+FFFD in the written JSON.
  EXPECT_EQ(parseSearch({"--name", "\xff\xfe"}).args, "{\"name\":\"\\ufffd\\ufffd\"}");
}

}  // namespace
}  // namespace bm::cli
