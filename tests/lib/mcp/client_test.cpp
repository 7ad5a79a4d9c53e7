// MCP client over an in-memory server: wire sequences of both revisions, headers, stream
// handling, server requests, input round trips, error texts, cancellation and closing.
#include "lib/mcp/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/json/reader.h"
#include "lib/json/writer.h"
#include "tests/support/matchers.h"

namespace bm::mcp {
namespace {

using namespace std::chrono_literals;
using ::bm::testing::FailsWith;
using ::bm::testing::FailsWithKind;
using ::bm::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Transport error texts quote this endpoint, so expected messages contain it literally.
constexpr const char* kEndpoint = "http://mcp.test/mcp";

// One request as the in-memory server saw it.
struct Sent {
  // "POST" for JSON-RPC messages, "DELETE" for closing a session.
  std::string httpMethod;
  http::Headers headers;
  std::string body;
  json::Value message;  // the body as JSON (null when there was none)
  std::string method;   // its JSON-RPC method; "" for a response of the client
  std::string id;       // its id as JSON text; "" when it has none

  std::string header(std::string_view name) const { return headers.get(name).value_or("<none>"); }
  // Only for messages known to carry params; asObject aborts on anything that is not an object.
  const json::Value& params() const { return *message.asObject().find("params"); }
};

// An empty contentType leaves the header out entirely, which the "no content type" case relies on.
// Extra headers are added, not set.
http::Response reply(int status, std::string contentType, std::string body,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::Response response;
  response.status = status;
  if (!contentType.empty()) response.headers.set("Content-Type", std::move(contentType));
  for (auto& [name, value] : headers) response.headers.add(name, value);
  response.body = http::memoryBody(std::move(body));
  return response;
}

// Echoes the request id as JSON text, so string and numeric ids come back in the form they were
// sent. result must already be JSON text.
std::string resultFor(const Sent& sent, const std::string& result) {
  return R"({"jsonrpc":"2.0","id":)" + sent.id + R"(,"result":)" + result + "}";
}

// message goes between quotes without escaping, so callers pass contents that are already escaped
// JSON (the control-character cases rely on this). data is inserted as raw JSON.
std::string errorFor(const Sent& sent, int code, const std::string& message,
                     const std::string& data = "") {
  std::string error = R"({"code":)" + std::to_string(code) + R"(,"message":")" + message + "\"";
  if (!data.empty()) error += R"(,"data":)" + data;
  // The final "}}" closes the error object and then the envelope.
  return R"({"jsonrpc":"2.0","id":)" + sent.id + R"(,"error":)" + error + "}}";
}

http::Response jsonReply(std::string body,
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
  return reply(200, "application/json", std::move(body), std::move(headers));
}

http::Response eventsReply(std::string events) {
  return reply(200, "text/event-stream", std::move(events));
}

// One SSE event of type "message"; the blank line ends the event.
std::string event(const std::string& data) { return "event: message\ndata: " + data + "\n\n"; }

using Handler = std::function<Result<http::Response>(const Sent&, const http::Request&)>;

// A transport that records each request and answers it from the test's handler.
class FakeServer : public http::Transport {
 public:
  explicit FakeServer(Handler handler) : handler_(std::move(handler)) {}

  // Numbers are parsed as exact text, so ids and values such as 1.50 keep their form. A body that
  // fails to parse is reported as a test failure but is still recorded and answered.
  Result<http::Response> roundTrip(const http::Request& request) override {
    Sent sent{request.method, request.headers, request.body.value_or(""), {}, "", ""};
    if (request.body) {
      auto message = json::parse(*request.body, {.numbers = json::Numbers::kExactText});
      EXPECT_TRUE(message.has_value()) << *request.body;
      if (message) sent.message = *message;
      // method and id are taken only from an object message. The id is rewritten as JSON text, so
      // "a" keeps its quotes and 3 stays 3.
      if (sent.message.isObject()) {
        if (auto* method = sent.message.asObject().find("method")) sent.method = method->asString();
        if (auto* id = sent.message.asObject().find("id")) sent.id = *json::write(*id);
      }
    }
    {
      // The record is appended under the lock because answers to server requests and background
      // notices can reach the transport from other threads.
      std::lock_guard lock(mu_);
      sent_.push_back(sent);
    }
    // The handler runs outside the lock, so a handler that blocks (a stalled body or a spin-wait)
    // does not hold up requests from other threads.
    return handler_(sent, request);
  }

  // Returns a copy, so a caller can walk it while the client keeps sending.
  std::vector<Sent> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // "initialize", "tools/call", "response", "DELETE", ... in the order received.
  std::vector<std::string> trace() const {
    std::vector<std::string> names;
    for (const Sent& sent : this->sent()) {
      if (sent.httpMethod != "POST") {
        names.push_back(sent.httpMethod);
      } else {
        // A POST without a method is the client answering a server request.
        names.push_back(sent.method.empty() ? "response" : sent.method);
      }
    }
    return names;
  }
  // Searches newest first and matches either the JSON-RPC method or the HTTP verb. When nothing
  // matches it records a test failure and returns an empty Sent so the caller can go on.
  const Sent& last(std::string_view method) const {
    std::lock_guard lock(mu_);
    for (auto it = sent_.rbegin(); it != sent_.rend(); ++it) {
      if (it->method == method || it->httpMethod == method) return *it;
    }
    static const Sent none;
    ADD_FAILURE() << "no " << method << " was sent";
    return none;
  }

