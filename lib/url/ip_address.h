// IP address literals, so that callers can classify hosts without name resolution.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace bm::url {

// 16 bytes in network order; an IPv4 address is held in its IPv4-mapped form ::ffff:a.b.c.d.
using IpAddress = std::array<std::uint8_t, 16>;

// Parses an IPv4 literal in strict four-part dotted decimal (no short forms such as
// "127.1", no leading zeros such as "010", each part 0..255) or an IPv6 literal without
// brackets or zone (an embedded IPv4 tail follows the same strict rule). nullopt otherwise.
std::optional<IpAddress> parseIp(std::string_view text);

// True when the address is held in the IPv4-mapped form (it came from IPv4 text or from an
// IPv6 literal of the ::ffff:0:0/96 range).
bool isIpv4Mapped(const IpAddress& address);

// An IP literal (as parseIp reads it) of the loopback ranges: 127.0.0.0/8, the same range
// IPv4-mapped, or ::1.
bool isLoopbackIp(std::string_view text);

// "localhost" in any letter case, or a loopback IP literal. No name is ever resolved.
bool isLoopbackHost(std::string_view hostname);

}  // namespace bm::url
