/*
 * Tests Reporter and resultData. Reporter writes a tool result to the output stream, either as
 * indented text or as a one-line JSON envelope, writes the message to the error stream with tokens
 * redacted, and returns the status it was given. resultData picks the data to report from an MCP
 * tool result. A token assigned after the Reporter is built is still redacted.
 */
#include "cli/report.h"

#include <gtest/gtest.h>

#include <sstream>

#include "lib/json/reader.h"
#include "lib/json/writer.h"

namespace bm::cli {
namespace {

struct Streams {
  std::ostringstream out, err;
};

// Answers only BM_MCP_ACCESS_TOKEN; any other name gets an empty string.
EnvLookup envWithToken(std::string token) {
  return [token](std::string_view name) {
    return name == "BM_MCP_ACCESS_TOKEN" ? token : std::string();
  };
}

Command commandFor(std::string tool, bool jsonMode) {
  Command command;
  command.tool = std::move(tool);
  command.json = jsonMode;
  return command;
}

TEST(Report, TextAndJsonModes) {
  struct Case {
    bool jsonMode;
    int status;
    std::optional<std::string> result;
    std::string out;
  } cases[] = {
      {false, 0, R"({"b":[1,{}],"a":"<b> & </b>","c":[]})",
       "{\n  \"a\": \"\\u003cb\\u003e \\u0026 \\u003c/b\\u003e\",\n  \"b\": [\n    1,\n    {}\n  "
       "],\n"
       "  \"c\": []\n}\n"},
      {true, 0, R"({"b":1,"a":"<"})",
       "{\"tool\":\"whoami\",\"ok\":true,\"result\":{\"a\":\"\\u003c\",\"b\":1}}\n"},
      {false, 0, std::nullopt, ""},
      {true, 0, std::nullopt, "{\"tool\":\"whoami\",\"ok\":true}\n"},
      {false, 0, R"("")", "\"\"\n"},
      {true, 4, R"({"a":1})", ""},
      {false, 5, R"({"a":1})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    Streams s;
    std::string token;
    Reporter reporter(token, envWithToken(""), commandFor("whoami", c.jsonMode), s.out, s.err);
    std::optional<ResultData> result;
    if (c.result) result = ResultData{json::RawValue(*c.result)};
    EXPECT_EQ(reporter.report(c.status, result, "msg"), c.status);
    EXPECT_EQ(s.out.str(), c.out);
    EXPECT_EQ(s.err.str(), "msg\n");
  }
}

// Matches are replaced left to right without overlap, so "aaa" with token "aa" gives
// "[redacted]a". The environment value is used untrimmed and ignored when blank. The token in use
// is replaced first, so "tok2" ends up as "[redacted]2".
TEST(Report, RedactsTheTokenInUseAndTheRawEnvironmentValue) {
  struct Case {
    std::string inUse, env, message, expected;
  } cases[] = {
      {"tok", "", "a tok b tok", "a [redacted] b [redacted]"},
      {"", " raw ", "x raw  raw yraw", "x[redacted][redacted]yraw"},  // used untrimmed
      {"", "   ", "keep   spaces", "keep   spaces"},  // blank env value: no replacement
      {"aa", "", "aaa", "[redacted]a"},
      {"tok", "tok2", "tok2", "[redacted]2"},  // the token in use goes first
  };
  for (const Case& c : cases) {
    Streams s;
    std::string token = c.inUse;
    Reporter reporter(token, envWithToken(c.env), commandFor("whoami", false), s.out, s.err);
    reporter.report(3, std::nullopt, c.message);
    EXPECT_EQ(s.err.str(), c.expected + "\n") << c.message;
  }
}

TEST(Report, SeesATokenChosenAfterConstruction) {
  Streams s;
  std::string token;
  Reporter reporter(token, envWithToken(""), commandFor("whoami", false), s.out, s.err);
  token = "secret";
  reporter.report(4, std::nullopt, "failed with secret");
  EXPECT_EQ(s.err.str(), "failed with [redacted]\n");
}

mcp::ToolResult textResult(std::vector<std::string> texts) {
  mcp::ToolResult result;
  for (auto& text : texts) {
    result.content.push_back(json::Object{{"type", "text"}, {"text", json::Value(text)}});
  }
  return result;
}

// Without structuredContent, the text parts are joined with newlines and parsed as JSON when that
// works, or else kept as a string. "null" gives no data at all, and a 20-digit integer comes back
// rounded to 12345678901234567000.
TEST(ResultData, PrefersStructuredContentThenReadsTheJoinedText) {
  struct Case {
    std::vector<std::string> texts;
    std::optional<std::string> expected;  // compact JSON of the data; nullopt when absent
  } cases[] = {
      {{}, R"("")"},
      {{"plain words"}, R"("plain words")"},
      {{"{\"a\":", "1.50}"}, R"({"a":1.5})"},
      {{"{}", "{}"}, R"("{}\n{}")"},
      {{"null"}, std::nullopt},
      {{" 12345678901234567890 "}, "12345678901234567000"},
  };
  for (const Case& c : cases) {
    auto data = resultData(textResult(c.texts));
    if (!c.expected) {
      EXPECT_FALSE(data.has_value());
      continue;
    }
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->write({}).value(), *c.expected);
  }

  // Parts that are not text are skipped, and structuredContent takes precedence over text once it
  // is present.
  mcp::ToolResult both = textResult({"{\"from\":\"text\"}"});
  both.content.insert(both.content.begin(), json::Object{{"type", "image"}, {"data", "x"}});
  EXPECT_EQ(resultData(both)->write({}).value(), R"({"from":"text"})");
  both.structuredContent = json::RawValue(R"({"from":"structured"})");
  EXPECT_EQ(resultData(both)->write({}).value(), R"({"from":"structured"})");

  // Structured content is rewritten as well: 1.10 becomes 1.1 and 1e2 becomes 100, while 1e-7
  // keeps its exponent form.
  mcp::ToolResult exact;
  exact.structuredContent =
      json::RawValue(R"({"a":1.10,"b":1e2,"c":12345678901234567890,"d":1e-7})");
  EXPECT_EQ(resultData(exact)->write({}).value(),
            R"({"a":1.1,"b":100,"c":12345678901234567000,"d":1e-7})");
}

}  // namespace
}  // namespace bm::cli
