// The built bm as a process: exit status, exact standard output and standard error.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string_view>
#include <thread>

#include "cli/command.h"
#include "lib/json/reader.h"
#include "lib/json/writer.h"
#include "lib/mcp/client.h"
#include "tests/support/process.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wine.h"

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
#if !defined(_WIN32)
    // Windows command lines are UTF-16, so no argument arrives as a stray byte.
    {{"\xff"}, 2, "", "unknown command \"\\xff\"\n" + usage + "\n"},
#endif
    {{"search", "--name", "Jane", "extra"},
     2,
     "",
     "search accepts flags only; use --text for natural text\n" + usage + "\n"},
    {{"search", "--report_id", "R"},
     2,
     "",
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
#if defined(_WIN32)
  // A Windows command line holds at most 32767 characters in all.
  std::string big(3000, 'a');
  const std::size_t nesting = 30000;
#else
  // Linux refuses a single argument over 128 KiB; ten just below that make over a megabyte.
  std::string big(120000, 'a');
  const std::size_t nesting = 100000;
#endif
  ProcessResult r = bm({"search", "--input", "{\"name\":" + std::string(nesting, '[') + "}"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("invalid --input JSON value\n"));
  r = bm({"lookup", big, big, big, big, big, big, big, big, big, big});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("lookup takes one known handle\n"));
}

}  // namespace
}  // namespace bm

namespace bm {
namespace {

// An MCP server that opens a session and then never answers the tool call.
testing::Reply stallingServer(const testing::RecordedRequest& request) {
  if (request.method == "DELETE") return testing::Reply::whole(200, "");
  if (request.body.find("\"server/discover\"") != std::string::npos) {
    return testing::Reply::json(
        200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}})");
  }
  if (request.body.find("\"initialize\"") != std::string::npos) {
    return testing::Reply::json(
        200,
        R"({"jsonrpc":"2.0","id":2,"result":{"protocolVersion":"2025-11-25","capabilities":{},)"
        R"("serverInfo":{"name":"stall","version":"1"}}})",
        {{"Mcp-Session-Id", "s-1"}});
  }
  if (request.body.find("\"notifications/") != std::string::npos) {
    return testing::Reply::whole(202, "");
  }
  return testing::Reply::hang();
}

std::size_t countMethod(const testing::ScriptedServer& server, std::string_view method) {
  std::size_t n = 0;
  for (const auto& r : server.requests()) n += r.method == method;
  return n;
}

// The "tools/call" messages the server has seen, from its request number `from` on.
std::size_t countToolCalls(const testing::ScriptedServer& server, std::size_t from = 0) {
  auto seen = server.requests();
  std::size_t n = 0;
  for (std::size_t i = from; i < seen.size(); ++i) {
    n += seen[i].body.find("\"tools/call\"") != std::string::npos;
  }
  return n;
}

// Opens a session, then reads the tool call and drops the connection without answering.
testing::Reply droppingServer(const testing::RecordedRequest& request) {
  if (request.body.find("\"tools/call\"") != std::string::npos) return testing::Reply::drop();
  return stallingServer(request);
}

#if !defined(_WIN32)
// An interrupt (Ctrl+C), SIGTERM, and SIGHUP when the terminal closes all end the call under
// way through the normal report, promptly, and the session is still closed. Each is sent once
// the server has seen the tool call, so the signal lands while the call waits.
TEST(BmProcess, InterruptAndTerminateRequestsEndTheCallAndStillCloseTheSession) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal));
    testing::ScriptedServer server(stallingServer);
    std::jthread signaller;
    std::atomic<std::chrono::steady_clock::time_point> sentAt{};
    ProcessOptions options;
    options.env = {{"BM_MCP_ENDPOINT", server.url("/mcp")}, {"BM_MCP_ACCESS_TOKEN", "tok"}};
    options.started = [&](int pid) {
      signaller = std::jthread([&server, &sentAt, pid, signal] {
        // Discovery, initialize, the initialized notice, then the tool call that hangs.
        if (!server.waitForRequests(4, std::chrono::seconds(30))) return;
        sentAt = std::chrono::steady_clock::now();
        ::kill(pid, signal);
      });
    };
    ProcessResult r = runProcess(BM_BINARY, {"whoami", "--timeout", "60s"}, options);
    signaller.join();
    ASSERT_NE(sentAt.load(), std::chrono::steady_clock::time_point{}) << "no tool call seen";
    // Far below the 60 s time limit that a missed signal would run into.
    EXPECT_LT(std::chrono::steady_clock::now() - sentAt.load(), std::chrono::seconds(20));
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "context canceled\n");
    EXPECT_EQ(countMethod(server, "DELETE"), 1u);
  }
}
#else
TEST(BmProcess, InterruptAndTerminateRequestsEndTheCallAndStillCloseTheSession) {
  GTEST_SKIP() << "Windows sends no signals; a console control event reaches only the "
                  "processes of the sender's console, and a test run has none";
}
#endif

