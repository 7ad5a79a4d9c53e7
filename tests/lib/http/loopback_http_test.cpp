// The loopback server's HTTP over bytes: which heads are taken, and the exact bytes answered.
#include "lib/http/loopback_http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace bm::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::string_literals;

// Each head is judged twice: once whole through parseRequestHead, and once a byte at a time
// through RequestHeadReader. Both must reach the same state. A head is complete at its empty line,
// and bare LF line endings are accepted. Exactly one Host field is required. A head longer than
// kMaxRequestHead is too large even before its end has arrived, and even when its first line has
// no LF yet.
TEST(ParseRequestHeadTest, JudgesHeads) {
  // This single header line is longer than kMaxRequestHead on its own, so any head that contains
  // it is over the limit.
  const std::string bigHeader = "X-Big: " + std::string(kMaxRequestHead, 'a') + "\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    HeadState state;
  };
  const Case cases[] = {
      {"good", "GET /callback?code=c HTTP/1.1\r\nHost: 127.0.0.1:5\r\n\r\n", HeadState::kComplete},
      {"bare LF", "GET /callback?code=c HTTP/1.1\nHost: 127.0.0.1:5\n\n", HeadState::kComplete},
      {"HTTP/1.0, host case", "GET /callback?code=c HTTP/1.0\r\nhOST: 127.0.0.1:5\r\n\r\n",
       HeadState::kComplete},
      {"no empty line yet", "GET /callback HTTP/1.1\r\nHost: 127.0.0.1:5\r\n",
       HeadState::kIncomplete},
      {"nothing yet", "", HeadState::kIncomplete},
      {"missing Host", "GET /callback HTTP/1.1\r\nAccept: */*\r\n\r\n", HeadState::kMalformed},
      {"two Hosts", "GET /callback HTTP/1.1\r\nHost: 127.0.0.1:5\r\nHost: 127.0.0.1:5\r\n\r\n",
       HeadState::kMalformed},
      {"oversize, complete", "GET / HTTP/1.1\r\nHost: h\r\n" + bigHeader + "\r\n",
       HeadState::kTooLarge},
      {"oversize, unfinished", "GET / HTTP/1.1\r\nHost: h\r\n" + bigHeader, HeadState::kTooLarge},
      {"oversize line, no LF", "GET /" + std::string(kMaxRequestHead, 'a'), HeadState::kTooLarge},
      {"empty first line", "\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", HeadState::kMalformed},
      {"three words only", "GET /x\r\nHost: h\r\n\r\n", HeadState::kMalformed},
      {"extra word", "GET /x HTTP/1.1 more\r\nHost: h\r\n\r\n", HeadState::kMalformed},
      {"double space", "GET  /x HTTP/1.1\r\nHost: h\r\n\r\n", HeadState::kMalformed},
      {"absolute target", "GET http://h/x HTTP/1.1\r\nHost: h\r\n\r\n", HeadState::kMalformed},
      {"HTTP/2.0", "GET /x HTTP/2.0\r\nHost: h\r\n\r\n", HeadState::kMalformed},
      {"method not a token", "G(T /x HTTP/1.1\r\nHost: h\r\n\r\n", HeadState::kMalformed},
      {"bare CR in line", "GET /x HTTP/1.1\r\nHost: h\rX: y\r\n\r\n", HeadState::kMalformed},
      {"NUL in value", "GET /x HTTP/1.1\r\nHost: h\0\r\n\r\n"s, HeadState::kMalformed},
      {"blank before colon", "GET /x HTTP/1.1\r\nHost : h\r\n\r\n", HeadState::kMalformed},
      {"folded line", "GET /x HTTP/1.1\r\nHost: h\r\n  more\r\n\r\n", HeadState::kMalformed},
      {"no colon", "GET /x HTTP/1.1\r\nHost: h\r\nnonsense\r\n\r\n", HeadState::kMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseRequestHead(c.bytes).state, c.state);
    // Arriving a byte at a time changes nothing.
    RequestHeadReader reader;
    // Starts as kIncomplete so that empty input, which runs no iterations, ends in the same state
    // as parsing it whole.
    HeadState state = HeadState::kIncomplete;
    for (char byte : c.bytes) {
      state = reader.add(std::string_view(&byte, 1));
      // Bytes after the first verdict are never fed to the reader. The state compared is therefore
      // the one reached at the byte that decided it.
      if (state != HeadState::kIncomplete) break;
    }
    EXPECT_EQ(state, c.state);
  }
}

