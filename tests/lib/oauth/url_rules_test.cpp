// Which locations the sign-in may ask, and the form encoding of its parameters.
#include "lib/oauth/url_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace bm::oauth {
namespace {

TEST(UrlRulesTest, AllowsHttpsAndLoopbackButNoNonPublicAddresses) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://mcp.example.com/x", true},
      {"http://mcp.example.com/x", false},
      {"http://127.0.0.1:8080/x", true},
      {"http://127.9.9.9/x", true},
      {"http://localhost:1/x", true},
      {"http://[::1]:9/x", true},
      {"http://[::ffff:127.0.0.1]/x", true},
      {"https://8.8.8.8/x", true},
      {"https://10.1.2.3/x", false},
      {"https://172.16.0.1/x", false},
      {"https://172.31.255.255/x", false},
      {"https://172.32.0.1/x", true},
      {"https://192.168.0.1/x", false},
      {"https://100.64.0.1/x", false},
      {"https://100.128.0.1/x", true},
      {"https://169.254.169.254/x", false},
      {"https://224.0.0.1/x", false},
      {"https://0.0.0.0/x", false},
      {"https://[fc00::1]/x", false},
      {"https://[fdff::1]/x", false},
      {"https://[fe80::1]/x", false},
      {"https://[ff02::1]/x", false},
      {"https://[::]/x", false},
      {"https://[::ffff:10.0.0.1]/x", false},
      {"https://[2001:db8::1]/x", true},
      {"not a url", false},
  };
  // Streaming the URL names the failing case, since one loop runs every case.
  for (const Case& c : cases) EXPECT_EQ(isAllowedLocation(c.url), c.allowed) << c.url;
}

TEST(UrlRulesTest, RefusedSchemes) {
  for (const char* url :
       {"javascript:alert(1)", "JavaScript:x", "data:text/html,x", "vbscript:x"}) {
    EXPECT_TRUE(hasRefusedScheme(url)) << url;
  }
  // A scheme counts only at the very start, in any letter case, so "data:" later in a path is not
  // a scheme.
  EXPECT_FALSE(hasRefusedScheme("https://mcp.example.com/data:x"));
}

TEST(UrlRulesTest, EncodesFormsSortedAndEscaped) {
  // The output keys are sorted whatever order they came in. A space becomes '+', reserved
  // characters become %XX, the unreserved -_.~ stay as they are, and é is escaped as its two UTF-8
  // bytes.
  EXPECT_EQ(encodeForm({{"b", "x y"}, {"a", "1/2&3=4"}, {"c", "-_.~é"}}),
            "a=1%2F2%263%3D4&b=x+y&c=-_.~%C3%A9");
  // The empty piece between "&&" is dropped, and "c" with no '=' becomes a key with an empty
  // value.
  auto fields = decodeForm("a=1%2F2&b=x+y&&c");
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0], (std::pair<std::string, std::string>{"a", "1/2"}));
  EXPECT_EQ(fields[1], (std::pair<std::string, std::string>{"b", "x y"}));
  EXPECT_EQ(fields[2], (std::pair<std::string, std::string>{"c", ""}));
  // Nothing of a malformed query is used.
  EXPECT_TRUE(decodeForm("code=c&state=s&d=%zz").empty());
}

}  // namespace
}  // namespace bm::oauth