TEST(BmProcess, TimeLimitOfASearchReportsAnUnknownOutcome) {
  testing::ScriptedServer server(stallingServer);
  ProcessResult r = bm({"search", "--name", "Jane", "--timeout", "1s"},
                       {{"BM_MCP_ENDPOINT", server.url("/mcp")}, {"BM_MCP_ACCESS_TOKEN", "tok"}});
  EXPECT_EQ(r.status, 6);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "NEW search: spends one search of your quota. Use --report-id to refine an existing "
            "search.\ncontext deadline exceeded Outcome unknown; do not repeat a NEW search. "
            "Preserve any report_id; inspect search_history in your authorized MCP runtime before "
            "starting another search.\n");
  EXPECT_EQ(countMethod(server, "DELETE"), 1u);
  EXPECT_EQ(countToolCalls(server), 1u);
}

// The server reads the tool call on the kept-alive connection of the session and drops the
// connection without answering: the call reaches it once, and the outcome is reported as
// unknown for a search, as a failed call otherwise.
TEST(BmProcess, ADroppedToolCallIsNeitherRepeatedNorReportedAsSuccess) {
  testing::ScriptedServer server(droppingServer);
  const std::string cause =
      "calling \"tools/call\": sending \"tools/call\": rejected by transport: Post \"" +
      server.url("/mcp") + "\": connection closed before any response";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"search", "--name", "Jane"},
       6,
       "NEW search: spends one search of your quota. Use --report-id to refine an existing "
       "search.\n" +
           cause +
           " Outcome unknown; do not repeat a NEW search. Preserve any "
           "report_id; inspect search_history in your authorized MCP runtime before starting "
           "another search.\n"},
      {{"whoami"}, 4, cause + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::size_t before = server.requestCount();
    ProcessResult r =
        bm(c.args, {{"BM_MCP_ENDPOINT", server.url("/mcp")}, {"BM_MCP_ACCESS_TOKEN", "tok"}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(countToolCalls(server, before), 1u);
  }
}

// The exchange of one `bm search`, broken by the server at one point: at request `request`
// (0 discovery, 1 initialize, 2 the initialized notice, 3 the tool call, 4 the session's
// DELETE) it reads the request and closes without answering; or, at the tool call with
// `cutAfter` set, it sends that many bytes of the result stream and then closes.
struct BreakPoint {
  int request = 0;
  std::optional<std::size_t> cutAfter;
};

constexpr std::string_view kResultEvent =
    "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{\"content\":[{\"type\":"
    "\"text\",\"text\":\"found\"}],\"isError\":false}}\n\n";

// Runs `bm search` against a server broken at `at`, and checks that the tool call was sent
// at most once and that the exit status says what the server saw: no call, a call answered
// in full, or a call whose answer never arrived whole.
void searchBrokenAt(const BreakPoint& at) {
  std::atomic<int> seen = 0;
  testing::ScriptedServer server([&](const testing::RecordedRequest& request) {
    int index = seen++;
    if (index == at.request && !(index == 3 && at.cutAfter)) return testing::Reply::drop();
    bool toolCall = request.body.find("\"tools/call\"") != std::string::npos;
    if (!toolCall) return stallingServer(request);
    std::size_t sent = index == 3 && at.cutAfter ? *at.cutAfter : kResultEvent.size();
    return testing::Reply::events(
        {{std::string(kResultEvent.substr(0, sent))}},
        sent < kResultEvent.size() ? testing::StreamEnd::kCut : testing::StreamEnd::kComplete);
  });
  ProcessResult r = bm({"search", "--name", "Jane"},
                       {{"BM_MCP_ENDPOINT", server.url("/mcp")}, {"BM_MCP_ACCESS_TOKEN", "tok"}});
  std::size_t calls = countToolCalls(server);
  ASSERT_LE(calls, 1u) << "the search was sent twice";
  bool answered = calls == 1 && !(at.request == 3 && !at.cutAfter) &&
                  !(at.request == 3 && *at.cutAfter < kResultEvent.size());
  int want = calls == 0 ? 4 : answered ? 0 : 6;
  EXPECT_EQ(r.status, want) << r.err;
  if (want == 0) {
    EXPECT_NE(r.out.find("found"), std::string::npos) << r.out;
  } else {
    EXPECT_EQ(r.out, "");
  }
}

// A connection may break anywhere: before the session, under the tool call (before its answer
// or part way through it) or after it. The stress script runs this with BM_STRESS_ROUNDS set,
// at that many random points.
TEST(BmProcess, ABreakAnywhereInTheExchangeNeverRepeatsTheSearchAndIsReportedAsSeen) {
  std::vector<BreakPoint> points;
  if (const char* rounds = std::getenv("BM_STRESS_ROUNDS")) {
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> request(0, 5);
    std::uniform_int_distribution<std::size_t> offset(0, kResultEvent.size());
    for (int i = std::atoi(rounds); i > 0; --i) {
      int r = request(random);  // 5: a cut of the tool call's answer
      points.push_back(r == 5 ? BreakPoint{3, offset(random)} : BreakPoint{r, {}});
    }
  } else {
    for (int r = 0; r <= 4; ++r) points.push_back({r, {}});
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, kResultEvent.size() / 2,
                            kResultEvent.size() - 1, kResultEvent.size()}) {
      points.push_back({3, cut});
    }
  }
  for (const BreakPoint& at : points) {
    // Wine's WinHTTP reads a chunked body cut short as a complete one, so a cut in the answer
    // cannot be told from its end there.
    bool cutAnswer = at.request == 3 && at.cutAfter && *at.cutAfter < kResultEvent.size();
    if (testing::underWine() && cutAnswer) continue;
    SCOPED_TRACE("request " + std::to_string(at.request) + " cut after " +
                 (at.cutAfter ? std::to_string(*at.cutAfter) : std::string("-")));
    searchBrokenAt(at);
    if (::testing::Test::HasFatalFailure()) return;
  }
  std::printf("broken exchanges: %zu, none repeated the search\n", points.size());
}

