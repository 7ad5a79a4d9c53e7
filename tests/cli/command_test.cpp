/*
 * Tests how parseCommand turns command-line words into a tool name, JSON arguments and the json
 * and help flags, along with its error messages, its timeout parsing and the usage text. Each
 * table case goes through parseLine, which flattens a ParsedCommand into plain fields that compare
 * with EXPECT_EQ. Diagnostics written during parsing are discarded.
 */
#include "cli/command.h"

#include <gtest/gtest.h>

#include <sstream>

#include "lib/json/writer.h"

namespace bm::cli {
namespace {

using namespace std::chrono_literals;

// A flat view of one parse, so table cases can compare fields directly; error stays empty when
// parsing succeeded.
struct Outcome {
  std::string tool;
  std::string args;  // compact JSON, sorted
  bool json = false;
  bool help = false;
  std::string error;
};

Outcome parseLine(std::vector<std::string> args) {
  std::ostringstream diagnostics;
  ParsedCommand parsed = parseCommand(args, diagnostics);
  Outcome out;
  out.tool = parsed.command.tool;
  // Keys are sorted so the expected JSON in the tables does not depend on the order of the
  // argument map.
  out.args = json::write(json::Value(parsed.command.args), {.sortKeys = true}).value();
  out.json = parsed.command.json;
  out.help = parsed.command.help;
  if (parsed.error) out.error = parsed.error->message();
  return out;
}

// --json and --help/-h are accepted before or after the command word. A word after "--" is taken
// literally, and the word after "--name" is its value even when it looks like an option. Parse
// words are joined with one space but keep their own spaces, so "  Jane  " and "in Paris" give "
// Jane   in Paris". A help request leaves tool empty and args as {}.
TEST(ParseCommand, CommandWordsAndGlobalOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string tool, args_json;
    bool json, help;
  } cases[] = {
      {{"whoami"}, "whoami", "{}", false, false},
      {{"--json", "whoami"}, "whoami", "{}", true, false},
      {{"whoami", "--json"}, "whoami", "{}", true, false},
      {{"login"}, "login", "{}", false, false},
      {{"parse", "help"}, "parse_query", R"({"text":"help"})", false, false},
      {{"parse", "  Jane  ", "in Paris"},
       "parse_query",
       R"({"text":"  Jane   in Paris"})",
       false,
       false},
      {{"parse", "--", "--json"}, "parse_query", R"({"text":"--json"})", false, false},
      {{"lookup", "--", "--help"}, "lookup_handle", R"({"handle":"--help"})", false, false},
      {{"lookup", " h "}, "lookup_handle", R"({"handle":" h "})", false, false},
      {{"search", "status", "R1", "--json"},
       "report_status",
       R"({"report_id":"R1","standing":false,"wait_s":0})",
       true,
       false},
      {{"search", "--json", "--name", "Jane"}, "search_people", R"({"name":"Jane"})", true, false},
      {{"search", "--name", "--json"}, "search_people", R"({"name":"--json"})", false, false},
      {{"search", "--name", "-h"}, "search_people", R"({"name":"-h"})", false, false},
      {{"search", "--name", "--timeout"}, "search_people", R"({"name":"--timeout"})", false, false},
      {{"search", "--name=Jane"}, "search_people", R"({"name":"Jane"})", false, false},
      {{"help"}, "", "{}", false, true},
      {{"--help", "nonsense"}, "", "{}", false, true},
      {{"lookup", "-h"}, "", "{}", false, true},
      {{"--json", "-h"}, "", "{}", true, true},
  };
  // SCOPED_TRACE labels each failure with the argument list that caused it.
  for (const Case& c : cases) {
    Outcome out = parseLine(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.tool, c.tool);
    EXPECT_EQ(out.args, c.args_json);
    EXPECT_EQ(out.json, c.json);
    EXPECT_EQ(out.help, c.help);
  }
}

// Unknown words are quoted exactly as given, so case matters and a single-dash "-json" counts as a
// command word. Text or a handle made only of blanks counts as missing. "600001ms" is one
// millisecond over the 10m bound, and a bare "10" with no unit gets the same range error.
TEST(ParseCommand, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{}, "a command is required"},
      {{"--json"}, "a command is required"},
      {{"help", "whoami"}, "unknown command \"help\""},
      {{""}, "unknown command \"\""},
      {{"WHOAMI"}, "unknown command \"WHOAMI\""},
      {{"-json", "whoami"}, "unknown command \"-json\""},
      {{"whoami", "x"}, "whoami takes no arguments"},
      {{"whoami", "--", "extra"}, "whoami takes no arguments"},
      {{"login", "now"}, "login takes no arguments"},
      {{"parse"}, "text or handle is required"},
      {{"parse", " ", ""}, "text or handle is required"},
      {{"lookup"}, "text or handle is required"},
      {{"lookup", "  "}, "text or handle is required"},
      {{"lookup", " ", "a"}, "lookup takes one known handle"},
      {{"lookup", "a", "b"}, "lookup takes one known handle"},
      {{"search", "status"}, "search status requires REPORT_ID"},
      {{"search", "status", "a", "b"}, "search status requires REPORT_ID"},
      {{"search", "status", " "}, "search status requires REPORT_ID"},
      {{"whoami", "--timeout"}, "--timeout requires a duration"},
      {{"whoami", "--timeout="}, "--timeout must be >0 and <=10m"},
      {{"whoami", "--timeout", "600001ms"}, "--timeout must be >0 and <=10m"},
      {{"whoami", "--timeout", "0"}, "--timeout must be >0 and <=10m"},
      {{"whoami", "--timeout", "-1s"}, "--timeout must be >0 and <=10m"},
      {{"whoami", "--timeout", "10"}, "--timeout must be >0 and <=10m"},
      // Timeout errors survive a help request, before or after it.
      {{"--help", "--timeout", "0s"}, "--timeout must be >0 and <=10m"},
      {{"--timeout", "0s", "--help"}, "--timeout must be >0 and <=10m"},
      {{"--help", "--timeout"}, "--timeout requires a duration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(parseLine(c.args).error, c.error);
  }
}

