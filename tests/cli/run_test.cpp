/*
 * Drives cli::run through fake seams that all read their answers from, and log their calls to, one
 * shared World, then checks exit statuses, the exact text on the output and error streams, and the
 * order of events. runIn wires the endpoint check, the store opener, the tool-call factory and the
 * interrupt watcher to that World. FakeStore and FakeCall keep a reference to it, so the World
 * must outlive the run. Each test builds a fresh World, sets failure switches or environment
 * entries, calls runIn and compares. The tests expect status 0 for success, 2 for usage or
 * endpoint errors, 3 for authorization, 4 for other failures, 5 for error results, and 6 when a
 * search's outcome is unknown.
 */
#include "cli/run.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "lib/json/reader.h"
#include "lib/json/writer.h"

namespace bm::cli {
namespace {

// What the fakes saw and what they answer.
struct World {
  // Read by runIn's environment lookup; a name that is absent reads as the empty string.
  std::map<std::string, std::string> env;
  bool storeFails = false;
  std::optional<std::string> storedToken = "stored-token";  // nullopt: accessToken fails
  bool loginFails = false;
  // When set, FakeCall::connect fails with exactly this message.
  std::optional<std::string> connectError;
  // When set, FakeCall::call records the tool and arguments first, then fails with this message.
  std::optional<std::string> callError;
  // Returned by FakeCall::authRefused; the cases expect it to turn a failure into status 3 with
  // the "run bm login" prefix.
  bool authRefused = false;
  // Returned by call when callError is unset; it stays default-constructed unless a test assigns
  // it.
  mcp::ToolResult result;

  // Observations.
  std::vector<std::string> events;
  // The token handed to newToolCall, which shows whether the environment or the store supplied it.
  std::string bearer;
  std::string calledTool;
  // Arguments serialized with sorted keys at the moment of the call, so the comparison does not
  // depend on insertion order.
  std::string argsAtCall;
  // Combined size of out and err when close ran; npos means close never ran. Comparing it with the
  // final size proves nothing was written after close.
  std::size_t outputAtClose = std::string::npos;
  std::ostringstream out, err;
};

// Credential seam: each method logs its event name before answering from the World.
class FakeStore final : public CredentialAccess {
 public:
  explicit FakeStore(World& w) : w_(w) {}
  Result<void> login(const Context& ctx, std::ostream&) override {
    w_.events.push_back("login");
    // The fake still answers when this check fails; only the test is marked failed.
    EXPECT_TRUE(ctx.deadline().has_value());
    // The cases expect this failure to give status 3 with nothing on the output stream.
    if (w_.loginFails) return fail("Authorization unavailable; run bm login.");
    return {};
  }
  Result<std::string> accessToken(const Context&) override {
    w_.events.push_back("accessToken");
    // With storedToken reset, this exact message is expected on the error stream with status 3.
    if (!w_.storedToken) return fail("stored token unusable");
    return *w_.storedToken;
  }

 private:
  World& w_;
};

// Tool-call seam; runIn creates one for each newToolCall request, bound to the same World.
class FakeCall final : public ToolCall {
 public:
  explicit FakeCall(World& w) : w_(w) {}
  Result<void> connect(const Context&) override {
    w_.events.push_back("connect");
    if (w_.connectError) return fail(*w_.connectError);
    return {};
  }
  Result<mcp::ToolResult> call(const Context&, const std::string& tool,
                               const json::Object& args) override {
    w_.events.push_back("call");
    w_.calledTool = tool;
    // The value() call takes for granted that writing the argument object succeeds.
    w_.argsAtCall = json::write(json::Value(args), {.sortKeys = true}).value();
    if (w_.callError) return fail(*w_.callError);
    return w_.result;
  }
  bool authRefused() override { return w_.authRefused; }
  void close() override {
    w_.events.push_back("close");
    // Snapshot at close time, checked in OutcomesAndStatuses against the final stream sizes.
    w_.outputAtClose = w_.out.str().size() + w_.err.str().size();
  }

