// The built bm as a process: exit status, exact standard output and standard error.
#include <gtest/gtest.h>

#include "cli/command.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace bm {
namespace {

using testing::ProcessOptions;
using testing::ProcessResult;
using testing::runProcess;

ProcessResult bm(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  ProcessOptions options;
  options.env = std::move(env);
  return runProcess(BM_BINARY, args, options);
}

TEST(BmProcess, HelpAndUsageErrors) {
  const std::string& usage = cli::usageText();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"--help"}, 0, usage, ""},
      {{"help"}, 0, usage, ""},
      {{"--json", "--help"}, 0, "", usage},
      {{}, 2, "", "a command is required\n" + usage + "\n"},
      {{"--timeout", "0s", "--help"}, 2, "", "--timeout must be >0 and <=10m\n" + usage + "\n"},
      {{"frobnicate"}, 2, "", "unknown command \"frobnicate\"\n" + usage + "\n"},
      {{"\xff"}, 2, "", "unknown command \"\\xff\"\n" + usage + "\n"},
      {{"search", "--name", "Jane", "extra"}, 2, "",
       "search accepts flags only; use --text for natural text\n" + usage + "\n"},
      {{"search", "--report_id", "R"}, 2, "",
       "flag provided but not defined: -report_id\n"},  // followed by the listing; checked below
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ProcessResult r = bm(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    if (c.err.starts_with("flag provided")) {
      EXPECT_TRUE(r.err.starts_with(c.err + "Usage of search:\n  -brand value\n")) << r.err;
      EXPECT_TRUE(r.err.ends_with(c.err + usage + "\n")) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
}

TEST(BmProcess, EndpointErrorsEndWithStatusTwoWithoutUsage) {
  ProcessResult r = bm({"login"}, {{"BM_MCP_ENDPOINT", "http://example.com/mcp"}});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "MCP endpoint requires HTTPS, except loopback HTTP\n");
}

TEST(BmProcess, HugeArgumentsGiveAnAnswerNotACrash) {
  // Linux refuses a single argument over 128 KiB; ten just below that make over a megabyte.
  std::string big(120000, 'a');
  ProcessResult r = bm({"search", "--input", "{\"name\":" + std::string(100000, '[') + "}"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("invalid --input JSON value\n"));
  r = bm({"lookup", big, big, big, big, big, big, big, big, big, big});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("lookup takes one known handle\n"));
}

}  // namespace
}  // namespace bm