 private:
  Handler handler_;
  // mutable so that the const accessors can lock it.
  mutable std::mutex mu_;
  std::vector<Sent> sent_;
};

using CallHandler = std::function<Result<http::Response>(const Sent&)>;

// A server that lacks discovery, agrees to `revision` with session id "s1", and answers
// "tools/call" with `onCall`.
Handler handshakeServer(CallHandler onCall, std::string revision = "2025-11-25") {
  // Discovery is refused with -32601, so the client falls back to initialize, whose result echoes
  // `revision`. DELETE gets 200 with no body. The notification, answers and anything else get 202.
  return [onCall, revision](const Sent& sent, const http::Request&) -> Result<http::Response> {
    if (sent.httpMethod == "DELETE") return reply(200, "", "");
    if (sent.method == "server/discover") {
      return jsonReply(errorFor(sent, -32601, "Method not found"));
    }
    if (sent.method == "initialize") {
      return jsonReply(
          resultFor(
              sent,
              R"({"protocolVersion":")" + revision +
                  R"(","capabilities":{"tools":{}},"serverInfo":{"name":"s","version":"1"}})"),
          {{"Mcp-Session-Id", "s1"}});
    }
    if (sent.method == "tools/call") return onCall(sent);
    return reply(202, "", "");
  };
}

// A server that speaks the discovery revision and assigns no session.
Handler discoveryServer(CallHandler onCall) {
  // No Mcp-Session-Id is ever returned, so the client has no session to end and sends no DELETE.
  return [onCall](const Sent& sent, const http::Request&) -> Result<http::Response> {
    if (sent.method == "server/discover") {
      return jsonReply(resultFor(
          sent,
          R"({"supportedVersions":["2025-11-25","2026-07-28"],"capabilities":{"tools":{}},"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"s","version":"2"}}})"));
    }
    if (sent.method == "tools/call") return onCall(sent);
    return reply(202, "", "");
  };
}

CallHandler answerWith(std::string result) {
  // Every tools/call gets the same fixed result, echoing that call's id.
  return [result](const Sent& sent) { return jsonReply(resultFor(sent, result)); };
}

// One text item; tests that check content.size() == 1 rely on this.
constexpr const char* kTextResult = R"({"content":[{"type":"text","text":"hi"}]})";

// The fake server sits in a shared_ptr handed to the transport. Warnings from the transport's
// callback are stored under the mutex.
struct Harness {
  explicit Harness(Handler handler) : server(std::make_shared<FakeServer>(std::move(handler))) {}

  // Each connect builds a fresh Client named "bm" at "v0.1.2", the clientInfo that the expected
  // bodies contain.
  Result<std::unique_ptr<ClientSession>> connect(const Context& context = Context::background()) {
    Client client(Implementation{"bm", "v0.1.2"});
    return client.connect(context,
                          StreamableTransport{kEndpoint, server, [this](std::string_view line) {
                                                std::lock_guard lock(mu);
                                                warnings.emplace_back(line);
                                              }});
  }

  std::shared_ptr<FakeServer> server;
  std::mutex mu;
  std::vector<std::string> warnings;
};

// Connects, calls the tool "whoami" without arguments and closes.
Result<ToolResult> connectAndCall(Harness& harness,
                                  const Context& context = Context::background()) {
  // A connect failure returns at once. Once connected, close runs even when the call fails, so
  // traces end in DELETE whenever a session was assigned.
  BM_TRY(auto session, harness.connect(context));
  auto result = session->callTool(context, "whoami", json::Object{});
  session->close();
  return result;
}

class ClientTest : public ::testing::Test {
 protected:
  // Each test must leave no background sends pending; waiting up to six seconds lets cancel
  // notices and DELETEs finish.
  void TearDown() override { EXPECT_TRUE(waitForBackgroundSends(6s)); }
};

