// JSON-RPC messages: the exact text written, and what reading accepts and refuses.
#include "lib/mcp/jsonrpc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.h"

namespace bm::mcp {
namespace {

using ::testing::HasSubstr;

// Each case pairs a built message with the exact text encode must produce, so member order is part
// of the expectation: jsonrpc first, then id, then method, result or error, then params.
TEST(JsonRpcTest, EncodesEachKind) {
  struct Case {
    Message message;
    const char* want;
  };
  // The error case builds its id from json::Number{"7"} and expects a bare 7 in the output; its
  // empty third RpcError field leaves no "data" member in the written error object.
  const Case cases[] = {
      {makeRequest(1, "initialize", json::Object{{"a", true}}),
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"a":true}})"},
      {makeNotification("notifications/initialized", json::Object{}),
       R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})"},
      {makeResult("abc", json::Object{}), R"({"jsonrpc":"2.0","id":"abc","result":{}})"},
      {makeError(json::Value(json::Number{"7"}), RpcError{-31001, "no", {}}),
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-31001,"message":"no"}})"},
  };
  for (const Case& c : cases) {
    auto text = encode(c.message);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.want);
  }
}

// Decoding is checked per kind through isRequest, isNotification, isResponse and answers, and the
// parsed members are read back from the returned message.
TEST(JsonRpcTest, DecodesEachKind) {
  auto request = decode(R"({"jsonrpc":"2.0","id":"s1","method":"ping"})");
  ASSERT_TRUE(request.has_value());
  EXPECT_TRUE(request->isRequest());
  EXPECT_EQ(request->method, "ping");
  EXPECT_EQ(request->id, json::Value("s1"));

  auto notification = decode(R"({"jsonrpc":"2.0","method":"n","params":{"x":1}})");
  ASSERT_TRUE(notification.has_value());
  EXPECT_TRUE(notification->isNotification());

  auto result = decode(R"({"jsonrpc":"2.0","id":3,"result":{"v":1.50}})");
  ASSERT_TRUE(result.has_value());
  // answers matches a response to a request id: this response carries id 3, so it answers 3 and
  // not 4.
  EXPECT_TRUE(result->answers(3));
  EXPECT_FALSE(result->answers(4));
  EXPECT_EQ(result->result->text(), R"({"v":1.50})");  // kept as it came

  // A null id is accepted on an error response, while the refusal table below rejects it on a
  // request.
  auto error =
      decode(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"bad","data":[1]}})");
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->isResponse());
  EXPECT_EQ(error->error->code, -32700);
  EXPECT_EQ(error->error->message, "bad");
  EXPECT_TRUE(error->error->data.has_value());

  // A string id never answers an integer one, nor does a fraction.
  EXPECT_FALSE(decode(R"({"jsonrpc":"2.0","id":"3","result":{}})")->answers(3));
  EXPECT_FALSE(decode(R"({"jsonrpc":"2.0","id":3.5,"result":{}})")->answers(3));
}

// Each text must be refused with a message holding the shared prefix: empty, unterminated, an
// array or batch, missing or wrong version, non-string method, object or null request id, an id
// with no method, result or error, both result and error, a string error code, an error without
// message, and a bare version member.
TEST(JsonRpcTest, RefusesWhatIsNoMessage) {
  const char* cases[] = {
      "",
      "{",
      "[]",
      R"([{"jsonrpc":"2.0","method":"ping","id":1}])",
      R"({"method":"ping","id":1})",
      R"({"jsonrpc":"1.0","method":"ping","id":1})",
      R"({"jsonrpc":"2.0","method":5})",
      R"({"jsonrpc":"2.0","id":{},"method":"ping"})",
      R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":1})",
      R"({"jsonrpc":"2.0","id":1,"result":{},"error":{"code":1,"message":"x"}})",
      R"({"jsonrpc":"2.0","id":1,"error":{"code":"1","message":"x"}})",
      R"({"jsonrpc":"2.0","id":1,"error":{"code":1}})",
      R"({"jsonrpc":"2.0"})",
  };
  for (const char* text : cases) {
    // The trace names the offending text when an assertion fails inside the loop.
    SCOPED_TRACE(text);
    auto message = decode(text);
    ASSERT_FALSE(message.has_value());
    EXPECT_THAT(message.error().message(), HasSubstr("invalid JSON-RPC message: "));
  }
}

}  // namespace
}  // namespace bm::mcp