// "--timeout=10m" shows that the upper bound is inclusive. When the option is given twice, the
// later 1m30s (90s) replaces the earlier 5s. Without the option the command keeps the 150s
// default.
TEST(ParseCommand, TimeoutAcceptsTheUpperBoundAndLastOneWins) {
  std::ostringstream diagnostics;
  ParsedCommand parsed = parseCommand({"whoami", "--timeout=10m"}, diagnostics);
  ASSERT_FALSE(parsed.error.has_value());
  EXPECT_EQ(parsed.command.timeout, 10min);
  parsed = parseCommand({"--timeout", "5s", "whoami", "--timeout", "1m30s"}, diagnostics);
  EXPECT_EQ(parsed.command.timeout, 90s);
  parsed = parseCommand({"whoami"}, diagnostics);
  EXPECT_EQ(parsed.command.timeout, 150s);
}

TEST(UsageText, EndsWithTheDefaultEndpointAndTheLoginLine) {
  const std::string& usage = usageText();
  // The usage text must open with the synopsis and close with the endpoint baked in as
  // BM_DEFAULT_ENDPOINT. The search status line is matched verbatim, including its column padding.
  EXPECT_TRUE(usage.starts_with("Usage: bm [--json] [--timeout 150s] COMMAND\n"));
  EXPECT_TRUE(usage.ends_with(std::string("Connects to ") + BM_DEFAULT_ENDPOINT +
                              ".\nRun bm login to authorize. BM_MCP_ACCESS_TOKEN overrides saved "
                              "credentials.\n"));
  EXPECT_NE(usage.find("  search status REPORT_ID        Hosted report status; no purchase or "
                       "report read\n"),
            std::string::npos);
}

}  // namespace
}  // namespace bm::cli