TEST_F(ClientTest, HandshakeWireSequence) {
  // The client offers 2025-11-25 in initialize but the server picks 2025-06-18, and later headers
  // must carry the server's choice.
  Harness harness(handshakeServer(answerWith(kTextResult), "2025-06-18"));
  auto result = connectAndCall(harness);
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->content.size(), 1u);

  FakeServer& server = *harness.server;
  EXPECT_THAT(server.trace(), ElementsAre("server/discover", "initialize",
                                          "notifications/initialized", "tools/call", "DELETE"));
  std::vector<Sent> sent = server.sent();
  // Ids go in order: discover 1, initialize 2, tools/call 3. The initialized notification takes
  // none.
  EXPECT_EQ(
      sent[1].body,
      R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{"roots":{"listChanged":true}},"clientInfo":{"name":"bm","version":"v0.1.2"}}})");
  EXPECT_EQ(sent[2].body, R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
  EXPECT_EQ(
      sent[3].body,
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"whoami","arguments":{}}})");

  // initialize carries no version or session header because neither is known yet; the next two
  // requests carry both. This revision gets no Mcp-Method or Mcp-Name.
  for (std::size_t i = 1; i <= 3; ++i) {
    SCOPED_TRACE(sent[i].method);
    EXPECT_EQ(sent[i].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[i].header("Accept"), "application/json, text/event-stream");
    EXPECT_EQ(sent[i].header("Mcp-Protocol-Version"), i == 1 ? "<none>" : "2025-06-18");
    EXPECT_EQ(sent[i].header("Mcp-Session-Id"), i == 1 ? "<none>" : "s1");
    EXPECT_FALSE(sent[i].headers.has("Mcp-Method"));
    EXPECT_FALSE(sent[i].headers.has("Mcp-Name"));
  }
  // The closing DELETE has no body and exactly two headers: the session id and the version.
  const Sent& close = sent[4];
  EXPECT_EQ(close.body, "");
  EXPECT_EQ(close.header("Mcp-Session-Id"), "s1");
  EXPECT_EQ(close.header("Mcp-Protocol-Version"), "2025-06-18");
  EXPECT_EQ(close.headers.fields().size(), 2u);
  EXPECT_TRUE(harness.warnings.empty());
}

TEST_F(ClientTest, DiscoveryWireSequence) {
  // The server lists both revisions. The client takes 2026-07-28, skips initialize, and reads
  // serverInfo from _meta.
  Harness harness(discoveryServer(answerWith(kTextResult)));
  auto session = harness.connect();
  ASSERT_THAT(session, IsOk());
  EXPECT_EQ((*session)->protocolVersion(), "2026-07-28");
  EXPECT_EQ(*json::write((*session)->serverInfo()), R"({"name":"s","version":"2"})");
  ASSERT_THAT((*session)->callTool(Context::background(), "lookup_handle",
                                   json::Object{{"handle", "jane"}}),
              IsOk());
  (*session)->close();

  FakeServer& server = *harness.server;
  EXPECT_THAT(server.trace(),
              ElementsAre("server/discover", "tools/call"));  // no session: no DELETE
  // In this revision each request's params carry this _meta block (version, client info,
  // capabilities), because there is no initialize to state them once.
  const std::string meta =
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientInfo":{"name":"bm","version":"v0.1.2"},"io.modelcontextprotocol/clientCapabilities":{"roots":{"listChanged":true}}})";
  std::vector<Sent> sent = server.sent();
  EXPECT_EQ(sent[0].body,
            R"({"jsonrpc":"2.0","id":1,"method":"server/discover","params":{)" + meta + "}}");
  EXPECT_EQ(
      sent[1].body,
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"lookup_handle","arguments":{"handle":"jane"},)" +
          meta + "}}");
  // Mcp-Method goes on every request. Mcp-Name goes only on tools/call and holds the tool's name.
  EXPECT_EQ(sent[0].header("Mcp-Protocol-Version"), "2026-07-28");
  EXPECT_EQ(sent[0].header("Mcp-Method"), "server/discover");
  EXPECT_FALSE(sent[0].headers.has("Mcp-Name"));
  EXPECT_EQ(sent[1].header("Mcp-Protocol-Version"), "2026-07-28");
  EXPECT_EQ(sent[1].header("Mcp-Method"), "tools/call");
  EXPECT_EQ(sent[1].header("Mcp-Name"), "lookup_handle");
}

