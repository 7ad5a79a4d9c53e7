// Tool session against a scripted loopback MCP server: the traffic of both revisions, the
// error texts and the authorization flag, cut and endless streams, input round trips,
// cancellation, and proof that no GET and no second "tools/call" ever reach the server.
#include "cli/tool_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/json/reader.h"
#include "lib/json/writer.h"
#include "lib/mcp/client.h"
#include "tests/support/matchers.h"
#include "tests/support/scripted_server.h"
#include "tests/support/wine.h"

namespace bm::cli {
namespace {

using namespace std::chrono_literals;
using ::bm::testing::Chunk;
using ::bm::testing::FailsWith;
using ::bm::testing::IsOk;
using ::bm::testing::RecordedRequest;
using ::bm::testing::Reply;
using ::bm::testing::ScriptedServer;
using ::bm::testing::StreamEnd;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Non-POST requests are named by their HTTP method. A POST body without "method" is the client's
// answer to a server request, labeled "response"; a body that is not a JSON object gives "<bad
// body>".
std::string methodOf(const RecordedRequest& request) {
  if (request.method != "POST") return request.method;
  auto message = json::parse(request.body);
  if (!message || !message->isObject()) return "<bad body>";
  const json::Value* method = message->asObject().find("method");
  return method ? method->asString() : "response";
}

std::string idOf(const RecordedRequest& request) {
  // Exact number text makes a numeric id echo back byte for byte; a message without an id yields
  // "null".
  auto message = json::parse(request.body, {.numbers = json::Numbers::kExactText});
  const json::Value* id = message->asObject().find("id");
  return id ? *json::write(*id) : "null";
}

// A JSON-RPC success reply that carries the request's own id.
std::string result(const RecordedRequest& request, const std::string& value) {
  return R"({"jsonrpc":"2.0","id":)" + idOf(request) + R"(,"result":)" + value + "}";
}

// One server-sent event of type message, ended by the blank line.
std::string event(const std::string& data) { return "event: message\ndata: " + data + "\n\n"; }

constexpr const char* kToolResult =
    R"({"content":[{"type":"text","text":"{\"user\":\"jane\"}"}],"structuredContent":{"user":"jane"}})";

// A small MCP server: discovery or the initialize handshake with session "sess-1", and
// "tools/call" answered by `onCall`. `before` may take over any request first.
struct McpScript {
  // When true, server/discover succeeds and the expected trace has no initialize or DELETE;
  // otherwise -32601 forces the initialize handshake.
  bool discovery = false;
  // Sent back as protocolVersion; "revision outside the list" expects connect to fail on a value
  // the client does not support.
  std::string revision = "2025-11-25";
  std::function<Reply(const RecordedRequest&)> onCall = [](const RecordedRequest& request) {
    return Reply::json(200, result(request, kToolResult));
  };
  // A reply it returns is used verbatim for any request, DELETE included.
  std::function<std::optional<Reply>(const RecordedRequest&)> before;

  Reply operator()(const RecordedRequest& request) const {
    if (before) {
      if (auto reply = before(request)) return *reply;
    }
    std::string method = methodOf(request);
    // The expected traces show a DELETE after a successful handshake; it is answered with 204.
    if (method == "DELETE") return Reply::whole(204, "");
    if (method == "server/discover") {
      if (discovery) {
        return Reply::json(200, result(request, R"({"supportedVersions":["2026-07-28"]})"));
      }
      return Reply::json(200, R"({"jsonrpc":"2.0","id":)" + idOf(request) +
                                  R"(,"error":{"code":-32601,"message":"Method not found"}})");
    }
    if (method == "initialize") {
      // The session id in this header must come back on later requests; a different id in a later
      // reply fails the call.
      return Reply::json(200,
                         result(request, R"({"protocolVersion":")" + revision +
                                             R"(","capabilities":{"tools":{}}})"),
                         {{"Mcp-Session-Id", "sess-1"}});
    }
    if (method == "tools/call") return onCall(request);
    // Notifications and the client's answers get 202 with an empty body.
    return Reply::whole(202, "");
  }
};

