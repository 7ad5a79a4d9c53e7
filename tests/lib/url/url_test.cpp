// URL splitting and writing back.
#include "lib/url/url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.h"

namespace bm::url {
namespace {

using ::bm::testing::FailsWith;

struct ParseCase {
  std::string input;
  std::string scheme;
  std::optional<std::string> userInfo;
  std::string host;
  std::string hostname;
  std::string port;
  std::string path;
  std::string rawQuery;
  bool forceQuery;
  std::string fragment;
  std::string written;  // toString()
};

TEST(UrlTest, SplitsIntoPartsKeptAsWritten) {
  const ParseCase cases[] = {
      {"https://Example.COM:8443/mcp",
       "https",
       {},
       "Example.COM:8443",
       "Example.COM",
       "8443",
       "/mcp",
       "",
       false,
       "",
       "https://Example.COM:8443/mcp"},
      {"HTTPS://h/mcp", "https", {}, "h", "h", "", "/mcp", "", false, "", "https://h/mcp"},
      {"http://[::1]:80/x",
       "http",
       {},
       "[::1]:80",
       "::1",
       "80",
       "/x",
       "",
       false,
       "",
       "http://[::1]:80/x"},
      {"http://[fe80::1%25eth0]/",
       "http",
       {},
       "[fe80::1%25eth0]",
       "fe80::1%25eth0",
       "",
       "/",
       "",
       false,
       "",
       "http://[fe80::1%25eth0]/"},
      {"https://@host/", "https", "", "host", "host", "", "/", "", false, "", "https://@host/"},
      {"https://user:p%40ss@host/", "https", "user:p%40ss", "host", "host", "", "/", "", false, "",
       "https://user:p%40ss@host/"},
      {"//host/path", "", {}, "host", "host", "", "/path", "", false, "", "//host/path"},
      {"host/path", "", {}, "", "", "", "host/path", "", false, "", "host/path"},
      {"https://h/mcp?", "https", {}, "h", "h", "", "/mcp", "", true, "", "https://h/mcp?"},
      {"https://h/mcp#", "https", {}, "h", "h", "", "/mcp", "", false, "", "https://h/mcp"},
      {"https://h/a%20b?x=1&y#frag%21",
       "https",
       {},
       "h",
       "h",
       "",
       "/a b",
       "x=1&y",
       false,
       "frag!",
       "https://h/a%20b?x=1&y#frag%21"},
      {"https://h:/", "https", {}, "h:", "h", "", "/", "", false, "", "https://h:/"},
      {"https://h", "https", {}, "h", "h", "", "", "", false, "", "https://h"},
      {"https://h/a b", "https", {}, "h", "h", "", "/a b", "", false, "", "https://h/a%20b"},
      {"https://h/caf\xc3\xa9",
       "https",
       {},
       "h",
       "h",
       "",
       "/caf\xc3\xa9",
       "",
       false,
       "",
       "https://h/caf%C3%A9"},
      {"   ", "", {}, "", "", "", "   ", "", false, "", "%20%20%20"},
      {"http://127.0.0.1:8080?a?b",
       "http",
       {},
       "127.0.0.1:8080",
       "127.0.0.1",
       "8080",
       "",
       "a?b",
       false,
       "",
       "http://127.0.0.1:8080?a?b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parseUrl(c.input);
    ASSERT_TRUE(url.has_value()) << url.error().message();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->userInfo, c.userInfo);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->hostname(), c.hostname);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->rawQuery, c.rawQuery);
    EXPECT_EQ(url->forceQuery, c.forceQuery);
    EXPECT_EQ(url->fragment, c.fragment);
    EXPECT_EQ(url->toString(), c.written);
    // Writing back is stable: the written text reads back to the same text.
    auto again = parseUrl(url->toString());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->toString(), c.written);
  }
}

TEST(UrlTest, UserInfoParts) {
  auto url = parseUrl("https://us%20er:pa:ss@h/").value();
  EXPECT_EQ(url.username(), "us er");
  EXPECT_EQ(url.password(), "pa:ss");
  EXPECT_EQ(parseUrl("https://user@h/")->password(), std::nullopt);
  EXPECT_EQ(parseUrl("https://h/")->username(), "");
}

TEST(UrlTest, RootlessAfterASchemeIsOpaque) {
  auto url = parseUrl("mailto:someone@example.com?subject=x").value();
  EXPECT_EQ(url.scheme, "mailto");
  EXPECT_EQ(url.opaque, "someone@example.com");
  EXPECT_EQ(url.host, "");
  EXPECT_EQ(url.rawQuery, "subject=x");
  EXPECT_EQ(url.toString(), "mailto:someone@example.com?subject=x");
}

TEST(UrlTest, RefusesWhatCannotBeParsed) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://host:abc/", R"(invalid port ":abc" after host)"},
      {"https://[::1]:8x/", R"(invalid port ":8x" after host)"},
      {"http://[::1/", "missing ']' in host"},
      {"http://[::g]/", "invalid IPv6 literal in host"},
      {"http://[127.0.0.1]/", "invalid IPv6 literal in host"},
      {"http://[fe80::1%25]/", "invalid IPv6 zone in host"},
      {"http://exa mple.com/", R"(invalid character " " in host name)"},
      {"http://h%2Fx/", R"(invalid URL escape "%2F")"},
      {"https://us er@h/", "invalid userinfo"},
      {"https://u%zz@h/", R"(invalid URL escape "%zz")"},
      {"https://h/%zz", R"(invalid URL escape "%zz")"},
      {"https://h/%4", R"(invalid URL escape "%4")"},
      {"https://h/#%zz", R"(invalid URL escape "%zz")"},
      {"https://h/\x01", "invalid control character in URL"},
      {"https://h/\x7f", "invalid control character in URL"},
      {"https://h/\n", "invalid control character in URL"},
      {":foo", "missing protocol scheme"},
      {"1host:8080/path", "first path segment in URL cannot contain colon"},
      {"a b:c", "first path segment in URL cannot contain colon"},
  };
  for (const auto& [input, message] : cases) {
    EXPECT_THAT(parseUrl(input), FailsWith(message)) << input;
  }
}

}  // namespace
}  // namespace bm::url