// Only a result listing 2026-07-28, or a -32022 error whose data lists it followed by a good
// retry, avoids the initialize handshake. A second -32022 is not retried again, and a -32022 that
// does not list the revision is not retried at all.
TEST_F(ClientTest, DiscoveryOutcomesDecideTheHandshake) {
  using Discover = std::function<Result<http::Response>(const Sent&, int attempt)>;
  const std::string supported = R"({"supportedVersions":["2026-07-28"]})";
  const std::string retry = R"({"supported":["2025-11-25","2026-07-28"]})";
  struct Case {
    const char* name;
    Discover discover;
    std::vector<std::string> want;
  };
  const std::vector<std::string> handshake = {"initialize", "notifications/initialized",
                                              "tools/call"};
  // Builds the expected trace as the given discover attempts followed by the handshake and the
  // call.
  auto withHandshake = [&](std::vector<std::string> discovers) {
    discovers.insert(discovers.end(), handshake.begin(), handshake.end());
    return discovers;
  };
  const Case cases[] = {
      {"supported",
       [&](const Sent& s, int) { return jsonReply(resultFor(s, supported)); },
       {"server/discover", "tools/call"}},
      {"method not found",
       [](const Sent& s, int) { return jsonReply(errorFor(s, -32601, "nope")); },
       withHandshake({"server/discover"})},
      {"result without the revision",
       [](const Sent& s, int) {
         return jsonReply(resultFor(s, R"({"supportedVersions":["2025-11-25"]})"));
       },
       withHandshake({"server/discover"})},
      {"http error", [](const Sent&, int) { return reply(400, "text/plain", "bad"); },
       withHandshake({"server/discover"})},
      {"network failure",
       [](const Sent&, int) -> Result<http::Response> { return fail("refused"); },
       withHandshake({"server/discover"})},
      {"-32022 listing it, then supported",
       [&](const Sent& s, int attempt) {
         return attempt == 0 ? jsonReply(errorFor(s, -32022, "unsupported", retry))
                             : jsonReply(resultFor(s, supported));
       },
       {"server/discover", "server/discover", "tools/call"}},
      {"-32022 twice",
       [&](const Sent& s, int) { return jsonReply(errorFor(s, -32022, "unsupported", retry)); },
       withHandshake({"server/discover", "server/discover"})},
      {"-32022 not listing it",
       [](const Sent& s, int) {
         return jsonReply(errorFor(s, -32022, "unsupported", R"({"supported":["2025-11-25"]})"));
       },
       withHandshake({"server/discover"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counts discover requests so a case can answer the first one differently. Reset for each
    // case.
    int attempts = 0;
    Handler fallback = handshakeServer(answerWith(kTextResult));
    // Captures c and attempts by reference; both outlive the harness, which ends with the
    // iteration.
    Harness harness([&](const Sent& sent, const http::Request& request) {
      if (sent.method == "server/discover") return c.discover(sent, attempts++);
      return fallback(sent, request);
    });
    auto session = harness.connect();
    ASSERT_THAT(session, IsOk());
    ASSERT_THAT((*session)->callTool(Context::background(), "whoami", {}), IsOk());
    // The trace is read before the session goes out of scope, so no DELETE appears in it.
    EXPECT_EQ(harness.server->trace(), c.want);
  }
}

// Each case answers only initialize and pins the whole error text and kind; kind defaults to
// kOther. Where "rejected by transport" appears depends on the cause: a transport failure puts it
// after "sending", a 429 or 503 before it, and a 401 with a JSON-RPC error after the server's
// message. Plain 401, 403, 302 and 404 carry no such kind.
TEST_F(ClientTest, HandshakeFailuresHaveFixedTexts) {
  using Answer = std::function<Result<http::Response>(const Sent&)>;
  struct Case {
    const char* name;
    Answer answer;
    std::string want;
    ErrorKind kind = ErrorKind::kOther;
  };
  const Case cases[] = {
      {"network failure",
       [](const Sent&) -> Result<http::Response> { return fail("connection refused"); },
       R"(calling "initialize": sending "initialize": rejected by transport: Post "http://mcp.test/mcp": connection refused)",
       ErrorKind::kRejectedByTransport},
      {"429", [](const Sent&) { return reply(429, "text/plain", "slow down"); },
       R"(calling "initialize": rejected by transport: sending "initialize": Too Many Requests)",
       ErrorKind::kRejectedByTransport},
      {"503 with a JSON-RPC error",
       [](const Sent& s) { return reply(503, "application/json", errorFor(s, -1, "x")); },
       R"(calling "initialize": rejected by transport: sending "initialize": Service Unavailable)",
       ErrorKind::kRejectedByTransport},
      {"401 with a JSON-RPC error",
       [](const Sent&) {
         // A 401 whose body is a JSON-RPC error with a null id still has its message put into the
         // text.
         return reply(
             401, "application/json",
             R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"invalid token"}})");
       },
       R"(calling "initialize": sending "initialize": invalid token: rejected by transport: Unauthorized)",
       ErrorKind::kRejectedByTransport},
      {"401 plain", [](const Sent&) { return reply(401, "text/plain", "no"); },
       R"(calling "initialize": sending "initialize": Unauthorized)"},
      {"403 with JSON that is no JSON-RPC error",
       [](const Sent&) { return reply(403, "application/json", R"({"error":"x"})"); },
       R"(calling "initialize": sending "initialize": Forbidden)"},
      {"302 not followed",
       [](const Sent&) {
         // The redirect is not followed, so the error names the status and no request goes to the
         // Location.
         return reply(302, "", "", {{"Location", "http://elsewhere/"}});
       },
       R"(calling "initialize": sending "initialize": Found)"},
      {"404 without a session", [](const Sent&) { return reply(404, "text/plain", ""); },
       R"(calling "initialize": sending "initialize": Not Found)"},
      {"html", [](const Sent&) { return reply(200, "text/html; charset=utf-8", "<p>"); },
       R"(calling "initialize": sending "initialize": unsupported content type "text/html")"},
      {"no content type", [](const Sent&) { return reply(200, "", ""); },
       R"(calling "initialize": sending "initialize": unsupported content type "")"},
      {"JSON-RPC error", [](const Sent& s) { return jsonReply(errorFor(s, -32603, "boom")); },
       R"(calling "initialize": boom)"},
      // A server's text reaches a terminal: controls are escaped, letters of any script kept.
      {"JSON-RPC error with controls",
       [](const Sent& s) {
         return jsonReply(
             errorFor(s, -1, R"(\u001b]0;t\u0007\u001b[2Jok\nfake\u0085 caf\u00e9\t\"q\")"));
       },
       "calling \"initialize\": \\x1b]0;t\\a\\x1b[2Jok\\nfake\\u0085 caf\u00e9\t\"q\""},
      {"401 with controls in the JSON-RPC error",
       [](const Sent&) {
         return reply(
             401, "application/json",
             R"({"jsonrpc":"2.0","id":null,"error":{"code":1,"message":"\u001b[2J\u007f"}})");
       },
       R"(calling "initialize": sending "initialize": \x1b[2J\x7f: rejected by transport: Unauthorized)",
       ErrorKind::kRejectedByTransport},
      {"answer for another id",
       [](const Sent&) { return jsonReply(R"({"jsonrpc":"2.0","id":99,"result":{}})"); },
       R"(calling "initialize": request terminated without response)"},
      {"stream ends, no ids", [](const Sent&) { return eventsReply(": nothing\n\n"); },
       R"(calling "initialize": request terminated without response)"},
      {"stream ends after ids", [](const Sent&) { return eventsReply("id: e1\ndata:\n\n"); },
       R"(calling "initialize": sending "initialize": failed to reconnect (session ID: ): connection aborted after 0 attempts)"},
      {"revision outside the list",
       [](const Sent& s) { return jsonReply(resultFor(s, R"({"protocolVersion":"2024-10-07"})")); },
       R"(unsupported protocol version: "2024-10-07")"},
      {"no revision", [](const Sent& s) { return jsonReply(resultFor(s, "{}")); },
       R"(unsupported protocol version: "")"},
  };
  // Revision failures come after a successful initialize, which is why those texts have no
  // "calling" prefix.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness harness([&](const Sent& sent, const http::Request&) -> Result<http::Response> {
      if (sent.method == "server/discover") return jsonReply(errorFor(sent, -32601, "nope"));
      if (sent.method == "initialize") return c.answer(sent);
      return reply(202, "", "");
    });
    auto session = harness.connect();
    EXPECT_THAT(session, FailsWith(c.want));
    EXPECT_THAT(session, FailsWithKind(c.kind));
    // Every failure stops after initialize; with no session id assigned, no notification and no
    // DELETE follow.
    EXPECT_THAT(harness.server->trace(), ElementsAre("server/discover", "initialize"));
  }
}

