// Origin pinning: the origin comparison, the vetting of 2xx JSON objects and the flags, over a
// recording fake transport.
#include "auth/origin_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "auth/auth_error.h"
#include "tests/support/matchers.h"

namespace bm::auth {
namespace {

using ::bm::testing::FailsWithKind;
using ::bm::testing::IsOk;

constexpr const char* kEndpoint = "https://mcp.example.com/mcp";

// A body that counts how often it is read, to prove a body was left alone.
class CountingBody : public http::Body {
 public:
  // Each read bumps the caller's counter and returns 0 bytes, which ends the body at once.
  explicit CountingBody(int* reads) : reads_(reads) {}
  Result<std::size_t> read(char*, std::size_t) override {
    ++*reads_;
    return std::size_t{0};
  }

 private:
  int* reads_;
};

// Records the URL of each request that reaches it, then answers. Since `OriginTransport` refuses
// some requests itself, `sent` shows only what got through.
class FakeTransport : public http::Transport {
 public:
  using Answer = std::function<Result<http::Response>(const http::Request&)>;
  explicit FakeTransport(Answer answer, std::vector<std::string>* sent)
      : answer_(std::move(answer)), sent_(sent) {}
  Result<http::Response> roundTrip(const http::Request& request) override {
    sent_->push_back(request.url);
    return answer_(request);
  }

