// Single-call bearer transport over a recording fake: inspection, the one-call rule, the
// bearer header on a copy, the authorization flag, and two racing tool calls.
#include "cli/one_call_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/json/reader.h"
#include "tests/support/matchers.h"

namespace bm::cli {
namespace {

using ::bm::testing::FailsWith;
using ::bm::testing::IsOk;

// Records what reaches the network and answers with a fixed status (or a failure).
class RecordingTransport : public http::Transport {
 public:
  // Each request is recorded before the set failure or status is applied, so seen() also counts
  // attempts that failed; the mutex lets several threads record at once.
  Result<http::Response> roundTrip(const http::Request& request) override {
    {
      std::lock_guard lock(mu_);
      seen_.push_back(request);
    }
    if (failWith_) return fail(*failWith_);
    http::Response response;
    response.status = status_;
    response.body = http::memoryBody("answer");
    return response;
  }

  void answerWith(int status) { status_ = status; }
  void failWith(std::string text) { failWith_ = std::move(text); }
  // Returns a copy taken under the lock, so a caller can inspect it while other threads keep
  // sending.
  std::vector<http::Request> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<http::Request> seen_;
  std::atomic<int> status_ = 200;
  std::optional<std::string> failWith_;
};

// Builds a request to a fixed URL with a JSON content type; a nullopt body stands for a request
// without a body, such as DELETE.
http::Request post(std::optional<std::string> body, std::string method = "POST") {
  http::Request request;
  request.method = std::move(method);
  request.url = "https://mcp.test/mcp";
  request.headers.set("Content-Type", "application/json");
  request.body = std::move(body);
  return request;
}

// Builds a JSON-RPC request with id 1 and empty params for the given method.
std::string rpc(std::string_view method) {
  return R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(method) + R"(","params":{}})";
}

// Returns the JSON reader's own message for a body, so the expectations track whatever the parser
// reports.
std::string parseError(std::string_view body) { return json::parse(body).error().message(); }

// The steps run in order on one transport. Only bodies whose method is "tools/call" are counted:
// the first passes, and each later one is refused without reaching base. Initialize,
// notifications, answers to the server, null, a null method and ping all pass. The method check is
// case-sensitive, so "post" goes out uninspected, as do requests without a body.
TEST(OneCallTransportTest, LetsExactlyOneToolCallThrough) {
  RecordingTransport base;
  OneCallTransport transport(base, "tok");
  struct Step {
    std::optional<std::string> body;
    std::string method;
    std::string refusal;  // "" when the request goes out
  };
  const Step steps[] = {
      {rpc("initialize"), "POST", ""},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "POST", ""},
      {R"({"jsonrpc":"2.0","id":"s","result":{}})", "POST", ""},  // an answer to the server
      {"null", "POST", ""},
      {R"({"method":null,"x":[1,2]})", "POST", ""},
      {rpc("tools/call"), "POST", ""},
      {rpc("tools/call"), "POST", "automatic tool replay blocked"},
      {rpc("ping"), "POST", ""},
      {R"({"method":"tools/call"})", "POST", "automatic tool replay blocked"},
      {rpc("tools/call"), "post", ""},  // not inspected: only "POST" is
      {std::nullopt, "DELETE", ""},
      {std::nullopt, "POST", ""},
  };
  // Counts the requests base should have received, so after each step the recorder must hold
  // exactly that many.
  std::size_t sent = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.method + " " + step.body.value_or("<no body>"));
    auto response = transport.roundTrip(post(step.body, step.method));
    if (step.refusal.empty()) {
      EXPECT_THAT(response, IsOk());
      ++sent;
    } else {
      EXPECT_THAT(response, FailsWith(step.refusal));
    }
    EXPECT_EQ(base.seen().size(), sent);
  }
}

// Each case uses a fresh transport, which shows that a refused body never reaches base. Text that
// is not JSON gets the reader's message; arrays, strings and a method that is not a string get
// decoding errors.
TEST(OneCallTransportTest, RefusesBodiesThatAreNoJsonRpcObject) {
  struct Case {
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"", parseError("")},
      {"plain text", parseError("plain text")},
      {R"({"method":"tools/call")", parseError(R"({"method":"tools/call")")},
      {R"([{"jsonrpc":"2.0","id":1,"method":"tools/call"}])",
       "json: cannot decode array into an object"},
      {"\"tools/call\"", "json: cannot decode string into an object"},
      {R"({"method":5})", "json: cannot decode number into the string member \"method\""},
      {R"({"method":["tools/call"]})",
       "json: cannot decode array into the string member \"method\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    RecordingTransport base;
    OneCallTransport transport(base, "tok");
    EXPECT_THAT(transport.roundTrip(post(c.body)), FailsWith(c.want));
    EXPECT_TRUE(base.seen().empty());
  }
}