// Each malformed body is sent both as plain JSON and as one SSE event. Cases include a message
// with neither result nor error, and a byte that is not valid UTF-8.
TEST_F(ClientTest, BadAnswersFailWithoutCrashing) {
  const char* cases[] = {
      "not json",
      "[]",
      R"({"jsonrpc":"2.0","id":2})",
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":\xff}",
  };
  for (const char* body : cases) {
    SCOPED_TRACE(body);
    for (bool stream : {false, true}) {
      Harness harness([&](const Sent& sent, const http::Request&) -> Result<http::Response> {
        if (sent.method == "server/discover") return jsonReply(errorFor(sent, -32601, "nope"));
        // stream is captured by reference and differs between the two inner passes.
        return stream ? eventsReply(event(body)) : jsonReply(body);
      });
      auto session = harness.connect();
      ASSERT_FALSE(session.has_value());
      EXPECT_THAT(
          session.error().message(),
          StartsWith(R"(calling "initialize": sending "initialize": invalid JSON-RPC message: )"));
    }
  }
}

// A failing initialized notification fails connect, and the session that was already assigned is
// ended with DELETE. Notifications get no answer, so the text has no "calling" prefix.
TEST_F(ClientTest, InitializedNotificationFailureClosesTheSession) {
  Handler base = handshakeServer(answerWith(kTextResult));
  Harness harness([&](const Sent& sent, const http::Request& request) {
    if (sent.method == "notifications/initialized")
      return Result<http::Response>(reply(500, "", ""));
    return base(sent, request);
  });
  EXPECT_THAT(
      harness.connect(),
      FailsWith(
          R"(rejected by transport: sending "notifications/initialized": Internal Server Error)"));
  EXPECT_THAT(harness.server->trace(),
              ElementsAre("server/discover", "initialize", "notifications/initialized", "DELETE"));
}

// The revision is rejected only after initialize assigned "s1", so a DELETE for "s1" still goes
// out.
TEST_F(ClientTest, UnsupportedRevisionClosesTheAssignedSession) {
  Harness harness(handshakeServer(answerWith(kTextResult), "2099-01-01"));
  EXPECT_THAT(harness.connect(), FailsWith(R"(unsupported protocol version: "2099-01-01")"));
  EXPECT_THAT(harness.server->trace(), ElementsAre("server/discover", "initialize", "DELETE"));
  EXPECT_EQ(harness.server->last("DELETE").header("Mcp-Session-Id"), "s1");
}