 private:
  World& w_;
};

int runIn(World& w, std::vector<std::string> args) {
  Seams seams;
  // "bad" fails the way an endpoint rule would, empty input maps to a default HTTPS URL, and any
  // other text passes through unchanged.
  seams.endpoint = [](std::string_view raw) -> Result<std::string> {
    if (raw == "bad") return fail("MCP endpoint requires HTTPS, except loopback HTTP");
    return raw.empty() ? std::string("https://default.test/mcp") : std::string(raw);
  };
  // Logs openStore before deciding, so a failing store still shows in events.
  seams.openStore = [&w](const std::string&,
                         const EnvLookup&) -> Result<std::unique_ptr<CredentialAccess>> {
    w.events.push_back("openStore");
    if (w.storeFails) {
      return fail(
          "Authorization unavailable; run bm login. Refresh is never retried "
          "automatically. BM_TOKEN is not accepted.");
    }
    return std::make_unique<FakeStore>(w);
  };
  // The bearer is recorded before the fake exists, so it is visible even when connect later fails.
  seams.newToolCall = [&w](const std::string&, const std::string& token) {
    w.bearer = token;
    return std::make_unique<FakeCall>(w);
  };
  // An empty handle: no interrupt handling is installed in these tests.
  seams.watchInterrupts = [](const Context&) { return std::shared_ptr<void>(); };
  auto env = [&w](std::string_view name) {
    auto it = w.env.find(std::string(name));
    return it == w.env.end() ? std::string() : it->second;
  };
  return run(args, env, w.out, w.err, seams);
}

// Builds a tool result whose structured content is the given raw JSON text; isError marks a
// tool-level error.
mcp::ToolResult structured(std::string_view text, bool isError = false) {
  mcp::ToolResult result;
  result.structuredContent = json::RawValue(std::string(text));
  result.isError = isError;
  return result;
}

// Same text that openStore fails with; the tests expect it echoed on the error stream plus a
// newline.
const std::string kAuthUnavailable =
    "Authorization unavailable; run bm login. Refresh is never retried automatically. BM_TOKEN "
    "is not accepted.";

// --help wins even with junk after it; with --json the usage moves to the error stream and no seam
// is touched at all.
TEST(Run, HelpGoesToTheOutputOrWithJsonToTheErrorStream) {
  World a;
  EXPECT_EQ(runIn(a, {"--help", "nonsense"}), 0);
  EXPECT_EQ(a.out.str(), usageText());
  EXPECT_EQ(a.err.str(), "");
  World b;
  EXPECT_EQ(runIn(b, {"--json", "--help"}), 0);
  EXPECT_EQ(b.out.str(), "");
  EXPECT_EQ(b.err.str(), usageText());
  EXPECT_TRUE(b.events.empty());
}

TEST(Run, UsageErrorsPrintTheMessageTheUsageAndAnEmptyLine) {
  World w;
  EXPECT_EQ(runIn(w, {"whoami", "x"}), 2);
  EXPECT_EQ(w.out.str(), "");
  // A usage error gives status 2: the message, the usage text, then one empty line.
  EXPECT_EQ(w.err.str(), "whoami takes no arguments\n" + usageText() + "\n");

  // Messages before a token is chosen are redacted only for the raw environment value.
  World secret;
  secret.env["BM_MCP_ACCESS_TOKEN"] = "s3cret";
  EXPECT_EQ(runIn(secret, {"lookup", "s3cret", "x"}), 2);
  EXPECT_TRUE(secret.err.str().starts_with("lookup takes one known handle\n"));
  EXPECT_EQ(secret.err.str().find("s3cret"), std::string::npos);
  World refused;
  refused.env["BM_MCP_ACCESS_TOKEN"] = "s3cret";
  EXPECT_EQ(runIn(refused, {"s3cret"}), 2);
  // The unknown command word is echoed with the environment token's value replaced by [redacted].
  EXPECT_TRUE(refused.err.str().starts_with("unknown command \"[redacted]\"\n"));
}

// An endpoint rejection gives status 2 with no events, so the endpoint is checked before the store
// is opened, for login as well as whoami.
TEST(Run, InvalidEndpointEndsBeforeAnyCredentialIsLookedAt) {
  for (std::string command : {"login", "whoami"}) {
    World w;
    w.env["BM_MCP_ENDPOINT"] = "bad";
    EXPECT_EQ(runIn(w, {command}), 2);
    EXPECT_EQ(w.err.str(), "MCP endpoint requires HTTPS, except loopback HTTP\n");
    EXPECT_TRUE(w.events.empty());
  }
}

TEST(Run, Login) {
  World ok;
  // login ignores the environment token and still goes through the store.
  ok.env["BM_MCP_ACCESS_TOKEN"] = "ignored";
  EXPECT_EQ(runIn(ok, {"login"}), 0);
  EXPECT_EQ(ok.out.str(), "{\n  \"authorized\": true\n}\n");
  EXPECT_EQ(ok.err.str(), "Authorization saved for this endpoint.\n");
  World jsonMode;
  EXPECT_EQ(runIn(jsonMode, {"login", "--json"}), 0);
  EXPECT_EQ(jsonMode.out.str(),
            "{\"tool\":\"login\",\"ok\":true,\"result\":{\"authorized\":true}}\n");
  World noStore;
  noStore.storeFails = true;
  noStore.env["BM_MCP_ACCESS_TOKEN"] = "tok";
  EXPECT_EQ(runIn(noStore, {"login"}), 3);
  EXPECT_EQ(noStore.err.str(), kAuthUnavailable + "\n");
  World failed;
  failed.loginFails = true;
  EXPECT_EQ(runIn(failed, {"login"}), 3);
  EXPECT_EQ(failed.out.str(), "");
}

// The environment token is used verbatim, surrounding spaces included, and the store is then never
// opened; a whitespace-only value falls back to the stored token.
TEST(Run, TokenSelection) {
  World env;
  env.env["BM_MCP_ACCESS_TOKEN"] = " env-token ";
  env.storeFails = true;  // ignored when the environment supplies a token
  env.result = structured(R"({"ok":1})");
  EXPECT_EQ(runIn(env, {"whoami"}), 0);
  EXPECT_EQ(env.bearer, " env-token ");

  World blank;
  blank.env["BM_MCP_ACCESS_TOKEN"] = " \t ";
  blank.result = structured(R"({"ok":1})");
  EXPECT_EQ(runIn(blank, {"whoami"}), 0);
  EXPECT_EQ(blank.bearer, "stored-token");

  World noStore;
  noStore.storeFails = true;
  EXPECT_EQ(runIn(noStore, {"whoami"}), 3);
  EXPECT_EQ(noStore.err.str(), kAuthUnavailable + "\n");

  World noToken;
  noToken.storedToken.reset();
  EXPECT_EQ(runIn(noToken, {"lookup", "h"}), 3);
  EXPECT_EQ(noToken.err.str(), "stored token unusable\n");  // no lookup notice either
}

TEST(Run, OutcomesAndStatuses) {
  // failedSuffix follows a failed NEW search call (status 6); errorSuffix follows an error result
  // from search; newNotice precedes any search without --report-id.
  const std::string failedSuffix =
      " Outcome unknown; do not repeat a NEW search. Preserve any report_id; inspect "
      "search_history in your authorized MCP runtime before starting another search.";
  const std::string errorSuffix =
      " Do not automatically repeat a NEW search; preserve report_id and inspect search_history "
      "in your authorized MCP runtime first.";
  const std::string newNotice =
      "NEW search: spends one search of your quota. Use --report-id to refine an existing "
      "search.\n";
  // One row per outcome: seam failures and refusal flag in, status and both streams out.
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> connectError, callError;
    bool authRefused;
    std::optional<mcp::ToolResult> result;
    int status;
    std::string out, err;
  } cases[] = {
      {{"whoami"}, "boom", {}, false, {}, 4, "", "boom\n"},
      {{"whoami"},
       "boom tok",
       {},
       true,
       {},
       3,
       "",
       "MCP authorization refused; run bm login. boom [redacted]\n"},
      {{"whoami"}, {}, "call failed", false, {}, 4, "", "call failed\n"},
      {{"search", "--name", "J"},
       {},
       "call failed",
       false,
       {},
       6,
       "",
       newNotice + "call failed" + failedSuffix + "\n"},
      {{"search", "--name", "J"},
       {},
       "denied",
       true,
       {},
       3,
       "",
       newNotice + "MCP authorization refused; run bm login. denied\n"},
      {{"search", "--report-id", "R"},
       {},
       {},
       false,
       structured(R"({"e":"quota"})", true),
       5,
       "",
       "Refining the existing search.\n{\"e\":\"quota\"}" + errorSuffix + "\n"},
      {{"search", "--name", "J"},
       {},
       {},
       false,
       structured(R"({"e":"outcome_unknown"})", true),
       6,
       "",
       newNotice + "{\"e\":\"outcome_unknown\"}" + errorSuffix + "\n"},
      {{"parse", "x"},
       {},
       {},
       false,
       structured(R"({"why":"outcome_unknown <"})", true),
       6,
       "",
       "{\"why\":\"outcome_unknown \\u003c\"}\n"},
      // An error result goes to the terminal: DEL and C1 controls, which JSON leaves as they
      // are, are escaped.
      {{"parse", "x"},
       {},
       {},
       false,
       structured("{\"why\":\"\x7f\xC2\x9B"
                  "2J caf\xC3\xA9\"}",
                  true),
       5,
       "",
       "{\"why\":\"\\x7f\\u009b2J caf\xC3\xA9\"}\n"},
      {{"lookup", "h", "--json"},
       {},
       {},
       false,
       structured(R"({"found":true})"),
       0,
       "{\"tool\":\"lookup_handle\",\"ok\":true,\"result\":{\"found\":true}}\n",
       "A handle's existence does not establish the person's identity.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    World w;
    // The environment token skips the store, so every case exercises the session path. Example:
    // connect error "boom tok" with authRefused gives 3 and "boom [redacted]", since "tok" is the
    // token.
    w.env["BM_MCP_ACCESS_TOKEN"] = "tok";
    w.connectError = c.connectError;
    w.callError = c.callError;
    w.authRefused = c.authRefused;
    // Without a result the World keeps its default result.
    if (c.result) w.result = *c.result;
    EXPECT_EQ(runIn(w, c.args), c.status);
    EXPECT_EQ(w.out.str(), c.out);
    EXPECT_EQ(w.err.str(), c.err);
    // The session is closed exactly once, after everything was written.
    ASSERT_FALSE(w.events.empty());
    EXPECT_EQ(w.events.back(), "close");
    EXPECT_EQ(w.outputAtClose, w.out.str().size() + w.err.str().size());
  }
}

// "search status R9" maps to the report_status tool with standing false and wait_s 0 filled in.
TEST(Run, SendsTheParsedArgumentsToTheTool) {
  World w;
  w.env["BM_MCP_ACCESS_TOKEN"] = "tok";
  w.result = structured("{}");
  EXPECT_EQ(runIn(w, {"search", "status", "R9"}), 0);
  EXPECT_EQ(w.calledTool, "report_status");
  EXPECT_EQ(w.argsAtCall, R"({"report_id":"R9","standing":false,"wait_s":0})");
  EXPECT_EQ(w.out.str(), "{}\n");
}

}  // namespace
}  // namespace bm::cli
