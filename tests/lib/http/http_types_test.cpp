// Headers, in-memory bodies, readAll and media types.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/http/http.h"
#include "tests/support/matchers.h"

namespace bm::http {
namespace {

using ::bm::testing::FailsWith;
using ::testing::ElementsAre;
using ::testing::Pair;

// Header names match regardless of case. get returns the first value, values returns all of them
// in the order they were added, and each field keeps the spelling of the name it was added with.
TEST(HeadersTest, NamesIgnoreCaseValuesAndOrderAreKept) {
  Headers headers;
  headers.add("Accept", "a");
  headers.add("X-Thing", "1");
  headers.add("accept", "B");
  EXPECT_EQ(headers.get("ACCEPT"), "a");
  EXPECT_THAT(headers.values("Accept"), ElementsAre("a", "B"));
  EXPECT_FALSE(headers.has("Missing"));

  headers.set("ACCEPT", "c");  // replaces both, goes to the end
  // The new field is stored under the spelling passed to set, "ACCEPT", not under the earlier
  // "Accept".
  EXPECT_THAT(headers.fields(), ElementsAre(Pair("X-Thing", "1"), Pair("ACCEPT", "c")));
  headers.remove("x-thing");
  EXPECT_THAT(headers.fields(), ElementsAre(Pair("ACCEPT", "c")));
}

// mediaType lowercases the Content-Type, cuts it at the first ';' and trims blanks. A missing
// header and an empty one both give an empty string.
TEST(ResponseTest, MediaTypeDropsParametersAndCase) {
  struct Case {
    std::optional<std::string> contentType;
    std::string want;
  };
  const Case cases[] = {
      {"application/json", "application/json"},
      {"Application/JSON; charset=utf-8", "application/json"},
      {" text/event-stream ;x=y", "text/event-stream"},
      {"", ""},
      {std::nullopt, ""},
  };
  for (const auto& c : cases) {
    Response response;
    if (c.contentType) response.headers.add("content-type", *c.contentType);
    EXPECT_EQ(response.mediaType(), c.want) << c.contentType.value_or("(none)");
  }
}

// readAll continues from wherever the body was left, so the second call sees only what the first
// left behind. A limit larger than the body returns all of it, as the 40000-byte case checks with
// a limit one byte higher.
TEST(BodyTest, ReadAllStopsAtTheLimit) {
  auto body = memoryBody("0123456789");
  EXPECT_EQ(readAll(*body, 4).value(), "0123");
  EXPECT_EQ(readAll(*body, 100).value(), "456789");  // the rest, then the end
  EXPECT_EQ(readAll(*body, 100).value(), "");

  auto whole = memoryBody(std::string(40000, 'x'));
  EXPECT_EQ(readAll(*whole, 40001).value().size(), 40000u);
}

// After close, read fails with a message instead of returning zero bytes, which would look like
// the end of the body.
TEST(BodyTest, ReadingAClosedBodyFails) {
  auto body = memoryBody("abc");
  body->close();
  char buffer[4];
  EXPECT_THAT(body->read(buffer, sizeof buffer), FailsWith("read on closed response body"));
}

// Codes with no standard phrase, here 299, 0 and 600, map to an empty string.
TEST(ReasonPhraseTest, StandardPhrases) {
  const std::pair<int, std::string_view> cases[] = {
      {200, "OK"},
      {202, "Accepted"},
      {204, "No Content"},
      {302, "Found"},
      {307, "Temporary Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {418, "I'm a teapot"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {511, "Network Authentication Required"},
      {299, ""},
      {0, ""},
      {600, ""},
  };
  for (const auto& [status, phrase] : cases) EXPECT_EQ(reasonPhrase(status), phrase) << status;
}

}  // namespace
}  // namespace bm::http