// Blanks and tabs around the Host value are dropped, and the target keeps its percent escapes
// undecoded. path and query split the target at '?'. Bytes after the empty line, here a body and
// the start of a second request, do not change the result.
TEST(ParseRequestHeadTest, KeepsTargetAndHostAsSentAndIgnoresTheRest) {
  ParsedHead parsed = parseRequestHead(
      "POST /callback?state=a%20b&code=c HTTP/1.1\r\nHost: \t127.0.0.1:5 \r\n"
      "Content-Length: 4\r\n\r\nbodyGET / HTTP/1.1\r\n");
  ASSERT_EQ(parsed.state, HeadState::kComplete);
  EXPECT_EQ(parsed.request.method, "POST");
  EXPECT_EQ(parsed.request.target, "/callback?state=a%20b&code=c");
  EXPECT_EQ(parsed.request.path(), "/callback");
  EXPECT_EQ(parsed.request.query(), "state=a%20b&code=c");
  EXPECT_EQ(parsed.request.host, "127.0.0.1:5");
  // A target without '?' has an empty query.
  EXPECT_EQ(parseRequestHead("GET /login HTTP/1.1\r\nHost: h\r\n\r\n").request.query(), "");
}

// cookies(name) searches every Cookie field whatever the case of the field name. It splits on ';'
// with or without a following space and matches cookie names case-sensitively. Other fields
// holding name=value text are ignored.
TEST(ParseRequestHeadTest, FindsACookieOnEveryCookieLine) {
  RequestHead request = parseRequestHead(
                            "GET / HTTP/1.1\r\nHost: h\r\nCookie: a=1; b=2;c=3\r\n"
                            "cookie: b=4\r\nX-Other: b=5\r\n\r\n")
                            .request;
  EXPECT_THAT(request.cookies("b"), ::testing::ElementsAre("2", "4"));
  EXPECT_THAT(request.cookies("c"), ::testing::ElementsAre("3"));
  EXPECT_TRUE(request.cookies("B").empty());
}

// Sends through a sink that records every flush.
struct Recorded {
  std::vector<std::string> sent;
  // The lambda captures this, so the Recorded must outlive the HttpResponse that holds the sink;
  // the loop below ensures that by declaring it first.
  HttpResponse::Sink sink() {
    return [this](std::string_view bytes) -> Result<void> {
      sent.emplace_back(bytes);
      return {};
    };
  }
};

// The response does its own framing. Content-Length comes from the real body, Connection is forced
// to close, and Transfer-Encoding is removed. A header value containing CR or LF turns the whole
// answer into a plain 500. kOmit keeps the body's length in the head but sends no body, and the 19
// is the length of "404 page not found\n".
TEST(HttpResponseTest, FramingIsAlwaysItsOwn) {
  struct Case {
    const char* name;
    std::function<void(HttpResponse&)> fill;
    HttpResponse::Body body;
    std::string expected;
  };
  const Case cases[] = {
      {"plain text, nothing flushed yet",
       [](HttpResponse& r) { writePlainText(r, 404, "404 page not found\n"); },
       HttpResponse::Body::kSend,
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nContent-Length: 19\r\nConnection: close\r\n\r\n"
       "404 page not found\n"},
      {"HEAD counts the body but leaves it out",
       [](HttpResponse& r) { writePlainText(r, 404, "404 page not found\n"); },
       HttpResponse::Body::kOmit,
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nContent-Length: 19\r\nConnection: close\r\n\r\n"},
      {"redirect; a wrong length and framing headers are overruled",
       [](HttpResponse& r) {
         // This field keeps its place and its lowercase spelling, but its value is replaced with
         // the real length, 0.
         r.setHeader("content-length", "99");
         r.setHeader("Location", "https://a.example/x?y=1");
         // These are both framing headers. The expected bytes show Connection changed to close and
         // no Transfer-Encoding at all.
         r.setHeader("Connection", "keep-alive");
         r.setHeader("Transfer-Encoding", "chunked");
         r.writeHead(302);
       },
       HttpResponse::Body::kSend,
       "HTTP/1.1 302 Found\r\ncontent-length: 0\r\nLocation: https://a.example/x?y=1\r\n"
       "Connection: close\r\n\r\n"},
      {"a value that would split the head becomes a plain 500",
       [](HttpResponse& r) {
         // The CR LF would start a forged Set-Cookie field. The redirect is discarded and a 500 is
         // sent instead, whose Content-Length of 26 is the length of "500 Internal Server
         // Error\n".
         r.setHeader("Location", "https://a.example/\r\nSet-Cookie: x=1");
         r.writeHead(302);
       },
       HttpResponse::Body::kSend,
       "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nContent-Length: 26\r\nConnection: close\r\n\r\n"
       "500 Internal Server Error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorded recorded;
    HttpResponse response(recorded.sink(), c.body);
    c.fill(response);
    // The first flush sends head and body in a single sink call. The second flush, after X-Late is
    // set, must send nothing, which the size check of one confirms.
    response.flush();
    response.setHeader("X-Late", "1");  // after the send: ignored
    response.flush();
    ASSERT_EQ(recorded.sent.size(), 1u);
    EXPECT_EQ(recorded.sent[0], c.expected);
    EXPECT_THAT(recorded.sent[0], Not(HasSubstr("X-Late")));
  }
}

}  // namespace
}  // namespace bm::http