// A notification is expected to get 202 or 204. A 200 with a body only raises one warning through
// the callback, and the session carries on.
TEST_F(ClientTest, NonCallAnswersOtherThan202Or204OnlyWarn) {
  Handler base = handshakeServer(answerWith(kTextResult));
  Harness harness([&](const Sent& sent, const http::Request& request) {
    if (sent.method == "notifications/initialized") {
      return Result<http::Response>(jsonReply(R"({"ok":true})"));
    }
    return base(sent, request);
  });
  EXPECT_THAT(connectAndCall(harness), IsOk());
  EXPECT_THAT(harness.warnings, ElementsAre("unexpected status code 200 from non-call"));
}

// A 404 once a session exists means the session is gone, so no DELETE follows. A different session
// id in a later answer fails the call, and the session is then closed.
TEST_F(ClientTest, SessionIdRules) {
  struct Case {
    const char* name;
    CallHandler onCall;
    std::string want;
    std::vector<std::string> trace;
  };
  const Case cases[] = {
      {"session gone",
       [](const Sent&) { return reply(404, "text/plain", "gone"); },
       R"(calling "tools/call": sending "tools/call": failed to connect (session ID: s1): session not found)",
       {"server/discover", "initialize", "notifications/initialized", "tools/call"}},
      {"another session id",
       [](const Sent& s) {
         return jsonReply(resultFor(s, kTextResult), {{"Mcp-Session-Id", "s2"}});
       },
       R"(calling "tools/call": mismatching session IDs "s1" and "s2")",
       {"server/discover", "initialize", "notifications/initialized", "tools/call", "DELETE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness harness(handshakeServer(c.onCall));
    EXPECT_THAT(connectAndCall(harness), FailsWith(c.want));
    EXPECT_EQ(harness.server->trace(), c.trace);
  }
  // The same id again is no mismatch.
  Harness same(handshakeServer([](const Sent& s) {
    return jsonReply(resultFor(s, kTextResult), {{"Mcp-Session-Id", "s1"}});
  }));
  EXPECT_THAT(connectAndCall(same), IsOk());
}

// The 400 answer to discover carries a session id, but it is ignored because the answer failed.
// initialize has none, so the "late" id from the 202 is used afterwards. The DELETE carries the
// 2025-03-26 revision agreed in initialize.
TEST_F(ClientTest, SessionIdComesFromTheFirstSuccessfulAnswerThatHasOne) {
  Harness harness([](const Sent& sent, const http::Request&) -> Result<http::Response> {
    if (sent.method == "server/discover") {
      return reply(400, "text/plain", "", {{"Mcp-Session-Id", "from-error"}});
    }
    if (sent.method == "initialize") {
      return jsonReply(resultFor(sent, R"({"protocolVersion":"2025-03-26"})"));
    }
    if (sent.method == "notifications/initialized")
      return reply(202, "", "", {{"Mcp-Session-Id", "late"}});
    return jsonReply(resultFor(sent, kTextResult));
  });
  ASSERT_THAT(connectAndCall(harness), IsOk());
  EXPECT_EQ(harness.server->last("tools/call").header("Mcp-Session-Id"), "late");
  EXPECT_EQ(harness.server->last("DELETE").header("Mcp-Session-Id"), "late");
  EXPECT_EQ(harness.server->last("DELETE").header("Mcp-Protocol-Version"), "2025-03-26");
}

TEST_F(ClientTest, StreamCarriesServerRequestsBeforeTheResult) {
  std::string stream;
  Harness harness(handshakeServer([&](const Sent& sent) {
    // Ahead of the result come a comment, an event with only an id and empty data, a progress
    // notification and six server requests. An event of another type with non-JSON data is
    // skipped, and so is a result for id 77. The ping after the result gets no answer.
    return eventsReply(
        ": keep-alive\n\n"
        "id: p1\ndata:\n\n" +
        event(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})") +
        event(R"({"jsonrpc":"2.0","id":"a","method":"ping"})") +
        "data: "
        R"({"jsonrpc":"2.0","id":"b","method":"roots/list"})"
        "\n\n" +
        event(R"({"jsonrpc":"2.0","id":1,"method":"sampling/createMessage","params":{}})") +
        event(R"({"jsonrpc":"2.0","id":2,"method":"elicitation/create","params":{}})") +
        event(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})") +
        "event: other\ndata: not json\n\n" + event(R"({"jsonrpc":"2.0","id":77,"result":{}})") +
        event(resultFor(sent, R"({"content":[],"structuredContent":{"n":1.50},"isError":true})")) +
        event(R"({"jsonrpc":"2.0","id":"late","method":"ping"})"));
  }));
  auto result = connectAndCall(harness);
  ASSERT_THAT(result, IsOk());
  EXPECT_TRUE(result->isError);
  // structuredContent keeps its number text 1.50 exactly.
  EXPECT_EQ(result->structuredContent->text(), R"({"n":1.50})");

  std::vector<std::string> answers;
  for (const Sent& sent : harness.server->sent()) {
    // Answers are POSTs without a method. Each carries the session id and no Mcp-Method.
    if (sent.method.empty() && sent.httpMethod == "POST") {
      answers.push_back(sent.body);
      EXPECT_FALSE(sent.headers.has("Mcp-Method"));
      EXPECT_EQ(sent.header("Mcp-Session-Id"), "s1");
    }
  }
  // Exactly five answers: ping gets an empty result, roots/list gets an empty root list, sampling
  // and elicitation get their own refusal codes, and tools/list is method-not-found.
  EXPECT_THAT(
      answers,
      ElementsAre(
          R"({"jsonrpc":"2.0","id":"a","result":{}})",
          R"({"jsonrpc":"2.0","id":"b","result":{"roots":[]}})",
          R"({"jsonrpc":"2.0","id":1,"error":{"code":-31001,"message":"client does not support CreateMessage"}})",
          R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"client does not support elicitation"}})",
          R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method not found"}})"));
}