// Whatever --input accepts reaches the server; what could not be carried by a tool call is
// a usage error before anything is sent.
TEST(BmProcess, TheDeepestAcceptedInputIsSentAndOneLevelMoreIsRefused) {
  testing::ScriptedServer server(droppingServer);
  auto input = [](std::size_t depth) {  // the object itself and depth - 1 arrays inside it
    return "{\"asked\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  const std::map<std::string, std::string> env = {{"BM_MCP_ENDPOINT", server.url("/mcp")},
                                                  {"BM_MCP_ACCESS_TOKEN", "tok"}};
  ProcessResult r = bm({"search", "--input", input(mcp::kMaxArgumentsDepth + 1)}, env);
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("invalid --input JSON value\n")) << r.err;
  EXPECT_EQ(server.requestCount(), 0u);

  r = bm({"search", "--input", input(mcp::kMaxArgumentsDepth)}, env);
  EXPECT_EQ(r.status, 6) << r.err;
  EXPECT_EQ(countToolCalls(server), 1u);
}

// A result that cannot be written is a lost result, never a success: a NEW search has spent
// quota and its report id is gone with it.
TEST(BmProcess, AResultThatCannotBeWrittenIsReported) {
  testing::ScriptedServer server([](const testing::RecordedRequest& request) {
    if (request.body.find("\"tools/call\"") == std::string::npos) return stallingServer(request);
    json::Value message = json::parse(request.body).value();
    const json::Value* id = message.asObject().find("id");
    return testing::Reply::json(200, R"({"jsonrpc":"2.0","id":)" + json::write(*id).value() +
                                         R"(,"result":{"content":[],"structuredContent":)"
                                         R"({"report_id":"rpt_1"}}})");
  });
  const std::string newNotice =
      "NEW search: spends one search of your quota. Use --report-id to refine an existing "
      "search.\n";
  const std::string unknown =
      " Outcome unknown; do not repeat a NEW search. Preserve any report_id; inspect "
      "search_history in your authorized MCP runtime before starting another search.";
  struct Case {
    std::vector<std::string> args;
    std::string stdoutTo;  // "" is a pipe nobody reads
    int status;
    std::string err;
  } cases[] = {
#if !defined(_WIN32)
    // Windows has no device that is always full.
    {{"search", "--name", "Jane"},
     "/dev/full",
     6,
     newNotice + "writing the result: no space left on device" + unknown + "\n"},
    {{"search", "--report-id", "rpt_1", "--name", "Jane"},
     "/dev/full",
     4,
     "Refining the existing search.\nwriting the result: no space left on device\n"},
#endif
    {{"--json", "search", "--name", "Jane"},
     "",
     6,
     newNotice + "writing the result: broken pipe" + unknown + "\n"},
    {{"whoami"}, "", 4, "writing the result: broken pipe\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " > " + c.stdoutTo);
    ProcessOptions options;
    options.env = {{"BM_MCP_ENDPOINT", server.url("/mcp")}, {"BM_MCP_ACCESS_TOKEN", "tok"}};
    options.stdoutElsewhere = c.stdoutTo;
    ProcessResult r = runProcess(BM_BINARY, c.args, options);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(BmProcess, ATokenWithALineBreakIsNeverSent) {
  testing::ScriptedServer server(stallingServer);
  ProcessResult r = bm({"whoami"}, {{"BM_MCP_ENDPOINT", server.url("/mcp")},
                                    {"BM_MCP_ACCESS_TOKEN", "tok\r\nX-Injected: 1"}});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_EQ(r.err.find("tok"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace bm

namespace bm {
namespace {

// Servers that never stop sending, send too much, nest too deep or trickle: whatever the
// server does, the call ends by its time limit as a failed call, having read no more than the
// answer limit allows.
TEST(BmProcess, HostileAnswersEndAsAFailedCallWithinTheTimeLimit) {
  constexpr std::size_t kOverLimit = (std::size_t{16} << 20) + 4096;
  const std::string resultHead =
      R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":")";
  std::vector<testing::Chunk> endless{{"event: message\ndata: " + resultHead}};
  for (std::size_t sent = 0; sent < kOverLimit; sent += 256 * 1024) {
    endless.push_back({std::string(256 * 1024, 'a')});
  }
  std::vector<testing::Chunk> trickle;
  for (char c : std::string("event: message\ndata: {")) {
    trickle.push_back({std::string(1, c), std::chrono::milliseconds(1000)});
  }
  struct Case {
    const char* name;
    testing::Reply reply;
    std::string cause;
  } cases[] = {
      {"an event that never ends", testing::Reply::events(endless, testing::StreamEnd::kHang),
       "event stream: event larger than 16777216 bytes"},
      {"a body over the limit",
       testing::Reply::json(200, resultHead + std::string(kOverLimit, 'a') + "\"}]}}"),
       "response larger than 16777216 bytes"},
      {"nesting far too deep",
       testing::Reply::json(200, R"({"jsonrpc":"2.0","id":3,"result":)" + std::string(200000, '[') +
                                     std::string(200000, ']') + "}"),
       "invalid JSON-RPC message: exceeded max nesting depth 512"},
      {"a byte a second", testing::Reply::events(trickle, testing::StreamEnd::kHang),
       "context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Under Wine a stream that falls silent blocks WinHTTP's read past the request's close,
    // and its last chunk waits for the next: only the whole answers show there.
    if (testing::underWine() && c.reply.kind == testing::Reply::Kind::kStreamed) continue;
    testing::ScriptedServer server([&](const testing::RecordedRequest& request) {
      if (request.body.find("\"tools/call\"") == std::string::npos) return stallingServer(request);
      return c.reply;
    });
    auto start = std::chrono::steady_clock::now();
    ProcessResult r = bm({"whoami", "--timeout", "4s"},
                         {{"BM_MCP_ENDPOINT", server.url("/mcp")}, {"BM_MCP_ACCESS_TOKEN", "tok"}});
    // The limit is 4 s; a read that ignored it would run on for as long as the server sends.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
    EXPECT_EQ(countToolCalls(server), 1u);
  }
}

}  // namespace
}  // namespace bm