 private:
  Answer answer_;
  std::vector<std::string>* sent_;
};

// Every reply is labelled as JSON, so whether the body gets vetted depends only on its status and
// its content.
http::Response reply(int status, std::string body) {
  http::Response response;
  response.status = status;
  response.headers.set("Content-Type", "application/json");
  response.body = http::memoryBody(std::move(body));
  return response;
}

// A transport over a fake that answers every request with `status` and `body`.
struct Rig {
  // `sent` is declared before `transport`, so it outlives the transport, which holds a pointer to
  // it through the fake.
  explicit Rig(int status, std::string body = "{}")
      : transport(kEndpoint, std::make_unique<FakeTransport>(
                                 [status, body](const http::Request&) -> Result<http::Response> {
                                   return reply(status, body);
                                 },
                                 &sent)) {}
  // The default URL is on the pinned origin, so only the answer decides the outcome.
  Result<http::Response> get(std::string url = "https://mcp.example.com/.well-known/x") {
    http::Request request;
    request.method = "GET";
    request.url = std::move(url);
    return transport.roundTrip(request);
  }
  std::vector<std::string> sent;
  OriginTransport transport;
};

// Reads the whole body up to 4 MiB and dereferences the result, assuming the read succeeds.
std::string bodyOf(http::Response& response) {
  return *http::readAll(*response.body, 4 * 1024 * 1024);
}

// The scheme's case is ignored, while host and port are compared as exact text. Userinfo, a
// fragment, a missing scheme or a parse failure in the candidate means not the same origin. The
// last case shows that userinfo and a fragment in the reference are not checked.
TEST(SameOriginTest, ComparesSchemeAndExactHostText) {
  struct Case {
    const char* reference;
    const char* candidate;
    bool same;
  };
  const Case cases[] = {
      {kEndpoint, "https://mcp.example.com/token?x=1", true},
      {kEndpoint, "https://mcp.example.com", true},
      {kEndpoint, "HTTPS://mcp.example.com/a", true},  // the scheme's case does not matter
      {kEndpoint, "http://mcp.example.com/mcp", false},
      {kEndpoint, "https://mcp.example.com:443/mcp", false},  // no default-port folding
      {kEndpoint, "https://MCP.example.com/mcp", false},      // no host case folding
      {kEndpoint, "https://user@mcp.example.com/mcp", false},
      {kEndpoint, "https://user:pw@mcp.example.com/mcp", false},
      {kEndpoint, "https://@mcp.example.com/mcp", false},
      {kEndpoint, "https://mcp.example.com/mcp#part", false},
      {kEndpoint, "/mcp", false},
      {kEndpoint, "", false},
      {kEndpoint, "mcp.example.com/mcp", false},
      {kEndpoint, "https://mcp.example.com:x/", false},  // does not parse
      {kEndpoint, "https://mcp.example.com.evil.test/mcp", false},
      {"http://[::1]:8080/mcp", "http://[::1]:8080/token", true},
      {"http://[::1]:8080/mcp", "http://[0:0::1]:8080/token", false},
      {"https://user@mcp.example.com/mcp#f", "https://mcp.example.com/x",
       true},  // reference untested
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sameOrigin(c.reference, c.candidate), c.same) << c.reference << " vs " << c.candidate;
  }
}

// A foreign URL is refused before reaching the fake, and it sets none of the flags, since nothing
// was answered.
TEST(OriginTransportTest, RefusesOtherOriginsWithoutSending) {
  Rig rig(200);
  EXPECT_THAT(rig.get("https://elsewhere.example.com/token"),
              FailsWithKind(ErrorKind::kAuthUnavailable));
  EXPECT_TRUE(rig.sent.empty());
  OriginTransport::Flags flags = rig.transport.flags();
  EXPECT_FALSE(flags.rejected || flags.unavailable || flags.denied);
}

// Each body is sent as a 200 JSON answer. Passing bodies must come back byte for byte. Failing
// ones must set `rejected`, and from then on the transport refuses to send anything more.
TEST(OriginTransportTest, VetsEvery2xxJsonObject) {
  struct Case {
    const char* body;
    bool passes;
  };
  // The two-entry list fails even though its second entry shares the origin. Only a non-empty
  // `client_secret` string fails registration, and a missing auth method fails too. "null" is not
  // an object, so it passes.
  const Case cases[] = {
      {R"({"issuer":"https://mcp.example.com","token_endpoint":"https://mcp.example.com/t"})",
       true},
      {R"({"issuer":"https://other.example.com"})", false},
      {R"({"authorization_endpoint":"http://mcp.example.com/a"})", false},
      {R"({"registration_endpoint":null})", false},  // null reads as empty text
      {R"({"token_endpoint":7})", false},
      {R"({"resource":"https://mcp.example.com/mcp"})", true},
      {R"({"resource":"https://mcp.example.com/mcp/"})", false},
      {R"({"resource":"https://mcp.example.com/other","resource":"https://mcp.example.com/mcp"})",
       true},  // the last occurrence counts
      {R"({"authorization_servers":["https://mcp.example.com"]})", true},
      {R"({"authorization_servers":["https://mcp.example.com","https://mcp.example.com/b"]})",
       false},
      {R"({"authorization_servers":[]})", false},
      {R"({"authorization_servers":"https://mcp.example.com"})", false},
      {R"({"client_id":"c","token_endpoint_auth_method":"none"})", true},
      {R"({"client_id":"c","token_endpoint_auth_method":"none","client_secret":""})", true},
      {R"({"client_id":"c","token_endpoint_auth_method":"none","client_secret":null})", true},
      {R"({"client_id":"c","token_endpoint_auth_method":"none","client_secret":5})", true},
      {R"({"client_id":"c"})", false},
      {R"({"client_id":null,"token_endpoint_auth_method":"client_secret_post"})", false},
      {R"({"client_id":"c","token_endpoint_auth_method":"none","client_secret":"s"})", false},
      {R"({"access_token":"t","issuer":"https://mcp.example.com:443"})", false},
      {"null", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Rig rig(200, c.body);
    Result<http::Response> response = rig.get();
    if (c.passes) {
      ASSERT_THAT(response, IsOk());
      EXPECT_EQ(bodyOf(*response), c.body);
      EXPECT_FALSE(rig.transport.flags().rejected);
    } else {
      EXPECT_THAT(response, FailsWithKind(ErrorKind::kAuthUnavailable));
      EXPECT_TRUE(rig.transport.flags().rejected);
      // Spent: nothing more is sent.
      EXPECT_THAT(rig.get(), FailsWithKind(ErrorKind::kAuthUnavailable));
      // Still one request: the second `get` was refused without reaching the fake.
      EXPECT_EQ(rig.sent.size(), 1u);
    }
  }
}

TEST(OriginTransportTest, NonObjectBodiesPassIntact) {
  // Arrays, invalid JSON, strings and numbers are not vetted, even when an array holds a foreign
  // URL.
  for (const char* body : {R"(["https://other.example.com"])", "not json {", "\"text\"", "12"}) {
    SCOPED_TRACE(body);
    Rig rig(200, body);
    Result<http::Response> response = rig.get();
    ASSERT_THAT(response, IsOk());
    EXPECT_EQ(bodyOf(*response), body);
  }
}

TEST(OriginTransportTest, CapsBodiesAtOneMebibyte) {
  // A JSON string of exactly 1 MiB is read and vetted (a string is not an object: it passes).
  std::string exact = "\"" + std::string(1024 * 1024 - 2, 'a') + "\"";
  Rig fits(200, exact);
  Result<http::Response> response = fits.get();
  ASSERT_THAT(response, IsOk());
  EXPECT_EQ(bodyOf(*response).size(), exact.size());

  // One byte over fails with neither `rejected` nor `unavailable` set, so an oversize body is kept
  // apart from a vetting failure and from a server failure.
  Rig over(200, exact + " ");
  EXPECT_THAT(over.get(), FailsWithKind(ErrorKind::kAuthUnavailable));
  EXPECT_FALSE(over.transport.flags().rejected);
  EXPECT_FALSE(over.transport.flags().unavailable);
}

TEST(OriginTransportTest, FlagsFollowStatuses) {
  struct Case {
    int status;
    bool unavailable;
    bool denied;
  };
  // 401 and 403 set `denied`, while 404 and every 5xx up to 599 set `unavailable`. 400 and 302 set
  // neither.
  const Case cases[] = {{401, false, true},  {403, false, true},  {404, true, false},
                        {500, true, false},  {503, true, false},  {599, true, false},
                        {400, false, false}, {302, false, false}, {200, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The foreign issuer fails vetting only on the 200 case. Non-2xx bodies are not vetted, so
    // those responses come back.
    Rig rig(c.status, "{\"issuer\":\"https://other.example.com\"}");
    Result<http::Response> response = rig.get();
    ASSERT_EQ(response.has_value(), c.status != 200);
    if (response) {
      EXPECT_EQ(response->status, c.status);  // returned as received
    }
    OriginTransport::Flags flags = rig.transport.flags();
    EXPECT_EQ(flags.unavailable, c.unavailable);
    EXPECT_EQ(flags.denied, c.denied);
  }
}

// `denied` sticks once set, while `unavailable` reflects only the latest request.
TEST(OriginTransportTest, DeniedStaysWhileUnavailableFollowsTheLastRequest) {
  std::vector<std::string> sent;
  std::vector<int> statuses = {401, 200, 503};
  std::size_t next = 0;
  OriginTransport transport(kEndpoint, std::make_unique<FakeTransport>(
                                           [&](const http::Request&) -> Result<http::Response> {
                                             // Once the statuses run out, the fake fails the way a
                                             // refused connection would.
                                             if (next == statuses.size())
                                               return fail("connection refused");
                                             return reply(statuses[next++], "{}");
                                           },
                                           &sent));
  http::Request request;
  request.method = "GET";
  request.url = kEndpoint;
  auto flagsAfterRequest = [&] {
    (void)transport.roundTrip(request);
    return transport.flags();
  };
  OriginTransport::Flags flags = flagsAfterRequest();  // 401
  EXPECT_TRUE(flags.denied);
  EXPECT_FALSE(flags.unavailable);
  flags = flagsAfterRequest();  // 200
  EXPECT_TRUE(flags.denied);
  EXPECT_FALSE(flags.unavailable);
  flags = flagsAfterRequest();  // 503
  EXPECT_TRUE(flags.unavailable);
  // A send failure never passes the network's text up.
  EXPECT_THAT(transport.roundTrip(request), FailsWithKind(ErrorKind::kAuthUnavailable));
  EXPECT_TRUE(transport.flags().unavailable);
}

TEST(OriginTransportTest, LeavesRedirectBodiesUnread) {
  int reads = 0;
  std::vector<std::string> sent;
  OriginTransport transport(kEndpoint, std::make_unique<FakeTransport>(
                                           [&](const http::Request&) -> Result<http::Response> {
                                             http::Response response;
                                             response.status = 302;
                                             // The Location points off-origin, yet the response is
                                             // still returned, because a redirect is neither
                                             // vetted nor followed.
                                             response.headers.set("Location",
                                                                  "https://other.example.com/");
                                             response.body = std::make_unique<CountingBody>(&reads);
                                             return response;
                                           },
                                           &sent));
  http::Client client(transport);
  http::Request request;
  request.method = "GET";
  request.url = kEndpoint;
  Result<http::Response> response = client.send(request);
  ASSERT_THAT(response, IsOk());
  EXPECT_EQ(response->status, 302);
  // Zero reads shows that the transport and the client left the redirect's body untouched.
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(sent.size(), 1u);  // the redirect is not followed
}

}  // namespace
}  // namespace bm::auth
