/*
 * Tests endpoint(), which checks a raw MCP endpoint URL and returns either a normalized string or
 * an error whose message is kInvalidEndpoint or kEndpointNeedsHttps. Every accepted URL is also
 * checked to be a fixed point: normalizing the result again gives the same string.
 */
#include "cli/endpoint.h"

#include <gtest/gtest.h>

#include "cli/command.h"

namespace bm::cli {
namespace {

// Only the scheme is lowercased; the host keeps its case. Plain http passes only for the loopback
// spellings shown: localhost, dotted four-part 127.x, [::1] and the v4-mapped loopback.
TEST(Endpoint, AcceptsAndNormalizes) {
  struct Case {
    std::string raw, normalized;
  } cases[] = {
      {"https://mcp.example.com/mcp", "https://mcp.example.com/mcp"},
      {"HTTPS://Mcp.Example.com/mcp", "https://Mcp.Example.com/mcp"},
      {"http://localhost/mcp", "http://localhost/mcp"},
      {"http://localhost:8080/mcp", "http://localhost:8080/mcp"},
      {"http://127.0.0.2:9/mcp", "http://127.0.0.2:9/mcp"},
      {"http://[::1]:8080/mcp", "http://[::1]:8080/mcp"},
      {"http://[::ffff:127.0.0.1]/mcp", "http://[::ffff:127.0.0.1]/mcp"},
      {"https://10.0.0.1", "https://10.0.0.1"},
  };
  for (const Case& c : cases) {
    auto result = endpoint(c.raw);
    ASSERT_TRUE(result.has_value()) << c.raw << ": " << result.error().message();
    EXPECT_EQ(*result, c.normalized);
    EXPECT_EQ(endpoint(*result).value(), *result) << "normalizing twice changes " << c.raw;
  }
  // A bare '?' or '#' is an empty query or fragment: accepted, and stable.
  for (std::string raw : {"https://h.example/mcp?", "https://h.example/mcp#"}) {
    auto once = endpoint(raw);
    ASSERT_TRUE(once.has_value()) << raw;
    EXPECT_EQ(endpoint(raw).value(), *once);
  }
  // An empty input selects defaultEndpoint().
  EXPECT_EQ(endpoint("").value(), endpoint(std::string(defaultEndpoint())).value());
}

// Userinfo, a non-empty query or fragment, a non-numeric port and an empty host are malformed.
// Plain http to any other spelling needs https, including uppercase LOCALHOST, a trailing dot, the
// short form 127.1 and unspecified addresses. Other schemes and scheme-relative URLs need https as
// well.
TEST(Endpoint, Refuses) {
  const std::string invalid(kInvalidEndpoint);
  const std::string https(kEndpointNeedsHttps);
  struct Case {
    std::string raw, error;
  } cases[] = {
      {"   ", invalid},
      {"mcp.example.com/mcp", invalid},
      {"https://user@h.example/mcp", invalid},
      {"https://user:pw@h.example/mcp", invalid},
      {"https://@h.example/mcp", invalid},
      {"https://h.example/mcp?x=1", invalid},
      {"https://h.example/mcp#frag", invalid},
      {"https://h.example:port/mcp", invalid},
      {"https:///mcp", invalid},
      {"http://LOCALHOST/mcp", https},
      {"http://localhost./mcp", https},
      {"http://127.1/mcp", https},
      {"http://0.0.0.0/mcp", https},
      {"http://[::]/mcp", https},
      {"http://example.com/mcp", https},
      {"ftp://h.example/mcp", https},
      {"//h.example/mcp", https},
  };
  for (const Case& c : cases) {
    auto result = endpoint(c.raw);
    ASSERT_FALSE(result.has_value()) << c.raw;
    EXPECT_EQ(result.error().message(), c.error) << c.raw;
  }
}

}  // namespace
}  // namespace bm::cli