// A failed POST of the answer to ping closes the whole connection. The call fails with "connection
// closed" wrapping the cause, and a later call fails the same way with kConnectionClosed instead
// of sending again.
TEST_F(ClientTest, FailedAnswerClosesTheConnection) {
  Handler base = handshakeServer([](const Sent& sent) {
    return eventsReply(event(R"({"jsonrpc":"2.0","id":"a","method":"ping"})") +
                       event(resultFor(sent, kTextResult)));
  });
  Harness failing([&](const Sent& sent, const http::Request& request) -> Result<http::Response> {
    if (sent.method.empty() && sent.httpMethod == "POST") return fail("broken pipe");
    return base(sent, request);
  });
  auto session = failing.connect();
  ASSERT_THAT(session, IsOk());
  const std::string closing =
      R"(client is closing: sending response to "ping": rejected by transport: Post "http://mcp.test/mcp": broken pipe)";
  EXPECT_THAT((*session)->callTool(Context::background(), "whoami", {}),
              FailsWith(R"(connection closed: calling "tools/call": )" + closing));
  auto again = (*session)->callTool(Context::background(), "whoami", {});
  EXPECT_THAT(again, FailsWith(R"(connection closed: calling "tools/call": )" + closing));
  EXPECT_THAT(again, FailsWithKind(ErrorKind::kConnectionClosed));
}

TEST_F(ClientTest, ToolResultsAreDecoded) {
  struct Case {
    const char* result;
    bool ok;
    std::size_t content;
    bool structured;
    bool isError;
  };
  // content must be an array when present and counts as empty when absent. A null
  // structuredContent counts as absent. isError must be a bool. A result that is not an object
  // fails.
  const Case cases[] = {
      {R"({"content":[{"type":"text","text":"a"},{"type":"image"}]})", true, 2, false, false},
      {R"({"content":[],"structuredContent":null,"isError":false})", true, 0, false, false},
      {R"({"structuredContent":[1],"isError":true})", true, 0, true, true},
      {R"({"content":"text"})", false, 0, false, false},
      {R"({"content":[],"isError":"yes"})", false, 0, false, false},
      {R"([1])", false, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    Harness harness(handshakeServer(answerWith(c.result)));
    auto result = connectAndCall(harness);
    if (!c.ok) {
      ASSERT_FALSE(result.has_value());
      EXPECT_THAT(result.error().message(),
                  StartsWith(R"(calling "tools/call": invalid tool result: )"));
      continue;
    }
    ASSERT_THAT(result, IsOk());
    EXPECT_EQ(result->content.size(), c.content);
    EXPECT_EQ(result->structuredContent.has_value(), c.structured);
    EXPECT_EQ(result->isError, c.isError);
  }
}

// The first answer asks for input. Elicitation or sampling stops the call with an error naming
// that request's key. Otherwise a second tools/call goes out that echoes requestState and carries
// inputResponses.
TEST_F(ClientTest, InputRequests) {
  struct Case {
    const char* inputRequests;
    std::string want;  // "" when the call is made again
  };
  const Case cases[] = {
      {R"({"ask":{"method":"elicitation/create","params":{}}})",
       R"(multi round-trip: fulfilling input request "ask": client does not support elicitation)"},
      {R"({"roots":{"method":"roots/list"},"llm":{"method":"sampling/createMessage"}})",
       R"(multi round-trip: fulfilling input request "llm": client does not support CreateMessage)"},
      {"{}", ""},
      {R"({"roots":{"method":"roots/list"}})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inputRequests);
    int calls = 0;
    Harness harness(handshakeServer([&](const Sent& sent) {
      // Counts tools/call requests. Only the first answer carries inputRequests; later ones return
      // the text result.
      if (calls++ > 0) return jsonReply(resultFor(sent, kTextResult));
      return jsonReply(resultFor(sent, std::string(R"({"inputRequests":)") + c.inputRequests +
                                           R"(,"requestState":"st"})"));
    }));
    auto result = connectAndCall(harness);
    if (!c.want.empty()) {
      EXPECT_THAT(result, FailsWith(c.want));
      // A failed input request means no second call is made.
      EXPECT_EQ(calls, 1);
      continue;
    }
    // Without the single-call transport below, the second call goes out with the answers.
    ASSERT_THAT(result, IsOk());
    ASSERT_EQ(calls, 2);
    const json::Object& params = harness.server->last("tools/call").params().asObject();
    EXPECT_EQ(*json::write(*params.find("requestState")), R"("st")");
    EXPECT_TRUE(params.find("inputResponses")->isObject());
  }
}

// A body that yields nothing until its request's context ends.
class StalledBody : public http::Body {
 public:
  explicit StalledBody(Context context) : context_(std::move(context)) {}
  // Blocks until the request's context ends, waiting up to 30 s. waitFor yields a value once the
  // context has ended, and that value becomes the read error. The call can therefore end only by
  // cancellation or deadline.
  Result<std::size_t> read(char*, std::size_t) override {
    if (auto ended = context_.waitFor(30s)) return fail(*ended);
    return fail("stalled body was never released");
  }

 private:
  Context context_;
};

// Both cases expect the context's reason as the error, a notifications/cancelled for request 3
// with that reason, and exactly one DELETE.
TEST_F(ClientTest, CancellationAndDeadline) {
  struct Case {
    const char* name;
    bool cancel;
    std::string want;
  };
  const Case cases[] = {
      {"interrupt", true, "context canceled"},
      {"time limit", false, "context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handler base = handshakeServer(answerWith(kTextResult));
    std::promise<void> callSeen;
    Harness harness([&](const Sent& sent, const http::Request& request) -> Result<http::Response> {
      if (sent.method != "tools/call") return base(sent, request);
      // Tells the interrupter thread the call has reached the server; this happens once per case.
      callSeen.set_value();
      http::Response response = eventsReply("");
      // The body is tied to the request's context, so canceling or a deadline ends the stalled
      // read.
      response.body = std::make_unique<StalledBody>(request.context);
      return response;
    });
    Context invocation = Context::background().withCancel();
    auto session = harness.connect(invocation);
    ASSERT_THAT(session, IsOk());
    // In the time-limit case the call gets 200 ms derived from the invocation; in the cancel case
    // it uses the invocation itself.
    Context callContext = c.cancel ? invocation : invocation.withTimeout(200ms);
    // A jthread joins when it is destroyed, so the interrupter has finished before the locals it
    // uses go away.
    std::jthread interrupter;
    if (c.cancel) {
      // Once the call is under way, so that it has a request to cancel.
      interrupter = std::jthread([&] {
        callSeen.get_future().wait();
        invocation.cancel();
      });
    }
    auto result = (*session)->callTool(callContext, "search_people", {});
    EXPECT_THAT(result, FailsWith(c.want));
    (*session)->close();  // its DELETE goes out although the invocation has ended
    // The cancel notice and the DELETE may still be in flight, so the trace is read only after
    // they finish.
    ASSERT_TRUE(waitForBackgroundSends(6s));

    std::vector<std::string> trace = harness.server->trace();
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "DELETE"), 1);
    const Sent& notice = harness.server->last("notifications/cancelled");
    // requestId is 3 because discover took 1 and initialize 2.
    EXPECT_EQ(
        notice.body,
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3,"reason":")" +
            c.want + R"("}})");
    EXPECT_EQ(notice.header("Mcp-Session-Id"), "s1");
  }
}