// The bearer replaces an existing Authorization header and keeps repeated headers intact, while
// the caller's request stays as it was. The token is not trimmed: "Bearer " followed by " tok
// en\t" leaves two spaces.
TEST(OneCallTransportTest, SendsTheBearerOnACopy) {
  RecordingTransport base;
  OneCallTransport transport(base, " tok en\t");  // used exactly as given
  http::Request request = post(rpc("tools/call"));
  request.headers.set("Authorization", "Basic old");
  request.headers.add("X-Multi", "a");
  request.headers.add("X-Multi", "b");
  const http::Request before = request;

  ASSERT_THAT(transport.roundTrip(request), IsOk());
  http::Request sent = base.seen().at(0);
  EXPECT_EQ(sent.headers.values("Authorization"), std::vector<std::string>{"Bearer  tok en\t"});
  EXPECT_EQ(sent.headers.values("X-Multi"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(sent.body, before.body);
  EXPECT_EQ(request.headers.fields(), before.headers.fields());
  EXPECT_EQ(request.body, before.body);

  // Requests that are not tool calls carry the bearer too.
  ASSERT_THAT(transport.roundTrip(post(std::nullopt, "DELETE")), IsOk());
  EXPECT_EQ(base.seen().at(1).headers.get("Authorization"), "Bearer  tok en\t");
}

TEST(OneCallTransportTest, RecordsAuthorizationRefusals) {
  struct Case {
    int status;
    const char* method;
    bool refused;
  };
  // 401 and 403 set authRefused on any method, while other statuses, 402 included, leave it unset;
  // the response is returned with its status either way.
  const Case cases[] = {
      {200, "POST", false}, {400, "POST", false}, {402, "POST", false}, {404, "POST", false},
      {500, "POST", false}, {401, "POST", true},  {403, "POST", true},  {401, "DELETE", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
    RecordingTransport base;
    base.answerWith(c.status);
    OneCallTransport transport(base, "tok");
    auto body = std::string(c.method) == "POST" ? std::optional<std::string>(rpc("initialize"))
                                                : std::nullopt;
    auto response = transport.roundTrip(post(body, c.method));
    ASSERT_THAT(response, IsOk());
    EXPECT_EQ(response->status, c.status);  // the status is data, never an error
    EXPECT_EQ(transport.authRefused(), c.refused);
    // The flag never goes back.
    base.answerWith(200);
    ASSERT_THAT(transport.roundTrip(post(rpc("ping"))), IsOk());
    EXPECT_EQ(transport.authRefused(), c.refused);
  }
}

// A tool call that fails inside base still uses up the single allowance, so a retry is refused and
// base sees one request.
TEST(OneCallTransportTest, AFailedToolCallStillCounts) {
  RecordingTransport base;
  base.failWith("connection reset by peer");
  OneCallTransport transport(base, "tok");
  EXPECT_THAT(transport.roundTrip(post(rpc("tools/call"))), FailsWith("connection reset by peer"));
  EXPECT_THAT(transport.roundTrip(post(rpc("tools/call"))),
              FailsWith("automatic tool replay blocked"));
  EXPECT_EQ(base.seen().size(), 1u);
}

// In each round four threads wait for go and then send a tool call at the same moment. The
// jthreads join when the block ends, before the counts are read. Exactly one call may pass, and
// twenty rounds give the race more chances to show.
TEST(OneCallTransportTest, OfConcurrentToolCallsExactlyOnePasses) {
  for (int round = 0; round < 20; ++round) {
    RecordingTransport base;
    OneCallTransport transport(base, "tok");
    std::atomic<int> passed = 0;
    std::atomic<bool> go = false;
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
          while (!go) std::this_thread::yield();
          if (transport.roundTrip(post(rpc("tools/call")))) ++passed;
        });
      }
      go = true;
    }
    EXPECT_EQ(passed, 1);
    EXPECT_EQ(base.seen().size(), 1u);
  }
}

}  // namespace
}  // namespace bm::cli
