// The callback page: the built-in template, escaping, and the response headers and statuses.
#include "auth/callback_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.h"

namespace bm::auth {
namespace {

using ::bm::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;

// Records what a page handler sends, with header replacement as an HTTP server does it.
class RecordingWriter : public http::ResponseWriter {
 public:
  // Replaces the value of an existing header in place, keeping its position, and otherwise appends
  // a new one. The order of the list therefore shows which header was set first.
  void setHeader(std::string_view name, std::string_view value) override {
    for (auto& [n, v] : headers) {
      if (n == name) {
        v = value;
        return;
      }
    }
    headers.emplace_back(name, value);
  }
  void writeHead(int code) override { status = code; }
  Result<void> write(std::string_view bytes) override {
    body += bytes;
    return {};
  }
  void flush() override { flushed = true; }

  // The headers in the order they were first set, the status given to writeHead (0 if it was never
  // called), and the body written so far.
  std::vector<std::pair<std::string, std::string>> headers;
  int status = 0;
  std::string body;
  bool flushed = false;
};

TEST(CallbackPageTest, SendsEachPageWithStrictHeadersAndExactLength) {
  struct Case {
    const CallbackPage* page;
    int status;
  };
  // The received and declined pages are sent with 200, the rejected page with 400.
  for (const Case& c :
       {Case{&kPageReceived, 200}, Case{&kPageDeclined, 200}, Case{&kPageRejected, 400}}) {
    SCOPED_TRACE(c.page->heading);
    RecordingWriter writer;
    // The header set beforehand must stay first and must not be repeated by the page writer.
    writer.setHeader("Cache-Control", "no-store");  // as the callback route sets it first
    writeCallbackPage(writer, c.status, *c.page);

    EXPECT_EQ(writer.status, c.status);
    // The exact list and order of headers, with Content-Length equal to the size of the body
    // actually written.
    EXPECT_THAT(writer.headers,
                ElementsAre(Pair("Cache-Control", "no-store"),
                            Pair("Content-Type", "text/html; charset=utf-8"),
                            Pair("X-Content-Type-Options", "nosniff"),
                            Pair("Referrer-Policy", "no-referrer"),
                            Pair("Content-Security-Policy",
                                 "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; "
                                 "form-action 'none'; frame-ancestors 'none'"),
                            Pair("Content-Length", std::to_string(writer.body.size()))));
    EXPECT_TRUE(writer.flushed);
    EXPECT_THAT(writer.body,
                HasSubstr("<title>" + c.page->heading + " \xC2\xB7 Brindlemoor CLI</title>"));
    EXPECT_THAT(writer.body, HasSubstr("<h1 id=\"status\">" + c.page->heading + "</h1>"));
    EXPECT_THAT(writer.body, HasSubstr("<p>" + c.page->detail + "</p>"));
    EXPECT_THAT(writer.body, HasSubstr("<p class=\"next\">" + c.page->next + "</p>"));
    EXPECT_TRUE(writer.body.starts_with("<!DOCTYPE html>"));
    // The page may hold no script, image, stylesheet link or form, and no absolute link to
    // anywhere.
    for (const char* forbidden : {"<script", "<img", "<link", "<form", "http://", "https://"}) {
      EXPECT_THAT(writer.body, Not(HasSubstr(forbidden)));
    }
  }
}

// When rendering fails, the page writer sends only a fixed plain-text 500 with two headers,
// instead of HTML.
TEST(CallbackPageTest, FailedRenderBecomesPlainText500) {
  RecordingWriter writer;
  writeCallbackPage(writer, 200, kPageReceived,
                    [](const CallbackPage&) -> Result<std::string> { return fail("broken"); });
  EXPECT_EQ(writer.status, 500);
  EXPECT_EQ(writer.body, "Authorization response unavailable. Return to the terminal.\n");
  EXPECT_THAT(writer.headers, ElementsAre(Pair("Content-Type", "text/plain; charset=utf-8"),
                                          Pair("X-Content-Type-Options", "nosniff")));
}

TEST(PageTemplateTest, EscapesFieldsInTextAndAttributes) {
  auto parsed =
      PageTemplate::parse("<p title=\"{{Heading}}\">{{Detail}}</p><style>p{}</style>{{Next}}");
  ASSERT_THAT(parsed, IsOk());
  // The attribute quotes become &#34; and &#39;, and <, > and & are escaped in text, so an
  // existing "&amp;" becomes "&amp;amp;". The NUL byte is replaced by a three-byte sequence, and
  // the style block, which holds no field, passes unchanged.
  std::string html = parsed->render({"a\"b'c", "<script>&amp;</script>", std::string("x\0y", 3)});
  EXPECT_EQ(html,
            "<p title=\"a&#34;b&#39;c\">&lt;script&gt;&amp;amp;&lt;/script&gt;</p>"
            "<style>p{}</style>x\xEF\xBF\xBDy");
}

// parse refuses fields in places where escaping could not make them inert, as well as unknown or
// unclosed fields and markup that never ends.
TEST(PageTemplateTest, RefusesFieldsThatCannotBeEscapedSafely) {
  for (const char* source : {
           "<p {{Heading}}>x</p>",         // inside a tag, outside quotes
           "<style>{{Heading}}</style>",   // style sheet
           "<script>{{Detail}}</script>",  // script
           "<!-- {{Next}} -->",            // comment
           "<p>{{Title}}</p>",             // unknown field
           "<p>{{Heading</p>",             // unclosed
           "<p title=\"x>",                // unterminated markup
       }) {
    SCOPED_TRACE(source);
    EXPECT_FALSE(PageTemplate::parse(source).has_value());
  }
}

// Sends through a sink that records every flush.
struct Recorded {
  std::vector<std::string> sent;
  http::HttpResponse::Sink sink() {
    return [this](std::string_view bytes) -> Result<void> {
      sent.emplace_back(bytes);
      return {};
    };
  }
};

TEST(HttpResponseTest, SendsThePageHeadersInTheirOrderOnceWithExactLength) {
  Recorded recorded;
  http::HttpResponse response(recorded.sink());
  response.setHeader("Cache-Control", "no-store");  // as the callback route sets it first
  writeCallbackPage(response, 400, kPageRejected);
  // The page already flushed the response, so this flush must add no second send.
  response.flush();  // the page flushed already: nothing more goes out
  ASSERT_EQ(recorded.sent.size(), 1u);
  const std::string& bytes = recorded.sent[0];
  std::size_t end = bytes.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  std::string body = bytes.substr(end + 4);
  EXPECT_THAT(body, HasSubstr("<h1 id=\"status\">Callback rejected</h1>"));
  // On the wire, Content-Type comes before the Cache-Control that was set first, which differs
  // from RecordingWriter's order. "Connection: close" is added at the end.
  EXPECT_EQ(bytes.substr(0, end + 4),
            "HTTP/1.1 400 Bad Request\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "Cache-Control: no-store\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Referrer-Policy: no-referrer\r\n"
            "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; "
            "base-uri 'none'; form-action 'none'; frame-ancestors 'none'\r\n"
            "Content-Length: " +
                std::to_string(body.size()) +
                "\r\n"
                "Connection: close\r\n\r\n");
}

}  // namespace
}  // namespace bm::auth