// With a context that has already ended, the call fails before anything is sent: no tools/call and
// no cancel notice.
TEST_F(ClientTest, AnEndedContextSendsNothing) {
  Harness harness(handshakeServer(answerWith(kTextResult)));
  auto session = harness.connect();
  ASSERT_THAT(session, IsOk());
  Context ended = Context::background().withCancel();
  ended.cancel();
  EXPECT_THAT((*session)->callTool(ended, "whoami", {}), FailsWith("context canceled"));
  EXPECT_TRUE(waitForBackgroundSends(6s));
  EXPECT_THAT(harness.server->trace(),
              ElementsAre("server/discover", "initialize", "notifications/initialized"));
}

TEST_F(ClientTest, BackgroundNoticeOutlivesTheSession) {
  // The notice is still being sent when the session, and the caller's last reference to the
  // transport, are gone; it must only touch what it shares.
  std::atomic<bool> release{false};
  // The cancel notice spins until release is set, so it is still being sent after the block below
  // has destroyed the session and the harness.
  auto handler = [&](const Sent& sent, const http::Request& request) -> Result<http::Response> {
    if (sent.method == "notifications/cancelled") {
      while (!release) std::this_thread::sleep_for(5ms);
      return reply(202, "", "");
    }
    if (sent.method == "tools/call") {
      http::Response response = eventsReply("");
      response.body = std::make_unique<StalledBody>(request.context);
      return response;
    }
    // Builds a new handshake handler for each request; it keeps no state, so this answers like one
    // shared handler.
    return handshakeServer(answerWith(kTextResult))(sent, request);
  };
  {
    Harness harness(handler);
    Context invocation = Context::background().withTimeout(100ms);
    auto session = harness.connect(Context::background());
    ASSERT_THAT(session, IsOk());
    EXPECT_THAT((*session)->callTool(invocation, "whoami", {}),
                FailsWith("context deadline exceeded"));
  }
  // Lets the blocked notice finish; waitForBackgroundSends must then see it done.
  release = true;
  EXPECT_TRUE(waitForBackgroundSends(6s));
}

}  // namespace
}  // namespace bm::mcp