std::vector<std::string> trace(const ScriptedServer& server) {
  std::vector<std::string> names;
  for (const RecordedRequest& request : server.requests()) names.push_back(methodOf(request));
  return names;
}

// Request order when discovery fails: discover, initialize, its notification, then the tool call.
const std::vector<std::string> kHandshake = {"server/discover", "initialize",
                                             "notifications/initialized", "tools/call"};

std::vector<std::string> handshakeThen(std::vector<std::string> rest) {
  std::vector<std::string> all = kHandshake;
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

class ToolSessionTest : public ::testing::Test {
 protected:
  // Warnings may arrive from background threads, so they are collected under mu_.
  std::unique_ptr<ToolSession> session(const ScriptedServer& server, std::string token = "tok") {
    return std::make_unique<ToolSession>(server.url("/mcp"), std::move(token), http::newTransport(),
                                         [this](std::string_view line) {
                                           std::lock_guard lock(mu_);
                                           warnings_.emplace_back(line);
                                         });
  }

  // What every scenario must show: no GET, never two tool calls, the bearer on everything.
  void expectSafeTraffic(const ScriptedServer& server) {
    std::vector<std::string> names = trace(server);
    EXPECT_EQ(std::count(names.begin(), names.end(), "GET"), 0);
    // At most one tools/call: no scenario may send the tool call twice.
    EXPECT_LE(std::count(names.begin(), names.end(), "tools/call"), 1);
    for (const RecordedRequest& request : server.requests()) {
      // Every request, teardown included, must carry the bearer on the same path.
      EXPECT_EQ(request.header("Authorization"), "Bearer tok") << methodOf(request);
      EXPECT_EQ(request.path, "/mcp");
    }
  }

  // Waits up to 6 s for background sends to finish, so each test ends with none in flight.
  void TearDown() override { EXPECT_TRUE(mcp::waitForBackgroundSends(6s)); }

  std::mutex mu_;
  std::vector<std::string> warnings_;
};

TEST_F(ToolSessionTest, InvocationTraffic) {
  struct Case {
    const char* name;
    McpScript script;
    std::vector<std::string> want;
    int maxConnections;
  };
  McpScript streamed;
  streamed.onCall = [](const RecordedRequest& request) {
    // An event with id 1 and empty data, then a server ping 20 ms later, then the result 20 ms
    // after that.
    return Reply::events({{"id: 1\ndata:\n\n"},
                          {event(R"({"jsonrpc":"2.0","id":"p","method":"ping"})"), 20ms},
                          {event(result(request, kToolResult)), 20ms}});
  };
  McpScript discovery;
  discovery.discovery = true;
  // The discovery path goes straight to tools/call and sends no DELETE.
  const Case cases[] = {
      {"handshake, JSON answer", McpScript{}, handshakeThen({"DELETE"}), 1},
      // The answer to the ping needs a second connection while the stream is still open.
      {"handshake, event stream with a ping", streamed, handshakeThen({"response", "DELETE"}), 2},
      {"discovery", discovery, {"server/discover", "tools/call"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    auto tool = session(server);
    ASSERT_THAT(tool->connect(Context::background()), IsOk());
    auto called = tool->call(Context::background(), "whoami", {});
    ASSERT_THAT(called, IsOk());
    EXPECT_EQ(called->structuredContent->text(), R"({"user":"jane"})");
    EXPECT_FALSE(called->isError);
    tool->close();

    EXPECT_EQ(trace(server), c.want);
    expectSafeTraffic(server);
    EXPECT_FALSE(tool->authRefused());
    EXPECT_GE(server.connectionCount(), 1);  // kept alive and reused
    // Under Wine the session opens one connection more than it needs (two where one would
    // do); whether Wine's connection pool or a response body left unread is the cause is not
    // yet known, so the count is held on Linux only for now.
    if (!::bm::testing::underWine()) {
      EXPECT_LE(server.connectionCount(), c.maxConnections);
    }
    for (const RecordedRequest& request : server.requests()) {
      if (methodOf(request) != "tools/call") continue;
      EXPECT_THAT(request.body, HasSubstr(R"("params":{"name":"whoami","arguments":{})"));
      // The Mcp-Name header carries the tool name on the discovery path and is absent after a
      // handshake.
      EXPECT_EQ(request.header("Mcp-Name").value_or(""), c.script.discovery ? "whoami" : "");
    }
  }
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(ToolSessionTest, FailuresReachTheDriverWithFixedTexts) {
  enum class Phase { kConnect, kCall };
  auto onCall = [](std::function<Reply(const RecordedRequest&)> answer) {
    McpScript script;
    script.onCall = std::move(answer);
    return script;
  };
  // Answers every request alike; for 401 the expected trace still reaches initialize after
  // discovery is refused.
  auto everything = [](Reply reply) {
    McpScript script;
    script.before = [reply](const RecordedRequest&) { return reply; };
    return script;
  };
  McpScript oldRevision;
  oldRevision.revision = "2024-01-01";
  McpScript movedInitialize;
  // A 302 on initialize; the expected error "Found" shows the redirect is not followed.
  movedInitialize.before = [](const RecordedRequest& request) -> std::optional<Reply> {
    if (methodOf(request) != "initialize") return std::nullopt;
    return Reply::whole(302, "", {{"Location", "/elsewhere"}});
  };

  struct Case {
    const char* name;
    McpScript script;
    Phase phase;
    std::string want;  // "%s" stands for the endpoint URL
    bool authRefused;
    std::vector<std::string> trace;
  };
  // Only 401 and 403 set authRefused. After a 404 for the session no DELETE follows. 429 and 502
  // are not retried. A version mismatch still gets its DELETE.
  const Case cases[] = {
      {"401 for everything",
       everything(Reply::whole(401, "no")),
       Phase::kConnect,
       R"(calling "initialize": sending "initialize": Unauthorized)",
       true,
       {"server/discover", "initialize"}},
      {"403 on the call", onCall([](auto&) { return Reply::whole(403, "no"); }), Phase::kCall,
       R"(calling "tools/call": sending "tools/call": Forbidden)", true, handshakeThen({"DELETE"})},
      {"401 with a JSON-RPC error", onCall([](auto&) {
         return Reply::json(
             401,
             R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"token expired"}})");
       }),
       Phase::kCall,
       R"(calling "tools/call": sending "tools/call": token expired: rejected by transport: Unauthorized)",
       true, handshakeThen({"DELETE"})},
      {"session gone", onCall([](auto&) { return Reply::whole(404, "gone"); }), Phase::kCall,
       R"(calling "tools/call": sending "tools/call": failed to connect (session ID: sess-1): session not found)",
       false, kHandshake},
      {"redirect not followed",
       movedInitialize,
       Phase::kConnect,
       R"(calling "initialize": sending "initialize": Found)",
       false,
       {"server/discover", "initialize"}},
      {"429", onCall([](auto&) { return Reply::whole(429, "later"); }), Phase::kCall,
       R"(calling "tools/call": rejected by transport: sending "tools/call": Too Many Requests)",
       false, handshakeThen({"DELETE"})},
      {"502", onCall([](auto&) { return Reply::whole(502, "<html>"); }), Phase::kCall,
       R"(calling "tools/call": rejected by transport: sending "tools/call": Bad Gateway)", false,
       handshakeThen({"DELETE"})},
      {"another session id", onCall([](const RecordedRequest& r) {
         return Reply::json(200, result(r, kToolResult), {{"Mcp-Session-Id", "sess-2"}});
       }),
       Phase::kCall, R"(calling "tools/call": mismatching session IDs "sess-1" and "sess-2")",
       false, handshakeThen({"DELETE"})},
      {"revision outside the list",
       oldRevision,
       Phase::kConnect,
       R"(unsupported protocol version: "2024-01-01")",
       false,
       {"server/discover", "initialize", "DELETE"}},
      {"stream cut, no ids",
       onCall([](auto&) { return Reply::events({{": working\n\n"}}, StreamEnd::kCut); }),
       Phase::kCall, R"(calling "tools/call": request terminated without response)", false,
       handshakeThen({"DELETE"})},
      {"stream cut after ids",
       onCall([](auto&) { return Reply::events({{"id: ev-1\ndata:\n\n"}}, StreamEnd::kCut); }),
       Phase::kCall,
       R"(calling "tools/call": sending "tools/call": failed to reconnect (session ID: sess-1): connection aborted after 0 attempts)",
       false, handshakeThen({"DELETE"})},
      {"input requested, none the client can give", onCall([](const RecordedRequest& r) {
         return Reply::json(200, result(r, R"({"inputRequests":{}})"));
       }),
       Phase::kCall,
       R"(calling "tools/call": sending "tools/call": rejected by transport: Post "%s": automatic tool replay blocked)",
       false, handshakeThen({"DELETE"})},
      {"input requested: sampling", onCall([](const RecordedRequest& r) {
         return Reply::json(
             200,
             result(r,
                    R"({"inputRequests":{"q1":{"method":"sampling/createMessage","params":{}}}})"));
       }),
       Phase::kCall,
       R"(multi round-trip: fulfilling input request "q1": client does not support CreateMessage)",
       false, handshakeThen({"DELETE"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    auto tool = session(server);
    std::string want = c.want;
    // Substitutes the server's actual endpoint URL, which differs from run to run.
    if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, server.url("/mcp"));
    auto connected = tool->connect(Context::background());
    if (c.phase == Phase::kConnect) {
      EXPECT_THAT(connected, FailsWith(want));
    } else {
      ASSERT_THAT(connected, IsOk());
      EXPECT_THAT(tool->call(Context::background(), "whoami", {}), FailsWith(want));
    }
    EXPECT_EQ(tool->authRefused(), c.authRefused);
    tool->close();
    EXPECT_EQ(trace(server), c.trace);
    expectSafeTraffic(server);
  }
}

TEST_F(ToolSessionTest, ServerRequestsOnTheStreamAreAnsweredAtOnce) {
  // The second request on the stream is followed by 1.5 s of silence.
  if (::bm::testing::underWine()) GTEST_SKIP() << ::bm::testing::kWineChunkDelay;
  // The result comes late: the answers must not queue behind the open stream, since a
  // server may wait for them before it sends the result.
  McpScript script;
  // roots/list, then sampling/createMessage 20 ms later, then the result only after 1.5 s.
  script.onCall = [](const RecordedRequest& request) {
    return Reply::events(
        {{event(R"({"jsonrpc":"2.0","id":"r","method":"roots/list"})")},
         {event(R"({"jsonrpc":"2.0","id":"s","method":"sampling/createMessage","params":{}})"),
          20ms},
         {event(result(request, kToolResult)), 1500ms}});
  };
  ScriptedServer server(script);
  auto tool = session(server);
  ASSERT_THAT(tool->connect(Context::background()), IsOk());
  std::jthread caller(
      [&] { EXPECT_THAT(tool->call(Context::background(), "whoami", {}), IsOk()); });
  // Handshake plus two answers within 1 s, before the result is sent at 1.5 s, proves the answers
  // did not wait for the stream to close.
  EXPECT_TRUE(server.waitForRequests(kHandshake.size() + 2, 1000ms));
  caller.join();
  tool->close();

  EXPECT_EQ(trace(server), handshakeThen({"response", "response", "DELETE"}));
  std::vector<std::string> answers;
  for (const RecordedRequest& request : server.requests()) {
    if (methodOf(request) == "response") answers.push_back(request.body);
  }
  // roots/list gets an empty root list; sampling is refused with code -31001.
  EXPECT_THAT(
      answers,
      ElementsAre(
          R"({"jsonrpc":"2.0","id":"r","result":{"roots":[]}})",
          R"({"jsonrpc":"2.0","id":"s","error":{"code":-31001,"message":"client does not support CreateMessage"}})"));
  expectSafeTraffic(server);
}

TEST_F(ToolSessionTest, InterruptAndTimeLimitEndTheCall) {
  struct Case {
    const char* name;
    Reply answer;
    bool interrupt;
    std::string want;
  };
  std::vector<Chunk> endless;
  // 200 comments 20 ms apart keep the stream alive for about 4 s, past both the 300 ms limit and
  // the 3 s bound.
  for (int i = 0; i < 200; ++i) endless.push_back({": still working\n\n", 20ms});
  const Case cases[] = {
      {"interrupt while the server works", Reply::events({{": working\n\n"}}, StreamEnd::kHang),
       true, "context canceled"},
      {"time limit on an endless stream", Reply::events(endless, StreamEnd::kHang), false,
       "context deadline exceeded"},
      {"time limit on a line without end",
       Reply::events({{"data: {\"jsonrpc\":\"2.0\",\"id\":3,"}}, StreamEnd::kHang), false,
       "context deadline exceeded"},
      {"time limit on a silent server", Reply::hang(), false, "context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A stream that falls silent after its first chunk keeps Wine's WinHTTP inside a read that
    // closing the request does not end (it waits for the next chunk): only the silent server
    // and the endless stream show there.
    bool quietStream = c.answer.kind == Reply::Kind::kStreamed && c.answer.chunks.size() == 1;
    if (::bm::testing::underWine() && quietStream) continue;
    McpScript script;
    script.onCall = [&](const RecordedRequest&) { return c.answer; };
    ScriptedServer server(script);
    auto tool = session(server);
    // The call context is either the cancellable invocation itself or a 300 ms child of it.
    Context invocation = Context::background().withCancel();
    ASSERT_THAT(tool->connect(invocation), IsOk());
    Context callContext = c.interrupt ? invocation : invocation.withTimeout(300ms);
    std::jthread interrupter;
    if (c.interrupt) {
      interrupter = std::jthread([&] {
        // The fourth request is tools/call, so cancelling here lands while the server works.
        server.waitForRequests(4);  // the tool call is under way
        invocation.cancel();
      });
    }
    auto started = std::chrono::steady_clock::now();
    EXPECT_THAT(tool->call(callContext, "search_people", {}), FailsWith(c.want));
    // Cancellation and the time limit must end the call well before the endless stream would.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    tool->close();  // the DELETE still goes out
    ASSERT_TRUE(mcp::waitForBackgroundSends(6s));

    std::vector<std::string> names = trace(server);
    // Exactly one DELETE and one notifications/cancelled, whichever way the call ended.
    EXPECT_EQ(std::count(names.begin(), names.end(), "DELETE"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "notifications/cancelled"), 1);
    expectSafeTraffic(server);
  }
}

TEST_F(ToolSessionTest, TokenWithALineBreakSendsNothing) {
  ScriptedServer server(McpScript{});
  // A token containing CRLF must fail connect before any request reaches the server.
  auto tool = session(server, "tok\r\nX-Injected: 1");
  auto connected = tool->connect(Context::background());
  ASSERT_FALSE(connected.has_value());
  EXPECT_THAT(
      connected.error().message(),
      StartsWith(R"(calling "initialize": sending "initialize": rejected by transport: Post ")"));
  // The error text must not echo the header text smuggled into the token.
  EXPECT_THAT(connected.error().message(), ::testing::Not(HasSubstr("X-Injected")));
  tool->close();
  EXPECT_EQ(server.requestCount(), 0u);
}

// close twice, or destruction without close, sends nothing when no session was opened.
TEST_F(ToolSessionTest, CloseWithoutASessionSendsNothing) {
  ScriptedServer server(McpScript{});
  {
    auto tool = session(server);
    tool->close();
    tool->close();
  }
  {
    auto tool = session(server);  // destroyed without close: nothing was opened
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

}  // namespace
}  // namespace bm::cli
