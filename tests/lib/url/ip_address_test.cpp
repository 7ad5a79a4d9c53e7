// IP literal parsing.
#include "lib/url/ip_address.h"

#include <gtest/gtest.h>

namespace bm::url {
namespace {

IpAddress bytes(std::initializer_list<int> values) {
  IpAddress address{};
  std::size_t i = 0;
  for (int value : values) address[i++] = static_cast<std::uint8_t>(value);
  return address;
}

IpAddress mapped(int a, int b, int c, int d) {
  return bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d});
}

TEST(IpAddressTest, ParsesLiterals) {
  const std::pair<std::string, IpAddress> cases[] = {
      {"127.0.0.1", mapped(127, 0, 0, 1)},
      {"0.0.0.0", mapped(0, 0, 0, 0)},
      {"255.255.255.255", mapped(255, 255, 255, 255)},
      {"10.0.10.1", mapped(10, 0, 10, 1)},
      {"::1", bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
      {"::", bytes({})},
      {"1::", bytes({0, 1})},
      {"fe80::1:2", bytes({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2})},
      {"2001:DB8:0:0:0:0:0:FFFF",
       bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff})},
      {"::ffff:127.0.0.2", mapped(127, 0, 0, 2)},
      {"::FFFF:7f00:1", mapped(127, 0, 0, 1)},
      {"0:0:0:0:0:ffff:10.1.2.3", mapped(10, 1, 2, 3)},
      {"64:ff9b::1.2.3.4", bytes({0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4})},
  };
  for (const auto& [text, want] : cases) {
    auto address = parseIp(text);
    ASSERT_TRUE(address.has_value()) << text;
    EXPECT_EQ(*address, want) << text;
  }
  EXPECT_TRUE(isIpv4Mapped(*parseIp("127.0.0.1")));
  EXPECT_TRUE(isIpv4Mapped(*parseIp("::ffff:1.2.3.4")));
  EXPECT_FALSE(isIpv4Mapped(*parseIp("::1")));
}

TEST(IpAddressTest, RefusesShortFormsAndMalformedText) {
  for (const char* text : {"127.1",
                           "127.0.1",
                           "127.0.0.1.1",
                           "010.0.0.1",
                           "127.0.0.01",
                           "256.0.0.1",
                           "1.2.3.",
                           "1.2.3.4 ",
                           "0x7f.0.0.1",
                           "1234.0.0.1",
                           "",
                           "localhost",
                           "[::1]",
                           ":::",
                           "1:2",
                           ":1",
                           "1:",
                           "::1::",
                           "1:2:3:4:5:6:7:8:9",
                           "1:2:3:4:5:6:7:8::",
                           "12345::",
                           "::g",
                           "1:2:3:4:5:6:7:1.2.3.4",
                           "::1.2.3",
                           "::1.2.3.4:5",
                           "fe80::1%eth0",
                           "1.2.3.4::"}) {
    EXPECT_FALSE(parseIp(text).has_value()) << text;
  }
}

// One rule for every caller that treats a host as this machine: "localhost" in any letter
// case, 127.0.0.0/8 (also IPv4-mapped) and ::1; nothing resolved, no short forms.
TEST(IpAddressTest, KnowsLoopbackHosts) {
  const std::pair<std::string, bool> cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"::1", true},
      {"::ffff:127.0.0.2", true},
      {"localhost.", false},
      {"localhost.example", false},
      {"128.0.0.1", false},
      {"127.1", false},
      {"0.0.0.0", false},
      {"::2", false},
      {"::ffff:10.0.0.1", false},
      {"[::1]", false},
      {"", false},
  };
  for (const auto& [host, loopback] : cases) {
    EXPECT_EQ(isLoopbackHost(host), loopback) << host;
    EXPECT_EQ(isLoopbackIp(host), loopback && host.find_first_of("lL") == std::string::npos)
        << host;
  }
}

}  // namespace
}  // namespace bm::url
