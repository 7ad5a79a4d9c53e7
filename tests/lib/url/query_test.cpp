// Query parsing, query escaping and form encoding.
#include "lib/url/query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.h"

namespace bm::url {
namespace {

using ::bm::testing::FailsWith;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

TEST(QueryTest, ParsesOrderedDecodedPairs) {
  auto pairs = parseQuery("code=a%2Fb+c&state=xyz&&flag&code=2&empty=&=v");
  ASSERT_TRUE(pairs.has_value());
  EXPECT_THAT(*pairs, ElementsAre(Pair("code", "a/b c"), Pair("state", "xyz"), Pair("flag", ""),
                                  Pair("code", "2"), Pair("empty", ""), Pair("", "v")));
  EXPECT_THAT(parseQuery("").value(), IsEmpty());
}

TEST(QueryTest, RefusesMalformedQueries) {
  EXPECT_THAT(parseQuery("a=%zz"), FailsWith(R"(invalid URL escape "%zz")"));
  EXPECT_THAT(parseQuery("ok=1&b%=2"), FailsWith(R"(invalid URL escape "%")"));
  EXPECT_THAT(parseQuery("a=1;b=2"), FailsWith("invalid semicolon separator in query"));
}

TEST(QueryTest, CanDropOnlyTheMalformedPairs) {
  const std::pair<const char*, QueryPairs> cases[] = {
      {"a=%zz&b=2", {{"b", "2"}}},
      {"b%=1&c=3", {{"c", "3"}}},
      {"x=1;y=2&z=3", {{"z", "3"}}},
      {"tenant=a%2&resource=r%2Fs&scope=a;b&state=s", {{"resource", "r/s"}, {"state", "s"}}},
      {"%", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
  };
  for (const auto& [raw, expected] : cases) {
    EXPECT_EQ(parseQuery(raw, MalformedPair::kDrop).value_or(QueryPairs{{"<failed>", ""}}),
              expected)
        << raw;
  }
}

TEST(QueryTest, EscapesForAQueryComponent) {
  const std::pair<std::string, std::string> cases[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b", "a+b"},
      {"http://127.0.0.1:8080/callback?x=1&y",
       "http%3A%2F%2F127.0.0.1%3A8080%2Fcallback%3Fx%3D1%26y"},
      {"+%*", "%2B%25%2A"},
      {"caf\xc3\xa9", "caf%C3%A9"},
      {std::string("\0\n", 2), "%00%0A"},
  };
  for (const auto& [text, escaped] : cases) {
    EXPECT_EQ(queryEscape(text), escaped) << text;
    EXPECT_EQ(parseQuery("k=" + escaped).value().front().second, text) << text;
  }
}

TEST(QueryTest, EncodesFormsSortedByName) {
  EXPECT_EQ(encodeForm({{"redirect_uri", "http://127.0.0.1:1/cb"},
                        {"code", "x y"},
                        {"b", "2"},
                        {"b", "1"},
                        {"a", ""}}),
            "a=&b=2&b=1&code=x+y&redirect_uri=http%3A%2F%2F127.0.0.1%3A1%2Fcb");
  EXPECT_EQ(encodeForm({}), "");
}

}  // namespace
}  // namespace bm::url
