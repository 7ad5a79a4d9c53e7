// Client: error wrapping over a fake transport.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/http/http.h"
#include "tests/support/matchers.h"

namespace bm::http {
namespace {

using ::bm::testing::FailsWith;
using ::bm::testing::FailsWithKind;

// Answers every request with one fixed outcome and remembers what it was given.
class FixedTransport : public Transport {
 public:
  // The outcome is either the status code to answer with or the error to return instead of a
  // response.
  explicit FixedTransport(Result<int> outcome) : outcome_(std::move(outcome)) {}

  // Records the method and URL before looking at the outcome, so failed round trips also show up
  // in seen. A success carries the status and the fixed body "moved".
  Result<Response> roundTrip(const Request& request) override {
    seen.push_back(request.method + " " + request.url);
    if (!outcome_) return fail(outcome_.error());
    Response response;
    response.status = *outcome_;
    response.body = memoryBody("moved");
    return response;
  }

  std::vector<std::string> seen;

 private:
  Result<int> outcome_;
};

Request requestFor(std::string method, std::string url) {
  Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  return request;
}

// The wrapped message title-cases the method ("get" and "POST" become "Get" and "Post") and treats
// an empty method as GET. It quotes the URL, escaping the quotes inside it, and then appends the
// transport's own message.
TEST(ClientTest, WrapsTransportErrorsWithMethodAndQuotedUrl) {
  struct Case {
    std::string method;
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      {"POST", "https://example.test/mcp", R"(Post "https://example.test/mcp": boom)"},
      {"DELETE", "https://example.test/mcp", R"(Delete "https://example.test/mcp": boom)"},
      {"get", "http://127.0.0.1:9/x?a=\"b\"", R"(Get "http://127.0.0.1:9/x?a=\"b\"": boom)"},
      {"", "http://h/", R"(Get "http://h/": boom)"},
  };
  for (const auto& c : cases) {
    FixedTransport transport(fail("boom"));
    EXPECT_THAT(Client(transport).send(requestFor(c.method, c.url)), FailsWith(c.want)) << c.method;
  }
}

// The prefix is added without losing the cause's ErrorKind, so a caller can still tell a
// cancellation from other failures.
TEST(ClientTest, KeepsTheCauseKind) {
  FixedTransport transport{fail(canceledError())};
  auto response = Client(transport).send(requestFor("POST", "http://h/"));
  EXPECT_THAT(response, FailsWith(R"(Post "http://h/": context canceled)"));
  EXPECT_THAT(response, FailsWithKind(ErrorKind::kCanceled));
}

// Client does not follow the 302 itself. The transport saw exactly one request, and the redirect's
// own body is what comes back.
TEST(ClientTest, ARedirectIsTheFinalResponse) {
  FixedTransport transport(302);
  auto response = Client(transport).send(requestFor("GET", "http://h/"));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(readAll(*response->body, 100).value(), "moved");
  EXPECT_EQ(transport.seen.size(), 1u);
}

}  // namespace
}  // namespace bm::http
